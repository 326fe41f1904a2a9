#pragma once

// Runs the end-to-end tests' OPC UA client (tests/e2e/node/road_client.js,
// node-opcua from build/npm) as a child process and exchanges its command
// lines and JSON answers.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace corvel_test {

inline std::string SourceDir() {
  const char* dir = std::getenv("CORVEL_SOURCE_DIR");
  return dir != nullptr ? dir : CORVEL_SOURCE_DIR_FALLBACK;
}

class NodeClient {
 public:
  NodeClient() = default;
  ~NodeClient() { Stop(); }
  NodeClient(const NodeClient&) = delete;
  NodeClient& operator=(const NodeClient&) = delete;

  // Starts the client against the server's port and waits for its session.
  bool Start(int port, std::string& error) {
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
      error = "no pipes";
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    const std::string script = SourceDir() + "/tests/e2e/node/road_client.js";
    std::vector<std::string> args = {"node", script, std::to_string(port)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = {"NODE_PATH=" + SourceDir() + "/build/npm/node_modules"};
    for (char** e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "NODE_PATH=", 10) != 0) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = ::posix_spawnp(&m_pid, "node", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    m_toChild = toChild[1];
    m_fromChild = fromChild[0];
    if (rc != 0) {
      m_pid = -1;
      error = "node could not be started";
      return false;
    }
    QJsonObject ready = ReadAnswer(std::chrono::seconds(60));
    if (!ready.value("ready").toBool()) {
      error = "the client did not connect: " + ToText(ready);
      return false;
    }
    return true;
  }

  // Sends one command and returns its answer ({"error": ...} when none came).
  QJsonObject Command(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const std::string text = line + "\n";
    if (m_toChild < 0 || ::write(m_toChild, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      return QJsonObject{{"error", "the client is gone"}};
    return ReadAnswer(timeout);
  }

  void Stop() {
    if (m_toChild >= 0) {
      [[maybe_unused]] ssize_t n = ::write(m_toChild, "quit\n", 5);
      ::close(m_toChild);
      m_toChild = -1;
    }
    if (m_pid > 0) {
      int status = 0;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (::waitpid(m_pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          ::kill(m_pid, SIGKILL);  // our own child that did not end on request
          ::waitpid(m_pid, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      m_pid = -1;
    }
    if (m_fromChild >= 0) ::close(m_fromChild);
    m_fromChild = -1;
  }

  static std::string ToText(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
  }

 private:
  // The next JSON line; node-opcua's own notices in between are skipped.
  QJsonObject ReadAnswer(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const size_t newline = m_pending.find('\n');
      if (newline != std::string::npos) {
        std::string line = m_pending.substr(0, newline);
        m_pending.erase(0, newline + 1);
        if (line.empty() || line[0] != '{') continue;
        return QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return QJsonObject{{"error", "no answer in time"}};
      pollfd p{m_fromChild, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[8192];
      const ssize_t got = ::read(m_fromChild, chunk, sizeof chunk);
      if (got <= 0) return QJsonObject{{"error", "the client ended"}};
      m_pending.append(chunk, static_cast<size_t>(got));
    }
  }

  pid_t m_pid = -1;
  int m_toChild = -1;
  int m_fromChild = -1;
  std::string m_pending;
};

}  // namespace corvel_test
