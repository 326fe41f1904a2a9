// The Modbus/TCP client under every plug-in, on the wire: request bytes,
// transaction numbers, the MAC prefix, checks of the answers, time-outs,
// connection set-up and loss. DorvaC speaks the raised codes, JoltaE the
// standard ones.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Plugin.h"
#include "SimProcess.h"

using namespace corvel_test;

namespace {

using Bytes = std::vector<uint8_t>;

// Six-byte prefix matching the "0011223344aa" given to the PardoA simulator, so requests carrying
// it get answers.
const uint8_t kMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0xAA};

// Start must run first in each test: it builds the plug-in and simulator of one model; Open runs
// Init, Create with the given time-out and Connect, and returns the handle even after a failed
// step, since EXPECT_EQ does not stop the helper.
class ModbusClient : public ::testing::Test {
 protected:
  void Start(const char* model, const std::string& mac = "") {
    plugin = std::make_unique<Plugin>(model);
    sim = std::make_unique<SimProcess>(model, mac);
  }
  int Open(uint32_t timeoutMs = 5000) {
    int h = -1;
    EXPECT_EQ(plugin->Init(), DEV_OK);
    EXPECT_EQ(plugin->Create("127.0.0.1", sim->Port(), timeoutMs, &h), DEV_OK);
    EXPECT_EQ(plugin->Connect(h), DEV_OK);
    return h;
  }
  int ReadOne(int h) {
    uint16_t word;
    // One holding register (type 3) at 0x1004, which the healthy simulator answers with 30.
    return plugin->ReadRegs(h, 3, 0x1004, 1, &word);
  }

  std::unique_ptr<Plugin> plugin;
  std::unique_ptr<SimProcess> sim;
};

// A listening socket on a free port; with backlog 0 and one waiting client,
// further connection attempts stay pending.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  // Binding port 0 lets the system pick a free port, which getsockname reads back; a negative
  // backlog skips listen, so connects to that port are refused.
  explicit Listener(int backlog) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t n = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    if (backlog >= 0) ::listen(fd, backlog);
  }
  ~Listener() { Close(); }
  // Close resets fd to -1, so calling it before the destructor closes the descriptor only once.
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

// DorvaC's first request has transaction 0, protocol 0, length 6, unit 1, function 0x67 (103 in
// place of the standard 3), address 0x1000 and quantity 10; the next request's transaction bytes
// change from 00 00 to 01 00.
TEST_F(ModbusClient, RequestBytesAndTransactionNumbersOfAFreshPlugin) {
  Start("DorvaC");
  int h = Open();
  uint16_t words[10];
  ASSERT_EQ(plugin->ReadRegs(h, 3, 0x1000, 10, words), DEV_OK);
  ASSERT_EQ(plugin->ReadRegs(h, 3, 0x1000, 10, words), DEV_OK);
  auto raw = sim->RawLog();
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_EQ(raw[0], (Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x01, 0x67, 0x10, 0x00, 0x00, 0x0A}));
  EXPECT_EQ(raw[1][0], 0x01);
  EXPECT_EQ(raw[1][1], 0x00);
}

// With the prefix set, its six bytes come before the usual 12-byte request; 4 coils of type 1 at
// address 3 go out as function 1, and the 500 ms time-out keeps the unanswered read below short.
TEST_F(ModbusClient, GatewayPrefixPrecedesEveryRequestAndCanBeReplaced) {
  Start("PardoA", "0011223344aa");
  int h = Open(500);
  plugin->SetHeaderData(h, kMac, 6);
  uint8_t bits[1];
  ASSERT_EQ(plugin->ReadCoils(h, 1, 3, 4, bits), DEV_OK);
  auto raw = sim->RawLog();
  ASSERT_EQ(raw.size(), 1u);
  const Bytes expected = {0x00, 0x11, 0x22, 0x33, 0x44, 0xAA, 0x00, 0x00, 0x00,
                          0x00, 0x00, 0x06, 0x01, 0x01, 0x00, 0x03, 0x00, 0x04};
  EXPECT_EQ(raw[0], expected);
  // Another MAC is routed elsewhere by the gateway: no answer comes back.
  const uint8_t other[6] = {1, 2, 3, 4, 5, 6};
  plugin->SetHeaderData(h, other, 6);
  EXPECT_EQ(plugin->ReadCoils(h, 1, 3, 4, bits), DEV_EIO_TIME_OUT);
  // The simulator logs the prefix it got, showing the new bytes went out.
  EXPECT_EQ(sim->Log().back().prefix, Bytes(other, other + 6));
}

