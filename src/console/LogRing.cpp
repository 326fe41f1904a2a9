/*
 * Keeps the console's recent log lines in a deque trimmed to capacity and counts them by level.
 * Each line is published as a "log" event under the same lock that orders the ring, so the streams
 * and LinesJson see one order.
 */
#include "console/LogRing.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "console/Json.h"

namespace console {

namespace {

// lowerNeedle must already be lowercase, since only text is folded. An empty needle matches every
// line.
bool ContainsNoCase(const std::string& text, const std::string& lowerNeedle) {
  if (lowerNeedle.empty()) return true;
  auto it = std::search(text.begin(), text.end(), lowerNeedle.begin(), lowerNeedle.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == static_cast<unsigned char>(b);
  });
  return it != text.end();
}

}  // namespace

LogRing::LogRing(size_t capacity, EventStreams& streams) : m_capacity(capacity), m_streams(streams) {}

std::string LogRing::LineJson(const Line& line) {
  JsonBuffer buffer;
  JsonWriter w(buffer);
  w.StartObject();
  w.Key("time");
  WriteTime(w, line.time);
  w.Key("level");
  w.Int(line.level);
  WriteKeyText(w, "text", line.text);
  w.EndObject();
  return TextOf(buffer);
}

void LogRing::Add(const std::string& text, int level, opcua::DateTime time) {
  Line line{time, level, text};
  // The event is encoded before the lock is taken, so the JSON work does not hold up readers of
  // the ring.
  auto event = std::make_shared<const std::string>(EventText("log", LineJson(line)));
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_counts[level == 0 ? 0 : 1];
  // With capacity 0 nothing is kept, yet the line is still counted and published.
  m_lines.push_back(std::move(line));
  while (m_lines.size() > m_capacity) m_lines.pop_front();
  // Under the lock: the streams get the lines in the ring's order.
  m_streams.Publish(event);
}

std::string LogRing::LinesJson(size_t count, const std::string& search) const {
  std::string needle = search;
  for (char& c : needle) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::vector<const Line*> found;
  std::lock_guard<std::mutex> lock(m_mutex);
  // Walks back from the newest line until count matches are found; the second loop reverses them.
  // Example: matching lines A, B, C, D with count 2 give D, C, written as [C, D]. The pointers
  // stay valid while the lock is held.
  for (auto it = m_lines.rbegin(); it != m_lines.rend() && found.size() < count; ++it)
    if (ContainsNoCase(it->text, needle)) found.push_back(&*it);
  std::string json = "[";
  for (auto it = found.rbegin(); it != found.rend(); ++it) {
    if (json.size() > 1) json += ',';
    json += LineJson(**it);
  }
  json += ']';
  return json;
}

uint64_t LogRing::Count(int level) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_counts[level == 0 ? 0 : 1];
}

}  // namespace console
