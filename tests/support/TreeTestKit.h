#pragma once

// Helpers for tests that publish tags or log lines. FlushPublication reads
// the recording layer and comes with corvel_fake_toolkit.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FakeToolkit.h"
#include "base/Log.h"

namespace corvel_test {

// Handles from here on are the probe's own markers.
constexpr OpcItemHandle kMarkerHandleBase = 0xFFF00000u;

// Waits until every publication job queued before the call has reached the
// layer, and returns the updates (UpdateTag and UpdateTagWithTimeStamp) the
// fake recorded since its last reset, without the markers. Throws when the
// queue does not drain within the time-out.
std::vector<ToolkitCall> FlushPublication(std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Installs a process log that collects its lines (with "Show Log" on, so
// level 0 lines are taken too) and removes it again.
class LogCapture : public ILogSink {
 public:
  LogCapture();
  ~LogCapture() override;
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void AddLogLine(const std::string& text, int level) override;
  // Waits until every line handed to the log so far has come through.
  std::vector<CLog::LogItem> Lines();

 private:
  std::mutex m_mutex;
  std::vector<CLog::LogItem> m_lines;
  std::unique_ptr<CLog> m_log;
  int m_oldShowLog;
  int m_oldLogActive;
};

}  // namespace corvel_test
