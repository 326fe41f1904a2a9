// Benchmark of the active-tag road: 500 simulated devices of the active-tag
// series connect to the active-tag port of a server process (the program's
// core: device list, new-device worker, device workers, publication thread,
// the OPC UA layer), announce themselves with a configuration message and
// then push status messages; one OPC UA client subscribes to every channel
// item and measures what reaches it. A second, in-process part measures the
// framing and dispatch alone.
//
//   activetag_bench [--devices 500] [--channels 8] [--rate 1000] [--seconds 20]
//                   [--interval 10] [--micro-rounds 200] [--no-road] [--no-micro]
//   activetag_bench --lockstep [--lockstep-devices 172] [--lockstep-rates 1,30]
//                   [--lockstep-seconds 60] [--channels 12]
//
// --rate is status messages per second over all devices; each message
// changes every enabled channel of its device, so the change rate is rate x
// channels. The server runs with the Test switch, which lets a device be
// built without its Modbus side: no plug-in request leaves the server.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchChild.h"
#include "base/Globals.h"
#include "devices/IODevList.h"
#include "JoltaMessages.h"
#include "tree/OpcProc.h"
#include "tree/TagProcessThread.h"
#include "UaClient.h"
#include "devices/Device.h"
#include "devices/NewDeviceThread.h"
#include "net/IConnectionSender.h"
#include "activetag/SocketMsg.h"
#include "opcua/StatusCodes.h"
#include "opcua/Toolkit.h"
#include "platform/TimeUtil.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using corvel_test::JoltaChannels;
using corvel_test::JoltaHeader;
using corvel_test::MakeJoltaPlain;

struct Options {
  int devices = 500;
  int channels = 8;  // enabled counter channels per device
  int rate = 1000;   // status messages per second, all devices together
  int seconds = 20;
  double interval = 10;  // publishing interval the client asks for, ms
  int microRounds = 200;
  bool road = true;
  bool micro = true;
  bool storm = false;  // --storm: the connect storm alone
  bool burst = false;  // --burst: the burst alone
  int stormDevices = 1000;
  int burstDevices = 500;
  int burstRate = 20;     // value messages per second per device
  int burstSeconds = 10;
  bool lockstep = false;  // --lockstep: devices sending at the same moment
  int lockstepDevices = 172;
  std::vector<int> lockstepRates{1, 30};  // messages per second per device
  int lockstepSeconds = 60;               // per phase
  bool channelsGiven = false;
};

// The model the devices are: 12 inputs, 8 outputs, plain type code 1.
constexpr int kModelChannels = 20;
constexpr uint8_t kTypeCode = 1;
constexpr uint8_t kCounterType = 2;
constexpr uint32_t kServerRateMs = 10;
// The program's default update rate, and the publishing interval a client
// then gets at the fastest.
constexpr uint32_t kDefaultRateMs = 100;
constexpr int kPublishAhead = 8;
constexpr uint32_t kItemQueueSize = 10;

// A home folder of its own: the module table and the model's section.
std::string MakeHome() {
  std::string pattern = (std::filesystem::temp_directory_path() / "corvel-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::string();
  std::ofstream(pattern + "/CORVELOPC.ini") << "[SYSTEM]\nTest=1\n[MODULE]\n1=JoltaA\n"
                                               "[JoltaA]\nDLLFile=JoltaA.so\nName=JoltaA\nHWID=7535\nDataLength=132\n";
  ::setenv("CORVELOPC_HOME", pattern.c_str(), 1);
  return pattern;
}

void Mac(int device, uint8_t out[6]) {
  const uint8_t mac[6] = {0x00, 0x0D, 0xE0, 0x7A, static_cast<uint8_t>(device >> 8), static_cast<uint8_t>(device)};
  std::memcpy(out, mac, 6);
}

// The device's message: its counter in every enabled channel, its time now.
std::vector<uint8_t> DeviceMessage(int device, uint8_t msgType, int channels, uint32_t counter) {
  JoltaHeader h;
  h.typeCode = kTypeCode;
  h.msgType = msgType;
  Mac(device, h.mac);
  const SYSTEMTIME now = platform::GetSystemTimeUtc();
  h.year = now.wYear;
  h.month = static_cast<uint8_t>(now.wMonth);
  h.day = static_cast<uint8_t>(now.wDay);
  h.hour = static_cast<uint8_t>(now.wHour);
  h.minute = static_cast<uint8_t>(now.wMinute);
  h.second = static_cast<uint8_t>(now.wSecond);
  h.milliseconds = now.wMilliseconds;
  auto ch = JoltaChannels::Sized(kModelChannels);
  for (int c = 0; c < kModelChannels; ++c) ch.Channel(c, c < channels ? kCounterType : 0, c < channels, counter);
  return MakeJoltaPlain(h, ch);
}

// A message whose channel 0 carries the device's number and every other
// enabled channel the counter: the client can tell which device got which
// name.
std::vector<uint8_t> NumberedMessage(int device, uint8_t msgType, int channels, uint32_t counter) {
  JoltaHeader h;
  h.typeCode = kTypeCode;
  h.msgType = msgType;
  Mac(device, h.mac);
  auto ch = JoltaChannels::Sized(kModelChannels);
  for (int c = 0; c < kModelChannels; ++c)
    ch.Channel(c, c < channels ? kCounterType : 0, c < channels, c == 0 ? static_cast<uint32_t>(device) : counter);
  return MakeJoltaPlain(h, ch);
}

std::string DeviceName(int device) {
  char name[32];
  std::snprintf(name, sizeof name, "JoltaA-%.2d", device + 1);
  return name;
}

std::string ItemId(int device, int channel) {
  char id[48];
  std::snprintf(id, sizeof id, "%s.DI-%.2d", DeviceName(device).c_str(), channel);
  return id;
}

// ---------------------------------------------------------------------------
// The server process

class SocketSender : public IConnectionSender {
 public:
  SocketSender(int fd, std::string peer) : m_fd(fd), m_peer(std::move(peer)) {}
  std::string RemoteAddress() const override { return m_closed ? std::string() : m_peer; }
  bool IsConnected() const override { return !m_closed; }
  SendResult Send(const uint8_t* bytes, size_t count) override {
    std::lock_guard lock(m_mutex);
    if (m_closed) return SendResult::kFailed;
    return ::send(m_fd, bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(count) ? SendResult::kSent
                                                                                                  : SendResult::kFailed;
  }
  void Close() override {
    std::lock_guard lock(m_mutex);
    if (m_closed.exchange(true)) return;
    ::shutdown(m_fd, SHUT_RDWR);
  }

 private:
  int m_fd;
  std::string m_peer;
  std::mutex m_mutex;
  std::atomic<bool> m_closed{false};
};

struct ServerConnection {
  std::shared_ptr<SocketSender> sender;
  std::unique_ptr<CSOCKETMSG> framer;
};

int ListenOn(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 1024) != 0) return -1;
  socklen_t length = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length);
  port = ntohs(sa.sin_port);
  return fd;
}

