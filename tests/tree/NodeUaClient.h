#pragma once

// A node-opcua client in a child process (node/tree_client.js), driven one
// JSON command at a time over its stdin and stdout. Every call waits for its
// answer at most a generous time; a missing answer is a failed call, never
// a hang.

#include <QJsonArray>
#include <QJsonObject>
#include <chrono>
#include <string>
#include <vector>

#include "LineChild.h"

namespace corvel_test {

class NodeUaClient {
 public:
  // Where node finds node-opcua-client: build/npm/node_modules of the source
  // tree (scripts/setup installs it).
  static std::string ModulesDir();
  static bool HasNode();

  NodeUaClient() = default;
  ~NodeUaClient();
  NodeUaClient(const NodeUaClient&) = delete;
  NodeUaClient& operator=(const NodeUaClient&) = delete;

  // Starts the client against 127.0.0.1:port and waits until its session is
  // open. stderrFile takes what node writes there.
  bool Start(uint16_t port, const std::string& stderrFile);
  // Ends the client: asks it to close its session, waits, and kills it (only
  // it) when it does not end in time.
  void Stop();

  // Sends one command and returns its answer; {"ok": false, "error": ...}
  // when the client does not answer within the time-out.
  QJsonObject Call(const QJsonObject& command, std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // Shorthands; each fails the current test when the client reports an error.
  std::vector<std::string> BrowseNames(const std::string& node);
  QJsonObject Read(const std::string& node, double maxAge = 60000);
  QJsonObject Attributes(const std::string& node);
  QJsonObject Properties(const std::string& node);
  std::string Write(const std::string& node, const char* dataType, const QJsonValue& value);
  std::vector<std::string> Subscribe(const std::vector<std::string>& nodes);
  // Every change of node so far, after waiting for count of them (or for
  // the first that carries untilValue).
  QJsonArray Changes(const std::string& node, int count);
  QJsonArray ChangesUntil(const std::string& node, const QJsonValue& untilValue);
  std::string Monitor(const std::string& node);

  // Lines node printed that were no answers (for failure messages).
  const std::string& Noise() const { return m_noise; }

 private:
  bool ReadAnswer(QJsonObject& out, std::chrono::steady_clock::time_point deadline);
  QJsonObject Checked(const QJsonObject& command);

  LineChild m_child;
  std::string m_noise;
};

// ns=1;s=<item id>
inline std::string ItemNode(const std::string& itemId) { return "ns=1;s=" + itemId; }

}  // namespace corvel_test
