/*
 * The payload is exactly one u32: Execute reads it, stores it on the device and leaves the status
 * that SendAck echoes, 128 when the read falls short.
 */
#include "UpdateHeartbeat.h"

namespace RTU_PROTOCOL {

HRESULT CUpdateHeartbeat::CheckBufferSize() {
  m_nExpectedSize = 4;
  return S_OK;
}

HRESULT CUpdateHeartbeat::Execute() {
  if (m_pDevice == nullptr) {
    m_byStatus = STATUS_129;
    return E_FAIL;
  }
  CByteReader r = PayloadReader();
  if (!r.U32(m_nHeartbeat)) {
    m_byStatus = STATUS_128;
    return E_FAIL;
  }
  m_pDevice->SetHeartbeat(m_nHeartbeat);
  m_byStatus = STATUS_OK;
  return S_OK;
}

HRESULT CUpdateHeartbeat::SendAck(std::vector<uint8_t>& payload) {
  CByteWriter w;
  w.U16(m_wFunctionCode);
  w.U8(m_byStatus);
  payload = std::move(w.bytes());
  return S_OK;
}

}  // namespace RTU_PROTOCOL
