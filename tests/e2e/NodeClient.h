#pragma once

// Runs the end-to-end tests' OPC UA client (tests/e2e/node/road_client.js,
// node-opcua from build/npm) as a child process and exchanges its command
// lines and JSON answers.

#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "LineChild.h"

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
    LineChild::Options options;
    options.argv = {"node", SourceDir() + "/tests/e2e/node/road_client.js", std::to_string(port)};
    options.env = {"NODE_PATH=" + SourceDir() + "/build/npm/node_modules"};
    if (!m_child.Start(options)) {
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
    if (!m_child.WriteLine(line)) return QJsonObject{{"error", "the client is gone"}};
    return ReadAnswer(timeout);
  }

  void Stop() { m_child.Stop("quit", std::chrono::seconds(20)); }

  static std::string ToText(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
  }

 private:
  // The next JSON line; node-opcua's own notices in between are skipped.
  QJsonObject ReadAnswer(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    for (;;) {
      switch (m_child.ReadLine(line, deadline)) {
        case LineChild::Read::kLine:
          if (line.empty() || line[0] != '{') continue;
          return QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
        case LineChild::Read::kTimeOut:
          return QJsonObject{{"error", "no answer in time"}};
        case LineChild::Read::kEnded:
          return QJsonObject{{"error", "the client ended"}};
      }
    }
  }

  LineChild m_child;
};

// The browsed items of a folder, by name, once browse gives count of them,
// each with its units: a device's folder shows before its tags are all made,
// and an item before its tag has given it its properties (units last) and
// put it where a client's write finds the tag. The last browse when 30 s
// passed first.
inline std::map<std::string, QJsonObject> ItemsWhenComplete(
    const std::function<std::map<std::string, QJsonObject>()>& browse, size_t count) {
  const auto complete = [count](const std::map<std::string, QJsonObject>& items) {
    if (items.size() < count) return false;
    for (const auto& [name, item] : items)
      if (!item.value("properties").toObject().contains("EU Units")) return false;
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto items = browse();
  while (!complete(items) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    items = browse();
  }
  return items;
}

}  // namespace corvel_test
