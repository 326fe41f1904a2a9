#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

// Where the log thread hands each line: the main window's log view, or a
// stream before the window exists and in tests. Called on the main thread.
class ILogSink {
 public:
  virtual ~ILogSink() = default;
  virtual void AddLogLine(const std::string& text, int level) = 0;
};

// Writes one finished log line to a stream as a single line (line breaks in
// it become blanks) in one write, and flushes it, so that a journal reading
// the stream gets each line whole.
void WriteLogLine(std::FILE* stream, const std::string& line);

// Writes "text : yyyy/mm/dd hh:nn:ss" lines to a stream (stderr by default).
class StreamLogSink : public ILogSink {
 public:
  explicit StreamLogSink(std::FILE* stream = stderr) : m_stream(stream) {}
  void AddLogLine(const std::string& text, int level) override;

 private:
  std::FILE* m_stream;
};

// The one way every part of the server reports. Any thread hands a line and
// a level to ShowLog; the log thread feeds the lines, one at a time and in
// order, to the sink on the main thread. At most 512 lines wait; beyond that
// the second-oldest is dropped (the oldest may be in the main thread's hands).
// Every line taken before Stop reaches the sink.
class CLog {
 public:
  struct LogItem {
    std::string text;
    int level;
  };
  static constexpr size_t kQueueCap = 512;

  // Starts the thread at once. The sink must outlive the thread. pace is the
  // pause after each line (about 100 lines a second reach the window).
  explicit CLog(ILogSink* sink, std::chrono::milliseconds pace = std::chrono::milliseconds(10));
  // Stops the thread (see Stop) and frees every queued line.
  ~CLog();
  CLog(const CLog&) = delete;
  CLog& operator=(const CLog&) = delete;

  // Through the process's log (gLog); dropped when there is none. Level 0
  // lines are taken only while "Show Log" is on; no line is taken while the
  // log is inactive.
  static void ShowLog(const std::string& text, int level = 0);

  // Appends a line to this log's queue, by the same rules.
  void Add(const std::string& text, int level);

  // The log's end: the thread hands every line still queued to the sink
  // (without the pause between lines), then ends; the wait for it keeps
  // handling events on the main thread so that those lines get through.
  // Lines added from here on are dropped. Idempotent.
  void Stop();

  size_t QueuedCount() const;

 private:
  void Execute();

  ILogSink* m_sink;
  std::chrono::milliseconds m_pace;
  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<LogItem> m_queue;
  std::atomic<bool> m_terminated{false};
  std::atomic<bool> m_finished{false};
  std::thread m_thread;
  // The line currently handed to the main thread.
  std::string m_currentText;
  int m_currentLevel = 0;
};

// Where the process's log is installed. Any thread may hand a line to it
// while the main thread replaces it: installing another log (or none) waits
// until no thread is still inside the one it replaces, which may then be
// freed at once.
class CLogSlot {
 public:
  CLogSlot& operator=(CLog* log);
  CLog* load() const;

 private:
  friend class CLog;
  mutable std::shared_mutex m_mutex;
  CLog* m_log = nullptr;
};

// The process's log, created by the main window early in its creation.
extern CLogSlot gLog;

// Shorthand for CLog::ShowLog.
inline void ShowLog(const std::string& text, int level = 0) { CLog::ShowLog(text, level); }
