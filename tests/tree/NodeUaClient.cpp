/*
 * Drives a node process running tree_client.js by writing one compact JSON command per line and
 * reading back lines that start with the answer mark. Every other output line is gathered into
 * m_noise for failure messages. Start launches the child with NODE_PATH set and waits for a first
 * answer saying whether the session is ready. Call writes a command and waits for the next answer
 * until a deadline, turning a stopped child, a refused write or a timeout into an {"ok": false}
 * object. Checked adds a test failure on a false "ok", and every shorthand goes through it.
 */
#include "NodeUaClient.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <cstdlib>

namespace corvel_test {

namespace {

// ReadAnswer strips exactly three characters after this mark, so its length must stay three.
constexpr const char* kAnswerMark = "@@ ";

std::string SourceDir() {
  // When set, the environment variable takes precedence over the fallback fixed at build time.
  const char* dir = std::getenv("CORVEL_SOURCE_DIR");
  return dir ? dir : CORVEL_SOURCE_DIR_FALLBACK;
}

// Uses the same ok/error shape as the client's own errors, so Checked reports local failures and
// reported ones alike.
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
  LineChild::Options options;
  options.argv = {"node", SourceDir() + "/tests/tree/node/tree_client.js", std::to_string(port)};
  options.env = {"NODE_PATH=" + ModulesDir()};
  options.stderrFile = stderrFile;
  if (!m_child.Start(options)) return false;
  QJsonObject ready;
  // The first answer, due within 60 seconds, is the client's report on opening its session; no
  // answer at all means Start fails.
  if (!ReadAnswer(ready, std::chrono::steady_clock::now() + std::chrono::seconds(60))) return false;
  // A client that could not connect says why in its answer.
  if (!ready.value("ready").toBool()) m_noise += ready.value("error").toString().toStdString() + "\n";
  return ready.value("ready").toBool();
}

void NodeUaClient::Stop() { m_child.Stop("{\"op\":\"quit\"}", std::chrono::seconds(20)); }

bool NodeUaClient::ReadAnswer(QJsonObject& out, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  // The loop ends when the child sends a marked line, the deadline passes or the child goes away.
  while (m_child.ReadLine(line, deadline) == LineChild::Read::kLine) {
    // rfind with position 0 only matches at the start, so this is a prefix test.
    if (line.rfind(kAnswerMark, 0) != 0) {
      m_noise += line + "\n";
      continue;
    }
    QJsonParseError error;
    QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(line.substr(3)), &error);
    // A marked line that is not a JSON object still counts as the answer, so the caller does not
    // wait for another. For example, "@@ [1]" becomes an unreadable-answer failure.
    out = error.error == QJsonParseError::NoError && doc.isObject() ? doc.object()
                                                                    : Failure("unreadable answer: " + line);
    return true;
  }
  return false;  // no answer in time, or the client has gone
}

QJsonObject NodeUaClient::Call(const QJsonObject& command, std::chrono::milliseconds timeout) {
  if (!m_child.IsRunning()) return Failure("the client is not running");
  if (!m_child.WriteLine(Text(command))) return Failure("the client does not take commands");
  QJsonObject answer;
  // The deadline starts when the command has been written, so each call gets its full timeout.
  if (!ReadAnswer(answer, std::chrono::steady_clock::now() + timeout)) return Failure("no answer to " + Text(command));
  return answer;
}

QJsonObject NodeUaClient::Checked(const QJsonObject& command) {
  QJsonObject answer = Call(command);
  // A missing "ok" reads as false. ADD_FAILURE lets the test go on, and the answer is still
  // returned.
  if (!answer.value("ok").toBool()) {
    ADD_FAILURE() << Text(command) << " failed: " << answer.value("error").toString().toStdString() << "\n" << m_noise;
  }
  return answer;
}

std::vector<std::string> NodeUaClient::BrowseNames(const std::string& node) {
  QJsonObject answer = Checked({{"op", "browse"}, {"node", QString::fromStdString(node)}});
  std::vector<std::string> names;
  // A failed answer has no "refs", so the result is an empty list rather than an error.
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
  // Uses the same "changes" operation as Changes, but with untilValue in place of count.
  return Checked({{"op", "changes"}, {"node", QString::fromStdString(node)}, {"untilValue", untilValue}})
      .value("changes")
      .toArray();
}

std::string NodeUaClient::Monitor(const std::string& node) {
  return Checked({{"op", "monitor"}, {"node", QString::fromStdString(node)}}).value("status").toString().toStdString();
}

}  // namespace corvel_test
