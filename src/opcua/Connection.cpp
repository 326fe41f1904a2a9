/*
 * Moves bytes between one non-blocking socket and its channel: OnReadable feeds what arrives to
 * the channel, which calls back Write with bytes to send and the handler with each complete
 * request. Output is queued under m_outMutex and sent at once as far as the socket takes it; while
 * some waits, epoll is asked for EPOLLOUT until FlushLocked empties the queue. A failed send or
 * too much waiting output marks the connection broken, sets m_closeRequested and writes to the
 * wake descriptor. The close time is recorded once and shared with BoundChannel through ClosedAt.
 */
#include "opcua/Connection.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "opcua/Limits.h"

namespace opcua {

namespace {
// Bytes asked of each recv; the buffer is thread_local, so each thread reuses one instead of a 64
// KiB stack array per call.
constexpr size_t kReadChunk = 65536;
constexpr int kReadsPerEvent = 4;  // then other clients get their turn
}  // namespace

Connection::Connection(int fd, int epollFd, int wakeFd, std::string peer, const TransportLimits& limits,
                       RequestHandler handler, const PeerAddress& address)
    : m_fd(fd),
      m_deadPeerSeconds(limits.deadPeerSeconds),
      m_epollFd(epollFd),
      m_wakeFd(wakeFd),
      m_peer(std::move(peer)),
      m_address(address),
      m_handler(std::move(handler)),
      m_channel(
          limits, [this](std::string&& bytes) { Write(std::move(bytes)); },
          [this](uint32_t requestId, std::string&& message) {
            // shared_from_this needs the Connection to be owned by a shared_ptr by the time the
            // channel delivers a request.
            m_handler(shared_from_this(), requestId, std::move(message));
          }) {}

Connection::~Connection() {
  if (m_fd >= 0) ::close(m_fd);
  std::lock_guard<std::mutex> lock(m_outMutex);
  MarkClosedLocked();
}

void Connection::MarkClosedLocked() {
  // A close time other than max means the close was already recorded, so the first time stays.
  if (m_closedTime != Clock::time_point::max()) return;
  m_closed = true;
  m_closedTime = Clock::now();
  if (m_closedAt) m_closedAt->store(m_closedTime);
}

std::shared_ptr<const std::atomic<Connection::Clock::time_point>> Connection::ClosedAt() {
  std::lock_guard<std::mutex> lock(m_outMutex);
  // Made lazily and seeded with the current close time, so a caller asking after the close still
  // sees when it happened.
  if (!m_closedAt) m_closedAt = std::make_shared<std::atomic<Clock::time_point>>(m_closedTime);
  return m_closedAt;
}

bool Connection::OnReadable() {
  static thread_local uint8_t buffer[kReadChunk];
  // Only received chunks count toward the limit, so at most four full chunks (256 KiB) are taken
  // per event; EINTR retries do not count.
  for (int reads = 0; reads < kReadsPerEvent;) {
    ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      ++reads;
      if (!m_channel.OnBytes(buffer, static_cast<size_t>(n))) return false;
      // A short read is taken to mean the socket is drained for now.
      if (static_cast<size_t>(n) < sizeof buffer) return true;
      continue;
    }
    // Zero bytes means the peer closed its side.
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    // errno is saved before taking the lock, which could change it.
    const int error = errno;
    std::lock_guard<std::mutex> lock(m_outMutex);
    NoteSocketErrorLocked(error);
    return false;
  }
  return true;
}

void Connection::NoteSocketErrorLocked(int error) {
  // A reset or any other end the peer caused is no news; a time-out is the
  // server giving the peer up (TcpServer's keep-alive probes and user
  // time-out, WatchForADeadPeer).
  if (error != ETIMEDOUT || !m_socketTrouble.empty()) return;
  m_socketTrouble = "no answer from the client, or no room for the server's data, for " +
                    std::to_string(m_deadPeerSeconds) + " s (" + std::strerror(error) + ")";
}

std::string Connection::SocketTrouble() const {
  std::lock_guard<std::mutex> lock(m_outMutex);
  return m_socketTrouble;
}

bool Connection::OnWritable() {
  std::lock_guard<std::mutex> lock(m_outMutex);
  // False both when sending fails here and when Write already marked the connection broken.
  return FlushLocked() && !m_broken;
}

