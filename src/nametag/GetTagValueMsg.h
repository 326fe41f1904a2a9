#pragma once

// Get Tag Value (11007): the server reads one channel of a device by slot
// number and unique id. Waits for its acknowledgement: DeviceTime, two
// ignored bytes, u16 tag count (1), u16 unique id (the requested one), the
// value in the width of the tag's value type.

#include "BaseMsg.h"

namespace RTU_PROTOCOL {

class CGetTagValueMsg : public CWriteMsg {
 public:
  // tagType: the VARIANT type of the tag's current value.
  CGetTagValueMsg(ConnectionPtr connection, IRtuDevice* device, uint8_t slot, uint16_t uniqueId, VARTYPE tagType);
  ~CGetTagValueMsg() override;

  HRESULT Parse(std::vector<uint8_t>& payload) override;
  HRESULT ReceiveAck(const uint8_t* data, const uint8_t* end) override;
  void GetAckTime(FILETIME& out) const { out = m_AckTime; }
  // The value the acknowledgement carried (VT_EMPTY until then).
  void GetValue(VARIANT& out) const;

 private:
  uint8_t m_bySlot;
  uint16_t m_wUniqueId;
  VARTYPE m_TagType;
  VARIANT m_vValue;
  FILETIME m_AckTime{};
};

}  // namespace RTU_PROTOCOL
