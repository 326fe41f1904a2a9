// Benchmark of the publisher (src/pubsub): 5000 items of 50 devices fed
// through the listener calls as the OPC UA layer makes them, a real
// mosquitto broker on a free port of 127.0.0.1, and a subscriber (QoS 1) on
// the data topics that checks every change and times it.
//
//   pubsub_bench [--seconds 60] [--rate 10000] [--outage-seconds 600]
//                [--outage-rate 1000] [--devices 50] [--items-per-device 100]
//                [--spread] [--layer-seconds 20] [--no-layer]
//
// Phases:
//   1. load: --rate changes per second for --seconds; latency (receipt at
//      the subscriber less the change's source time), changes lost, and the
//      CPU time of the publisher's threads (its queue thread and its broker
//      session's thread);
//   2. the OPC UA layer's server CPU for the same rate to two subscribed
//      clients: opcua_bench of the same build folder, run as a child;
//   3. outage: the broker is stopped while --outage-rate changes a second
//      arrive for --outage-seconds; the queue's bytes on disk per change;
//   4. drain: the broker comes back while the changes keep coming; the rate
//      at which the queued changes are delivered, and whether any live change
//      came before the last queued one.
// Ends with 0 when every target is met.

#include <mosquitto.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchChild.h"
#include "MosquittoBroker.h"
#include "opcua/Types.h"
#include "pubsub/Publisher.h"
#include "platform/TimeUtil.h"
#include "pubsub/RapidJson.h"

namespace {

using Clock = std::chrono::steady_clock;
using opcua::DateTime;

constexpr int64_t kTicksPerMs = 10000;
constexpr int64_t kTicksPerSecond = 10000000;
constexpr const char* kPublisherId = "bench";
// Node id of Int32.
constexpr uint32_t kInt32 = 6;

struct Options {
  int devices = 50;
  int perDevice = 100;
  int rate = 10000;
  int seconds = 60;
  int warmup = 2;
  int outageRate = 1000;
  int outageSeconds = 600;
  // The changes go round the items in the order of their ids, as opcua_bench
  // makes them (a device's items one after the other, then the next
  // device's); spread: each change to the next device.
  bool spread = false;
  bool layer = true;
  int layerSeconds = 20;
  int Items() const { return devices * perDevice; }
};

// ---------------------------------------------------------------------------
// Times and threads

// "2026-12-15T08:30:00.1234567Z" to 100 ns ticks since 1601; -1 when it is
// not such a text.
DateTime ParseTime(const char* text, size_t size) {
  if (size != 28 || text[4] != '-' || text[10] != 'T' || text[19] != '.' || text[27] != 'Z') return -1;
  auto number = [&](size_t from, size_t count) {
    int64_t n = 0;
    for (size_t i = from; i < from + count; ++i) n = n * 10 + (text[i] - '0');
    return n;
  };
  constexpr int64_t kDays1601 = platform::DaysFromCivil(1601, 1, 1);
  const int64_t days = platform::DaysFromCivil(number(0, 4), static_cast<unsigned>(number(5, 2)),
                                     static_cast<unsigned>(number(8, 2))) -
                       kDays1601;
  const int64_t seconds = days * 86400 + number(11, 2) * 3600 + number(14, 2) * 60 + number(17, 2);
  return seconds * kTicksPerSecond + number(20, 7);
}

std::set<pid_t> Threads() {
  std::set<pid_t> tids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    tids.insert(static_cast<pid_t>(std::atoi(entry.path().filename().c_str())));
  return tids;
}

// CPU seconds of one thread of this process: the scheduler's run time (ns),
// exact also for a thread that runs in many short bursts, which the tick
// counts of /proc/.../stat only sample.
double ThreadCpu(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  unsigned long long ns = 0;
  in >> ns;
  return static_cast<double>(ns) / 1e9;
}

// The same from the tick counts (user and system time), as opcua_bench
// reads its server's.
double ThreadTicksCpu(pid_t tid) {
  return bench::StatCpuSeconds("/proc/self/task/" + std::to_string(tid) + "/stat");
}

double ThreadsCpu(const std::set<pid_t>& tids) {
  double sum = 0;
  for (pid_t tid : tids) sum += ThreadCpu(tid);
  return sum;
}
double ThreadsTicksCpu(const std::set<pid_t>& tids) {
  double sum = 0;
  for (pid_t tid : tids) sum += ThreadTicksCpu(tid);
  return sum;
}

uint64_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// ---------------------------------------------------------------------------
// The subscriber: libmosquitto on a loop thread of its own, a persistent
// session (so that the broker keeps its messages across its own restart),
// QoS 1 on the publisher's data topics and its status topic. It checks each
// message as it comes: every writer's sequence numbers and every item's
// counter without a gap or a repeat, and the time from the change's source
// time to its receipt.

class Subscriber {
 public:
  Subscriber(const Options& o, int port) : m_options(o), m_port(port) {
    m_lastValue.assign(static_cast<size_t>(o.Items()), -1);
    m_lastSequence.assign(static_cast<size_t>(o.devices) + 1, 0);
  }
  ~Subscriber() { Stop(); }

