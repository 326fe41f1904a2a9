#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "FakeToolkit.h"
#include "tree/ObjectEraseThread.h"
#include "tree/TagProcessThread.h"
#include "TreeTestKit.h"
#include "platform/TimeUtil.h"

using namespace corvel_test;
using namespace std::chrono_literals;

namespace {

// Holds the publication thread inside the layer on the first update it makes
// for one handle.
class UpdateBlocker {
 public:
  explicit UpdateBlocker(OpcItemHandle handle) {
    FakeToolkit::Instance().SetUpdateHook([this, handle](const ToolkitCall& call) {
      if (call.handle != handle) return;
      std::unique_lock lock(m_mutex);
      m_blocked = true;
      m_cond.notify_all();
      m_cond.wait(lock, [this] { return m_released; });
    });
  }
  ~UpdateBlocker() { Release(); }
  bool WaitBlocked() {
    std::unique_lock lock(m_mutex);
    return m_cond.wait_for(lock, 20s, [this] { return m_blocked; });
  }
  void Release() {
    std::lock_guard lock(m_mutex);
    m_released = true;
    m_cond.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  bool m_blocked = false;
  bool m_released = false;
};

VARIANT I4(int32_t value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = value;
  return v;
}

template <class Pred>
bool WaitFor(Pred done) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace

class PublicationTest : public ::testing::Test {
 protected:
  void SetUp() override { FakeToolkit::Instance().Reset(); }
  void TearDown() override {
    FakeToolkit::Instance().SetUpdateHook(nullptr);
    CTagProcessThread::DeleteInstance();
    CObjectEraseThread::DeleteInstance();
  }
};

TEST_F(PublicationTest, JobsReachTheLayerInQueueOrderWithTheirKind) {
  const FILETIME stamp = platform::TicksToFileTime(133000000000000000ull);
  for (int i = 1; i <= 50; ++i) {
    VARIANT value = I4(i * 10);
    if (i % 2 == 0)
      PostTagUpdateWithTime(static_cast<OpcItemHandle>(i), value, static_cast<uint16_t>(i), stamp);
    else
      PostTagUpdate(static_cast<OpcItemHandle>(i), value, static_cast<uint16_t>(i));
  }
  std::vector<ToolkitCall> updates = FlushPublication();
  ASSERT_EQ(updates.size(), 50u);
  for (int i = 1; i <= 50; ++i) {
    const ToolkitCall& update = updates[i - 1];
    EXPECT_EQ(update.handle, static_cast<OpcItemHandle>(i));
    EXPECT_EQ(update.value.v.lVal, i * 10);
    EXPECT_EQ(update.quality, i);
    EXPECT_EQ(update.function, i % 2 == 0 ? "UpdateTagWithTimeStamp" : "UpdateTag");
    if (i % 2 == 0) {
      EXPECT_EQ(platform::FileTimeToTicks(update.time), 133000000000000000ull);
    }
  }
}

TEST_F(PublicationTest, ABurstThatFitsTheQueueIsPublishedWholeInOrderOverSeveralRounds) {
  // Held on a first job, the thread finds a burst longer than a round
  // waiting: several changes of each item, which below the cap never merge.
  UpdateBlocker blocker(1);
  PostTagUpdate(1, I4(0), 0xC0);
  ASSERT_TRUE(blocker.WaitBlocked());
  constexpr int kBurst = static_cast<int>(CTagProcessThread::kQueueCap) - 1;
  static_assert(kBurst > static_cast<int>(CTagProcessThread::kRoundJobs), "the burst spans rounds");
  constexpr int kItems = 31;
  for (int i = 0; i < kBurst; ++i) PostTagUpdate(static_cast<OpcItemHandle>(100 + i % kItems), I4(i), 0xC0);
  blocker.Release();
  std::vector<ToolkitCall> updates = FlushPublication();
  ASSERT_EQ(updates.size(), static_cast<size_t>(kBurst) + 1);
  for (int i = 0; i < kBurst; ++i) {
    ASSERT_EQ(updates[static_cast<size_t>(i) + 1].handle, static_cast<OpcItemHandle>(100 + i % kItems)) << i;
    ASSERT_EQ(updates[static_cast<size_t>(i) + 1].value.v.lVal, i) << i;
  }
  EXPECT_EQ(CTagProcessThread::GetInstance()->MergedCount(), 0u);
}

// The thread held inside the layer on item 1's job; the queue then filled to
// the cap with one job of each of items 2 .. kQueueCap.
class FullQueueTest : public PublicationTest {
 protected:
  void SetUp() override {
    PublicationTest::SetUp();
    blocker = std::make_unique<UpdateBlocker>(1);
    PostTagUpdate(1, I4(1), 0xC0);
    ASSERT_TRUE(blocker->WaitBlocked());
    for (OpcItemHandle h = 2; h <= CTagProcessThread::kQueueCap; ++h) PostTagUpdate(h, I4(static_cast<int32_t>(h)), 0xC0);
    ASSERT_EQ(Queued(), CTagProcessThread::kQueueCap);
  }
  static size_t Queued() { return CTagProcessThread::GetInstance()->QueuedCount(); }
  // The first item without a job in the queue.
  static constexpr OpcItemHandle kNewItem = CTagProcessThread::kQueueCap + 1;
  // The updates of one item, in order.
  static std::vector<ToolkitCall> Of(const std::vector<ToolkitCall>& updates, OpcItemHandle h) {
    std::vector<ToolkitCall> out;
    for (const auto& u : updates)
      if (u.handle == h) out.push_back(u);
    return out;
  }

