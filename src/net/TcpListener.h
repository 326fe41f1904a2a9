#pragma once

// A non-blocking TCP server on the main thread's event loop. It hands every
// accepted socket descriptor to its owner, which makes the connection.

#include <QTcpServer>
#include <functional>
#include <string>

class CTcpListener : public QTcpServer {
 public:
  using AcceptFn = std::function<void(int descriptor)>;

  explicit CTcpListener(AcceptFn onAccept, QObject* parent = nullptr);

  void SetPort(int port) { m_nPort = port; }
  int Port() const { return m_nPort; }

  // Listens on every address at the set port (0: a free one). False with the
  // reason in error when the port cannot be opened.
  bool Open(std::string& error);
  // Stops listening; accepted connections are not touched.
  void CloseListener();
  bool IsOpen() const { return isListening(); }
  // The port actually listened on (differs from Port() when that is 0).
  int ListeningPort() const { return isListening() ? serverPort() : 0; }

 protected:
  void incomingConnection(qintptr descriptor) override;

 private:
  AcceptFn m_onAccept;
  int m_nPort = 0;
};
