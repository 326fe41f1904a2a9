/*
 * Handles the heartbeat: it expects no payload bytes, wakes the bound device's worker, and
 * acknowledges with the echoed function code alone.
 */
#include "Heartbeat.h"

namespace RTU_PROTOCOL {

HRESULT CHeartbeat::CheckBufferSize() {
  m_nExpectedSize = 0;
  return S_OK;
}

HRESULT CHeartbeat::Execute() {
  if (m_pDevice == nullptr) return E_FAIL;
  m_pDevice->WakeWorker();
  return S_OK;
}

HRESULT CHeartbeat::SendAck(std::vector<uint8_t>& payload) {
  CByteWriter w;
  w.U16(m_wFunctionCode);
  payload = std::move(w.bytes());
  return S_OK;
}

}  // namespace RTU_PROTOCOL
