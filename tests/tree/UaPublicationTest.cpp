// Values and qualities on their way from the tree through the publication
// thread and the real layer to a subscribed client.

#include <cstring>

#include "UaTreeFixture.h"
#include "platform/TimeUtil.h"

using namespace corvel_test;

namespace {

struct QualityStatus {
  uint16_t quality;
  const char* status;  // what the client sees
};
// clang-format off
const QualityStatus kQualities[] = {
    {0xC0, "Good"},
    {0x40, "Uncertain"},
    {0x08, "BadNotConnected"},
    {0x20, "BadWaitingForInitialData"},
    {0x00, "Bad"},
};
// clang-format on

FILETIME Plus(const FILETIME& base, uint64_t ms) {
  return platform::TicksToFileTime(platform::FileTimeToTicks(base) + ms * 10000);
}


// What the client should see of one change: the source time is either exact
// or, for an update without one, the time it reached the layer.
struct Seen {
  double value;
  std::string status;
  double source;  // ms since 1970; 0: stamped by the layer
};

void ExpectChanges(const QJsonArray& changes, const std::vector<Seen>& expected, double sentFrom, double sentTo) {
  ASSERT_EQ(changes.size(), static_cast<qsizetype>(expected.size()) + 1) << "the initial value and every update";
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("change " + std::to_string(i + 1));
    QJsonObject dv = changes[static_cast<qsizetype>(i) + 1].toObject();
    EXPECT_EQ(Status(dv), expected[i].status);
    ExpectShown(dv, expected[i].value);
    double source = dv.value("source").toDouble();
    if (expected[i].source != 0) {
      EXPECT_EQ(source, expected[i].source);
    } else {
      EXPECT_GE(source, sentFrom);
      EXPECT_LE(source, sentTo);
    }
  }
}

}  // namespace

TEST_F(UaTreeTest, ValuesAndQualitiesReachASubscriberInQueueOrderWithTheirSourceTimes) {
  CTestDevice* dev = AddDevice("dev");
  CTAG* a = AddTag(dev, "a", TAG_I4);
  CTAG* b = AddTag(dev, "b", TAG_R8);
  ASSERT_EQ(client.Subscribe({Node(a), Node(b)}), (std::vector<std::string>{"Good", "Good"}));
  ASSERT_EQ(client.Changes(Node(a), 1).size(), 1);
  ASSERT_EQ(client.Changes(Node(b), 1).size(), 1);

  // A burst from one thread, alternating between the items, every quality
  // word, with and without a time stamp: each item must see its updates in
  // the order they were queued, none lost. It is longer than a round of the
  // thread and shorter than the queue's cap, so nothing merges.
  constexpr int kBurst = static_cast<int>(CTagProcessThread::kRoundJobs * 3 / 2);
  static_assert(kBurst < static_cast<int>(CTagProcessThread::kQueueCap));
  const FILETIME base = StampOf(2024, 1, 2, 3, 4, 5);
  std::vector<Seen> seenA, seenB;
  double sentFrom = NowUnixMs();
  for (int i = 1; i <= kBurst; ++i) {
    bool first = i % 2 == 1;
    const QualityStatus& q = kQualities[(i / 2) % std::size(kQualities)];
    VARIANT v;
    VariantInit(&v);
    if (first) {
      v.vt = VT_I4;
      v.lVal = i;
    } else {
      v.vt = VT_R8;
      v.dblVal = i + 0.5;
    }
    OpcItemHandle handle = (first ? a : b)->GetItemHandle();
    bool stamped = i % 3 != 0;
    FILETIME time = Plus(base, static_cast<uint64_t>(i) * 1000);
    if (stamped)
      PostTagUpdateWithTime(handle, v, q.quality, time);
    else
      PostTagUpdate(handle, v, q.quality);
    (first ? seenA : seenB).push_back({first ? i : i + 0.5, q.status, stamped ? UnixMs(time) : 0});
  }
  DrainPublication();
  double sentTo = NowUnixMs() + 1;
  // Every update is a change (the quality differs from the one before), and
  // the last values may be Bad ones, which show no value to wait for.
  ExpectChanges(client.Changes(Node(a), static_cast<int>(seenA.size()) + 1), seenA, sentFrom, sentTo);
  ExpectChanges(client.Changes(Node(b), static_cast<int>(seenB.size()) + 1), seenB, sentFrom, sentTo);

  // The tag's own setters take the same road.
  OwnedVariant three = OwnedVariant::I4(3);
  a->SetValueWithTime(three.v, base, LearnedNow());
  a->SetQuality(QUALITY_BAD, Plus(base, 100));
  a->SetQuality(QUALITY_USE_NODE, Plus(base, 200));
  dev->SetDeviceTime(SYSTEMTIME{2024, 6, 0, 7, 8, 9, 10, 0}, LearnedNow(), true);
  OwnedVariant four = OwnedVariant::I4(4);
  a->SetValue(four.v);
  float one = 1.0f;
  uint32_t bits;
  std::memcpy(&bits, &one, sizeof bits);
  b->SetRawValue(bits, Plus(base, 500), LearnedNow());
  DrainPublication();
  double deviceTime = UnixMs(StampOf(2024, 6, 7, 8, 9, 10));
  QJsonArray changes = client.ChangesUntil(Node(a), 4);
  ASSERT_GE(changes.size(), 4);
  std::vector<Seen> expectedA = {
      {3, "Good", UnixMs(base)},
      {3, "Bad", UnixMs(Plus(base, 100))},
      {3, "Good", UnixMs(Plus(base, 200))},
      {4, "Good", deviceTime},
  };
  for (size_t i = 0; i < expectedA.size(); ++i) {
    SCOPED_TRACE("setter " + std::to_string(i));
    QJsonObject dv = changes[changes.size() - 4 + static_cast<qsizetype>(i)].toObject();
    EXPECT_EQ(Status(dv), expectedA[i].status);
    ExpectShown(dv, expectedA[i].value);
    if (expectedA[i].source != 0) {
      EXPECT_EQ(dv.value("source").toDouble(), expectedA[i].source);
    }
  }
  QJsonObject raw = client.ChangesUntil(Node(b), 1.0).last().toObject();
  EXPECT_EQ(raw.value("value").toDouble(), 1.0);
  EXPECT_EQ(raw.value("dataType").toString(), "Double");
  EXPECT_EQ(raw.value("source").toDouble(), UnixMs(Plus(base, 500)));
}

