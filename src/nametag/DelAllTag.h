#pragma once

// Delete All Tags (10006): deletes the tags of the device node itself (its
// groups keep theirs). Acknowledgement: echoed code, status (0; 128 the tag
// list was not found; 129 no device).

#include "BaseMsg.h"

namespace RTU_PROTOCOL {

class CDelAllTag : public CReadMsg {
 public:
  CDelAllTag(ConnectionPtr connection, IRtuDevice* device, const uint8_t* frame, int length, LearnedAt readAt)
      : CReadMsg(std::move(connection), device, frame, length, readAt, FC_DEL_ALL_TAGS) {}
  HRESULT CheckBufferSize() override;
  HRESULT Execute() override;
  HRESULT SendAck(std::vector<uint8_t>& payload) override;
  using CReadMsg::SendAck;

 private:
  uint8_t m_byStatus = STATUS_128;
};

}  // namespace RTU_PROTOCOL
