#pragma once

// What the benchmarks share: a server process of their own started as a
// child (its "PORT ..." line read back, the rest of its output passed on to
// our standard error), its CPU time and peak memory read from /proc, and
// percentiles of the latencies measured.

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bench {

struct Child {
  pid_t pid = -1;
  int input = -1;         // closing it ends the child
  std::string readyLine;  // the first line that began with the ready prefix
  std::thread output;     // passes the rest of its output on to our standard error
};

// Starts args[0] (looked up on PATH) with extraEnv added to the environment
// and waits up to timeout for a line that begins with readyPrefix.
inline void Launch(Child& child, const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
                   const std::string& readyPrefix, std::chrono::seconds timeout) {
  int in[2], out[2];
  if (::pipe(in) != 0) return;
  if (::pipe(out) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  child.input = in[1];
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (child.pid > 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char c;
    if (::read(out[0], &c, 1) != 1) break;
    if (c != '\n') {
      line.push_back(c);
      continue;
    }
    if (line.rfind(readyPrefix, 0) == 0) {
      child.readyLine = line;
      break;
    }
    line.clear();
  }
  const int fd = out[0];
  child.output = std::thread([fd] {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
      [[maybe_unused]] ssize_t written = ::write(2, buffer, static_cast<size_t>(n));
    }
    ::close(fd);
  });
}

// Closes the child's input, waits up to grace for it to end, then kills it
// (only it).
inline void Finish(Child& child, std::chrono::seconds grace) {
  if (child.input >= 0) ::close(child.input);
  child.input = -1;
  if (child.pid > 0) {
    int status = 0;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (!(ended = ::waitpid(child.pid, &status, WNOHANG) == child.pid) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!ended) {
      ::kill(child.pid, SIGKILL);  // our own child that did not end on request
      ::waitpid(child.pid, &status, 0);
    }
  }
  if (child.output.joinable()) child.output.join();
}

// User and system time from a /proc stat file of a process or a thread,
// in seconds (the scheduler's tick counts).
inline double StatCpuSeconds(const std::string& statPath) {
  std::ifstream in(statPath);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

inline double CpuSeconds(pid_t pid) { return StatCpuSeconds("/proc/" + std::to_string(pid) + "/stat"); }

inline double PeakRssMb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

inline double Percentile(std::vector<float>& v, double p) {
  if (v.empty()) return 0;
  const size_t k = static_cast<size_t>(std::min<double>(v.size() - 1, std::floor(p * static_cast<double>(v.size()))));
  std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(k), v.end());
  return v[k];
}

}  // namespace bench
