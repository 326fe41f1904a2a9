// The publisher's whole road: the CORVELOPC executable publishes to a
// mosquitto broker of the test while a simulated JoltaA changes its channels
// and a node-opcua client follows every item of it. A subscriber on the
// broker must see every change the client sees (value, status and source
// time, in order per item) with no gap in the writer's SequenceNumbers,
// across a 30 s outage of the broker during which the program is stopped
// and started again, and across a kill of the program; the retained
// metadata and status tell the truth at each step. Binds the fixed ports
// 9500 and 9300: runs one at a time with the other program tests (or in a
// network of its own, where the broker is private to it).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DeviceAddress.h"
#include "MosquittoBroker.h"
#include "MqttSubscriber.h"
#include "ProgramRoadFixture.h"
#include "SimProcess.h"
#include "pubsub/RapidJson.h"

namespace corvel_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kDevice = "SIM-JoltaA";
constexpr size_t kItems = 21;
// JoltaA's channels: 12 inputs (DI-00 ...), then 8 outputs (DO-00 ...).
constexpr int kInputs = 12;
constexpr int kChannels = 20;
const std::string kDataTopic = "opcua/json/data/road/devices/SIM-JoltaA";
const std::string kMetaDataTopic = "opcua/json/metadata/road/devices/SIM-JoltaA";
const std::string kStatusTopic = "opcua/json/status/road";
// PubSubState in a status message.
constexpr int kDisabled = 0;
constexpr int kOperational = 2;
constexpr int kError = 3;
// Only a hang takes this long.
constexpr auto kPatience = 4min;

std::string ItemOf(int channel) {
  char name[16];
  std::snprintf(name, sizeof name, channel < kInputs ? "DI-%02d" : "DO-%02d",
                channel < kInputs ? channel : channel - kInputs);
  return name;
}

// One state of an item, as a client is told of it or a data set message
// carries it.
struct ItemState {
  std::string value;   // the value's JSON text; "null" without one
  std::string status;  // "Good" or the status code's name
  double time = 0;     // the source time in ms since 1970, with its fraction

  std::string Text() const {
    char text[64];
    std::snprintf(text, sizeof text, " @%.4f", time);
    return value + " " + status + text;
  }
};

// Both carry the same server value: the client keeps the time as a double
// of ms, which holds about a quarter of a microsecond at today's dates.
bool Same(const ItemState& a, const ItemState& b) {
  return a.value == b.value && a.status == b.status && std::fabs(a.time - b.time) < 0.001;
}

std::string JsonText(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

// "2024-05-17T05:46:00.5000000Z" in ms since 1970; NaN when it is not such a text.
double TimeOfText(const std::string& text) {
  std::tm t{};
  char fraction[8] = {};
  if (text.size() != 28 || std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%7[0-9]Z", &t.tm_year, &t.tm_mon,
                                       &t.tm_mday, &t.tm_hour, &t.tm_min, &t.tm_sec, fraction) != 7)
    return std::nan("");
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  return static_cast<double>(::timegm(&t)) * 1000 + std::stod(fraction) / 1e4;
}

ItemState StateOfClient(const QJsonObject& n) {
  ItemState state;
  const QJsonValue value = n.value("value");
  state.value = value.isBool()   ? (value.toBool() ? "true" : "false")
                : value.isNull() ? "null"
                                 : NodeClient::ToText(QJsonObject{{"v", value}});
  state.status = n.value("status").toString().toStdString();
  state.time = n.value("time").toDouble();
  return state;
}

// A field of a data set message as a client would read it.
bool StateOfField(const rapidjson::Value& dv, ItemState& state) {
  if (!dv.IsObject()) return false;
  state.value = dv.HasMember("Value") ? JsonText(dv["Value"]) : "null";
  state.status = "Good";
  if (dv.HasMember("Status")) {
    const auto& status = dv["Status"];
    if (!status.IsObject() || !status.HasMember("Code")) return false;
    state.status = status.HasMember("Symbol") ? status["Symbol"].GetString() : JsonText(status["Code"]);
  }
  // An item made before its first value has no source time (a client reads 0).
  if (!dv.HasMember("SourceTimestamp")) return true;
  if (!dv["SourceTimestamp"].IsString()) return false;
  state.time = TimeOfText(dv["SourceTimestamp"].GetString());
  return !std::isnan(state.time);
}

