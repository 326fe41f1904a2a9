#include "opcua/PasswordChecks.h"

#include <sched.h>

#include <algorithm>
#include <utility>

#include "opcua/Limits.h"

namespace opcua {

PasswordChecks::Ticket::Ticket(Ticket&& other) noexcept
    : m_queues(std::move(other.m_queues)), m_id(std::exchange(other.m_id, 0)) {}

PasswordChecks::Ticket& PasswordChecks::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    Drop();
    m_queues = std::move(other.m_queues);
    m_id = std::exchange(other.m_id, 0);
  }
  return *this;
}

bool PasswordChecks::Ticket::Drop() {
  const uint64_t id = std::exchange(m_id, 0);
  std::shared_ptr<Queues> queues = m_queues.lock();
  m_queues.reset();
  if (id == 0 || !queues) return false;
  Check dropped;  // what it holds goes outside the lock
  return queues->Remove(id, dropped);
}

bool PasswordChecks::Queues::Remove(uint64_t id, Check& removed) {
  std::lock_guard<std::mutex> lock(mutex);
  for (auto it = byAddress.begin(); it != byAddress.end(); ++it) {
    std::deque<Queued>& checks = it->second.checks;
    auto found = std::find_if(checks.begin(), checks.end(), [id](const Queued& q) { return q.id == id; });
    if (found == checks.end()) continue;
    removed = std::move(found->check);
    checks.erase(found);
    --waiting;
    if (checks.empty()) {
      byAddress.erase(it);
    } else {
      it->second.lastTurn = checks.back().turn;
    }
    return true;
  }
  return false;
}

PasswordChecks::PasswordChecks(size_t threads)
    : m_threadCount(std::max<size_t>(threads, 1)), m_queues(std::make_shared<Queues>()) {
  m_threads.reserve(m_threadCount);
  for (size_t i = 0; i < m_threadCount; ++i) m_threads.emplace_back([this] { Run(); });
}

PasswordChecks::~PasswordChecks() { Stop(); }

size_t PasswordChecks::ThreadsFor(size_t cores) {
  return std::clamp<size_t>(cores > 1 ? cores - 1 : 1, 1, limits::kMaxPasswordCheckThreads);
}

size_t PasswordChecks::AllowedCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<size_t>(std::max(CPU_COUNT(&set), 1));
  return std::max<size_t>(std::thread::hardware_concurrency(), 1);
}

size_t PasswordChecks::DefaultThreads() { return ThreadsFor(AllowedCores()); }

PasswordChecks::Ticket PasswordChecks::Post(const PeerAddress& address, Check check) {
  Queues& q = *m_queues;
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    if (q.stop) return {};
    auto [it, added] = q.byAddress.try_emplace(address);
    AddressQueue& queue = it->second;
    // An address with none queued takes the turn in progress, never an
    // older one of its own: its checks that ran long do not lend it a
    // place before those that came meanwhile.
    queue.lastTurn = added ? q.turn : queue.lastTurn + 1;
    id = ++q.lastId;
    queue.checks.push_back(Queued{id, queue.lastTurn, q.arrivals++, std::move(check)});
    ++q.waiting;
  }
  q.wake.notify_one();
  return Ticket(m_queues, id);
}

void PasswordChecks::Stop() {
  Queues& q = *m_queues;
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    q.stop = true;
  }
  q.wake.notify_all();
  for (std::thread& thread : m_threads) {
    if (thread.joinable()) thread.join();
  }
  std::map<PeerAddress, AddressQueue> dropped;  // destroyed outside the lock
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    dropped.swap(q.byAddress);
    q.waiting = 0;
  }
}

size_t PasswordChecks::Waiting() const {
  std::lock_guard<std::mutex> lock(m_queues->mutex);
  return m_queues->waiting;
}

void PasswordChecks::Run() {
  Queues& q = *m_queues;
  for (;;) {
    Check check;
    {
      std::unique_lock<std::mutex> lock(q.mutex);
      q.wake.wait(lock, [&q] { return q.stop || q.waiting > 0; });
      if (q.stop) break;
      // The smallest turn, the earliest between equal ones (no more
      // addresses than sessions have a check queued).
      auto next = q.byAddress.end();
      for (auto it = q.byAddress.begin(); it != q.byAddress.end(); ++it) {
        const Queued& a = it->second.checks.front();
        if (next == q.byAddress.end()) {
          next = it;
          continue;
        }
        const Queued& b = next->second.checks.front();
        if (a.turn < b.turn || (a.turn == b.turn && a.arrival < b.arrival)) next = it;
      }
      std::deque<Queued>& checks = next->second.checks;
      q.turn = std::max(q.turn, checks.front().turn);  // no queued turn is below it
      check = std::move(checks.front().check);
      checks.pop_front();
      if (checks.empty()) q.byAddress.erase(next);
      --q.waiting;
    }
    check();
  }
}

}  // namespace opcua