bool Connection::OpeningOverdue(std::chrono::steady_clock::time_point now) const {
  return m_channel.OpeningOverdue(now, std::chrono::milliseconds(limits::kHelloTimeoutMs));
}

void Connection::Close() {
  std::lock_guard<std::mutex> lock(m_outMutex);
  MarkClosedLocked();
  if (m_fd < 0) return;
  // Sends what the socket takes at once; whatever is left is dropped below.
  FlushLocked();
  if (m_epollFd >= 0) ::epoll_ctl(m_epollFd, EPOLL_CTL_DEL, m_fd, nullptr);
  ::shutdown(m_fd, SHUT_RDWR);
  ::close(m_fd);
  m_fd = -1;
  m_out.clear();
  m_outBytes = 0;
}

void Connection::RequestClose() {
  // Only flags the close and wakes the loop through the wake descriptor; the socket is closed
  // elsewhere.
  m_closeRequested = true;
  if (m_wakeFd >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(m_wakeFd, &one, sizeof one);
  }
}

void Connection::Write(std::string&& bytes) {
  std::lock_guard<std::mutex> lock(m_outMutex);
  if (m_fd < 0 || m_broken) return;
  m_outBytes += bytes.size();
  m_out.push_back(std::move(bytes));
  if (!FlushLocked()) {
    m_broken = true;
  } else if (m_outBytes > limits::kMaxPendingOutput) {
    m_broken = true;  // the client does not read; drop it rather than grow
    if (m_socketTrouble.empty())
      m_socketTrouble = "more than " + std::to_string(limits::kMaxPendingOutput >> 20) +
                        " MiB of output waiting for a client that does not read";
  }
  if (m_broken) {
    m_out.clear();
    m_outBytes = 0;
    m_closeRequested = true;
    if (m_wakeFd >= 0) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(m_wakeFd, &one, sizeof one);
    }
    return;
  }
  // epoll is changed only when write interest changes, not on every Write.
  bool want = !m_out.empty();
  if (want != m_wantWrite && m_epollFd >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN | (want ? EPOLLOUT : 0u);
    ev.data.fd = m_fd;
    ::epoll_ctl(m_epollFd, EPOLL_CTL_MOD, m_fd, &ev);
    m_wantWrite = want;
  }
}

bool Connection::FlushLocked() {
  while (!m_out.empty() && m_fd >= 0) {
    const std::string& front = m_out.front();
    // m_outOffset is how much of the front string an earlier partial send already took.
    ssize_t n = ::send(m_fd, front.data() + m_outOffset, front.size() - m_outOffset, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      NoteSocketErrorLocked(errno);
      return false;
    }
    m_outOffset += static_cast<size_t>(n);
    m_outBytes -= static_cast<size_t>(n);
    if (m_outOffset == front.size()) {
      m_out.pop_front();
      m_outOffset = 0;
    }
  }
  // With nothing queued, EPOLLOUT is dropped so the loop is not woken for writability with nothing
  // to send.
  if (m_out.empty() && m_wantWrite && m_epollFd >= 0 && m_fd >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = m_fd;
    ::epoll_ctl(m_epollFd, EPOLL_CTL_MOD, m_fd, &ev);
    m_wantWrite = false;
  }
  return true;
}

void BoundChannel::Bind(const std::shared_ptr<Connection>& connection, bool held) {
  // A held binding counts in the connection's m_sessions; without a connection nothing can be
  // held.
  held = held && connection;
  std::shared_ptr<Connection> old = m_connection.lock();
  // Binding again to the same connection and hold is a no-op, so the count is not changed twice.
  if (old == connection && held == m_held) return;
  if (old && m_held) old->m_sessions.fetch_sub(1);
  if (held) connection->m_sessions.fetch_add(1);
  m_connection = connection;
  m_held = held;
  // Binding to null keeps the address and close time of the last connection.
  if (connection) {
    m_address = connection->m_address;
    m_closedAt = connection->ClosedAt();
  }
}

void SendAll(std::vector<Outgoing>& responses) {
  for (Outgoing& r : responses) {
    // A response whose connection is gone is dropped; the vector is cleared either way.
    if (auto connection = r.connection.lock()) connection->SendResponse(r.requestId, r.requestHandle, r.message);
  }
  responses.clear();
}

}  // namespace opcua
