#pragma once

// Trace lines of the plug-ins that write one for their calls, to the
// debugger output (stderr on this platform).

namespace corvel::plugin {

void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace corvel::plugin