  void TearDown() override {
    if (blocker) blocker->Release();
    PublicationTest::TearDown();
  }

  std::unique_ptr<UpdateBlocker> blocker;
};

TEST_F(FullQueueTest, JobsOfAWaitingItemMergeIntoItsJobWithTheNewestValueQualityAndTime) {
  LogCapture log;
  const FILETIME stamp = platform::TicksToFileTime(133000000000000000ull);
  PostTagUpdateWithTime(7, I4(70), 0x40, stamp);
  PostTagUpdate(7, I4(71), 0x08);  // newest of item 7: no time stamp
  PostTagUpdate(9, I4(90), 0x40);
  PostTagUpdateWithTime(9, I4(91), 0xC0, stamp);  // newest of item 9: with its time
  EXPECT_EQ(Queued(), CTagProcessThread::kQueueCap);
  EXPECT_EQ(CTagProcessThread::GetInstance()->MergedCount(), 4u);
  blocker->Release();
  std::vector<ToolkitCall> updates = FlushPublication();

  // Every item once, in queue order, item 7 and 9 with their newest change.
  ASSERT_EQ(updates.size(), CTagProcessThread::kQueueCap);
  for (size_t i = 0; i < updates.size(); ++i) ASSERT_EQ(updates[i].handle, i + 1) << i;
  EXPECT_EQ(updates[6].function, "UpdateTag");
  EXPECT_EQ(updates[6].value.v.lVal, 71);
  EXPECT_EQ(updates[6].quality, 0x08);
  EXPECT_EQ(updates[8].function, "UpdateTagWithTimeStamp");
  EXPECT_EQ(updates[8].value.v.lVal, 91);
  EXPECT_EQ(updates[8].quality, 0xC0);
  EXPECT_EQ(platform::FileTimeToTicks(updates[8].time), 133000000000000000ull);
  // Reported at once (the first report of the thread), then once a minute.
  EXPECT_TRUE(WaitFor([&] {
    for (const auto& line : log.Lines())
      if (line.text == CTagProcessThread::MergeReportText(4) && line.level == 1) return true;
    return false;
  }));
  EXPECT_EQ(CTagProcessThread::MergeReportText(4),
            "Publication queue full: 4 updates merged into a waiting update of the same item (its newest value is "
            "kept)");
}

// A device's report time (no value) is the one job a full queue does not
// take: it is counted and reported, and the next report brings its own.
TEST_F(FullQueueTest, AReportTimeIsNotQueuedBeyondTheCapAndTheDropIsReported) {
  LogCapture log;
  auto clock = std::make_shared<ConfirmedClock>(0);
  const FILETIME stamp = platform::TicksToFileTime(133000000000000000ull);
  PostConfirmation(clock, stamp);
  EXPECT_EQ(Queued(), CTagProcessThread::kQueueCap);
  EXPECT_EQ(CTagProcessThread::GetInstance()->DroppedConfirmationCount(), 1u);
  blocker->Release();
  FlushPublication();
  EXPECT_EQ(clock->load(), 0);
  // Reported by the thread between its rounds.
  EXPECT_TRUE(WaitFor([&] {
    for (const auto& line : log.Lines())
      if (line.text == CTagProcessThread::ConfirmationDropText(1) && line.level == 1) return true;
    return false;
  }));
  // Below the cap it is stored behind the changes before it.
  PostConfirmation(clock, stamp);
  EXPECT_TRUE(WaitFor([&] { return clock->load() == 133000000000000000ll; }));
}

TEST_F(FullQueueTest, OtherItemsAreNeverDroppedAndTheJobInProgressIsNeverMergedInto) {
  // Items without a waiting job are appended beyond the cap.
  for (OpcItemHandle h = kNewItem; h < kNewItem + 100; ++h) PostTagUpdate(h, I4(static_cast<int32_t>(h)), 0xC0);
  EXPECT_EQ(Queued(), CTagProcessThread::kQueueCap + 100);
  // Item 1 is in the layer's hands: its new value gets a job of its own,
  // which later changes of item 1 then merge into.
  PostTagUpdate(1, I4(11), 0xC0);
  PostTagUpdate(1, I4(12), 0xC0);
  PostTagUpdate(kNewItem + 50, I4(-1), 0xC0);
  EXPECT_EQ(Queued(), CTagProcessThread::kQueueCap + 101);
  blocker->Release();
  std::vector<ToolkitCall> updates = FlushPublication();
  ASSERT_EQ(updates.size(), CTagProcessThread::kQueueCap + 101);
  std::vector<std::vector<int32_t>> valuesOf(kNewItem + 100);
  for (const auto& u : updates) valuesOf.at(u.handle).push_back(u.value.v.lVal);
  for (OpcItemHandle h = 2; h < kNewItem + 100; ++h) {
    const std::vector<int32_t> once = {h == kNewItem + 50 ? -1 : static_cast<int32_t>(h)};
    ASSERT_EQ(valuesOf[h], once) << h;
  }
  auto first = Of(updates, 1);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].value.v.lVal, 1);
  EXPECT_EQ(first[1].value.v.lVal, 12);
  EXPECT_EQ(updates.back().handle, 1u);
  // Below the cap again, every change is published.
  for (int v = 1; v <= 3; ++v) PostTagUpdate(5, I4(v), 0xC0);
  updates = FlushPublication();
  auto five = Of(updates, 5);
  ASSERT_EQ(five.size(), 4u);
  EXPECT_EQ(five[3].value.v.lVal, 3);
}

