// The opc.tcp listener under a flood of connections that never open a
// secure channel, or open one and never create a session on it: a full
// connection table, and a process out of descriptors, make room for a new
// client by closing a connection without a session, taken from the address
// that holds the most of them, the one idle longest first; the newcomer and
// a client on its way to its session are not the ones closed, connections
// holding a session never; what was closed or refused is counted in one log
// line. Peers on other loopback addresses (127.0.0.2...) stand for other
// hosts. Here any request on an open channel stands for a CreateSession:
// the test's request handler binds a session to its connection.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/Gate.h"
#include "DescriptorLimit.h"
#include "ServerFixture.h"
#include "TcpTable.h"
#include "UaClient.h"
#include "opcua/TcpServer.h"
#include "platform/OpenFiles.h"

namespace opcua::test {
namespace {

using corvel_test::DescriptorLimit;
using corvel_test::LowestFreeDescriptor;
using namespace std::chrono_literals;

std::string Hello() {
  const std::string url = "opc.tcp://127.0.0.1/";
  std::string hello = "HELF";
  auto u32 = [&hello](uint32_t v) {
    for (int i = 0; i < 4; ++i) hello.push_back(static_cast<char>(v >> (8 * i)));
  };
  u32(static_cast<uint32_t>(8 + 20 + 4 + url.size()));
  for (uint32_t v : {0u, 65536u, 65536u, 0u, 0u}) u32(v);
  u32(static_cast<uint32_t>(url.size()));
  return hello + url;
}

// The connections waiting in the backlog of the listener on 127.0.0.1:port,
// as the kernel lists them (a listener's receive queue is its queue of
// connections to accept); -1 when no such listener is listed.
int Backlog(uint16_t port) {
  return TcpTableQueue(TcpTableAddress("0100007F", port), "0A", TcpQueue::kReceive);
}

bool WaitForBacklog(uint16_t port, int count, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Backlog(port) != count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

bool BindTo(int fd, const char* address) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  return ::inet_pton(AF_INET, address, &a.sin_addr) == 1 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// A client socket, made before it connects (a test out of descriptors makes
// its sockets first).
class Peer {
 public:
  Peer() : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Peer() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // From the source address when one is given.
  bool Connect(uint16_t port, const char* from = nullptr) {
    if (from && !BindTo(m_fd, from)) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // Says Hello and waits for the Acknowledge.
  bool Handshake(std::chrono::milliseconds timeout = 10s) {
    const std::string hello = Hello();
    if (::send(m_fd, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size())) return false;
    char reply[28];  // the whole Acknowledge, so that only the end is left to read
    return Receive(reply, sizeof reply, timeout) == 28 && std::string(reply, 3) == "ACK";
  }
  // The server closed the connection (waits up to timeout).
  bool ClosedByServer(std::chrono::milliseconds timeout) {
    char byte;
    return Receive(&byte, 1, timeout) == 0;
  }

 private:
  // Bytes read until count or the end; -1 on a time-out.
  ssize_t Receive(char* out, size_t count, std::chrono::milliseconds timeout) {
    size_t got = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (got < count) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{m_fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return -1;
      const ssize_t n = ::recv(m_fd, out + got, count - got, 0);
      if (n <= 0) return static_cast<ssize_t>(got);
      got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
  }

  int m_fd;
};

class TcpServerTest : public ::testing::Test {
 protected:
  void SetUp() override { CollectLogLines(); }
  void TearDown() override {
    if (server) server->Stop();
    StopCollectingLogLines();
  }

  // A request binds a session to its connection unless the test handles
  // requests itself.
  uint16_t Start(size_t tableSize, Connection::RequestHandler handler = nullptr) {
    if (!handler)
      handler = [this](const std::shared_ptr<Connection>& connection, uint32_t, std::string&&) {
        std::lock_guard lock(m_sessionsMutex);
        m_sessions.push_back(std::make_unique<BoundChannel>());
        m_sessions.back()->Bind(connection, true);
      };
    server = std::make_unique<TcpServer>(TransportLimits{}, std::move(handler), tableSize);
    std::string error;
    EXPECT_TRUE(server->Listen("127.0.0.1", 0, error)) << error;
    server->Start();
    return server->Port();
  }

  size_t SessionCount() {
    std::lock_guard lock(m_sessionsMutex);
    return m_sessions.size();
  }

  // A request on the client's open channel, which binds a session to it.
  bool HoldSession(UaClient& client) {
    const size_t before = SessionCount();
    ReadRequest request;
    client.Send(request);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (SessionCount() == before) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  // Starts the server and waits until its thread serves: a thread that
  // first runs once the process is out of descriptors trips the
  // sanitizers' own checks, which need descriptors of their own. The
  // client holds a session, so it is never closed for a newcomer.
  uint16_t StartServing(size_t tableSize, UaClient& client) {
    const uint16_t port = Start(tableSize);
    EXPECT_TRUE(client.ConnectTcp(port) && client.OpenChannel() && HoldSession(client));
    return port;
  }

  void StopServer() {
    server->Stop();
    std::lock_guard lock(m_sessionsMutex);
    m_sessions.clear();
  }

  std::unique_ptr<TcpServer> server;

 private:
  std::mutex m_sessionsMutex;
  std::vector<std::unique_ptr<BoundChannel>> m_sessions;
};

TEST_F(TcpServerTest, AFullTableMakesRoomByClosingTheOldestConnectionWithoutAChannel) {
  const uint16_t port = Start(4);
  Peer idle[4];
  for (Peer& peer : idle) ASSERT_TRUE(peer.Connect(port));

  Peer client;
  ASSERT_TRUE(client.Connect(port));
  EXPECT_TRUE(client.Handshake());
  EXPECT_TRUE(idle[0].ClosedByServer(10s));
  for (int i = 1; i < 4; ++i) EXPECT_FALSE(idle[i].ClosedByServer(0ms)) << i;

  // The next newcomer takes the place of the next oldest.
  Peer another;
  ASSERT_TRUE(another.Connect(port));
  EXPECT_TRUE(another.Handshake());
  EXPECT_TRUE(idle[1].ClosedByServer(10s));
  EXPECT_TRUE(WaitForLogLine("connections without a session to make room for new ones"));
}

TEST_F(TcpServerTest, ConnectionsHoldingASessionAreKeptAndANewcomerIsRefusedWhenAllHoldOne) {
  const uint16_t port = Start(3);
  UaClient open[3];
  for (UaClient& client : open) ASSERT_TRUE(client.ConnectTcp(port) && client.OpenChannel() && HoldSession(client));

  Peer refused;
  ASSERT_TRUE(refused.Connect(port));
  EXPECT_TRUE(refused.ClosedByServer(10s));
  EXPECT_TRUE(WaitForLogLine("refused 1 connections: all 3 in use"));
  for (UaClient& client : open) EXPECT_TRUE(client.RenewChannel());
}

// The process out of descriptors, or down to the reserve it keeps for
// itself: a connection without a channel gives its descriptor up.
TEST_F(TcpServerTest, OutOfDescriptorsANewcomerTakesThePlaceOfTheOldestWithoutAChannel) {
  for (bool reserve : {false, true}) {
    SCOPED_TRACE(reserve ? "at the reserve" : "out of descriptors");
    const uint16_t port = Start(100);
    Peer idle[4];
    Peer client;
    // At the reserve: room for the idle connections, then the reserve.
    std::unique_ptr<DescriptorLimit> limit;
    if (reserve) limit = std::make_unique<DescriptorLimit>(LowestFreeDescriptor() + platform::kDescriptorReserve + 4);
    for (Peer& peer : idle) ASSERT_TRUE(peer.Connect(port));
    ASSERT_TRUE(idle[3].Handshake());  // all of them accepted (the last one opens its channel)
    if (!reserve) limit = std::make_unique<DescriptorLimit>(LowestFreeDescriptor());
    ASSERT_TRUE(limit->Set());
    ASSERT_TRUE(client.Connect(port));
    EXPECT_TRUE(client.Handshake());
    EXPECT_TRUE(idle[0].ClosedByServer(10s));
    limit.reset();
    server->Stop();
  }
}

TEST_F(TcpServerTest, AtTheDescriptorReserveWithNothingToCloseANewcomerIsRefused) {
  UaClient serving;
  const uint16_t port = StartServing(100, serving);
  Peer refused;
  DescriptorLimit limit(LowestFreeDescriptor() + platform::kDescriptorReserve);
  ASSERT_TRUE(limit.Set());
  ASSERT_TRUE(refused.Connect(port));
  EXPECT_TRUE(refused.ClosedByServer(10s));
  EXPECT_TRUE(WaitForLogLine("refused 1 connections: the process is nearly out of descriptors"));
}

TEST_F(TcpServerTest, OutOfDescriptorsWithNothingToCloseTheListenerWaitsAndAcceptsLater) {
  UaClient serving;
  const uint16_t port = StartServing(100, serving);
  Peer waiting;
  {
    DescriptorLimit limit(LowestFreeDescriptor());
    ASSERT_TRUE(limit.Set());
    ASSERT_TRUE(waiting.Connect(port));
    ASSERT_TRUE(WaitForLogLine("could not accept"));
  }
  // Descriptors are free again: the listener takes the waiting client.
  EXPECT_TRUE(waiting.Handshake());
}

// Which connection makes room: each case fills the table with connections
// from the given addresses, oldest first, in the given state, then connects
// a newcomer that opens its channel.
TEST_F(TcpServerTest, RoomIsMadeAtTheAddressHoldingTheMostConnectionsWithoutASessionIdlestFirst) {
  enum State { kSilent, kHello, kChannel, kSession };
  struct Held {
    const char* from;
    State state;
  };
  struct Case {
    const char* what;
    std::vector<Held> held;
    const char* newcomer;
    size_t closed;  // index into held
  };
  const Case cases[] = {
      {"a client mid-handshake outlives a younger flood",
       {{"127.0.0.3", kHello}, {"127.0.0.2", kSilent}, {"127.0.0.2", kSilent}, {"127.0.0.2", kHello}},
       "127.0.0.2",
       1},
      {"the address holding the most gives up its idlest before a lone silent one",
       {{"127.0.0.5", kSilent}, {"127.0.0.2", kHello}, {"127.0.0.2", kHello}, {"127.0.0.3", kHello}},
       "127.0.0.6",
       1},
      {"within an address the idlest goes first, though it said Hello",
       {{"127.0.0.2", kHello}, {"127.0.0.2", kSilent}},
       "127.0.0.2",
       0},
      {"between addresses holding as many, the idlest",
       {{"127.0.0.3", kHello}, {"127.0.0.4", kSilent}, {"127.0.0.5", kSilent}},
       "127.0.0.6",
       0},
      {"between answered ones holding as many, the oldest", {{"127.0.0.3", kHello}, {"127.0.0.4", kHello}}, "127.0.0.5", 0},
      {"a channel without a session gives way; an idler one holding a session does not",
       {{"127.0.0.3", kSession}, {"127.0.0.2", kChannel}},
       "127.0.0.4",
       1},
      {"idle channels go before a newcomer whose first message has not come yet",
       {{"127.0.0.2", kChannel}, {"127.0.0.2", kChannel}, {"127.0.0.2", kSilent}},
       "127.0.0.2",
       0},
      {"a client that has just opened its channel outlives the idle channels of its address",
       {{"127.0.0.2", kChannel}, {"127.0.0.2", kChannel}, {"127.0.0.2", kChannel}},
       "127.0.0.2",
       0},
      {"channels of the address holding the most go before an idler silent one of another",
       {{"127.0.0.3", kSilent}, {"127.0.0.2", kChannel}, {"127.0.0.2", kChannel}, {"127.0.0.3", kSession}},
       "127.0.0.3",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint16_t port = Start(c.held.size());
    std::vector<std::unique_ptr<UaClient>> held;
    for (const Held& h : c.held) {
      held.push_back(std::make_unique<UaClient>());
      UaClient& client = *held.back();
      ASSERT_TRUE(client.ConnectTcp(port, "127.0.0.1", h.from));
      if (h.state == kHello) ASSERT_TRUE(client.SayHello());
      if (h.state >= kChannel) ASSERT_TRUE(client.OpenChannel());
      if (h.state == kSession) ASSERT_TRUE(HoldSession(client));
    }
    UaClient newcomer;
    ASSERT_TRUE(newcomer.ConnectTcp(port, "127.0.0.1", c.newcomer));
    EXPECT_TRUE(newcomer.OpenChannel());  // accepted, so room was made
    EXPECT_TRUE(held[c.closed]->WaitClosed(10000));
    for (size_t i = 0; i < held.size(); ++i)
      if (i != c.closed) EXPECT_FALSE(held[i]->WaitClosed(0)) << i;
    StopServer();
  }
}

// A round of the network loop accepts no more than 64 connections, then
// serves the clients it has before it accepts again: the loop is held on a
// gate (inside a request) while more connections than that come into the
// listener's backlog and a client's request waits behind them. Let go, the
// loop takes 64 of them and then the request, while the rest still wait.
TEST_F(TcpServerTest, ARoundAcceptsAtMost64ConnectionsThenServesTheClientsItHas) {
  constexpr int kAcceptsPerRound = 64;
  constexpr int kPending = 2 * kAcceptsPerRound + 8;
  corvel_test::Gate loop;
  std::promise<int> waitingWhenServed;
  std::atomic<uint16_t> port{0};
  port = Start(kPending + 8, [&](const std::shared_ptr<Connection>&, uint32_t, std::string&& body) {
    if (body == "hold") loop.Wait();
    if (body == "serve") waitingWhenServed.set_value(Backlog(port));
  });
  // Whatever fails, the loop is let go and ends before what it uses.
  struct Release {
    corvel_test::Gate& loop;
    TcpServer& server;
    ~Release() {
      loop.Open();
      server.Stop();
    }
  } release{loop, *server};
  UaClient holder, client;
  ASSERT_TRUE(holder.ConnectTcp(port) && holder.OpenChannel());
  ASSERT_TRUE(client.ConnectTcp(port) && client.OpenChannel());
  holder.SendMessage("hold");
  ASSERT_TRUE(loop.WaitEntered());

  std::vector<std::unique_ptr<Peer>> pending;
  for (int i = 0; i < kPending; ++i) {
    pending.push_back(std::make_unique<Peer>());
    ASSERT_TRUE(pending.back()->Connect(port)) << i;
  }
  // The listener is ready before the client's request comes.
  ASSERT_TRUE(WaitForBacklog(port, kPending)) << Backlog(port);
  client.SendMessage("serve");
  loop.Open();

  std::future<int> served = waitingWhenServed.get_future();
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(served.get(), kPending - kAcceptsPerRound) << "connections waiting when the client's request was served";
  EXPECT_TRUE(WaitForBacklog(port, 0)) << "the rest are taken in the rounds after";
}

// Threads that flood the port from one address until the flood ends; each
// thread runs the flood's body and counts the connections the server closed.
class FloodThreads {
 public:
  FloodThreads(const FloodThreads&) = delete;
  FloodThreads& operator=(const FloodThreads&) = delete;

  size_t Closed() {
    std::lock_guard lock(m_mutex);
    return m_closed;
  }
  bool WaitClosed(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_closed >= count; });
  }

 protected:
  FloodThreads() = default;
  ~FloodThreads() { Stop(); }
  // The derived flood starts its threads once it is whole, and stops them
  // before its own members go.
  template <class Body>
  void Begin(size_t threads, Body body) {
    for (size_t i = 0; i < threads; ++i) m_threads.emplace_back(body);
  }
  void Stop() {
    m_stop = true;
    for (std::thread& thread : m_threads)
      if (thread.joinable()) thread.join();
  }
  bool Stopping() const { return m_stop.load(); }
  void CountClosed(size_t closed) {
    if (closed == 0) return;
    std::lock_guard lock(m_mutex);
    m_closed += closed;
    m_changed.notify_all();
  }

 private:
  std::atomic<bool> m_stop{false};
  std::mutex m_mutex;
  std::condition_variable m_changed;
  size_t m_closed = 0;
  std::vector<std::thread> m_threads;
};

// One address flooding the port with connections that send nothing or only
// a Hello, from several threads as fast as the server takes them, each
// holding no more than `hold` at once.
class Flood : public FloodThreads {
 public:
  Flood(uint16_t port, const char* from, size_t threads, size_t hold) {
    Begin(threads, [=, this] { Run(port, from, hold); });
  }
  ~Flood() { Stop(); }

 private:
  void Run(uint16_t port, const char* from, size_t hold) {
    const std::string hello = Hello();
    std::vector<pollfd> fds;
    bool sayHello = false;
    while (!Stopping()) {
      if (fds.size() < hold) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && BindTo(fd, from) && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
          if (sayHello) ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
          sayHello = !sayHello;
          fds.push_back({fd, POLLIN, 0});
        } else if (fd >= 0) {
          ::close(fd);
        }
      }
      ::poll(fds.data(), fds.size(), fds.size() < hold ? 0 : 10);
      size_t closed = 0;
      for (size_t i = 0; i < fds.size();) {
        char bytes[64];  // an Acknowledge is read and ignored
        const ssize_t n = fds[i].revents ? ::recv(fds[i].fd, bytes, sizeof bytes, MSG_DONTWAIT) : 1;
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          ::close(fds[i].fd);
          fds[i] = fds.back();
          fds.pop_back();
          ++closed;
        } else {
          fds[i++].revents = 0;
        }
      }
      CountClosed(closed);
    }
    for (const pollfd& p : fds) ::close(p.fd);
  }
};

// A client that pauses between the Acknowledge and its OpenSecureChannel, as
// one across a slow network does, while another address floods the port
// from several threads, reconnecting as fast as it is closed. Its Hello is
// answered although the listener never runs dry, and before it opens its
// channel the flood has turned the whole table over several times: room
// taken from the oldest connection without a channel would have closed it.
TEST_F(TcpServerTest, AClientPausingAfterTheAcknowledgeOpensItsChannelWhileAnotherAddressFloods) {
  constexpr size_t kTable = 8;
  constexpr int kTries = 20;
  const uint16_t port = Start(kTable);
  Flood flood(port, "127.0.0.2", 4, kTable + 8);
  ASSERT_TRUE(flood.WaitClosed(kTable, 10s)) << "the flood fills the table";
  int opened = 0;
  for (int i = 0; i < kTries; ++i) {
    UaClient client;
    ASSERT_TRUE(client.ConnectTcp(port, "127.0.0.1", "127.0.0.3"));
    if (!client.SayHello()) continue;
    const auto pauseEnd = std::chrono::steady_clock::now() + 200ms;
    ASSERT_TRUE(flood.WaitClosed(flood.Closed() + 3 * kTable, 10s)) << "the flood goes on";
    std::this_thread::sleep_until(pauseEnd);  // the client's own pause
    if (client.OpenSecureChannel()) ++opened;
  }
  EXPECT_EQ(opened, kTries);
}

// One address flooding the port with secure channels (policy None) that
// never create a session, from several threads, each holding up to `hold`
// and opening a new one as soon as the server closes one; it counts those
// the server closed or refused.
class ChannelFlood : public FloodThreads {
 public:
  ChannelFlood(uint16_t port, const char* from, size_t threads, size_t hold) {
    Begin(threads, [=, this] { Run(port, from, hold); });
  }
  ~ChannelFlood() { Stop(); }

