#include "net/TcpListener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "base/Log.h"
#include "base/SharedDefs.h"
#include "platform/OpenFiles.h"

CTcpListener::CTcpListener(AcceptFn onAccept, QObject* parent) : QTcpServer(parent), m_onAccept(std::move(onAccept)) {
  // Qt stops accepting for good after an error; this listener goes on.
  m_retry.setSingleShot(true);
  m_retry.setInterval(kAcceptRetryMs);
  QObject::connect(&m_retry, &QTimer::timeout, this, [this] {
    if (isListening()) resumeAccepting();
  });
  m_report.setSingleShot(true);
  m_report.setInterval(std::chrono::minutes(1));
  QObject::connect(&m_report, &QTimer::timeout, this, [this] { ReportFailures(); });
  QObject::connect(this, &QTcpServer::acceptError, this, [this] { OnAcceptError(); });
}

bool CTcpListener::Open(std::string& error) {
  if (isListening()) return true;
  if (m_nPort < 0 || m_nPort > 65535) {
    error = "Invalid port";
    return false;
  }
  setListenBacklogSize(SOMAXCONN);
  if (listen(QHostAddress::Any, static_cast<quint16>(m_nPort))) return true;
  error = errorString().toStdString();
  return false;
}

void CTcpListener::CloseListener() {
  m_retry.stop();
  close();
}

void CTcpListener::incomingConnection(qintptr descriptor) {
  const int fd = static_cast<int>(descriptor);
  if (platform::InDescriptorReserve(fd)) {
    ::close(fd);
    CountFailure(kReserve);
    return;
  }
  if (m_onAccept)
    m_onAccept(fd);
  else
    ::close(fd);
}

void CTcpListener::OnAcceptError() {
  m_lastError = errorString().toStdString();
  CountFailure(kAcceptFailed);
  m_retry.start();
}

void CTcpListener::CountFailure(Failure kind) {
  m_failures.Add(kind);
  ReportFailures();
  if (!m_report.isActive()) m_report.start();
}

void CTcpListener::ReportFailures() {
  TCountReport<kFailureKinds>::Counts counts{};
  if (!m_failures.TakeDue(TCountReport<kFailureKinds>::Clock::now(), counts)) return;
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