// The publication updates merged so far, and since the last time the
// longest publication queue and the longest stretch it was not empty,
// written to statsPath (through a rename, so that the driver never reads
// half a file).
void WriteStats(const std::string& statsPath, std::atomic<size_t>& peakQueue, std::atomic<int64_t>& longestBusyUs) {
  const std::string partial = statsPath + ".partial";
  std::ofstream(partial) << CTagProcessThread::GetInstance()->MergedCount() << " " << peakQueue.exchange(0) << " "
                         << longestBusyUs.exchange(0) << "\n";
  std::filesystem::rename(partial, statsPath);
}

// The core with the OPC UA layer and an active-tag listener, until the
// driver closes our input. --rate MS: the server's update rate; --stats
// PATH: the publication queue is looked at every 0.2 ms, and an 'm' on our
// input writes what was seen to PATH (WriteStats).
int Serve(const std::vector<std::string>& args) {
  uint32_t rateMs = kServerRateMs;
  std::string statsPath;
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--rate") rateMs = static_cast<uint32_t>(std::atoi(args[i + 1].c_str()));
    if (args[i] == "--stats") statsPath = args[i + 1];
  }
  const std::string home = MakeHome();
  gTestMode = 1;
  gEnableSystemLog = 0;
  gHeartbeatTolerance = 0;
  opcua::ServerOptions options;
  options.port = 0;
  options.bindAddress = "127.0.0.1";
  options.classId = "{BENCH}";
  options.settingsStorePath = home + "/settings.ini";
  opcua::SetServerOptions(options);
  auto list = std::make_unique<CIODEVLIST>(nullptr);
  auto opc = std::make_unique<COPCPROC>(list.get());
  list->SetItemMap(&opc->GetItemMap());
  if (!InitWTOPCsvr("{BENCH}", rateMs)) return 1;
  uint16_t tagPort = 0;
  const int listener = ListenOn(tagPort);
  if (listener < 0) return 1;
  std::printf("PORT %u %u\n", opcua::BoundPort(), tagPort);
  std::fflush(stdout);

  std::atomic<size_t> peakQueue{0};
  std::atomic<int64_t> longestBusyUs{0};  // the queue not empty, without a break
  std::atomic<bool> serving{true};
  std::thread queueWatch;
  if (!statsPath.empty()) {
    queueWatch = std::thread([&] {
      auto busySince = Clock::time_point::max();
      while (serving) {
        const size_t queued = CTagProcessThread::GetInstance()->QueuedCount();
        const auto now = Clock::now();
        size_t peak = peakQueue.load();
        while (queued > peak && !peakQueue.compare_exchange_weak(peak, queued)) {
        }
        if (queued == 0) {
          busySince = Clock::time_point::max();
        } else {
          if (busySince == Clock::time_point::max()) busySince = now;
          const int64_t busy = std::chrono::duration_cast<std::chrono::microseconds>(now - busySince).count();
          int64_t longest = longestBusyUs.load();
          while (busy > longest && !longestBusyUs.compare_exchange_weak(longest, busy)) {
          }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listener;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  ev.data.fd = 0;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, 0, &ev);
  std::map<int, ServerConnection> connections;
  auto drop = [&](int fd) {
    connections.erase(fd);  // the framer first: it unbinds its device
    ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
  };
  bool running = true;
  uint8_t buffer[CSOCKETMSG::kBufferSize];
  while (running) {
    epoll_event events[64];
    const int n = ::epoll_wait(ep, events, 64, 100);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == 0) {
        const ssize_t got = ::read(0, buffer, sizeof buffer);
        running = got > 0;
        if (running && !statsPath.empty() && std::memchr(buffer, 'm', static_cast<size_t>(got)) != nullptr)
          WriteStats(statsPath, peakQueue, longestBusyUs);
      } else if (fd == listener) {
        for (;;) {
          const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
          if (client < 0) break;
          int one = 1;
          ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          ServerConnection& c = connections[client];
          c.sender = std::make_shared<SocketSender>(client, "127.0.0.1");
          c.framer = std::make_unique<CSOCKETMSG>(list.get(), c.sender);
          ev.data.fd = client;
          ::epoll_ctl(ep, EPOLL_CTL_ADD, client, &ev);
        }
      } else {
        // The listener's read size.
        const ssize_t got = ::read(fd, buffer, 2400);
        auto it = connections.find(fd);
        if (got <= 0 || it == connections.end() || it->second.framer->SetParam(buffer, static_cast<int>(got)) == 0)
          drop(fd);
      }
    }
  }
  serving = false;
  if (queueWatch.joinable()) queueWatch.join();
  while (!connections.empty()) drop(connections.begin()->first);
  // What the server had to give up on, for the driver's report.
  const auto drops = list->GetNewDeviceThread()->DroppedTotal();
  std::printf("server: %zu devices, %llu publication updates merged, intake dropped %llu value messages of unknown "
              "devices, replaced %llu configurations, dropped %llu configurations (queue full)\n",
              list->GetDeviceCount(),
              static_cast<unsigned long long>(CTagProcessThread::GetInstance()->MergedCount()),
              static_cast<unsigned long long>(drops[COBJDEVLSTThread::DROP_NOT_CONFIG]),
              static_cast<unsigned long long>(drops[COBJDEVLSTThread::DROP_REPLACED]),
              static_cast<unsigned long long>(drops[COBJDEVLSTThread::DROP_QUEUE_FULL]));
  std::fflush(stdout);
  ::close(listener);
  ::close(ep);
  list.reset();  // every item goes before the item map
  CTagProcessThread::DeleteInstance();
  UninitWTOPCsvr();
  opc.reset();
  std::filesystem::remove_all(home);
  return 0;
}

// ---------------------------------------------------------------------------
// The driver

using bench::Child;
using bench::CpuSeconds;
using bench::PeakRssMb;
using bench::Percentile;

// Starts the server half of this program and reads its "PORT <ua> <tag>" line.
bool Launch(Child& child, const std::string& self, uint16_t& uaPort, uint16_t& tagPort,
            const std::vector<std::string>& serverArgs = {}) {
  std::vector<std::string> args = {self, "--serve"};
  args.insert(args.end(), serverArgs.begin(), serverArgs.end());
  bench::Launch(child, args, {}, "PORT ", std::chrono::seconds(60));
  unsigned ua = 0, tag = 0;
  if (std::sscanf(child.readyLine.c_str(), "PORT %u %u", &ua, &tag) != 2) return false;
  uaPort = static_cast<uint16_t>(ua);
  tagPort = static_cast<uint16_t>(tag);
  return true;
}

void Finish(Child& child) { bench::Finish(child, std::chrono::seconds(30)); }

int ConnectTo(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool SendAll(int fd, const std::vector<uint8_t>& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// What the client counted over a window.
struct Tally {
  std::vector<float> latencies;  // ms from the device's message to our receipt
  std::vector<float> toLayer;    // ms from the device's message to the layer's update (its server time)
  int64_t received = 0;
  int64_t lost = 0;        // gaps in an item's counter
  int64_t overflowed = 0;  // values the layer marked: its item queue overflowed before them
};

// The one subscribed client: every counter channel monitored.
class Subscriber {
 public:
  Subscriber(const Options& o, uint16_t port)
      : m_options(o), m_port(port), m_last(static_cast<size_t>(o.devices * o.channels), -1) {}

  bool Start(std::string& error) {
    using namespace opcua;
    if (!m_client.Connect(m_port)) {
      error = "the client cannot connect";
      return false;
    }
    CreateSubscriptionRequest subscribe;
    subscribe.requestedPublishingInterval = m_options.interval;
    subscribe.requestedLifetimeCount = 3000;
    subscribe.requestedMaxKeepAliveCount = 100;
    CreateSubscriptionResponse subscribed;
    if (m_client.Call(subscribe, subscribed) != 0) {
      error = "CreateSubscription failed";
      return false;
    }
    revisedInterval = subscribed.revisedPublishingInterval;
    const int items = m_options.devices * m_options.channels;
    for (int first = 0; first < items; first += 1000) {
      CreateMonitoredItemsRequest monitor;
      monitor.subscriptionId = subscribed.subscriptionId;
      monitor.timestampsToReturn = TimestampsToReturn::Both;
      for (int i = first; i < std::min(items, first + 1000); ++i) {
        MonitoredItemCreateRequest m;
        m.itemToMonitor.nodeId = NodeId::String(1, ItemId(i / m_options.channels, i % m_options.channels));
        m.requestedParameters.clientHandle = static_cast<uint32_t>(i);
        m.requestedParameters.samplingInterval = 0;
        m.requestedParameters.queueSize = kItemQueueSize;
        monitor.itemsToCreate.push_back(m);
      }
      CreateMonitoredItemsResponse monitored;
      if (m_client.Call(monitor, monitored, 60000) != 0) {
        error = "CreateMonitoredItems failed";
        return false;
      }
      for (auto& r : monitored.results)
        if (r.statusCode != 0) {
          error = "monitored item refused: " + status::Name(r.statusCode);
          return false;
        }
    }
    m_thread = std::thread([this] { Run(); });
    return true;
  }

  void BeginCounting() { m_counting = true; }
  void EndCounting() { m_counting = false; }
  int64_t Received() const {
    std::lock_guard lock(m_mutex);
    return m_tally.received;
  }
  // What was counted so far; counting starts again from nothing.
  Tally Take() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_tally, Tally{});
  }
  void Stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    m_client.Disconnect();
  }

  double revisedInterval = 0;

 private:
  void Run() {
    using namespace opcua;
    for (int i = 0; i < kPublishAhead; ++i) {
      PublishRequest publish;
      m_client.Send(publish, 60000);
    }
    while (!m_stop) {
      uint32_t requestId = 0;
      std::string message;
      if (!m_client.ReceiveAny(requestId, message, 200)) continue;
      PublishResponse response;
      if (test::UaClient::DecodeResponse(message, response) != 0) continue;
      const DateTime now = Now();
      std::lock_guard lock(m_mutex);
      for (const ExtensionObject& x : response.notificationMessage.notificationData) {
        DataChangeNotification change;
        if (!DecodeExtension(x, change)) continue;
        for (const MonitoredItemNotification& n : change.monitoredItems) {
          const int64_t value = ScalarInt(n.value.value.scalar);
          int64_t& last = m_last[n.clientHandle % m_last.size()];
          if (m_counting) {
            ++m_tally.received;
            m_tally.latencies.push_back(
                static_cast<float>(static_cast<double>(now - n.value.sourceTimestamp) / 10000.0));
            m_tally.toLayer.push_back(
                static_cast<float>(static_cast<double>(n.value.serverTimestamp - n.value.sourceTimestamp) / 10000.0));
            if (last >= 0 && value > last + 1) m_tally.lost += value - last - 1;
            if ((n.value.status & status::kOverflowBits) == status::kOverflowBits) ++m_tally.overflowed;
          }
          last = value;
        }
      }
      PublishRequest publish;
      if (!response.notificationMessage.notificationData.empty())
        publish.subscriptionAcknowledgements.push_back(
            {response.subscriptionId, response.notificationMessage.sequenceNumber});
      m_client.Send(publish, 60000);
    }
  }

  const Options& m_options;
  uint16_t m_port;
  opcua::test::UaClient m_client;
  std::vector<int64_t> m_last;
  mutable std::mutex m_mutex;
  Tally m_tally;
  std::atomic<bool> m_counting{false};
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// True once the item can be read with a good quality.
bool WaitForItem(opcua::test::UaClient& client, const std::string& id, std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    opcua::DataValue v = client.ReadValue(opcua::NodeId::String(1, id));
    if (!opcua::status::IsBad(v.status)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Connects the devices one after the other, each sending its configuration
// message, and waits until the server has built each, so that the names it
// gives follow the device numbers. An error text, or empty.
std::string BuildOneByOne(opcua::test::UaClient& client, uint16_t tagPort, int devices, int channels,
                          std::vector<int>& fds) {
  for (int d = 0; d < devices; ++d) {
    const int fd = ConnectTo(tagPort);
    if (fd < 0 || !SendAll(fd, DeviceMessage(d, 3, channels, 0))) {
      if (fd >= 0) ::close(fd);
      return "device " + std::to_string(d) + " cannot connect";
    }
    fds.push_back(fd);
    if (!WaitForItem(client, DeviceName(d) + ".SysConnect-00", std::chrono::seconds(30)))
      return "device " + std::to_string(d) + " was not built";
  }
  return std::string();
}

int RunRoad(const Options& o, const std::string& self) {
  Child server;
  uint16_t uaPort = 0, tagPort = 0;
  if (!Launch(server, self, uaPort, tagPort) || uaPort == 0) {
    std::printf("the server did not start\n");
    Finish(server);
    return 1;
  }
  int result = 1;
  std::vector<int> devices;
  opcua::test::UaClient probe;
  Subscriber subscriber(o, uaPort);
  std::string error;
  const auto buildStarted = Clock::now();
  if (!probe.Connect(uaPort))
    error = "the probe cannot connect";
  else
    error = BuildOneByOne(probe, tagPort, o.devices, o.channels, devices);
  probe.Disconnect();
  const double buildSeconds = std::chrono::duration<double>(Clock::now() - buildStarted).count();
  if (error.empty() && subscriber.Start(error)) {
    std::atomic<bool> stop{false};
    std::atomic<int64_t> sent{0};
    std::vector<uint32_t> counters(devices.size(), 0);
    std::thread pusher([&] {
      const auto started = Clock::now();
      int64_t done = 0;
      size_t next = 0;
      while (!stop) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
        const auto due = static_cast<int64_t>(elapsed * o.rate);
        for (; done < due && !stop; ++done) {
          const size_t d = next;
          next = (next + 1) % devices.size();
          SendAll(devices[d], DeviceMessage(static_cast<int>(d), 4, o.channels, ++counters[d]));
          sent += o.channels;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the rate settles
    const double cpuBefore = CpuSeconds(server.pid);
    const int64_t sentBefore = sent.load();
    const auto started = Clock::now();
    subscriber.BeginCounting();
    std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
    const int64_t sentInWindow = sent.load() - sentBefore;
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    const double cpuAfter = CpuSeconds(server.pid);
    stop = true;
    pusher.join();
    // What was sent in the window arrives within a few publishing cycles.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    subscriber.EndCounting();
    subscriber.Stop();
    Tally tally = subscriber.Take();
    const double rss = PeakRssMb(server.pid);
    const int64_t received = tally.received;
    const double p50 = Percentile(tally.latencies, 0.50);
    const double p99 = Percentile(tally.latencies, 0.99);
    const double cpu = 100.0 * (cpuAfter - cpuBefore) / elapsed;
    std::printf("road: %d devices, %d counter channels each, %d status messages/s (%d changes/s), %d s measured\n",
                o.devices, o.channels, o.rate, o.rate * o.channels, o.seconds);
    std::printf("  devices built in                        %8.1f s\n", buildSeconds);
    std::printf("  revised publishing interval             %8.0f ms\n", subscriber.revisedInterval);
    std::printf("  value changes delivered per second      %8.0f\n", static_cast<double>(received) / elapsed);
    std::printf("  changes sent in the window              %8lld\n", static_cast<long long>(sentInWindow));
    std::printf("  changes delivered in the window         %8lld\n", static_cast<long long>(received));
    std::printf("  changes dropped (gaps in the counters)  %8lld\n", static_cast<long long>(tally.lost));
    std::printf("  device message to notification p50      %8.2f ms\n", p50);
    std::printf("  device message to notification p99      %8.2f ms\n", p99);
    std::printf("  server CPU                              %8.1f %% of one core\n", cpu);
    std::printf("  server peak RSS                         %8.1f MB\n", rss);
    const bool met = static_cast<double>(received) / elapsed >= 8000 * 0.98 && tally.lost == 0 && p99 < 20 && rss < 80;
    std::printf("  targets (8,000 changes/s, none dropped, p99 < 20 ms, RSS < 80 MB): %s\n", met ? "met" : "NOT met");
    result = 0;
  }
  if (!error.empty()) std::printf("road: %s\n", error.c_str());
  for (int fd : devices) ::close(fd);
  Finish(server);
  return result;
}


// ---------------------------------------------------------------------------
// Connect storm and burst

// Reads many items in one request each 500; their values (-1 for a bad one).
std::vector<int64_t> ReadAll(opcua::test::UaClient& client, const std::vector<std::string>& ids) {
  std::vector<int64_t> values;
  for (size_t first = 0; first < ids.size(); first += 500) {
    std::vector<opcua::ReadValueId> nodes;
    for (size_t i = first; i < std::min(ids.size(), first + 500); ++i) {
      opcua::ReadValueId r;
      r.nodeId = opcua::NodeId::String(1, ids[i]);
      nodes.push_back(r);
    }
    std::vector<opcua::DataValue> results;
    if (client.Read(nodes, results) != 0 || results.size() != nodes.size()) results.assign(nodes.size(), {});
    for (auto& r : results)
      values.push_back(opcua::status::IsBad(r.status) ? -1 : r.hasValue ? opcua::ScalarInt(r.value.scalar) : 0);
  }
  return values;
}

// storm: the devices connect within one second, each sends its configuration
// at once and a value message every second; every one must be made, with its
// items readable by a client, within 60 s.
int RunStorm(const Options& o, const std::string& self) {
  Child server;
  uint16_t uaPort = 0, tagPort = 0;
  if (!Launch(server, self, uaPort, tagPort) || uaPort == 0) {
    std::printf("storm: the server did not start\n");
    Finish(server);
    return 1;
  }
  const int n = o.stormDevices;
  const int channels = o.channels;
  std::vector<int> fds(static_cast<size_t>(n), -1);
  std::atomic<bool> stop{false};
  std::atomic<int> connected{0};
  const auto started = Clock::now();
  // The devices: device d connects at d/n s, then sends a value message each
  // second after its configuration.
  std::thread devices([&] {
    uint32_t counter = 0;
    int next = 0;
    auto nextRound = started + std::chrono::seconds(1);
    while (!stop) {
      const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
      for (; next < n && next <= static_cast<int>(elapsed * n); ++next) {
        const int fd = ConnectTo(tagPort);
        if (fd < 0) continue;
        fds[static_cast<size_t>(next)] = fd;
        SendAll(fd, NumberedMessage(next, 3, channels, 0));
        ++connected;
      }
      if (Clock::now() >= nextRound) {
        ++counter;
        for (int d = 0; d < next; ++d)
          if (fds[static_cast<size_t>(d)] >= 0) SendAll(fds[static_cast<size_t>(d)], NumberedMessage(d, 4, channels, counter));
        nextRound += std::chrono::seconds(1);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  // The server names its new devices JoltaA-01, -02, ... in the order it
  // makes them: the client follows that order.
  opcua::test::UaClient client;
  int made = 0;
  std::vector<double> madeAt;
  const auto deadline = started + std::chrono::seconds(90);
  if (!client.Connect(uaPort)) std::printf("storm: the client cannot connect\n");
  else {
    while (made < n && Clock::now() < deadline) {
      std::vector<std::string> ids;
      for (int d = made; d < std::min(n, made + 200); ++d) ids.push_back(DeviceName(d) + ".SysConnect-00");
      const auto values = ReadAll(client, ids);
      const double at = std::chrono::duration<double>(Clock::now() - started).count();
      int seen = 0;
      while (seen < static_cast<int>(values.size()) && values[static_cast<size_t>(seen)] >= 0) ++seen;
      for (int i = 0; i < seen; ++i) madeAt.push_back(at);
      made += seen;
      if (seen == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  const double lastMade = madeAt.empty() ? 0 : madeAt.back();
  // Every item of every device: channel 0 names the device behind the name.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::vector<std::string> ids;
  for (int d = 0; d < made; ++d)
    for (int c = 0; c < channels; ++c) ids.push_back(ItemId(d, c));
  const auto values = ReadAll(client, ids);
  std::vector<bool> found(static_cast<size_t>(n), false);
  int readable = 0, numbered = 0;
  for (int d = 0; d < made; ++d) {
    bool all = true;
    for (int c = 0; c < channels; ++c) all = all && values[static_cast<size_t>(d * channels + c)] >= 0;
    readable += all ? 1 : 0;
    const int64_t number = values[static_cast<size_t>(d * channels)];
    if (number >= 0 && number < n && !found[static_cast<size_t>(number)]) {
      found[static_cast<size_t>(number)] = true;
      ++numbered;
    }
  }
  client.Disconnect();
  stop = true;
  devices.join();
  const double rss = PeakRssMb(server.pid);
  std::printf("storm: %d devices of JoltaA (direct, plain framing) connecting within 1 s, one value message/s each, "
              "%d channels\n",
              n, channels);
  std::printf("  devices connected                       %8d\n", connected.load());
  std::printf("  devices made (SysConnect-00 readable)   %8d\n", made);
  std::printf("  last device made after                  %8.1f s\n", lastMade);
  std::printf("  devices with every item readable        %8d\n", readable);
  std::printf("  devices told apart by their values      %8d\n", numbered);
  std::printf("  server peak RSS                         %8.1f MB\n", rss);
  const bool met = made == n && readable == n && numbered == n && lastMade <= 60;
  std::printf("  target (every device made, items visible, within 60 s): %s\n", met ? "met" : "NOT met");
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  Finish(server);
  return met ? 0 : 1;
}

// burst: the devices, made one after the other, then send rate value
// messages per second each for the given seconds; afterwards every item's
// value at the client must be the device's last value.
int RunBurst(const Options& o, const std::string& self) {
  Child server;
  uint16_t uaPort = 0, tagPort = 0;
  if (!Launch(server, self, uaPort, tagPort) || uaPort == 0) {
    std::printf("burst: the server did not start\n");
    Finish(server);
    return 1;
  }
  const int n = o.burstDevices;
  const int channels = o.channels;
  std::vector<int> fds;
  std::string error;
  opcua::test::UaClient client;
  const auto buildStarted = Clock::now();
  if (!client.Connect(uaPort))
    error = "the client cannot connect";
  else
    error = BuildOneByOne(client, tagPort, n, channels, fds);
  const double buildSeconds = std::chrono::duration<double>(Clock::now() - buildStarted).count();
  int result = 1;
  if (error.empty()) {
    // One sender per 100 devices, each message raising its device's counter.
    std::vector<uint32_t> last(static_cast<size_t>(n), 0);
    std::atomic<int64_t> sent{0};
    const auto started = Clock::now();
    std::vector<std::thread> senders;
    for (int first = 0; first < n; first += 100) {
      senders.emplace_back([&, first] {
        const int end = std::min(n, first + 100);
        const int total = o.burstRate * o.burstSeconds;
        for (int round = 1; round <= total; ++round) {
          std::this_thread::sleep_until(started + std::chrono::microseconds(1000000LL * round / o.burstRate));
          for (int d = first; d < end; ++d) {
            SendAll(fds[static_cast<size_t>(d)], DeviceMessage(d, 4, channels, static_cast<uint32_t>(round)));
            last[static_cast<size_t>(d)] = static_cast<uint32_t>(round);
            ++sent;
          }
        }
      });
    }
    for (auto& t : senders) t.join();
    const double burstSeconds = std::chrono::duration<double>(Clock::now() - started).count();
    // Until every item shows its device's last value (or 60 s pass).
    std::vector<std::string> ids;
    for (int d = 0; d < n; ++d)
      for (int c = 0; c < channels; ++c) ids.push_back(ItemId(d, c));
    const auto settleStarted = Clock::now();
    int wrong = static_cast<int>(ids.size());
    while (wrong > 0 && Clock::now() - settleStarted < std::chrono::seconds(60)) {
      const auto values = ReadAll(client, ids);
      wrong = 0;
      for (size_t i = 0; i < ids.size(); ++i)
        wrong += values[i] == static_cast<int64_t>(last[i / static_cast<size_t>(channels)]) ? 0 : 1;
      if (wrong > 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    const double settle = std::chrono::duration<double>(Clock::now() - settleStarted).count();
    std::printf("burst: %d devices, %d channels each, %d value messages/s per device for %d s\n", n, channels,
                o.burstRate, o.burstSeconds);
    std::printf("  devices built in                        %8.1f s\n", buildSeconds);
    std::printf("  messages sent                           %8lld in %.1f s\n", static_cast<long long>(sent.load()),
                burstSeconds);
    std::printf("  value changes sent                      %8lld\n",
                static_cast<long long>(sent.load()) * channels);
    std::printf("  items read                              %8zu\n", ids.size());
    std::printf("  items not at the device's last value    %8d\n", wrong);
    std::printf("  all items at the last value after       %8.1f s\n", settle);
    std::printf("  server peak RSS                         %8.1f MB\n", PeakRssMb(server.pid));
    std::printf("  target (every item at its device's last value): %s\n", wrong == 0 ? "met" : "NOT met");
    result = wrong == 0 ? 0 : 1;
  } else {
    std::printf("burst: %s\n", error.c_str());
  }
  client.Disconnect();
  for (int fd : fds) ::close(fd);
  Finish(server);
  return result;
}

// ---------------------------------------------------------------------------
// Devices in lockstep

struct ServerStats {
  uint64_t merged = 0;        // publication updates merged since the start
  uint64_t peakQueue = 0;     // longest publication queue since the last look
  int64_t longestBusyUs = 0;  // longest stretch it was not empty, since the last look
};

// Asks the server (see Serve).
ServerStats StatsOf(Child& server, const std::string& statsPath) {
  std::filesystem::remove(statsPath);
  ServerStats stats;
  if (::write(server.input, "m", 1) != 1) return stats;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(statsPath) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::ifstream(statsPath) >> stats.merged >> stats.peakQueue >> stats.longestBusyUs;
  return stats;
}

struct Phase {
  Tally tally;
  int64_t produced = 0;      // value changes the devices sent
  uint64_t merged = 0;       // publication updates the server merged meanwhile
  uint64_t peakQueue = 0;    // the longest publication queue meanwhile
  double longestBusyMs = 0;  // the longest stretch it was not empty
  double cpu = 0;            // % of one core
};

// The first senders of the devices send rate messages a second each for the
// given seconds, all at the same moment; every message raises all counters
// of its device. Rounds slower than two publishing cycles are each shifted
// by a step of a sweep over one cycle (golden-ratio steps), so that they
// meet the cycle at every phase and the same phases in every run.
Phase RunPhase(Child& server, const std::string& statsPath, Subscriber& subscriber, const std::vector<int>& fds,
               std::vector<uint32_t>& counters, int senders, int rate, int seconds, int channels) {
  Phase phase;
  const auto cycle = std::chrono::milliseconds(kDefaultRateMs);
  const auto period = std::chrono::nanoseconds(1000000000LL / rate);
  const auto sweep = period >= 2 * cycle ? std::chrono::nanoseconds(cycle) : std::chrono::nanoseconds(0);
  const uint64_t mergedBefore = StatsOf(server, statsPath).merged;
  const double cpuBefore = CpuSeconds(server.pid);
  subscriber.Take();
  subscriber.BeginCounting();
  const auto started = Clock::now() + std::chrono::milliseconds(100);
  const int rounds = rate * seconds;
  for (int k = 0; k < rounds; ++k) {
    const double step = std::fmod(k * 0.6180339887498949, 1.0);
    std::this_thread::sleep_until(started + k * period +
                                  std::chrono::nanoseconds(static_cast<int64_t>(step * sweep.count())));
    for (int d = 0; d < senders; ++d) {
      SendAll(fds[static_cast<size_t>(d)], DeviceMessage(d, 4, channels, ++counters[static_cast<size_t>(d)]));
      phase.produced += channels;
    }
  }
  // The last round reaches the client within a few cycles.
  const auto settle = Clock::now() + std::chrono::seconds(5);
  while (subscriber.Received() < phase.produced && Clock::now() < settle)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(3 * cycle);
  subscriber.EndCounting();
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  phase.cpu = 100.0 * (CpuSeconds(server.pid) - cpuBefore) / elapsed;
  phase.tally = subscriber.Take();
  const ServerStats after = StatsOf(server, statsPath);
  phase.merged = after.merged - mergedBefore;
  phase.peakQueue = after.peakQueue;
  phase.longestBusyMs = static_cast<double>(after.longestBusyUs) / 1000.0;
  return phase;
}

// lockstep: at the program's default update rate and a client's 100 ms
// publishing interval, for each rate one device sends alone, then every
// device sends in lockstep, all in one server; latency from the device's
// message to the client's receipt, changes produced against delivered.
int RunLockstep(const Options& o, const std::string& self) {
  const std::string statsPath =
      (std::filesystem::temp_directory_path() / ("corvel-bench-merged-" + std::to_string(::getpid()))).string();
  Child server;
  uint16_t uaPort = 0, tagPort = 0;
  if (!Launch(server, self, uaPort, tagPort, {"--rate", std::to_string(kDefaultRateMs), "--stats", statsPath}) ||
      uaPort == 0) {
    std::printf("lockstep: the server did not start\n");
    Finish(server);
    return 1;
  }
  Options so = o;
  so.devices = o.lockstepDevices;
  so.channels = o.channelsGiven ? o.channels : 12;
  so.interval = kDefaultRateMs;
  const int n = so.devices;
  std::vector<int> fds;
  opcua::test::UaClient probe;
  const auto buildStarted = Clock::now();
  std::string error = probe.Connect(uaPort) ? BuildOneByOne(probe, tagPort, n, so.channels, fds)
                                            : std::string("the probe cannot connect");
  probe.Disconnect();
  const double buildSeconds = std::chrono::duration<double>(Clock::now() - buildStarted).count();
  Subscriber subscriber(so, uaPort);
  int result = 1;
  if (error.empty() && subscriber.Start(error)) {
    result = 0;
    std::printf(
        "lockstep: %d devices of JoltaA, %d counter channels each, server update rate %u ms, publishing "
        "interval %.0f ms, item queue %u, %d s per phase\n",
        n, so.channels, kDefaultRateMs, subscriber.revisedInterval, kItemQueueSize, o.lockstepSeconds);
    std::printf("  devices built in                        %8.1f s\n", buildSeconds);
    // The first value of every item comes with the subscription.
    subscriber.BeginCounting();
    const auto settle = Clock::now() + std::chrono::seconds(30);
    while (subscriber.Received() < static_cast<int64_t>(n) * so.channels && Clock::now() < settle)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    subscriber.EndCounting();
    std::vector<uint32_t> counters(fds.size(), 0);
    for (int rate : o.lockstepRates) {
      Phase one = RunPhase(server, statsPath, subscriber, fds, counters, 1, rate, o.lockstepSeconds, so.channels);
      Phase all = RunPhase(server, statsPath, subscriber, fds, counters, n, rate, o.lockstepSeconds, so.channels);
      std::printf("  %d message%s/s per device                %11s %13d devices\n", rate, rate == 1 ? "" : "s",
                  "1 device", n);
      auto row = [&](const char* what, long long a, long long b) {
        std::printf("    %-38s %10lld %20lld\n", what, a, b);
      };
      row("changes produced", one.produced, all.produced);
      row("changes delivered", one.tally.received, all.tally.received);
      row("changes lost (gaps in the counters)", one.tally.lost, all.tally.lost);
      row("values after an item queue overflow", one.tally.overflowed, all.tally.overflowed);
      row("updates merged by the server", static_cast<long long>(one.merged), static_cast<long long>(all.merged));
      row("longest publication queue", static_cast<long long>(one.peakQueue), static_cast<long long>(all.peakQueue));
      std::printf("    %-38s %7.1f ms %17.1f ms\n", "longest time the queue was not empty", one.longestBusyMs,
                  all.longestBusyMs);
      const double p50one = Percentile(one.tally.latencies, 0.50), p50all = Percentile(all.tally.latencies, 0.50);
      const double p99one = Percentile(one.tally.latencies, 0.99), p99all = Percentile(all.tally.latencies, 0.99);
      std::printf("    %-38s %7.1f ms %17.1f ms\n", "device message to client p50", p50one, p50all);
      std::printf("    %-38s %7.1f ms %17.1f ms\n", "device message to client p99", p99one, p99all);
      std::printf("    %-38s %7.1f ms %17.1f ms\n", "device message to layer update p50",
                  Percentile(one.tally.toLayer, 0.50), Percentile(all.tally.toLayer, 0.50));
      std::printf("    %-38s %7.1f ms %17.1f ms\n", "device message to layer update p99",
                  Percentile(one.tally.toLayer, 0.99), Percentile(all.tally.toLayer, 0.99));
      std::printf("    %-38s %8.1f %% %18.1f %%\n", "server CPU (of one core)", one.cpu, all.cpu);
      const bool whole = all.tally.lost == 0 && all.merged == 0 && all.tally.received == all.produced &&
                         one.tally.lost == 0 && one.merged == 0 && one.tally.received == one.produced;
      std::printf("    target (every change delivered, none merged): %s\n", whole ? "met" : "NOT met");
      if (rate == 1) {
        const bool close = p99all <= p99one + 20;
        std::printf("    target (%d devices' p99 within 20 ms of one device's): %s\n", n, close ? "met" : "NOT met");
        result |= close ? 0 : 1;
      }
      result |= whole ? 0 : 1;
    }
    subscriber.Stop();
    std::printf("  server peak RSS                         %8.1f MB\n", PeakRssMb(server.pid));
  }
  if (!error.empty()) std::printf("lockstep: %s\n", error.c_str());
  for (int fd : fds) ::close(fd);
  Finish(server);
  std::filesystem::remove(statsPath);
  return result;
}

// ---------------------------------------------------------------------------
// Framing and dispatch alone

class NullSender : public IConnectionSender {
 public:
  std::string RemoteAddress() const override { return "127.0.0.1"; }
  bool IsConnected() const override { return true; }
  SendResult Send(const uint8_t*, size_t) override { return SendResult::kSent; }
  void Close() override {}
};

int RunMicro(const Options& o) {
  const std::string home = MakeHome();
  gTestMode = 1;
  gEnableSystemLog = 0;
  int result = 0;
  {
    CIODEVLIST list(nullptr);
    std::vector<std::unique_ptr<CSOCKETMSG>> connections;
    std::vector<std::vector<uint8_t>> streams;
    auto sender = std::make_shared<NullSender>();
    // Known, active devices whose workers take nothing (not configured):
    // every message is framed, routed, bound and queued, and a full queue
    // drops its oldest waiting one, as the program does.
    constexpr int kPerRead = 2400 / 132;
    for (int d = 0; d < o.devices; ++d) {
      uint8_t mac[6];
      Mac(d, mac);
      auto device = list.AddDevice(DeviceName(d), "JoltaA", "127.0.0.1", mac, nullptr, 0, SERIES_JOLTA);
      if (!device) {
        std::printf("micro: the device could not be made (JoltaA.so beside the program?)\n");
        result = 1;
        break;
      }
      device->m_bRegistered = 1;
      device->m_nProtocolVer = PROTOCOL_PLAIN;
      device->Start("127.0.0.1", 502, 0, 0, 0, 100, 3000);
      device->m_bActive = 1;
      connections.push_back(std::make_unique<CSOCKETMSG>(&list, sender));
      std::vector<uint8_t> stream;
      for (int m = 0; m < kPerRead; ++m) {
        auto message = DeviceMessage(d, 4, o.channels, static_cast<uint32_t>(m));
        stream.insert(stream.end(), message.begin(), message.end());
      }
      streams.push_back(std::move(stream));
    }
    if (result == 0) {
      const double cpuBefore = CpuSeconds(::getpid());
      const auto started = Clock::now();
      for (int r = 0; r < o.microRounds; ++r)
        for (size_t d = 0; d < connections.size(); ++d)
          if (connections[d]->SetParam(streams[d].data(), static_cast<int>(streams[d].size())) != 1) {
            std::printf("micro: a message was refused\n");
            result = 1;
          }
      const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
      const double cpu = CpuSeconds(::getpid()) - cpuBefore;
      const double messages = static_cast<double>(o.microRounds) * static_cast<double>(connections.size()) * kPerRead;
      std::printf("framing and dispatch: %d devices, %.0f messages of 132 bytes in reads of %d bytes\n", o.devices,
                  messages, kPerRead * 132);
      std::printf("  messages per second (one thread)        %8.0f\n", messages / elapsed);
      std::printf("  messages per CPU second                 %8.0f\n", messages / cpu);
      std::printf("  target (>= 100,000 messages/s per core): %s\n", messages / cpu >= 100000 ? "met" : "NOT met");
    }
    connections.clear();
  }
  std::filesystem::remove_all(home);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ::signal(SIGPIPE, SIG_IGN);
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--serve") return Serve(std::vector<std::string>(argv + i + 1, argv + argc));
    if (a == "--storm") {
      o.storm = true;
    } else if (a == "--burst") {
      o.burst = true;
    } else if (a == "--lockstep") {
      o.lockstep = true;
    } else if (a == "--lockstep-rates" && i + 1 < argc) {
      o.lockstepRates.clear();
      std::istringstream list(argv[++i]);
      for (std::string rate; std::getline(list, rate, ',');)
        if (std::atoi(rate.c_str()) > 0) o.lockstepRates.push_back(std::atoi(rate.c_str()));
    } else if (a == "--no-road") {
      o.road = false;
    } else if (a == "--no-micro") {
      o.micro = false;
    } else if (i + 1 < argc) {
      const double value = std::atof(argv[++i]);
      if (a == "--devices") o.devices = static_cast<int>(value);
      if (a == "--channels") {
        o.channels = std::clamp(static_cast<int>(value), 1, 12);
        o.channelsGiven = true;
      }
      if (a == "--rate") o.rate = static_cast<int>(value);
      if (a == "--seconds") o.seconds = static_cast<int>(value);
      if (a == "--interval") o.interval = value;
      if (a == "--micro-rounds") o.microRounds = static_cast<int>(value);
      if (a == "--storm-devices") o.stormDevices = static_cast<int>(value);
      if (a == "--burst-devices") o.burstDevices = static_cast<int>(value);
      if (a == "--burst-rate") o.burstRate = static_cast<int>(value);
      if (a == "--burst-seconds") o.burstSeconds = static_cast<int>(value);
      if (a == "--lockstep-devices") o.lockstepDevices = std::max(1, static_cast<int>(value));
      if (a == "--lockstep-seconds") o.lockstepSeconds = std::max(1, static_cast<int>(value));
    }
  }
  std::string self = "/proc/self/exe";
  char path[4096] = {};
  if (::readlink(self.c_str(), path, sizeof path - 1) > 0) self = path;
  std::printf("active-tag benchmark, %u cores\n", std::thread::hardware_concurrency());
  int result = 0;
  if (o.storm || o.burst || o.lockstep) {
    if (o.storm) result |= RunStorm(o, self);
    if (o.burst) result |= RunBurst(o, self);
    if (o.lockstep) result |= RunLockstep(o, self);
    return result;
  }
  if (o.micro) result |= RunMicro(o);
  if (o.road) result |= RunRoad(o, self);
  return result;
}
