#include "pubsub/Settings.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace pubsub {

namespace {

constexpr uint16_t kMqttPort = 1883;
constexpr uint16_t kMqttsPort = 8883;
// A password file is a line; anything far larger is not one.
constexpr off_t kMaxSecretBytes = 64 * 1024;

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The URL as a log line may show it: a user name and password in it are
// left out.
std::string Shown(const std::string& text) {
  const size_t scheme = text.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t end = text.find('/', start);
  const size_t at = text.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at == std::string::npos || at < start) return text;
  return text.substr(0, start) + "***" + text.substr(at);
}

bool Fail(const std::string& text, const char* reason, std::string& error) {
  error = "MQTT Broker \"" + Shown(text) + "\" " + reason;
  return false;
}

bool IsHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// "<path>: No such file or directory" for the error of a system call.
std::string SystemError(const std::string& path, int errorNumber) { return path + ": " + std::strerror(errorNumber); }

// Opens path for reading (without waiting on a pipe) and checks that it is a
// regular file; -1 with the error otherwise.
int OpenRegularFile(const std::string& path, struct stat& st, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    error = SystemError(path, errno);
    return -1;
  }
  if (::fstat(fd, &st) != 0) {
    error = SystemError(path, errno);
    ::close(fd);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    error = path + (S_ISDIR(st.st_mode) ? " is a folder, not a file" : " is not a regular file");
    ::close(fd);
    return -1;
  }
  return fd;
}

// A file that holds a secret may be used by its owner alone.
bool PrivateToOwner(const std::string& path, const struct stat& st, std::string& error) {
  const unsigned mode = st.st_mode & 07777;
  if ((mode & 077) == 0) return true;
  const char* what = (mode & 044)   ? "may be read by other users"
                     : (mode & 022) ? "may be changed by other users"
                                    : "is open to other users";
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", mode);
  error = path + " " + what + " (mode " + octal + "); it is not used";
  return false;
}

}  // namespace

std::string BrokerAddress::Url() const {
  const bool ipv6 = host.find(':') != std::string::npos;
  return std::string(tls ? "mqtts://" : "mqtt://") + (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool ParseBrokerUrl(const std::string& text, BrokerAddress& out, std::string& error) {
  BrokerAddress address;
  std::string_view rest(text);
  if (StartsWithNoCase(rest, "mqtts://")) {
    address.tls = true;
    address.port = kMqttsPort;
    rest.remove_prefix(8);
  } else if (StartsWithNoCase(rest, "mqtt://")) {
    address.port = kMqttPort;
    rest.remove_prefix(7);
  } else {
    return Fail(text, "is not mqtt:// or mqtts://", error);
  }

  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos && slash + 1 != rest.size()) {
    return Fail(text, "has a path; only mqtt://host:port or mqtts://host:port is taken", error);
  }
  if (authority.find('@') != std::string_view::npos) {
    return Fail(text, "holds a user; set MQTT User and MQTT Password File instead", error);
  }

  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail(text, "has an IPv6 address without its closing ]", error);
    const std::string inside(authority.substr(1, close - 1));
    in6_addr parsed{};
    if (inside.empty()) return Fail(text, "has no host", error);
    if (::inet_pton(AF_INET6, inside.c_str(), &parsed) != 1) return Fail(text, "has no valid IPv6 address", error);
    address.host = inside;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Fail(text, "has something other than a port after its host", error);
      port = after.substr(1);
      if (port.empty()) return Fail(text, "has a port that is not 1 to 65535", error);
    }
  } else {
    const size_t colon = authority.find(':');
    const std::string_view host = authority.substr(0, colon);
    if (host.empty()) return Fail(text, "has no host", error);
    for (char c : host) {
      if (!IsHostNameChar(c)) return Fail(text, "has a host name with a character no host name has", error);
    }
    address.host = std::string(host);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return Fail(text, "has a port that is not 1 to 65535", error);
    }
  }

  if (!port.empty()) {
    unsigned value = 0;
    const auto result = std::from_chars(port.data(), port.data() + port.size(), value);
    if (result.ec != std::errc() || result.ptr != port.data() + port.size() || value < 1 || value > 65535) {
      return Fail(text, "has a port that is not 1 to 65535", error);
    }
    address.port = static_cast<uint16_t>(value);
  }
  out = address;
  error.clear();
  return true;
}

bool ReadSecretFile(const std::string& path, std::string& secret, std::string& error) {
  struct stat st {};
  const int fd = OpenRegularFile(path, st, error);
  if (fd < 0) return false;
  if (!PrivateToOwner(path, st, error)) {
    ::close(fd);
    return false;
  }
  if (st.st_size > kMaxSecretBytes) {
    error = path + " is larger than 64 KiB; it is not used";
    ::close(fd);
    return false;
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = SystemError(path, errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > static_cast<size_t>(kMaxSecretBytes)) {
      error = path + " is larger than 64 KiB; it is not used";
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  if (!text.empty() && text.back() == '\n') {
    text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
  }
  secret = std::move(text);
  error.clear();
  return true;
}

bool CheckReadableFile(const std::string& path, std::string& error) {
  struct stat st {};
  const int fd = OpenRegularFile(path, st, error);
  if (fd < 0) return false;
  ::close(fd);
  error.clear();
  return true;
}

bool CheckPrivateFile(const std::string& path, std::string& error) {
  struct stat st {};
  const int fd = OpenRegularFile(path, st, error);
  if (fd < 0) return false;
  ::close(fd);
  if (!PrivateToOwner(path, st, error)) return false;
  error.clear();
  return true;
}

}  // namespace pubsub
