// How fast the program builds a fleet of new devices. The CORVELOPC
// executable runs in a home of its own with its real plug-ins and default
// settings; the benchmark plays the units:
//
// - cellular: units of the model PardoA (plain framing, type code 22). Each
//   opens its link to the gateway slave port 9500, registers there, pushes
//   its configuration to the active-tag port once the gateway acknowledged
//   the registration, and answers over its link every Modbus request the
//   plug-in sends through the gateway master port. Some units send their
//   configuration first and register half a second later, as a unit whose
//   two connections race does.
// - direct: units of the model JoltaA (type code 1), each on a loopback
//   address of its own: it pushes its configuration from that address and
//   answers the plug-in's Modbus requests on port 502 of it.
//
// The units connect within one second. An OPC UA client reads the
// connection item of every device the server names (PardoA-01, -02, ... in
// the order it builds them) until all exist; the figure is the time from the
// first connection to the last device built.
//
//   bench_gateway_fleet [--cellular 200] [--config-first 50] [--direct 1000] [--deadline 120]
//
// --cellular 0 or --direct 0 leaves that fleet out. The program binds the
// fixed port 9500 and the units port 502 of their addresses: run it in a
// network namespace of its own (README).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchChild.h"
#include "JoltaMessages.h"
#include "ServerProcess.h"
#include "TempHome.h"
#include "UaClient.h"
#include "base/RegSettings.h"
#include "opcua/StatusCodes.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
using corvel_test::JoltaChannels;
using corvel_test::JoltaHeader;

struct Options {
  int cellular = 200;
  int configFirst = 50;  // cellular units that send their configuration before they register
  int direct = 1000;
  int deadline = 120;  // seconds a fleet is given
};

const std::string kSystemKey = "SOFTWARE\\VANDREL\\CorvelOPC\\System";
constexpr uint16_t kSlavePort = 9500;
constexpr uint16_t kDirectModbusPort = 502;
constexpr auto kConnectSpread = std::chrono::seconds(1);
constexpr auto kRegistrationLag = std::chrono::milliseconds(500);
constexpr auto kProbeInterval = std::chrono::milliseconds(100);
constexpr const char kAck[] = "quillon";
constexpr size_t kAckLength = 7;
constexpr size_t kMbapLength = 7;

// The two models as the shipped module table has them. A unit enables a few
// channels of each half (inputs, outputs): the program makes at most 5000
// items, and a thousand devices with every channel on would pass that.
struct Model {
  const char* name;
  uint8_t typeCode;
  uint16_t productId;
  int channels;  // in the configuration message, inputs first
  int inputs;
  int enabledPerHalf;
};
constexpr Model kPardoA{"PardoA", 22, 0x9535, 24, 12, 2};
constexpr Model kJoltaA{"JoltaA", 1, 0x7535, 20, 12, 1};

// ---------------------------------------------------------------------------
// The units

// 00-0D-E0-9k-ii-ii: k the fleet (0 cellular, 1 direct), i the unit.
void UnitMac(int kind, int index, uint8_t out[6]) {
  const uint8_t mac[6] = {0x00, 0x0D, 0xE0, 0x90, 0, 0};
  std::memcpy(out, mac, 6);
  out[3] = static_cast<uint8_t>(out[3] + kind);
  out[4] = static_cast<uint8_t>(index >> 8);
  out[5] = static_cast<uint8_t>(index);
}

// 127.0.1.1, 127.0.1.2, ... 250 to a block.
std::string DirectAddress(int index) {
  return "127.0." + std::to_string(1 + index / 250) + "." + std::to_string(1 + index % 250);
}

Bytes ConfigMessage(const Model& model, const uint8_t mac[6]) {
  JoltaHeader h;
  h.typeCode = model.typeCode;
  h.msgType = 3;
  h.subType = 0;  // no heartbeat supervision: the units stay silent afterwards
  std::memcpy(h.mac, mac, 6);
  auto ch = JoltaChannels::Sized(static_cast<size_t>(model.channels));
  for (int c = 0; c < model.channels; ++c) {
    const bool input = c < model.inputs;
    const int inHalf = input ? c : c - model.inputs;
    ch.Channel(c, input ? 0 : 1, inHalf < model.enabledPerHalf, 0);
  }
  return corvel_test::MakeJoltaPlain(h, ch);
}

