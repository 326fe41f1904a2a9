#pragma once

// Write Tag Value (11006): the server writes one value to a channel of a
// device in protocol mode 1, addressed by slot number and unique id. Waits
// for its acknowledgement: DeviceTime, two ignored bytes, u16 tag count (1),
// status byte (bit 7 set: refused).

#include "BaseMsg.h"

namespace RTU_PROTOCOL {

class CSetTagValueMsg : public CWriteMsg {
 public:
  CSetTagValueMsg(ConnectionPtr connection, IRtuDevice* device, uint8_t slot, uint16_t uniqueId, const VARIANT& value);
  ~CSetTagValueMsg() override;

  HRESULT Parse(std::vector<uint8_t>& payload) override;
  HRESULT ReceiveAck(const uint8_t* data, const uint8_t* end) override;
  void GetAckTime(FILETIME& out) const { out = m_AckTime; }

 private:
  uint8_t m_bySlot;
  uint16_t m_wUniqueId;
  VARIANT m_vValue;
  FILETIME m_AckTime{};
};

// The payload of Write Tag Value and Get Tag Value up to the value type:
// slot count 1, slot, tag count 1, unique id, value type.
void WriteTagAddress(CByteWriter& w, uint8_t slot, uint16_t uniqueId, uint8_t valueType);
// The wire value type of a VARIANT type (0 for another type).
uint8_t WireTypeOfVarType(VARTYPE vt);

}  // namespace RTU_PROTOCOL
