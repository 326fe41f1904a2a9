/*
 * Simulated peers for the gateway tests. A libmodbus TCP master writes a MAC onto its socket
 * before each raw request, then reads the reply itself. A relay listens on a free loopback port
 * and, on its own thread, serves one client at a time: it reads a plain Modbus/TCP frame, sends it
 * to the gateway with the MAC in front, and copies the gateway's answer back. A command runner
 * collects a shell command's combined output and exit code.
 */
#include "SimPeers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace gateway_test {
namespace {

bool SendAll(int fd, const uint8_t* bytes, size_t count) {
  size_t done = 0;
  while (done < count) {
    // send can write less than asked, hence the loop. MSG_NOSIGNAL turns a write to a closed peer
    // into a failed return instead of SIGPIPE.
    ssize_t n = ::send(fd, bytes + done, count - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly count bytes; false when the peer closes, the stop flag is
// set, or nothing comes within the deadline.
bool ReadExactly(int fd, uint8_t* out, size_t count, const std::atomic<bool>* stop, int timeoutMs = 20000) {
  size_t done = 0;
  int waited = 0;
  while (done < count) {
    if (stop != nullptr && stop->load()) return false;
    pollfd p{fd, POLLIN, 0};
    // Polling in 100 ms slices lets the stop flag be seen within 100 ms.
    int ready = ::poll(&p, 1, 100);
    if (ready == 0) {
      // Only idle polls count toward the deadline, so time spent receiving does not. The default
      // 20000 ms is 200 idle polls.
      waited += 100;
      if (waited >= timeoutMs) return false;
      continue;
    }
    if (ready < 0) return false;
    ssize_t n = ::recv(fd, out + done, count - done, 0);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On a failed connect the socket is closed and -1 returned, so callers need check only the
  // result.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

// ---------------------------------------------------------------------------
// LibmodbusMaster

LibmodbusMaster::LibmodbusMaster(int port, int unit) : m_ctx(modbus_new_tcp("127.0.0.1", port)) {
  if (m_ctx == nullptr) throw std::runtime_error("libmodbus: no context");
  modbus_set_response_timeout(m_ctx, 10, 0);
  modbus_set_slave(m_ctx, unit);
  // A failed connect is recorded in m_connected rather than thrown.
  m_connected = modbus_connect(m_ctx) == 0;
}

LibmodbusMaster::~LibmodbusMaster() {
  modbus_close(m_ctx);
  modbus_free(m_ctx);
}

// The MAC goes straight onto libmodbus's socket just before the request, so the gateway sees the
// MAC followed by the Modbus frame.
bool LibmodbusMaster::Prefix(const Bytes& mac) { return SendAll(modbus_get_socket(m_ctx), mac.data(), mac.size()); }

// Returns empty if the MAC or the request cannot be sent. Otherwise it reads up to expected bytes
// itself, waiting up to 20 s for each chunk, and returns fewer bytes when the peer closes or a
// wait runs out.
Bytes LibmodbusMaster::RawRequest(const Bytes& mac, const Bytes& unitAndPdu, size_t expected) {
  if (!Prefix(mac)) return {};
  if (modbus_send_raw_request(m_ctx, unitAndPdu.data(), static_cast<int>(unitAndPdu.size())) < 0) return {};
  Bytes answer(expected);
  const int fd = modbus_get_socket(m_ctx);
  size_t done = 0;
  while (done < expected) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;
    ssize_t n = ::recv(fd, answer.data() + done, expected - done, 0);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  answer.resize(done);
  return answer;
}

// ---------------------------------------------------------------------------
// MacPrefixRelay

MacPrefixRelay::MacPrefixRelay(int gatewayPort, Bytes mac) : m_gatewayPort(gatewayPort), m_mac(std::move(mac)) {
  m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port is left at 0, so bind picks a free port, which getsockname then reads back.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_listenFd, 4) != 0)
    throw std::runtime_error("relay: cannot listen");
  ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length);
  m_port = ntohs(address.sin_port);
  // The thread starts only after m_port is set.
  m_thread = std::thread([this] { Run(); });
}

MacPrefixRelay::~MacPrefixRelay() {
  m_stop = true;
  ::shutdown(m_listenFd, SHUT_RDWR);
  m_thread.join();
  ::close(m_listenFd);
}

void MacPrefixRelay::Run() {
  while (!m_stop) {
    pollfd p{m_listenFd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int client = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Serve blocks until this client leaves, so later clients wait in the listen backlog.
    Serve(client);
    ::close(client);
  }
}

void MacPrefixRelay::Serve(int client) {
  int gateway = ConnectLoopback(m_gatewayPort);
  if (gateway < 0) return;
  for (;;) {
    // Room for the 6-byte MAC, the 7-byte header and 260 bytes.
    uint8_t frame[6 + 7 + 260];
    std::copy(m_mac.begin(), m_mac.end(), frame);
    uint8_t* modbus = frame + 6;
    if (!ReadExactly(client, modbus, 7, &m_stop)) break;
    // The length field counts the unit and the PDU. The unit is already among the 7 header bytes,
    // so length - 1 bytes remain. For a read request the length is 6, so 5 more bytes are read and
    // 6 + 6 + 6 = 18 bytes go to the gateway.
    const int length = modbus[4] << 8 | modbus[5];
    // The bounds 2 to 254 keep every read inside the buffer.
    if (length < 2 || length > 254 || !ReadExactly(client, modbus + 7, static_cast<size_t>(length - 1), &m_stop)) break;
    if (!SendAll(gateway, frame, static_cast<size_t>(6 + 6 + length))) break;
    uint8_t answer[7 + 260];
    if (!ReadExactly(gateway, answer, 7, &m_stop)) break;
    const int answerLength = answer[4] << 8 | answer[5];
    if (answerLength < 2 || answerLength > 254 ||
        !ReadExactly(gateway, answer + 7, static_cast<size_t>(answerLength - 1), &m_stop))
      break;
    // The answer goes back as received from the gateway, header plus length - 1 bytes, with no
    // MAC.
    if (!SendAll(client, answer, static_cast<size_t>(6 + answerLength))) break;
  }
  ::close(gateway);
}

// ---------------------------------------------------------------------------

CommandResult RunCommand(const std::string& commandLine) {
  CommandResult result;
  // 2>&1 merges stderr into the captured output. If popen fails, the default result is returned.
  FILE* pipe = ::popen((commandLine + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  const int status = ::pclose(pipe);
  // A command that did not exit normally, for example one killed by a signal, reports -1.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace gateway_test
