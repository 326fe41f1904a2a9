#pragma once

// A loopback address of its own for a simulated device: the server reaches a
// new device on port 502 of the address it connected from, so every device
// of a test gets its own 127.x.y.z, chosen where that port is free (other
// test runs share the machine).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace corvel_test {

// An address 127.x.y.z whose port nobody listens on yet; "" with the reason
// when the port may not be bound at all (a port below 1024 without root).
inline std::string FreeLoopbackAddress(int port, std::string& reason) {
  static std::atomic<unsigned> next{0};
  const unsigned start = (static_cast<unsigned>(::getpid()) * 7919u) % 60000u;
  // A program listening on the port of every address (*:port) takes it on
  // each loopback address too: then every try fails alike.
  constexpr int kTries = 64;
  for (int tries = 0; tries < kTries; ++tries) {
    const unsigned n = start + next.fetch_add(1) * 13u;
    const std::string address = "127." + std::to_string(20 + (n / 250) % 200) + "." +
                                std::to_string(1 + (n / 5) % 250) + "." + std::to_string(2 + n % 250);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      reason = std::strerror(errno);
      return "";
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    const int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    const int error = errno;
    ::close(fd);
    if (rc == 0) return address;
    if (error == EACCES || error == EPERM) {
      reason = "binding port " + std::to_string(port) + " is not permitted here (" + std::strerror(error) + ")";
      return "";
    }
  }
  reason = "port " + std::to_string(port) +
           " is taken on every loopback address tried (another program listens on *:" + std::to_string(port) + ")";
  return "";
}

// A test that needs a port below 1024 must run where the run is root (CI):
// only elsewhere may it report itself skipped.
inline bool MaySkipForPrivilegedPort() { return ::geteuid() != 0; }

}  // namespace corvel_test
