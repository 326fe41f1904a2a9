#pragma once

// The kernel's table of IPv4 TCP sockets (/proc/net/tcp), as the tests read
// it to see what the server's sockets hold without touching them.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace opcua::test {

// The socket's local address as the table writes it: the address in host
// byte order (little-endian here), then the port, both in hexadecimal.
inline std::string TcpTableAddress(const char* addressHex, uint16_t port) {
  char text[32];
  std::snprintf(text, sizeof text, "%s:%04X", addressHex, port);
  return text;
}

enum class TcpQueue { kSend, kReceive };

// The send or the receive queue of the socket with that local address in
// that state ("01" established, "0A" listening), in bytes (for a listener,
// its receive queue counts the connections waiting to be accepted); -1 when
// no such socket is listed.
inline int TcpTableQueue(const std::string& local, const char* state, TcpQueue queue) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, st, queues;
    fields >> slot >> address >> remote >> st >> queues;
    if (address != local || st != state) continue;
    const size_t colon = queues.find(':');
    return std::stoi(queue == TcpQueue::kSend ? queues.substr(0, colon) : queues.substr(colon + 1), nullptr, 16);
  }
  return -1;
}

}  // namespace opcua::test
