/*
 * Accepts connections itself on the socket that Qt binds and listens on, and passes each new
 * descriptor to the owner's callback. A read notifier on the listening descriptor drives
 * AcceptPending, since Qt's own accepting is paused. When accept fails for lack of descriptors,
 * buffers or memory, the notifier is switched off and the single-shot retry timer switches it back
 * on. Failures are counted in m_failures and logged by ReportFailures whenever TakeDue hands
 * counts back. A one-minute timer logs counts that earlier calls held back.
 */
#include "net/TcpListener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/Log.h"
#include "base/SharedDefs.h"
#include "platform/OpenFiles.h"

CTcpListener::CTcpListener(AcceptFn onAccept, QObject* parent) : QTcpServer(parent), m_onAccept(std::move(onAccept)) {
  m_retry.setSingleShot(true);
  m_retry.setInterval(kAcceptRetryMs);
  // Re-enabling is enough, because the notifier fires again while connections still wait in the
  // backlog.
  QObject::connect(&m_retry, &QTimer::timeout, this, [this] {
    if (m_pending) m_pending->setEnabled(true);
  });
  // CountFailure starts this timer, so counts held back by TakeDue are logged even when no further
  // failure comes.
  m_report.setSingleShot(true);
  m_report.setInterval(std::chrono::minutes(1));
  QObject::connect(&m_report, &QTimer::timeout, this, [this] { ReportFailures(); });
}

CTcpListener::~CTcpListener() { CloseListener(); }

bool CTcpListener::Open(std::string& error) {
  // A second call keeps the running listener and its notifier.
  if (isListening()) return true;
  // Checked before the cast to quint16, which would turn 65536 into 0 and listen on a free port
  // instead.
  if (m_nPort < 0 || m_nPort > 65535) {
    error = "Invalid port";
    return false;
  }
  setListenBacklogSize(SOMAXCONN);
  if (!listen(QHostAddress::Any, static_cast<quint16>(m_nPort))) {
    error = errorString().toStdString();
    return false;
  }
  // From here on, AcceptPending is the only code that takes connections from the backlog.
  pauseAccepting();
  // The descriptor exists only after listen succeeds, so the notifier must be made here.
  m_pending = std::make_unique<QSocketNotifier>(socketDescriptor(), QSocketNotifier::Read);
  QObject::connect(m_pending.get(), &QSocketNotifier::activated, this, [this] { AcceptPending(); });
  return true;
}

void CTcpListener::CloseListener() {
  m_retry.stop();
  // The notifier is dropped before close, so it never watches a closed descriptor number.
  m_pending.reset();
  close();
}

void CTcpListener::AcceptPending() {
  for (int accepted = 0; accepted < kMaxAcceptsPerRound; ++accepted) {
    // The loop needs the listening socket to be non-blocking, so that an empty backlog ends in
    // EAGAIN and does not block.
    const int fd = ::accept4(static_cast<int>(socketDescriptor()), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      if (platform::InDescriptorReserve(fd)) {
        ::close(fd);
        CountFailure(kReserve);
      } else if (m_onAccept) {
        m_onAccept(fd);
      } else {
        ::close(fd);
      }
      // Every accepted descriptor counts toward kMaxAcceptsPerRound, including those closed at
      // once.
      continue;
    }
    const int code = errno;
    if (code == EAGAIN || code == EWOULDBLOCK) return;
    // The notifier is off for kAcceptRetryMs (200 ms), so a shortage does not spin the event loop.
    if (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM) {
      // The connection stays in the backlog until the pause is over.
      m_lastError = std::strerror(code);
      CountFailure(kAcceptFailed);
      m_pending->setEnabled(false);
      m_retry.start();
      return;
    }
    // These errors concern the listening socket, not one connection, so the round ends.
    if (code == EBADF || code == EINVAL || code == ENOTSOCK || code == EOPNOTSUPP) return;
    // Any other error belongs to the pending connection, which is gone.
  }
  // The round's share is taken: the notifier fires again once the event
  // loop has served the rest of its work.
}

void CTcpListener::CountFailure(Failure kind) {
  m_failures.Add(kind);
  ReportFailures();
  // The timer is not restarted while running, so a steady stream of failures cannot keep putting
  // the report off.
  if (!m_report.isActive()) m_report.start();
}

void CTcpListener::ReportFailures() {
  TCountReport<kFailureKinds>::Counts counts{};
  if (!m_failures.TakeDue(TCountReport<kFailureKinds>::Clock::now(), counts)) return;
  // After CloseListener, the configured port is still shown.
  const int port = isListening() ? serverPort() : m_nPort;
  if (counts[kAcceptFailed] != 0)
    ShowLog(StringFormat("TCP Port %d : accept failed %llu times (%s); accepting again", port,
                         static_cast<unsigned long long>(counts[kAcceptFailed]), m_lastError.c_str()),
            1);
  if (counts[kReserve] != 0)
    ShowLog(StringFormat("TCP Port %d : %llu connections closed at once: the process is nearly out of descriptors",
                         port, static_cast<unsigned long long>(counts[kReserve])),
            1);
}
