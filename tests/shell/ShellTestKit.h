#pragma once

// Helpers for the shell tests: a blocking TCP client on 127.0.0.1, waits that
// keep the main thread's event loop running, and a log capture that works
// with a Qt application (the log thread hands lines to the main thread).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/Globals.h"
#include "base/Log.h"
#include "platform/MainThread.h"

namespace corvel_test {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Runs the main thread's events until done() holds; false after the deadline.
template <class Fn>
bool PumpUntil(Fn done, std::chrono::milliseconds timeout = 20s) {
  return platform::WaitWithEvents(done, timeout);
}

class TestClient {
 public:
  TestClient() = default;
  explicit TestClient(int port) { Connect(port); }
  ~TestClient() { Close(); }
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  bool Connect(int port) {
    Open();
    return ConnectOpened(port);
  }
  // Makes the socket without connecting it (a test out of descriptors makes
  // its sockets first).
  void Open() {
    Close();
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  // Connects the socket Open made.
  bool ConnectOpened(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      Close();
      return false;
    }
    return true;
  }
  bool IsOpen() const { return m_fd >= 0; }
  int Fd() const { return m_fd; }

  // Shrinks the kernel's receive buffer (before Connect has effect on the
  // window; used to make the server's sends stall).
  void SetReceiveBuffer(int bytes) { ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

  bool Send(const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads what arrives within the wait (up to max bytes). Not on the main
  // thread when the server must run meanwhile: use ReceivePumping there.
  Bytes ReceiveSome(size_t max, std::chrono::milliseconds wait) {
    Bytes out;
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return out;
    out.resize(max);
    ssize_t n = ::recv(m_fd, out.data(), max, MSG_DONTWAIT);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }

  // Reads count bytes while the main thread's events run; fewer when the
  // peer closes or the deadline passes.
  Bytes ReceivePumping(size_t count, std::chrono::milliseconds timeout = 20s) {
    Bytes out;
    PumpUntil(
        [&] {
          uint8_t buffer[65536];
          ssize_t n = ::recv(m_fd, buffer, std::min(sizeof buffer, count - out.size()), MSG_DONTWAIT);
          if (n > 0) out.insert(out.end(), buffer, buffer + n);
          return out.size() >= count || n == 0;
        },
        timeout);
    return out;
  }

  // True once the server has closed the connection (end of stream or reset).
  bool WaitClosedPumping(std::chrono::milliseconds timeout = 20s) {
    return PumpUntil(
        [&] {
          uint8_t buffer[4096];
          ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
          return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        },
        timeout);
  }

  // Ends the connection with a reset instead of an orderly close.
  void Reset() {
    if (m_fd < 0) return;
    linger option{1, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
    Close();
  }

  void Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

 private:
  int m_fd = -1;
};

// A process log collecting its lines, for tests that run a Qt application:
// waits keep the main thread's events running.
class PumpedLogCapture : public ILogSink {
 public:
  PumpedLogCapture() : m_oldShow(gShowLog.load()), m_oldActive(gLogActive.load()) {
    gShowLog = 1;
    gLogActive = 1;
    m_log = new CLog(this, std::chrono::milliseconds(0));
    gLog = m_log;
  }
  ~PumpedLogCapture() override {
    gLog = nullptr;
    m_log->Stop();
    delete m_log;
    gShowLog = m_oldShow;
    gLogActive = m_oldActive;
  }

  void AddLogLine(const std::string& text, int level) override {
    std::lock_guard lock(m_mutex);
    m_lines.push_back({text, level});
  }

  bool WaitForLine(const std::string& text, std::chrono::milliseconds timeout = 20s) {
    return PumpUntil([&] { return Has(text); }, timeout);
  }

  bool Has(const std::string& text) {
    std::lock_guard lock(m_mutex);
    for (const auto& line : m_lines)
      if (line.text.find(text) != std::string::npos) return true;
    return false;
  }

  std::vector<CLog::LogItem> Lines() {
    std::lock_guard lock(m_mutex);
    return m_lines;
  }

 private:
  int m_oldShow;
  int m_oldActive;
  std::mutex m_mutex;
  std::vector<CLog::LogItem> m_lines;
  CLog* m_log;
};

}  // namespace corvel_test