TEST_F(ModbusClient, RemovingThePrefixSendsPlainRequestsAgain) {
  Start("JoltaE");
  int h = Open();
  plugin->SetHeaderData(h, kMac, 6);
  // A length of 0 removes the prefix set just before.
  plugin->SetHeaderData(h, kMac, 0);
  EXPECT_EQ(ReadOne(h), DEV_OK);
  EXPECT_TRUE(sim->Log().back().prefix.empty());
}

// One coil goes out as function 5 with 0xFF00 for on; 20 coils as function 15 with 3 data bytes;
// 1968 coils take 246 data bytes, and the length field counts unit, function, address, quantity,
// byte count and data: 1 + 1 + 2 + 2 + 1 + 246 = 253.
TEST_F(ModbusClient, WriteRequestsCarryAddressValueAndByteCount) {
  Start("JoltaE");
  int h = Open();
  const uint8_t on[1] = {1};
  ASSERT_EQ(plugin->WriteCoils(h, 5, 1, on), DEV_OK);
  std::vector<uint8_t> bits(246, 0x5A);
  ASSERT_EQ(plugin->WriteCoils(h, 100, 20, bits.data()), DEV_OK);
  ASSERT_EQ(plugin->WriteCoils(h, 0, 1968, bits.data()), DEV_OK);
  const uint16_t words[2] = {0x1234, 0xABCD};
  ASSERT_EQ(plugin->WriteRegs(h, 7, 2, words), DEV_OK);
  auto log = sim->Log();
  auto raw = sim->RawLog();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].function, 5);
  EXPECT_EQ(log[0].address, 5);
  EXPECT_EQ(log[0].quantity, 0xFF00);
  EXPECT_EQ(log[1].function, 15);
  EXPECT_EQ(log[1].data.size(), 3u);
  // Byte 12 follows the 7-byte header, the function byte and the address and quantity words.
  EXPECT_EQ(raw[2][12], 246);  // byte count
  EXPECT_EQ(raw[2][4], 0x00);  // length field 253
  EXPECT_EQ(raw[2][5], 0xFD);
  EXPECT_EQ(log[3].function, 16);
  // Registers go out high byte first.
  EXPECT_EQ(log[3].data, (Bytes{0x12, 0x34, 0xAB, 0xCD}));
}

TEST_F(ModbusClient, QuantityTypeAndAddressChecksComeBeforeTheNetwork) {
  Start("DorvaC");
  int h = Open();
  uint16_t words[130];
  uint8_t bits[260] = {};
  // Every call runs while the array is built, before the loop, and the empty log proves none
  // reached the device: reads take 1 to 125 registers or 1 to 2000 coils, writes up to 1968 coils
  // or 123 registers, and type 259 (0x103) is refused rather than cut to 3.
  struct Case {
    const char* what;
    int rc;
    int expected;
  } cases[] = {
      {"read 0 registers", plugin->ReadRegs(h, 3, 0, 0, words), DEV_ILLEGAL_DATA_VALUE},
      {"read 126 registers", plugin->ReadRegs(h, 3, 0, 126, words), DEV_ILLEGAL_DATA_VALUE},
      {"register type 5", plugin->ReadRegs(h, 5, 0, 1, words), DEV_REGISTER_TYPE_ERROR},
      {"register type 259", plugin->ReadRegs(h, 259, 0, 1, words), DEV_REGISTER_TYPE_ERROR},
      {"read 0 coils", plugin->ReadCoils(h, 1, 0, 0, bits), DEV_ILLEGAL_DATA_VALUE},
      {"read 2001 coils", plugin->ReadCoils(h, 1, 0, 2001, bits), DEV_ILLEGAL_DATA_VALUE},
      {"coil type 3", plugin->ReadCoils(h, 3, 0, 1, bits), DEV_COIL_TYPE_ERROR},
      {"write 1969 coils", plugin->WriteCoils(h, 0, 1969, bits), DEV_ILLEGAL_DATA_VALUE},
      {"write 124 registers", plugin->WriteRegs(h, 0, 124, words), DEV_ILLEGAL_DATA_VALUE},
      {"write 0 registers", plugin->WriteRegs(h, 0, 0, words), DEV_ILLEGAL_DATA_VALUE},
      {"address 0xFFFF + 1 wraps to 0", plugin->ReadRegs(h, 3, 0xFFFF, 1, words), DEV_ILLEGAL_DATA_ADDRESS},
      {"bad handle before the count", plugin->ReadRegs(h + 1, 3, 0, 0, words), DEV_HANDLE_ERROR},
      {"no output buffer", plugin->ReadRegs(h, 3, 0, 1, nullptr), DEV_FUNCTION_FAIL},
  };
  for (const Case& c : cases) EXPECT_EQ(c.rc, c.expected) << c.what;
  EXPECT_TRUE(sim->Log().empty());
}

