#pragma once

// Update Heartbeat (2): u32 period in seconds, stored as given (no
// tolerance added). Acknowledgement: echoed code, status (0, 129 no device).

#include "BaseMsg.h"

namespace RTU_PROTOCOL {

class CUpdateHeartbeat : public CReadMsg {
 public:
  CUpdateHeartbeat(ConnectionPtr connection, IRtuDevice* device, const uint8_t* frame, int length, LearnedAt readAt)
      : CReadMsg(std::move(connection), device, frame, length, readAt, FC_UPDATE_HEARTBEAT) {}
  HRESULT CheckBufferSize() override;
  HRESULT Execute() override;
  HRESULT SendAck(std::vector<uint8_t>& payload) override;
  using CReadMsg::SendAck;

 private:
  uint32_t m_nHeartbeat = 0;
  uint8_t m_byStatus = STATUS_128;
};

}  // namespace RTU_PROTOCOL
