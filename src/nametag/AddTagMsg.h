#pragma once

// Add Tag (11001): a device in protocol mode 1 describes its whole I/O tree
// (DeviceTime, slot count, slot records in the add form). After the
// acknowledgement the server asks for missing slot names (Get Slot Name) and
// channel texts (Get Tag Name), builds the device's groups and tags and
// sends Start Updating. The device keeps the message (CRtuDeviceState)
// until the Start Updating acknowledgement.

#include <memory>
#include <vector>

#include "BaseMsg.h"
#include "GetSlotNameMsg.h"
#include "GetTagNameMsg.h"
#include "SlotParser.h"
#include "StartUpdateTagMsg.h"

namespace RTU_PROTOCOL {

class CAddTagMsg : public CReadMsg {
 public:
  CAddTagMsg(ConnectionPtr connection, IRtuDevice* device, const uint8_t* frame, int length, LearnedAt readAt);
  ~CAddTagMsg() override;

  HRESULT CheckBufferSize() override;
  HRESULT Execute() override;
  HRESULT SendAck(std::vector<uint8_t>& payload) override;
  using CReadMsg::SendAck;
  HRESULT AfterAck() override;

  // Builds the tags from the message when its exchange is done; their values
  // are the device's word of when the server read the message.
  void BuildTags();
  // refused: the tags that kept a newer word than the message's.
  void UpdateCommSlotQuality(const std::vector<RtuTag>& refused, const FILETIME& at);
  void CreateSystemConnectTag(const FILETIME& time);

  CGetSlotNameMsg* GetSlotNameMsg() const { return m_pGetSlotName.get(); }
  CGetTagNameMsg* GetTagNameMsg() const { return m_pGetTagName.get(); }
  CStartUpdateTagMsg* GetStartUpdateTagMsg() const { return m_pStartUpdate.get(); }
  size_t GetSlotCount() const { return m_Slots.size(); }

 private:
  SYSTEMTIME m_DeviceTime{};
  uint8_t m_bySlotCount = 0;
  std::vector<std::unique_ptr<CSlotParser>> m_Slots;
  uint8_t m_byStatus = STATUS_OK;
  std::unique_ptr<CGetSlotNameMsg> m_pGetSlotName;
  std::unique_ptr<CGetTagNameMsg> m_pGetTagName;
  std::unique_ptr<CStartUpdateTagMsg> m_pStartUpdate;
};

// Shared by Add Tag and Update Tag: each slot group's quality follows the
// device's Comm-Slot tag of that slot, save where that tag kept a newer word
// than the message's (it is in refused): that group stays as it is. true
// when a quality changed.
bool ApplyCommSlotQuality(IRtuDevice& device, const std::vector<int>& slots, const std::vector<RtuTag>& refused,
                          const FILETIME& at);

}  // namespace RTU_PROTOCOL