  bool Start(std::string& error) {
    m_client = mosquitto_new("pubsub-bench-subscriber", false, this);
    if (!m_client) {
      error = "mosquitto_new failed";
      return false;
    }
    mosquitto_connect_callback_set(m_client, &Subscriber::OnConnect);
    mosquitto_message_callback_set(m_client, &Subscriber::OnMessage);
    mosquitto_subscribe_callback_set(m_client, &Subscriber::OnSubscribe);
    mosquitto_reconnect_delay_set(m_client, 1, 1, false);
    int rc = mosquitto_connect(m_client, "127.0.0.1", m_port, 60);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_start(m_client);
    if (rc != MOSQ_ERR_SUCCESS) {
      error = std::string("subscriber: ") + mosquitto_strerror(rc);
      return false;
    }
    m_looping = true;
    return WaitUntil([&] { return m_subscribed; }, std::chrono::seconds(30), error, "no SUBACK");
  }

  void Stop() {
    if (m_looping) {
      mosquitto_disconnect(m_client);
      mosquitto_loop_stop(m_client, false);
      m_looping = false;
    }
    if (m_client) mosquitto_destroy(m_client);
    m_client = nullptr;
  }

  // Waits until done() holds, polled under the lock.
  template <class F>
  bool WaitUntil(F done, std::chrono::milliseconds timeout, std::string& error, const char* what) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      {
        std::lock_guard lock(m_mutex);
        if (done()) return true;
      }
      if (Clock::now() > deadline) {
        error = what;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Every writer has had its first data set message (the start's key frame).
  bool AllWritersSeen() {
    std::lock_guard lock(m_mutex);
    return std::all_of(m_lastSequence.begin() + 1, m_lastSequence.end(), [](uint32_t s) { return s != 0; });
  }
  // Every item's last value received is its counter.
  bool AllDelivered(const std::vector<int64_t>& counters) {
    std::lock_guard lock(m_mutex);
    return m_lastValue == counters;
  }
  int64_t Missing(const std::vector<int64_t>& counters) {
    std::lock_guard lock(m_mutex);
    int64_t missing = 0;
    for (size_t i = 0; i < counters.size(); ++i) missing += std::max<int64_t>(0, counters[i] - m_lastValue[i]);
    return missing;
  }

  // Latencies of the changes whose source time is in [from, to).
  void TimeWindow(DateTime from, DateTime to) {
    std::lock_guard lock(m_mutex);
    m_windowFrom = from;
    m_windowTo = to;
  }
  // The next live status Operational marks the publisher's reconnection:
  // changes made before it are the queued ones.
  void AwaitReconnection() {
    std::lock_guard lock(m_mutex);
    m_awaitReconnection = true;
    m_reconnectedAt = 0;
  }

  struct Figures {
    int64_t changes = 0;         // delta frame fields received
    int64_t itemGaps = 0;        // counter values never received
    int64_t itemRepeats = 0;     // a value received again or out of order
    int64_t sequenceGaps = 0;    // sequence numbers skipped
    int64_t sequenceRepeats = 0;
    int64_t unreadable = 0;      // payloads that are not what the publisher sends
    std::vector<float> latencies;
    int64_t inWindow = 0;
    DateTime reconnectedAt = 0;     // receipt of the live Operational
    DateTime lastQueuedAt = 0;      // receipt of the last change made before it
    int64_t queuedAfter = 0;        // changes made before it, received after it
    int64_t liveBeforeDrained = 0;  // live changes received before the last of those
  };
  Figures Take() {
    std::lock_guard lock(m_mutex);
    return m_figures;
  }

 private:
  static void OnConnect(mosquitto* client, void*, int rc) {
    if (rc != 0) return;
    const std::string data = std::string("opcua/json/data/") + kPublisherId + "/#";
    const std::string status = std::string("opcua/json/status/") + kPublisherId;
    char* topics[] = {const_cast<char*>(data.c_str()), const_cast<char*>(status.c_str())};
    mosquitto_subscribe_multiple(client, nullptr, 2, topics, 1, 0, nullptr);
  }
  static void OnSubscribe(mosquitto*, void* self, int, int, const int*) {
    auto* s = static_cast<Subscriber*>(self);
    std::lock_guard lock(s->m_mutex);
    s->m_subscribed = true;
  }
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
    const DateTime arrived = opcua::Now();
    static_cast<Subscriber*>(self)->Handle(message, arrived);
  }

  void Handle(const mosquitto_message* message, DateTime arrived) {
    m_buffer.assign(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
    m_buffer.push_back('\0');
    rapidjson::Document doc;
    doc.ParseInsitu(m_buffer.data());
    std::lock_guard lock(m_mutex);
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("MessageType")) {
      m_figures.unreadable++;
      return;
    }
    const std::string type = doc["MessageType"].GetString();
    if (type == "ua-status") {
      // A retained one is the last state before this subscription, not news.
      if (!message->retain && m_awaitReconnection && doc.HasMember("Status") && doc["Status"].GetUint() == 2) {
        m_awaitReconnection = false;
        m_reconnectedAt = m_figures.reconnectedAt = arrived;
      }
      return;
    }
    if (type != "ua-data" || !doc.HasMember("Messages")) {
      m_figures.unreadable++;
      return;
    }
    for (const auto& m : doc["Messages"].GetArray()) {
      const uint32_t writer = m["DataSetWriterId"].GetUint();
      const uint32_t sequence = m["SequenceNumber"].GetUint();
      const bool key = std::strcmp(m["MessageType"].GetString(), "ua-keyframe") == 0;
      if (writer == 0 || writer >= m_lastSequence.size()) {
        m_figures.unreadable++;
        continue;
      }
      uint32_t& last = m_lastSequence[writer];
      if (last != 0 && sequence > last + 1) m_figures.sequenceGaps += sequence - last - 1;
      if (last != 0 && sequence <= last) m_figures.sequenceRepeats++;
      last = std::max(last, sequence);
      const size_t device = writer - 1;
      for (const auto& field : m["Payload"].GetObject()) {
        const char* name = field.name.GetString();
        if (std::strncmp(name, "ch", 2) != 0 || !field.value.HasMember("Value") ||
            !field.value.HasMember("SourceTimestamp")) {
          m_figures.unreadable++;
          continue;
        }
        const size_t item = device * static_cast<size_t>(m_options.perDevice) + std::strtoul(name + 2, nullptr, 10);
        const int64_t value = field.value["Value"].GetInt64();
        const auto& time = field.value["SourceTimestamp"];
        const DateTime source = ParseTime(time.GetString(), time.GetStringLength());
        int64_t& lastValue = m_lastValue[item];
        if (key) {
          // A key frame repeats the newest value of each item.
          if (value < lastValue) m_figures.itemRepeats++;
          lastValue = std::max(lastValue, value);
          continue;
        }
        m_figures.changes++;
        if (lastValue >= 0 && value > lastValue + 1) m_figures.itemGaps += value - lastValue - 1;
        if (value <= lastValue) m_figures.itemRepeats++;
        lastValue = std::max(lastValue, value);
        if (source >= m_windowFrom && source < m_windowTo) {
          m_figures.inWindow++;
          m_figures.latencies.push_back(static_cast<float>(static_cast<double>(arrived - source) / kTicksPerMs));
        }
        if (m_reconnectedAt != 0) {
          if (source < m_reconnectedAt) {
            m_figures.queuedAfter++;
            m_figures.lastQueuedAt = arrived;
            m_figures.liveBeforeDrained = m_liveSeen;
          } else {
            m_liveSeen++;
          }
        }
      }
    }
  }

  const Options& m_options;
  const int m_port;
  mosquitto* m_client = nullptr;
  bool m_looping = false;
  std::string m_buffer;  // the loop thread's own

  std::mutex m_mutex;
  bool m_subscribed = false;
  std::vector<int64_t> m_lastValue;
  std::vector<uint32_t> m_lastSequence;  // by writer id
  DateTime m_windowFrom = 0, m_windowTo = 0;
  bool m_awaitReconnection = false;
  DateTime m_reconnectedAt = 0;
  int64_t m_liveSeen = 0;
  Figures m_figures;
};

// ---------------------------------------------------------------------------
// The feeder: the OPC UA layer's publication thread as the publisher sees it,
// one OnItemChanged per change at a steady rate, each value the item's own
// counter and its source time the moment of the call.

class Feeder {
 public:
  Feeder(const Options& o, pubsub::Publisher& publisher) : m_options(o), m_publisher(publisher) {
    m_counters.assign(static_cast<size_t>(o.Items()), 0);
  }
  ~Feeder() { Stop(); }

