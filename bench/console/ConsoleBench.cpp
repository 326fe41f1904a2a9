// Benchmark of the web console (README.md says how to run it): the OPC UA
// layer serving 5000 items changed 10,000 times a second to 2 subscribed
// clients, and the console beside it with 10 event streams reading every
// change; then a browser on the page under the same load.
//
//   console_bench [--seconds 20] [--streams 10] [--clients 2] [--items 5000] [--rate 10000]
//                 [--browser-seconds 10] [--no-browser] [--layer-seconds 20]
//
// The server side (the layer, the console and the thread that changes the
// items) runs in a process of its own ("console_bench --serve"); the CPU of
// each of its parts is the scheduler's run time of its threads, by their
// names: "console-*" the console's, "bench-changer" the changes (with the
// listeners' calls they make), the rest the OPC UA layer's.

#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchChild.h"
#include "UaSubscriber.h"
#include "console/WebConsole.h"
#include "opcua/Toolkit.h"
#include "opcua/UserStore.h"
#include "platform/TimeUtil.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPerDevice = 100;
constexpr const char* kUser = "bench";
constexpr const char* kPassword = "bench-Passw0rd";

struct Options {
  int seconds = 20;
  int streams = 10;
  int clients = 2;
  int items = 5000;
  int rate = 10000;
  int warmup = 2;
  int browserSeconds = 10;
  int layerSeconds = 20;  // opcua_bench's measured time; 0: no comparison
  bool browser = true;
  std::string home;  // --serve: the server's home folder
};

std::string DeviceOf(int i) { return "dev" + std::to_string(i / kPerDevice); }
std::string ItemId(int i) { return DeviceOf(i) + ".ch" + std::to_string(i % kPerDevice); }

FILETIME NowFileTime() {
  auto ticks = static_cast<uint64_t>(opcua::Now());
  return FILETIME{static_cast<uint32_t>(ticks & 0xFFFFFFFFu), static_cast<uint32_t>(ticks >> 32)};
}

uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

// ---- The server side ----