// A loss and a return each go out with the time they were recognized, so
// that a store keyed by time keeps both.
TEST_F(UaTreeTest, ADeviceGoingOfflineAndBackIsSeenOnEveryItemWithTheTimeOfEachChange) {
  CTestDevice* dev = AddDevice("dev");
  dev->SetDeviceTime(SYSTEMTIME{2024, 3, 0, 4, 5, 6, 7, 0}, LearnedNow(), true);
  const FILETIME made = StampOf(2024, 3, 4, 5, 6, 0);
  CTAG* connection = AddTag(dev, "Connection", TAG_I4, 0, TAGID_CONNECTION);
  connection->SetIntegerValue(1, made);
  CTAG* plain = AddTag(dev, "plain");
  CTAG* uncertain = AddTag(dev, "uncertain");
  uncertain->SetQuality(QUALITY_UNCERTAIN, made);
  CGROUP* group = dev->AddGroup("G", "AI-8");
  CTAG* grouped = AddTag(group, "g");
  struct Item {
    CTAG* tag;
    int value;
  } items[] = {{connection, 1}, {plain, 5}, {uncertain, 6}, {grouped, 7}};
  for (auto& item : items) {
    OwnedVariant v = OwnedVariant::I4(item.value);
    item.tag->SetValue(v.v);
  }
  DrainPublication();
  for (auto& item : items) {
    ASSERT_EQ(client.Subscribe({Node(item.tag)}), (std::vector<std::string>{"Good"}));
    ASSERT_EQ(client.Changes(Node(item.tag), 1).size(), 1);
  }

  struct Expect {
    int value;
    const char* status;
  };
  // The time of a change the server recognized: the device's clock then,
  // its stored time run on since it was stored (to: as read after the
  // change), or the millisecond after the item's change before.
  auto expectLast = [&](int count, const Expect(&expected)[4], double from, double to) {
    for (size_t i = 0; i < std::size(items); ++i) {
      SCOPED_TRACE(items[i].tag->GetFullName());
      QJsonArray changes = client.Changes(Node(items[i].tag), count);
      ASSERT_EQ(changes.size(), count);
      QJsonObject dv = changes.last().toObject();
      EXPECT_EQ(Status(dv), expected[i].status);
      ExpectShown(dv, expected[i].value);
      EXPECT_GE(dv.value("source").toDouble(), from);
      EXPECT_LE(dv.value("source").toDouble(), LatestItemMs(to, changes[count - 2].toObject().value("source").toDouble()));
    }
  };

  // Offline: every item shows the device's state, whatever its override;
  // the connection tag drops to 0.
  const double stored = UnixMs(StampOf(2024, 3, 4, 5, 6, 7));
  dev->SetOnline(0, 1, 1, LearnedNow());
  const double lost = UnixMs(dev->DeviceClockAt(LearnedNow()));
  expectLast(2, {{0, "BadNotConnected"}, {5, "BadNotConnected"}, {6, "BadNotConnected"}, {7, "BadNotConnected"}},
             stored, lost);
  // Back online: the override holds again and the connection tag is 1.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a later moment
  dev->SetOnline(1, 1, 1, LearnedNow());
  expectLast(3, {{1, "Good"}, {5, "Good"}, {6, "Uncertain"}, {7, "Good"}}, lost + 1,
             UnixMs(dev->DeviceClockAt(LearnedNow())));
}
