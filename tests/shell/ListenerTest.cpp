// The TCP listeners over real sockets on 127.0.0.1: reading in chunks,
// ending connections, the one-slot send buffer under concurrent senders and
// a disconnect while a send is under way, the listener controls.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <thread>

#include "ActiveTagFakes.h"
#include "DescriptorLimit.h"
#include "shell/ServerPorts.h"
#include "base/SharedDefs.h"
#include "ShellTestKit.h"
#include "net/TcpListener.h"
#include "platform/OpenFiles.h"

using namespace corvel_test;

namespace {

class AppEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    static int argc = 1;
    static char name[] = "shell_listener_tests";
    static char* argv[] = {name, nullptr};
    m_app = new QCoreApplication(argc, argv);
  }
  void TearDown() override { delete m_app; }

 private:
  QCoreApplication* m_app = nullptr;
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new AppEnvironment);

constexpr PortKind kAllPorts[] = {PortKind::kActiveTag, PortKind::kMaster, PortKind::kSlave, PortKind::kCommand};

// What a gateway or command object saw, kept beyond the object's life.
struct PortObjectTrace {
  std::vector<int> reads;
  bool keep = true;
  bool detached = false;
  bool cleared = false;
  bool deleted = false;
};

class RecordingPortObject : public IPortConnection {
 public:
  explicit RecordingPortObject(std::shared_ptr<PortObjectTrace> trace) : m_trace(std::move(trace)) {}
  ~RecordingPortObject() override { m_trace->deleted = true; }
  bool SocketReceiveData(const uint8_t* /*bytes*/, int count) override {
    m_trace->reads.push_back(count);
    return m_trace->keep;
  }
  void DetachMessageSink() override { m_trace->detached = true; }
  void ClearSocket() override { m_trace->cleared = true; }

 private:
  std::shared_ptr<PortObjectTrace> m_trace;
};

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (PortKind kind : kAllPorts) ports.SetPort(kind, 0);
  }
  void TearDown() override { gShuttingDown = 0; }

  // Every object the port makes is traced; the newest trace is returned by Trace().
  void TracePort(PortKind kind) {
    ports.SetPortObjectFactory(kind, [this](std::shared_ptr<IConnectionSender>) {
      traces.push_back(std::make_shared<PortObjectTrace>());
      return std::make_shared<RecordingPortObject>(traces.back());
    });
  }

  CConnectionMap<IPortConnection>& Map(PortKind kind) {
    switch (kind) {
      case PortKind::kMaster:
        return ports.m_mapMasterSockets;
      case PortKind::kSlave:
        return ports.m_mapSlaveSockets;
      default:
        return ports.m_mapAdminSockets;
    }
  }

  size_t EntryCount(PortKind kind) {
    return kind == PortKind::kActiveTag ? ports.m_mapTagSockets.Size() : Map(kind).Size();
  }

  // The connection of the only active-tag entry, as a sender on another
  // thread would hold it.
  std::shared_ptr<CTcpConnection> OnlyTagConnection() {
    std::shared_ptr<IConnectionSender> found;
    ports.m_mapTagSockets.ForEach([&](int handle, IConnectionSender*, CSOCKETMSG* object) {
      found = object->GetSocket();
      tagHandle = handle;
      return false;
    });
    return std::static_pointer_cast<CTcpConnection>(found);
  }

  // The log thread has taken a line the whole way: UndefinedBehaviorSanitizer
  // needs a descriptor of its own the first time it checks the types the
  // thread calls into, so a test waits for this before it lowers the limit.
  void WaitForTheLogThread() {
    const std::string line = "the log thread delivers";
    CLog::ShowLog(line);
    ASSERT_TRUE(log.WaitForLine(line));
  }

  void OpenAll() {
    ports.StartActiveTagListener();
    ports.StartGatewayListeners();
    ports.StartAdminCmdListener();
    for (PortKind kind : kAllPorts) ASSERT_TRUE(ports.IsOpen(kind));
  }

  PumpedLogCapture log;
  FakeDispatcher dispatcher;
  CServerPorts ports{&dispatcher};
  std::vector<std::shared_ptr<PortObjectTrace>> traces;
  int tagHandle = -1;
};

