// The publisher over its listener calls, against Debian's mosquitto and a
// subscriber: the messages of a start and of each change, the queue across
// an outage and a restart, a full queue, writers whose items change, a
// refused topic, settings that cannot be used and a queue that cannot be
// written.

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <thread>

#include "Gate.h"
#include "PublisherFixture.h"

namespace corvel_test {
namespace {

// The queue's file refusing every write, as a full disk or a folder that
// may not be written does, and taking them again: the change is made on the
// queue thread (PublisherConfig::beforeBatch), which owns the queue's
// connection.
class QueueDisk {
 public:
  explicit QueueDisk(std::string path) {
    s_path = std::move(path);
    s_db = nullptr;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&Opened));
  }
  ~QueueDisk() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&Opened)); }
  QueueDisk(const QueueDisk&) = delete;
  QueueDisk& operator=(const QueueDisk&) = delete;

  // For beforeBatch.
  void OnQueueThread() {
    const Want want = m_want.exchange(Want::Nothing);
    if (want == Want::Nothing || !s_db) return;
    sqlite3_exec(s_db, want == Want::Full ? "PRAGMA query_only = 1" : "PRAGMA query_only = 0", nullptr, nullptr,
                 nullptr);
    std::lock_guard lock(m_mutex);
    m_applied++;
    m_changed.notify_all();
  }
  // Each returns once the queue thread has made the change.
  bool Refuse() { return Ask(Want::Full); }
  bool Allow() { return Ask(Want::Room); }

 private:
  enum class Want { Nothing, Full, Room };
  bool Ask(Want want) {
    std::unique_lock lock(m_mutex);
    const uint64_t until = m_applied + 1;
    m_want = want;
    return m_changed.wait_for(lock, 2min, [&] { return m_applied >= until; });
  }
  static int Opened(sqlite3* db, char**, const sqlite3_api_routines*) {
    const char* file = sqlite3_db_filename(db, "main");
    if (file && s_path == file) s_db = db;
    return SQLITE_OK;
  }
  static inline std::string s_path;
  static inline std::atomic<sqlite3*> s_db{nullptr};
  std::atomic<Want> m_want{Want::Nothing};
  std::mutex m_mutex;
  std::condition_variable m_changed;
  uint64_t m_applied = 0;
};

