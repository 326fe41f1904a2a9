/*
 * Reads one on/off switch from the [SYSTEM] section of the server's ini file into a process-wide
 * flag. RefreshTraceSwitch locates the file with HomeIniPath and parses it with ReadSystemSwitch.
 * TraceSwitchOn only reads the stored flag, so edits to the file take effect at the next refresh.
 */
#include "DebugSwitch.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <strings.h>

namespace corvel::plugin {

namespace {

// Relaxed order suffices because the flag guards no other data.
std::atomic<bool> gTraceOn{false};

std::string Trim(const std::string& text) {
  size_t first = 0, last = text.size();
  while (first < last && std::isspace(static_cast<unsigned char>(text[first]))) ++first;
  while (last > first && std::isspace(static_cast<unsigned char>(text[last - 1]))) --last;
  return text.substr(first, last - first);
}

}  // namespace

bool ReadSystemSwitch(const std::string& iniPath, const char* key) {
  std::ifstream in(iniPath);
  std::string line;
  bool inSystem = false;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == ';') continue;
    if (line.front() == '[') {
      // Each header resets the state, so keys count only until the next non-SYSTEM header; "[
      // system ]" matches too.
      inSystem = line.size() >= 2 && line.back() == ']' &&
                 ::strcasecmp(Trim(line.substr(1, line.size() - 2)).c_str(), "SYSTEM") == 0;
      continue;
    }
    const size_t equals = line.find('=');
    if (!inSystem || equals == std::string::npos) continue;
    if (::strcasecmp(Trim(line.substr(0, equals)).c_str(), key) != 0) continue;
    const std::string value = Trim(line.substr(equals + 1));
    // The first matching key decides: "trace = 1" is on, while "trace=0" and "trace=" are off.
    return !value.empty() && value != "0";
  }
  return false;
}

std::string HomeIniPath() {
  const char* home = std::getenv("CORVELOPC_HOME");
  std::string folder;
  if (home != nullptr && *home != '\0') {
    folder = home;
  } else {
    char exe[4096];
    // readlink adds no terminating zero, hence the use of n. On failure the bare file name is
    // returned, relative to the working directory.
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
      folder.assign(exe, static_cast<size_t>(n));
      folder.erase(folder.rfind('/') + 1);
    }
  }
  if (!folder.empty() && folder.back() != '/') folder.push_back('/');
  return folder + "CORVELOPC.ini";
}

bool TraceSwitchOn() { return gTraceOn.load(std::memory_order_relaxed); }

void RefreshTraceSwitch(const char* key) {
  gTraceOn = key != nullptr && ReadSystemSwitch(HomeIniPath(), key);
}

}  // namespace corvel::plugin
