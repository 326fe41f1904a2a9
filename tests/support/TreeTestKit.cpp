/*
 * Routes the global log into a CLog that is given this capture, keeps the lines handed to
 * AddLogLine under a mutex and restores the saved log switches on destruction; Lines first waits
 * up to twenty seconds for the log's queue to drain.
 */
#include "TreeTestKit.h"

#include <thread>

#include "base/Globals.h"

namespace corvel_test {

LogCapture::LogCapture() : m_oldShowLog(gShowLog.load()), m_oldLogActive(gLogActive.load()) {
  gShowLog = 1;
  gLogActive = 1;
  m_log = std::make_unique<CLog>(this, std::chrono::milliseconds(0));
  gLog = m_log.get();
}

LogCapture::~LogCapture() {
  gLog = nullptr;
  m_log->Stop();
  gShowLog = m_oldShowLog;
  gLogActive = m_oldLogActive;
}

void LogCapture::AddLogLine(const std::string& text, int level) {
  std::lock_guard lock(m_mutex);
  m_lines.push_back({text, level});
}

std::vector<CLog::LogItem> LogCapture::Lines() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (m_log->QueuedCount() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::lock_guard lock(m_mutex);
  return m_lines;
}

}  // namespace corvel_test
