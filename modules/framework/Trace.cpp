#include "Trace.h"

#include <cstdarg>
#include <cstdio>

namespace corvel::plugin {

void Trace(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  if (n <= 0) return;
  // One write per line so that lines of several threads do not interleave.
  std::fprintf(stderr, "%s\n", line);
}

}  // namespace corvel::plugin
