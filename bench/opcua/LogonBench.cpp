// Password logons while another address floods refused ones. The layer
// serves in a process of its own, pinned to one core (--server-cores), with
// one user. A client from 127.0.0.3 logs on with the right password, one
// logon after another (connect, secure channel, CreateSession,
// ActivateSession): first on the idle server, then while --flood clients
// from 127.0.0.2 send wrong passwords as fast as the server answers them
// (five on each session, which the server then closes, then a new one).
// It prints the logon times (p50, p99, max), the refusals per second, and
// the server's CPU, and ends with 0 when the flood's p50 is within twice
// the idle p50.
//
//   opcua_logon_bench [--flood 64] [--logons 30] [--server-cores 1]

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "BenchChild.h"
#include "UaClient.h"
#include "opcua/StatusCodes.h"
#include "opcua/Toolkit.h"
#include "opcua/UserStore.h"

namespace {

using Clock = std::chrono::steady_clock;
using opcua::test::UaClient;

constexpr const char* kUser = "ops";
constexpr const char* kPassword = "op-pass";
constexpr const char* kFloodAddress = "127.0.0.2";
constexpr const char* kClientAddress = "127.0.0.3";

struct Options {
  int flood = 64;
  int logons = 30;
  int serverCores = 1;
  std::string home;
};

// The server under test, in this process (started as "--serve").
int Serve(const Options& o) {
  opcua::ServerOptions options;
  options.port = 0;
  options.bindAddress = "127.0.0.1";
  options.classId = "{BENCH}";
  options.homeFolder = o.home;
  options.anonymousAccess = 0;
  opcua::SetServerOptions(options);
  if (!InitWTOPCsvr("{BENCH}", 100)) return 1;
  std::printf("PORT %u\n", opcua::BoundPort());
  std::fflush(stdout);
  char buffer[64];
  while (::read(0, buffer, sizeof buffer) > 0) {
  }  // until the driver closes our input
  UninitWTOPCsvr();
  return 0;
}

// The cores this process may run on.
std::vector<int> Cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) out.push_back(c);
  }
  return out;
}

void PinTo(const std::vector<int>& cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cores) CPU_SET(c, &set);
  ::sched_setaffinity(0, sizeof set, &set);
}

struct Figures {
  double p50 = 0, p99 = 0, max = 0;
  double activateP50 = 0;  // the ActivateSession alone
  int failed = 0;
};

// One logon after another from the client's address; their times in ms.
Figures Logons(uint16_t port, int count) {
  std::vector<float> times, activations;
  Figures f;
  for (int i = 0; i < count; ++i) {
    UaClient client;
    const auto start = Clock::now();
    bool ok = client.ConnectTcp(port, "127.0.0.1", kClientAddress) && client.OpenChannel() &&
              client.CreateSession("bench") == opcua::status::Good;
    const auto activating = Clock::now();
    ok = ok && client.ActivateSession(kUser, kPassword) == opcua::status::Good;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    activations.push_back(std::chrono::duration<float, std::milli>(Clock::now() - activating).count());
    if (!ok) {
      ++f.failed;
      continue;
    }
    times.push_back(static_cast<float>(ms));
    f.max = std::max(f.max, ms);
    client.Disconnect();
  }
  f.p50 = bench::Percentile(times, 0.5);
  f.p99 = bench::Percentile(times, 0.99);
  f.activateP50 = bench::Percentile(activations, 0.5);
  return f;
}

// Clients from the flood's address that send wrong passwords as fast as
// the server answers them, until stopped.
class Flood {
 public:
  Flood(uint16_t port, int clients) {
    for (int i = 0; i < clients; ++i) m_threads.emplace_back([this, port] { Run(port); });
  }
  ~Flood() {
    m_stop = true;
    for (std::thread& t : m_threads) t.join();
  }
  uint64_t Refused() const { return m_refused.load(); }

 private:
  void Run(uint16_t port) {
    while (!m_stop) {
      UaClient client;
      if (!client.ConnectTcp(port, "127.0.0.1", kFloodAddress) || !client.OpenChannel() ||
          client.CreateSession("flood") != opcua::status::Good) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      // The server closes the session at its fifth refusal in a row.
      for (int i = 0; i < 5 && !m_stop; ++i) {
        if (client.ActivateSession(kUser, "guess") != opcua::status::BadUserAccessDenied) break;
        ++m_refused;
      }
    }
  }

