// A device's writer and its numbering against what can happen to the
// publisher's files, as a consumer of the broker sees them: a kill of a
// publisher whose devices were never saved anywhere, a queue file damaged,
// deleted or replaced by an older copy between a stop and a start, a
// writers' store lost beside its queue and both files lost; each field's
// DataSetFieldId across restarts and versions; and the queue's bytes on
// disk against its limit.

#include <csignal>
#include <iostream>
#include <thread>

#include "LineChild.h"
#include "PublisherFixture.h"

namespace corvel_test {
namespace {

// A publisher in a process of its own (PublisherChild.cpp), to be killed.
class ChildPublisher {
 public:
  ChildPublisher(const std::string& brokerUrl, const PublisherConfig& config, const std::string& stderrFile) {
    LineChild::Options options;
    options.argv = {PUBSUB_PUBLISHER_CHILD, brokerUrl, config.queuePath, config.writerStorePath,
                    config.settings.publisherId};
    options.stderrFile = stderrFile;
    m_started = m_child.Start(options);
  }
  bool Started() const { return m_started; }

  // Hands a line over; true once the child answered it.
  bool Send(const std::string& line) {
    if (!m_child.WriteLine(line)) return false;
    std::string answer;
    return m_child.ReadLine(answer, std::chrono::steady_clock::now() + 2min) == LineChild::Read::kLine &&
           answer == "ok";
  }
  // Waits until the broker acknowledged every change handed over.
  bool WaitUntilAllSent() {
    const auto end = std::chrono::steady_clock::now() + 2min;
    while (std::chrono::steady_clock::now() < end) {
      std::string answer;
      if (!m_child.WriteLine("waiting") ||
          m_child.ReadLine(answer, std::chrono::steady_clock::now() + 2min) != LineChild::Read::kLine)
        return false;
      if (answer == "waiting 0") return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // SIGKILL: nothing of a stop runs.
  void Kill() { m_child.Stop("", 0ms); }

 private:
  LineChild m_child;
  bool m_started = false;
};

// What was received of one publisher: its topics hold its id as a level.
MqttSubscriber::Messages OfPublisher(const MqttSubscriber::Messages& received, const std::string& publisherId) {
  MqttSubscriber::Messages out;
  const std::string level = "/" + publisherId;
  for (const ReceivedMessage& m : received) {
    const size_t at = m.topic.find(level + "/");
    const bool last =
        m.topic.size() >= level.size() && m.topic.compare(m.topic.size() - level.size(), level.size(), level) == 0;
    if (at != std::string::npos || last) out.push_back(m);
  }
  return out;
}

// A consumer's rule: a SequenceNumber seen again is the message it had. Fails
// the test where one writer's number came with two different messages.
void ExpectNoNumberOnTwoMessages(const std::vector<SeenMessage>& messages) {
  std::map<std::pair<std::string, uint32_t>, std::string> seen;
  for (const SeenMessage& m : messages) {
    std::string content = std::to_string(m.writerId) + (m.keyFrame ? " key" : " delta");
    for (const SeenField& f : m.fields) content += " " + f.name + "=" + std::to_string(f.value) + "@" + f.sourceTime;
    auto [it, added] = seen.emplace(std::make_pair(m.writer, m.sequence), content);
    EXPECT_TRUE(added || it->second == content)
        << m.writer << " number " << m.sequence << " came with two messages:\n  " << it->second << "\n  " << content;
  }
}

uint32_t Highest(const std::vector<uint32_t>& numbers) {
  return numbers.empty() ? 0 : *std::max_element(numbers.begin(), numbers.end());
}

bool IsGuidText(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

void RemoveFiles(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
}

class PublisherWritersTest : public PublisherTest {
 protected:
  PublisherConfig ConfigOf(const std::string& publisherId) {
    PublisherConfig config = Config();
    config.settings.publisherId = publisherId;
    config.queuePath = home.Path() + publisherId + "-queue.db";
    config.writerStorePath = home.Path() + publisherId + "-writers.db";
    return config;
  }

  std::vector<SeenMessage> DataOf(const std::string& publisherId) {
    return DataSetMessages(OfPublisher(subscriber->Received(), publisherId));
  }

  bool WaitForNumber(const std::string& publisherId, const std::string& writer, uint32_t number) {
    return subscriber->WaitFor([&](const MqttSubscriber::Messages& received) {
      return Highest(SequenceOf(DataSetMessages(OfPublisher(received, publisherId)), writer)) >= number;
    });
  }

  std::vector<SeenMetaData> MetaDataOf(const std::string& publisherId, const std::string& writer) {
    return MetaDataOn(subscriber->Received(), "opcua/json/metadata/" + publisherId + "/devices/" + writer);
  }
};

// Three devices published by a process that is killed; none of them was ever
// written to OPC.mdb, so after the start they come back in another order,
// each asking for the id the device list gives in connection order. Each
// keeps its writer: its id, its metadata (never cleared) and its numbers,
// which go on from the queue where it is intact and above every number given
// where it was lost with the kill.
TEST_F(PublisherWritersTest, ADevicesWriterOutlivesAKillOfAPublisherThatNeverSavedIt) {
  const struct {
    const char* publisherId;
    bool queueLost;
  } cases[] = {{"kill", false}, {"kill-lost", true}};
  const std::vector<std::string> devices = {"A", "B", "C"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.publisherId);
    const PublisherConfig config = ConfigOf(c.publisherId);
    {
      ChildPublisher child(broker.Url(), config, home.Path() + c.publisherId + ".err");
      ASSERT_TRUE(child.Started());
      for (size_t d = 0; d < devices.size(); ++d)
        ASSERT_TRUE(child.Send("create " + std::to_string(d + 1) + " " + std::to_string(d + 1) + " " + devices[d] +
                               " " + devices[d] + ".v 0"));
      ASSERT_TRUE(child.Send("start"));
      for (int i = 1; i <= 5; ++i)
        for (size_t d = 0; d < devices.size(); ++d)
          ASSERT_TRUE(
              child.Send("change " + std::to_string(d + 1) + " " + std::to_string(i) + " " + std::to_string(kT0 + i)));
      for (const std::string& device : devices) ASSERT_TRUE(WaitForNumber(c.publisherId, device, 6));
      ASSERT_TRUE(child.WaitUntilAllSent());
      child.Kill();
    }
    const std::vector<SeenMessage> before = DataOf(c.publisherId);
    if (c.queueLost) RemoveFiles(config.queuePath);

    auto publisher = Make(config);
    publisher->Start();  // none of its devices is there yet
    // They connect: C first, then A, then B, asking for ids 1, 2 and 3.
    const size_t order[] = {2, 0, 1};
    for (size_t n = 0; n < 3; ++n) {
      const size_t d = order[n];
      publisher->OnItemCreated(static_cast<uint32_t>(10 + d), devices[d] + ".v",
                               {static_cast<uint16_t>(n + 1), devices[d]}, kDoubleType, Double(5, kT0 + 5));
    }
    for (int i = 6; i <= 8; ++i)
      for (size_t d = 0; d < devices.size(); ++d)
        publisher->OnItemChanged(static_cast<uint32_t>(10 + d), Double(i, kT0 + i));
    for (const std::string& device : devices) {
      const uint32_t last = Highest(SequenceOf(before, device));
      // Its key frame and three changes.
      ASSERT_TRUE(WaitForNumber(c.publisherId, device, c.queueLost ? last + 5 : last + 4)) << lines.Text();
    }
    publisher->Stop();

    const std::vector<SeenMessage> messages = DataOf(c.publisherId);
    ExpectNoNumberOnTwoMessages(messages);
    for (size_t d = 0; d < devices.size(); ++d) {
      SCOPED_TRACE(devices[d]);
      for (const SeenMessage& m : messages)
        if (m.writer == devices[d]) EXPECT_EQ(m.writerId, d + 1) << "number " << m.sequence;
      const std::vector<uint32_t> numbers = SequenceOf(messages, devices[d]);
      const uint32_t last = Highest(SequenceOf(before, devices[d]));
      if (c.queueLost) {
        // Above every number the killed process may have given: a gap.
        std::vector<uint32_t> after(numbers.begin() + static_cast<long>(SequenceOf(before, devices[d]).size()),
                                    numbers.end());
        ASSERT_EQ(after.size(), 4u) << ::testing::PrintToString(numbers);
        EXPECT_GT(after.front(), last + 1);
        EXPECT_TRUE(Consecutive(after)) << ::testing::PrintToString(after);
      } else {
        EXPECT_TRUE(Consecutive(numbers)) << ::testing::PrintToString(numbers);
        EXPECT_EQ(numbers.back(), last + 4);
      }
      const std::vector<SeenMetaData> meta = MetaDataOf(c.publisherId, devices[d]);
      ASSERT_GE(meta.size(), 2u);
      for (const SeenMetaData& m : meta) {
        EXPECT_FALSE(m.cleared) << "its retained metadata was cleared";
        EXPECT_EQ(m.writerId, d + 1);
        EXPECT_EQ(std::make_pair(m.major, m.minor), std::make_pair(meta[0].major, meta[0].minor));
        EXPECT_EQ(m.fieldIds, meta[0].fieldIds);
      }
    }
    EXPECT_EQ(lines.Count("does not hold the last numbers given"), c.queueLost ? 1u : 0u) << lines.Text();
    lines.Clear();
  }
}

// A queue file lost between a stop and a start (damaged, deleted, or put
// back as an older copy): the numbers go on above every number the lost
// file gave, so that what it held unsent shows as a gap and no number is
// given again; the line that says so tells from where they go on.
TEST_F(PublisherWritersTest, AQueueLostBetweenAStopAndAStartGoesOnAboveEveryNumberItGave) {
  const struct {
    const char* publisherId;
    std::function<void(const std::string& queue, const std::string& olderCopy)> lose;
    const char* line;
  } cases[] = {
      {"damaged",
       [](const std::string& queue, const std::string&) {
         std::fstream file(queue, std::ios::in | std::ios::out | std::ios::binary);
         file.write(std::string(512, 'x').data(), 512);
       },
       "it was set aside as"},
      {"deleted", [](const std::string& queue, const std::string&) { RemoveFiles(queue); },
       "does not hold the last numbers given"},
      {"older-copy",
       [](const std::string& queue, const std::string& olderCopy) {
         RemoveFiles(queue);
         std::filesystem::copy_file(olderCopy, queue);
       },
       "does not hold the last numbers given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.publisherId);
    const PublisherConfig config = ConfigOf(c.publisherId);
    const std::string olderCopy = home.Path() + c.publisherId + "-older.db";
    {
      // dev1: a key frame (1) and a change (2), both at the broker.
      auto first = Make(config);
      CreateItems(*first);
      first->Start();
      first->OnItemChanged(1, Double(2, kT0 + 2));
      ASSERT_TRUE(WaitForNumber(c.publisherId, "dev1", 2)) << lines.Text();
      first->Stop();
      std::filesystem::copy_file(config.queuePath, olderCopy);
    }
    {
      // The broker away: a key frame (3) and ten changes (4..13) wait in the queue.
      broker.Stop();
      auto second = Make(config);
      CreateItems(*second);
      second->Start();
      for (int i = 4; i <= 13; ++i) second->OnItemChanged(1, Double(i, kT0 + i));
      second->Stop();
      EXPECT_EQ(second->Status().waitingChanges, 2u + 1u + 10u);  // two key frames and the changes
    }
    c.lose(config.queuePath, olderCopy);
    ASSERT_TRUE(broker.Start()) << broker.Error();
    auto third = Make(config);
    CreateItems(*third);
    third->Start();
    third->OnItemChanged(1, Double(15, kT0 + 15));
    ASSERT_TRUE(WaitForNumber(c.publisherId, "dev1", 15)) << lines.Text();
    third->Stop();

    const std::vector<SeenMessage> messages = DataOf(c.publisherId);
    ExpectNoNumberOnTwoMessages(messages);
    EXPECT_EQ(SequenceOf(messages, "dev1"), (std::vector<uint32_t>{1, 2, 14, 15}));
    EXPECT_EQ(lines.Count(c.line), 1u) << lines.Text();
    EXPECT_EQ(lines.Count("(dev1 from 14, dev/2 from "), 1u) << lines.Text();
    for (const SeenMetaData& m : MetaDataOf(c.publisherId, "dev1")) EXPECT_FALSE(m.cleared);
    lines.Clear();
  }
}

// A writers' store lost beside its queue (or a queue from before there was
// a store): the queue's writers keep their ids and numbers; their fields
// get DataSetFieldIds, and so the metadata a new major version.
TEST_F(PublisherWritersTest, AStoreLostBesideItsQueueKeepsIdsAndNumbersUnderANewVersion) {
  const PublisherConfig config = ConfigOf("store-lost");
  auto first = Make(config);
  CreateItems(*first);
  first->Start();
  first->OnItemChanged(1, Double(2, kT0 + 2));
  ASSERT_TRUE(WaitForNumber("store-lost", "dev1", 2)) << lines.Text();
  first->Stop();
  first.reset();
  RemoveFiles(config.writerStorePath);

  auto second = Make(config);
  CreateItems(*second);
  second->Start();
  second->OnItemChanged(1, Double(4, kT0 + 4));
  ASSERT_TRUE(WaitForNumber("store-lost", "dev1", 4)) << lines.Text();
  second->Stop();

  const std::vector<SeenMessage> messages = DataOf("store-lost");
  EXPECT_EQ(SequenceOf(messages, "dev1"), (std::vector<uint32_t>{1, 2, 3, 4}));
  for (const SeenMessage& m : messages) EXPECT_EQ(m.writerId, m.writer == "dev1" ? 1u : 2u);
  const std::vector<SeenMetaData> meta = MetaDataOf("store-lost", "dev1");
  ASSERT_EQ(meta.size(), 2u);
  EXPECT_GT(meta[1].major, meta[0].major);
  for (const std::string& id : meta[1].fieldIds) EXPECT_TRUE(IsGuidText(id)) << id;
  EXPECT_NE(meta[1].fieldIds, meta[0].fieldIds);
  EXPECT_EQ(lines.Count("is new: the 2 writers the queue knows keep their ids and numbers"), 1u) << lines.Text();
}

// Both files lost: the one case where the numbers start over, and then
// under a new ConfigurationVersion, with a key frame first.
TEST_F(PublisherWritersTest, BothFilesLostStartTheNumbersOverUnderANewVersionWithAKeyFrameFirst) {
  const PublisherConfig config = ConfigOf("both-lost");
  auto first = Make(config);
  CreateItems(*first);
  first->Start();
  first->OnItemChanged(1, Double(2, kT0 + 2));
  ASSERT_TRUE(WaitForNumber("both-lost", "dev1", 2)) << lines.Text();
  first->Stop();
  first.reset();
  RemoveFiles(config.queuePath);
  RemoveFiles(config.writerStorePath);
  // A version is a count of seconds: the next start's is new once the
  // clock has passed the first's.
  const uint32_t firstMajor = DataOf("both-lost").front().major;
  while (pubsub::VersionTimeOf(opcua::Now()) <= firstMajor) std::this_thread::sleep_for(10ms);

  auto second = Make(config);
  CreateItems(*second);
  second->Start();
  second->OnItemChanged(1, Double(4, kT0 + 4));
  ASSERT_TRUE(subscriber->WaitFor([&](const MqttSubscriber::Messages& received) {
    return SequenceOf(DataSetMessages(OfPublisher(received, "both-lost")), "dev1").size() >= 2 &&
           DataSetMessages(OfPublisher(received, "both-lost")).size() >= 6;
  })) << lines.Text();
  second->Stop();

  std::vector<SeenMessage> secondRun;
  for (const SeenMessage& m : DataOf("both-lost"))
    if (m.writer == "dev1" && m.major > firstMajor) secondRun.push_back(m);
  ASSERT_EQ(secondRun.size(), 2u);
  EXPECT_TRUE(secondRun[0].keyFrame);
  EXPECT_EQ(secondRun[0].sequence, 1u);
  EXPECT_EQ(secondRun[1].sequence, 2u);
  const std::vector<SeenMetaData> meta = MetaDataOf("both-lost", "dev1");
  ASSERT_EQ(meta.size(), 2u);
  EXPECT_EQ(meta[1].major, secondRun[0].major);
}

// Each field's DataSetFieldId is made once and kept: when fields are added
// (a minor version) and removed (a major one), across a restart, and when a
// field that went comes back; no two fields of any writer share one.
TEST_F(PublisherWritersTest, EachFieldKeepsItsDataSetFieldIdAcrossRestartsAndVersions) {
  const PublisherConfig config = ConfigOf("ids");
  auto ids = [&](size_t index) {
    std::map<std::string, std::string> byName;
    const std::vector<SeenMetaData> meta = MetaDataOf("ids", "dev1");
    if (index >= meta.size()) return byName;
    for (size_t i = 0; i < meta[index].fields.size(); ++i) byName[meta[index].fields[i]] = meta[index].fieldIds[i];
    return byName;
  };
  auto waitForMeta = [&](size_t count) {
    return subscriber->WaitFor([&](const MqttSubscriber::Messages& received) {
      return MetaDataOn(received, "opcua/json/metadata/ids/devices/dev1").size() >= count;
    });
  };
  std::map<std::string, std::string> first;
  {
    auto publisher = Make(config);
    CreateItems(*publisher);
    publisher->Start();
    ASSERT_TRUE(waitForMeta(1));
    first = ids(0);
    publisher->OnItemCreated(4, "dev1.AI.ch1", {1, "dev1"}, kDoubleType, Double(0, kT0));  // added: minor
    ASSERT_TRUE(waitForMeta(2));
    publisher->OnItemRemoved(2);  // DI.ch0 goes: major
    ASSERT_TRUE(waitForMeta(3));
    publisher->Stop();
  }
  const auto added = ids(1);
  const auto removed = ids(2);
  ASSERT_EQ(first.size(), 2u);
  for (const auto& [name, id] : first) EXPECT_TRUE(IsGuidText(id)) << name << ": " << id;
  EXPECT_NE(first.at("AI.ch0"), first.at("DI.ch0"));
  EXPECT_EQ(added.at("AI.ch0"), first.at("AI.ch0"));
  EXPECT_EQ(added.at("DI.ch0"), first.at("DI.ch0"));
  EXPECT_TRUE(IsGuidText(added.at("AI.ch1")));
  EXPECT_EQ(removed,
            (std::map<std::string, std::string>{{"AI.ch0", first.at("AI.ch0")}, {"AI.ch1", added.at("AI.ch1")}}));

  // The next start: DI.ch0 is back, with the id it had.
  auto again = Make(config);
  CreateItems(*again);
  again->OnItemCreated(4, "dev1.AI.ch1", {1, "dev1"}, kDoubleType, Double(0, kT0));
  again->Start();
  ASSERT_TRUE(waitForMeta(4));
  again->Stop();
  EXPECT_EQ(ids(3), added);

  // No two fields of any writer share an id.
  std::map<std::string, std::string> fieldOfId;
  for (const char* writer : {"dev1", "dev%2F2"})
    for (const SeenMetaData& m : MetaDataOf("ids", writer))
      for (size_t i = 0; i < m.fields.size(); ++i) {
        const std::string field = std::string(writer) + "." + m.fields[i];
        auto [it, taken] = fieldOfId.emplace(m.fieldIds[i], field);
        EXPECT_TRUE(taken || it->second == field) << m.fieldIds[i] << " names " << it->second << " and " << field;
      }
  EXPECT_EQ(fieldOfId.size(), 4u);  // dev1's three fields and dev/2's one
}

// With the broker away, the queue's files (the database, its write-ahead log
// and the log's index) never take more than "MQTT Queue Limit MB" on disk.
TEST_F(PublisherWritersTest, TheQueuesFilesStayWithinItsLimitOnDisk) {
  broker.Stop();
  PublisherConfig config = ConfigOf("limit");
  config.settings.queueLimitMB = 1;
  // The rounds of the queue thread, so that the test hands changes over a
  // burst at a time (some 2000 a batch) however fast either runs.
  std::mutex roundMutex;
  std::condition_variable roundTaken;
  uint64_t rounds = 0;
  config.beforeBatch = [&] {
    std::lock_guard lock(roundMutex);
    rounds++;
    roundTaken.notify_all();
  };
  auto waitRounds = [&](uint64_t count) {
    std::unique_lock lock(roundMutex);
    const uint64_t until = rounds + count;
    return roundTaken.wait_for(lock, 2min, [&] { return rounds >= until; });
  };
  auto publisher = Make(config);
  CreateItems(*publisher);
  publisher->Start();
  uint64_t most = 0;
  std::string mostText;
  auto onDisk = [&] {
    uint64_t bytes = 0;
    std::string text;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::error_code error;
      const auto size = std::filesystem::file_size(config.queuePath + suffix, error);
      if (!error) bytes += size;
      text += std::string(" file") + suffix + " " + std::to_string(error ? 0 : size);
    }
    if (bytes > most) mostText = text;
    return bytes;
  };
  int value = 0;
  // Some 3 times what the limit holds.
  for (int round = 0; round < 60; ++round) {
    for (int i = 0; i < 2000; ++i, ++value) publisher->OnItemChanged(1 + i % 2, Double(value, kT0 + value));
    ASSERT_TRUE(waitRounds(2));
    most = std::max(most, onDisk());
  }
  ASSERT_TRUE(WaitForLine("MQTT queue full")) << lines.Text();
  for (int i = 0; i < 50; ++i) {
    most = std::max(most, onDisk());
    std::this_thread::sleep_for(2ms);
  }
  publisher->Stop();
  most = std::max(most, onDisk());
  std::cout << "the most on disk: " << most << " bytes:" << mostText << std::endl;
  EXPECT_LE(most, uint64_t{1} << 20) << mostText;
  EXPECT_GT(most, uint64_t{1} << 19) << "the limit was not reached";
  EXPECT_GT(publisher->Status().droppedChanges, 0u);
}

}  // namespace
}  // namespace corvel_test