// Waits until the publisher's figures meet check.
bool WaitForFigures(pubsub::Publisher& publisher, const std::function<bool(const pubsub::PublisherStatus&)>& check) {
  const auto end = std::chrono::steady_clock::now() + 2min;
  while (std::chrono::steady_clock::now() < end) {
    if (check(publisher.Status())) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST_F(PublisherTest, AStartSendsMetaDataAndAKeyFrameOfEachWriterThenEveryChangeAsADeltaFrame) {
  PublisherConfig config = Config();
  // The queue thread waits here while the test hands the changes over, so
  // that they are one batch whatever the machine's load.
  std::atomic<bool> hold{false};
  Gate gate;
  config.beforeBatch = [&] {
    if (hold.exchange(false)) gate.Wait();
  };
  auto publisher = Make(config);
  CreateItems(*publisher);
  publisher->Start();
  ASSERT_TRUE(WaitForSequence({{"dev1", 1}, {"dev/2", 1}})) << lines.Text();
  // Three changes of one item and one of another, handed in one batch: each
  // change of the same item is a message of its own.
  hold = true;
  ASSERT_TRUE(gate.WaitEntered());
  publisher->OnItemChanged(1, Double(2.5, kT0 + 10));
  publisher->OnItemChanged(2, Double(1, kT0 + 11));
  publisher->OnItemChanged(1, Double(3.5, kT0 + 12));
  publisher->OnItemChanged(1, Double(4.5, kT0 + 13, opcua::status::Uncertain));
  gate.Open();
  ASSERT_TRUE(WaitForSequence({{"dev1", 4}})) << lines.Text();
  publisher->Stop();
  ASSERT_TRUE(WaitForStatus(pubsub::PubSubState::Disabled));

  const auto received = subscriber->Received();
  const auto messages = DataSetMessages(received);
  // dev1: its key frame, then the changes in three messages.
  EXPECT_EQ(SequenceOf(messages, "dev1"), (std::vector<uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(ValuesOf(messages, "dev1", "AI.ch0"), (std::vector<double>{1.5, 2.5, 3.5, 4.5}));
  ASSERT_GE(messages.size(), 5u);
  const SeenMessage& key = messages[0].writer == "dev1" ? messages[0] : messages[1];
  EXPECT_TRUE(key.keyFrame);
  ASSERT_EQ(key.fields.size(), 2u);
  EXPECT_EQ(key.fields[1].name, "DI.ch0");
  EXPECT_FALSE(key.fields[1].hasValue);
  EXPECT_EQ(key.fields[1].status, opcua::status::BadWaitingForInitialData);
  EXPECT_EQ(key.fields[0].sourceTime, "2026-12-15T08:30:00.0000000Z");
  // The first delta frame holds both items' first changes, the others one each.
  std::vector<size_t> deltaSizes;
  for (const SeenMessage& m : messages)
    if (m.writer == "dev1" && !m.keyFrame) deltaSizes.push_back(m.fields.size());
  EXPECT_EQ(deltaSizes, (std::vector<size_t>{2, 1, 1}));
  EXPECT_EQ(ValuesOf(messages, "dev%2F2", "x"), (std::vector<double>{7}));

  // The metadata of each writer, retained, and the status.
  auto meta = subscriber->ReceivedOn("opcua/json/metadata/pub1/devices/dev1");
  ASSERT_EQ(meta.size(), 1u);
  EXPECT_TRUE(meta[0].retain);
  rapidjson::Document doc;
  doc.Parse(meta[0].payload.c_str());
  ASSERT_TRUE(doc.IsObject()) << meta[0].payload;
  EXPECT_STREQ(doc["MessageType"].GetString(), "ua-metadata");
  EXPECT_STREQ(doc["DataSetWriterName"].GetString(), "dev1");
  EXPECT_EQ(doc["MetaData"]["Fields"].Size(), 2u);
  EXPECT_EQ(subscriber->ReceivedOn("opcua/json/metadata/pub1/devices/dev%2F2").size(), 1u);
  auto statuses = subscriber->ReceivedOn("opcua/json/status/pub1");
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_NE(statuses.front().payload.find("\"Status\":2"), std::string::npos) << statuses.front().payload;
  EXPECT_NE(statuses.back().payload.find("\"Status\":0"), std::string::npos) << statuses.back().payload;
  EXPECT_TRUE(statuses.back().retain);
  const pubsub::PublisherStatus status = publisher->Status();
  EXPECT_EQ(status.sentChanges, 2u + 1u + 4u);  // two key frames (2 + 1 fields) and four changes
  EXPECT_EQ(status.waitingChanges, 0u);
}

// The broker goes away: changes wait in the queue on disk, across a stop and
// a start of the publisher, and go out oldest first once the broker is
// back, numbered on from where the last run stopped, none missing.
TEST_F(PublisherTest, TheQueueKeepsEveryChangeAcrossAnOutageAndARestart) {
  auto first = Make(Config());
  CreateItems(*first);
  first->Start();
  first->OnItemChanged(1, Double(10, kT0 + 1));
  ASSERT_TRUE(WaitForSequence({{"dev1", 2}, {"dev/2", 1}})) << lines.Text();

  broker.Stop();
  for (int i = 11; i <= 20; ++i) first->OnItemChanged(1, Double(i, kT0 + i));
  first->OnItemChanged(3, Double(8, kT0 + 30));
  first->Stop();
  EXPECT_GE(first->Status().waitingChanges, 11u);
  first.reset();

  // The next run: its start's key frames, then more changes, all queued.
  auto second = Make(Config());
  CreateItems(*second);
  second->OnItemChanged(1, Double(20, kT0 + 20));  // as the queue had it
  second->OnItemChanged(3, Double(8, kT0 + 30));
  second->Start();
  for (int i = 21; i <= 30; ++i) second->OnItemChanged(1, Double(i, kT0 + i));
  ASSERT_TRUE(broker.Start()) << broker.Error();
  // dev1: 1 key, 1 change; 10 queued changes; the next run's key frame; 10
  // changes. dev/2: a key frame, a change, the next key frame.
  ASSERT_TRUE(WaitForSequence({{"dev1", 23}, {"dev/2", 3}})) << lines.Text();
  second->Stop();

  const auto messages = DataSetMessages(subscriber->Received());
  const auto dev1 = SequenceOf(messages, "dev1");
  EXPECT_TRUE(Consecutive(dev1)) << ::testing::PrintToString(dev1);
  EXPECT_EQ(dev1.front(), 1u);
  EXPECT_EQ(dev1.back(), 23u);
  std::vector<double> expected = {1.5, 10};
  for (int i = 11; i <= 20; ++i) expected.push_back(i);
  expected.push_back(20);  // the key frame of the second run
  for (int i = 21; i <= 30; ++i) expected.push_back(i);
  // A message sent twice (QoS 1 may) is the same message: drop repeats by number.
  std::vector<double> values;
  std::set<uint32_t> numbers;
  for (const SeenMessage& m : messages)
    if (m.writer == "dev1" && numbers.insert(m.sequence).second)
      for (const SeenField& f : m.fields)
        if (f.name == "AI.ch0") values.push_back(f.value);
  EXPECT_EQ(values, expected);
  EXPECT_TRUE(Consecutive(SequenceOf(messages, "dev%2F2")));
  EXPECT_GE(lines.Count("MQTT: connection to"), 1u) << lines.Text();
}

// The broker's acknowledgements wake the queue thread only a quarter of the
// window at a time; the rest are taken with the next batch: whatever the
// window, and however many are left below that quarter, every message counts
// as sent and the queue empties.
TEST_F(PublisherTest, EveryAcknowledgementIsTakenWhateverTheWindow) {
  const struct {
    size_t maxInFlight;
    int devices;
  } cases[] = {
      {1000, 7},  // never a quarter of the window
      {8, 37},    // the window filled again and again, a few left over
      {1, 5},     // each acknowledgement wakes the thread
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("window " + std::to_string(c.maxInFlight));
    PublisherConfig config = Config();
    config.maxInFlight = c.maxInFlight;
    config.queuePath = home.Path() + "MqttQueue" + std::to_string(c.maxInFlight) + ".db";
    auto publisher = Make(config);
    for (int d = 1; d <= c.devices; ++d) {
      const std::string device = "w" + std::to_string(d);
      publisher->OnItemCreated(static_cast<uint32_t>(d), device + ".v", {static_cast<uint16_t>(d), device}, kDoubleType,
                               Double(0, kT0));
    }
    publisher->Start();
    for (int round = 1; round <= 3; ++round)
      for (int d = 1; d <= c.devices; ++d)
        publisher->OnItemChanged(static_cast<uint32_t>(d), Double(round, kT0 + round));
    // Each device: a key frame of its one field, then three changes.
    const uint64_t expected = 4 * static_cast<uint64_t>(c.devices);
    const auto end = std::chrono::steady_clock::now() + 2min;
    pubsub::PublisherStatus status = publisher->Status();
    while (std::chrono::steady_clock::now() < end &&
           (status.sentChanges < expected || status.waitingChanges != 0 || status.waitingMessages != 0)) {
      std::this_thread::sleep_for(5ms);
      status = publisher->Status();
    }
    EXPECT_EQ(status.sentChanges, expected) << lines.Text();
    EXPECT_EQ(status.waitingChanges, 0u);
    EXPECT_EQ(status.waitingMessages, 0u);
    publisher->Stop();
  }
}

// Past its limit the queue drops its oldest changes, says so once a period,
// and sends a key frame of each device that lost some, so that every item's
// newest value still arrives; the numbers show the gap.
TEST_F(PublisherTest, AFullQueueDropsItsOldestChangesAndKeepsEveryItemsNewestValue) {
  broker.Stop();
  PublisherConfig config = Config();
  config.queueLimitBytes = 128 * 1024;
  auto publisher = Make(config);
  CreateItems(*publisher);
  publisher->Start();
  // Far more than the limit holds, in batches.
  int value = 0;
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 1000; ++i, ++value) publisher->OnItemChanged(1, Double(value, kT0 + value));
    std::this_thread::sleep_for(1ms);
  }
  publisher->OnItemChanged(3, Double(99, kT0 + value));
  ASSERT_TRUE(WaitForLine("MQTT queue full")) << lines.Text();
  ASSERT_TRUE(broker.Start()) << broker.Error();
  // The newest values are the last the subscriber gets.
  ASSERT_TRUE(subscriber->WaitFor(
      [&](const MqttSubscriber::Messages& received) {
        const auto messages = DataSetMessages(received);
        const auto dev1 = ValuesOf(messages, "dev1", "AI.ch0");
        const auto dev2 = ValuesOf(messages, "dev%2F2", "x");
        return !dev1.empty() && dev1.back() == value - 1 && !dev2.empty() && dev2.back() == 99;
      },
      5min))
      << lines.Text();
  publisher->Stop();

  const auto messages = DataSetMessages(subscriber->Received());
  const auto dev1 = ValuesOf(messages, "dev1", "AI.ch0");
  ASSERT_FALSE(dev1.empty());
  EXPECT_EQ(dev1.back(), value - 1);  // the newest value, whatever went before it
  EXPECT_LT(dev1.size(), static_cast<size_t>(value));
  // The oldest went: the numbers start past the start's key frame.
  EXPECT_GT(SequenceOf(messages, "dev1").front(), 1u);
  EXPECT_TRUE(Consecutive(SequenceOf(messages, "dev1")));
  EXPECT_EQ(ValuesOf(messages, "dev%2F2", "x").back(), 99);
  // Every change was either sent or dropped (the key frames come on top).
  const auto status = publisher->Status();
  EXPECT_GT(status.droppedChanges, 0u);
  EXPECT_EQ(status.waitingChanges, 0u);
  EXPECT_GE(status.sentChanges + status.droppedChanges, static_cast<uint64_t>(value) + 1);
}

// A device whose items come and go gets new metadata, with a minor version
// when items were only added and a new major one when one went; a device
// without items has its retained metadata cleared.
TEST_F(PublisherTest, AWritersMetaDataFollowsItsItemsAndGoesWithThem) {
  auto publisher = Make(Config());
  CreateItems(*publisher);
  publisher->Start();
  ASSERT_TRUE(WaitForSequence({{"dev1", 1}, {"dev/2", 1}})) << lines.Text();
  const std::string topic = "opcua/json/metadata/pub1/devices/dev1";
  auto version = [&](size_t index) {
    auto meta = subscriber->ReceivedOn(topic);
    rapidjson::Document doc;
    doc.Parse(meta.at(index).payload.c_str());
    const auto& v = doc["MetaData"]["ConfigurationVersion"];
    return std::make_pair(v["MajorVersion"].GetUint(), v["MinorVersion"].GetUint());
  };
  publisher->OnItemCreated(4, "dev1.AI.ch1", {1, "dev1"}, kDoubleType, Double(0, kT0));
  ASSERT_TRUE(subscriber->WaitFor([&](const auto& received) { return OnTopic(received, topic).size() == 2; }));
  EXPECT_EQ(version(1).first, version(0).first);
  EXPECT_GT(version(1).second, version(0).second);
  publisher->OnItemRemoved(2);
  ASSERT_TRUE(subscriber->WaitFor([&](const auto& received) { return OnTopic(received, topic).size() == 3; }));
  EXPECT_GT(version(2).first, version(1).first);
  // Each new description is followed by a key frame of the fields it names.
  ASSERT_TRUE(WaitForSequence({{"dev1", 3}}));
  const auto messages = DataSetMessages(subscriber->Received());
  EXPECT_EQ(messages.back().fields.size(), 2u);
  EXPECT_TRUE(messages.back().keyFrame);

  publisher->OnItemRemoved(3);
  ASSERT_TRUE(subscriber->WaitFor([&](const auto& received) {
    auto cleared = OnTopic(received, "opcua/json/metadata/pub1/devices/dev%2F2");
    return cleared.size() == 2 && cleared[1].payload.empty() && cleared[1].retain;
  }));
  publisher->Stop();
}

// A broker with one user ("pub") whose ACL lets it write the status, every
// metadata and dev1's data, with a subscriber of that user and a publisher's
// configuration that logs in as it.
struct RefusingBroker {
  static constexpr const char* kAcl =
      "user pub\ntopic readwrite opcua/json/status/#\ntopic readwrite opcua/json/metadata/#\n"
      "topic readwrite opcua/json/data/pub1/devices/dev1\n";

  static MosquittoOptions Options() {
    MosquittoOptions options;
    options.allowAnonymous = false;
    options.users = {{"pub", "secret"}};
    options.acl = kAcl;
    return options;
  }
  explicit RefusingBroker(const std::string& home) : broker(Options()) {
    started = broker.Start();
    SubscriberOptions watch = MqttSubscriber::For(broker);
    watch.user = "pub";
    watch.password = "secret";
    watcher = std::make_unique<MqttSubscriber>(watch);
    passwordFile = home + "password";
    std::ofstream(passwordFile) << "secret\n";
    ::chmod(passwordFile.c_str(), 0600);
  }
  // The publisher's configuration, base given, logging in at this broker.
  PublisherConfig Config(PublisherConfig config) const {
    config.settings.broker = broker.Url();
    config.settings.user = "pub";
    config.settings.passwordFile = passwordFile;
    return config;
  }

  MosquittoBroker broker;
  bool started = false;
  std::unique_ptr<MqttSubscriber> watcher;
  std::string passwordFile;
};

// A broker that refuses one device's topic: that device's messages wait in
// the queue, said once; the others go out.
TEST_F(PublisherTest, ARefusedTopicHoldsOnlyItsDevicesMessages) {
  broker.Stop();
  RefusingBroker refusing(home.Path());
  MqttSubscriber& watcher = *refusing.watcher;
  auto publisher = StartAt(refusing);
  ASSERT_TRUE(publisher);
  for (int i = 0; i < 5; ++i) {
    publisher->OnItemChanged(1, Double(i, kT0 + i));
    publisher->OnItemChanged(3, Double(i, kT0 + i));
  }
  ASSERT_TRUE(watcher.WaitFor([](const MqttSubscriber::Messages& received) {
    auto numbers = SequenceOf(DataSetMessages(received), "dev1");
    return !numbers.empty() && numbers.back() == 6;
  })) << lines.Text();
  ASSERT_TRUE(WaitForLine("refused a publish on opcua/json/data/pub1/devices/dev%2F2")) << lines.Text();
  EXPECT_TRUE(SequenceOf(DataSetMessages(watcher.Received()), "dev%2F2").empty());
  EXPECT_EQ(lines.Count("refused a publish"), 1u) << lines.Text();
  // Its changes are still queued: one key frame and five changes.
  const auto end = std::chrono::steady_clock::now() + 2min;
  while (publisher->Status().waitingChanges != 6 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(publisher->Status().waitingChanges, 6u) << lines.Text();
  publisher->Stop();
}

// Settings that cannot be used are said with their reason; the publisher
// then keeps every change in its queue without connecting.
TEST_F(PublisherTest, SettingsThatCannotBeUsedKeepTheQueueWithoutConnecting) {
  const std::string open = home.Path() + "open-password";
  std::ofstream(open) << "secret\n";
  ::chmod(open.c_str(), 0644);
  struct Case {
    const char* name;
    std::function<void(pubsub::PublisherSettings&)> set;
    const char* line;
  };
  const Case cases[] = {
      {"another scheme", [](auto& s) { s.broker = "http://127.0.0.1:1883"; }, "is not mqtt:// or mqtts://"},
      {"a password others may read",
       [&](auto& s) {
         s.user = "pub";
         s.passwordFile = open;
       },
       "MQTT Password File "},
      {"a missing authority",
       [&](auto& s) {
         s.broker = "mqtts://localhost:8883";
         s.caFile = home.Path() + "missing-ca.pem";
       },
       "MQTT CA File "},
      {"a certificate without its key", [&](auto& s) { s.certificateFile = open; }, "go together"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(home.Path() + "MqttQueue.db");
    PublisherConfig config = Config();
    c.set(config.settings);
    auto publisher = Make(config);
    CreateItems(*publisher);
    publisher->Start();
    publisher->OnItemChanged(1, Double(2, kT0 + 2));
    ASSERT_TRUE(WaitForLine(c.line)) << lines.Text();
    EXPECT_EQ(lines.Count("the publisher does not connect and its queue keeps every change"), 1u) << lines.Text();
    const auto end = std::chrono::steady_clock::now() + 2min;
    while (publisher->Status().waitingChanges < 4 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(5ms);
    const auto status = publisher->Status();
    EXPECT_EQ(status.waitingChanges, 4u);  // two key frames (3 fields) and the change
    EXPECT_EQ(status.state, pubsub::SessionState::Stopped);
    EXPECT_NE(status.reason.find(c.line), std::string::npos) << status.reason;
    publisher->Stop();
    lines.Clear();
  }
  EXPECT_EQ(broker.Connections(), 1u);  // the subscriber's alone
  EXPECT_TRUE(DataSetMessages(subscriber->Received()).empty());
}

// A queue that cannot be written: said, and live changes still go out.
TEST_F(PublisherTest, AQueueThatCannotBeWrittenStillSendsLiveChanges) {
  std::ofstream(home.Path() + "not-a-folder") << "x";
  PublisherConfig config = Config();
  config.queuePath = home.Path() + "not-a-folder/MqttQueue.db";
  auto publisher = Make(config);
  CreateItems(*publisher);
  publisher->Start();
  publisher->OnItemChanged(1, Double(2, kT0 + 2));
  ASSERT_TRUE(WaitForSequence({{"dev1", 2}, {"dev/2", 1}})) << lines.Text();
  EXPECT_EQ(lines.Count("MQTT queue " + config.queuePath + " cannot be used"), 1u) << lines.Text();
  EXPECT_TRUE(publisher->Status().diskFailing);
  publisher->Stop();
  EXPECT_EQ(ValuesOf(DataSetMessages(subscriber->Received()), "dev1", "AI.ch0"), (std::vector<double>{1.5, 2}));
}

// ---- Rules of the queue and the connection ----

// Changes that waited in memory while the disk refused them go into the
// queue before the batch that comes with the disk's return, so that the
// broker gets them in the order they were made.
TEST_F(PublisherTest, ChangesThatWaitedInMemoryAreQueuedBeforeTheNextBatch) {
  broker.Stop();
  PublisherConfig config = Config();
  QueueDisk disk(config.queuePath);
  Gate gate;
  std::atomic<bool> hold{false};
  config.beforeBatch = [&] {
    disk.OnQueueThread();
    if (hold.exchange(false)) gate.Wait();
  };
  auto publisher = Make(config);
  CreateItems(*publisher);
  publisher->Start();
  ASSERT_TRUE(WaitForFigures(*publisher, [](const auto& s) { return s.waitingChanges == 3; }));
  ASSERT_TRUE(disk.Refuse());
  for (int i = 1; i <= 5; ++i) publisher->OnItemChanged(1, Double(i, kT0 + i));
  ASSERT_TRUE(WaitForLine("cannot be written")) << lines.Text();
  // The disk takes writes again in the round that takes the next changes.
  hold = true;
  ASSERT_TRUE(disk.Allow());
  ASSERT_TRUE(gate.WaitEntered());
  for (int i = 6; i <= 10; ++i) publisher->OnItemChanged(1, Double(i, kT0 + i));
  gate.Open();
  ASSERT_TRUE(WaitForLine("is written again")) << lines.Text();
  ASSERT_TRUE(broker.Start()) << broker.Error();
  // The start's key frame and the ten changes, in whatever order they come.
  ASSERT_TRUE(subscriber->WaitFor([](const MqttSubscriber::Messages& received) {
    return SequenceOf(DataSetMessages(received), "dev1").size() >= 11;
  })) << lines.Text();
  publisher->Stop();
  const auto messages = DataSetMessages(subscriber->Received());
  EXPECT_EQ(ValuesOf(messages, "dev1", "AI.ch0"), (std::vector<double>{1.5, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_TRUE(Consecutive(SequenceOf(messages, "dev1")));
}

// A device whose changes were dropped, from a full queue on disk or from
// memory while the disk refused, gets a key frame: an item that does not
// change again still reaches the consumers with its newest value.
TEST_F(PublisherTest, AnItemWhoseChangeWasDroppedArrivesWithItsNewestValueThoughItNeverChangesAgain) {
  for (const bool fromMemory : {false, true}) {
    SCOPED_TRACE(fromMemory ? "dropped from memory" : "dropped from the queue");
    broker.Stop();
    PublisherConfig config = Config();
    config.settings.publisherId = fromMemory ? "memory" : "disk";
    config.queuePath = home.Path() + config.settings.publisherId + ".db";
    config.writerStorePath = home.Path() + config.settings.publisherId + "-writers.db";
    config.queueLimitBytes = 128 * 1024;
    QueueDisk disk(config.queuePath);
    config.beforeBatch = [&] { disk.OnQueueThread(); };
    auto publisher = Make(config);
    CreateItems(*publisher);
    publisher->Start();
    ASSERT_TRUE(WaitForFigures(*publisher, [](const auto& s) { return s.waitingChanges == 3; }));
    if (fromMemory) ASSERT_TRUE(disk.Refuse());
    publisher->OnItemChanged(2, Double(1, kT0 + 1));  // DI.ch0 changes once
    int value = 0;
    while (publisher->Status().droppedChanges < 5000 && value < 2000000) {
      for (int i = 0; i < 1000; ++i, ++value) publisher->OnItemChanged(1, Double(value, kT0 + value));
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(WaitForLine("MQTT queue full")) << lines.Text();
    // From memory they go to the broker while the disk still refuses, so
    // that no drop from the queue comes between.
    ASSERT_TRUE(broker.Start()) << broker.Error();
    const std::string writer = "opcua/json/data/" + config.settings.publisherId + "/devices/dev1";
    auto dev1 = [&](const MqttSubscriber::Messages& received) { return DataSetMessages(OnTopic(received, writer)); };
    // The key frame made after the last drop brings both items' newest
    // values (a drop from memory is followed by one in a later batch).
    const bool newest = subscriber->WaitFor(
        [&](const MqttSubscriber::Messages& received) {
          const auto messages = dev1(received);
          const auto ai = ValuesOf(messages, "dev1", "AI.ch0");
          const auto di = ValuesOf(messages, "dev1", "DI.ch0");
          return !ai.empty() && ai.back() == value - 1 && !di.empty() && di.back() == 1;
        },
        2min);
    publisher->Stop();
    if (fromMemory) EXPECT_TRUE(publisher->Status().diskFailing);
    const auto messages = dev1(subscriber->Received());
    EXPECT_LT(ValuesOf(messages, "dev1", "AI.ch0").size(), static_cast<size_t>(value)) << "nothing was dropped";
    EXPECT_TRUE(newest) << "DI.ch0's only change went with the dropped ones, and no key frame brought it: "
                        << ::testing::PrintToString(ValuesOf(messages, "dev1", "DI.ch0")) << "\n"
                        << lines.Text();
    lines.Clear();
  }
}

// Memory over its limit drops data, never metadata: a device's new field
// list and the clearing of a deleted device's metadata reach the broker
// whatever data went.
TEST_F(PublisherTest, MemoryOverItsLimitDropsDataButNeverMetaData) {
  broker.Stop();
  PublisherConfig config = Config();
  config.queueLimitBytes = 128 * 1024;
  QueueDisk disk(config.queuePath);
  config.beforeBatch = [&] { disk.OnQueueThread(); };
  auto publisher = Make(config);
  CreateItems(*publisher);
  publisher->Start();
  ASSERT_TRUE(WaitForFigures(*publisher, [](const auto& s) { return s.waitingChanges == 3; }));
  ASSERT_TRUE(disk.Refuse());
  publisher->OnItemCreated(4, "dev1.AI.ch1", {1, "dev1"}, kDoubleType, Double(0, kT0));  // a new field list
  publisher->OnItemRemoved(3);                                                           // dev/2 is deleted
  ASSERT_TRUE(WaitForLine("cannot be written")) << lines.Text();
  int value = 0;
  while (publisher->Status().droppedChanges < 5000 && value < 2000000) {
    for (int i = 0; i < 1000; ++i, ++value) publisher->OnItemChanged(1, Double(value, kT0 + value));
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(disk.Allow());
  ASSERT_TRUE(broker.Start()) << broker.Error();
  const std::string dev1 = "opcua/json/metadata/pub1/devices/dev1";
  const std::string dev2 = "opcua/json/metadata/pub1/devices/dev%2F2";
  ASSERT_TRUE(subscriber->WaitFor(
      [&](const MqttSubscriber::Messages& received) {
        const auto values = ValuesOf(DataSetMessages(received), "dev1", "AI.ch0");
        return !values.empty() && values.back() == value - 1;
      },
      5min))
      << lines.Text();
  publisher->Stop();
  const auto received = subscriber->Received();
  const auto meta = MetaDataOn(received, dev1);
  ASSERT_FALSE(meta.empty());
  EXPECT_EQ(meta.back().fields, (std::vector<std::string>{"AI.ch0", "DI.ch0", "AI.ch1"}));
  const auto cleared = MetaDataOn(received, dev2);
  ASSERT_FALSE(cleared.empty());
  EXPECT_TRUE(cleared.back().cleared) << "dev/2's metadata was not cleared";
  EXPECT_GT(publisher->Status().droppedChanges, 0u);
}

// What was in flight when the connection was lost goes out again once the
// next one stands: the broker held it unanswered, then went.
TEST_F(PublisherTest, WhatWasInFlightWhenTheConnectionWentIsSentAgainOnTheNext) {
  auto publisher = Make(Config());
  CreateItems(*publisher);
  publisher->Start();
  ASSERT_TRUE(WaitForSequence({{"dev1", 1}, {"dev/2", 1}})) << lines.Text();
  ASSERT_TRUE(WaitForFigures(*publisher, [](const auto& s) { return s.waitingChanges == 0; }));
  ASSERT_TRUE(broker.Pause());
  for (int i = 1; i <= 5; ++i) publisher->OnItemChanged(1, Double(i, kT0 + i));
  const bool inFlight = WaitForFigures(*publisher, [](const auto& s) { return s.inFlightMessages > 0; });
  broker.Kill();  // stopped as it is: it answers nothing more
  ASSERT_TRUE(inFlight) << lines.Text();
  ASSERT_TRUE(broker.Start()) << broker.Error();
  EXPECT_TRUE(WaitForFigures(*publisher, [](const auto& s) { return s.waitingChanges == 0; }))
      << "what was in flight stays unsent: " << publisher->Status().waitingChanges << " changes wait\n"
      << lines.Text();
  EXPECT_EQ(publisher->Status().sentChanges, 3u + 5u);
  publisher->Stop();
}

// A writer whose publish the broker refused is held; its newer messages
// wait behind the refused one, and once the broker takes its topic the
// writer goes on from the refused message, every number in order.
TEST_F(PublisherTest, AWriterReleasedAfterARefusalGoesOnFromTheRefusedMessageInOrder) {
  broker.Stop();
  RefusingBroker refusing(home.Path());
  MqttSubscriber& watcher = *refusing.watcher;
  auto publisher = StartAt(refusing);
  ASSERT_TRUE(publisher);
  ASSERT_TRUE(WaitForLine("refused a publish on opcua/json/data/pub1/devices/dev%2F2")) << lines.Text();
  for (int i = 1; i <= 5; ++i) publisher->OnItemChanged(3, Double(i, kT0 + i));
  ASSERT_TRUE(WaitForFigures(*publisher, [](const auto& s) { return s.waitingChanges == 6; })) << lines.Text();
  ASSERT_TRUE(refusing.broker.ReplaceAcl(std::string(RefusingBroker::kAcl) +
                                         "topic readwrite opcua/json/data/pub1/devices/dev%2F2\n"));
  ASSERT_TRUE(watcher.WaitFor([](const MqttSubscriber::Messages& received) {
    const auto values = ValuesOf(DataSetMessages(received), "dev%2F2", "x");
    return !values.empty() && values.back() == 5;
  })) << lines.Text();
  publisher->Stop();
  const auto messages = DataSetMessages(watcher.Received());
  EXPECT_EQ(SequenceOf(messages, "dev%2F2"), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
  std::vector<double> values;
  std::set<uint32_t> numbers;
  for (const SeenMessage& m : messages)
    if (m.writer == "dev%2F2" && numbers.insert(m.sequence).second) values.push_back(m.fields.at(0).value);
  EXPECT_EQ(values, (std::vector<double>{7, 1, 2, 3, 4, 5}));
}

// The line of a full queue counts the changes dropped since the line
// before: the lines add up to what was dropped.
TEST_F(PublisherTest, EachQueueFullLineCountsTheChangesDroppedSinceTheLastOne) {
  broker.Stop();
  PublisherConfig config = Config();
  config.queueLimitBytes = 128 * 1024;
  auto publisher = Make(config);
  CreateItems(*publisher);
  publisher->Start();
  int value = 0;
  for (size_t line = 1; line <= 2; ++line) {
    while (lines.Count("MQTT queue full") < line && value < 5000000) {
      for (int i = 0; i < 1000; ++i, ++value) publisher->OnItemChanged(1, Double(value, kT0 + value));
      std::this_thread::sleep_for(1ms);
    }
  }
  for (int i = 0; i < 20000; ++i, ++value) publisher->OnItemChanged(1, Double(value, kT0 + value));
  publisher->Stop();  // its last line tells the rest
  uint64_t told = 0;
  size_t told_lines = 0;
  const std::string head = "MQTT queue full (MQTT Queue Limit MB 1024): ";
  for (const std::string& line : lines.All()) {
    if (line.rfind(head, 0) != 0) continue;
    told += std::stoull(line.substr(head.size()));
    told_lines++;
  }
  EXPECT_GE(told_lines, 2u) << lines.Text();
  EXPECT_EQ(told, publisher->Status().droppedChanges) << lines.Text();
}

}  // namespace
}  // namespace corvel_test
