#include "shell/ObjService.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QString>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr int kQueryTimeoutMs = 10000;
constexpr int kStartTimeoutMs = 30000;

}  // namespace

// systemctl runs through posix_spawn with its output (stdout and stderr
// together) on a pipe. Not QProcess: its way of starting the child leaves
// ThreadSanitizer blind to this thread's locks for the rest of the run.
int CObjService::Systemctl(const QStringList& args, std::string& output, int timeoutMs) {
  output.clear();
  std::vector<std::string> words{"systemctl"};
  for (const QString& arg : args) words.push_back(arg.toStdString());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    output = std::strerror(errno);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, "systemctl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (spawned != 0) {
    ::close(pipeFds[0]);
    output = std::strerror(spawned);
    return -1;
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool open = true;
  int status = 0;
  bool ended = false;
  while (!ended) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    if (open) {
      pollfd readable{pipeFds[0], POLLIN, 0};
      if (::poll(&readable, 1, static_cast<int>(std::min<long long>(left, 50))) > 0) {
        char buffer[512];
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n > 0)
          output.append(buffer, static_cast<size_t>(n));
        else if (n == 0 || (errno != EINTR && errno != EAGAIN))
          open = false;
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!open) ended = ::waitpid(pid, &status, WNOHANG) == pid;
  }
  ::close(pipeFds[0]);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    output = "systemctl did not answer in time";
    return -1;
  }
  output = QString::fromLocal8Bit(QByteArray::fromStdString(output)).trimmed().toStdString();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool CObjService::IsInstalled() {
  std::string output;
  const QString unit = QString::fromStdString(m_name) + ".service";
  return Systemctl({"show", "--property=LoadState", "--value", unit}, output, kQueryTimeoutMs) == 0 &&
         output == "loaded";
}

bool CObjService::Start(std::string& error) {
  const QString unit = QString::fromStdString(m_name) + ".service";
  if (Systemctl({"start", unit}, error, kStartTimeoutMs) == 0) return true;
  if (error.empty()) error = "systemctl start failed";
  return false;
}
