/*
 * Builds the socket address of a home folder's server, turns an InstanceMessage into a request
 * line and back, and does the sending side: connect, write the line, then wait under one deadline
 * for a single reply line. ParseDecimal reads the numbers of both the request and the reply, so
 * neither accepts a plus sign or spaces.
 */
#include "platform/InstanceChannel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/HomeFolder.h"
#include "platform/UniqueFd.h"

namespace platform {

namespace {

// FNV-1a, only to make a short stable name from a long path.
uint64_t HashText(const std::string& text) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

// Reads an optional '-' and at least one digit and leaves p on the first non-digit: "12 34" yields
// 12 with p on the space, and the callers check what follows. With no digit, p is put back.
bool ParseDecimal(const char*& p, int64_t& out) {
  const char* start = p;
  bool negative = false;
  if (*p == '-') {
    negative = true;
    ++p;
  }
  if (*p < '0' || *p > '9') {
    p = start;
    return false;
  }
  uint64_t value = 0;
  while (*p >= '0' && *p <= '9') {
    value = value * 10 + static_cast<uint64_t>(*p - '0');
    // Checked after every digit: value is then at most INT64_MAX, so value*10+9 still fits in
    // uint64_t, and too large a number is caught before it can wrap.
    if (value > static_cast<uint64_t>(INT64_MAX)) return false;
    ++p;
  }
  out = negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
  return true;
}

}  // namespace

std::string InstanceSocketPath(const std::string& homeFolder) {
  std::error_code ec;
  // Normalised so that "a/./b" and "a/b" give the same socket path and hash; on error the folder
  // is used as given.
  std::string home = std::filesystem::absolute(homeFolder, ec).lexically_normal().string();
  if (ec) home = homeFolder;
  if (home.empty() || home.back() != '/') home.push_back('/');
  std::string path = home + "CORVELOPC.sock";
  if (path.size() < sizeof(sockaddr_un{}.sun_path)) return path;
  char name[80];
  // The user id and the hash of the normalised folder keep the /tmp names of different users and
  // different folders apart.
  std::snprintf(name, sizeof name, "/tmp/CORVELOPC-%u-%016" PRIx64 ".sock", static_cast<unsigned>(::getuid()),
                HashText(home));
  return name;
}

std::string InstanceSocketPath() { return InstanceSocketPath(HomeFolder()); }

std::string FormatInstanceRequest(const InstanceMessage& msg) {
  char line[kInstanceLineMax];
  std::snprintf(line, sizeof line, "%d %" PRId64 " %" PRId64 "\n", msg.message, msg.wParam, msg.lParam);
  return line;
}

std::optional<InstanceMessage> ParseInstanceRequest(const std::string& line) {
  std::string text = line;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  // A NUL inside the string would end the c_str parsing early, so such a line is refused, as are
  // empty and over-long ones.
  if (text.empty() || text.size() >= kInstanceLineMax || text.find('\0') != std::string::npos) return std::nullopt;
  const char* p = text.c_str();
  int64_t values[3];
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (*p != ' ') return std::nullopt;
      ++p;
    }
    if (!ParseDecimal(p, values[i])) return std::nullopt;
  }
  if (*p != '\0') return std::nullopt;
  if (values[0] < INT32_MIN || values[0] > INT32_MAX) return std::nullopt;
  return InstanceMessage{static_cast<int>(values[0]), values[1], values[2]};
}

std::optional<int64_t> SendInstanceMessage(const std::string& socketPath, const InstanceMessage& msg,
                                           std::chrono::milliseconds timeout) {
  sockaddr_un address{};
  if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path) return std::nullopt;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::nullopt;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return std::nullopt;

  const std::string request = FormatInstanceRequest(msg);
  size_t written = 0;
  while (written < request.size()) {
    // With MSG_NOSIGNAL, a server that closed early shows up here as a send error, not as a
    // SIGPIPE to this process.
    ssize_t n = ::send(fd.get(), request.data() + written, request.size() - written, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    written += static_cast<size_t>(n);
  }

  // One deadline covers the whole reply, so each poll waits only for the time still left, however
  // the bytes arrive.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string reply;
  while (reply.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buffer[kInstanceLineMax];
    ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    reply.append(buffer, static_cast<size_t>(n));
    if (reply.size() > kInstanceLineMax) return std::nullopt;
  }
  reply.resize(reply.find('\n'));
  const char* p = reply.c_str();
  int64_t result = 0;
  // Only the text before the first newline counts, and it must be one whole decimal number, so
  // "ERR" gives nothing.
  if (!ParseDecimal(p, result) || *p != '\0') return std::nullopt;
  return result;
}

}  // namespace platform
