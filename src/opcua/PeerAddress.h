#pragma once

// A peer's IP address, and how a full table (of connections, of sessions)
// picks the one that makes room: from the address that holds the most.

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace opcua {

// A peer's IP address, IPv4 as an IPv4-mapped IPv6 address (the same peer
// reaches a dual-stack listener in that form).
using PeerAddress = std::array<uint8_t, 16>;

// The address as log lines show it: an IPv4 address in dotted decimal.
inline std::string AddressText(const PeerAddress& address) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  char text[INET6_ADDRSTRLEN] = "?";
  if (std::equal(address.begin(), address.begin() + 12, kMapped)) {
    ::inet_ntop(AF_INET, address.data() + 12, text, sizeof text);
  } else {
    ::inet_ntop(AF_INET6, address.data(), text, sizeof text);
  }
  return text;
}

// Of the candidates, each from the address addressOf gives, the one that
// comes first by before from the address that holds the most of them;
// between addresses that hold as many, the one that comes first of all.
// held: how many candidates its address holds. Null when there are none.
// Sorts the candidates by address.
template <typename T, typename AddressOf, typename Before>
const T* FirstOfBusiestAddress(std::vector<T>& candidates, AddressOf addressOf, Before before, size_t& held) {
  std::sort(candidates.begin(), candidates.end(),
            [&](const T& a, const T& b) { return addressOf(a) < addressOf(b); });
  const T* chosen = nullptr;
  held = 0;
  for (auto begin = candidates.begin(); begin != candidates.end();) {
    auto end = std::find_if(begin, candidates.end(), [&](const T& c) { return addressOf(c) != addressOf(*begin); });
    const size_t count = static_cast<size_t>(end - begin);
    const T& first = *std::min_element(begin, end, before);
    if (count > held || (count == held && before(first, *chosen))) {
      chosen = &first;
      held = count;
    }
    begin = end;
  }
  return chosen;
}

}  // namespace opcua
