#pragma once

// The publisher's tests against Debian's mosquitto and a subscriber: what
// the subscriber read (data set messages, metadata), the lines the
// publisher logged, and a fixture with a broker, a subscriber and a
// publisher's configuration in a home folder of its own.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "MosquittoBroker.h"
#include "MqttSubscriber.h"
#include "TempHome.h"
#include "opcua/StatusCodes.h"
#include "pubsub/Encoding.h"
#include "pubsub/Publisher.h"
#include "pubsub/RapidJson.h"

namespace corvel_test {

using namespace std::chrono_literals;
using pubsub::Publisher;
using pubsub::PublisherConfig;

// The lines the publisher logs.
class Lines {
 public:
  pubsub::LogSink Sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(m_mutex);
      m_lines.push_back(line);
    };
  }
  std::vector<std::string> All() const {
    std::lock_guard lock(m_mutex);
    return m_lines;
  }
  size_t Count(const std::string& part) const {
    size_t n = 0;
    for (const std::string& line : All()) n += line.find(part) != std::string::npos;
    return n;
  }
  void Clear() {
    std::lock_guard lock(m_mutex);
    m_lines.clear();
  }
  std::string Text() const {
    std::string text;
    for (const std::string& line : All()) text += line + "\n";
    return text;
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

// One field of a data set message as the subscriber read it.
struct SeenField {
  std::string writer;  // the device's name
  uint32_t sequence = 0;
  bool keyFrame = false;
  std::string name;
  bool hasValue = false;
  double value = 0;
  uint32_t status = 0;
  std::string sourceTime;
};

struct SeenMessage {
  std::string writer;
  uint32_t writerId = 0;
  uint32_t sequence = 0;
  bool keyFrame = false;
  uint32_t major = 0;  // the MetaDataVersion it follows
  uint32_t minor = 0;
  std::vector<SeenField> fields;
};

// A ua-metadata message as the subscriber read it (or the empty retained
// message that clears one).
struct SeenMetaData {
  bool cleared = false;
  uint32_t writerId = 0;
  uint32_t major = 0;
  uint32_t minor = 0;
  std::vector<std::string> fields;    // their names, in order
  std::vector<std::string> fieldIds;  // their DataSetFieldIds ("" where none)
};

// Those received on one topic, in their order.
inline MqttSubscriber::Messages OnTopic(const MqttSubscriber::Messages& received, const std::string& topic) {
  MqttSubscriber::Messages out;
  for (const ReceivedMessage& m : received)
    if (m.topic == topic) out.push_back(m);
  return out;
}

// The data set messages of the ua-data messages received, in their order.
inline std::vector<SeenMessage> DataSetMessages(const MqttSubscriber::Messages& received) {
  std::vector<SeenMessage> out;
  for (const ReceivedMessage& m : received) {
    if (m.topic.find("/json/data/") == std::string::npos) continue;
    rapidjson::Document doc;
    doc.Parse(m.payload.c_str(), m.payload.size());
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("Messages")) continue;
    const std::string writer = m.topic.substr(m.topic.rfind('/') + 1);
    for (const auto& dsm : doc["Messages"].GetArray()) {
      SeenMessage seen;
      seen.writer = writer;
      seen.writerId = dsm["DataSetWriterId"].GetUint();
      seen.sequence = dsm["SequenceNumber"].GetUint();
      seen.keyFrame = std::string(dsm["MessageType"].GetString()) == "ua-keyframe";
      seen.major = dsm["MetaDataVersion"]["MajorVersion"].GetUint();
      seen.minor = dsm["MetaDataVersion"]["MinorVersion"].GetUint();
      for (const auto& field : dsm["Payload"].GetObject()) {
        SeenField f;
        f.writer = writer;
        f.sequence = seen.sequence;
        f.keyFrame = seen.keyFrame;
        f.name = field.name.GetString();
        const auto& dv = field.value;
        f.hasValue = dv.HasMember("Value");
        if (f.hasValue && dv["Value"].IsNumber()) f.value = dv["Value"].GetDouble();
        if (f.hasValue && dv["Value"].IsBool()) f.value = dv["Value"].GetBool() ? 1 : 0;
        if (dv.HasMember("Status")) f.status = dv["Status"]["Code"].GetUint();
        if (dv.HasMember("SourceTimestamp")) f.sourceTime = dv["SourceTimestamp"].GetString();
        seen.fields.push_back(f);
      }
      out.push_back(std::move(seen));
    }
  }
  return out;
}

// The metadata messages received on a writer's metadata topic, in order.
inline std::vector<SeenMetaData> MetaDataOn(const MqttSubscriber::Messages& received, const std::string& topic) {
  std::vector<SeenMetaData> out;
  for (const ReceivedMessage& m : received) {
    if (m.topic != topic) continue;
    SeenMetaData& seen = out.emplace_back();
    if (m.payload.empty()) {
      seen.cleared = true;
      continue;
    }
    rapidjson::Document doc;
    doc.Parse(m.payload.c_str(), m.payload.size());
    if (doc.HasParseError() || !doc.IsObject()) continue;
    seen.writerId = doc["DataSetWriterId"].GetUint();
    const auto& meta = doc["MetaData"];
    seen.major = meta["ConfigurationVersion"]["MajorVersion"].GetUint();
    seen.minor = meta["ConfigurationVersion"]["MinorVersion"].GetUint();
    for (const auto& field : meta["Fields"].GetArray()) {
      seen.fields.push_back(field["Name"].GetString());
      seen.fieldIds.push_back(field.HasMember("DataSetFieldId") ? field["DataSetFieldId"].GetString() : "");
    }
  }
  return out;
}

