// Connections whose client can no longer be reached, or no longer reads: the
// server gives each up within its dead-peer time (3 s here) and says why in
// the log. The client sits on a network of its own, joined to the server's
// by a cable (a pair of virtual Ethernet ends between two network
// namespaces) that a test can pull: the client's sockets stay open and
// nothing crosses any more, not even the end of a connection.
//
// Each way a peer goes quiet is ended by a different half of the server's
// watch: an idle connection by the keep-alive probes (the user time-out
// never runs while nothing is outstanding), a connection with data on its
// way by the user time-out (keep-alive probes never run while data is
// outstanding), and a client that is alive but takes nothing (it answers
// every probe of its shut window) by the user time-out too; output piling
// up beyond the server's cap ends it at once. A client that resets its
// connection (here on the loopback) ended it itself: it is not given up.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "ClientNetwork.h"
#include "ServerFixture.h"
#include "TcpTable.h"
#include "UaClient.h"
#include "opcua/Limits.h"
#include "opcua/TcpServer.h"

namespace opcua::test {
namespace {

constexpr const char* kServerAddress = ClientNetwork::kServerAddress;
constexpr const char* kClientAddress = ClientNetwork::kClientAddress;
constexpr uint32_t kDeadPeerSeconds = 3;
// Well past the dead-peer time; a connection that outlives it was not given up.
constexpr int kGivenUpWithinMs = 20000;

// A server whose request handler keeps the connection of the last request
// and answers nothing, on an address of the test's choice.
class WatchedServerTest : public ::testing::Test {
 protected:
  void StartServer(const char* address) {
    CollectLogLines();
    TransportLimits limits;
    limits.deadPeerSeconds = m_deadPeerSeconds;
    m_server = std::make_unique<TcpServer>(
        limits, [this](const std::shared_ptr<Connection>& connection, uint32_t requestId, std::string&&) {
          std::lock_guard lock(m_mutex);
          m_connection = connection;
          m_requestId = requestId;
        });
    std::string error;
    ASSERT_TRUE(m_server->Listen(address, 0, error)) << error;
    m_server->Start();
  }

  void TearDown() override {
    if (m_server) {
      m_server->Stop();
      StopCollectingLogLines();
    }
    m_client.reset();
  }

  // The client opens a channel and sends one request, which the server
  // takes and does not answer.
  void ConnectClient(const char* address) {
    auto client = std::make_unique<UaClient>();
    if (!client->ConnectTcp(m_server->Port(), address)) return;
    if (!client->OpenChannel()) return;
    ReadRequest request;
    client->Send(request);
    m_client = std::move(client);
  }

  // The server's end of the client's connection, while the server holds it.
  std::shared_ptr<opcua::Connection> ServerSide() {
    std::lock_guard lock(m_mutex);
    return m_connection.lock();
  }
  bool ServerClosed() {
    return WaitFor([&] {
      auto connection = ServerSide();
      return !connection || !connection->IsOpen();
    });
  }

  uint32_t m_deadPeerSeconds = kDeadPeerSeconds;
  std::unique_ptr<TcpServer> m_server;
  std::unique_ptr<UaClient> m_client;
  std::mutex m_mutex;
  std::weak_ptr<opcua::Connection> m_connection;
  uint32_t m_requestId = 0;
};

// A client that resets its connection ends it itself, as one that closes it
// does: the server closes its side without a line that gives the peer up.
TEST_F(WatchedServerTest, AResetIsNotLoggedAsADeadPeer) {
  StartServer("127.0.0.1");
  ConnectClient("127.0.0.1");
  ASSERT_TRUE(m_client);
  ASSERT_TRUE(WaitFor([&] { return ServerSide() != nullptr; }));
  m_client->ResetSocket();
  ASSERT_TRUE(ServerClosed());
  EXPECT_EQ(LogLinesWith({"closed connection from 127.0.0.1:", "no answer from the client"}).size(), 0u);
  EXPECT_EQ(LogLinesWith({"closed connection from 127.0.0.1:", "Connection reset by peer"}).size(), 0u);
}

class DeadPeerTest : public WatchedServerTest {
 protected:
  void SetUp() override {
    std::string why;
    if (!m_network.Make("corvel-peer", why)) GTEST_SKIP() << why;
    StartServer(kServerAddress);
  }

