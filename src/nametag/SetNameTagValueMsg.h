#pragma once

// Write Tag (10005), the server's write of one value to a tag of a device in
// protocol mode 0, by the tag's name. Waits for its acknowledgement: status
// byte (bit 7 set: refused) and the device's six-byte time.

#include "BaseMsg.h"

namespace RTU_PROTOCOL {

class CSetNameTagValueMsg : public CWriteMsg {
 public:
  CSetNameTagValueMsg(ConnectionPtr connection, IRtuDevice* device, const std::string& tagName, const VARIANT& value);
  ~CSetNameTagValueMsg() override;

  HRESULT Parse(std::vector<uint8_t>& payload) override;
  HRESULT ReceiveAck(const uint8_t* data, const uint8_t* end) override;
  void GetAckTime(FILETIME& out) const { out = m_AckTime; }

 private:
  std::string m_strTagName;
  VARIANT m_vValue;
  FILETIME m_AckTime{};
};

}  // namespace RTU_PROTOCOL