// The values of one field as they arrived, in order (key frames included).
inline std::vector<double> ValuesOf(const std::vector<SeenMessage>& messages, const std::string& writer,
                                    const std::string& field) {
  std::vector<double> values;
  for (const SeenMessage& m : messages)
    for (const SeenField& f : m.fields)
      if (m.writer == writer && f.name == field) values.push_back(f.value);
  return values;
}

// The sequence numbers of a writer's messages, in their order, without the
// repeats a QoS 1 resend may bring.
inline std::vector<uint32_t> SequenceOf(const std::vector<SeenMessage>& messages, const std::string& writer) {
  std::vector<uint32_t> numbers;
  std::set<uint32_t> seen;
  for (const SeenMessage& m : messages)
    if (m.writer == writer && seen.insert(m.sequence).second) numbers.push_back(m.sequence);
  return numbers;
}

inline bool Consecutive(const std::vector<uint32_t>& numbers) {
  for (size_t i = 1; i < numbers.size(); ++i)
    if (numbers[i] != numbers[i - 1] + 1) return false;
  return !numbers.empty();
}

inline opcua::DataValue Double(double v, opcua::DateTime at, uint32_t status = 0) {
  opcua::DataValue dv;
  if (!opcua::status::IsBad(status)) dv = opcua::DataValue::Of(opcua::Variant::Double(v));
  dv.status = status;
  dv.sourceTimestamp = at;
  return dv;
}

constexpr uint32_t kDoubleType = 11;
constexpr uint32_t kBooleanType = 1;
// 2026-12-15T08:30:00Z as a DateTime.
constexpr opcua::DateTime kT0 = 134417970000000000;

class PublisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!MosquittoBroker::Available()) GTEST_SKIP() << "mosquitto is not installed";
    ASSERT_TRUE(broker.Start()) << broker.Error();
    StartSubscriber();
  }

  void StartSubscriber() {
    SubscriberOptions options = MqttSubscriber::For(broker);
    // A session the broker keeps across its restarts, so that nothing
    // published while the subscriber reconnects goes past it.
    options.clientId = "publisher-test-subscriber";
    options.persistentSession = true;
    subscriber = std::make_unique<MqttSubscriber>(options);
    ASSERT_TRUE(subscriber->Subscribe({"opcua/#"})) << subscriber->Error();
  }

  PublisherConfig Config() {
    PublisherConfig config;
    config.settings.broker = broker.Url();
    config.settings.publisherId = "pub1";
    config.queuePath = home.Path() + "MqttQueue.db";
    config.log = lines.Sink();
    config.batchInterval = 5ms;
    config.reportPeriod = 200ms;
    config.keepAliveSeconds = 5;
    config.firstRetry = 20ms;
    config.lastRetry = 200ms;
    return config;
  }

  std::unique_ptr<Publisher> Make(PublisherConfig config) {
    auto publisher = Publisher::Create(std::move(config));
    EXPECT_TRUE(publisher);
    return publisher;
  }

  // A started publisher of the two devices, at a broker of the test that
  // its watcher subscribes to; null (with a failure) when it cannot be.
  template <typename TestBroker>
  std::unique_ptr<Publisher> StartAt(TestBroker& testBroker) {
    if (!testBroker.started) {
      ADD_FAILURE() << testBroker.broker.Error();
      return nullptr;
    }
    if (!testBroker.watcher->Subscribe({"opcua/#"})) {
      ADD_FAILURE() << testBroker.watcher->Error();
      return nullptr;
    }
    auto publisher = Make(testBroker.Config(Config()));
    if (publisher) {
      CreateItems(*publisher);
      publisher->Start();
    }
    return publisher;
  }

  // The items of two devices, as the OPC UA layer tells them.
  static void CreateItems(Publisher& p) {
    p.OnItemCreated(1, "dev1.AI.ch0", {1, "dev1"}, kDoubleType, Double(1.5, kT0));
    p.OnItemCreated(2, "dev1.DI.ch0", {1, "dev1"}, kBooleanType,
                    Double(0, kT0, opcua::status::BadWaitingForInitialData));
    p.OnItemCreated(3, "dev/2.x", {2, "dev/2"}, kDoubleType, Double(7, kT0));
  }

  // Waits until the subscriber has messages on each writer's data topic
  // whose last sequence number is at least the one given.
  bool WaitForSequence(const std::map<std::string, uint32_t>& last, std::chrono::milliseconds timeout = 2min) {
    return subscriber->WaitFor(
        [&](const MqttSubscriber::Messages& received) {
          auto messages = DataSetMessages(received);
          for (const auto& [writer, number] : last) {
            auto numbers = SequenceOf(messages, pubsub::TopicLevel(writer));
            if (numbers.empty() || *std::max_element(numbers.begin(), numbers.end()) < number) return false;
          }
          return true;
        },
        timeout);
  }

  // Waits until the last status message the subscriber has tells state.
  bool WaitForStatus(pubsub::PubSubState state) {
    const std::string field = "\"Status\":" + std::to_string(static_cast<int>(state)) + "}";
    return subscriber->WaitFor([&](const MqttSubscriber::Messages& received) {
      for (auto m = received.rbegin(); m != received.rend(); ++m)
        if (m->topic == "opcua/json/status/pub1") return m->payload.find(field) != std::string::npos;
      return false;
    });
  }

  bool WaitForLine(const std::string& part, std::chrono::milliseconds timeout = 2min) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (lines.Count(part) > 0) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  TempHome home;
  MosquittoBroker broker;
  std::unique_ptr<MqttSubscriber> subscriber;
  Lines lines;
};

}  // namespace corvel_test