// A data set message of the device's writer.
struct DataSet {
  uint32_t writerId = 0;
  uint32_t sequence = 0;
  bool keyFrame = false;
  std::string version;  // MetaDataVersion's JSON text
  std::vector<std::pair<std::string, ItemState>> fields;
  std::string text;  // the whole data set message, to compare a repeat with
};

// What the subscriber received of the device's writer: its data set
// messages by SequenceNumber, each once, and what was wrong with the stream.
struct DataStream {
  std::map<uint32_t, DataSet> bySequence;
  size_t repeats = 0;
  std::vector<std::string> faults;  // unreadable messages, repeats that differ, numbers that went back

  explicit DataStream(const MqttSubscriber::Messages& received) {
    uint32_t newest = 0;
    for (const ReceivedMessage& m : received) {
      if (m.topic != kDataTopic) continue;
      rapidjson::Document doc;
      doc.Parse(m.payload.c_str(), m.payload.size());
      if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("Messages") || !doc["Messages"].IsArray()) {
        faults.push_back("not a ua-data message: " + m.payload);
        continue;
      }
      for (const auto& dsm : doc["Messages"].GetArray()) {
        DataSet set;
        if (!Read(dsm, set)) {
          faults.push_back("unreadable data set message: " + JsonText(dsm));
          continue;
        }
        auto [at, fresh] = bySequence.emplace(set.sequence, set);
        if (!fresh) {
          ++repeats;
          if (at->second.text != set.text)
            faults.push_back("SequenceNumber " + std::to_string(set.sequence) + " came twice, differently:\n  " +
                             at->second.text + "\n  " + set.text);
          continue;
        }
        if (set.sequence < newest)
          faults.push_back("SequenceNumber " + std::to_string(set.sequence) + " came first after " +
                           std::to_string(newest));
        newest = std::max(newest, set.sequence);
      }
    }
  }

  static bool Read(const rapidjson::Value& dsm, DataSet& set) {
    if (!dsm.IsObject() || !dsm.HasMember("DataSetWriterId") || !dsm.HasMember("SequenceNumber") ||
        !dsm.HasMember("MessageType") || !dsm.HasMember("Payload") || !dsm.HasMember("MetaDataVersion") ||
        !dsm["DataSetWriterId"].IsUint() || !dsm["SequenceNumber"].IsUint() || !dsm["MessageType"].IsString() ||
        !dsm["Payload"].IsObject())
      return false;
    set.writerId = dsm["DataSetWriterId"].GetUint();
    set.sequence = dsm["SequenceNumber"].GetUint();
    const std::string type = dsm["MessageType"].GetString();
    if (type != "ua-keyframe" && type != "ua-deltaframe") return false;
    set.keyFrame = type == "ua-keyframe";
    set.version = JsonText(dsm["MetaDataVersion"]);
    for (const auto& field : dsm["Payload"].GetObject()) {
      ItemState state;
      if (!StateOfField(field.value, state)) return false;
      set.fields.emplace_back(field.name.GetString(), state);
    }
    set.text = JsonText(dsm);
    return true;
  }

  // The states of one item in the writer's order (key frames included).
  std::vector<ItemState> StatesOf(const std::string& field) const {
    std::vector<ItemState> states;
    for (const auto& [sequence, set] : bySequence)
      for (const auto& [name, state] : set.fields)
        if (name == field) states.push_back(state);
    return states;
  }

  // The first number missing between the first and the newest, 0 when none is.
  uint32_t Gap() const {
    uint32_t expected = bySequence.empty() ? 0 : bySequence.begin()->first;
    for (const auto& [sequence, set] : bySequence) {
      if (sequence != expected) return expected;
      ++expected;
    }
    return 0;
  }
};

// The client's notifications of an item that do not appear, in their order,
// among the states the broker's stream gave it: empty when every one does.
std::string MissingFromStream(const std::string& item, const std::vector<ItemState>& seen,
                              const std::vector<ItemState>& published) {
  size_t next = 0;
  for (const ItemState& state : published)
    if (next < seen.size() && Same(seen[next], state)) ++next;
  if (next == seen.size()) return "";
  std::string text = item + ": the client's notification " + std::to_string(next + 1) + " of " +
                     std::to_string(seen.size()) + " (" + seen[next].Text() +
                     ") is not in the stream after those before;" + " the client saw:";
  for (const ItemState& s : seen) text += "\n    " + s.Text();
  text += "\n  the stream gave:";
  for (const ItemState& s : published) text += "\n    " + s.Text();
  return text;
}

