#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform {

// A manual-reset event: Set wakes every waiter and stays set until Reset.
class Event {
 public:
  explicit Event(bool initiallySet = false) : m_set(initiallySet) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  bool IsSet() const;
  // Waits until the event is set; true when it is, false on time-out.
  bool Wait(std::chrono::milliseconds timeout);
  void Wait();

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_cond;
  bool m_set;
};

}  // namespace platform
