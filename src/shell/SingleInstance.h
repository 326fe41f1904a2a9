#pragma once

// One running server per home folder. A lock file in the home folder is
// held for the life of the process (a second start cannot take it); the
// server then listens on the home folder's instance socket, where a second
// start sends 1047 and the service host 1045 and 1046.

#include <sys/types.h>

#include <QObject>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/InstanceChannel.h"

class QLocalServer;
class QLocalSocket;

class CInstanceLock {
 public:
  CInstanceLock() = default;
  ~CInstanceLock();
  CInstanceLock(const CInstanceLock&) = delete;
  CInstanceLock& operator=(const CInstanceLock&) = delete;

  // Takes the lock of the home folder ("CORVELOPC.lock"); false when another
  // process holds it (or the file cannot be opened).
  bool TryLock(const std::string& homeFolder);

 private:
  int m_fd = -1;
};

// The server end of the instance socket, on the main thread.
class CInstanceServer : public QObject {
 public:
  // Answers the sender with the result; may be called later, once.
  using Reply = std::function<void(int64_t result)>;
  using Handler = std::function<void(const platform::InstanceMessage& msg, Reply reply)>;

  explicit CInstanceServer(QObject* parent = nullptr);
  ~CInstanceServer() override;

  // Listens at path, replacing a socket file left by a process that ended
  // (the caller holds the instance lock). Only this user may connect.
  bool Listen(const std::string& path, std::string& error);
  void SetHandler(Handler handler) { m_handler = std::move(handler); }

 private:
  void OnNewConnection();
  void OnReadyRead(QLocalSocket* socket);

  QLocalServer* m_pServer;
  std::string m_path;
  Handler m_handler;
};

// True when two or more running processes run the executable at exePath;
// false when the process list cannot be read or the path is empty. other,
// when given, receives the id of such a process other than this one.
bool CountRunningInstances(const std::string& exePath, pid_t* other = nullptr);

// A start that ends because another copy of the same executable runs (the
// process count) says why, on standard error and in a log file of its log
// folder: which copy runs (its process id) and that a copy beside it needs
// a program folder of its own (a home folder of its own is not enough).
// Returns the line.
std::string ReportRunningCopy(pid_t running, const std::string& exePath);