// The status values on the status topic, in their order, with their retain flags.
std::vector<std::pair<int, bool>> Statuses(const MqttSubscriber::Messages& received) {
  std::vector<std::pair<int, bool>> out;
  for (const ReceivedMessage& m : received) {
    if (m.topic != kStatusTopic) continue;
    rapidjson::Document doc;
    doc.Parse(m.payload.c_str(), m.payload.size());
    const bool readable = !doc.HasParseError() && doc.IsObject() && doc.HasMember("Status") && doc["Status"].IsInt();
    out.emplace_back(readable ? doc["Status"].GetInt() : -1, m.retain);
  }
  return out;
}

// The whole stream: one writer, numbered from 1 without a gap, each repeat
// the same message. The writer ids it carries.
std::set<uint32_t> ExpectOneWholeWriter(const DataStream& stream) {
  for (const std::string& fault : stream.faults) ADD_FAILURE() << fault;
  std::set<uint32_t> writerIds;
  if (stream.bySequence.empty()) {
    ADD_FAILURE() << "no data set message came";
    return writerIds;
  }
  EXPECT_EQ(stream.bySequence.begin()->first, 1u);
  EXPECT_EQ(stream.Gap(), 0u);
  for (const auto& [sequence, set] : stream.bySequence) writerIds.insert(set.writerId);
  EXPECT_EQ(writerIds.size(), 1u);
  return writerIds;
}

std::string StatusText(const std::vector<std::pair<int, bool>>& statuses) {
  std::string text;
  for (const auto& [status, retained] : statuses) text += " " + std::to_string(status) + (retained ? "r" : "");
  return text;
}

// Holds the broker stopped (SIGSTOP) while it lives: a client's messages
// wait unanswered in its socket.
class Frozen {
 public:
  explicit Frozen(const MosquittoBroker& broker) : m_pid(ProcessOf(broker)) {
    if (m_pid > 0 && ::kill(m_pid, SIGSTOP) != 0) m_pid = -1;
  }
  ~Frozen() {
    if (m_pid > 0) ::kill(m_pid, SIGCONT);
  }
  Frozen(const Frozen&) = delete;
  Frozen& operator=(const Frozen&) = delete;
  bool Holds() const { return m_pid > 0; }

 private:
  // The broker's process: the child of this test that runs its configuration.
  static pid_t ProcessOf(const MosquittoBroker& broker) {
    const std::string config = broker.Folder() + "/mosquitto.conf";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(entry.path() / "cmdline", std::ios::binary);
      const std::string words(std::istreambuf_iterator<char>(in), {});
      if (words.find(config) != std::string::npos && ParentOf(entry.path()) == ::getpid()) return std::stoi(name);
    }
    return -1;
  }
  static pid_t ParentOf(const std::filesystem::path& process) {
    std::ifstream in(process / "stat");
    const std::string stat(std::istreambuf_iterator<char>(in), {});
    // pid (name) state ppid ...: the name may hold spaces and parentheses.
    const size_t end = stat.rfind(')');
    if (end == std::string::npos) return -1;
    char state = 0;
    int parent = -1;
    return std::sscanf(stat.c_str() + end + 1, " %c %d", &state, &parent) == 2 ? parent : -1;
  }

  pid_t m_pid = -1;
};

class MqttRoadTest : public ProgramRoadTest {
 protected:
  void SetUp() override {
    ProgramRoadTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    SKIP_WITHOUT_MOSQUITTO();
    ASSERT_TRUE(broker.Start()) << broker.Error();
    RegWriteString("SOFTWARE\\VANDREL\\CorvelOPC\\System", "MQTT Broker", broker.Url());
    RegWriteString("SOFTWARE\\VANDREL\\CorvelOPC\\System", "MQTT Publisher Id", "road");
    // A session the broker keeps across its restart: nothing published
    // while the subscriber connects again goes past it.
    SubscriberOptions options = MqttSubscriber::For(broker);
    options.clientId = "road-test-subscriber";
    options.persistentSession = true;
    subscriber = std::make_unique<MqttSubscriber>(options);
    ASSERT_TRUE(subscriber->Subscribe({"opcua/#"})) << subscriber->Error();
  }

