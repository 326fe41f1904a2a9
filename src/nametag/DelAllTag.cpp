/*
 * Handles Delete All Tags. No payload is expected, and Execute deletes the device node's own tags
 * while the device is marked busy, then posts a tree refresh. The acknowledgement carries the
 * echoed code and the status.
 */
#include "DelAllTag.h"

#include "base/Log.h"

namespace RTU_PROTOCOL {

HRESULT CDelAllTag::CheckBufferSize() {
  m_nExpectedSize = 0;
  return S_OK;
}

HRESULT CDelAllTag::Execute() {
  if (m_pDevice == nullptr) {
    m_byStatus = STATUS_129;
    return E_FAIL;
  }
  m_pDevice->SetBusy(true);
  if (!m_pDevice->DeleteOwnTags()) {
    ShowLog("[Error][CDelAllTag::Execute] fail - Can't find the tag list", 1);
    // Clears busy on the failure path as well, so the device is not left busy.
    m_pDevice->SetBusy(false);
    m_byStatus = STATUS_128;
    return E_FAIL;
  }
  // The refresh is posted while the device is still busy.
  PostTreeRefresh(m_pDevice);
  m_pDevice->SetBusy(false);
  m_byStatus = STATUS_OK;
  return S_OK;
}

HRESULT CDelAllTag::SendAck(std::vector<uint8_t>& payload) {
  CByteWriter w;
  w.U16(m_wFunctionCode);
  w.U8(m_byStatus);
  payload = std::move(w.bytes());
  return S_OK;
}

}  // namespace RTU_PROTOCOL
