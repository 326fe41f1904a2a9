#include "opcua/PasswordChecks.h"

#include <sched.h>

#include <algorithm>

#include "opcua/Limits.h"

namespace opcua {

PasswordChecks::PasswordChecks(size_t threads) : m_threadCount(std::max<size_t>(threads, 1)) {
  m_threads.reserve(m_threadCount);
  for (size_t i = 0; i < m_threadCount; ++i) m_threads.emplace_back([this] { Run(); });
}

PasswordChecks::~PasswordChecks() { Stop(); }

size_t PasswordChecks::DefaultThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  size_t cores = 1;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    cores = static_cast<size_t>(std::max(CPU_COUNT(&set), 1));
  } else {
    cores = std::max<size_t>(std::thread::hardware_concurrency(), 1);
  }
  return std::clamp<size_t>(cores > 1 ? cores - 1 : 1, 1, limits::kMaxPasswordCheckThreads);
}

bool PasswordChecks::Post(const PeerAddress& address, Check check) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stop) return false;
    std::deque<Check>& queue = m_queues[address];
    if (queue.empty()) m_turns.push_back(address);
    queue.push_back(std::move(check));
    ++m_waiting;
  }
  m_wake.notify_one();
  return true;
}

void PasswordChecks::Stop() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
  }
  m_wake.notify_all();
  for (std::thread& thread : m_threads) {
    if (thread.joinable()) thread.join();
  }
  std::map<PeerAddress, std::deque<Check>> dropped;  // destroyed outside the lock
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    dropped.swap(m_queues);
    m_turns.clear();
    m_waiting = 0;
  }
}

size_t PasswordChecks::Waiting() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_waiting;
}

void PasswordChecks::Run() {
  for (;;) {
    Check check;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_wake.wait(lock, [this] { return m_stop || !m_turns.empty(); });
      if (m_stop) break;
      // The address whose turn it is gives one check, then waits for the
      // others' turns if it has more.
      PeerAddress address = m_turns.front();
      m_turns.pop_front();
      auto it = m_queues.find(address);
      check = std::move(it->second.front());
      it->second.pop_front();
      if (it->second.empty()) {
        m_queues.erase(it);
      } else {
        m_turns.push_back(address);
      }
      --m_waiting;
    }
    check();
  }
}

}  // namespace opcua