  // The program, and the simulator's JoltaA connected to it and built from
  // its configuration; false when the test is skipped or has failed.
  bool StartWithJoltaA() {
    std::string reason;
    const std::string address = FreeLoopbackAddress(502, reason);
    if (address.empty()) {
      if (MaySkipForPrivilegedPort())
        Skip(reason);
      else
        ADD_FAILURE() << reason;
      return false;
    }
    sim = std::make_unique<SimProcess>("JoltaA", "", address, 502);
    StartServer();
    if (HasFatalFailure()) return false;
    sim->Command("at device JoltaA 000DE0A00011");
    sim->Command("at connect 127.0.0.1 " + std::to_string(tagPort) + " plain");
    sim->Command("at send config sub=0 time=" + NextDeviceTime());
    return FollowEveryItem();
  }

  // A start of the program with the device it keeps: the device connects
  // again and reports its channels ("status"). A program that does not
  // know the device (it was never saved) builds it anew from its
  // configuration ("config sub=0").
  bool RestartWithJoltaA(const std::string& report = "status") {
    StartServer();
    if (HasFatalFailure()) return false;
    sim->Command("at connect 127.0.0.1 " + std::to_string(tagPort) + " plain");
    sim->Command("at send " + report + " time=" + NextDeviceTime());
    return FollowEveryItem();
  }

  // SIGKILL, once the client's notifications are kept.
  void KillServer() {
    KeepClientHistory();
    client.reset();
    server->Signal(SIGKILL);
    EXPECT_EQ(server->WaitExit(), 128 + SIGKILL);
    EXPECT_EQ(server->Output().find("Sanitizer"), std::string::npos) << server->Output();
    server.reset();
  }

  // The client follows all the device's items once they are built, and has
  // seen them take the device's channels.
  bool FollowEveryItem() {
    if (!Ask(std::string("folder ") + kDevice + " 30000").value("ok").toBool()) {
      ADD_FAILURE() << kDevice << " was not built\n" << server->Output();
      return false;
    }
    const auto items = ItemsWhenComplete(kDevice, kItems);
    if (items.size() != kItems) {
      ADD_FAILURE() << kDevice << " has " << items.size() << " items\n" << server->Output();
      return false;
    }
    std::string ids;
    dataTypes.clear();
    for (const auto& [name, item] : items) {
      ids += std::string(" ") + kDevice + "." + name;
      dataTypes[name] = item.value("dataType").toString().toStdString();
    }
    if (Ask("subscribe" + ids).value("ok") != QJsonValue(true)) return false;
    std::vector<int> all(kChannels);
    for (int c = 0; c < kChannels; ++c) all[c] = c;
    return ClientShows(all);
  }

  // The device's clock, a second and a bit later at each message, as the
  // simulator's time= takes it.
  std::string NextDeviceTime() {
    const int n = ++m_messages;
    char text[48];
    std::snprintf(text, sizeof text, "2024,5,17,14,%d,%d,%d", n / 60, n % 60, (n * 37) % 1000);
    return text;
  }

  // count reports of the device, each of which switches three of its
  // channels over; each waits until the client has seen its changes, so
  // that the client misses none of them.
  bool Change(int count) {
    for (int i = 0; i < count; ++i) {
      const int k = m_changes++;
      const std::vector<int> channels = {k % kChannels, (k * 7 + 3) % kChannels, (k * 3 + 11) % kChannels};
      std::set<int> switched;
      for (int c : channels)
        if (switched.insert(c).second) {
          m_values[c] = !m_values[c];
          sim->Command("at channel " + std::to_string(c) + " value=" + (m_values[c] ? "1" : "0"));
        }
      sim->Command("at send status time=" + NextDeviceTime());
      if (!ClientShows({switched.begin(), switched.end()})) return false;
    }
    return true;
  }

