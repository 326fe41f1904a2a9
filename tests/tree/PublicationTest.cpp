#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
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

TEST_F(PublicationTest, ABacklogBeyondTheCapDropsTheSecondOldestJobs) {
  UpdateBlocker blocker(1);
  PostTagUpdate(1, I4(1), 0xC0);
  ASSERT_TRUE(blocker.WaitBlocked());
  for (OpcItemHandle h = 2; h <= 1101; ++h) PostTagUpdate(h, I4(static_cast<int32_t>(h)), 0xC0);
  EXPECT_EQ(CTagProcessThread::GetInstance()->QueuedCount(), CTagProcessThread::kQueueCap);
  blocker.Release();
  // A probe job now would push out one more.
  ASSERT_TRUE(WaitFor([] { return CTagProcessThread::GetInstance()->QueuedCount() == 0; }));

  std::vector<ToolkitCall> updates = FlushPublication();
  ASSERT_EQ(updates.size(), 1024u);
  EXPECT_EQ(updates[0].handle, 1u);  // the job in progress
  for (size_t i = 1; i < updates.size(); ++i) {
    ASSERT_EQ(updates[i].handle, 1101 - 1023 + i) << i;  // the last 1023, in order
    EXPECT_EQ(updates[i].value.v.lVal, static_cast<int32_t>(updates[i].handle));
  }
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
