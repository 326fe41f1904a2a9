#include "NodeUaClient.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QJsonDocument>
#include <cerrno>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace corvel_test {

namespace {

constexpr const char* kAnswerMark = "@@ ";

std::string SourceDir() {
  const char* dir = std::getenv("CORVEL_SOURCE_DIR");
  return dir ? dir : CORVEL_SOURCE_DIR_FALLBACK;
}

QJsonObject Failure(const std::string& text) {
  return QJsonObject{{"ok", false}, {"error", QString::fromStdString(text)}};
}

std::string Text(const QJsonObject& object) {
  return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

}  // namespace

std::string NodeUaClient::ModulesDir() { return SourceDir() + "/build/npm/node_modules"; }

bool NodeUaClient::HasNode() { return std::system("command -v node >/dev/null 2>&1") == 0; }

NodeUaClient::~NodeUaClient() { Stop(); }

bool NodeUaClient::Start(uint16_t port, const std::string& stderrFile) {
  // A client that dies must fail a write, not end the test program.
  signal(SIGPIPE, SIG_IGN);
  int toChild[2], fromChild[2];
  if (pipe2(toChild, O_CLOEXEC) != 0) return false;
  if (pipe2(fromChild, O_CLOEXEC) != 0) {
    close(toChild[0]);
    close(toChild[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

  std::string script = SourceDir() + "/tests/tree/node/tree_client.js";
  std::string portText = std::to_string(port);
  std::vector<char*> argv = {const_cast<char*>("node"), script.data(), portText.data(), nullptr};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("NODE_PATH=" + ModulesDir());
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(toChild[0]);
  close(fromChild[1]);
  if (rc != 0) {
    close(toChild[1]);
    close(fromChild[0]);
    return false;
  }
  m_pid = pid;
  m_toChild = toChild[1];
  m_fromChild = fromChild[0];

  QJsonObject ready;
  if (!ReadAnswer(ready, std::chrono::steady_clock::now() + std::chrono::seconds(60))) return false;
  return ready.value("ready").toBool();
}

void NodeUaClient::Stop() {
  if (m_pid < 0) return;
  if (m_toChild >= 0) {
    static const char kQuit[] = "{\"op\":\"quit\"}\n";
    (void)!write(m_toChild, kQuit, sizeof kQuit - 1);
    close(m_toChild);
    m_toChild = -1;
  }
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool ended = false;
  while (!(ended = waitpid(m_pid, &status, WNOHANG) == m_pid) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!ended) {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, &status, 0);
  }
  m_pid = -1;
  if (m_fromChild >= 0) close(m_fromChild);
  m_fromChild = -1;
}

bool NodeUaClient::ReadAnswer(QJsonObject& out, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    size_t end;
    while ((end = m_buffer.find('\n')) != std::string::npos) {
      std::string line = m_buffer.substr(0, end);
      m_buffer.erase(0, end + 1);
      if (line.rfind(kAnswerMark, 0) != 0) {
        m_noise += line + "\n";
        continue;
      }
      QJsonParseError error;
      QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(line.substr(3)), &error);
      if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        out = Failure("unreadable answer: " + line);
        return true;
      }
      out = doc.object();
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{m_fromChild, POLLIN, 0};
    int ready = poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char chunk[65536];
    ssize_t n = read(m_fromChild, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // the client has gone
    m_buffer.append(chunk, static_cast<size_t>(n));
  }
}

QJsonObject NodeUaClient::Call(const QJsonObject& command, std::chrono::milliseconds timeout) {
  if (m_pid < 0 || m_toChild < 0) return Failure("the client is not running");
  std::string line = Text(command) + "\n";
  for (size_t sent = 0; sent < line.size();) {
    ssize_t n = write(m_toChild, line.data() + sent, line.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Failure("the client does not take commands");
    sent += static_cast<size_t>(n);
  }
  QJsonObject answer;
  if (!ReadAnswer(answer, std::chrono::steady_clock::now() + timeout)) return Failure("no answer to " + Text(command));
  return answer;
}

QJsonObject NodeUaClient::Checked(const QJsonObject& command) {
  QJsonObject answer = Call(command);
  if (!answer.value("ok").toBool()) {
    ADD_FAILURE() << Text(command) << " failed: " << answer.value("error").toString().toStdString() << "\n" << m_noise;
  }
  return answer;
}

std::vector<std::string> NodeUaClient::BrowseNames(const std::string& node) {
  QJsonObject answer = Checked({{"op", "browse"}, {"node", QString::fromStdString(node)}});
  std::vector<std::string> names;
  for (const QJsonValue& ref : answer.value("refs").toArray())
    names.push_back(ref.toObject().value("name").toString().toStdString());
  return names;
}

QJsonObject NodeUaClient::Read(const std::string& node, double maxAge) {
  return Checked({{"op", "read"}, {"node", QString::fromStdString(node)}, {"maxAge", maxAge}})
      .value("value")
      .toObject();
}

QJsonObject NodeUaClient::Attributes(const std::string& node) {
  return Checked({{"op", "attrs"}, {"node", QString::fromStdString(node)}});
}

QJsonObject NodeUaClient::Properties(const std::string& node) {
  return Checked({{"op", "props"}, {"node", QString::fromStdString(node)}}).value("props").toObject();
}

std::string NodeUaClient::Write(const std::string& node, const char* dataType, const QJsonValue& value) {
  return Checked({{"op", "write"}, {"node", QString::fromStdString(node)}, {"dataType", dataType}, {"value", value}})
      .value("status")
      .toString()
      .toStdString();
}

std::vector<std::string> NodeUaClient::Subscribe(const std::vector<std::string>& nodes) {
  QJsonArray list;
  for (const std::string& node : nodes) list.append(QString::fromStdString(node));
  QJsonObject answer = Checked({{"op", "subscribe"}, {"nodes", list}});
  std::vector<std::string> statuses;
  for (const QJsonValue& s : answer.value("statuses").toArray()) statuses.push_back(s.toString().toStdString());
  return statuses;
}

QJsonArray NodeUaClient::Changes(const std::string& node, int count) {
  return Checked({{"op", "changes"}, {"node", QString::fromStdString(node)}, {"count", count}})
      .value("changes")
      .toArray();
}

QJsonArray NodeUaClient::ChangesUntil(const std::string& node, const QJsonValue& untilValue) {
  return Checked({{"op", "changes"}, {"node", QString::fromStdString(node)}, {"untilValue", untilValue}})
      .value("changes")
      .toArray();
}

std::string NodeUaClient::Monitor(const std::string& node) {
  return Checked({{"op", "monitor"}, {"node", QString::fromStdString(node)}}).value("status").toString().toStdString();
}

}  // namespace corvel_test
