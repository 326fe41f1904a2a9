/*
 * A manual-reset event built from a flag, a mutex and a condition variable. Set raises the flag
 * and wakes every waiter, Reset lowers it, and the waits test the flag under the lock, so a Set
 * made before a wait is not missed.
 */
#include "platform/Event.h"

namespace platform {

void Event::Set() {
  {
    std::lock_guard lock(m_mutex);
    m_set = true;
  }
  m_cond.notify_all();
}

void Event::Reset() {
  std::lock_guard lock(m_mutex);
  m_set = false;
}

bool Event::IsSet() const {
  std::lock_guard lock(m_mutex);
  return m_set;
}

bool Event::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_mutex);
  return m_cond.wait_for(lock, timeout, [this] { return m_set; });
}

void Event::Wait() {
  std::unique_lock lock(m_mutex);
  m_cond.wait(lock, [this] { return m_set; });
}

}  // namespace platform
