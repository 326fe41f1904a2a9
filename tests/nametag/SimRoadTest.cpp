// The name-tag device simulator (tests/sim, devsim.nametag) against the
// protocol library over a real loopback socket: a small listener cuts the
// byte stream into frames, checks their CRC and runs them through the
// dispatcher with an in-memory device list, as the device worker does.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "nametag/ChannelInfoMgr.h"
#include "nametag/GetTagValueMsg.h"
#include "NameTagFakes.h"
#include "nametag/RtuDispatch.h"
#include "nametag/SetNameTagValueMsg.h"
#include "nametag/SetTagValueMsg.h"
#include "SimProcess.h"
#include "TempHome.h"
#include "base/Globals.h"

using namespace nametag_test;

namespace {

// Sends over one socket. The mutex keeps whole frames apart when the test thread and the listener
// thread send at once. MSG_NOSIGNAL makes a peer that has gone away give an error here instead of
// raising SIGPIPE.
class SocketSender : public IConnectionSender {
 public:
  explicit SocketSender(int fd) : m_fd(fd) {}
  std::string RemoteAddress() const override { return "127.0.0.1"; }
  bool IsConnected() const override { return m_fd >= 0; }
  // send may take only part of the buffer, so the loop goes on from where the last call stopped.
  // Any return of 0 or less ends the loop as a failure, with no retry.
  SendResult Send(const uint8_t* bytes, size_t count) override {
    std::lock_guard lock(m_mutex);
    size_t done = 0;
    while (done < count) {
      const ssize_t n = ::send(m_fd, bytes + done, count - done, MSG_NOSIGNAL);
      if (n <= 0) return SendResult::kFailed;
      done += static_cast<size_t>(n);
    }
    return SendResult::kSent;
  }
  // Does nothing: the Server owns the descriptor and closes it in its destructor.
  void Close() override {}

 private:
  int m_fd;
  std::mutex m_mutex;
};

// One accepted connection, read on its own thread.
class Server {
 public:
  // The port is left at zero, so the kernel picks a free loopback port and getsockname reads it
  // back into port. The thread starts last, so Run only calls accept on a socket that is already
  // listening.
  Server() {
    m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(m_listen, 1);
    socklen_t len = sizeof a;
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    m_thread = std::thread([this] { Run(); });
  }
  // The shutdown calls come before the join so that a Run blocked in accept or recv wakes up and
  // returns. CancelRequests comes last so that no request is left waiting on a connection that is
  // gone.
  ~Server() {
    m_stop = true;
    ::shutdown(m_listen, SHUT_RDWR);
    if (m_fd >= 0) ::shutdown(m_fd, SHUT_RDWR);
    m_thread.join();
    ::close(m_listen);
    if (m_fd >= 0) ::close(m_fd);
    if (device) device->GetRtuState().CancelRequests();
  }

  // Reads the single accepted connection until the peer closes it or the read fails. It gathers
  // the bytes in buf and cuts off each complete frame in turn.
  void Run() {
    m_fd = ::accept(m_listen, nullptr, nullptr);
    if (m_fd < 0) return;
    conn = std::make_shared<SocketSender>(m_fd);
    Bytes buf;
    uint8_t chunk[4096];
    while (!m_stop) {
      const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buf.insert(buf.end(), chunk, chunk + n);
      // A frame is cut only once at least 14 bytes are buffered. Its total length is the
      // little-endian u16 at bytes 6 and 7 plus 8; for example, 0x12 0x00 gives a frame of 26
      // bytes.
      while (buf.size() >= 14) {
        const size_t size = static_cast<size_t>(buf[6] | buf[7] << 8) + 8;
        if (buf.size() < size) break;
        Bytes f(buf.begin(), buf.begin() + static_cast<long>(size));
        buf.erase(buf.begin(), buf.begin() + static_cast<long>(size));
        // A frame whose CRC fails has already been removed from buf. It is only counted, so the
        // next frame is read from the right place.
        if (!CheckFrameCrc(f.data(), f.size())) {
          ++crcErrors;
          continue;
        }
        // The dispatcher runs under the mutex the test takes before it looks at list or device.
        std::lock_guard lock(mutex);
        ExecuteRtuCommand(&list, device, conn, f.data(), static_cast<int>(f.size()), LearnedNow());
        // The first frame that puts a device in the list binds the connection to it. Every later
        // frame is run against that device, as a bound worker would do.
        if (device == nullptr && !list.byMac.empty()) device = list.byMac.begin()->second.get();
        ++frames;
      }
    }
  }

