// Relay mode: requests go through the host's callback and come back announced
// by the host's response event.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "Plugin.h"
#include "SimProcess.h"

using namespace corvel_test;

namespace {

// The host side of relay mode for one test: it receives the request through
// the callback and answers in one of several ways.
struct Host {
  enum class Mode { kForward, kEcho, kBadLength, kSilent };
  Mode mode = Mode::kForward;
  int device = -1;       // forward: socket to the simulated device
  int answerLength = 0;  // bad length: what the host reports
  bool setEvent = true;
  int calls = 0;
  std::vector<uint8_t> lastRequest;
  DEV_EVENT response;
  DEV_EVENT done;

  Host() {
    DevEventInit(&response);
    DevEventInit(&done);
  }
  ~Host() {
    if (device >= 0) ::close(device);
    DevEventDestroy(&response);
    DevEventDestroy(&done);
  }

  // Answer receives the plug-in's request in buffer with its size in *length and replies in place,
  // so both buffer and *length are overwritten with the reply.
  void Answer(uint8_t* buffer, int* length) {
    ++calls;
    // The request is copied before any mode overwrites the buffer, so tests can still inspect the
    // prefix and the transaction bytes afterwards.
    lastRequest.assign(buffer, buffer + *length);
    if (mode == Mode::kForward) {
      ::send(device, buffer, static_cast<size_t>(*length), MSG_NOSIGNAL);
      // This reads the device's reply in two stages. First it reads 6 header bytes, then it takes
      // bytes 4 and 5 as a big-endian count of the bytes that follow. For example, 0x00 and 0x05
      // give want = 11.
      int got = 0, want = 6;
      while (got < want) {
        ssize_t n = ::recv(device, buffer + got, static_cast<size_t>(want - got), 0);
        // If recv reports an error or a closed peer, the loop stops, and *length then reports only
        // the bytes received so far.
        if (n <= 0) break;
        got += static_cast<int>(n);
        if (got >= 6) want = 6 + (buffer[4] << 8 | buffer[5]);
      }
      *length = got;
    } else if (mode == Mode::kEcho) {
      // A device that answers every read of one register with its address.
      const int prefix = *length - 12;
      // The request frame is taken as the last 12 bytes, so any header data set on the handle lies
      // before q. Without header data, prefix is 0.
      uint8_t* q = buffer + prefix;
      // The reply copies bytes 0-1 and 6-7 of the frame and sets bytes 4-5 to 5, the five bytes
      // that follow. It then adds a count of 2 and uses the register address bytes 8-9 as the
      // value. So a read of 0x0102 returns 0x0102.
      uint8_t answer[11] = {q[0], q[1], 0, 0, 0, 5, q[6], q[7], 2, q[8], q[9]};
      std::memcpy(buffer, answer, sizeof(answer));
      *length = sizeof(answer);
    } else if (mode == Mode::kBadLength) {
      *length = answerLength;
    }
    // The event is set only after the reply is in place. This lets the plug-in read a finished
    // answer; kSilent still signals while leaving the request untouched.
    if (setEvent) DevEventSet(&response);
  }

  // The context is the Host pointer that OpenRelay passes to Create.
  static void Callback(DEV_HOSTCONTEXT context, uint8_t* buffer, int* length) {
    reinterpret_cast<Host*>(context)->Answer(buffer, length);
  }
};

// Connects to a loopback TCP port and returns the socket, or -1 if connect fails.
int ConnectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class RelayMode : public ::testing::Test {
 protected:
  // The steps run in this order: create with the host as context, register the callback,
  // optionally hand over the events, then connect. With withEvents false the handle has a callback
  // but no events.
  int OpenRelay(bool withEvents = true) {
    int h = -1;
    // The empty address and port 0 are used because relay mode opens no socket of its own.
    EXPECT_EQ(plugin.Create("", 0, 1000, &h, reinterpret_cast<DEV_HOSTCONTEXT>(&host)), DEV_OK);
    EXPECT_EQ(plugin.SetRelayCallback(h, &Host::Callback), DEV_OK);
    if (withEvents) plugin.SetResponseEvents(h, &host.response, &host.done);
    EXPECT_EQ(plugin.Connect(h), DEV_OK);
    return h;
  }

  Plugin plugin{"PardoB"};
  Host host;
};

const uint8_t kMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0xAA};

}  // namespace

