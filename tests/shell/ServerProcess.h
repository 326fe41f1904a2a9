#pragma once

// Runs the CORVELOPC executable as a child process in a home folder, with
// its output (log lines and any sanitizer report) collected, and looks at
// the TCP ports it listens on through /proc.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcesses.h"

extern char** environ;

namespace corvel_test {

inline std::string ProgramPath() {
  const char* dir = std::getenv("CORVEL_PROGRAM_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/CORVELOPC";
}

// TCP ports the process listens on (IPv4 and IPv6 sockets).
inline std::set<int> ListeningPortsOf(pid_t pid) {
  std::set<std::string> inodes;
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = ::opendir(fdDir.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      char target[256] = {};
      const std::string link = fdDir + "/" + entry->d_name;
      ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      std::string text(target, n > 0 ? static_cast<size_t>(n) : 0);
      if (text.rfind("socket:[", 0) == 0) inodes.insert(text.substr(8, text.size() - 9));
    }
    ::closedir(dir);
  }
  std::set<int> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state != "0A" || inodes.count(inode) == 0) continue;
      ports.insert(std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

class ServerProcess {
 public:
  ServerProcess() = default;
  // A program that still runs is ended with whatever it started: none
  // outlives its test to hold the fixed ports or make the next start end as
  // a second copy.
  ~ServerProcess() {
    if (m_pid > 0 && Running()) {
      ::kill(-m_pid, SIGKILL);
      WaitExit(std::chrono::seconds(30));
    }
    if (m_reader.joinable()) m_reader.join();
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // The next Start holds the program on a gate: a shell waits until every
  // writer of the fifo at gatePath has closed it, then becomes the program
  // (the same process). Copies held on one gate start at the same instant.
  void HoldOnGate(const std::string& gatePath) { m_gate = gatePath; }
  // The next Start runs the program through a command (its full path and
  // words, the program and its arguments after them): one that limits the
  // program or runs it as another user, say.
  void RunThrough(std::vector<std::string> command) { m_through = std::move(command); }
  // The next Start runs this executable instead of the build's (a copy of
  // it elsewhere, say).
  void UseProgram(std::string path) { m_program = std::move(path); }

  // Starts the program with the home folder and arguments; the display
  // variables and any Qt platform choice are taken away, env adds or
  // replaces variables.
  bool Start(const std::string& home, const std::vector<std::string>& args = {},
             const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      const std::string name = entry.substr(0, entry.find('='));
      if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "QT_QPA_PLATFORM" || name == "CORVELOPC_HOME" ||
          env.count(name))
        continue;
      environment.push_back(entry);
    }
    environment.push_back("CORVELOPC_HOME=" + home);
    for (const auto& [name, value] : env) environment.push_back(name + "=" + value);

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    posix_spawn_file_actions_addchdir_np(&actions, home.c_str());
    // A process group of its own, which the destructor ends as a whole.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);

    std::vector<std::string> words;
    if (!m_gate.empty()) words = {"/bin/sh", "-c", "read -r gate < \"$0\"; exec \"$@\"", m_gate};
    words.insert(words.end(), m_through.begin(), m_through.end());
    words.push_back(m_program);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    const int rc = ::posix_spawn(&m_pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pipeFds[1]);
    if (rc != 0) {
      ::close(pipeFds[0]);
      m_pid = -1;
      return false;
    }
    const int readFd = pipeFds[0];
    m_reader = std::thread([this, readFd] {
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(readFd, buffer, sizeof buffer)) > 0) {
        std::lock_guard lock(m_mutex);
        m_output.append(buffer, static_cast<size_t>(n));
      }
      ::close(readFd);
    });
    return true;
  }

  pid_t Pid() const { return m_pid; }

  std::string Output() {
    std::lock_guard lock(m_mutex);
    return m_output;
  }

  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    return WaitFor([&] { return Output().find(text) != std::string::npos; }, timeout);
  }

  bool WaitForListening(const std::set<int>& ports, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    return WaitFor(
        [&] {
          std::set<int> open = ListeningPortsOf(m_pid);
          for (int port : ports)
            if (open.count(port) == 0) return false;
          return true;
        },
        timeout);
  }

  // Only ever to the child itself: a pid of 0 or -1 would reach other processes.
  void Signal(int signal) {
    if (m_pid > 0 && !m_exited) ::kill(m_pid, signal);
  }

  // The exit code; -1 when the process did not end in time, 128 + n when a
  // signal n ended it.
  int WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Running()) {
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return m_exitCode;
  }

  // Reaps the program once it has ended and keeps how it ended.
  bool Running() {
    if (m_exited || m_pid <= 0) return false;
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) != m_pid) return true;
    m_exited = true;
    m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (m_reader.joinable()) m_reader.join();
    return false;
  }

  // Whether the program runs or how it ended, and the other copies of it
  // that run: for the message of a start that failed.
  std::string State() {
    std::string text = Running() ? "the program runs (pid " + std::to_string(m_pid) + ")"
                                 : "the program ended with " + std::to_string(m_exitCode);
    std::string others;
    for (pid_t pid : ProcessesOf(m_program))
      if (pid != m_pid) others += " " + std::to_string(pid);
    if (!others.empty()) text += "; other copies of it run:" + others;
    return text;
  }

 private:
  template <class Fn>
  bool WaitFor(Fn done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline || !Running()) return done();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  std::string m_gate;
  std::vector<std::string> m_through;
  std::string m_program = ProgramPath();
  pid_t m_pid = -1;
  bool m_exited = false;
  int m_exitCode = -1;
  std::mutex m_mutex;
  std::string m_output;
  std::thread m_reader;
};

}  // namespace corvel_test