// The kernel stamps arriving data only once a socket has asked for it, and
// the first such socket of the system turns the stamps on a moment later (a
// deferred kernel job): data that comes before that carries no stamp. This
// holds a stamping TCP connection open and returns once a byte sent over it
// came back stamped, so that the stamps are on for every socket from then
// on. The probe is TCP on purpose: a datagram socket stamps what was not
// stamped on arrival when it is read, and would say "on" at once.
class KernelStampsOn {
 public:
  ~KernelStampsOn() {
    for (int fd : {m_listener, m_sender, m_receiver})
      if (fd >= 0) ::close(fd);
  }
  bool Wait() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    m_sender = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listener < 0 || m_sender < 0 ||
        ::bind(m_listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 1) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::connect(m_sender, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      return false;
    m_receiver = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    const int on = 1;
    if (m_receiver < 0 || ::setsockopt(m_receiver, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      const char probe = 'p';
      if (::send(m_sender, &probe, 1, MSG_NOSIGNAL) != 1) return false;
      char byte = 0;
      iovec data{&byte, 1};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
      msghdr message{};
      message.msg_iov = &data;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      if (::recvmsg(m_receiver, &message, 0) != 1) return false;
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

 private:
  int m_listener = -1;
  int m_sender = -1;
  int m_receiver = -1;
};

const Bytes kAck = {'q', 'u', 'i', 'l', 'l', 'o', 'n'};

TEST_F(ListenerTest, ActiveTagMessagesSplitAndJoinedAcrossReadsAreDispatchedAndAcknowledged) {
  ports.StartActiveTagListener();
  ASSERT_TRUE(ports.IsListening());
  const Bytes a = MakeDac(0x0102, 0x0777, 4, Bytes(20, 0x5A));
  const Bytes b = MakeDac(0x0102, 0x0777, 3, Bytes(40, 0x11));

  TestClient client(ports.ListeningPort(PortKind::kActiveTag));
  Bytes first = a;
  first.insert(first.end(), b.begin(), b.begin() + 10);
  ASSERT_TRUE(client.Send(first));
  EXPECT_EQ(client.ReceivePumping(kAck.size()), kAck);
  ASSERT_TRUE(client.Send(Bytes(b.begin() + 10, b.end())));
  EXPECT_EQ(client.ReceivePumping(kAck.size()), kAck);

  ASSERT_EQ(dispatcher.received.size(), 2u);
  EXPECT_EQ(dispatcher.received[0].kind, kFramingDac);
  EXPECT_EQ(dispatcher.received[1].kind, kFramingDac);
  EXPECT_EQ(dispatcher.received[1].message.size(), b.size());
  // The peer is named in dotted IPv4 form in the log, never the mapped IPv6 form.
  EXPECT_TRUE(log.WaitForLine("(127.0.0.1)[Handle:"));
  EXPECT_TRUE(log.WaitForLine("] Port 9900 device accept."));
  EXPECT_TRUE(log.WaitForLine("] Port 9900 Device read data"));
}

// A message that waits in the socket while the main thread is busy (a save,
// a dialog) was learned when it arrived, not when the main thread got to it:
// a write that went out meanwhile is newer.
TEST_F(ListenerTest, AnActiveTagMessageIsLearnedWhenItArrivedNotWhenItWasRead) {
  KernelStampsOn stamps;
  ASSERT_TRUE(stamps.Wait());
  ports.StartActiveTagListener();
  TestClient client(ports.ListeningPort(PortKind::kActiveTag));
  ASSERT_TRUE(PumpUntil([&] { return EntryCount(PortKind::kActiveTag) == 1; }));
  const std::shared_ptr<CTcpConnection> connection = OnlyTagConnection();
  ASSERT_NE(connection, nullptr);

  // No events are handled from here until the read: the message waits.
  ASSERT_TRUE(client.Send(MakeDac(0x0102, 0x0777, 4, Bytes(20, 0x5A))));
  pollfd waiting{connection->Handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&waiting, 1, 20000), 1);
  const LearnedAt arrivedBy = LearnedNow();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const LearnedAt readFrom = LearnedNow();
  ASSERT_TRUE(PumpUntil([&] { return dispatcher.received.size() == 1; }));

  const LearnedAt learned = dispatcher.received[0].message.readAt;
  EXPECT_LT(learned, readFrom);
  // The kernel's clock and the program's are read a moment apart.
  EXPECT_LE(learned, arrivedBy + std::chrono::milliseconds(5));
}

TEST_F(ListenerTest, ActiveTagPortReadsAtMost2400BytesPerEvent) {
  ports.StartActiveTagListener();
  const Bytes message = MakeDac(0x0102, 0x0777, 4, Bytes(2967, 0x21));
  ASSERT_EQ(message.size(), 3000u);
  // The whole message waits in the kernel before the server accepts.
  TestClient client(ports.ListeningPort(PortKind::kActiveTag));
  ASSERT_TRUE(client.Send(message));
  EXPECT_EQ(client.ReceivePumping(kAck.size()), kAck);
  ASSERT_EQ(dispatcher.received.size(), 1u);
  EXPECT_EQ(dispatcher.received[0].message.size(), 3000u);
  // One "read data" line per accepted read: 2400 bytes, then 600.
  ASSERT_TRUE(PumpUntil([] { return gLog.load()->QueuedCount() == 0; }));
  size_t reads = 0;
  for (const auto& line : log.Lines()) reads += line.text.find("Port 9900 Device read data") != std::string::npos;
  EXPECT_EQ(reads, 2u);
}

TEST_F(ListenerTest, ActiveTagConnectionEndsWithItsObject) {
  ports.StartActiveTagListener();
  TestClient client(ports.ListeningPort(PortKind::kActiveTag));
  ASSERT_TRUE(PumpUntil([&] { return EntryCount(PortKind::kActiveTag) == 1; }));
  std::shared_ptr<CTcpConnection> connection = OnlyTagConnection();
  client.Close();
  ASSERT_TRUE(PumpUntil([&] { return EntryCount(PortKind::kActiveTag) == 0; }));
  EXPECT_EQ(dispatcher.dropped.size(), 1u);
  EXPECT_EQ(dispatcher.detached.size(), 1u);
  EXPECT_TRUE(connection->IsReleased());
  EXPECT_TRUE(log.WaitForLine(StringFormat("[Handle:%d] Port 9900 Device disconnect.", tagHandle)));
}

TEST_F(ListenerTest, RefusedActiveTagReadClosesTheConnection) {
  dispatcher.accept = false;
  ports.StartActiveTagListener();
  TestClient client(ports.ListeningPort(PortKind::kActiveTag));
  ASSERT_TRUE(client.Send(MakeDac(0x0102, 0x0777, 4, Bytes(8, 1))));
  EXPECT_TRUE(client.WaitClosedPumping());
  EXPECT_TRUE(PumpUntil([&] { return EntryCount(PortKind::kActiveTag) == 0; }));
}

TEST_F(ListenerTest, GatewayPortsReadAtMost1200BytesPerEvent) {
  for (PortKind kind : {PortKind::kMaster, PortKind::kSlave, PortKind::kCommand}) {
    SCOPED_TRACE(static_cast<int>(kind));
    traces.clear();
    TracePort(kind);
    kind == PortKind::kCommand ? ports.StartAdminCmdListener() : ports.StartGatewayListeners();
    // All 3000 bytes wait in the kernel before the server accepts.
    TestClient client(ports.ListeningPort(kind));
    ASSERT_TRUE(client.Send(Bytes(3000, 0x42)));
    ASSERT_TRUE(PumpUntil([&] {
      if (traces.empty()) return false;
      int total = 0;
      for (int n : traces[0]->reads) total += n;
      return total == 3000;
    }));
    EXPECT_EQ(traces[0]->reads, (std::vector<int>{1200, 1200, 600}));
  }
}

TEST_F(ListenerTest, UnservedPortsAcceptAndClose) {
  OpenAll();
  for (PortKind kind : {PortKind::kMaster, PortKind::kSlave, PortKind::kCommand}) {
    SCOPED_TRACE(static_cast<int>(kind));
    TestClient client(ports.ListeningPort(kind));
    EXPECT_TRUE(client.WaitClosedPumping());
    EXPECT_TRUE(PumpUntil([&] { return EntryCount(kind) == 0; }));
  }
  EXPECT_TRUE(log.WaitForLine("] Port 9500 Modbus Slave accept"));
  EXPECT_TRUE(log.WaitForLine("] Port 9300 Socket Command disconnect"));
  // The master texts name the local port.
  EXPECT_TRUE(log.WaitForLine(StringFormat("] Port %d Modbus Masters accept", ports.ListeningPort(PortKind::kMaster))));
}

TEST_F(ListenerTest, EndedGatewayObjectGoesToDeferredDeleteExceptDuringShutdown) {
  struct Case {
    PortKind kind;
    int shuttingDown;
    int message;  // expected at the sink; 0: deleted at once
  };
  const Case cases[] = {
      {PortKind::kMaster, 0, WM_ERASE_MASTER_CONNECTION},
      {PortKind::kSlave, 0, WM_ERASE_SLAVE_CONNECTION},
      {PortKind::kCommand, 0, WM_ERASE_COMMAND_CONNECTION},
      {PortKind::kSlave, 1, 0},
  };
  std::vector<std::unique_ptr<EraseItem>> handedOver;
  ports.SetEraseSink([&](std::unique_ptr<EraseItem> item) { handedOver.push_back(std::move(item)); });
  OpenAll();
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    handedOver.clear();
    traces.clear();
    TracePort(c.kind);
    TestClient client(ports.ListeningPort(c.kind));
    ASSERT_TRUE(PumpUntil([&] { return Map(c.kind).ObjectCount() == 1; }));
    gShuttingDown = c.shuttingDown;
    client.Close();
    ASSERT_TRUE(PumpUntil([&] { return EntryCount(c.kind) == 0; }));
    gShuttingDown = 0;
    EXPECT_TRUE(traces[0]->detached);
    EXPECT_TRUE(traces[0]->cleared);
    if (c.message == 0) {
      EXPECT_TRUE(handedOver.empty());
      EXPECT_TRUE(traces[0]->deleted);
    } else {
      ASSERT_EQ(handedOver.size(), 1u);
      EXPECT_EQ(handedOver[0]->nMessage, c.message);
      EXPECT_FALSE(traces[0]->deleted);
      handedOver.clear();
      EXPECT_TRUE(traces[0]->deleted);
    }
  }
}

// During shutdown an ended gateway object is deleted at once, and its
// deletion waits for its threads with the main thread's events running (as
// the real ones do): connections that end meanwhile are deleted after it,
// not inside it.
TEST_F(ListenerTest, ObjectsEndedTogetherDuringShutdownAreDeletedOneAfterTheOther) {
  static int depth = 0;
  static int deepest = 0;
  static int deleted = 0;
  depth = deepest = deleted = 0;
  class PumpingObject : public RecordingPortObject {
   public:
    using RecordingPortObject::RecordingPortObject;
    ~PumpingObject() override {
      deepest = std::max(deepest, ++depth);
      int rounds = 0;
      PumpUntil([&] { return ++rounds > 20; });
      --depth;
      ++deleted;
    }
  };
  ports.SetPortObjectFactory(PortKind::kSlave, [](std::shared_ptr<IConnectionSender>) {
    return std::make_shared<PumpingObject>(std::make_shared<PortObjectTrace>());
  });
  ports.StartGatewayListeners();
  constexpr int kConnections = 30;
  TestClient clients[kConnections];
  for (TestClient& client : clients) ASSERT_TRUE(client.Connect(ports.ListeningPort(PortKind::kSlave)));
  ASSERT_TRUE(PumpUntil([&] { return Map(PortKind::kSlave).ObjectCount() == kConnections; }));
  gShuttingDown = 1;
  for (TestClient& client : clients) client.Close();
  ASSERT_TRUE(PumpUntil([&] { return deleted == kConnections; }));
  EXPECT_EQ(deepest, 1);
  EXPECT_EQ(EntryCount(PortKind::kSlave), 0u);
}

TEST_F(ListenerTest, GatewayObjectThatRefusesDataClosesItsConnection) {
  TracePort(PortKind::kCommand);
  ports.StartAdminCmdListener();
  TestClient client(ports.ListeningPort(PortKind::kCommand));
  ASSERT_TRUE(PumpUntil([&] { return !traces.empty(); }));
  traces[0]->keep = false;
  ASSERT_TRUE(client.Send(Bytes(10, 1)));
  EXPECT_TRUE(client.WaitClosedPumping());
  EXPECT_TRUE(PumpUntil([&] { return traces[0]->deleted; }));
}

// A block larger than the kernel takes at once leaves a tail in the slot:
// the slot stays busy until the tail has gone, nothing is cut or reordered.
TEST_F(ListenerTest, UnsentTailKeepsTheSlotBusyUntilItHasGoneOut) {
  ports.StartActiveTagListener();
  TestClient client(ports.ListeningPort(PortKind::kActiveTag));
  ASSERT_TRUE(PumpUntil([&] { return EntryCount(PortKind::kActiveTag) == 1; }));
  std::shared_ptr<CTcpConnection> connection = OnlyTagConnection();

  Bytes big(16 << 20);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 31 + (i >> 16));
  const Bytes small = {1, 2, 3, 4, 5};
  EXPECT_EQ(connection->Send(big.data(), big.size()), IConnectionSender::SendResult::kSent);
  ASSERT_GT(connection->PendingSendBytes(), 0u);
  EXPECT_EQ(connection->Send(small.data(), small.size()), IConnectionSender::SendResult::kSlotBusy);

