#pragma once

// A thread that runs posted jobs one after another. The layer runs every
// call into the program's callbacks on such threads, never on the network
// thread, so that a device that takes its full time-out to answer holds up
// only the session that asked.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace opcua {

class JobThread {
 public:
  JobThread();
  ~JobThread();  // stops without running queued jobs and joins
  JobThread(const JobThread&) = delete;
  JobThread& operator=(const JobThread&) = delete;

  // False once the thread was asked to stop.
  bool Post(std::function<void()> job);
  // Asks the thread to end: after the queued jobs (drain) or after the job
  // in progress (the queued ones are dropped). Does not wait.
  void Stop(bool drain);
  void Join();
  // The thread has left its loop; Join() then returns at once.
  bool Finished() const { return m_finished.load(); }

 private:
  void Run();

  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<std::function<void()>> m_jobs;
  bool m_stop = false;
  bool m_drain = false;
  std::atomic<bool> m_finished{false};
  std::thread m_thread;
};

}  // namespace opcua
