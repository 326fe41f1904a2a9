#include "shell/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>
#include <QVariant>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/Globals.h"
#include "base/RegSettings.h"
#include "base/SharedDefs.h"
#include "platform/HomeFolder.h"
#include "platform/TimeUtil.h"
#include "shell/StartupSettings.h"

namespace {

constexpr int kRequestTimeoutMs = 10000;

}  // namespace

CInstanceLock::~CInstanceLock() {
  if (m_fd >= 0) ::close(m_fd);
}

bool CInstanceLock::TryLock(const std::string& homeFolder) {
  if (m_fd >= 0) return true;
  const std::string path = platform::JoinPath(homeFolder, "CORVELOPC.lock");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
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

bool CountRunningInstances(const std::string& exePath, pid_t* other) {
  if (exePath.empty()) return false;
  std::error_code ec;
  std::filesystem::directory_iterator proc("/proc", ec);
  if (ec) return false;
  const pid_t self = ::getpid();
  int count = 0;
  pid_t found = 0;
  for (const auto& entry : proc) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code linkError;
    auto exe = std::filesystem::read_symlink(entry.path() / "exe", linkError);
    if (linkError || exe.string() != exePath) continue;
    const pid_t pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
    if (pid != self && found == 0) found = pid;
    if (++count >= 2 && found != 0) break;
  }
  if (other) *other = found;
  return count >= 2;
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