  void Create() {
    for (int d = 0; d < m_options.devices; ++d) {
      ItemOwner owner{static_cast<uint16_t>(d + 1), DeviceName(d)};
      for (int c = 0; c < m_options.perDevice; ++c) {
        const uint32_t handle = static_cast<uint32_t>(d * m_options.perDevice + c + 1);
        m_publisher.OnItemCreated(handle, owner.deviceName + ".ch" + std::to_string(c), owner, kInt32,
                                  Value(0, opcua::Now()));
      }
    }
  }

  // Feeds at rate until Stop or the next Run.
  void Run(int rate) {
    Stop();
    m_stop = false;
    m_thread = std::thread([this, rate] {
      m_tid = ::gettid();
      const auto started = Clock::now();
      int64_t done = 0;
      std::unique_lock lock(m_mutex);
      while (!m_stop) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
        const auto due = static_cast<int64_t>(elapsed * rate);
        for (; done < due; ++done) {
          const size_t item = ItemOf(m_next++);
          const int64_t value = ++m_counters[item];
          m_publisher.OnItemChanged(static_cast<uint32_t>(item + 1), Value(value, opcua::Now()));
        }
        m_wake.wait_for(lock, std::chrono::milliseconds(1));
      }
    });
  }

  void Stop() {
    {
      std::lock_guard lock(m_mutex);
      m_stop = true;
      m_wake.notify_all();
    }
    if (m_thread.joinable()) m_thread.join();
  }

