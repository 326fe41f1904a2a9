#pragma once

// Update Tag (11005): DeviceTime, slot count, slot records in the update
// form. Stores every value with the message's time (UTC) and lets each slot
// group's quality follow its Comm-Slot tag. Acknowledgement: echoed code,
// status 0.

#include <memory>
#include <vector>

#include "BaseMsg.h"
#include "SlotParser.h"

namespace RTU_PROTOCOL {

class CUpdateTagMsg : public CReadMsg {
 public:
  CUpdateTagMsg(ConnectionPtr connection, IRtuDevice* device, const uint8_t* frame, int length, LearnedAt readAt);
  ~CUpdateTagMsg() override;

  HRESULT CheckBufferSize() override;
  HRESULT Execute() override;
  HRESULT SendAck(std::vector<uint8_t>& payload) override;
  using CReadMsg::SendAck;
  // refused: the tags that kept a newer word than the message's. true when
  // a group's quality changed.
  bool UpdateCommSlotQuality(const std::vector<RtuTag>& refused, const FILETIME& at);

 private:
  SYSTEMTIME m_DeviceTime{};
  uint8_t m_bySlotCount = 0;
  std::vector<std::unique_ptr<CSlotParser>> m_Slots;
  uint8_t m_byStatus = STATUS_OK;
};

}  // namespace RTU_PROTOCOL
