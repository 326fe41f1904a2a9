#pragma once

// The answer to a function code the server does not know: acknowledgement
// code 9999 with the received code as payload. Expects an empty payload.

#include "BaseMsg.h"

namespace RTU_PROTOCOL {

class CAckNotSupportTag : public CReadMsg {
 public:
  CAckNotSupportTag(ConnectionPtr connection, IRtuDevice* device, const uint8_t* frame, int length, LearnedAt readAt)
      : CReadMsg(std::move(connection), device, frame, length, readAt, FC_NOT_SUPPORTED) {}
  HRESULT CheckBufferSize() override;
  HRESULT Execute() override { return S_OK; }
  HRESULT SendAck(std::vector<uint8_t>& payload) override;
  using CReadMsg::SendAck;
};

}  // namespace RTU_PROTOCOL
