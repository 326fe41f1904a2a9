#pragma once

// Device Info (0) and Device Info with Timezone (1000): the first message of
// every connection. Finds the device by its MAC or makes it, binds the
// connection to it and starts its worker.

#include "BaseMsg.h"

namespace RTU_PROTOCOL {

class CDeviceInfoMsg : public CReadMsg {
 public:
  CDeviceInfoMsg(ConnectionPtr connection, IRtuDeviceList* devList, const uint8_t* frame, int length, LearnedAt readAt,
                 uint16_t code);

  HRESULT CheckBufferSize() override;
  HRESULT Execute() override;
  HRESULT SendAck(std::vector<uint8_t>& payload) override;
  using CReadMsg::SendAck;
  IRtuDevice* GetDevice() override { return m_pBound; }

  const std::string& GetDeviceName() const { return m_strName; }

 protected:
  bool ChecksSizeWithoutDevice() const override { return true; }

 private:
  // The name a new device gets: the item-name rule, the model's fallback for
  // an empty name and the counter rule for a name in use.
  std::string MakeDeviceName(const std::string& modelName);

  IRtuDeviceList* m_pDevList;
  uint8_t m_Mac[6] = {};
  uint8_t m_Ip[4] = {};
  std::string m_strName;
  uint32_t m_nHeartbeat = 0;
  uint8_t m_byStatus = 0;
  uint16_t m_wTimeZone = 0xFFFF;
  uint16_t m_wModelId = 0;
  uint8_t m_byProtocolMode = 0;
  IRtuDevice* m_pBound = nullptr;
};

}  // namespace RTU_PROTOCOL
