#pragma once

// The console's own copy of the recent log: the lines the window's log view
// shows, as they reach it, kept in a bounded ring (the oldest go first) with
// their time and level, searched on request, and each handed at once to the
// event streams as a "log" event.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "console/EventStreams.h"
#include "opcua/Types.h"

namespace console {

class LogRing {
 public:
  LogRing(size_t capacity, EventStreams& streams);

  // One line as the log view shows it (level 0: shown with "Show Log").
  void Add(const std::string& text, int level, opcua::DateTime time);
  // The newest count lines whose text holds search (any case; every line
  // when empty), oldest first, as a JSON array of {"time", "level", "text"}.
  std::string LinesJson(size_t count, const std::string& search) const;
  // Lines taken since the start, by level (0, or 1 for any other).
  uint64_t Count(int level) const;
  size_t Capacity() const { return m_capacity; }

 private:
  struct Line {
    opcua::DateTime time;
    int level;
    std::string text;
  };
  static std::string LineJson(const Line& line);

  const size_t m_capacity;
  EventStreams& m_streams;
  mutable std::mutex m_mutex;
  std::deque<Line> m_lines;
  std::array<uint64_t, 2> m_counts{};
};

}  // namespace console