  // These are read by the test thread. list and device are guarded by mutex, and the counters are
  // atomic.
  uint16_t port = 0;
  std::mutex mutex;
  FakeDevList list;
  FakeDevice* device = nullptr;
  std::shared_ptr<SocketSender> conn;
  std::atomic<int> frames{0};
  std::atomic<int> crcErrors{0};

 private:
  int m_listen = -1;
  int m_fd = -1;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// Polls done every 10 ms, up to ms/10 times, then checks once more. With the default of 5000, that
// is 500 polls and then a final check.
template <class F>
bool WaitFor(F done, int ms = 5000) {
  for (int i = 0; i < ms / 10; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// If the SimProcess constructor throws, the test is marked failed here and nullptr is returned, so
// the caller's ASSERT_TRUE stops the test.
std::unique_ptr<corvel_test::SimProcess> StartSim(uint16_t port, std::vector<std::string> extra) {
  std::vector<std::string> args = {"devsim.nametag", "--server", "127.0.0.1:" + std::to_string(port)};
  args.insert(args.end(), extra.begin(), extra.end());
  try {
    return std::make_unique<corvel_test::SimProcess>(args);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
    return nullptr;
  }
}

// Points gExeFolder at deploy/home under CORVEL_SOURCE_DIR, or under the current folder if that
// variable is unset. Releasing the singleton on both sides means the catalogue is read from there,
// and no other test sees it.
class CatalogueHome {
 public:
  CatalogueHome() {
    gExeFolder =
        std::string(std::getenv("CORVEL_SOURCE_DIR") ? std::getenv("CORVEL_SOURCE_DIR") : ".") + "/deploy/home/";
    CChannelInfoMgrImp::ReleaseInstance();
  }
  ~CatalogueHome() {
    CChannelInfoMgrImp::ReleaseInstance();
    gExeFolder.clear();
  }
};

}  // namespace

TEST(NameTagSimRoad, ChannelModeExchangeWritesAndReads) {
  CatalogueHome cat;
  Server server;
  // Starts the simulator in mode 1 with the name Tank.1, time zone 5 and model 0x77.
  auto sim = StartSim(server.port, {"--mode", "1", "--name", "Tank.1", "--tz", "5", "--model", "0x77"});
  ASSERT_TRUE(sim);
  // rfind with a start position of 0 only matches at the front, so this checks that the state
  // reply begins with started=1.
  ASSERT_TRUE(WaitFor([&] { return sim->Command("state").rfind("started=1", 0) == 0; }));
  {
    std::lock_guard lock(server.mutex);
    ASSERT_NE(server.device, nullptr);
    // The dot in the simulator's Tank.1 comes back as an underscore in the device name.
    EXPECT_EQ(server.device->GetName(), "Tank_1");
    EXPECT_EQ(server.list.lastSpec.timeZone, 5);
    FakeNode& root = server.device->root;
    ASSERT_NE(root.Tag("DI-00"), nullptr);
    EXPECT_EQ(root.Tag("DI-00")->spec.description, "Input 1");
    EXPECT_EQ(root.Tag("DI-00")->spec.unit, "");
    EXPECT_NE(root.Tag("Comm-Slot-01"), nullptr);
    EXPECT_NE(root.Tag("SysConnect-00"), nullptr);
    FakeNode* module = server.device->Group(1);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->name, "S01-Analog module");
    ASSERT_EQ(module->tags.size(), 3u);
    EXPECT_EQ(module->tags[0]->spec.unit, "mA");
    EXPECT_EQ(module->quality, 0xC0);
  }
  EXPECT_EQ(server.crcErrors, 0);

  // Values.
  sim->Command("set 7 12.5");
  sim->Command("update");
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(server.mutex);
    return server.device->Group(1)->tags[0]->value.fltVal == 12.5f;
  }));

  // Writes the device accepts and refuses, and a read that reaches it.
  CWriteMsg::SetAckTimeoutOverride(3000);
  VARIANT v{};
  v.vt = VT_R4;
  v.fltVal = 3.25f;
  {
    CSetTagValueMsg write(server.conn, server.device, 1, 9, v);
    write.RegisterPending(server.device->GetRtuState().PendingWrites());
    EXPECT_EQ(write.Write(), S_OK);
  }
  CGetTagValueMsg read(server.conn, server.device, 1, 9, VT_R4);
  read.RegisterPending(server.device->GetRtuState().PendingWrites());
  ASSERT_EQ(read.Write(), S_OK);
  VARIANT got;
  read.GetValue(got);
  EXPECT_FLOAT_EQ(got.fltVal, 3.25f);
  // From here on the simulator refuses, so Write returns a negative result.
  sim->Command("answer refuse");
  {
    CSetTagValueMsg write(server.conn, server.device, 1, 9, v);
    write.RegisterPending(server.device->GetRtuState().PendingWrites());
    EXPECT_LT(write.Write(), 0);
  }
  // A reply delayed by 300 ms is still well inside the 3000 ms timeout.
  sim->Command("answer slow 300");
  {
    CSetTagValueMsg write(server.conn, server.device, 1, 9, v);
    write.RegisterPending(server.device->GetRtuState().PendingWrites());
    EXPECT_EQ(write.Write(), S_OK);
  }
  // The simulator no longer answers, and the timeout is cut to 300 ms. Write fails on the timeout,
  // and the pending list must then be empty.
  sim->Command("answer silent");
  CWriteMsg::SetAckTimeoutOverride(300);
  {
    CSetTagValueMsg write(server.conn, server.device, 1, 9, v);
    write.RegisterPending(server.device->GetRtuState().PendingWrites());
    EXPECT_LT(write.Write(), 0);
  }
  EXPECT_EQ(server.device->GetRtuState().PendingWrites().Count(), 0u);
  // The override is set back to 0 so that later tests are not affected.
  CWriteMsg::SetAckTimeoutOverride(0);

  // Heartbeat change and channel type report.
  sim->Command("heartbeat change 45");
  sim->Command("channeltype 1 10");
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(server.mutex);
    return server.device->heartbeat == 45 && server.device->root.Tag("DI-00")->reportedType == 10;
  }));
}