  // The values last handed (after Stop).
  const std::vector<int64_t>& Counters() const { return m_counters; }
  int64_t Total() const {
    int64_t total = 0;
    for (int64_t c : m_counters) total += c;
    return total;
  }
  pid_t Tid() const { return m_tid; }

  static std::string DeviceName(int d) {
    char name[16];
    std::snprintf(name, sizeof name, "dev%02d", d);
    return name;
  }

 private:
  static opcua::DataValue Value(int64_t counter, DateTime time) {
    opcua::DataValue v;
    v.hasValue = true;
    v.value.type = opcua::BuiltinType::Int32;
    v.value.scalar = counter;
    v.sourceTimestamp = time;
    v.serverTimestamp = time;
    return v;
  }
  // The k-th change's item: round the items in the order of their ids; with
  // --spread the next device each time, each device's items in turn.
  size_t ItemOf(uint64_t k) const {
    const uint64_t devices = static_cast<uint64_t>(m_options.devices);
    const uint64_t items = static_cast<uint64_t>(m_options.Items());
    if (!m_options.spread) return static_cast<size_t>(k % items);
    const uint64_t device = k % devices;
    const uint64_t channel = (k / devices) % static_cast<uint64_t>(m_options.perDevice);
    return static_cast<size_t>(device * static_cast<uint64_t>(m_options.perDevice) + channel);
  }

