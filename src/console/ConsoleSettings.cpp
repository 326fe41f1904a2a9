/*
 * Reads the web console's port, listen address and PEM file paths from the settings store, and
 * tells whether text parses as an IPv4 or IPv6 address.
 */
#include "console/ConsoleSettings.h"

#include <arpa/inet.h>

#include "base/RegSettings.h"
#include "platform/StringUtil.h"

namespace console {

ConsoleSettings ReadConsoleSettings(const std::string& systemKey, std::vector<std::string>& lines) {
  ConsoleSettings s;
  const int port = RegReadInt(systemKey, kConsolePort, kDefaultConsolePort);
  // A port of 0 passes and turns the console off; 70000 or -1 adds a line to lines and falls back
  // to the default.
  if (port < 0 || port > 65535) {
    lines.push_back(platform::Format("%s %d is not a port; %d is used", kConsolePort, port, kDefaultConsolePort));
    s.port = kDefaultConsolePort;
  } else {
    s.port = static_cast<uint16_t>(port);
  }
  s.address = platform::Trim(RegReadString(systemKey, kConsoleAddress, ""));
  s.certificateFile = RegReadString(systemKey, kConsoleCertificateFile, "");
  s.keyFile = RegReadString(systemKey, kConsoleKeyFile, "");
  return s;
}

bool IsIpAddress(const std::string& text) {
  unsigned char address[16];
  return ::inet_pton(AF_INET, text.c_str(), address) == 1 || ::inet_pton(AF_INET6, text.c_str(), address) == 1;
}

}  // namespace console
