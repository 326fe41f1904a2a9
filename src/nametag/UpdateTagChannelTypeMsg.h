#pragma once

// Update Tag Channel Type (11008): DeviceTime, slot count; per slot u16
// module id, slot number, u16 entry count, then (u16 unique id, u16 subtype
// id) per entry. Each named tag takes the subtype's channel type; a
// catalogue group with Quality 0 makes it bad. Acknowledgement: echoed
// code, status 0.

#include <vector>

#include "BaseMsg.h"

namespace RTU_PROTOCOL {

class CUpdateTagChannelTypeTag {
 public:
  explicit CUpdateTagChannelTypeTag(IRtuDevice* device) : m_pDevice(device) {}
  bool ParseBuffer(CByteReader& r) { return r.U16(m_wUniqueId) && r.U16(m_wSubtypeId); }
  void UpdateTag(RtuNode slotNode, const FILETIME& at);

  IRtuDevice* m_pDevice;
  size_t m_nRecordSize = 4;
  uint16_t m_wUniqueId = 0;
  uint16_t m_wSubtypeId = 0;
};

class CUpdateTagChannelTypeSlotParser {
 public:
  explicit CUpdateTagChannelTypeSlotParser(IRtuDevice* device) : m_pDevice(device) {}
  bool ParseBuffer(CByteReader& r);

  IRtuDevice* m_pDevice;
  uint16_t m_wModuleId = 0;
  uint8_t m_bySlot = 0;
  uint16_t m_wCount = 0;
  size_t m_nRecordSize = 0;
  std::vector<CUpdateTagChannelTypeTag> m_Tags;
};

class CUpdateTagChannelTypeMsg : public CReadMsg {
 public:
  CUpdateTagChannelTypeMsg(ConnectionPtr connection, IRtuDevice* device, const uint8_t* frame, int length,
                           LearnedAt readAt)
      : CReadMsg(std::move(connection), device, frame, length, readAt, FC_UPDATE_TAG_CHANNEL_TYPE) {}

  HRESULT CheckBufferSize() override;
  HRESULT Execute() override;
  HRESULT SendAck(std::vector<uint8_t>& payload) override;
  using CReadMsg::SendAck;

 private:
  SYSTEMTIME m_DeviceTime{};
  uint8_t m_bySlotCount = 0;
  std::vector<CUpdateTagChannelTypeSlotParser> m_Slots;
  uint8_t m_byStatus = STATUS_OK;
};

}  // namespace RTU_PROTOCOL
