#include "LineChild.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace corvel_test {

namespace {

std::string EnvName(const std::string& entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

LineChild::~LineChild() { Stop(); }

bool LineChild::Start(const Options& options) {
  // A child that died must fail a write, not end the test program.
  ::signal(SIGPIPE, SIG_IGN);
  int toChild[2], fromChild[2];
  if (::pipe2(toChild, O_CLOEXEC) != 0) return false;
  if (::pipe2(fromChild, O_CLOEXEC) != 0) {
    ::close(toChild[0]);
    ::close(toChild[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
  if (!options.stderrFile.empty())
    posix_spawn_file_actions_addopen(&actions, 2, options.stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

  std::vector<std::string> args = options.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env = options.env;
  for (char** e = environ; *e != nullptr; ++e) {
    bool replaced = false;
    for (const auto& own : options.env) replaced = replaced || EnvName(own) == EnvName(*e);
    if (!replaced) env.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = argv[0] == nullptr ? EINVAL : ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  if (rc != 0) {
    ::close(toChild[1]);
    ::close(fromChild[0]);
    return false;
  }
  m_pid = pid;
  m_toChild = toChild[1];
  m_fromChild = fromChild[0];
  m_pending.clear();
  return true;
}

bool LineChild::WriteLine(const std::string& line) {
  if (m_toChild < 0) return false;
  const std::string text = line + "\n";
  for (size_t sent = 0; sent < text.size();) {
    ssize_t n = ::write(m_toChild, text.data() + sent, text.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

LineChild::Read LineChild::ReadLine(std::string& line, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const size_t newline = m_pending.find('\n');
    if (newline != std::string::npos) {
      line = m_pending.substr(0, newline);
      m_pending.erase(0, newline + 1);
      return Read::kLine;
    }
    if (m_fromChild < 0) return Read::kEnded;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Read::kTimeOut;
    pollfd p{m_fromChild, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready <= 0) continue;  // EINTR or the deadline: looked at above
    char chunk[65536];
    ssize_t got = ::read(m_fromChild, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return Read::kEnded;
    m_pending.append(chunk, static_cast<size_t>(got));
  }
}

void LineChild::Stop(const std::string& quitLine, std::chrono::milliseconds grace) {
  if (m_toChild >= 0) {
    if (!quitLine.empty()) WriteLine(quitLine);
    ::close(m_toChild);
    m_toChild = -1;
  }
  if (m_pid > 0) {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    int status = 0;
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(m_pid, SIGKILL);  // our own child that did not end on request
        ::waitpid(m_pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    m_pid = -1;
  }
  if (m_fromChild >= 0) ::close(m_fromChild);
  m_fromChild = -1;
}

}  // namespace corvel_test