TEST(NameTagSimRoad, NameModeTagsAndWrites) {
  CatalogueHome cat;
  Server server;
  // Mode 0 without a time zone, and a 100 ms heartbeat, so that at least two wakes arrive quickly.
  auto sim = StartSim(server.port, {"--mode", "0", "--no-tz", "--name", "Boiler", "--heartbeat-ms", "100"});
  ASSERT_TRUE(sim);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(server.mutex);
    // Four name tags and at least two wakes show that the device has registered and that its
    // heartbeat is running.
    return server.device && server.device->root.tags.size() == 4 && server.device->wakes >= 2;
  }));
  sim->Command("set Temperature 30.5");
  sim->Command("update");
  sim->Command("addname Level 2 7 rw");
  sim->Command("delete Label");
  // The value, the added tag and the deleted tag all arrive with one update, so a single wait
  // checks all three.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(server.mutex);
    FakeTag* t = server.device->root.Tag("Temperature");
    return t && t->value.fltVal == 30.5f && server.device->root.Tag("Level") && !server.device->root.Tag("Label");
  }));
  CWriteMsg::SetAckTimeoutOverride(3000);
  VARIANT v{};
  v.vt = VT_I4;
  v.lVal = 25;
  CSetNameTagValueMsg write(server.conn, server.device, "Setpoint", v);
  write.RegisterPending(server.device->GetRtuState().PendingWrites());
  EXPECT_EQ(write.Write(), S_OK);
  EXPECT_NE(sim->Command("log").find("10005:"), std::string::npos);
  // deleteall must empty the device's root tag list.
  sim->Command("deleteall");
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(server.mutex);
    return server.device->root.tags.empty();
  }));
  CWriteMsg::SetAckTimeoutOverride(0);
}
