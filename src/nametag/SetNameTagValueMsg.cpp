/*
 * Builds the Write Tag payload from a tag name and a copied VARIANT, and reads the device's
 * acknowledgement. Parse writes a record count of 1, the length-prefixed name, the wire type and
 * the value; ReceiveAck checks the status byte and keeps the device's time as a FILETIME for
 * GetAckTime.
 */
#include "SetNameTagValueMsg.h"

#include "NameTagParser.h"
#include "base/Log.h"
#include "base/SharedDefs.h"

namespace RTU_PROTOCOL {

CSetNameTagValueMsg::CSetNameTagValueMsg(ConnectionPtr connection, IRtuDevice* device, const std::string& tagName,
                                         const VARIANT& value)
    : CWriteMsg(std::move(connection), device, FC_WRITE_NAME_TAG, true), m_strTagName(tagName) {
  VariantInit(&m_vValue);
  // The value is copied, so the caller may clear its own VARIANT; the destructor clears this copy.
  VariantCopy(&m_vValue, &value);
}

CSetNameTagValueMsg::~CSetNameTagValueMsg() { VariantClear(&m_vValue); }

HRESULT CSetNameTagValueMsg::Parse(std::vector<uint8_t>& payload) {
  CByteWriter w;
  // Record count: one tag per message.
  w.U16(1);
  if (!w.Text(m_strTagName)) {
    ShowLog("[Error][CSetNameTagValueMsg::Parse] fail - The tag name is too long", 1);
    return E_FAIL;
  }
  switch (m_vValue.vt) {
    case VT_BOOL:
      w.U16(WVT_BOOL);
      // The low byte of the boolean: true (-1) becomes 0xFF, false stays 0.
      w.U8(static_cast<uint8_t>(m_vValue.boolVal & 0xFF));
      break;
    case VT_UI2:
      w.U16(WVT_WORD);
      w.U16(m_vValue.uiVal);
      break;
    case VT_I4:
      w.U16(WVT_INTEGER);
      w.U32(static_cast<uint32_t>(m_vValue.lVal));
      break;
    case VT_UI4:
      w.U16(WVT_DWORD);
      w.U32(m_vValue.ulVal);
      break;
    case VT_R4:
      w.U16(WVT_FLOAT);
      w.F32(m_vValue.fltVal);
      break;
    case VT_BSTR:
      w.U16(WVT_STRING);
      // A null string is sent as an empty text, a single zero length byte.
      if (!w.Text(m_vValue.bstrVal ? m_vValue.bstrVal : "")) {
        ShowLog("[Error][CSetNameTagValueMsg::Parse] fail - The text is too long", 1);
        return E_FAIL;
      }
      break;
    default:
      // A value the device cannot take is refused here rather than sent
      // without its value bytes.
      ShowLog("[Error][CSetNameTagValueMsg::Parse] fail - Can't find the value type", 1);
      return E_FAIL;
  }
  payload = std::move(w.bytes());
  return S_OK;
}

HRESULT CSetNameTagValueMsg::ReceiveAck(const uint8_t* data, const uint8_t* end) {
  CByteReader r(data, end);
  uint8_t status = 0;
  SYSTEMTIME time{};
  if (!r.U8(status)) return E_FAIL;
  // Any status from 0x80 up means refused; lower values count as success.
  if (status & 0x80) {
    DebugPrint("[CSetNameTagValueMsg::ReceiveAck] fail - Fail to set the value");
    return E_FAIL;
  }
  if (!r.SixByteTime(time)) return E_FAIL;
  // Bias 0: this time is taken as it comes, not shifted by the device's time zone.
  m_AckTime = WireTimeToUtc(time, 0);
  return S_OK;
}

}  // namespace RTU_PROTOCOL
