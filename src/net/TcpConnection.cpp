/*
 * Wraps one accepted socket, made non-blocking, for the listener's main thread. Qt socket
 * notifiers under one context object report readability to the events interface, which reads
 * through Receive, and drain a send tail through OnWritable. Send copies one block into the slot
 * and sends what the kernel takes at once; the rest waits for the write notifier. One mutex guards
 * the descriptor, the slot, the flags and the notifiers; Close only shuts the socket down, Release
 * closes the descriptor, Abandon forgets it without closing.
 */
#include "net/TcpConnection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QMetaObject>
#include <QObject>
#include <QSocketNotifier>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "platform/MainThread.h"

namespace {

// The kernel stamps what a socket receives with the system clock. A time
// that lies in the future or long past means the clock was set between the
// arrival and now: the read's own time stands then. The system clock is read
// first, so that a pause between the two readings can only move the arrival
// toward now, never before it was.
LearnedAt ArrivalOnTheSteadyClock(const timespec& arrived) {
  timespec system{};
  const bool known = ::clock_gettime(CLOCK_REALTIME, &system) == 0;
  const LearnedAt now = LearnedNow();
  if (!known) return now;
  // Seconds and nanoseconds are subtracted apart, so a negative nanosecond part borrows: now {101
  // s, 0.1 s} against arrival {100 s, 0.9 s} gives 1 s - 0.8 s = 200 ms, and the arrival is put
  // 200 ms before now on the steady clock.
  const auto ago = std::chrono::seconds(system.tv_sec - arrived.tv_sec) +
                   std::chrono::nanoseconds(system.tv_nsec - arrived.tv_nsec);
  if (ago < std::chrono::nanoseconds::zero() || ago > std::chrono::minutes(1)) return now;
  return now - std::chrono::duration_cast<LearnedAt::duration>(ago);
}

}  // namespace

std::shared_ptr<CTcpConnection> CTcpConnection::Adopt(int descriptor, ITcpConnectionEvents* events) {
  int flags = ::fcntl(descriptor, F_GETFL, 0);
  if (flags >= 0) ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK);
  ::fcntl(descriptor, F_SETFD, FD_CLOEXEC);
  // Each read says when its bytes arrived (Receive).
  const int on = 1;
  ::setsockopt(descriptor, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  // A shared_ptr from the start, because Start and WantWriteLocked take weak_from_this.
  return std::shared_ptr<CTcpConnection>(new CTcpConnection(descriptor, events));
}

CTcpConnection::CTcpConnection(int descriptor, ITcpConnectionEvents* events)
    : m_nHandle(descriptor), m_pEvents(events), m_fd(descriptor) {}

CTcpConnection::~CTcpConnection() { Release(); }

void CTcpConnection::Start() {
  std::lock_guard lock(m_mutex);
  // A released descriptor or a second Start does nothing.
  if (m_fd < 0 || m_pContext != nullptr) return;
  m_pContext = new QObject();
  m_pReadNotifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, m_pContext);
  m_pWriteNotifier = new QSocketNotifier(m_fd, QSocketNotifier::Write, m_pContext);
  // Off until a tail waits, since a writable socket would signal without end.
  m_pWriteNotifier->setEnabled(false);
  std::weak_ptr<CTcpConnection> weak = weak_from_this();
  // The weak reference keeps the connection alive during the call and skips it once it has gone.
  QObject::connect(m_pReadNotifier, &QSocketNotifier::activated, m_pContext, [this, weak] {
    if (auto self = weak.lock()) m_pEvents->OnConnectionReadable(self);
  });
  QObject::connect(m_pWriteNotifier, &QSocketNotifier::activated, m_pContext, [weak] {
    if (auto self = weak.lock()) self->OnWritable();
  });
  // A tail left by a sender before the notifiers existed.
  if (!m_slot.empty()) m_pWriteNotifier->setEnabled(true);
}

std::string CTcpConnection::RemoteAddress() const {
  std::lock_guard lock(m_mutex);
  return RemoteAddressLocked();
}

std::string CTcpConnection::RemoteAddressLocked() const {
  if (m_fd < 0) return std::string();
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::string();
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr))
      ::inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof text);
    else
      ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
  }
  // An unknown family returns the zeroed buffer, an empty string.
  return text;
}

int CTcpConnection::LocalPort() const {
  std::lock_guard lock(m_mutex);
  return LocalPortLocked();
}

int CTcpConnection::LocalPortLocked() const {
  if (m_fd < 0) return 0;
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  return 0;
}

bool CTcpConnection::IsConnected() const {
  std::lock_guard lock(m_mutex);
  return m_fd >= 0 && !m_bClosing && !m_bBroken;
}