TEST_F(ModbusClient, AnswersThatFailTheirChecksAreRefusedAndTheNextExchangeIsSound) {
  Start("JoltaE");
  int h = Open(1000);
  // Each case makes the simulator spoil one answer; after "idle" the same read must give 30 again,
  // so a refused answer leaves nothing behind that the next exchange would misread.
  struct Case {
    const char* fault;
    int expected;
  } cases[] = {
      {"exception 2", DEV_ILLEGAL_DATA_ADDRESS},
      {"exception 4", DEV_SLAVE_DEVICE_FAILURE},
      {"corrupt tid", DEV_EIO_RESPONSE_BAD},
      {"corrupt tidhigh", DEV_EIO_RESPONSE_BAD},
      {"corrupt protocol", DEV_EIO_RESPONSE_BAD},
      {"corrupt protohigh", DEV_OK},  // the protocol's high byte is not compared
      {"corrupt unit", DEV_EIO_RESPONSE_BAD},
      {"corrupt function", DEV_EIO_RESPONSE_BAD},
      {"corrupt bytecount", DEV_EIO_RESPONSE_BAD},
      {"truncate 2", DEV_EIO_RESPONSE_BAD},  // a shorter answer
      {"extend 2", DEV_EIO_RESPONSE_BAD},    // a longer answer
      {"length -1", DEV_EIO_RESPONSE_BAD},   // the last byte is left over
      {"length 1", DEV_EIO_TIME_OUT},        // announces a byte that never comes
      {"split 5 100", DEV_OK},               // an answer in two segments is read whole
  };
  for (const Case& c : cases) {
    sim->Command(std::string("fault ") + c.fault);
    uint16_t words[4] = {};
    EXPECT_EQ(plugin->ReadRegs(h, 3, 0x1004, 4, words), c.expected) << c.fault;
    sim->Command("idle");
    EXPECT_EQ(plugin->ReadRegs(h, 3, 0x1004, 4, words), DEV_OK) << "after " << c.fault;
    EXPECT_EQ(words[0], 30) << "after " << c.fault;
  }
  // A write whose echo differs did not do what was asked.
  sim->Command("fault corrupt echo");
  const uint16_t value[2] = {1, 2};
  EXPECT_EQ(plugin->WriteRegs(h, 10, 2, value), DEV_EIO_RESPONSE_BAD);
}

TEST_F(ModbusClient, NoAnswerTimesOutAndALateAnswerIsNotTakenForTheNext) {
  Start("JoltaE");
  int h = Open(300);
  sim->Command("fault drop");
  EXPECT_EQ(ReadOne(h), DEV_EIO_TIME_OUT);
  EXPECT_EQ(plugin->CheckConnect(h), DEV_OK) << "a time-out keeps the connection";
  EXPECT_EQ(ReadOne(h), DEV_OK);

  // The 900 ms delay outlasts the 300 ms time-out, so the answer to the 0x1004 read (30) is still
  // in the socket when the 0x1008 read goes out; getting 6 shows the stale answer is not taken for
  // the new one.
  sim->Command("fault delay 900");
  EXPECT_EQ(ReadOne(h), DEV_EIO_TIME_OUT);
  sim->Command("idle");  // the late answer is in the socket now
  uint16_t word = 0;
  EXPECT_EQ(plugin->ReadRegs(h, 3, 0x1008, 1, &word), DEV_OK);
  EXPECT_EQ(word, 6) << "the late answer to the first request (30) was taken";
}