TEST_F(RelayMode, RequestsTravelThroughTheHostAndTheDoneEventFollows) {
  SimProcess sim("PardoB", "0011223344aa");
  host.device = ConnectTo(sim.Port());
  ASSERT_GE(host.device, 0);
  int h = OpenRelay();
  // The 6-byte MAC is prepended to every request. That is why the 12-byte frame reaches the host
  // as 18 bytes.
  plugin.SetHeaderData(h, kMac, 6);

  char name[60] = {};
  ASSERT_EQ(plugin.GetServerName(h, name), DEV_OK);
  EXPECT_STREQ(name, "SIM-PardoB");
  EXPECT_EQ(host.calls, 1);
  ASSERT_EQ(host.lastRequest.size(), 18u);
  EXPECT_EQ(std::memcmp(host.lastRequest.data(), kMac, 6), 0) << "the host gets the prefix with the request";
  EXPECT_EQ(DevEventWait(&host.done, 0), 1) << "the host may reuse its buffers";
  EXPECT_EQ(DevEventWait(&host.response, 0), 0) << "the plug-in resets the response event";

  DevEventReset(&host.done);
  // The simulator now answers with exception code 2, which the plug-in reports as
  // DEV_ILLEGAL_DATA_ADDRESS.
  sim.Command("fault exception 2");
  EXPECT_EQ(plugin.GetServerName(h, name), DEV_ILLEGAL_DATA_ADDRESS);
  EXPECT_EQ(DevEventWait(&host.done, 0), 1) << "also after an exception answer";
  EXPECT_EQ(plugin.CheckConnect(h), DEV_EIO_CONNECT_FAIL) << "relay mode has no socket to test";
}

TEST_F(RelayMode, MissingEventOrCallbackIsADisconnect) {
  // Without events, the callback still runs once, and the plug-in then reports a disconnect.
  int h = OpenRelay(false);
  host.mode = Host::Mode::kEcho;
  uint16_t word;
  EXPECT_EQ(plugin.ReadRegs(h, 3, 9, 1, &word), DEV_EIO_SOCKET_DISCONNECT);
  EXPECT_EQ(host.calls, 1) << "the request was handed over before the event was missed";

  int other = -1;
  ASSERT_EQ(plugin.Create("", 0, 1000, &other, reinterpret_cast<DEV_HOSTCONTEXT>(&host)), DEV_OK);
  plugin.SetResponseEvents(other, &host.response, &host.done);
  ASSERT_EQ(plugin.Connect(other), DEV_OK);
  // This second handle has events but no callback, so Answer is never reached and calls stays at
  // 1.
  EXPECT_EQ(plugin.ReadRegs(other, 3, 9, 1, &word), DEV_EIO_SOCKET_DISCONNECT) << "no callback yet";
  EXPECT_EQ(host.calls, 1);
}

TEST_F(RelayMode, ALengthTheHostGotWrongIsABadResponse) {
  int h = OpenRelay();
  host.mode = Host::Mode::kBadLength;
  uint16_t word;
  // Each reported length is rejected. done is reset first, to show it is set again even when the
  // answer is refused.
  for (int length : {8, 513, -1, 100000}) {
    host.answerLength = length;
    DevEventReset(&host.done);
    EXPECT_EQ(plugin.ReadRegs(h, 3, 9, 1, &word), DEV_EIO_RESPONSE_BAD) << length;
    EXPECT_EQ(DevEventWait(&host.done, 0), 1);
  }
}

TEST_F(RelayMode, TransactionNumbersWrapAfter65535) {
  int h = OpenRelay();
  host.mode = Host::Mode::kEcho;
  uint16_t word = 0;
  ASSERT_EQ(plugin.ReadRegs(h, 3, 0x0102, 1, &word), DEV_OK);
  EXPECT_EQ(word, 0x0102);
  EXPECT_EQ(host.lastRequest[0], 0x00);
  EXPECT_EQ(host.lastRequest[1], 0x00);
  // Request i carries transaction number i, so after this loop the last request used 65535
  // (0xFFFF), and the next one wraps to 0.
  for (int i = 1; i < 65536; ++i) {
    ASSERT_EQ(plugin.ReadRegs(h, 3, 7, 1, &word), DEV_OK) << "request " << i;
  }
  EXPECT_EQ(host.lastRequest[0], 0xFF);
  EXPECT_EQ(host.lastRequest[1], 0xFF);
  ASSERT_EQ(plugin.ReadRegs(h, 3, 7, 1, &word), DEV_OK);
  EXPECT_EQ(host.lastRequest[0], 0x00);
  EXPECT_EQ(host.lastRequest[1], 0x00);
}
