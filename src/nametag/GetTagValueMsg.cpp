/*
 * Builds the request that reads one tag's value by slot and unique id, and decodes the
 * acknowledgement that answers it. Parse turns the tag's VARIANT type into a wire type and writes
 * the tag address. ReceiveAck reads the device time, skips two bytes, then requires a count of
 * exactly one and the requested id. It then reads the value at the width m_TagType selects.
 * m_vValue is replaced only when every read succeeds, and GetValue hands out a copy, so the
 * destructor's VariantClear frees the only stored value.
 */
#include "GetTagValueMsg.h"

#include "SetTagValueMsg.h"
#include "base/Log.h"
#include "base/SharedDefs.h"

namespace RTU_PROTOCOL {

CGetTagValueMsg::CGetTagValueMsg(ConnectionPtr connection, IRtuDevice* device, uint8_t slot, uint16_t uniqueId,
                                 VARTYPE tagType)
    : CWriteMsg(std::move(connection), device, FC_GET_TAG_VALUE, true),
      m_bySlot(slot),
      m_wUniqueId(uniqueId),
      m_TagType(tagType) {
  VariantInit(&m_vValue);
}

CGetTagValueMsg::~CGetTagValueMsg() { VariantClear(&m_vValue); }

void CGetTagValueMsg::GetValue(VARIANT& out) const {
  VariantInit(&out);
  VariantCopy(&out, &m_vValue);
}

HRESULT CGetTagValueMsg::Parse(std::vector<uint8_t>& payload) {
  // A type of 0 means the tag's VARIANT type has no wire type, so no request is built.
  const uint8_t type = WireTypeOfVarType(m_TagType);
  if (type == 0) {
    ShowLog("[Error][CGetTagValueMsg::Parse] fail - Can't find the value type", 1);
    return E_FAIL;
  }
  CByteWriter w;
  WriteTagAddress(w, m_bySlot, m_wUniqueId, type);
  payload = std::move(w.bytes());
  return S_OK;
}

HRESULT CGetTagValueMsg::ReceiveAck(const uint8_t* data, const uint8_t* end) {
  CByteReader r(data, end);
  SYSTEMTIME time{};
  uint16_t count = 0;
  uint16_t id = 0;
  if (!r.DeviceTime(time) || !r.Skip(2) || !r.U16(count)) return E_FAIL;
  // The time goes to UTC with the device's bias, or a bias of 0 when no device is bound; it is
  // stored before the count check, so a rejected ack still updates it.
  m_AckTime = WireTimeToUtc(time, m_pDevice ? m_pDevice->GetTimeZoneBias() : 0);
  if (count != 1) {
    DebugPrint("[CGetTagValueMsg::ReceiveAck] fail - The tag count is wrong");
    return E_FAIL;
  }
  if (!r.U16(id) || id != m_wUniqueId) return E_FAIL;
  // The value is decoded into a local first, so a short payload leaves the previously held value
  // untouched.
  VARIANT v;
  VariantInit(&v);
  v.vt = m_TagType;
  bool ok = true;
  switch (m_TagType) {
    case VT_BOOL: {
      uint8_t b = 0;
      ok = r.U8(b);
      v.boolVal = b;
      break;
    }
    case VT_UI2:
      ok = r.U16(v.uiVal);
      break;
    case VT_I4:
      ok = r.I32(v.lVal);
      break;
    case VT_UI4:
      ok = r.U32(v.ulVal);
      break;
    case VT_R4:
      ok = r.F32(v.fltVal);
      break;
    default:
      ShowLog("[Error][CGetTagValueMsg::ReceiveAckImp] fail - Can't find the value type", 1);
      return S_OK;
  }
  if (!ok) return E_FAIL;
  // The old value is freed before the new one is taken over.
  VariantClear(&m_vValue);
  m_vValue = v;
  return S_OK;
}

}  // namespace RTU_PROTOCOL
