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
  RegWriteInt(kSystemKey, "Web Console Port", 0);
  RegWriteInt(kSystemKey, "Socket Timeout", kSimSocketTimeoutMs);
  RegWriteInt(kSystemKey, "Show Log", 1);

  ServerProcess server;
  ASSERT_TRUE(server.Start(home.Path()));
  ASSERT_TRUE(server.WaitForOutput(kReady)) << server.State() << "\n" << server.Output();
  ASSERT_TRUE(server.WaitForListening({masterPort, 9500})) << server.State() << "\n" << server.Output();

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

namespace gateway_test {
namespace {

Bytes CommandFrame(uint16_t command) {
  return {'D', 'A', 'C', '?', 0, 0, static_cast<uint8_t>(command), 0, 0, 0};
}

// A connection to the command port whose reads wait up to timeoutSeconds;
// -1 when it cannot be made.
int ConnectCommandPort(int timeoutSeconds) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(9300);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval timeout{timeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  ::close(fd);
  return -1;
}

bool SendAll(int fd, const Bytes& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Up to length bytes, fewer when the connection closes or stays silent.
Bytes ReceiveUpTo(int fd, size_t length) {
  Bytes reply;
  uint8_t buffer[1024];
  while (reply.size() < length) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.insert(reply.end(), buffer, buffer + n);
  }
  return reply;
}

// One command on a fresh connection to the command port; the reply's bytes
// (empty when the connection closed first).
Bytes CommandPortRequest(const Bytes& request, size_t replyLength) {
  const int fd = ConnectCommandPort(5);
  if (fd < 0) return {};
  Bytes reply;
  if (SendAll(fd, request)) reply = ReceiveUpTo(fd, replyLength);
  ::close(fd);
  return reply;
}

// A command answered, then a later send without "DAC?" on the same
// connection: true when the server closes the connection after it.
bool ClosedAfterAnswerAndJunk(const Bytes& junk) {
  const int fd = ConnectCommandPort(20);
  if (fd < 0) return false;
  bool closed = false;
  if (SendAll(fd, CommandFrame(1)) && ReceiveUpTo(fd, 10).size() == 10 && SendAll(fd, junk)) {
    uint8_t byte;
    closed = ::recv(fd, &byte, 1, 0) == 0;
  }
  ::close(fd);
  return closed;
}

// One UDP search request to 127.0.0.1:4800; the reply (empty when none).
Bytes UdpSearch(const Bytes& request) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(4800);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval timeout{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  uint8_t buffer[64];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  ::close(fd);
  return n > 0 ? Bytes(buffer, buffer + n) : Bytes();
}

TEST(GatewayProgramTest, CommandPortCountsAndListsTheRegisteredCellularDevices) {
  corvel_test::TempHome home;
  RegWriteString(kSystemKey, "NIC_IP", "127.0.0.1");
  RegWriteInt(kSystemKey, "Active Tag Port", corvel_test::FreePort());
  RegWriteInt(kSystemKey, "Tulmar&Vexo Port", corvel_test::FreePort());
  RegWriteInt(kSystemKey, "OPC UA Port", corvel_test::FreePort());
  RegWriteInt(kSystemKey, "Web Console Port", 0);
  RegWriteInt(kSystemKey, "Show Log", 1);

  ServerProcess server;
  ASSERT_TRUE(server.Start(home.Path()));
  ASSERT_TRUE(server.WaitForOutput(kReady)) << server.State() << "\n" << server.Output();
  ASSERT_TRUE(server.WaitForListening({9500, 9300})) << server.State() << "\n" << server.Output();

  // Before any device: no slaves.
  EXPECT_EQ(CommandPortRequest(CommandFrame(1), 10), (Bytes{'D', 'A', 'C', '!', 1, 0, 1, 0, 0, 0}));

  // A cellular Pardo (listed), a registered device of another model
  // (counted, not listed) and one that never registers (neither).
  auto pardo = SimProcess::Cellular("PardoB", "000DE0700001", 9500, 0x9536);
  auto dorva = SimProcess::Cellular("DorvaC", "000DE0700002", 9500, 0xD537);
  auto silent = SimProcess::Cellular("PardoA", "000DE0700003", 9500, 0x9535, /*silent=*/true);
  Bytes count;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    count = CommandPortRequest(CommandFrame(1), 10);
    if (count.size() == 10 && count[8] == 2) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(count.size(), 10u) << server.Output();
  EXPECT_EQ(count[8], 2) << server.Output();

  const Bytes list = CommandPortRequest(CommandFrame(2), 28);
  ASSERT_EQ(list.size(), 28u) << server.Output();
  EXPECT_EQ(list[8], 18);
  EXPECT_EQ(Bytes(list.begin() + 10, list.begin() + 14), (Bytes{127, 0, 0, 1}));
  EXPECT_EQ(list[10 + 8] | list[10 + 9] << 8, 0x9536);
  EXPECT_EQ(Bytes(list.begin() + 20, list.begin() + 26), kPardoMac);

  // The server's name, cut to 15 characters, padded to 32 bytes.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  const std::string expectedName = std::string(host).substr(0, 15);
  const Bytes name = CommandPortRequest(CommandFrame(3), 42);
  ASSERT_EQ(name.size(), 42u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(name.data()) + 10), expectedName);

  // The UDP search on 4800 names the chosen interface (the loopback).
  const Bytes search = UdpSearch({1, 0, 0x55, 0x66, 0, 0, 0, 0});
  ASSERT_EQ(search.size(), 24u) << server.Output();
  EXPECT_EQ(Bytes(search.begin() + 8, search.begin() + 12), (Bytes{'V', 'e', 'x', 'o'}));
  EXPECT_EQ(Bytes(search.begin() + 20, search.end()), (Bytes{127, 0, 0, 1}));
  EXPECT_TRUE(UdpSearch({1, 0, 0, 0, 0, 0, 0}).empty());

  // An unknown command: the format-error line, the connection closed.
  EXPECT_TRUE(CommandPortRequest(CommandFrame(4), 10).empty());
  EXPECT_TRUE(server.WaitForOutput("Modbus command format error. IP:127.0.0.1")) << server.Output();
  // A later read without "DAC?" after an answered command: closed as well.
  EXPECT_TRUE(ClosedAfterAnswerAndJunk({'h', 'e', 'l', 'l', 'o', '\r', '\n'})) << server.Output();

  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(), 0) << server.Output();
  EXPECT_EQ(server.Output().find("Sanitizer"), std::string::npos) << server.Output();
}

}  // namespace
}  // namespace gateway_test
