#pragma once

// Installs a process log whose lines land in memory, with system logging and
// level-0 lines on, for the life of the object.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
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

  void AddLogLine(const std::string& text, int /*level*/) override {
    std::lock_guard lock(m_mutex);
    m_lines.push_back(text);
    m_cond.notify_all();
  }

  // True once a line containing text arrived (within a generous deadline).
  bool WaitForLine(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(m_mutex);
    return m_cond.wait_for(lock, timeout, [&] {
      for (const auto& line : m_lines)
        if (line.find(text) != std::string::npos) return true;
      return false;
    });
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(m_mutex);
    return m_lines;
  }

 private:
  int m_oldShow;
  int m_oldActive;
  int m_oldSystem;
  std::mutex m_mutex;
  std::condition_variable m_cond;
  std::vector<std::string> m_lines;
  CLog m_log{this, std::chrono::milliseconds(0)};
};

}  // namespace corvel_test
