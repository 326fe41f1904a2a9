#pragma once

// Diagnostic lines of the OPC UA layer (refused connections, malformed
// messages). They go to standard error unless the program installs a sink.

#include <string>

namespace opcua {

using LogSink = void (*)(const char* line);
void SetLogSink(LogSink sink);
void LogLine(const std::string& line);

}  // namespace opcua