 private:
  void Run(uint16_t port, const char* from, size_t hold) {
    std::vector<std::unique_ptr<UaClient>> open;
    while (!Stopping()) {
      size_t closed = 0;
      if (open.size() < hold) {
        auto channel = std::make_unique<UaClient>();
        if (channel->ConnectTcp(port, "127.0.0.1", from) && channel->OpenChannel())
          open.push_back(std::move(channel));
        else
          ++closed;
      } else {
        std::this_thread::sleep_for(1ms);
      }
      for (size_t i = 0; i < open.size();) {
        if (open[i]->WaitClosed(0)) {
          open[i] = std::move(open.back());
          open.pop_back();
          ++closed;
        } else {
          ++i;
        }
      }
      CountClosed(closed);
    }
  }
};

// The same pausing client while another address floods the port with
// channels that never create a session: the flood's channels give way to
// it, it is never the one closed while it pauses, and it gets its session.
TEST_F(TcpServerTest, AClientPausingAfterTheAcknowledgeGetsItsSessionWhileAnotherAddressFloodsWithChannels) {
  constexpr size_t kTable = 8;
  constexpr int kTries = 20;
  const uint16_t port = Start(kTable);
  ChannelFlood flood(port, "127.0.0.2", 4, kTable);
  ASSERT_TRUE(flood.WaitClosed(kTable, 10s)) << "the flood fills the table";
  int inside = 0;
  for (int i = 0; i < kTries; ++i) {
    UaClient client;
    ASSERT_TRUE(client.ConnectTcp(port, "127.0.0.1", "127.0.0.3"));
    if (!client.SayHello()) continue;
    const auto pauseEnd = std::chrono::steady_clock::now() + 200ms;
    ASSERT_TRUE(flood.WaitClosed(flood.Closed() + 3 * kTable, 10s)) << "the flood goes on";
    std::this_thread::sleep_until(pauseEnd);  // the client's own pause
    if (client.OpenSecureChannel() && HoldSession(client)) ++inside;
  }
  EXPECT_EQ(inside, kTries);
}

}  // namespace
}  // namespace opcua::test