  void TearDown() override {
    WatchedServerTest::TearDown();
    m_network.Remove();
  }

  // A client on its own network opens a channel and sends one request,
  // which the server takes and does not answer.
  void ConnectClient() {
    m_network.Run([&] { WatchedServerTest::ConnectClient(kServerAddress); });
    ASSERT_TRUE(m_client) << "the client's network reaches the server";
    ASSERT_TRUE(WaitFor([&] { return ServerSide() != nullptr; }));
  }

  // What the server's socket of the client's connection holds that the
  // client has not acknowledged (sent or still to send), as the kernel
  // lists it; -1 when the connection is not listed.
  int ServerSendQueue() {
    // 198.18.0.1
    return TcpTableQueue(TcpTableAddress("010012C6", m_server->Port()), "01", TcpQueue::kSend);
  }

  bool PullTheCable() { return m_network.Pull(); }

  // The server answers the client's request with size bytes.
  void Answer(size_t size) {
    uint32_t requestId;
    {
      std::lock_guard lock(m_mutex);
      requestId = m_requestId;
    }
    if (auto connection = ServerSide()) connection->SendResponse(requestId, 1, std::string(size, 'x'));
  }

  // The server closed the connection and logged why.
  bool GivenUp(const std::string& why) {
    return WaitForLogLine(std::string("closed connection from ") + kClientAddress,
                          std::chrono::milliseconds(kGivenUpWithinMs)) &&
           WaitForLogLine(why, std::chrono::milliseconds(1000)) && ServerClosed();
  }

  ClientNetwork m_network;
};

const std::string kTimedOut = "for 3 s (Connection timed out)";

// The cable goes once everything the server sent was acknowledged: nothing
// is outstanding, so only the keep-alive probes find out.
TEST_F(DeadPeerTest, AnIdleClientThatLostItsNetworkIsGivenUpByTheKeepAliveProbes) {
  ConnectClient();
  ASSERT_TRUE(WaitFor([&] { return ServerSendQueue() == 0; })) << "the client acknowledges the server's bytes";
  ASSERT_TRUE(PullTheCable());
  EXPECT_TRUE(GivenUp(kTimedOut));
}

// The cable goes while the connection is quiet, then the server sends (as
// a subscription's notifications would): data is outstanding, so no probe
// is sent and only the user time-out finds out.
TEST_F(DeadPeerTest, AClientThatLostItsNetworkWhileTheServerSendsIsGivenUpByTheUserTimeOut) {
  ConnectClient();
  ASSERT_TRUE(WaitFor([&] { return ServerSendQueue() == 0; }));
  ASSERT_TRUE(PullTheCable());
  Answer(1000);
  ASSERT_TRUE(WaitFor([&] { return ServerSendQueue() > 0; })) << "the answer is on its way";
  EXPECT_TRUE(GivenUp(kTimedOut));
}

// A client that is alive but stopped reading: its window shuts and stays
// shut while it answers every probe of it. The server's answers (16 MiB)
// fill the client's buffer and the server's socket, the rest waits in the
// server's queue, below the queue's cap.
TEST_F(DeadPeerTest, AClientThatStopsReadingIsGivenUpWhenItsWindowStaysShutForTheDeadPeerTime) {
  ConnectClient();
  for (int i = 0; i < 16; ++i) Answer(1 << 20);
  EXPECT_TRUE(GivenUp(kTimedOut));
}

// More output waiting for a client that does not read than the cap: given
// up at once, without waiting for the kernel (whose time here is far longer
// than filling the queue takes on a busy machine).
class OutputCapTest : public DeadPeerTest {
 protected:
  OutputCapTest() { m_deadPeerSeconds = 600; }
};

TEST_F(OutputCapTest, AClientThatStopsReadingIsGivenUpAtOnceWhenItsOutputPassesTheCap) {
  ConnectClient();
  for (size_t sent = 0; sent <= limits::kMaxPendingOutput && ServerSide() && ServerSide()->IsOpen(); sent += 1 << 20)
    Answer(1 << 20);
  EXPECT_TRUE(GivenUp("MiB of output waiting for a client that does not read"));
}

}  // namespace
}  // namespace opcua::test