  const Options& m_options;
  pubsub::Publisher& m_publisher;
  std::vector<int64_t> m_counters;  // the feeding thread's while it runs
  uint64_t m_next = 0;
  std::thread m_thread;
  std::atomic<pid_t> m_tid{0};
  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_stop = false;
};

// ---------------------------------------------------------------------------

// The OPC UA layer's server CPU (% of one core) for the same load to two
// subscribed clients, as opcua_bench measures it; negative when it could not
// be had.
double LayerCpu(const Options& o, std::string& line) {
  char path[4096] = {};
  if (::readlink("/proc/self/exe", path, sizeof path - 1) <= 0) return -1;
  const std::string program = std::filesystem::path(path).parent_path() / "opcua_bench";
  const std::string command = "'" + program + "' --no-node --clients 2 --items " + std::to_string(o.Items()) +
                              " --rate " + std::to_string(o.rate) + " --seconds " + std::to_string(o.layerSeconds);
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return -1;
  double cpu = -1;
  char buffer[512];
  const std::string key = "server CPU (% of one core)";
  while (std::fgets(buffer, sizeof buffer, pipe)) {
    std::string text = buffer;
    if (text.rfind(key, 0) == 0) {
      cpu = std::atof(text.c_str() + key.size());
      line = text;
    }
  }
  ::pclose(pipe);
  return cpu;
}

// The queue file's bytes with its log after a checkpoint (through a
// connection of our own; it takes no lock the publisher waits for).
uint64_t QueueBytesAfterCheckpoint(const std::string& path, uint64_t& fileBytes, uint64_t& walBytes) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  sqlite3_close_v2(db);
  fileBytes = FileSize(path);
  walBytes = FileSize(path + "-wal");
  return fileBytes + walBytes;
}

std::string Fixed(double v, int decimals) {
  char b[32];
  std::snprintf(b, sizeof b, "%.*f", decimals, v);
  return b;
}

