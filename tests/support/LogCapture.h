#pragma once

// Installs a process log whose lines land in memory, with system logging and
// level-0 lines on, for the life of the object.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Globals.h"
#include "base/Log.h"

namespace corvel_test {

class LogCapture : public ILogSink {
 public:
  LogCapture() : m_oldShow(gShowLog.load()), m_oldActive(gLogActive.load()), m_oldSystem(gEnableSystemLog.load()) {
    gShowLog = 1;
    gLogActive = 1;
    gEnableSystemLog = 1;
    gLog = &m_log;
  }
  ~LogCapture() override {
    gLog = nullptr;
    m_log.Stop();
    gShowLog = m_oldShow;
    gLogActive = m_oldActive;
    gEnableSystemLog = m_oldSystem;
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void AddLogLine(const std::string& text, int level) override {
    std::lock_guard lock(m_mutex);
    m_lines.push_back({text, level});
    m_cond.notify_all();
  }

  // True once a line containing text arrived (within a generous deadline).
  bool WaitForLine(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(m_mutex);
    return m_cond.wait_for(lock, timeout, [&] {
      for (const auto& line : m_lines)
        if (line.text.find(text) != std::string::npos) return true;
      return false;
    });
  }

  // Every line with its level, once each line handed to the log so far has
  // come through.
  std::vector<CLog::LogItem> Lines() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (m_log.QueuedCount() != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard lock(m_mutex);
    return m_lines;
  }

  // The texts of the lines that came through so far.
  std::vector<std::string> Texts() {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> texts;
    for (const auto& line : m_lines) texts.push_back(line.text);
    return texts;
  }

 private:
  int m_oldShow;
  int m_oldActive;
  int m_oldSystem;
  std::mutex m_mutex;
  std::condition_variable m_cond;
  std::vector<CLog::LogItem> m_lines;
  CLog m_log{this, std::chrono::milliseconds(0)};
};

}  // namespace corvel_test