  // Waits until the newest notification of each channel's item shows the
  // channel's value, Good, and the connection item is up.
  bool ClientShows(const std::vector<int>& channels) {
    const auto deadline = Clock::now() + kPatience;
    auto newest = [&](const std::string& item) {
      const QJsonArray n = Ask(std::string("history ") + kDevice + "." + item).value("notifications").toArray();
      return n.isEmpty() ? ItemState{} : StateOfClient(n.last().toObject());
    };
    std::vector<std::pair<std::string, std::string>> wanted = {{"SysConnect-00", "true"}};
    for (int c : channels) wanted.emplace_back(ItemOf(c), m_values[c] ? "true" : "false");
    for (const auto& [item, value] : wanted) {
      ItemState state = newest(item);
      while (state.value != value || state.status != "Good") {
        if (Clock::now() >= deadline) {
          ADD_FAILURE() << item << " did not come to " << value << " Good: " << state.Text() << "\n"
                        << server->Output();
          return false;
        }
        std::this_thread::sleep_for(20ms);
        state = newest(item);
      }
    }
    return true;
  }

  // What the clients of the program's runs so far were told, by item:
  // those that ended, then the present one.
  std::map<std::string, std::vector<ItemState>> ClientHistory() {
    auto history = m_endedRuns;
    if (!client) return history;
    for (const auto& [name, type] : dataTypes)
      for (const auto& n : Ask(std::string("history ") + kDevice + "." + name).value("notifications").toArray())
        history[name].push_back(StateOfClient(n.toObject()));
    return history;
  }

  // The present client's notifications are kept before its program ends.
  void KeepClientHistory() { m_endedRuns = ClientHistory(); }

  // Empty when the stream holds every notification of the clients, in
  // order, with no gap in the writer's numbers; what is missing otherwise.
  std::string WhatIsMissing(const std::map<std::string, std::vector<ItemState>>& history, bool& final) {
    const DataStream stream(subscriber->Received());
    final = !stream.faults.empty();  // what came wrong stays wrong
    if (final) return stream.faults.front();
    if (const uint32_t gap = stream.Gap()) return "SequenceNumber " + std::to_string(gap) + " is missing";
    for (const auto& [item, seen] : history) {
      const std::string missing = MissingFromStream(item, seen, stream.StatesOf(item));
      if (!missing.empty()) return missing;
    }
    return "";
  }

  // Waits until the broker has given the subscriber everything the clients
  // saw; the last difference when that does not happen.
  std::string WaitForEverything() {
    const auto history = ClientHistory();
    const auto deadline = Clock::now() + kPatience;
    bool final = false;
    std::string missing = WhatIsMissing(history, final);
    while (!missing.empty() && !final && Clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
      missing = WhatIsMissing(history, final);
    }
    return missing;
  }

  // Waits until the status topic has told count statuses, the last of them
  // status.
  bool WaitForStatus(size_t count, int status) {
    return subscriber->WaitFor(
        [&](const MqttSubscriber::Messages& received) {
          const auto statuses = Statuses(received);
          return statuses.size() >= count && statuses.back().first == status;
        },
        kPatience);
  }

  // The retained messages a subscriber that comes now gets, by topic.
  std::map<std::string, std::string> Retained() {
    MqttSubscriber fresh(MqttSubscriber::For(broker));
    std::map<std::string, std::string> retained;
    if (!fresh.Subscribe({kStatusTopic, kMetaDataTopic})) {
      ADD_FAILURE() << fresh.Error();
      return retained;
    }
    fresh.WaitFor([](const MqttSubscriber::Messages& received) { return received.size() >= 2; }, kPatience);
    for (const ReceivedMessage& m : fresh.Received())
      if (m.retain) retained[m.topic] = m.payload;
    return retained;
  }

  MosquittoBroker broker;
  std::unique_ptr<MqttSubscriber> subscriber;
  std::unique_ptr<SimProcess> sim;
  std::map<std::string, std::string> dataTypes;  // the device's items as the client browsed them

 private:
  static void Skip(const std::string& reason) { GTEST_SKIP() << reason; }

  int m_messages = 0;
  int m_changes = 0;
  bool m_values[kChannels] = {};
  std::map<std::string, std::vector<ItemState>> m_endedRuns;
};