struct Row {
  std::string name, value, target;
  int met = -1;  // -1: no target
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--spread") {
      o.spread = true;
    } else if (a == "--no-layer") {
      o.layer = false;
    } else if (i + 1 < argc) {
      const int value = std::atoi(argv[++i]);
      if (a == "--seconds") o.seconds = value;
      else if (a == "--rate") o.rate = value;
      else if (a == "--outage-seconds") o.outageSeconds = value;
      else if (a == "--outage-rate") o.outageRate = value;
      else if (a == "--devices") o.devices = value;
      else if (a == "--items-per-device") o.perDevice = value;
      else if (a == "--layer-seconds") o.layerSeconds = value;
      else if (a == "--warmup") o.warmup = value;
      else {
        std::fprintf(stderr, "unknown option %s\n", a.c_str());
        return 2;
      }
    } else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (!corvel_test::MosquittoBroker::Available()) {
    std::fprintf(stderr, "%s is not installed\n", corvel_test::MosquittoBroker::kProgram);
    return 1;
  }
  std::printf(
      "PubSub benchmark: %d items (%d devices x %d), %d changes/s for %d s (%s), outage of %d s at %d changes/s, "
      "%u cores\n",
      o.Items(), o.devices, o.perDevice, o.rate, o.seconds, o.spread ? "each to the next device" : "round the items in id order",
      o.outageSeconds, o.outageRate, std::thread::hardware_concurrency());

  std::vector<Row> rows;
  bool ok = true;
  auto fail = [&](const std::string& why) {
    std::printf("failed: %s\n", why.c_str());
    ok = false;
  };

  mosquitto_lib_init();
  corvel_test::MosquittoOptions brokerOptions;
  brokerOptions.debugLog = false;
  // The subscriber must lose nothing while it is slower than the drain.
  brokerOptions.maxQueuedMessages = -1;
  brokerOptions.maxInflightMessages = 1000;
  corvel_test::MosquittoBroker broker(brokerOptions);
  if (!broker.Start()) {
    std::printf("broker: %s\n", broker.Error().c_str());
    return 1;
  }
  std::string error;
  Subscriber subscriber(o, broker.Port());
  if (!subscriber.Start(error)) {
    std::printf("subscriber: %s\n", error.c_str());
    return 1;
  }

  const std::string folder = "/tmp/corvel-pubsub-bench-" + std::to_string(::getpid());
  std::filesystem::create_directories(folder);
  pubsub::PublisherConfig config;
  config.settings.broker = broker.Url();
  config.settings.publisherId = kPublisherId;
  config.hostName = "bench-host";
  config.queuePath = folder + "/MqttQueue.db";
  config.log = [](const std::string& line) { std::fprintf(stderr, "publisher: %s\n", line.c_str()); };
  // The reconnection after the outage comes within 5 s (the program's 60 s
  // would only add waiting before the drain).
  config.lastRetry = std::chrono::seconds(5);

  // The queue thread comes with the publisher, the session's thread with
  // its start.
  const std::set<pid_t> before = Threads();
  auto publisher = pubsub::Publisher::Create(config);
  std::set<pid_t> queueThread, sessionThread, publisherThreads;
  for (pid_t tid : Threads())
    if (!before.count(tid)) queueThread.insert(tid);
  Feeder feeder(o, *publisher);
  feeder.Create();
  publisher->Start();
  for (pid_t tid : Threads())
    if (!before.count(tid) && !queueThread.count(tid)) sessionThread.insert(tid);
  publisherThreads = queueThread;
  publisherThreads.insert(sessionThread.begin(), sessionThread.end());

  // ---- 1. Load ----
  const auto keyFramesBy = Clock::now() + std::chrono::seconds(30);
  while (!subscriber.AllWritersSeen() && Clock::now() < keyFramesBy)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!subscriber.AllWritersSeen()) fail("the start's key frames did not all arrive");
  feeder.Run(o.rate);
  std::this_thread::sleep_for(std::chrono::seconds(o.warmup));
  const DateTime windowFrom = opcua::Now();
  subscriber.TimeWindow(windowFrom, INT64_MAX);
  const double publisherCpu0 = ThreadsCpu(publisherThreads);
  const double queueCpu0 = ThreadsCpu(queueThread);
  const double ticksCpu0 = ThreadsTicksCpu(publisherThreads);
  const double feederCpu0 = ThreadCpu(feeder.Tid());
  const auto loadStarted = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
  const double loadSeconds = std::chrono::duration<double>(Clock::now() - loadStarted).count();
  const double publisherCpu1 = ThreadsCpu(publisherThreads);
  const double queueCpu1 = ThreadsCpu(queueThread);
  const double ticksCpu1 = ThreadsTicksCpu(publisherThreads);
  const double feederCpu1 = ThreadCpu(feeder.Tid());
  const DateTime windowTo = opcua::Now();
  subscriber.TimeWindow(windowFrom, windowTo);
  feeder.Stop();
  const auto& counters = feeder.Counters();
  const auto drainedBy = Clock::now() + std::chrono::seconds(60);
  while (!subscriber.AllDelivered(counters) && Clock::now() < drainedBy)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (pid_t tid : Threads())
    if (!before.count(tid) && !publisherThreads.count(tid) && tid != feeder.Tid())
      std::fprintf(stderr, "note: thread %d came after the start\n", static_cast<int>(tid));
  Subscriber::Figures load = subscriber.Take();
  const int64_t loadMissing = subscriber.Missing(counters);
  const int64_t loadLost = load.itemGaps + loadMissing;
  const double publisherCpu = 100.0 * (publisherCpu1 - publisherCpu0) / loadSeconds;
  const double queueCpu = 100.0 * (queueCpu1 - queueCpu0) / loadSeconds;
  const double ticksCpu = 100.0 * (ticksCpu1 - ticksCpu0) / loadSeconds;
  const double feederCpu = 100.0 * (feederCpu1 - feederCpu0) / loadSeconds;
  const double p50 = bench::Percentile(load.latencies, 0.50);
  const double p99 = bench::Percentile(load.latencies, 0.99);
  const double perSecond = static_cast<double>(load.inWindow) / (static_cast<double>(windowTo - windowFrom) / kTicksPerSecond);
  std::printf("load: %lld changes in the window, %.0f a second, %lld lost, p50 %.2f ms, p99 %.2f ms, publisher CPU %.1f%% (queue thread %.1f%%, session thread %.1f%%; by the tick counts %.1f%%)\n",
              static_cast<long long>(load.inWindow), perSecond, static_cast<long long>(loadLost), p50, p99,
              publisherCpu, queueCpu, publisherCpu - queueCpu, ticksCpu);

  // ---- 2. The OPC UA layer for the same load ----
  double layerCpu = -1;
  if (o.layer) {
    std::string line;
    layerCpu = LayerCpu(o, line);
    if (layerCpu < 0) fail("opcua_bench gave no CPU figure");
    else std::printf("OPC UA layer: %s", line.c_str());
  }

  // ---- 3. Outage ----
  // The subscriber's last acknowledgements reach the broker before it stops
  // (else it would send those messages again after its restart).
  std::this_thread::sleep_for(std::chrono::seconds(2));
  broker.Stop();
  feeder.Run(o.outageRate);
  std::this_thread::sleep_for(std::chrono::seconds(o.outageSeconds));
  uint64_t fileBytes = 0, walBytes = 0;
  const uint64_t queueBytes = QueueBytesAfterCheckpoint(config.queuePath, fileBytes, walBytes);
  // The status is brought up to date every 250 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const uint64_t held = publisher->Status().waitingChanges;
  const double bytesPerChange = held ? static_cast<double>(queueBytes) / static_cast<double>(held) : 0;
  std::printf("outage: %llu changes held in %llu bytes (file %llu, log %llu): %.1f bytes a change\n",
              static_cast<unsigned long long>(held), static_cast<unsigned long long>(queueBytes),
              static_cast<unsigned long long>(fileBytes), static_cast<unsigned long long>(walBytes), bytesPerChange);

  // ---- 4. Drain ----
  subscriber.AwaitReconnection();
  const double drainQueueCpu0 = ThreadsCpu(queueThread), drainSessionCpu0 = ThreadsCpu(sessionThread);
  if (!broker.Start()) fail("broker did not start again: " + broker.Error());
  // Live changes go on until the queue has drained, and a few seconds after.
  const auto drainDeadline = Clock::now() + std::chrono::seconds(600);
  while (Clock::now() < drainDeadline) {
    const pubsub::PublisherStatus s = publisher->Status();
    if (s.state == pubsub::SessionState::Connected && s.waitingChanges < static_cast<uint64_t>(o.outageRate)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const double drainQueueCpu = ThreadsCpu(queueThread) - drainQueueCpu0;
  const double drainSessionCpu = ThreadsCpu(sessionThread) - drainSessionCpu0;
  std::this_thread::sleep_for(std::chrono::seconds(5));
  feeder.Stop();
  const auto finalBy = Clock::now() + std::chrono::seconds(120);
  while (!subscriber.AllDelivered(counters) && Clock::now() < finalBy)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Subscriber::Figures drain = subscriber.Take();
  const int64_t drainMissing = subscriber.Missing(counters);
  const int64_t drainLost = drain.itemGaps - load.itemGaps + drainMissing;
  const double drainSeconds =
      drain.reconnectedAt && drain.lastQueuedAt > drain.reconnectedAt
          ? static_cast<double>(drain.lastQueuedAt - drain.reconnectedAt) / kTicksPerSecond
          : 0;
  const double drainRate = drainSeconds > 0 ? static_cast<double>(drain.queuedAfter) / drainSeconds : 0;
  if (!drain.reconnectedAt) fail("the publisher's Operational status after the outage did not arrive");
  std::printf(
      "drain: %lld queued changes in %.2f s after the reconnection, %.0f a second; CPU seconds until drained: queue "
      "thread %.2f, session thread %.2f; %lld changes made in all\n",
      static_cast<long long>(drain.queuedAfter), drainSeconds, drainRate, drainQueueCpu, drainSessionCpu,
      static_cast<long long>(feeder.Total()));

  publisher->Stop();
  subscriber.Stop();
  broker.Stop();
  publisher.reset();
  mosquitto_lib_cleanup();
  std::filesystem::remove_all(folder);

  // ---- The table ----
  auto add = [&](std::string name, std::string value, std::string target = "", int met = -1) {
    rows.push_back(Row{std::move(name), std::move(value), std::move(target), met});
  };
  add("load: changes delivered per second", Fixed(perSecond, 0));
  add("load: changes lost", std::to_string(loadLost), "0", loadLost == 0);
  add("load: receipt - source time p50 (ms)", Fixed(p50, 2));
  add("load: receipt - source time p99 (ms)", Fixed(p99, 2), "<= 50", p99 <= 50 && !load.latencies.empty());
  add("publisher CPU, its two threads (% of one core)", Fixed(publisherCpu, 1));
  add("listener calls' thread CPU (% of one core)", Fixed(feederCpu, 1));
  if (o.layer) {
    add("OPC UA layer CPU, 2 clients (% of one core)", layerCpu < 0 ? "-" : Fixed(layerCpu, 1));
    const double ratio = layerCpu > 0 ? publisherCpu / layerCpu : 0;
    add("publisher CPU / OPC UA layer CPU", layerCpu > 0 ? Fixed(ratio, 2) : "-", "<= 1", layerCpu > 0 && ratio <= 1);
  }
  add("outage: changes held in the queue", std::to_string(held));
  add("outage: queue on disk per change (bytes)", Fixed(bytesPerChange, 1), "<= 200",
      held > 0 && bytesPerChange <= 200);
  add("drain: queued changes delivered per second", Fixed(drainRate, 0), ">= 20000", drainRate >= 20000);
  add("drain: changes lost (outage and drain)", std::to_string(drainLost), "0", drainLost == 0);
  add("drain: live changes before the last queued one", std::to_string(drain.liveBeforeDrained), "0",
      drain.liveBeforeDrained == 0);
  add("sequence numbers skipped", std::to_string(drain.sequenceGaps), "0", drain.sequenceGaps == 0);
  // QoS 1 delivers at least once: a message the broker sends again (after
  // its restart) comes twice, with its number and values. A change that came
  // out of order would also leave a gap above.
  add("sequence numbers / item values received again", std::to_string(drain.sequenceRepeats) + " / " +
      std::to_string(drain.itemRepeats));
  if (drain.unreadable) add("payloads not understood", std::to_string(drain.unreadable), "0", 0);

  std::printf("\n%-48s %12s %10s %8s\n", "figure", "value", "target", "");
  for (const Row& r : rows) {
    std::printf("%-48s %12s %10s %8s\n", r.name.c_str(), r.value.c_str(), r.target.c_str(),
                r.met < 0 ? "" : (r.met ? "met" : "NOT met"));
    if (r.met == 0) ok = false;
  }
  std::printf("\nall targets: %s\n", ok ? "met" : "NOT met");
  return ok ? 0 : 1;
}