Bytes RegistrationFrame(uint16_t productId, const uint8_t mac[6]) {
  Bytes frame = {'D', 'A', 'C', '?', 1, 0, static_cast<uint8_t>(productId), static_cast<uint8_t>(productId >> 8)};
  frame.insert(frame.end(), mac, mac + 6);
  frame.resize(19, 0);
  uint8_t sum = 0;
  for (size_t i = 0; i + 1 < frame.size(); ++i) sum = static_cast<uint8_t>(sum + frame[i]);
  frame.back() = static_cast<uint8_t>(0x100 - sum);
  return frame;
}

// The answer of a register map that holds zeros: reads get zeros, writes
// their echo, anything else an exception.
Bytes ModbusAnswer(const uint8_t* request, size_t length) {
  Bytes answer(request, request + kMbapLength);
  const uint8_t function = request[kMbapLength];
  const auto word = [&](size_t at) { return static_cast<uint16_t>(request[at] << 8 | request[at + 1]); };
  switch (function) {
    case 1:
    case 2:
    case 3:
    case 4: {
      const uint16_t quantity = word(kMbapLength + 3);
      const size_t bytes = function <= 2 ? (quantity + 7u) / 8u : 2u * quantity;
      answer.push_back(function);
      answer.push_back(static_cast<uint8_t>(bytes));
      answer.resize(answer.size() + bytes, 0);
      break;
    }
    case 5:
    case 6:
      return Bytes(request, request + length);
    case 15:
    case 16:
      answer.insert(answer.end(), request + kMbapLength, request + kMbapLength + 5);
      break;
    default:
      answer.push_back(static_cast<uint8_t>(function | 0x80));
      answer.push_back(1);
  }
  const size_t following = answer.size() - 6;
  answer[4] = static_cast<uint8_t>(following >> 8);
  answer[5] = static_cast<uint8_t>(following);
  return answer;
}

// Every unit of one fleet, on one thread with one epoll set.
class Fleet {
 public:
  Fleet(const Model& model, bool cellular, int count, int configFirst, uint16_t tagPort)
      : m_model(model), m_cellular(cellular), m_tagPort(tagPort), m_units(static_cast<size_t>(count)) {
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    const int step = configFirst > 0 ? std::max(1, count / configFirst) : 0;
    for (int i = 0; i < count; ++i) {
      Unit& u = m_units[static_cast<size_t>(i)];
      u.index = i;
      UnitMac(cellular ? 0 : 1, i, u.mac);
      u.configFirst = cellular && step > 0 && i % step == 0 && i / step < configFirst;
      if (!cellular) u.address = DirectAddress(i);
    }
  }
  ~Fleet() {
    Stop();
    for (auto& [fd, c] : m_conns) ::close(fd);
    ::close(m_epoll);
  }

  // Direct units listen before anything connects; false when an address
  // cannot be bound.
  bool Listen(std::string& error) {
    for (Unit& u : m_units) {
      if (m_cellular) continue;
      const int fd = Socket(u.address, kDirectModbusPort);
      if (fd < 0 || ::listen(fd, 16) != 0) {
        error = "cannot listen on " + u.address + ":502 (run it as root in its own network namespace)";
        if (fd >= 0) ::close(fd);
        return false;
      }
      Add(fd, Conn{&u, Role::kListen}, EPOLLIN);
    }
    return true;
  }

