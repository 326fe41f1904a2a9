#pragma once

// Ports and processes of the tests that run the programs themselves.

#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace corvel_test {

// A port no one listens on now, for a program that will listen on it on every
// address. It is taken below the kernel's ephemeral range, so that neither an
// outgoing connection nor a listener on port 0 elsewhere in the suite can take
// it between this check and the program's bind; several calls in one process
// never hand out the same port.
inline int FreePort() {
  static std::mutex mutex;
  static std::set<int> handedOut;
  static std::mt19937 random(static_cast<unsigned>(::getpid()) * 7919u + static_cast<unsigned>(::time(nullptr)));
  int ephemeralLow = 32768;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d", &ephemeralLow) != 1) ephemeralLow = 32768;
    std::fclose(f);
  }
  const int low = 20000, high = std::max(low + 1000, ephemeralLow) - 1;
  std::lock_guard lock(mutex);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int port = low + static_cast<int>(random() % static_cast<unsigned>(high - low + 1));
    if (handedOut.count(port)) continue;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) break;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (free) {
      handedOut.insert(port);
      return port;
    }
  }
  return 0;
}

// The ids of the processes in /proc.
inline std::vector<pid_t> ProcessIds() {
  std::vector<pid_t> ids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return ids;
  while (dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) ids.push_back(std::stoi(name));
  }
  ::closedir(proc);
  return ids;
}

// The processes whose parent is `parent`.
inline std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  for (pid_t pid : ProcessIds()) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // "pid (command) state ppid ...": the command may hold blanks and parentheses.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) children.push_back(pid);
  }
  return children;
}

// The running processes of the program at `path` (zombies, which no longer
// run it, left out), for saying why a start of it ended at once: a copy that
// runs already makes another start end without a word.
inline std::vector<pid_t> ProcessesOf(const std::string& path) {
  std::vector<pid_t> found;
  char real[4096] = {};
  if (::realpath(path.c_str(), real) == nullptr) return found;
  for (pid_t pid : ProcessIds()) {
    char target[4096] = {};
    const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == real) found.push_back(pid);
  }
  return found;
}

}  // namespace corvel_test