// The node id of a data type as the client names it.
std::string DataTypeId(const std::string& name) {
  static const std::map<std::string, std::string> ids = {{"Boolean", "i=1"}, {"Int16", "i=4"},  {"UInt16", "i=5"},
                                                         {"Int32", "i=6"},   {"UInt32", "i=7"}, {"Float", "i=10"},
                                                         {"Double", "i=11"}, {"String", "i=12"}};
  auto it = ids.find(name);
  return it != ids.end() ? it->second : "?" + name;
}

TEST_F(MqttRoadTest, EveryChangeAClientSeesReachesTheBrokerAcrossAnOutageARestartAndAKill) {
  const auto began = Clock::now();
  if (!StartWithJoltaA()) return;
  ASSERT_TRUE(Change(3));
  ASSERT_TRUE(WaitForStatus(1, kOperational)) << StatusText(Statuses(subscriber->Received()));
  std::string missing = WaitForEverything();
  ASSERT_EQ(missing, "") << server->Output();

  // The broker goes for 30 s. The device goes on changing, the program is
  // stopped and started again meanwhile, and the device changes again.
  broker.Stop();
  const auto outage = Clock::now();
  const size_t statusesBefore = Statuses(subscriber->Received()).size();
  ASSERT_TRUE(Change(4));
  KeepClientHistory();
  StopServer();
  ASSERT_TRUE(RestartWithJoltaA());
  ASSERT_TRUE(Change(4));
  std::this_thread::sleep_until(outage + 30s);
  ASSERT_TRUE(broker.Start()) << broker.Error();
  const auto back = Clock::now();
  missing = WaitForEverything();
  ASSERT_EQ(missing, "") << server->Output();
  // The stop while the broker was away left no Disabled: mosquitto sent
  // the program's will (Error, retained) as it stopped itself, and again to
  // the subscriber's session when it came back (retained besides); Error is
  // all the subscriber is told until the program's next connection says
  // Operational.
  ASSERT_TRUE(WaitForStatus(statusesBefore + 1, kOperational));
  const auto received = subscriber->ReceivedOn(kStatusTopic);
  const auto reconnected = received.back().arrived;
  auto statuses = Statuses(received);
  EXPECT_EQ(statuses.front(), std::make_pair(kOperational, true)) << StatusText(statuses);
  ASSERT_GE(statuses.size(), statusesBefore + 2) << StatusText(statuses);
  for (size_t i = statusesBefore; i + 1 < statuses.size(); ++i)
    EXPECT_EQ(statuses[i], std::make_pair(kError, true)) << i << ":" << StatusText(statuses);
  EXPECT_EQ(statuses.back(), std::make_pair(kOperational, true)) << StatusText(statuses);

  const size_t statusesAtKill = Statuses(subscriber->Received()).size();
  // A kill while the broker, frozen, leaves the device's last changes
  // unacknowledged, once they have settled: the client saw them and the
  // program has had the time to commit them to its queue (it may lose the
  // last 100 ms of changes by design).
  {
    Frozen frozen(broker);
    ASSERT_TRUE(frozen.Holds());
    ASSERT_TRUE(Change(3));
    std::this_thread::sleep_for(200ms);
    KillServer();
  }
  // The broker tells of the end with the program's will, and keeps it.
  ASSERT_TRUE(WaitForStatus(statusesAtKill + 1, kError)) << StatusText(Statuses(subscriber->Received()));
  EXPECT_EQ(Statuses(subscriber->Received()).back(), std::make_pair(kError, true));
  EXPECT_NE(Retained()[kStatusTopic].find("\"Status\":3"), std::string::npos);

  // Started again: what the killed program had queued arrives (again,
  // where the broker had taken it before it noticed the end), then the
  // device's new changes.
  ASSERT_TRUE(RestartWithJoltaA());
  ASSERT_TRUE(Change(3));
  missing = WaitForEverything();
  EXPECT_EQ(missing, "") << server->Output();
  ASSERT_TRUE(WaitForStatus(statusesAtKill + 2, kOperational)) << StatusText(Statuses(subscriber->Received()));

  // The whole stream: one writer, numbered from 1 without a gap, each
  // repeat the same message, a key frame of every item at each start.
  const DataStream stream(subscriber->Received());
  const std::set<uint32_t> writerIds = ExpectOneWholeWriter(stream);
  ASSERT_FALSE(writerIds.empty());
  size_t wholeKeyFrames = 0;
  for (const auto& [sequence, set] : stream.bySequence) wholeKeyFrames += set.keyFrame && set.fields.size() == kItems;
  EXPECT_GE(wholeKeyFrames, 3u);
  // The frozen broker took the killed program's last messages when it went
  // on, unacknowledged: the next run sent them again.
  EXPECT_GE(stream.repeats, 1u);

  // What a subscriber that comes now is given: the device's fields with
  // their data types, and Operational.
  const auto retained = Retained();
  ASSERT_EQ(retained.count(kMetaDataTopic), 1u);
  rapidjson::Document meta;
  meta.Parse(retained.at(kMetaDataTopic).c_str());
  ASSERT_TRUE(!meta.HasParseError() && meta.IsObject() && meta.HasMember("MetaData")) << retained.at(kMetaDataTopic);
  EXPECT_EQ(meta["DataSetWriterId"].GetUint(), *writerIds.begin());
  std::map<std::string, std::string> fields;
  for (const auto& field : meta["MetaData"]["Fields"].GetArray())
    fields[field["Name"].GetString()] = field["DataType"].GetString();
  std::map<std::string, std::string> expected;
  for (const auto& [name, type] : dataTypes) expected[name] = DataTypeId(type);
  EXPECT_EQ(fields, expected);
  EXPECT_EQ(JsonText(meta["MetaData"]["ConfigurationVersion"]), stream.bySequence.rbegin()->second.version);
  ASSERT_EQ(retained.count(kStatusTopic), 1u);
  EXPECT_NE(retained.at(kStatusTopic).find("\"Status\":2"), std::string::npos) << retained.at(kStatusTopic);

  // A stop with the broker there leaves Disabled.
  const size_t statusesAtStop = Statuses(subscriber->Received()).size();
  StopServer();
  EXPECT_TRUE(WaitForStatus(statusesAtStop + 1, kDisabled)) << StatusText(Statuses(subscriber->Received()));

  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count();
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(reconnected - back).count();
  std::cout << "[ ROAD     ] " << stream.bySequence.size() << " data set messages (" << stream.repeats
            << " repeats), statuses" << StatusText(Statuses(subscriber->Received())) << ", the program back " << waited
            << " ms after the broker, " << seconds << " s in all\n";
  RecordProperty("seconds", static_cast<int>(seconds));
}

