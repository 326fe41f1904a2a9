#pragma once

// Counts of things a busy thread had to give up on (messages dropped,
// updates merged), reported in one log line at most once per period instead
// of one line per event. Any thread adds; whoever checks with the time now
// takes the counts when the period since the last report has passed and
// something was counted. The clock is passed in, so that a test can step it.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

template <size_t N>
class TCountReport {
 public:
  using Clock = std::chrono::steady_clock;
  using Counts = std::array<uint64_t, N>;

  // The first report may come as soon as something is counted.
  explicit TCountReport(Clock::duration period = std::chrono::minutes(1)) : m_period(period) {}

  void Add(size_t which, uint64_t count = 1) {
    std::lock_guard lock(m_mutex);
    m_pending[which] += count;
    m_total[which] += count;
  }

  // True, with the counts since the last report, when at least one is not 0
  // and a period has passed since the last report (or none was made yet).
  bool TakeDue(Clock::time_point now, Counts& out) { return Take(now, out, true); }

  // The counts since the last report, at once (the stop); true when at
  // least one is not 0.
  bool TakeAll(Clock::time_point now, Counts& out) { return Take(now, out, false); }

  // Everything counted since construction.
  Counts Total() const {
    std::lock_guard lock(m_mutex);
    return m_total;
  }

 private:
  bool Take(Clock::time_point now, Counts& out, bool onlyWhenDue) {
    std::lock_guard lock(m_mutex);
    bool any = false;
    for (uint64_t c : m_pending) any = any || c != 0;
    if (!any || (onlyWhenDue && m_reported && now - m_lastReport < m_period)) return false;
    out = m_pending;
    m_pending.fill(0);
    m_lastReport = now;
    m_reported = true;
    return true;
  }

  const Clock::duration m_period;
  mutable std::mutex m_mutex;
  Counts m_pending{};
  Counts m_total{};
  Clock::time_point m_lastReport{};
  bool m_reported = false;
};
