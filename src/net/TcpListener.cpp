#include "net/TcpListener.h"

#include <unistd.h>

CTcpListener::CTcpListener(AcceptFn onAccept, QObject* parent) : QTcpServer(parent), m_onAccept(std::move(onAccept)) {}

bool CTcpListener::Open(std::string& error) {
  if (isListening()) return true;
  if (m_nPort < 0 || m_nPort > 65535) {
    error = "Invalid port";
    return false;
  }
  if (listen(QHostAddress::Any, static_cast<quint16>(m_nPort))) return true;
  error = errorString().toStdString();
  return false;
}

void CTcpListener::CloseListener() { close(); }

void CTcpListener::incomingConnection(qintptr descriptor) {
  if (m_onAccept)
    m_onAccept(static_cast<int>(descriptor));
  else
    ::close(static_cast<int>(descriptor));
}
