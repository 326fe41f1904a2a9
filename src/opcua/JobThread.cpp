#include "opcua/JobThread.h"

namespace opcua {

JobThread::JobThread() : m_thread([this] { Run(); }) {}

JobThread::~JobThread() {
  Stop(false);
  Join();
}

bool JobThread::Post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stop) return false;
    m_jobs.push_back(std::move(job));
  }
  m_wake.notify_one();
  return true;
}

void JobThread::Stop(bool drain) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A hard stop overrides an earlier request to drain.
    m_drain = m_stop ? (m_drain && drain) : drain;
    m_stop = true;
  }
  m_wake.notify_one();
}

void JobThread::Join() {
  if (m_thread.joinable()) m_thread.join();
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    dropped.swap(m_jobs);
  }
}

void JobThread::Run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_wake.wait(lock, [this] { return m_stop || !m_jobs.empty(); });
      if (m_stop && (!m_drain || m_jobs.empty())) break;
      job = std::move(m_jobs.front());
      m_jobs.pop_front();
    }
    job();
  }
  m_finished = true;
}

}  // namespace opcua