  void Start() {
    m_started = Clock::now();
    m_thread = std::thread([this] { Run(); });
  }
  void Stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }

  Clock::time_point Started() const { return m_started; }
  // Milliseconds from a probe's registration to the gateway's
  // acknowledgement; read once the fleet has stopped.
  std::vector<float>& ProbeLatencies() { return m_probeLatencies; }
  int Connected() const { return m_connected.load(); }
  long Requests() const { return m_requests.load(); }

 private:
  // kProbe: a registration on the slave port that only waits for its
  // acknowledgement, which the main thread sends: how long the main thread
  // keeps a connection waiting while the fleet is built.
  enum class Role { kLink, kTag, kListen, kModbus, kProbe };
  struct Unit {
    int index = 0;
    uint8_t mac[6] = {};
    std::string address;  // direct units
    bool configFirst = false;
    bool started = false;
    bool registered = false;
    bool configSent = false;
    Clock::time_point registerAt = Clock::time_point::max();
  };
  struct Conn {
    Conn() = default;
    Conn(Unit* u, Role r) : unit(u), role(r) {}
    Unit* unit = nullptr;
    Role role = Role::kTag;
    Bytes in;
    Bytes out;  // waiting for the connection to be made
    bool connecting = false;
    Clock::time_point probeSent{};
  };

  // A non-blocking TCP socket, bound to address and localPort when an
  // address is given.
  static int Socket(const std::string& address, uint16_t localPort) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!address.empty()) {
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_port = htons(localPort);
      ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return -1;
      }
    }
    return fd;
  }

  void Add(int fd, Conn conn, uint32_t events) {
    m_conns[fd] = std::move(conn);
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev);
  }

  void Drop(int fd) {
    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    m_conns.erase(fd);
  }

  // Connects to a port of the server and sends bytes once connected.
  void ConnectAndSend(Unit& u, Role role, uint16_t port, Bytes bytes) {
    const int fd = Socket(m_cellular ? std::string() : u.address, 0);
    if (fd < 0) return;
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Conn c{&u, role};
    c.out = std::move(bytes);
    c.connecting = ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0;
    if (c.connecting && errno != EINPROGRESS) {
      ::close(fd);
      return;
    }
    const bool connecting = c.connecting;
    Add(fd, std::move(c), connecting ? EPOLLOUT : EPOLLIN);
    if (!connecting) Flush(fd);
  }

  void Flush(int fd) {
    Conn& c = m_conns[fd];
    if (!c.out.empty()) {
      [[maybe_unused]] ssize_t sent = ::send(fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      c.out.clear();
    }
  }

  void SendConfig(Unit& u) {
    if (u.configSent) return;
    u.configSent = true;
    ConnectAndSend(u, Role::kTag, m_tagPort, ConfigMessage(m_model, u.mac));
  }

  void Register(Unit& u) {
    if (u.registered) return;
    u.registered = true;
    ConnectAndSend(u, Role::kLink, kSlavePort, RegistrationFrame(m_model.productId, u.mac));
  }

  void Probe(Clock::time_point now) {
    if (now < m_nextProbe) return;
    m_nextProbe = now + kProbeInterval;
    const int fd = Socket(std::string(), 0);
    if (fd < 0) return;
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(kSlavePort);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 && errno != EINPROGRESS) {
      ::close(fd);
      return;
    }
    uint8_t mac[6];
    UnitMac(0x0F, m_probes++, mac);
    Conn c(nullptr, Role::kProbe);
    c.out = RegistrationFrame(0x9535, mac);
    c.connecting = true;
    c.probeSent = now;
    Add(fd, std::move(c), EPOLLOUT);
  }

  // What is due at now: units that start, late registrations.
  void RunSchedule(Clock::time_point now) {
    const double elapsed = std::chrono::duration<double>(now - m_started).count();
    const double spread = std::chrono::duration<double>(kConnectSpread).count();
    const int due = std::min(static_cast<int>(m_units.size()),
                             static_cast<int>(elapsed / spread * static_cast<double>(m_units.size())) + 1);
    for (; m_next < due; ++m_next) {
      Unit& u = m_units[static_cast<size_t>(m_next)];
      u.started = true;
      ++m_connected;
      if (!m_cellular) {
        SendConfig(u);
      } else if (u.configFirst) {
        SendConfig(u);
        u.registerAt = now + kRegistrationLag;
      } else {
        Register(u);  // the configuration follows the gateway's acknowledgement
      }
    }
    for (int i = 0; i < m_next; ++i) {
      Unit& u = m_units[static_cast<size_t>(i)];
      if (!u.registered && now >= u.registerAt) Register(u);
    }
  }

  // Modbus requests in the stream: each gets its answer.
  void Answer(int fd, Conn& c) {
    if (c.role == Role::kLink && !c.in.empty() && c.in[0] == static_cast<uint8_t>(kAck[0])) {
      if (c.in.size() < kAckLength) return;
      if (std::memcmp(c.in.data(), kAck, kAckLength) == 0) {
        c.in.erase(c.in.begin(), c.in.begin() + kAckLength);
        SendConfig(*c.unit);
      }
    }
    while (c.in.size() >= kMbapLength + 1) {
      const size_t length = 6u + static_cast<size_t>(c.in[4] << 8 | c.in[5]);
      if (length < kMbapLength + 1 || length > 260) {
        c.in.clear();
        return;
      }
      if (c.in.size() < length) return;
      const Bytes answer = ModbusAnswer(c.in.data(), length);
      [[maybe_unused]] ssize_t sent = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      ++m_requests;
      c.in.erase(c.in.begin(), c.in.begin() + static_cast<ptrdiff_t>(length));
    }
  }

  void Run() {
    uint8_t buffer[4096];
    while (!m_stop) {
      RunSchedule(Clock::now());
      Probe(Clock::now());
      epoll_event events[256];
      const int n = ::epoll_wait(m_epoll, events, 256, 2);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        auto it = m_conns.find(fd);
        if (it == m_conns.end()) continue;
        Conn& c = it->second;
        if (c.role == Role::kListen) {
          for (;;) {
            const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (client < 0) break;
            int one = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            Add(client, Conn{c.unit, Role::kModbus}, EPOLLIN);
          }
          continue;
        }
        if (c.connecting) {
          int error = 0;
          socklen_t size = sizeof error;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
          if (error != 0) {
            Drop(fd);
            continue;
          }
          c.connecting = false;
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.fd = fd;
          ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &ev);
          Flush(fd);
          continue;
        }
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
          if (got < 0 && errno == EAGAIN) continue;
          Drop(fd);
          continue;
        }
        // The active-tag port's acknowledgements are of no interest.
        if (c.role == Role::kTag) continue;
        if (c.role == Role::kProbe) {
          c.in.insert(c.in.end(), buffer, buffer + got);
          if (c.in.size() < kAckLength) continue;
          m_probeLatencies.push_back(
              static_cast<float>(std::chrono::duration<double, std::milli>(Clock::now() - c.probeSent).count()));
          Drop(fd);
          continue;
        }
        c.in.insert(c.in.end(), buffer, buffer + got);
        Answer(fd, c);
      }
    }
  }

  const Model& m_model;
  const bool m_cellular;
  const uint16_t m_tagPort;
  std::vector<Unit> m_units;
  std::map<int, Conn> m_conns;
  int m_epoll = -1;
  int m_next = 0;
  Clock::time_point m_started;
  std::atomic<int> m_connected{0};
  std::atomic<long> m_requests{0};
  Clock::time_point m_nextProbe{};
  int m_probes = 0;
  std::vector<float> m_probeLatencies;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// ---------------------------------------------------------------------------
