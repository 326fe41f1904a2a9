// Benchmark of the OPC UA layer: a server of 5000 items changed through
// UpdateTag at 10000 changes per second, one or more clients subscribed to
// every item, and a Read of all values in one request. The same client load
// then runs against node-opcua-server serving the same items at the same
// rate (bench/opcua/node_server.js), and the figures are printed side by side.
//
//   opcua_bench [--seconds 10] [--clients 2] [--items 5000] [--rate 10000]
//               [--interval 10] [--queue 10] [--no-node]
//
// Each server runs in a process of its own so that its CPU time and peak RSS
// are its own; this program is the client side.

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchChild.h"
#include "UaClient.h"
#include "UaSubscriber.h"
#include "opcua/StatusCodes.h"
#include "opcua/Toolkit.h"

extern char** environ;

namespace {

using namespace opcua;
using Clock = std::chrono::steady_clock;

struct Options {
  int seconds = 10;
  int clients = 2;
  int items = 5000;
  int rate = 10000;
  double interval = 10;  // requested publishing interval, ms
  uint32_t queue = 10;
  bool node = true;
  bool secure = false;   // also SignAndEncrypt: Basic256Sha256 for both servers, Aes256_Sha256_RsaPss for the layer
  std::string home;      // --serve: the server's home folder (certificate store)
};

// The security the benchmark's clients use (policy None unless set).
test::ClientSecurity g_security;

constexpr int kPerDevice = 100;
constexpr uint32_t kServerRateMs = 10;

std::string ItemId(int i) {
  return "bench.dev" + std::to_string(i / kPerDevice) + ".ch" + std::to_string(i % kPerDevice);
}

FILETIME NowFileTime() {
  auto ticks = static_cast<uint64_t>(Now());
  return FILETIME{static_cast<uint32_t>(ticks & 0xFFFFFFFFu), static_cast<uint32_t>(ticks >> 32)};
}

// The server under test, in this process (started as "opcua_bench --serve").
int Serve(const Options& o) {
  opcua::ServerOptions options;
  options.port = 0;
  options.bindAddress = "127.0.0.1";
  options.classId = "{BENCH}";
  options.homeFolder = o.home;
  opcua::SetServerOptions(options);
  std::vector<OpcItemHandle> handles;
  std::vector<int32_t> counters(o.items, 0);
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  for (int i = 0; i < o.items; ++i) handles.push_back(CreateTag(ItemId(i).c_str(), v, 0xC0, true));
  if (!InitWTOPCsvr("{BENCH}", kServerRateMs)) return 1;
  std::printf("PORT %u\n", opcua::BoundPort());
  std::fflush(stdout);

  std::atomic<bool> stop{false};
  std::thread updater([&] {
    auto started = Clock::now();
    int64_t done = 0;
    size_t next = 0;
    while (!stop) {
      auto elapsed = std::chrono::duration<double>(Clock::now() - started).count();
      auto due = static_cast<int64_t>(elapsed * o.rate);
      FILETIME now = NowFileTime();
      for (; done < due; ++done) {
        v.lVal = ++counters[next];
        UpdateTagWithTimeStamp(handles[next], v, 0xC0, now);
        next = (next + 1) % handles.size();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  char buffer[64];
  while (::read(0, buffer, sizeof buffer) > 0) {
  }  // until the driver closes our input
  stop = true;
  updater.join();
  UninitWTOPCsvr();
  for (OpcItemHandle h : handles) RemoveTag(h);
  return 0;
}

using bench::Child;
using bench::CpuSeconds;
using bench::PeakRssMb;
using bench::Percentile;

// Starts a server process and waits for its "PORT <n>" line.
uint16_t Launch(Child& child, const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
  bench::Launch(child, args, extraEnv, "PORT ", std::chrono::seconds(180));
  return child.readyLine.empty() ? 0 : static_cast<uint16_t>(std::atoi(child.readyLine.c_str() + 5));
}

void Finish(Child& child) { bench::Finish(child, std::chrono::seconds(10)); }

struct Result {
  double delivered = 0;  // changes per second
  double p50 = 0, p99 = 0;
  int64_t lost = 0;
  double readMs = 0;
  double cpuPercent = 0;
  double rssMb = 0;
  double revisedInterval = 0;
  bool ok = false;
  std::string error;
};

double ReadAllMs(const Options& o, uint16_t port, std::string& error) {
  test::UaClient client;
  client.security = g_security;
  if (!client.Connect(port)) {
    error = "cannot connect for Read";
    return 0;
  }
  std::vector<ReadValueId> nodes;
  for (int i = 0; i < o.items; ++i) nodes.push_back(ReadValueId{NodeId::String(1, ItemId(i)), attr::Value, "", {}});
  std::vector<double> times;
  for (int round = 0; round < 11; ++round) {
    std::vector<DataValue> results;
    auto started = Clock::now();
    StatusCode code = client.Read(nodes, results, 60000);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    if (code != 0 || results.size() != nodes.size() || status::IsBad(results.front().status)) {
      error = "Read of all values failed: " + status::Name(code);
      return 0;
    }
    if (round > 0) times.push_back(ms);  // the first one warms up
  }
  client.Disconnect();
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The server's certificate from the policy's SignAndEncrypt endpoint.
crypto::Certificate ServerCertificate(uint16_t port, const char* policy) {
  test::UaClient client;
  GetEndpointsRequest request;
  GetEndpointsResponse response;
  if (!client.ConnectTcp(port) || !client.OpenChannel() || client.Call(request, response) != 0) return {};
  for (const EndpointDescription& e : response.endpoints) {
    if (e.securityPolicyUri == policy && e.securityMode == MessageSecurityMode::SignAndEncrypt)
      return crypto::Certificate::FromBytes(e.serverCertificate.data);
  }
  return {};
}

// A client on SignAndEncrypt with the policy when one is given, else on None.
Result Measure(const Options& o, Child& server, uint16_t port, const char* policy = nullptr) {
  Result r;
  if (port == 0) {
    r.error = "server did not start";
    return r;
  }
  g_security = test::ClientSecurity{};
  if (policy) {
    g_security = test::MakeClientIdentity("urn:corvel:bench-client");
    g_security.policy = FindSecurityPolicy(policy);
    g_security.mode = MessageSecurityMode::SignAndEncrypt;
    g_security.server = ServerCertificate(port, policy);
    if (!g_security.server.Valid()) {
      r.error = std::string("no SignAndEncrypt endpoint on ") + policy;
      return r;
    }
  }
  std::vector<std::unique_ptr<bench::UaSubscriber>> subscribers;
  for (int c = 0; c < o.clients; ++c) {
    subscribers.push_back(std::make_unique<bench::UaSubscriber>(
        bench::SubscribedItems{o.items, o.interval, o.queue, ItemId, g_security}, port));
    if (!subscribers.back()->Start(r.revisedInterval, r.error)) return r;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the initial values pass, the rate settles
  double cpuBefore = CpuSeconds(server.pid);
  auto started = Clock::now();
  for (auto& s : subscribers) s->BeginCounting();
  std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
  double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  double cpuAfter = CpuSeconds(server.pid);
  std::vector<float> latencies;
  int64_t received = 0;
  for (auto& s : subscribers) {
    s->Stop();
    received += s->received;
    r.lost += s->lost;
    latencies.insert(latencies.end(), s->latencies.begin(), s->latencies.end());
  }
  r.delivered = static_cast<double>(received) / elapsed;
  r.p50 = Percentile(latencies, 0.50);
  r.p99 = Percentile(latencies, 0.99);
  r.cpuPercent = 100.0 * (cpuAfter - cpuBefore) / elapsed;
  r.readMs = ReadAllMs(o, port, r.error);
  r.rssMb = PeakRssMb(server.pid);
  r.ok = r.error.empty();
  return r;
}

std::string Fixed(double v, int decimals = 1) {
  char b[32];
  std::snprintf(b, sizeof b, "%.*f", decimals, v);
  return b;
}

// The layer on None, on Basic256Sha256 and on Aes256_Sha256_RsaPss
// SignAndEncrypt, beside node-opcua-server on Basic256Sha256 SignAndEncrypt.
int CompareSecured(const Options& o, const std::string& self) {
  std::string home = "/tmp/corvel-bench-home-" + std::to_string(::getpid());
  std::string trusted = home + "/pki/trusted";
  test::ClientSecurity client = test::MakeClientIdentity("urn:corvel:bench-client");
  if (std::system(("mkdir -p '" + trusted + "'").c_str()) != 0) return 1;
  {
    std::FILE* f = std::fopen((trusted + "/bench-client.der").c_str(), "wb");
    if (!f) return 1;
    std::fwrite(client.certificate.data(), 1, client.certificate.size(), f);
    std::fclose(f);
  }
  std::vector<std::string> serve = {self, "--serve", "--items", std::to_string(o.items), "--rate",
                                    std::to_string(o.rate), "--home", home};
  Child plain;
  Result none = Measure(o, plain, Launch(plain, serve, {}));
  Finish(plain);
  Child secured;
  Result ours = Measure(o, secured, Launch(secured, serve, {}), kSecurityPolicyBasic256Sha256);
  Finish(secured);
  Child pss;
  Result strongest = Measure(o, pss, Launch(pss, serve, {}), kSecurityPolicyAes256Sha256RsaPss);
  Finish(pss);
  Result theirs;
  if (o.node) {
    std::string source = CORVEL_SOURCE_DIR;
    Child node;
    uint16_t port = Launch(node,
                           {"node", source + "/bench/opcua/node_server.js", std::to_string(o.items),
                            std::to_string(o.rate), home + "/node-pki", "secure"},
                           {"NODE_PATH=" + source + "/build/npm/node_modules"});
    theirs = Measure(o, node, port, kSecurityPolicyBasic256Sha256);
    Finish(node);
  }
  if (std::system(("rm -rf '" + home + "'").c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", home.c_str());

  for (auto [name, r] : {std::pair<const char*, Result*>{"layer, None", &none}, {"layer, Basic256Sha256 S&E", &ours},
                         {"layer, Aes256_Sha256_RsaPss S&E", &strongest}, {"node-opcua, Basic256Sha256 S&E", &theirs}}) {
    if (!r->ok && (r != &theirs || o.node)) std::printf("%s: %s\n", name, r->error.c_str());
  }
  std::printf("\n%-34s %14s %14s %14s %14s\n", "", "layer None", "layer B256 S&E", "layer A256 S&E",
              "node B256 S&E");
  auto row = [&](const char* name, double a, double b, double p, double c, int decimals) {
    std::printf("%-34s %14s %14s %14s %14s\n", name, Fixed(a, decimals).c_str(), Fixed(b, decimals).c_str(),
                Fixed(p, decimals).c_str(), o.node && theirs.ok ? Fixed(c, decimals).c_str() : "-");
  };
  auto field = [&](const char* name, auto member, int decimals) {
    row(name, static_cast<double>(none.*member), static_cast<double>(ours.*member),
        static_cast<double>(strongest.*member), static_cast<double>(theirs.*member), decimals);
  };
  field("revised publishing interval (ms)", &Result::revisedInterval, 0);
  field("changes delivered per second", &Result::delivered, 0);
  field("update-to-notification p50 (ms)", &Result::p50, 2);
  field("update-to-notification p99 (ms)", &Result::p99, 2);
  field("changes lost", &Result::lost, 0);
  field("Read of all values, one request (ms)", &Result::readMs, 2);
  field("server CPU (% of one core)", &Result::cpuPercent, 1);
  field("server peak RSS (MB)", &Result::rssMb, 1);
  const double ratio = none.cpuPercent > 0 ? strongest.cpuPercent / none.cpuPercent : 0;
  const bool met = none.ok && strongest.ok && ratio <= 1.5;
  std::printf("\nserver CPU, Aes256_Sha256_RsaPss S&E / None: %.2f; target (within 1.5 times): %s\n", ratio,
              met ? "met" : "not met");
  return none.ok && ours.ok && met ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options o;
  bool serve = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--serve") {
      serve = true;
    } else if (a == "--no-node") {
      o.node = false;
    } else if (a == "--secure") {
      o.secure = true;
    } else if (a == "--home" && i + 1 < argc) {
      o.home = argv[++i];
    } else if (i + 1 < argc) {
      double value = std::atof(argv[++i]);
      if (a == "--seconds") o.seconds = static_cast<int>(value);
      if (a == "--clients") o.clients = static_cast<int>(value);
      if (a == "--items") o.items = static_cast<int>(value);
      if (a == "--rate") o.rate = static_cast<int>(value);
      if (a == "--interval") o.interval = value;
      if (a == "--queue") o.queue = static_cast<uint32_t>(value);
    }
  }
  if (serve) return Serve(o);
  ::signal(SIGPIPE, SIG_IGN);

  std::string self = "/proc/self/exe";
  char path[4096] = {};
  if (::readlink(self.c_str(), path, sizeof path - 1) > 0) self = path;
  std::printf(
      "OPC UA benchmark: %d items, %d changes/s, %d subscribed client(s), publishing interval %.0f ms, "
      "queue %u, %d s measured, %u cores\n",
      o.items, o.rate, o.clients, o.interval, o.queue, o.seconds, std::thread::hardware_concurrency());

  if (o.secure) return CompareSecured(o, self);

  Child ours;
  uint16_t ourPort =
      Launch(ours, {self, "--serve", "--items", std::to_string(o.items), "--rate", std::to_string(o.rate)}, {});
  Result a = Measure(o, ours, ourPort);
  Finish(ours);

  Result b;
  if (o.node) {
    std::string source = CORVEL_SOURCE_DIR;
    std::string pki = "/tmp/corvel-bench-pki-" + std::to_string(::getpid());
    Child node;
    uint16_t nodePort = Launch(
        node, {"node", source + "/bench/opcua/node_server.js", std::to_string(o.items), std::to_string(o.rate), pki},
        {"NODE_PATH=" + source + "/build/npm/node_modules"});
    b = Measure(o, node, nodePort);
    Finish(node);
    std::string cleanup = "rm -rf '" + pki + "'";
    if (std::system(cleanup.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", pki.c_str());
  }

  auto row = [&](const char* name, double ours, double theirs, int decimals, bool lowerIsBetter) {
    std::printf("%-34s %14s", name, Fixed(ours, decimals).c_str());
    if (o.node && b.ok) {
      bool defined = ours > 0 && theirs > 0;
      double ratio = !defined ? 0 : (lowerIsBetter ? theirs / ours : ours / theirs);
      std::printf(" %14s %10s", Fixed(theirs, decimals).c_str(), defined ? (Fixed(ratio, 1) + "x").c_str() : "-");
    }
    std::printf("\n");
  };
  if (!a.ok) std::printf("this layer: %s\n", a.error.c_str());
  if (o.node && !b.ok) std::printf("node-opcua-server: %s\n", b.error.c_str());
  std::printf("\n%-34s %14s %14s %10s\n", "", "this layer", "node-opcua", "ratio");
  row("revised publishing interval (ms)", a.revisedInterval, b.revisedInterval, 0, true);
  row("changes delivered per second", a.delivered, b.delivered, 0, false);
  row("update-to-notification p50 (ms)", a.p50, b.p50, 2, true);
  row("update-to-notification p99 (ms)", a.p99, b.p99, 2, true);
  row("changes lost", static_cast<double>(a.lost), static_cast<double>(b.lost), 0, true);
  row("Read of all values, one request (ms)", a.readMs, b.readMs, 2, true);
  row("server CPU (% of one core)", a.cpuPercent, b.cpuPercent, 1, true);
  row("server peak RSS (MB)", a.rssMb, b.rssMb, 1, true);
  std::printf("\nratio: how many times better this layer does (higher is better).\n");

  bool targets = a.ok && a.p99 < 20 && a.lost == 0 && a.rssMb < 60 && (!o.node || !b.ok || b.readMs >= 5 * a.readMs);
  std::printf("targets (p99 < 20 ms, no change lost, Read >= 5x faster, RSS < 60 MB): %s\n",
              targets ? "met" : "NOT met");
  return a.ok ? 0 : 1;
}