int Serve(const Options& o) {
  std::string error;
  if (!opcua::UserStore(opcua::UserStore::PathIn(o.home)).Add(kUser, opcua::Role::Observer, kPassword, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  opcua::ServerOptions options;
  options.port = 0;
  options.bindAddress = "127.0.0.1";
  options.classId = "{BENCH}";
  options.homeFolder = o.home;
  opcua::SetServerOptions(options);
  std::vector<OpcItemHandle> handles;
  std::vector<int32_t> counters(static_cast<size_t>(o.items), 0);
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  for (int i = 0; i < o.items; ++i) {
    const ItemOwner owner{0, DeviceOf(i)};
    handles.push_back(CreateTag(ItemId(i).c_str(), v, 0xC0, false, nullptr, nullptr, &owner));
  }
  if (!InitWTOPCsvr("{BENCH}", 10)) return 1;

  console::WebConsoleConfig config;
  config.settings.port = FreePort();
  config.homeFolder = o.home;
  char self[4096] = {};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
  config.pageFolder = std::string(self).substr(0, std::string(self).rfind('/')) + "/console";
  config.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  auto webConsole = console::WebConsole::Create(config);
  if (!webConsole || !webConsole->Start()) return 1;
  std::vector<console::DeviceRow> devices;
  for (int d = 0; d * kPerDevice < o.items; ++d)
    devices.push_back({DeviceOf(d * kPerDevice), "JoltaA", "10.0.0." + std::to_string(d + 1), "", true});
  webConsole->SetDevices(devices);
  std::printf("PORT %u %u\n", opcua::BoundPort(), webConsole->Port());
  std::fflush(stdout);

  std::atomic<bool> stop{false};
  std::thread changer([&] {
    const auto started = Clock::now();
    int64_t done = 0;
    size_t next = 0;
    while (!stop) {
      const auto elapsed = std::chrono::duration<double>(Clock::now() - started).count();
      const auto due = static_cast<int64_t>(elapsed * o.rate);
      const FILETIME now = NowFileTime();
      for (; done < due; ++done) {
        v.lVal = ++counters[next];
        UpdateTagWithTimeStamp(handles[next], v, 0xC0, now);
        next = (next + 1) % handles.size();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  pthread_setname_np(changer.native_handle(), "bench-changer");
  char buffer[64];
  while (::read(0, buffer, sizeof buffer) > 0) {
  }  // until the driver closes our input
  stop = true;
  changer.join();
  webConsole->Stop();
  UninitWTOPCsvr();
  for (OpcItemHandle h : handles) RemoveTag(h);
  return 0;
}

// ---- The driver ----

// CPU seconds of the server's threads by part: the scheduler's run time.
struct PartsCpu {
  double console = 0, changer = 0, layer = 0;
};

PartsCpu ServerCpu(pid_t pid) {
  PartsCpu cpu;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return cpu;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream commFile(tasks + "/" + entry->d_name + "/comm");
    std::string comm;
    std::getline(commFile, comm);
    std::ifstream schedstat(tasks + "/" + entry->d_name + "/schedstat");
    unsigned long long ns = 0;
    schedstat >> ns;
    const double seconds = static_cast<double>(ns) / 1e9;
    if (comm.rfind("console-", 0) == 0)
      cpu.console += seconds;
    else if (comm == "bench-changer")
      cpu.changer += seconds;
    else if (std::to_string(pid) != entry->d_name)
      cpu.layer += seconds;
  }
  ::closedir(dir);
  return cpu;
}

// "2026-12-15T08:30:00.1234567Z" as 100 ns ticks since 1601.
int64_t Ticks(const char* text) {
  int y, mo, d, h, mi, s, f;
  if (std::sscanf(text, "%d-%d-%dT%d:%d:%d.%7dZ", &y, &mo, &d, &h, &mi, &s, &f) != 7) return 0;
  const int64_t days = platform::DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) -
                       platform::DaysFromCivil(1601, 1, 1);
  return ((days * 86400 + h * 3600 + mi * 60 + s) * 10000000LL) + f;
}

// One event stream read as a browser would read it, checked as it comes:
// the events' numbers follow one another, and each item's counter goes up
// by one from one of its events to the next.
class StreamReader {
 public:
  StreamReader(uint16_t port, std::string caFile, std::string cookie, int items)
      : m_port(port), m_caFile(std::move(caFile)), m_cookie(std::move(cookie)), m_last(static_cast<size_t>(items), -1) {
    m_thread = std::thread([this] { Run(); });
    pthread_setname_np(m_thread.native_handle(), "bench-reader");
  }
  ~StreamReader() { Stop(); }
  // Ends the stream (at its next event) and waits for the reader.
  void Stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  void BeginCounting() { m_counting = true; }
  void EndCounting() { m_counting = false; }

  std::atomic<int64_t> received{0};
  std::atomic<int64_t> outOfOrder{0};  // a number or a counter that did not follow
  std::vector<float> latencies;        // ms, while counting (read after the stream ended)
  std::atomic<bool> ready{false};

 private:
  void Run() {
    httplib::SSLClient client("127.0.0.1", m_port);
    client.set_ca_cert_path(m_caFile.c_str());
    client.enable_server_certificate_verification(true);
    client.set_read_timeout(60, 0);
    client.Get("/api/events", {{"Cookie", m_cookie}}, [this](const char* data, size_t length) {
      m_text.append(data, length);
      size_t start = 0, end;
      while ((end = m_text.find("\n\n", start)) != std::string::npos) {
        Event(m_text.data() + start, end - start);
        start = end + 2;
      }
      m_text.erase(0, start);
      return !m_stop;
    });
  }

  void Event(const char* text, size_t length) {
    const std::string_view event(text, length);
    if (event.rfind("event: ready", 0) == 0) {
      const size_t at = event.find("\"sequence\":");
      m_sequence = std::strtoll(text + at + 11, nullptr, 10);
      ready = true;
      return;
    }
    if (event.rfind("event: item\nid: ", 0) != 0) return;
    const int64_t id = std::strtoll(text + 16, nullptr, 10);
    if (m_sequence >= 0 && id != m_sequence + 1) ++outOfOrder;
    m_sequence = id;
    // {"id":"dev7.ch12","value":123,"status":"Good","sourceTimestamp":"...
    const size_t name = event.find("\"id\":\"dev");
    const size_t dot = event.find(".ch", name);
    const size_t value = event.find("\"value\":", dot);
    const size_t source = event.find("\"sourceTimestamp\":\"", value);
    if (name == std::string_view::npos || dot == std::string_view::npos || value == std::string_view::npos ||
        source == std::string_view::npos)
      return;
    const long device = std::strtol(text + name + 9, nullptr, 10);
    const long channel = std::strtol(text + dot + 3, nullptr, 10);
    const size_t index = static_cast<size_t>(device * kPerDevice + channel);
    const int64_t counter = std::strtoll(text + value + 8, nullptr, 10);
    if (index < m_last.size()) {
      if (m_last[index] >= 0 && counter != m_last[index] + 1) ++outOfOrder;
      m_last[index] = counter;
    }
    if (!m_counting) return;
    ++received;
    const int64_t now = opcua::Now();
    latencies.push_back(static_cast<float>(static_cast<double>(now - Ticks(text + source + 19)) / 10000.0));
  }

  uint16_t m_port;
  std::string m_caFile;
  std::string m_cookie;
  std::string m_text;
  int64_t m_sequence = -1;
  std::vector<int64_t> m_last;
  std::atomic<bool> m_counting{false};
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

std::unique_ptr<httplib::SSLClient> Client(uint16_t port, const std::string& caFile) {
  auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
  client->set_ca_cert_path(caFile.c_str());
  client->enable_server_certificate_verification(true);
  client->set_read_timeout(60, 0);
  return client;
}

// The OPC UA layer's server CPU (% of one core) for the same load to the same
// clients: opcua_bench of the same build folder as a child; negative when it
// could not be had.
double LayerCpu(const Options& o, const std::string& self) {
  const std::string program = std::filesystem::path(self).parent_path() / "opcua_bench";
  const std::string command = "'" + program + "' --no-node --clients " + std::to_string(o.clients) + " --items " +
                              std::to_string(o.items) + " --rate " + std::to_string(o.rate) + " --seconds " +
                              std::to_string(o.layerSeconds) + " 2>/dev/null";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return -1;
  double cpu = -1;
  char buffer[512];
  const std::string key = "server CPU (% of one core)";
  while (std::fgets(buffer, sizeof buffer, pipe)) {
    const std::string text = buffer;
    if (text.rfind(key, 0) == 0) cpu = std::atof(text.c_str() + key.size());
  }
  ::pclose(pipe);
  return cpu;
}

// The browser's main thread on the page while the changes come: the share
// of each second it was busy; negative when it could not be had.
double BrowserBusy(const Options& o, uint16_t port, const std::string& caFile, std::string& note) {
  const std::string script = std::string(CORVEL_SOURCE_DIR) + "/tests/e2e/node/console_browser.js";
  const std::string modules = std::string(CORVEL_SOURCE_DIR) + "/build/npm/node_modules";
  const std::string commands = std::string("{\"do\":\"login\",\"user\":\"") + kUser + "\",\"password\":\"" + kPassword +
                               "\"}\n{\"do\":\"busy\",\"seconds\":" + std::to_string(o.browserSeconds) +
                               "}\n{\"do\":\"quit\"}\n";
  const std::string command = "printf '%s' '" + commands + "' | NODE_PATH='" + modules + "' node '" + script +
                              "' https://127.0.0.1:" + std::to_string(port) + "/ '" + caFile + "' 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return -1;
  double busy = -1;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe)) {
    const std::string line = buffer;
    const size_t at = line.find("\"busy\":");
    if (at != std::string::npos) busy = std::atof(line.c_str() + at + 7);
    if (line.find("\"error\"") != std::string::npos) note = line;
  }
  ::pclose(pipe);
  return busy;
}

int Drive(const Options& o, const std::string& self) {
  char folder[] = "/tmp/console-bench-XXXXXX";
  if (!::mkdtemp(folder)) return 1;
  const std::string home = folder;
  bench::Child server;
  bench::Launch(server,
                {self, "--serve", "--items", std::to_string(o.items), "--rate", std::to_string(o.rate), "--home", home},
                {}, "PORT ", std::chrono::seconds(120));
  unsigned opcPort = 0, consolePort = 0;
  if (server.readyLine.empty() || std::sscanf(server.readyLine.c_str(), "PORT %u %u", &opcPort, &consolePort) != 2) {
    std::printf("the server did not start\n");
    return 1;
  }
  const std::string caFile = home + "/pki/console/cert.pem";
  auto fail = [&](const std::string& why) {
    std::printf("%s\n", why.c_str());
    bench::Finish(server, std::chrono::seconds(20));
    std::filesystem::remove_all(home);
    return 1;
  };

  auto login = Client(static_cast<uint16_t>(consolePort), caFile)
                   ->Post("/api/login", std::string("{\"user\":\"") + kUser + "\",\"password\":\"" + kPassword + "\"}",
                          "application/json");
  if (!login || login->status != 200) return fail("the login failed");
  const std::string setCookie = login->get_header_value("Set-Cookie");
  const std::string cookie = setCookie.substr(0, setCookie.find(';'));

  // The first GET /api/items: a new connection (its TLS handshake
  // included) and the whole answer.
  const auto asked = Clock::now();
  auto items = Client(static_cast<uint16_t>(consolePort), caFile)->Get("/api/items", {{"Cookie", cookie}});
  const double itemsMs = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
  size_t itemCount = 0;
  for (size_t at = 0; items && (at = items->body.find("\"id\":", at)) != std::string::npos; ++at) ++itemCount;
  const size_t itemBytes = items ? items->body.size() : 0;

  std::vector<std::unique_ptr<bench::UaSubscriber>> clients;
  for (int c = 0; c < o.clients; ++c) {
    clients.push_back(std::make_unique<bench::UaSubscriber>(bench::SubscribedItems{o.items, 10, 10, ItemId, {}},
                                                            static_cast<uint16_t>(opcPort)));
    double revised = 0;
    std::string error;
    if (!clients.back()->Start(revised, error)) return fail("an OPC UA client failed: " + error);
  }
  std::vector<std::unique_ptr<StreamReader>> streams;
  for (int s = 0; s < o.streams; ++s)
    streams.push_back(std::make_unique<StreamReader>(static_cast<uint16_t>(consolePort), caFile, cookie, o.items));
  for (auto& stream : streams)
    while (!stream->ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  std::this_thread::sleep_for(std::chrono::seconds(o.warmup));
  for (auto& client : clients) client->BeginCounting();
  for (auto& stream : streams) stream->BeginCounting();
  const PartsCpu before = ServerCpu(server.pid);
  const auto started = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
  const PartsCpu after = ServerCpu(server.pid);
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  for (auto& stream : streams) stream->EndCounting();
  for (auto& client : clients) client->EndCounting();

  std::string browserNote;
  const double busy = o.browser ? BrowserBusy(o, static_cast<uint16_t>(consolePort), caFile, browserNote) : -1;

  for (auto& client : clients) client->Stop();
  for (auto& stream : streams) stream->Stop();
  bench::Finish(server, std::chrono::seconds(30));
  std::filesystem::remove_all(home);
  int64_t clientReceived = 0, clientLost = 0;
  for (auto& client : clients) {
    clientReceived += client->received;
    clientLost += client->lost;
  }
  int64_t leastReceived = INT64_MAX, outOfOrder = 0;
  std::vector<float> latencies;
  for (auto& stream : streams) {
    leastReceived = std::min<int64_t>(leastReceived, stream->received);
    outOfOrder += stream->outOfOrder;
    latencies.insert(latencies.end(), stream->latencies.begin(), stream->latencies.end());
  }
  const double expected = o.rate * elapsed;
  const double consoleCpu = 100.0 * (after.console - before.console) / elapsed;
  const double layerCpu = 100.0 * (after.layer - before.layer) / elapsed;
  const double changerCpu = 100.0 * (after.changer - before.changer) / elapsed;
  // The layer alone for the same load, in a process of its own, as the
  // publisher's benchmark compares with it.
  const double opcuaCpu = o.layerSeconds > 0 ? LayerCpu(o, self) : -1;
  const double p50 = bench::Percentile(latencies, 0.50);
  const double p99 = bench::Percentile(latencies, 0.99);

  std::printf("%-52s %9s %10s\n", "figure", "value", "target");
  bool all = true;
  auto row = [&](const char* name, double value, int decimals, const char* target, int verdict) {
    std::printf("%-52s %9.*f %10s %s\n", name, decimals, value, target,
                verdict < 0 ? "" : (verdict ? "    met" : "NOT met"));
    if (verdict == 0) all = false;
  };
  row("first GET /api/items: items", static_cast<double>(itemCount), 0, "", -1);
  row("first GET /api/items: bytes", static_cast<double>(itemBytes), 0, "", -1);
  row("first GET /api/items, new connection (ms)", itemsMs, 1, "<= 100",
      itemsMs <= 100 && itemCount == static_cast<size_t>(o.items));
  row("changes made per second", expected / elapsed, 0, "", -1);
  row("events per stream per second (the least)", static_cast<double>(leastReceived) / elapsed, 0, "", -1);
  row("events out of order or missing (all streams)", static_cast<double>(outOfOrder), 0, "0", outOfOrder == 0);
  row("change to event p50 (ms)", p50, 2, "", -1);
  row("change to event p99 (ms)", p99, 2, "<= 100", p99 <= 100);
  row("OPC UA notifications per second (both clients)", static_cast<double>(clientReceived) / elapsed, 0, "", -1);
  row("OPC UA changes lost", static_cast<double>(clientLost), 0, "0", clientLost == 0);
  row("console CPU, its threads (% of one core)", consoleCpu, 1, "", -1);
  row("here: the OPC UA layer's threads (% of one core)", layerCpu, 1, "", -1);
  row("here: the changing thread (% of one core)", changerCpu, 1, "", -1);
  row("OPC UA layer CPU, opcua_bench (% of one core)", opcuaCpu, 1, "", -1);
  row("console CPU / OPC UA layer CPU", opcuaCpu > 0 ? consoleCpu / opcuaCpu : 0, 2, "<= 1",
      opcuaCpu > 0 && consoleCpu <= opcuaCpu);
  if (o.browser) {
    if (busy < 0) std::printf("browser: no figure (%s)\n", browserNote.c_str());
    row("browser main thread busy, share of each second", busy, 2, "< 0.5", busy >= 0 && busy < 0.5);
  }
  std::printf("\nall targets: %s\n", all ? "met" : "NOT met");
  return all ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options o;
  bool serve = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--serve") {
      serve = true;
    } else if (a == "--no-browser") {
      o.browser = false;
    } else if (a == "--home" && i + 1 < argc) {
      o.home = argv[++i];
    } else if (i + 1 < argc) {
      const int value = std::atoi(argv[++i]);
      if (a == "--seconds") o.seconds = value;
      if (a == "--streams") o.streams = value;
      if (a == "--clients") o.clients = value;
      if (a == "--items") o.items = value;
      if (a == "--rate") o.rate = value;
      if (a == "--browser-seconds") o.browserSeconds = value;
      if (a == "--layer-seconds") o.layerSeconds = value;
    }
  }
  if (serve) return Serve(o);
  ::signal(SIGPIPE, SIG_IGN);
  char self[4096] = {};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
  std::printf(
      "Console benchmark: %d items, %d changes/s, %d event streams, %d OPC UA clients, %d s measured, %u cores\n",
      o.items, o.rate, o.streams, o.clients, o.seconds, std::thread::hardware_concurrency());
  return Drive(o, self);
}