// The client's view

std::string DeviceName(const Model& model, int number) {
  char name[32];
  std::snprintf(name, sizeof name, "%s-%.2d", model.name, number);
  return name;
}

// Which of the items can be read with a good or uncertain status.
std::vector<bool> Readable(opcua::test::UaClient& client, const std::vector<std::string>& ids) {
  std::vector<bool> readable;
  constexpr size_t kBatch = 500;
  for (size_t first = 0; first < ids.size(); first += kBatch) {
    std::vector<opcua::ReadValueId> nodes(std::min(kBatch, ids.size() - first));
    for (size_t i = 0; i < nodes.size(); ++i) nodes[i].nodeId = opcua::NodeId::String(1, ids[first + i]);
    std::vector<opcua::DataValue> results;
    const bool ok = client.Read(nodes, results) == 0 && results.size() == nodes.size();
    for (size_t i = 0; i < nodes.size(); ++i) readable.push_back(ok && !opcua::status::IsBad(results[i].status));
  }
  return readable;
}

std::string SourceDir() {
#ifdef CORVEL_SOURCE_DIR
  return CORVEL_SOURCE_DIR;
#else
  return ".";
#endif
}

std::string ShippedIni() {
  std::ifstream in(SourceDir() + "/deploy/home/CORVELOPC.ini");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int RunFleet(const Model& model, bool cellular, int count, int configFirst, const Options& o) {
  corvel_test::TempHome home;
  home.Write("CORVELOPC.ini", ShippedIni());
  const int tagPort = corvel_test::FreePort();
  const int masterPort = corvel_test::FreePort();
  const int opcPort = corvel_test::FreePort();
  RegWriteInt(kSystemKey, "Active Tag Port", tagPort);
  // Direct units are reached on port 502, where the gateway master listens
  // by default: it moves away.
  RegWriteInt(kSystemKey, "Tulmar&Vexo Port", masterPort);
  RegWriteInt(kSystemKey, "OPC UA Port", opcPort);

  corvel_test::ServerProcess server;
  if (!server.Start(home.Path()) ||
      !server.WaitForListening({tagPort, masterPort, kSlavePort, opcPort}, std::chrono::seconds(60))) {
    std::printf("the program did not start:\n%s\n", server.Output().c_str());
    return 1;
  }
  Fleet fleet(model, cellular, count, configFirst, static_cast<uint16_t>(tagPort));
  std::string error;
  opcua::test::UaClient client;
  if (!fleet.Listen(error) || !client.Connect(static_cast<uint16_t>(opcPort))) {
    std::printf("fleet: %s\n", error.empty() ? "the client cannot connect" : error.c_str());
    server.Signal(SIGTERM);
    server.WaitExit();
    return 1;
  }

  std::vector<std::string> ids;
  for (int d = 1; d <= count; ++d) ids.push_back(DeviceName(model, d) + ".SysConnect-00");
  std::vector<double> builtAt;  // seconds after the first connection, in the order seen
  std::vector<bool> seen(ids.size(), false);
  const double cpuBefore = bench::CpuSeconds(server.Pid());
  fleet.Start();
  const auto deadline = fleet.Started() + std::chrono::seconds(o.deadline);
  while (static_cast<int>(builtAt.size()) < count && Clock::now() < deadline) {
    std::vector<std::string> missing;
    std::vector<size_t> where;
    for (size_t i = 0; i < ids.size(); ++i)
      if (!seen[i]) {
        missing.push_back(ids[i]);
        where.push_back(i);
      }
    const auto readable = Readable(client, missing);
    const double at = std::chrono::duration<double>(Clock::now() - fleet.Started()).count();
    for (size_t k = 0; k < readable.size(); ++k)
      if (readable[k]) {
        seen[where[k]] = true;
        builtAt.push_back(at);
      }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - fleet.Started()).count();
  const double cpu = 100.0 * (bench::CpuSeconds(server.Pid()) - cpuBefore) / elapsed;
  const double rss = bench::PeakRssMb(server.Pid());
  fleet.Stop();
  const auto within = [&](double seconds) {
    return std::count_if(builtAt.begin(), builtAt.end(), [&](double t) { return t <= seconds; });
  };
  const double last = builtAt.empty() ? 0 : builtAt.back();
  const int built = static_cast<int>(builtAt.size());

  if (cellular)
    std::printf(
        "cellular: %d units of %s through the gateway connecting within 1 s, %d of them sending their "
        "configuration %lld ms before they register\n",
        count, model.name, configFirst, static_cast<long long>(kRegistrationLag.count()));
  else
    std::printf("direct: %d units of %s, each on its own loopback address, connecting within 1 s\n", count, model.name);
  std::printf("  units connected                          %8d\n", fleet.Connected());
  std::printf("  devices built within %4d s              %8d\n", o.deadline, built);
  std::printf("  devices built within 10 s, 30 s, 60 s    %4ld %4ld %4ld\n", static_cast<long>(within(10)),
              static_cast<long>(within(30)), static_cast<long>(within(60)));
  std::printf("  last device built after                  %8.1f s\n", last);
  std::printf("  Modbus requests answered per unit        %8.1f\n",
              static_cast<double>(fleet.Requests()) / std::max(1, count));
  auto& probes = fleet.ProbeLatencies();
  std::printf("  main thread: registration acknowledged   p50 %.1f  p99 %.1f  max %.1f ms (%zu probes)\n",
              bench::Percentile(probes, 0.5), bench::Percentile(probes, 0.99), bench::Percentile(probes, 1.0),
              probes.size());
  std::printf("  server CPU                               %8.1f %% of one core\n", cpu);
  std::printf("  server peak RSS                          %8.1f MB\n", rss);
  const bool met = built == count && last <= 60;
  std::printf("  target (every unit built within 60 s of connecting): %s\n", met ? "met" : "NOT met");

  client.Disconnect();
  server.Signal(SIGTERM);
  if (server.WaitExit(std::chrono::seconds(120)) != 0) std::printf("the program did not end cleanly\n");
  return met ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ::signal(SIGPIPE, SIG_IGN);
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (a == "--cellular") o.cellular = value;
    if (a == "--config-first") o.configFirst = value;
    if (a == "--direct") o.direct = value;
    if (a == "--deadline") o.deadline = value;
  }
  // Two connections per unit and one per plug-in session.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  // The program and its plug-ins lie beside the benchmark.
  if (std::getenv("CORVEL_PROGRAM_DIR") == nullptr) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
    ::setenv("CORVEL_PROGRAM_DIR", self.c_str(), 1);
  }
  std::printf("fleet benchmark, %u cores\n", std::thread::hardware_concurrency());
  int result = 0;
  if (o.cellular > 0) result |= RunFleet(kPardoA, true, o.cellular, std::min(o.configFirst, o.cellular), o);
  if (o.direct > 0) result |= RunFleet(kJoltaA, false, o.direct, 0, o);
  return result;
}
