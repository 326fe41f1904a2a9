#pragma once

// Holds a thread (a callback inside a device) until the test lets it go.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace corvel_test {

class Gate {
 public:
  void Wait() {
    std::unique_lock lock(m_mutex);
    m_entered = true;
    m_cond.notify_all();
    m_cond.wait(lock, [this] { return m_open; });
  }
  bool WaitEntered() {
    std::unique_lock lock(m_mutex);
    return m_cond.wait_for(lock, std::chrono::seconds(30), [this] { return m_entered; });
  }
  void Open() {
    std::lock_guard lock(m_mutex);
    m_open = true;
    m_cond.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  bool m_entered = false;
  bool m_open = false;
};

}  // namespace corvel_test
