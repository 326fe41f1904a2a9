// The gateway in the CORVELOPC executable: simulated cellular devices
// connect to its fixed slave port 9500 (one registering, one silent until
// probed), libmodbus masters reach them through its master port by MAC with
// standard and raised codes, a device that goes and comes back is served
// again, and the program ends cleanly with gateway connections open. Binds
// port 9500: runs one at a time with the other program tests.

#include <gtest/gtest.h>
#include <modbus.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "base/RegSettings.h"
#include "ServerProcess.h"
#include "SimPeers.h"
#include "SimProcess.h"
#include "TempHome.h"

namespace gateway_test {
namespace {

using corvel_test::ServerProcess;
using corvel_test::SimProcess;
using namespace std::chrono_literals;

const std::string kSystemKey = "SOFTWARE\\VANDREL\\CorvelOPC\\System";
constexpr const char* kReady = "Corvel OPC Server initializes successfully";
const Bytes kPardoMac = {0x00, 0x0D, 0xE0, 0x70, 0x00, 0x01};
const Bytes kDorvaMac = {0x00, 0x0D, 0xE0, 0x70, 0x00, 0x02};

// Reads holding registers through the gateway until the device answers
// (the first tries may come before it registered); the first value, or -1.
int ReadThroughGateway(int masterPort, const Bytes& mac, int address, std::chrono::seconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline) {
    LibmodbusMaster master(masterPort);
    uint16_t value = 0;
    if (master.Connected() && master.Prefix(mac) && modbus_read_registers(master.Context(), address, 1, &value) == 1)
      return value;
    std::this_thread::sleep_for(200ms);
  }
  return -1;
}

TEST(GatewayProgramTest, CellularDevicesOnPort9500AreReachedThroughTheMasterPort) {
  corvel_test::TempHome home;
  const int masterPort = corvel_test::FreePort();
  RegWriteInt(kSystemKey, "Active Tag Port", corvel_test::FreePort());
  RegWriteInt(kSystemKey, "Tulmar&Vexo Port", masterPort);
  RegWriteInt(kSystemKey, "OPC UA Port", corvel_test::FreePort());
  RegWriteInt(kSystemKey, "Socket Timeout", 1000);
  RegWriteInt(kSystemKey, "Show Log", 1);

  ServerProcess server;
  ASSERT_TRUE(server.Start(home.Path()));
  ASSERT_TRUE(server.WaitForOutput(kReady)) << server.Output();
  ASSERT_TRUE(server.WaitForListening({masterPort, 9500})) << server.Output();

  auto pardo = SimProcess::Cellular("PardoB", "000DE0700001", 9500, 0x9536);
  auto dorva = SimProcess::Cellular("DorvaC", "000DE0700002", 9500, 0xD537, /*silent=*/true);
  pardo->Command("set holding 40 4321");
  dorva->Command("set holding 40 1234");

  EXPECT_EQ(ReadThroughGateway(masterPort, kPardoMac, 40, 20s), 4321) << server.Output();
  {
    // The largest answer (125 registers, 259 bytes) goes out whole through
    // the listener's send slot, in two pieces.
    LibmodbusMaster master(masterPort);
    uint16_t registers[125] = {};
    ASSERT_TRUE(master.Prefix(kPardoMac));
    EXPECT_EQ(modbus_read_registers(master.Context(), 0, 125, registers), 125);
    EXPECT_EQ(registers[40], 4321);
  }
  // The silent one is probed after Timeout_9500 and then forwarded to, with
  // the raised codes its model takes.
  int dorvaValue = -1;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (dorvaValue < 0 && std::chrono::steady_clock::now() < deadline) {
    LibmodbusMaster master(masterPort);
    const Bytes answer = master.RawRequest(kDorvaMac, {0x05, 103, 0x00, 0x28, 0x00, 0x01}, 11);
    if (answer.size() == 11 && answer[7] == 103) dorvaValue = answer[9] << 8 | answer[10];
    if (dorvaValue < 0) std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(dorvaValue, 1234) << server.Output();
  EXPECT_EQ(dorva->Log().front().function, 4);  // the probe
  EXPECT_NE(server.Output().find("Port 9500 Modbus Slave accept"), std::string::npos);

  // The device goes and comes back: served again.
  pardo->Command("hangup");
  ASSERT_TRUE(server.WaitForOutput("Port 9500 Modbus Slave disconnect")) << server.Output();
  pardo->Command("connect");
  EXPECT_EQ(ReadThroughGateway(masterPort, kPardoMac, 40, 20s), 4321) << server.Output();

  // A master still connected and the devices' connections end with the program.
  LibmodbusMaster idle(masterPort);
  ASSERT_TRUE(idle.Connected());
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(), 0) << server.Output();
  EXPECT_EQ(server.Output().find("Sanitizer"), std::string::npos) << server.Output();
  EXPECT_EQ(server.Output().find("wait fail"), std::string::npos) << server.Output();
}

}  // namespace
}  // namespace gateway_test
