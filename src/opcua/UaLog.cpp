#include "opcua/UaLog.h"

#include <atomic>
#include <cstdio>

namespace opcua {

namespace {
std::atomic<LogSink> g_sink{nullptr};
}

void SetLogSink(LogSink sink) { g_sink = sink; }

void LogLine(const std::string& line) {
  // Texts from clients end up in these lines: keep them to one line.
  std::string clean = line;
  for (char& c : clean) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  if (LogSink sink = g_sink.load()) {
    sink(clean.c_str());
    return;
  }
  std::fprintf(stderr, "opcua: %s\n", clean.c_str());
}

}  // namespace opcua