TEST_F(FullQueueTest, MergesAreReportedBetweenRoundsWhileTheQueueHasNotDrained) {
  // A lasting load keeps the queue from draining: the report must not wait
  // for the end of it. The thread is held again on the last job, a round
  // later at least.
  LogCapture log;
  PostTagUpdate(7, I4(70), 0xC0);
  PostTagUpdate(kNewItem, I4(0), 0xC0);
  ASSERT_EQ(CTagProcessThread::GetInstance()->MergedCount(), 1u);
  auto last = std::make_unique<UpdateBlocker>(kNewItem);  // takes the hook over
  blocker->Release();
  ASSERT_TRUE(last->WaitBlocked());
  EXPECT_EQ(Queued(), 1u) << "the last job is still in the layer's hands";
  bool reported = false;
  for (const auto& line : log.Lines()) reported = reported || line.text == CTagProcessThread::MergeReportText(1);
  EXPECT_TRUE(reported);
  last->Release();
  EXPECT_EQ(FlushPublication().size(), CTagProcessThread::kQueueCap + 1);
}

TEST_F(PublicationTest, AJobForHandleZeroMakesNoCall) {
  PostTagUpdate(0, I4(1), 0xC0);
  PostTagUpdateWithTime(0, I4(1), 0xC0, FILETIME{1, 1});
  PostTagUpdate(7, I4(1), 0xC0);
  std::vector<ToolkitCall> updates = FlushPublication();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].handle, 7u);
}

TEST_F(PublicationTest, AStoppedThreadLeavesQueuedJobsUnpublishedAndFreesThem) {
  UpdateBlocker blocker(1);
  PostTagUpdate(1, I4(1), 0xC0);
  ASSERT_TRUE(blocker.WaitBlocked());
  for (OpcItemHandle h = 2; h <= 6; ++h) {
    VARIANT text;
    VariantInit(&text);
    VariantSetString(&text, "queued text the job owns");
    PostTagUpdate(h, text, 0xC0);
    VariantClear(&text);
  }
  CTagProcessThread::GetInstance()->Stop();
  blocker.Release();
  CTagProcessThread::DeleteInstance();  // leak checking covers the freed values

  auto calls = FakeToolkit::Instance().Calls("UpdateTag");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].handle, 1u);
}

namespace {
struct Connection {
  explicit Connection(std::atomic<int>* deletions) : m_deletions(deletions) {}
  virtual ~Connection() { ++*m_deletions; }
  std::atomic<int>* m_deletions;
};
struct SlaveConnection : Connection {
  using Connection::Connection;
};
}  // namespace

TEST_F(PublicationTest, TheEraseThreadDeletesWhatItsMessageNames) {
  std::atomic<int> deletions{0};
  struct Case {
    int message;
    bool deleted;
  } cases[] = {
      {WM_ERASE_MASTER_CONNECTION, true},
      {WM_ERASE_SLAVE_CONNECTION, true},
      {WM_ERASE_COMMAND_CONNECTION, true},
      {1049, false},
      {1054, false},
  };
  std::vector<Connection*> untouched;
  int expected = 0;
  for (const auto& c : cases) {
    auto* object = new SlaveConnection(&deletions);  // deleted through the base's virtual destructor
    PostObjectErase(MakeEraseItem<Connection>(c.message, object));
    if (c.deleted)
      ++expected;
    else
      untouched.push_back(object);
  }
  PostObjectErase(MakeMemoryEraseItem(std::malloc(64)));  // leak checking covers the block
  ASSERT_TRUE(WaitFor([] { return CObjectEraseThread::GetInstance()->QueuedCount() == 0; }));
  EXPECT_EQ(deletions.load(), expected);
  for (Connection* object : untouched) delete object;
}

TEST_F(PublicationTest, ObjectsStillQueuedAtTheEndAreDeletedWithTheThread) {
  std::atomic<int> deletions{0};
  CObjectEraseThread* thread = CObjectEraseThread::GetInstance();
  thread->Stop();
  thread->WaitFor();
  thread->QueueErase(MakeEraseItem<Connection>(WM_ERASE_SLAVE_CONNECTION, new Connection(&deletions)));
  EXPECT_EQ(deletions.load(), 0);
  CObjectEraseThread::DeleteInstance();
  EXPECT_EQ(deletions.load(), 1);
}