  std::atomic<bool> m_stop{false};
  std::atomic<uint64_t> m_refused{0};
  std::vector<std::thread> m_threads;
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options o;
  bool serve = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--serve") {
      serve = true;
    } else if (a == "--home" && i + 1 < argc) {
      o.home = argv[++i];
    } else if (i + 1 < argc) {
      const int value = std::atoi(argv[++i]);
      if (a == "--flood") o.flood = value;
      if (a == "--logons") o.logons = value;
      if (a == "--server-cores") o.serverCores = value;
    }
  }
  if (serve) return Serve(o);
  ::signal(SIGPIPE, SIG_IGN);

  std::vector<int> cores = Cores();
  if (o.serverCores < 1 || static_cast<size_t>(o.serverCores) >= cores.size()) {
    std::fprintf(stderr, "needs more than --server-cores %d cores (has %zu)\n", o.serverCores, cores.size());
    return 2;
  }
  // The server on the last cores, the clients on the others.
  const std::vector<int> serverCores(cores.end() - o.serverCores, cores.end());
  const std::vector<int> clientCores(cores.begin(), cores.end() - o.serverCores);

  char pattern[] = "/tmp/corvel-logon-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 2;
  o.home = pattern;
  opcua::UserStore users(opcua::UserStore::PathIn(o.home));
  std::string error;
  if (!users.Add(kUser, opcua::Role::Operator, kPassword, error)) {
    std::fprintf(stderr, "users file: %s\n", error.c_str());
    return 2;
  }

  std::string self = "/proc/self/exe";
  char path[4096] = {};
  if (::readlink(self.c_str(), path, sizeof path - 1) > 0) self = path;
  std::string coreList;
  for (int c : serverCores) coreList += (coreList.empty() ? "" : ",") + std::to_string(c);
  bench::Child child;
  bench::Launch(child, {"taskset", "-c", coreList, self, "--serve", "--home", o.home}, {}, "PORT ",
                std::chrono::seconds(60));
  const uint16_t port = child.readyLine.empty() ? 0 : static_cast<uint16_t>(std::atoi(child.readyLine.c_str() + 5));
  if (port == 0) {
    std::fprintf(stderr, "the server did not start\n");
    return 2;
  }
  PinTo(clientCores);

  std::printf("Password logons from %s while %d clients from %s send wrong passwords; server on %d core(s) "
              "(cores %s), %d logons each\n\n",
              kClientAddress, o.flood, kFloodAddress, o.serverCores, coreList.c_str(), o.logons);
  Logons(port, 3);  // warm-up
  const Figures idle = Logons(port, o.logons);

  Figures flooded;
  double refusalsPerSecond = 0, cpuPercent = 0;
  {
    Flood flood(port, o.flood);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the flood at its pace
    const uint64_t refusedBefore = flood.Refused();
    const double cpuBefore = bench::CpuSeconds(child.pid);
    const auto start = Clock::now();
    flooded = Logons(port, o.logons);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    refusalsPerSecond = static_cast<double>(flood.Refused() - refusedBefore) / seconds;
    cpuPercent = 100.0 * (bench::CpuSeconds(child.pid) - cpuBefore) / seconds;
  }
  bench::Finish(child, std::chrono::seconds(10));
  const std::string cleanup = "rm -rf '" + o.home + "'";
  if (std::system(cleanup.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", o.home.c_str());

  std::printf("%-30s %10s %10s\n", "logon time (ms)", "idle", "flooded");
  std::printf("%-30s %10.1f %10.1f\n", "p50", idle.p50, flooded.p50);
  std::printf("%-30s %10.1f %10.1f\n", "p99", idle.p99, flooded.p99);
  std::printf("%-30s %10.1f %10.1f\n", "max", idle.max, flooded.max);
  std::printf("%-30s %10.1f %10.1f\n", "ActivateSession alone, p50", idle.activateP50, flooded.activateP50);
  std::printf("%-30s %10d %10d\n", "failed", idle.failed, flooded.failed);
  std::printf("%-30s %10s %10.1f\n", "refusals per second", "-", refusalsPerSecond);
  std::printf("%-30s %10s %10.0f\n", "server CPU (% of one core)", "-", cpuPercent);
  const double ratio = idle.p50 > 0 ? flooded.p50 / idle.p50 : 0;
  const bool met = idle.failed == 0 && flooded.failed == 0 && ratio <= 2.0;
  std::printf("\nflooded p50 / idle p50: %.2f; target (within about twice idle, none failed): %s\n", ratio,
              met ? "met" : "not met");
  return met ? 0 : 1;
}
