#include "opcua/RefusalLines.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace opcua {

namespace {
// Addresses named in the line, those with the most refusals first.
constexpr size_t kAddressesNamed = 3;
}  // namespace

RefusalLines::RefusalLines(Clock::time_point start, Clock::duration period, size_t linesPerAddress,
                           size_t addressesTracked, std::string what)
    : m_period(period),
      m_linesPerAddress(linesPerAddress),
      m_addressesTracked(addressesTracked),
      m_what(std::move(what)),
      m_minuteBegan(start) {}

bool RefusalLines::Take(const PeerAddress& address) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_addresses.find(address);
  if (it == m_addresses.end()) {
    if (m_addresses.size() >= m_addressesTracked) {
      ++m_untracked;
      return false;
    }
    it = m_addresses.emplace(address, Counts{}).first;
  }
  if (it->second.logged < m_linesPerAddress) {
    ++it->second.logged;
    return true;
  }
  ++it->second.counted;
  return false;
}

void RefusalLines::CountClosed() {
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_closed;
}

std::string RefusalLines::TakeDue(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (now - m_minuteBegan < m_period) return {};
  return TakeLine(now);
}

std::string RefusalLines::TakeAll(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return TakeLine(now);
}

std::string RefusalLines::TakeLine(Clock::time_point now) {
  m_minuteBegan = now;
  std::vector<std::pair<uint64_t, PeerAddress>> counted;
  uint64_t total = m_untracked;
  for (const auto& [address, counts] : m_addresses) {
    if (counts.counted == 0) continue;
    counted.emplace_back(counts.counted, address);
    total += counts.counted;
  }
  const uint64_t closed = m_closed;
  const uint64_t untracked = m_untracked;
  m_closed = 0;
  m_untracked = 0;
  m_addresses.clear();  // every address's lines come again
  if (total == 0 && closed == 0) return {};

  std::sort(counted.begin(), counted.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string line = "not logged one by one: " + std::to_string(total) + " " + m_what;
  if (total > 0) {
    std::string from;
    uint64_t others = untracked;
    size_t otherAddresses = untracked > 0 ? 1 : 0;
    for (size_t i = 0; i < counted.size(); ++i) {
      if (i < kAddressesNamed) {
        from += (from.empty() ? "" : ", ") + std::to_string(counted[i].first) + " from " +
                AddressText(counted[i].second);
      } else {
        others += counted[i].first;
        ++otherAddresses;
      }
    }
    if (others > 0) {
      from += (from.empty() ? "" : ", ") + std::to_string(others) + " from " +
              (untracked > 0 ? std::string("other addresses")
                             : std::to_string(otherAddresses) + " other address" + (otherAddresses > 1 ? "es" : ""));
    }
    line += " (" + from + ")";
  }
  if (closed > 0) {
    line += ", " + std::to_string(closed) + " sessions closed after " + std::to_string(limits::kMaxFailedActivations) +
            " refused activations in a row";
  }
  return line;
}

}  // namespace opcua
