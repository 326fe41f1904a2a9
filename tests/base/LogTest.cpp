#include "base/Log.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <string>
#include <mutex>
#include <vector>

#include "base/Globals.h"

using namespace std::chrono_literals;

namespace {

// Collects lines; can hold the "main thread" on the first line.
class RecordingSink : public ILogSink {
 public:
  void AddLogLine(const std::string& text, int level) override {
    std::unique_lock lock(m_mutex);
    m_cond.wait(lock, [this] { return !m_blocked; });
    m_lines.push_back({text, level});
    m_cond.notify_all();
  }
  void Block() {
    std::lock_guard lock(m_mutex);
    m_blocked = true;
  }
  void Release() {
    std::lock_guard lock(m_mutex);
    m_blocked = false;
    m_cond.notify_all();
  }
  bool WaitFor(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    return m_cond.wait_for(lock, timeout, [&] { return m_lines.size() >= count; });
  }
  std::vector<CLog::LogItem> Lines() {
    std::lock_guard lock(m_mutex);
    return m_lines;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  bool m_blocked = false;
  std::vector<CLog::LogItem> m_lines;
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gShowLog = 0;
    gLogActive = 1;
  }
  void TearDown() override {
    gShowLog = 0;
    gLogActive = 0;
  }
  RecordingSink sink;
};

}  // namespace

TEST_F(LogTest, LevelZeroNeedsShowLogAndNothingPassesWhileStopped) {
  CLog log(&sink, 0ms);
  log.Add("quiet", 0);
  log.Add("important", 1);
  gShowLog = 1;
  log.Add("shown", 0);
  ASSERT_TRUE(sink.WaitFor(2, 5s));
  gLogActive = 0;
  size_t before = log.QueuedCount();
  log.Add("stopped", 1);
  EXPECT_EQ(log.QueuedCount(), before);
  log.Stop();
  auto lines = sink.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "important");
  EXPECT_EQ(lines[0].level, 1);
  EXPECT_EQ(lines[1].text, "shown");
}

TEST_F(LogTest, ABurstWhileTheMainThreadIsBlockedKeepsTheFirstAndTheLast511) {
  CLog log(&sink, 0ms);
  sink.Block();
  log.Add("line 0", 1);
  // Wait until the log thread holds line 0 and is stuck in the sink.
  for (int i = 0; i < 500 && log.QueuedCount() != 1; ++i) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  for (int i = 1; i < 600; ++i) log.Add("line " + std::to_string(i), 1);
  EXPECT_EQ(log.QueuedCount(), CLog::kQueueCap);
  sink.Release();
  ASSERT_TRUE(sink.WaitFor(512, 10s));
  log.Stop();
  auto lines = sink.Lines();
  ASSERT_EQ(lines.size(), 512u);
  EXPECT_EQ(lines[0].text, "line 0");
  EXPECT_EQ(lines[1].text, "line 89");
  EXPECT_EQ(lines.back().text, "line 599");
}

TEST_F(LogTest, ShowLogWithoutAProcessLogIsDropped) {
  ASSERT_EQ(gLog.load(), nullptr);
  ShowLog("nobody listens", 1);  // must not crash
  CLog log(&sink, 0ms);
  gLog = &log;
  ShowLog("through gLog", 1);
  ASSERT_TRUE(sink.WaitFor(1, 5s));
  gLog = nullptr;
  log.Stop();
  EXPECT_EQ(sink.Lines()[0].text, "through gLog");
}

// The stop is the log's end, not its loss: what waits in the queue then
// still reaches the sink, in order and without the pause between lines (an
// hour here); a line after the stop goes nowhere.
TEST_F(LogTest, TheStopHandsEveryQueuedLineToTheSinkFirst) {
  CLog log(&sink, std::chrono::hours(1));
  log.Add("first", 1);
  ASSERT_TRUE(sink.WaitFor(1, 5s));
  log.Add("second", 1);
  log.Add("third", 1);
  log.Stop();
  log.Add("after the end", 1);
  std::vector<std::string> texts;
  for (const auto& line : sink.Lines()) texts.push_back(line.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(log.QueuedCount(), 0u);
}