  // 16 MiB through the event loop: a busy machine under ThreadSanitizer
  // takes far longer than the usual wait.
  Bytes received = client.ReceivePumping(big.size(), std::chrono::minutes(2));
  ASSERT_EQ(received.size(), big.size());
  EXPECT_TRUE(received == big);
  ASSERT_TRUE(PumpUntil([&] { return connection->PendingSendBytes() == 0; }));
  EXPECT_EQ(connection->Send(small.data(), small.size()), IConnectionSender::SendResult::kSent);
  EXPECT_EQ(client.ReceivePumping(small.size()), small);
}

TEST_F(ListenerTest, ConcurrentSendersNeverInterleaveOrLoseAcceptedBlocks) {
  ports.StartActiveTagListener();
  TestClient client(ports.ListeningPort(PortKind::kActiveTag));
  ASSERT_TRUE(PumpUntil([&] { return EntryCount(PortKind::kActiveTag) == 1; }));
  std::shared_ptr<CTcpConnection> connection = OnlyTagConnection();

  constexpr int kThreads = 6;
  constexpr int kBlocksPerThread = 150;
  constexpr size_t kBlockSize = 6000;
  // Block: thread, sequence (2 bytes), then that pair repeated.
  auto makeBlock = [](int thread, int seq) {
    Bytes block(kBlockSize);
    for (size_t i = 0; i < kBlockSize; i += 3) {
      block[i] = static_cast<uint8_t>(thread);
      if (i + 1 < kBlockSize) block[i + 1] = static_cast<uint8_t>(seq);
      if (i + 2 < kBlockSize) block[i + 2] = static_cast<uint8_t>(seq >> 8);
    }
    return block;
  };
  std::mutex acceptedMutex;
  std::map<std::pair<int, int>, int> accepted;  // (thread, seq) -> times sent
  std::atomic<int> running{kThreads};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int seq = 0; seq < kBlocksPerThread; ++seq) {
        Bytes block = makeBlock(t, seq);
        if (connection->Send(block.data(), block.size()) == IConnectionSender::SendResult::kSent) {
          std::lock_guard lock(acceptedMutex);
          ++accepted[{t, seq}];
        }
      }
      --running;
    });
  }
  // Read while the senders run, so that the slot empties again and again.
  Bytes stream;
  ASSERT_TRUE(PumpUntil([&] {
    uint8_t buffer[65536];
    ssize_t n;
    while ((n = ::recv(client.Fd(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
      stream.insert(stream.end(), buffer, buffer + n);
    return running == 0 && connection->PendingSendBytes() == 0;
  }));
  for (auto& sender : senders) sender.join();
  Bytes rest = client.ReceivePumping(accepted.size() * kBlockSize - stream.size(), 5s);
  stream.insert(stream.end(), rest.begin(), rest.end());

  ASSERT_FALSE(accepted.empty());
  ASSERT_EQ(stream.size(), accepted.size() * kBlockSize);
  for (size_t offset = 0; offset < stream.size(); offset += kBlockSize) {
    const int thread = stream[offset];
    const int seq = stream[offset + 1] | (stream[offset + 2] << 8);
    ASSERT_EQ(0, std::memcmp(&stream[offset], makeBlock(thread, seq).data(), kBlockSize)) << "block at " << offset;
    ASSERT_EQ((accepted[{thread, seq}]--), 1) << "block " << thread << "/" << seq;
  }
}

TEST_F(ListenerTest, DisconnectDuringSendEmptiesTheSlotAndFailsLaterSends) {
  ports.StartActiveTagListener();
  TestClient client(ports.ListeningPort(PortKind::kActiveTag));
  ASSERT_TRUE(PumpUntil([&] { return EntryCount(PortKind::kActiveTag) == 1; }));
  std::shared_ptr<CTcpConnection> connection = OnlyTagConnection();
  Bytes big(16 << 20, 0x33);
  ASSERT_EQ(connection->Send(big.data(), big.size()), IConnectionSender::SendResult::kSent);
  ASSERT_GT(connection->PendingSendBytes(), 0u);

  client.Reset();
  ASSERT_TRUE(PumpUntil([&] { return EntryCount(PortKind::kActiveTag) == 0; }));
  EXPECT_EQ(connection->PendingSendBytes(), 0u);
  EXPECT_FALSE(connection->IsConnected());
  const uint8_t more[] = {9};
  EXPECT_EQ(connection->Send(more, 1), IConnectionSender::SendResult::kFailed);
  EXPECT_EQ(dispatcher.detached.size(), 1u);
  EXPECT_TRUE(PumpUntil([&] {
    return log.Has(StringFormat("[Handle:%d] Port 9900 Device Socket Error,Error Code is", tagHandle)) ||
           log.Has(StringFormat("[Handle:%d] Port 9900 Device disconnect.", tagHandle));
  }));
}

// An entry whose end was never handled, under the handle a new connection
// gets: its object is deleted and the new connection is served.
TEST_F(ListenerTest, StaleEntryUnderAReusedHandleIsReplaced) {
  ports.StartActiveTagListener();
  TestClient first(ports.ListeningPort(PortKind::kActiveTag));
  ASSERT_TRUE(PumpUntil([&] { return EntryCount(PortKind::kActiveTag) == 1; }));
  std::shared_ptr<CTcpConnection> stale = OnlyTagConnection();
  CSOCKETMSG* staleObject = ports.m_mapTagSockets.Find(tagHandle);
  const int handle = tagHandle;

  // A second connection, accepted by hand, takes over the stale descriptor
  // number, as if the first connection's end had been lost.
  int side = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(side, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(side, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(side, reinterpret_cast<sockaddr*>(&address), &length);
  TestClient second(ntohs(address.sin_port));
  int accepted = ::accept(side, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  ASSERT_EQ(::dup2(accepted, handle), handle);
  ::close(accepted);
  ::close(side);

  ports.ClientAccept(PortKind::kActiveTag, handle);
  EXPECT_TRUE(stale->IsReleased());
  ASSERT_EQ(dispatcher.dropped.size(), 1u);
  EXPECT_EQ(dispatcher.dropped[0], staleObject);
  ASSERT_EQ(EntryCount(PortKind::kActiveTag), 1u);

  ASSERT_TRUE(second.Send(MakeDac(0x0102, 0x0777, 4, Bytes(20, 7))));
  EXPECT_EQ(second.ReceivePumping(kAck.size()), kAck);
  ASSERT_EQ(dispatcher.received.size(), 1u);
  // The new connection's own object dispatched it (the stale one's memory may
  // have been reused for it).
  EXPECT_EQ(dispatcher.received[0].connection, ports.m_mapTagSockets.Find(handle));
}

TEST_F(ListenerTest, StopListeningEndsDevicePortsButLeavesTheCommandPort) {
  for (PortKind kind : {PortKind::kMaster, PortKind::kSlave, PortKind::kCommand}) TracePort(kind);
  std::vector<std::unique_ptr<EraseItem>> handedOver;
  ports.SetEraseSink([&](std::unique_ptr<EraseItem> item) { handedOver.push_back(std::move(item)); });
  OpenAll();
  std::vector<std::unique_ptr<TestClient>> clients;
  for (PortKind kind : kAllPorts) clients.push_back(std::make_unique<TestClient>(ports.ListeningPort(kind)));
  ASSERT_TRUE(PumpUntil([&] {
    for (PortKind kind : kAllPorts)
      if (EntryCount(kind) != 1) return false;
    return true;
  }));
  const int tagPort = ports.Port(PortKind::kActiveTag);

  ports.StopListening();
  EXPECT_FALSE(ports.IsListening());
  EXPECT_EQ(ports.ListenMenuText(), "Start Listen");
  EXPECT_EQ(ports.PortPanelText(), StringFormat("Stop Listen Port:%d", tagPort));
  for (PortKind kind : {PortKind::kActiveTag, PortKind::kMaster, PortKind::kSlave}) {
    EXPECT_FALSE(ports.IsOpen(kind));
    EXPECT_EQ(EntryCount(kind), 0u);
  }
  // Deleted at once, not handed to the deferred-delete path.
  EXPECT_TRUE(handedOver.empty());
  EXPECT_TRUE(traces[0]->deleted && traces[1]->deleted);
  EXPECT_EQ(dispatcher.dropped.size(), 1u);
  EXPECT_TRUE(ports.IsOpen(PortKind::kCommand));
  EXPECT_EQ(EntryCount(PortKind::kCommand), 1u);
  EXPECT_FALSE(traces[2]->deleted);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(clients[i]->WaitClosedPumping());

  ports.StartListening();
  EXPECT_TRUE(ports.IsListening());
  EXPECT_EQ(ports.ListenMenuText(), "Stop Listen");
  EXPECT_EQ(ports.PortPanelText(), StringFormat("Start Listen Port:%d", tagPort));
  for (PortKind kind : kAllPorts) EXPECT_TRUE(ports.IsOpen(kind));
}

TEST_F(ListenerTest, ChangingTheActiveTagPortMovesOrStopsTheListener) {
  ports.StartActiveTagListener();
  TestClient client(ports.ListeningPort(PortKind::kActiveTag));
  ASSERT_TRUE(PumpUntil([&] { return EntryCount(PortKind::kActiveTag) == 1; }));

  // A free port to move to.
  CTcpListener probe(nullptr);
  std::string error;
  ASSERT_TRUE(probe.Open(error));
  const int newPort = probe.ListeningPort();
  probe.CloseListener();

  ports.ChangeActiveTagPort(newPort, 0);
  EXPECT_TRUE(ports.IsListening());
  EXPECT_EQ(ports.ListeningPort(PortKind::kActiveTag), newPort);
  EXPECT_EQ(EntryCount(PortKind::kActiveTag), 0u);
  EXPECT_TRUE(client.WaitClosedPumping());
  EXPECT_TRUE(TestClient().Connect(newPort));

  ports.ChangeActiveTagPort(0, newPort);
  EXPECT_FALSE(ports.IsListening());
  EXPECT_FALSE(ports.IsOpen(PortKind::kActiveTag));
  EXPECT_EQ(ports.PortPanelText(), "Stop Listen Port:0");
}

TEST_F(ListenerTest, PortAlreadyTakenIsLoggedAndTheOthersOpen) {
  struct Case {
    PortKind taken;
    const char* logged;
  };
  const Case cases[] = {
      {PortKind::kActiveTag, "TCP Data Port %d : "},
      {PortKind::kMaster, "TCP Port 502 :"},
      {PortKind::kSlave, "TCP Port 9500 :"},
      {PortKind::kCommand, "TCP Port 9300 :"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    CTcpListener holder(nullptr);
    std::string error;
    ASSERT_TRUE(holder.Open(error));
    const int takenPort = holder.ListeningPort();
    CServerPorts other(&dispatcher);
    for (PortKind kind : kAllPorts) other.SetPort(kind, kind == c.taken ? takenPort : 0);
    other.StartActiveTagListener();
    other.StartGatewayListeners();
    other.StartAdminCmdListener();
    for (PortKind kind : kAllPorts) EXPECT_EQ(other.IsOpen(kind), kind != c.taken);
    EXPECT_EQ(other.IsListening(), c.taken != PortKind::kActiveTag);
    EXPECT_TRUE(log.WaitForLine(StringFormat(c.logged, takenPort)));
  }
  const auto lines = log.Lines();
  for (const auto& line : lines) {
    if (line.text.rfind("TCP Data Port", 0) == 0) {
      EXPECT_EQ(line.level, 1);
      EXPECT_EQ(line.text.back(), ' ');  // the text keeps its trailing blank
    }
  }
}

// A port that cannot accept for want of descriptors rests for a moment
// instead of trying again at once, logs it, and takes the waiting
// connection once there are descriptors again.
TEST_F(ListenerTest, PortsOutOfDescriptorsTryAgainAndAcceptLater) {
  TracePort(PortKind::kMaster);
  TracePort(PortKind::kSlave);
  TracePort(PortKind::kCommand);
  OpenAll();
  // One connection first goes the whole way on each port, while there are
  // descriptors (UndefinedBehaviorSanitizer needs two to check a type it has
  // not seen yet).
  for (PortKind kind : kAllPorts) {
    TestClient first(ports.ListeningPort(kind));
    ASSERT_TRUE(PumpUntil([&] { return EntryCount(kind) == 1; }));
    first.Close();
    ASSERT_TRUE(PumpUntil([&] { return EntryCount(kind) == 0; }));
  }
  TestClient clients[4];
  for (TestClient& client : clients) client.Open();
  ASSERT_NO_FATAL_FAILURE(WaitForTheLogThread());
  {
    DescriptorLimit limit(LowestFreeDescriptor());
    ASSERT_TRUE(limit.Set());
    for (PortKind kind : kAllPorts)
      ASSERT_TRUE(clients[static_cast<int>(kind)].ConnectOpened(ports.ListeningPort(kind)));
    for (PortKind kind : kAllPorts) {
      EXPECT_TRUE(log.WaitForLine(StringFormat("TCP Port %d : accept failed", ports.ListeningPort(kind))));
      EXPECT_EQ(EntryCount(kind), 0u);
    }
  }
  for (PortKind kind : kAllPorts) EXPECT_TRUE(PumpUntil([&] { return EntryCount(kind) == 1; }, 10s));
}

// The last descriptors are the program's own: a connection that would take
// one of them is closed at once.
TEST_F(ListenerTest, PortsAtTheDescriptorReserveCloseNewcomersAtOnce) {
  OpenAll();
  TestClient clients[4];
  for (TestClient& client : clients) client.Open();
  ASSERT_NO_FATAL_FAILURE(WaitForTheLogThread());
  DescriptorLimit limit(LowestFreeDescriptor() + platform::kDescriptorReserve);
  ASSERT_TRUE(limit.Set());
  for (PortKind kind : kAllPorts) {
    TestClient& client = clients[static_cast<int>(kind)];
    ASSERT_TRUE(client.ConnectOpened(ports.ListeningPort(kind)));
    EXPECT_TRUE(client.WaitClosedPumping());
    EXPECT_TRUE(log.WaitForLine(StringFormat("TCP Port %d : 1 connections closed at once", ports.ListeningPort(kind))));
    EXPECT_EQ(EntryCount(kind), 0u);
  }
}

// A flood that connects again the moment each of its connections is taken
// never lets the backlog run dry. The listener still gives the main thread
// back after a round's share of accepts, so the event loop's other work (a
// call queued during the first accept) runs within the first rounds instead
// of after the whole flood.
TEST_F(ListenerTest, AFloodThatNeverLetsTheBacklogRunDryLeavesTheEventLoopItsTurn) {
  constexpr int kFlood = 2000;
  int accepted = 0;
  int acceptedWhenServed = -1;
  int port = 0;
  TestClient next;
  CTcpListener listener([&](int fd) {
    ::close(fd);
    if (++accepted == 1) QMetaObject::invokeMethod(&listener, [&] { acceptedWhenServed = accepted; }, Qt::QueuedConnection);
    // The flood's next connection waits in the backlog before this one's
    // accept returns.
    if (accepted < kFlood) ASSERT_TRUE(next.Connect(port));
  });
  std::string error;
  ASSERT_TRUE(listener.Open(error)) << error;
  port = listener.ListeningPort();
  ASSERT_TRUE(next.Connect(port));
  ASSERT_TRUE(PumpUntil([&] { return acceptedWhenServed >= 0; }));
  EXPECT_LE(acceptedWhenServed, 2 * CTcpListener::kMaxAcceptsPerRound)
      << "the main thread was held in accept for " << acceptedWhenServed << " connections";
  EXPECT_TRUE(PumpUntil([&] { return accepted == kFlood; })) << accepted;
}

TEST_F(ListenerTest, ThePortsRaiseTheOpenFileLimitToTheHardLimit) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 2) GTEST_SKIP() << "no room below the hard limit";
  {
    DescriptorLimit lowered(limit.rlim_max - 1);
    ASSERT_TRUE(lowered.Set());
    CServerPorts other(&dispatcher);
    rlimit raised{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
    EXPECT_EQ(raised.rlim_cur, limit.rlim_max);
  }
}

}  // namespace
