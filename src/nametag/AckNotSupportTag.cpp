/*
 * Answers an unknown function code with FC_NOT_SUPPORTED, echoing the received function code as
 * the only payload.
 */
#include "AckNotSupportTag.h"

namespace RTU_PROTOCOL {

HRESULT CAckNotSupportTag::CheckBufferSize() {
  m_nExpectedSize = 0;
  return S_OK;
}

HRESULT CAckNotSupportTag::SendAck(std::vector<uint8_t>& payload) {
  m_wAckCode = FC_NOT_SUPPORTED;
  CByteWriter w;
  w.U16(m_Header.function);
  payload = std::move(w.bytes());
  return S_OK;
}

}  // namespace RTU_PROTOCOL