// The device reaches the program directly and "Auto Save" is 0: it is not
// written to OPC.mdb before a stop. A kill, and the next start knows nothing
// of it until it connects again and is built anew; its writer is the one it
// had: the same id, its numbers going on without a gap, its metadata never
// cleared.
TEST_F(MqttRoadTest, ADeviceNeverSavedKeepsItsWriterAcrossAKill) {
  if (!StartWithJoltaA()) return;
  ASSERT_TRUE(Change(3));
  ASSERT_EQ(WaitForEverything(), "") << server->Output();
  KillServer();
  ASSERT_TRUE(RestartWithJoltaA("config sub=0"));
  ASSERT_TRUE(Change(3));
  ASSERT_EQ(WaitForEverything(), "") << server->Output();
  StopServer();

  const std::set<uint32_t> writerIds = ExpectOneWholeWriter(DataStream(subscriber->Received()));
  ASSERT_FALSE(writerIds.empty());
  // Its metadata: never cleared, and each field with the one DataSetFieldId
  // it always had.
  std::map<std::string, std::set<std::string>> fieldIds;
  for (const ReceivedMessage& m : subscriber->ReceivedOn(kMetaDataTopic)) {
    EXPECT_FALSE(m.payload.empty()) << "its retained metadata was cleared";
    rapidjson::Document meta;
    meta.Parse(m.payload.c_str());
    if (meta.HasParseError() || !meta.IsObject() || !meta.HasMember("MetaData")) continue;
    EXPECT_EQ(meta["DataSetWriterId"].GetUint(), *writerIds.begin());
    for (const auto& field : meta["MetaData"]["Fields"].GetArray())
      fieldIds[field["Name"].GetString()].insert(field["DataSetFieldId"].GetString());
  }
  EXPECT_EQ(fieldIds.size(), kItems);
  for (const auto& [name, ids] : fieldIds) EXPECT_EQ(ids.size(), 1u) << name;
}

}  // namespace
}  // namespace corvel_test
