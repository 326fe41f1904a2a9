#pragma once

// One running server per home folder and one per program. A lock file in
// the home folder is held for the life of the process (a second start cannot
// take it); the server then listens on the home folder's instance socket,
// where a second start sends 1047 and the service host 1045 and 1046. The
// program's lock is held the same way by the one server of an executable.

#include <sys/types.h>

#include <QObject>
#include <QPointer>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/InstanceChannel.h"

class QLocalServer;
class QLocalSocket;
class QSocketNotifier;

class CInstanceLock {
 public:
  CInstanceLock() = default;
  ~CInstanceLock();
  CInstanceLock(const CInstanceLock&) = delete;
  CInstanceLock& operator=(const CInstanceLock&) = delete;

  // Takes the lock of the home folder ("CORVELOPC.lock"); false when another
  // process holds it (error, when given, left empty), or when the file cannot
  // be opened or locked (error says why).
  bool TryLock(const std::string& homeFolder, std::string* error = nullptr);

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

// The lock of one server per executable: an abstract local socket named
// after the executable's path, which one process of the network namespace
// (the scope of the ports the server opens) binds at a time; the kernel
// frees it when that process ends, however it ends. Of copies that try at
// the same instant exactly one takes it. A copy that finds it taken learns
// the holder's process id by connecting to it.
class CProgramLock {
 public:
  // Connections of copies that asked for the holder, waiting to be dropped.
  static constexpr int kBacklog = 16;

  CProgramLock() = default;
  ~CProgramLock();
  CProgramLock(const CProgramLock&) = delete;
  CProgramLock& operator=(const CProgramLock&) = delete;

  // The socket's abstract name (without its leading NUL) for exePath.
  static std::string Name(const std::string& exePath);

  // Takes the lock of the executable at exePath; false when another process
  // holds it, with holder set to its id (0 when it cannot be learnt). A
  // holder that has yet to listen or has just ended is tried again for a
  // while, with pause between two tries (by default a sleep of 10 ms). An
  // empty path, or a lock that cannot be made at all, is no reason to stop:
  // true (the latter with a line on standard error).
  bool TryLock(const std::string& exePath, pid_t& holder, const std::function<void()>& pause = {});

  // Drops, on the main thread, the connections of the copies that asked who
  // holds the lock (each learnt it on connecting); otherwise they would fill
  // the queue and later copies could not learn it. The watch belongs to
  // owner (or ends with this lock, whichever is first).
  void Serve(QObject* owner);

 private:
  int m_fd = -1;
  QPointer<QSocketNotifier> m_pNotifier;
};

// A start that ends because another copy of the same executable runs (the
// program's lock) says why, on standard error and in a log file of its log
// folder: which copy runs (its process id) and that a copy beside it needs
// a program folder of its own (a home folder of its own is not enough).
// Returns the line.
std::string ReportRunningCopy(pid_t running, const std::string& exePath);
