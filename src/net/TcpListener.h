#pragma once

// A non-blocking TCP server on the main thread's event loop. It hands every
// accepted socket descriptor to its owner, which makes the connection.
//
// Qt binds and listens; the listener accepts itself, because Qt's own accept
// takes a process that is out of descriptors for a passing condition and
// tries again at once, round after round, for as long as it lasts. Here the
// listener rests for a short pause instead. A connection whose descriptor
// lies in the process's reserve (platform/OpenFiles.h) is closed at once.
// Both are logged once a minute, not one line each. The backlog is the
// system's largest, so that a device's connection is not dropped while a
// flood of others waits to be accepted. One round of the event loop accepts
// at most kMaxAcceptsPerRound connections: a flood that reconnects as fast
// as it is closed keeps the backlog from running dry, and would otherwise
// hold the main thread in accept.

#include <QTcpServer>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>

#include "platform/CountReport.h"

class QSocketNotifier;

class CTcpListener : public QTcpServer {
 public:
  using AcceptFn = std::function<void(int descriptor)>;
  static constexpr int kAcceptRetryMs = 200;
  static constexpr int kMaxAcceptsPerRound = 64;

  explicit CTcpListener(AcceptFn onAccept, QObject* parent = nullptr);
  ~CTcpListener() override;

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

 private:
  enum Failure : size_t { kAcceptFailed, kReserve, kFailureKinds };

  void AcceptPending();
  void CountFailure(Failure kind);
  void ReportFailures();

  AcceptFn m_onAccept;
  int m_nPort = 0;
  std::unique_ptr<QSocketNotifier> m_pending;  // the listening socket has connections waiting
  QTimer m_retry;
  QTimer m_report;  // reports what the last failures left unreported
  TCountReport<kFailureKinds> m_failures;
  std::string m_lastError;
};
