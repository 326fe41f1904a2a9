#include "net/TcpListener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "base/Log.h"
#include "base/SharedDefs.h"

CTcpListener::CTcpListener(AcceptFn onAccept, QObject* parent) : QTcpServer(parent), m_onAccept(std::move(onAccept)) {
  // Qt stops accepting for good after an error; this listener goes on.
  m_retry.setSingleShot(true);
  m_retry.setInterval(kAcceptRetryMs);
  QObject::connect(&m_retry, &QTimer::timeout, this, [this] {
    if (isListening()) resumeAccepting();
  });
  m_report.setSingleShot(true);
  m_report.setInterval(std::chrono::minutes(1));
  QObject::connect(&m_report, &QTimer::timeout, this, [this] { ReportAcceptFailures(); });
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
  if (m_onAccept)
    m_onAccept(static_cast<int>(descriptor));
  else
    ::close(static_cast<int>(descriptor));
}

void CTcpListener::OnAcceptError() {
  m_lastError = errorString().toStdString();
  m_failures.Add(0);
  ReportAcceptFailures();
  if (!m_report.isActive()) m_report.start();
  m_retry.start();
}

void CTcpListener::ReportAcceptFailures() {
  TCountReport<1>::Counts counts{};
  if (!m_failures.TakeDue(TCountReport<1>::Clock::now(), counts)) return;
  ShowLog(StringFormat("TCP Port %d : accept failed %llu times (%s); accepting again", isListening() ? serverPort() : m_nPort,
                       static_cast<unsigned long long>(counts[0]), m_lastError.c_str()),
          1);
}
