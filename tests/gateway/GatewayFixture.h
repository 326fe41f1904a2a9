#pragma once

// The fixture of the gateway tests over real TCP: the test listeners on free
// ports, the log captured, short socket time-outs (the gateway's own waits
// are the socket time-out plus its fixed margins), and devices and masters
// played by raw TCP clients.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "GatewayTestKit.h"
#include "base/Globals.h"
#include "tree/ObjectEraseThread.h"
#include "base/SharedDefs.h"

namespace gateway_test {

inline const Bytes kMacA = {0x00, 0x0D, 0xE0, 0x11, 0x22, 0x33};
inline const Bytes kMacB = {0x00, 0x0D, 0xE0, 0x44, 0x55, 0x66};
inline const Bytes kMacUnknown = {0x00, 0x0D, 0xE0, 0x99, 0x99, 0x99};
constexpr uint16_t kPardoId = 0x9536;
constexpr uint16_t kDorvaId = 0xD537;
constexpr int kTestSocketTimeoutMs = 300;

inline std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A cellular device played by the test: it registers (or not), reads what
// the gateway forwards and answers it.
class RawDevice : public RawClient {
 public:
  explicit RawDevice(int port) : RawClient(port) {}
  // Sends the registration frame and reads the acknowledgement.
  bool Register(const Bytes& mac, uint16_t modelId = kPardoId) {
    Send(RegistrationFrame(modelId, mac));
    return Text(ReceivePumping(7)) == "quillon";
  }
  // Answers a 12-byte read request with the registers given.
  bool AnswerRead(const Bytes& request, const std::vector<uint16_t>& registers) {
    Bytes pdu = {request[7], static_cast<uint8_t>(2 * registers.size())};
    for (uint16_t r : registers) pdu.insert(pdu.end(), {static_cast<uint8_t>(r >> 8), static_cast<uint8_t>(r)});
    const uint16_t tid = static_cast<uint16_t>(request[0] << 8 | request[1]);
    return Send(ModbusFrame(tid, request[6], pdu));
  }
};

class GatewayFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureQtApp();
    m_socketTimeout = gSocketTimeout.load();
    m_timeout9500 = gTimeout9500.load();
    gSocketTimeout = kTestSocketTimeoutMs;
    gTimeout9500 = 3000;
    log = std::make_unique<LogLines>();
    server = std::make_unique<GatewayTestServer>();
  }

  void TearDown() override {
    server.reset();
    CObjectEraseThread::DeleteInstance();
    log.reset();
    gSocketTimeout = m_socketTimeout;
    gTimeout9500 = m_timeout9500;
  }

  // A registered device connection and its object.
  std::unique_ptr<RawDevice> ConnectRegistered(const Bytes& mac, uint16_t modelId = kPardoId) {
    auto device = std::make_unique<RawDevice>(server->SlavePort());
    EXPECT_TRUE(device->Register(mac, modelId));
    EXPECT_TRUE(PumpUntil([&] {
      auto slave = FindSlaveInMap(&server->Slaves(), MacToInt64(mac.data()));
      return slave && slave->IsForwardingEnabled();
    }));
    return device;
  }

  std::shared_ptr<CSocketSlaveDevice> SlaveOf(const Bytes& mac) {
    return FindSlaveInMap(&server->Slaves(), MacToInt64(mac.data()));
  }

  std::unique_ptr<LogLines> log;
  std::unique_ptr<GatewayTestServer> server;

 private:
  int m_socketTimeout = 0;
  int m_timeout9500 = 0;
};

}  // namespace gateway_test
