#pragma once

// Start Updating (11004): tells the device to start sending Update Tag
// messages. Empty payload both ways; does not wait.

#include "BaseMsg.h"

namespace RTU_PROTOCOL {

class CStartUpdateTagMsg : public CWriteMsg {
 public:
  CStartUpdateTagMsg(ConnectionPtr connection, IRtuDevice* device)
      : CWriteMsg(std::move(connection), device, FC_START_UPDATING, false) {}
  HRESULT Parse(std::vector<uint8_t>& payload) override {
    payload.clear();
    return S_OK;
  }
  HRESULT ReceiveAck(const uint8_t*, const uint8_t*) override { return S_OK; }
};

}  // namespace RTU_PROTOCOL
