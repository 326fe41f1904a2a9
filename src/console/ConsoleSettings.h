#pragma once

// The web console's settings: values of the settings store (key
// ...\System), read at start.

#include <cstdint>
#include <string>
#include <vector>

namespace console {

inline constexpr const char* kConsolePort = "Web Console Port";
inline constexpr const char* kConsoleAddress = "Web Console Address";
inline constexpr const char* kConsoleCertificateFile = "Web Console Certificate File";
inline constexpr const char* kConsoleKeyFile = "Web Console Key File";
inline constexpr int kDefaultConsolePort = 8443;

struct ConsoleSettings {
  uint16_t port = kDefaultConsolePort;  // 0: no console, nothing of it runs
  std::string address;                  // the IP address it listens on; empty: every address
  std::string certificateFile;          // PEM; empty: the console's own certificate
  std::string keyFile;                  // PEM, owner-only
  bool Enabled() const { return port != 0; }
};

// The settings as the store holds them under systemKey. A port that is no
// port (below 0 or above 65535) is said in lines and 8443 is taken.
ConsoleSettings ReadConsoleSettings(const std::string& systemKey, std::vector<std::string>& lines);

// Whether the text is an IPv4 or IPv6 address (a host name is not).
bool IsIpAddress(const std::string& text);

}  // namespace console
