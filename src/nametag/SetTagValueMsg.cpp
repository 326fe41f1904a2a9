/*
 * Builds the Write Tag Value payload, which addresses one tag by slot and unique id, and reads its
 * acknowledgement. WireTypeOfVarType maps the VARIANT type to the wire type, WriteTagAddress lays
 * out one slot holding one tag with that type byte, and Parse appends the value. ReceiveAck reads
 * the device time, the record count and the status.
 */
#include "SetTagValueMsg.h"

#include "base/Log.h"
#include "base/SharedDefs.h"

namespace RTU_PROTOCOL {

void WriteTagAddress(CByteWriter& w, uint8_t slot, uint16_t uniqueId, uint8_t valueType) {
  // Seven bytes in all: slot count 1, slot, tag count 1, unique id, type.
  w.U8(1);
  w.U8(slot);
  w.U16(1);
  w.U16(uniqueId);
  w.U8(valueType);
}

// 0 means no wire type; a text value is refused by this message.
uint8_t WireTypeOfVarType(VARTYPE vt) {
  switch (vt) {
    case VT_BOOL:
      return WVT_BOOL;
    case VT_UI2:
      return WVT_WORD;
    case VT_I4:
      return WVT_INTEGER;
    case VT_UI4:
      return WVT_DWORD;
    case VT_R4:
      return WVT_FLOAT;
    default:
      return 0;
  }
}

CSetTagValueMsg::CSetTagValueMsg(ConnectionPtr connection, IRtuDevice* device, uint8_t slot, uint16_t uniqueId,
                                 const VARIANT& value)
    : CWriteMsg(std::move(connection), device, FC_WRITE_TAG_VALUE, true), m_bySlot(slot), m_wUniqueId(uniqueId) {
  VariantInit(&m_vValue);
  VariantCopy(&m_vValue, &value);
}

CSetTagValueMsg::~CSetTagValueMsg() { VariantClear(&m_vValue); }

HRESULT CSetTagValueMsg::Parse(std::vector<uint8_t>& payload) {
  const uint8_t type = WireTypeOfVarType(m_vValue.vt);
  if (type == 0) {
    // A value the device cannot take is refused rather than sent without
    // its value bytes.
    ShowLog("[Error][CSetTagValueMsg::Parse] fail - Can't find the value type", 1);
    return E_FAIL;
  }
  CByteWriter w;
  WriteTagAddress(w, m_bySlot, m_wUniqueId, type);
  switch (m_vValue.vt) {
    case VT_BOOL:
      w.U8(static_cast<uint8_t>(m_vValue.boolVal & 0xFF));
      break;
    case VT_UI2:
      w.U16(m_vValue.uiVal);
      break;
    case VT_I4:
      w.U32(static_cast<uint32_t>(m_vValue.lVal));
      break;
    case VT_UI4:
      w.U32(m_vValue.ulVal);
      break;
    // Only VT_R4 reaches here, since Parse returned early for every type mapped to 0.
    default:
      w.F32(m_vValue.fltVal);
      break;
  }
  payload = std::move(w.bytes());
  return S_OK;
}

HRESULT CSetTagValueMsg::ReceiveAck(const uint8_t* data, const uint8_t* end) {
  CByteReader r(data, end);
  SYSTEMTIME time{};
  uint16_t count = 0;
  uint8_t status = 0;
  if (!r.DeviceTime(time) || !r.Skip(2) || !r.U16(count)) return E_FAIL;
  // The ack time is stored before the count check, so it stays set even when the acknowledgement
  // then fails.
  m_AckTime = WireTimeToUtc(time, m_pDevice ? m_pDevice->GetTimeZoneBias() : 0);
  // Exactly one record is expected, since one tag was written.
  if (count != 1 || !r.U8(status)) return E_FAIL;
  if (status & 0x80) {
    DebugPrint("[CSetTagValueMsg::ReceiveAck] fail - Fail to set the value");
    return E_FAIL;
  }
  return S_OK;
}

}  // namespace RTU_PROTOCOL
