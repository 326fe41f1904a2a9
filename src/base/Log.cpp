#include "base/Log.h"

#include "base/Globals.h"
#include "base/SharedDefs.h"
#include "platform/MainThread.h"
#include "platform/TimeUtil.h"

CLogSlot gLog;

CLogSlot& CLogSlot::operator=(CLog* log) {
  std::unique_lock lock(m_mutex);
  m_log = log;
  return *this;
}

CLog* CLogSlot::load() const {
  std::shared_lock lock(m_mutex);
  return m_log;
}

void WriteLogLine(std::FILE* stream, const std::string& line) {
  std::string out = line;
  for (char& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stream);
  std::fflush(stream);
}

void StreamLogSink::AddLogLine(const std::string& text, int /*level*/) {
  WriteLogLine(m_stream, text + " : " + platform::FormatLogTime(platform::GetLocalTimeNow()));
}

CLog::CLog(ILogSink* sink, std::chrono::milliseconds pace) : m_sink(sink), m_pace(pace) { m_thread = std::thread([this] { Execute(); }); }

CLog::~CLog() { Stop(); }

void CLog::ShowLog(const std::string& text, int level) {
  std::shared_lock lock(gLog.m_mutex);
  if (gLog.m_log != nullptr) gLog.m_log->Add(text, level);
}

void CLog::Add(const std::string& text, int level) {
  if (gDebugView.load() != 0) DebugPrint("[CLog::ShowLog] %s", text.c_str());
  if (!((gShowLog.load() != 0 || level != 0) && gLogActive.load() != 0)) return;
  {
    std::lock_guard lock(m_mutex);
    if (m_terminated) return;
    m_queue.push_back({text, level});
    // Index 0 may be in the main thread's hands: drop the second-oldest.
    if (m_queue.size() > kQueueCap) m_queue.erase(m_queue.begin() + 1);
  }
  m_wake.notify_one();
}

size_t CLog::QueuedCount() const {
  std::lock_guard lock(m_mutex);
  return m_queue.size();
}

void CLog::Stop() {
  {
    std::lock_guard lock(m_mutex);
    m_terminated = true;
  }
  m_wake.notify_all();
  if (!m_thread.joinable()) return;
  // The thread may be waiting for the main thread to take a line.
  if (platform::IsMainThread())
    platform::WaitWithEvents([this] { return m_finished.load(); }, std::chrono::hours(24));
  m_thread.join();
  std::lock_guard lock(m_mutex);
  m_queue.clear();
}

void CLog::Execute() {
  std::unique_lock lock(m_mutex);
  // Once stopped, what is queued still goes out, then the thread ends.
  while (!m_terminated || !m_queue.empty()) {
    if (m_queue.empty()) {
      m_wake.wait_for(lock, std::chrono::milliseconds(100));
      continue;
    }
    m_currentText = m_queue.front().text;
    m_currentLevel = m_queue.front().level;
    lock.unlock();
    platform::RunOnMainThread([this] {
      // The window applies the same rules again: the log may have been
      // stopped while the line waited.
      if ((gShowLog.load() != 0 || m_currentLevel != 0) && gLogActive.load() != 0)
        m_sink->AddLogLine(m_currentText, m_currentLevel);
    });
    lock.lock();
    if (!m_queue.empty()) m_queue.pop_front();
    // Pace the window to about 100 lines a second.
    m_wake.wait_for(lock, m_pace, [this] { return m_terminated.load(); });
  }
  m_finished = true;
}
