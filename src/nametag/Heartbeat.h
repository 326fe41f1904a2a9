#pragma once

// Heartbeat (1): restarts the worker's heartbeat supervision. Empty payload;
// the acknowledgement is the echoed code only.

#include "BaseMsg.h"

namespace RTU_PROTOCOL {

class CHeartbeat : public CReadMsg {
 public:
  CHeartbeat(ConnectionPtr connection, IRtuDevice* device, const uint8_t* frame, int length, LearnedAt readAt)
      : CReadMsg(std::move(connection), device, frame, length, readAt, FC_HEARTBEAT) {}
  HRESULT CheckBufferSize() override;
  HRESULT Execute() override;
  HRESULT SendAck(std::vector<uint8_t>& payload) override;
  using CReadMsg::SendAck;
};

}  // namespace RTU_PROTOCOL
