#include "shell/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSocketNotifier>
#include <QTimer>
#include <QVariant>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "base/Globals.h"
#include "base/RegSettings.h"
#include "base/SharedDefs.h"
#include "platform/HomeFolder.h"
#include "platform/TimeUtil.h"
#include "shell/StartupSettings.h"

namespace {

constexpr int kRequestTimeoutMs = 10000;
// How long a copy that finds the program's lock taken tries to learn its
// holder (or to take it, when the holder ends meanwhile).
constexpr auto kHolderWait = std::chrono::seconds(10);

struct LockAddress {
  sockaddr_un address{};
  socklen_t length = 0;
};

// An abstract name: a leading NUL, no file.
LockAddress ProgramLockAddress(const std::string& exePath) {
  const std::string name = CProgramLock::Name(exePath);
  LockAddress lock;
  lock.address.sun_family = AF_UNIX;
  std::memcpy(lock.address.sun_path + 1, name.data(), name.size());
  lock.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return lock;
}

// The id of the process listening at the address, as the kernel records it
// on connecting (0 when it is not visible from here); nothing when no one
// listens there or its queue is full.
std::optional<pid_t> AskHolder(const LockAddress& lock) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<pid_t> holder;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&lock.address), lock.length) == 0) {
    ucred peer{};
    socklen_t size = sizeof peer;
    holder = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 ? peer.pid : 0;
  }
  ::close(fd);
  return holder;
}

}  // namespace

CInstanceLock::~CInstanceLock() {
  if (m_fd >= 0) ::close(m_fd);
}

bool CInstanceLock::TryLock(const std::string& homeFolder, std::string* error) {
  if (error) error->clear();
  if (m_fd >= 0) return true;
  const std::string path = platform::JoinPath(homeFolder, "CORVELOPC.lock");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (error) *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int failure = errno;
    ::close(fd);
    if (error && failure != EWOULDBLOCK) *error = "cannot lock " + path + ": " + std::strerror(failure);
    return false;
  }
  m_fd = fd;
  return true;
}

CInstanceServer::CInstanceServer(QObject* parent) : QObject(parent), m_pServer(new QLocalServer(this)) {
  m_pServer->setSocketOptions(QLocalServer::UserAccessOption);
  connect(m_pServer, &QLocalServer::newConnection, this, [this] { OnNewConnection(); });
}

CInstanceServer::~CInstanceServer() {
  m_pServer->close();
  if (!m_path.empty()) QLocalServer::removeServer(QString::fromStdString(m_path));
}

bool CInstanceServer::Listen(const std::string& path, std::string& error) {
  const QString name = QString::fromStdString(path);
  QLocalServer::removeServer(name);
  if (!m_pServer->listen(name)) {
    error = m_pServer->errorString().toStdString();
    return false;
  }
  m_path = path;
  return true;
}

void CInstanceServer::OnNewConnection() {
  while (QLocalSocket* socket = m_pServer->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    // A sender that says nothing is not kept.
    QTimer::singleShot(kRequestTimeoutMs, socket, [socket] {
      if (!socket->property("taken").toBool()) socket->abort();
    });
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { OnReadyRead(socket); });
    if (socket->bytesAvailable() > 0) OnReadyRead(socket);
  }
}

void CInstanceServer::OnReadyRead(QLocalSocket* socket) {
  if (socket->property("taken").toBool()) {
    socket->readAll();  // one request per connection
    return;
  }
  if (!socket->canReadLine()) {
    if (socket->bytesAvailable() >= static_cast<qint64>(platform::kInstanceLineMax)) {
      socket->write("ERR\n");
      socket->disconnectFromServer();
    }
    return;
  }
  const QByteArray line = socket->readLine(platform::kInstanceLineMax);
  socket->setProperty("taken", true);
  auto msg = platform::ParseInstanceRequest(line.toStdString());
  if (!msg || !m_handler) {
    socket->write("ERR\n");
    socket->disconnectFromServer();
    return;
  }
  QPointer<QLocalSocket> guard(socket);
  m_handler(*msg, [guard](int64_t result) {
    if (!guard) return;
    guard->write(QByteArray::number(static_cast<qlonglong>(result)) + "\n");
    guard->flush();
    guard->disconnectFromServer();
  });
}

CProgramLock::~CProgramLock() {
  delete m_pNotifier.data();
  if (m_fd >= 0) ::close(m_fd);
}

// A digest, so that no path is too long for a socket's name.
std::string CProgramLock::Name(const std::string& exePath) {
  return "CORVELOPC-" +
         QCryptographicHash::hash(QByteArray::fromStdString(exePath), QCryptographicHash::Sha256).toHex().toStdString();
}

bool CProgramLock::TryLock(const std::string& exePath, pid_t& holder, const std::function<void()>& pause) {
  holder = 0;
  if (m_fd >= 0 || exePath.empty()) return true;
  const LockAddress lock = ProgramLockAddress(exePath);
  const auto deadline = std::chrono::steady_clock::now() + kHolderWait;
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      std::fprintf(stderr, "CORVELOPC: cannot take the lock of %s: %s\n", exePath.c_str(), std::strerror(errno));
      return true;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&lock.address), lock.length) == 0) {
      ::listen(fd, kBacklog);
      m_fd = fd;
      return true;
    }
    const int error = errno;
    ::close(fd);
    if (error != EADDRINUSE) {
      std::fprintf(stderr, "CORVELOPC: cannot take the lock of %s: %s\n", exePath.c_str(), std::strerror(error));
      return true;
    }
    if (auto asked = AskHolder(lock)) {
      holder = *asked;
      return false;
    }
    // The holder has yet to listen, has just ended, or has a full queue.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (pause)
      pause();
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void CProgramLock::Serve(QObject* owner) {
  if (m_fd < 0 || m_pNotifier) return;
  m_pNotifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, owner);
  const int fd = m_fd;
  QObject::connect(m_pNotifier, &QSocketNotifier::activated, m_pNotifier, [fd] {
    // A round's worth at a time, so that a flood does not hold the main thread.
    for (int i = 0; i < kBacklog; ++i) {
      const int asker = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (asker < 0) break;
      ::close(asker);
    }
  });
}

std::string ReportRunningCopy(pid_t running, const std::string& exePath) {
  const std::string folder = std::filesystem::path(exePath).parent_path().string();
  const std::string text = StringFormat(
      "Corvel OPC Server already runs from %s (process %d): this copy ends; a copy beside it needs a program folder "
      "of its own",
      folder.c_str(), static_cast<int>(running));
  std::fprintf(stderr, "CORVELOPC: %s\n", text.c_str());
  std::fflush(stderr);
  // The log folder of this copy's home folder, by the rule of every log file.
  gExeFolder = platform::HomeFolder();
  gLogPath = RegReadString(gRegKeySystem, "Log Path", "");
  PrepareLogFolder();
  const SYSTEMTIME now = platform::GetLocalTimeNow();
  std::ofstream out(gLogPath + platform::FormatFileStamp(now) + ".Log", std::ios::binary | std::ios::app);
  out << text << " : " << platform::FormatLogTime(now) << '\n';
  return text;
}
