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
    auto [it, added] = m_queues.try_emplace(address);
    AddressQueue& queue = it->second;
    if (added) queue.nextTurn = m_turn;
    queue.checks.push_back(Queued{queue.nextTurn++, m_arrivals++, std::move(check)});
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
  std::map<PeerAddress, AddressQueue> dropped;  // destroyed outside the lock
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    dropped.swap(m_queues);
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
    PeerAddress address;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_wake.wait(lock, [this] { return m_stop || m_waiting > 0; });
      if (m_stop) break;
      // The smallest turn, the earliest between equal ones (no more
      // addresses than sessions have a check queued or running).
      auto next = m_queues.end();
      for (auto it = m_queues.begin(); it != m_queues.end(); ++it) {
        if (it->second.checks.empty()) continue;
        const Queued& a = it->second.checks.front();
        if (next == m_queues.end()) {
          next = it;
          continue;
        }
        const Queued& b = next->second.checks.front();
        if (a.turn < b.turn || (a.turn == b.turn && a.arrival < b.arrival)) next = it;
      }
      address = next->first;
      Queued& taken = next->second.checks.front();
      m_turn = taken.turn;
      check = std::move(taken.check);
      next->second.checks.pop_front();
      ++next->second.running;
      --m_waiting;
    }
    check();
    check = nullptr;  // what it held goes before the address may
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_queues.find(address);
    if (--it->second.running == 0 && it->second.checks.empty()) m_queues.erase(it);
  }
}

}  // namespace opcua
