// Connection flood on every port of the CORVELOPC executable: the program is
// started with the usual soft open-file limit of 1024, then this program
// opens 1500 idle connections to each of its five TCP ports (OPC UA, active
// tag, gateway master, gateway slave 9500, command port 9300) that never
// send a byte, and holds them. With all of them open it measures how long a
// newcomer takes to be served on each port:
//
// - an OPC UA client: Hello and OpenSecureChannel answered,
// - a name-tag device on the active-tag port: Device Info acknowledged,
// - a cellular device on 9500 that registers, read through the master port
//   by its MAC,
// - the command port: command 1 counts that device.
//
//   opcua_flood_bench [--idle 1500]
//
// It binds the fixed ports 9500 and 9300: run it in a network namespace of
// its own (README.md).

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "GatewayTestKit.h"
#include "ServerProcess.h"
#include "TempHome.h"
#include "UaClient.h"
#include "nametag/RtuFrame.h"

namespace {

using Clock = std::chrono::steady_clock;
using gateway_test::Bytes;

constexpr int kSlavePort = 9500;
constexpr int kCommandPort = 9300;
constexpr rlim_t kProgramSoftLimit = 1024;
const Bytes kCellularMac = {0x00, 0x0D, 0xE0, 0x70, 0x0F, 0x01};
constexpr uint16_t kCellularModel = 0x9536;
constexpr uint16_t kRegisterValue = 4321;
constexpr std::chrono::seconds kPatience{10};

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// An idle connection; -1 when the port takes none within the time (the
// newcomers use the gateway tests' client).
int ConnectIdle(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval timeout{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Idle connections the server has not closed (bytes it sent, such as the
// gateway's probe, do not count as closed).
int StillOpen(const std::vector<int>& fds) {
  int open = 0;
  for (int fd : fds) {
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) ++open;
  }
  return open;
}

// ---- The newcomers ----

bool OpcClient(int port) {
  opcua::test::UaClient client;
  return client.ConnectTcp(static_cast<uint16_t>(port)) && client.OpenChannel();
}

// Device Info of a name-tag device, acknowledged by the server.
bool NameTagDevice(int port) {
  const std::string name = "flood";
  Bytes payload = {0x00, 0x0D, 0xE0, 0x71, 0x0F, 0x02, 127, 0, 0, 1, static_cast<uint8_t>(name.size())};
  payload.insert(payload.end(), name.begin(), name.end());
  payload.insert(payload.end(), {60, 0, 0, 0});  // heartbeat period
  RTU_PROTOCOL::HEADER header;
  header.length = static_cast<uint16_t>(payload.size() + RTU_PROTOCOL::kLengthFieldBase);
  header.function = RTU_PROTOCOL::FC_DEVICE_INFO;
  Bytes frame(RTU_PROTOCOL::kHeaderSize + payload.size() + RTU_PROTOCOL::kCrcSize);
  header.WriteTo(frame.data());
  std::memcpy(frame.data() + RTU_PROTOCOL::kHeaderSize, payload.data(), payload.size());
  RTU_PROTOCOL::ComputeFrameCrc(frame.data(), frame.size());
  gateway_test::RawClient device(port);
  if (!device.Send(frame)) return false;
  const Bytes reply = device.ReceivePumping(RTU_PROTOCOL::kHeaderSize, kPatience);
  return reply.size() == RTU_PROTOCOL::kHeaderSize && std::memcmp(reply.data(), "DAC?", 4) == 0 &&
         (reply[10] | reply[11] << 8) == RTU_PROTOCOL::FC_ACK;
}

// A cellular device on the slave port: registers, then answers every
// forwarded read of one register with kRegisterValue. Its connection lives
// as long as the object.
class CellularDevice {
 public:
  CellularDevice() : m_device(kSlavePort) {
    m_registered = m_device.Send(gateway_test::RegistrationFrame(kCellularModel, kCellularMac)) &&
                   m_device.ReceivePumping(7, kPatience) == Bytes{'q', 'u', 'i', 'l', 'l', 'o', 'n'};
    if (m_registered) m_thread = std::thread([this] { Serve(); });
  }
  ~CellularDevice() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  bool Registered() const { return m_registered; }

 private:
  void Serve() {
    while (!m_stop) {
      const Bytes request = m_device.ReceivePumping(7, std::chrono::milliseconds(100));
      if (request.size() < 7) continue;
      const size_t rest = static_cast<size_t>(request[4] << 8 | request[5]) - 1;
      const Bytes pdu = m_device.ReceivePumping(rest, kPatience);
      if (pdu.size() != rest || pdu.empty()) return;
      m_device.Send({request[0], request[1], 0, 0, 0, 5, request[6], pdu[0], 2,
                     static_cast<uint8_t>(kRegisterValue >> 8), static_cast<uint8_t>(kRegisterValue & 0xFF)});
    }
  }

  gateway_test::RawClient m_device;
  bool m_registered = false;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// One read of holding register 40 of the cellular device through the master
// port.
bool ReadThroughGateway(int masterPort) {
  gateway_test::RawClient master(masterPort);
  if (!master.Send(gateway_test::MasterFrame(kCellularMac, 1, 1, gateway_test::ReadPdu(3, 40, 1)))) return false;
  const Bytes answer = master.ReceivePumping(11, kPatience);
  return answer.size() == 11 && answer[7] == 3 && (answer[9] << 8 | answer[10]) == kRegisterValue;
}

// Command 1: the number of registered slave connections (-1: no answer).
int RegisteredSlaves() {
  gateway_test::RawClient command(kCommandPort);
  if (!command.Send({'D', 'A', 'C', '?', 0, 0, 1, 0, 0, 0})) return -1;
  const Bytes reply = command.ReceivePumping(10, kPatience);
  return reply.size() == 10 && std::memcmp(reply.data(), "DAC!", 4) == 0 ? reply[8] | reply[9] << 8 : -1;
}

// ---- The server process ----

std::string ProcField(pid_t pid, const std::string& file, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return line.substr(field.size());
  return std::string();
}

int DescriptorCount(pid_t pid) {
  int count = 0;
  if (DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
  }
  return count;
}

std::string Dword(int value) {
  char text[16];
  std::snprintf(text, sizeof text, "dword:%08x", static_cast<unsigned>(value));
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int idle = 1500;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--idle") idle = std::atoi(argv[++i]);
  ::signal(SIGPIPE, SIG_IGN);
  if (std::getenv("CORVEL_PROGRAM_DIR") == nullptr) ::setenv("CORVEL_PROGRAM_DIR", CORVEL_PROGRAM_DIR_DEFAULT, 1);

  // This side holds 5 x idle connections.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < static_cast<rlim_t>(5 * idle + 200)) {
    std::printf("the open-file limit (%lu) is too small for %d connections\n",
                static_cast<unsigned long>(limit.rlim_cur), 5 * idle);
    return 2;
  }

  corvel_test::TempHome home;
  const int tagPort = corvel_test::FreePort();
  const int masterPort = corvel_test::FreePort();
  const int opcPort = corvel_test::FreePort();
  home.Write("Registry.ini",
             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\VANDREL\\CorvelOPC\\System]\n"
             "\"Active Tag Port\"=" +
                 Dword(tagPort) +
                 "\n"
                 "\"Tulmar&Vexo Port\"=" +
                 Dword(masterPort) +
                 "\n"
                 "\"OPC UA Port\"=" +
                 Dword(opcPort) + "\n");

  // The program starts with the soft limit most systems give a process.
  corvel_test::ServerProcess server;
  rlimit lowered = limit;
  lowered.rlim_cur = std::min(kProgramSoftLimit, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &lowered);
  const bool started = server.Start(home.Path());
  ::setrlimit(RLIMIT_NOFILE, &limit);
  if (!started || !server.WaitForOutput("Corvel OPC Server initializes successfully") ||
      !server.WaitForListening({opcPort, tagPort, masterPort, kSlavePort, kCommandPort})) {
    std::printf("CORVELOPC did not start:\n%s\n", server.Output().c_str());
    return 1;
  }

  struct Port {
    const char* name;
    int port;
    std::vector<int> idle;
    double openMs = 0;
  };
  std::vector<Port> ports = {{"OPC UA", opcPort, {}},
                             {"active tag", tagPort, {}},
                             {"gateway master", masterPort, {}},
                             {"gateway slave 9500", kSlavePort, {}},
                             {"command 9300", kCommandPort, {}}};
  const pid_t pid = server.Pid();
  const int descriptorsBefore = DescriptorCount(pid);
  const auto floodStart = Clock::now();
  for (Port& p : ports) {
    // A port that takes no more connections is given up after a few tries.
    const auto start = Clock::now();
    for (int i = 0, failed = 0; i < idle && failed < 3; ++i) {
      const int fd = ConnectIdle(p.port);
      failed = fd < 0 ? failed + 1 : 0;
      if (fd >= 0) p.idle.push_back(fd);
    }
    p.openMs = MsSince(start);
  }
  // The kernel completes the connections at once; the server has taken them
  // when it holds a descriptor for each (the OPC UA port: its table).
  int expected = descriptorsBefore + static_cast<int>(std::min<size_t>(200, ports[0].idle.size()));
  for (size_t i = 1; i < ports.size(); ++i) expected += static_cast<int>(ports[i].idle.size());
  const auto takeDeadline = Clock::now() + std::chrono::seconds(120);
  while (DescriptorCount(pid) < expected && Clock::now() < takeDeadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const bool taken = DescriptorCount(pid) >= expected;
  const double takenMs = MsSince(floodStart);

  // The newcomers, one after the other, while every idle connection is held.
  struct Served {
    const char* what;
    bool ok;
    double ms;
  };
  std::vector<Served> served;
  auto measure = [&served](const char* what, const std::function<bool()>& fn) {
    const auto start = Clock::now();
    const bool ok = fn();
    served.push_back({what, ok, MsSince(start)});
  };
  measure("OPC UA client: Hello and OpenSecureChannel", [&] { return OpcClient(opcPort); });
  measure("name-tag device: Device Info acknowledged", [&] { return NameTagDevice(tagPort); });
  std::unique_ptr<CellularDevice> cellular;
  measure("cellular device: registration acknowledged", [&] {
    cellular = std::make_unique<CellularDevice>();
    return cellular->Registered();
  });
  measure("master: register read through the gateway", [&] { return ReadThroughGateway(masterPort); });
  measure("command port: the device counted", [&] { return RegisteredSlaves() == 1; });

  std::printf(
      "Connection flood: %d idle connections opened to each port of CORVELOPC, started with a soft\n"
      "open-file limit of %lu; %u cores\n\n",
      idle, static_cast<unsigned long>(lowered.rlim_cur), std::thread::hardware_concurrency());
  std::printf("%-22s %10s %12s %12s\n", "port", "opened", "time (ms)", "still held");
  for (const Port& p : ports)
    std::printf("%-22s %10zu %12.0f %12d\n", p.name, p.idle.size(), p.openMs, StillOpen(p.idle));
  std::printf("all taken by the server after %.0f ms%s\n", takenMs, taken ? "" : " (NOT all: measured anyway)");
  std::printf("\n%-46s %8s %10s\n", "newcomer, with every idle connection held", "served", "time (ms)");
  bool all = true;
  for (const Served& s : served) {
    std::printf("%-46s %8s %10.1f\n", s.what, s.ok ? "yes" : "NO", s.ms);
    all = all && s.ok;
  }
  std::istringstream limits(ProcField(pid, "limits", "Max open files"));
  std::string soft, hard;
  limits >> soft >> hard;
  std::istringstream peak(ProcField(pid, "status", "VmHWM:"));
  double peakKb = 0;
  peak >> peakKb;
  std::printf("\nserver: %s threads, %d descriptors, open-file limit %s (hard %s), peak RSS %.0f MB\n",
              ProcField(pid, "status", "Threads:\t").c_str(), DescriptorCount(pid), soft.c_str(), hard.c_str(),
              peakKb / 1024);
  std::printf("target (every newcomer served while %d idle connections are held on each port): %s\n", idle,
              all ? "met" : "NOT met");

  cellular.reset();
  for (Port& p : ports)
    for (int fd : p.idle) ::close(fd);
  server.Signal(SIGTERM);
  const int exitCode = server.WaitExit(std::chrono::seconds(120));
  if (exitCode != 0) std::printf("CORVELOPC ended with %d:\n%s\n", exitCode, server.Output().c_str());
  return all && exitCode == 0 ? 0 : 1;
}