TEST_F(ModbusClient, ConnectionStates) {
  Start("JoltaE");
  int h = -1;
  // Create alone does not connect, so checks and reads fail until Connect.
  ASSERT_EQ(plugin->Create("127.0.0.1", sim->Port(), 2000, &h), DEV_OK);
  EXPECT_EQ(plugin->CheckConnect(h), DEV_EIO_CONNECT_FAIL) << "not connected yet";
  EXPECT_EQ(ReadOne(h), DEV_EIO_CONNECT_FAIL);
  ASSERT_EQ(plugin->Connect(h), DEV_OK);
  EXPECT_EQ(plugin->CheckConnect(h), DEV_OK);
  ASSERT_EQ(plugin->Connect(h), DEV_OK) << "connecting again replaces the socket";
  EXPECT_EQ(ReadOne(h), DEV_OK);
  ASSERT_EQ(plugin->Disconnect(h), DEV_OK);
  EXPECT_EQ(plugin->CheckConnect(h), DEV_EIO_CONNECT_FAIL);
  EXPECT_EQ(ReadOne(h), DEV_EIO_CONNECT_FAIL);
}

TEST_F(ModbusClient, RefusedAndUnansweredConnectionAttempts) {
  Start("JoltaE");
  int h = -1;
  ASSERT_EQ(plugin->Create("127.0.0.1", sim->Port(), 300, &h), DEV_OK);
  {
    // The listener closes at the end of this block, after the refused attempt.
    Listener closed(-1);  // bound, not listening: the attempt is refused
    ASSERT_EQ(plugin->SetTCPPort(h, closed.port), DEV_OK);
    EXPECT_EQ(plugin->Connect(h), DEV_EIO_CONNECT_FAIL);
  }
  // With backlog 0 and one client already queued, the plug-in's connect stays pending until its
  // 300 ms time-out, giving DEV_EIO_TIME_OUT rather than a refusal.
  Listener full(0);
  int waiting = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(full.port);
  ASSERT_EQ(::connect(waiting, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(plugin->SetTCPPort(h, full.port), DEV_OK);
  EXPECT_EQ(plugin->Connect(h), DEV_EIO_TIME_OUT);
  ::close(waiting);
  // The port set last is used at the next connect.
  ASSERT_EQ(plugin->SetTCPPort(h, sim->Port()), DEV_OK);
  EXPECT_EQ(plugin->Connect(h), DEV_OK);
  EXPECT_EQ(ReadOne(h), DEV_OK);
}

TEST_F(ModbusClient, AConnectionTheDeviceClosedIsFoundDeadAndReopened) {
  Start("JoltaE");
  int h = Open(1000);
  sim->Command("fault close");
  // The first read after the device closes reports the loss; CheckConnect may still say DEV_OK
  // until a later send fails, so up to three reads are tried before it must report
  // DEV_EIO_CONNECT_FAIL.
  EXPECT_EQ(ReadOne(h), DEV_EIO_SOCKET_DISCONNECT);
  // The liveness test notices once the peer has refused a send.
  int check = DEV_OK;
  for (int attempt = 0; attempt < 3 && check == DEV_OK; ++attempt) {
    EXPECT_NE(ReadOne(h), DEV_OK);
    check = plugin->CheckConnect(h);
  }
  EXPECT_EQ(check, DEV_EIO_CONNECT_FAIL);
  ASSERT_EQ(plugin->Connect(h), DEV_OK);
  EXPECT_EQ(ReadOne(h), DEV_OK);
}

TEST_F(ModbusClient, AddressTextsAreChecked) {
  Start("JoltaE");
  struct Case {
    const char* ip;
    uint16_t port;
    int expected;
  } cases[] = {
      {"127.0.0.1", 502, DEV_OK},
      {"255.255.255.255", 502, DEV_OK},
      {"1.2.3.4.5", 502, DEV_EIO_IP_ADDRESS_ERROR},
      {"192.168.100.100.100", 502, DEV_EIO_IP_ADDRESS_ERROR},  // 19 characters, still not an address
      {"0000000192.168.1.10", 502, DEV_EIO_IP_ADDRESS_ERROR},
      {"192.168.001.010     trailing", 502, DEV_EIO_IP_ADDRESS_ERROR},
      {"plc-7", 502, DEV_EIO_IP_ADDRESS_ERROR},
      {"", 502, DEV_EIO_IP_ADDRESS_ERROR},  // no address, but a port: not relay mode
      {nullptr, 502, DEV_EIO_IP_ADDRESS_ERROR},
  };
  for (const Case& c : cases) {
    int h = -1;
    int rc = plugin->Create(c.ip, c.port, 100, &h);
    EXPECT_EQ(rc, c.expected) << (c.ip ? c.ip : "(null)");
    if (rc == DEV_OK) {
      EXPECT_EQ(plugin->Remove(h), DEV_OK);
    }
  }
}