IConnectionSender::SendResult CTcpConnection::Send(const uint8_t* bytes, size_t count) {
  std::lock_guard lock(m_mutex);
  if (m_fd < 0 || m_bClosing || m_bBroken) return SendResult::kFailed;
  if (!m_slot.empty()) return SendResult::kSlotBusy;
  // An empty block counts as sent and leaves the slot empty.
  if (count == 0) return SendResult::kSent;
  m_slot.assign(bytes, bytes + count);
  m_nSlotSent = 0;
  switch (FlushLocked()) {
    case Flush::kDone:
      return SendResult::kSent;
    // The tail stays in the slot, so other senders get kSlotBusy until OnWritable drains it.
    case Flush::kTail:
      WantWriteLocked();
      return SendResult::kSent;
    case Flush::kFailed:
      break;
  }
  return SendResult::kFailed;
}

CTcpConnection::Flush CTcpConnection::FlushLocked() {
  while (m_nSlotSent < m_slot.size()) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; MSG_DONTWAIT turns a full buffer into
    // EAGAIN.
    ssize_t n = ::send(m_fd, m_slot.data() + m_nSlotSent, m_slot.size() - m_nSlotSent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      m_nSlotSent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Flush::kTail;
    // A send that returns 0 is reported as EPIPE. The events callback runs while the lock is held.
    const int code = n < 0 ? errno : EPIPE;
    m_slot.clear();
    m_nSlotSent = 0;
    m_bBroken = true;
    if (m_pEvents) m_pEvents->OnConnectionSendError(*this, RemoteAddressLocked(), LocalPortLocked(), code);
    return Flush::kFailed;
  }
  m_slot.clear();
  m_nSlotSent = 0;
  return Flush::kDone;
}

void CTcpConnection::WantWriteLocked() {
  if (m_pWriteNotifier == nullptr) return;  // Start enables it
  if (platform::IsMainThread()) {
    m_pWriteNotifier->setEnabled(true);
    return;
  }
  // Notifiers belong to the main thread; the call finds the connection
  // through a weak reference, and Release drops the notifier under the lock.
  std::weak_ptr<CTcpConnection> weak = weak_from_this();
  platform::PostToMainThread([weak] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->m_mutex);
    // Checked again on the main thread: the slot may have drained or the connection been released
    // since the post.
    if (self->m_pWriteNotifier != nullptr && !self->m_slot.empty()) self->m_pWriteNotifier->setEnabled(true);
  });
}

void CTcpConnection::OnWritable() {
  std::lock_guard lock(m_mutex);
  if (m_fd < 0) return;
  // The notifier stays on only while a tail is left; an empty slot or a failed flush turns it off.
  if (!m_slot.empty() && FlushLocked() == Flush::kTail) return;
  if (m_pWriteNotifier != nullptr) m_pWriteNotifier->setEnabled(false);
}

void CTcpConnection::Close() {
  std::lock_guard lock(m_mutex);
  if (m_fd < 0 || m_bClosing) return;
  // Only shutdown: the descriptor and notifiers stay, the read side reports the end, and it is
  // handled like any disconnect.
  m_bClosing = true;
  ::shutdown(m_fd, SHUT_RDWR);
}

long CTcpConnection::Receive(uint8_t* buffer, size_t max, LearnedAt& arrivedAt) {
  int fd;
  {
    std::lock_guard lock(m_mutex);
    // Only the descriptor is read under the lock; recvmsg runs without it, so senders are not held
    // during the read.
    fd = m_fd;
  }
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  iovec data{buffer, max};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  for (;;) {
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // Every outcome gets the read's time; a kernel timestamp found below replaces it for data.
    arrivedAt = LearnedNow();
    // 0 means the peer closed; -1 leaves recvmsg's errno.
    if (n <= 0) return static_cast<long>(n);
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS && c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
        timespec arrived{};
        std::memcpy(&arrived, CMSG_DATA(c), sizeof arrived);
        arrivedAt = ArrivalOnTheSteadyClock(arrived);
      }
    }
    return static_cast<long>(n);
  }
}

void CTcpConnection::DropNotifiersLocked() {
  // Deleting the context deletes both notifiers with it.
  delete m_pContext;
  m_pContext = nullptr;
  m_pReadNotifier = nullptr;
  m_pWriteNotifier = nullptr;
}

void CTcpConnection::Release() {
  std::lock_guard lock(m_mutex);
  DropNotifiersLocked();
  // Release closes the descriptor; Abandon below drops it without closing.
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  m_slot.clear();
  m_nSlotSent = 0;
}

void CTcpConnection::Abandon() {
  std::lock_guard lock(m_mutex);
  DropNotifiersLocked();
  m_fd = -1;
  m_slot.clear();
  m_nSlotSent = 0;
}

bool CTcpConnection::IsReleased() const {
  std::lock_guard lock(m_mutex);
  return m_fd < 0;
}

size_t CTcpConnection::PendingSendBytes() const {
  std::lock_guard lock(m_mutex);
  // Unsent bytes of the block in the slot, 0 when empty.
  return m_slot.size() - m_nSlotSent;
}
