/*
 * Runs the browser script under node as a LineChild and exchanges compact JSON lines with it.
 * Start launches the child and then waits up to 120 s for a first answer that has ready true and
 * status 200. Command writes one line and returns the next JSON answer through Read. The
 * destructor sends the quit command and gives the child 20 s to end. Copying is deleted, so each
 * child has one owner whose destructor stops it.
 */
#pragma once

// Runs the end-to-end tests' browser (tests/e2e/node/console_browser.js:
// Debian's chromium driven by puppeteer-core from build/npm) as a child
// process, and exchanges its JSON command and answer lines.

#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>
#include <string>

#include "LineChild.h"
#include "NodeClient.h"

namespace corvel_test {

class BrowserClient {
 public:
  BrowserClient() = default;
  ~BrowserClient() { m_child.Stop("{\"do\":\"quit\"}", std::chrono::seconds(20)); }
  BrowserClient(const BrowserClient&) = delete;
  BrowserClient& operator=(const BrowserClient&) = delete;

  // Starts chromium on the console's page; false with the reason.
  bool Start(const std::string& url, const std::string& certificateFile, std::string& error) {
    LineChild::Options options;
    options.argv = {"node", SourceDir() + "/tests/e2e/node/console_browser.js", url, certificateFile};
    options.env = {"NODE_PATH=" + SourceDir() + "/build/npm/node_modules"};
    if (!m_child.Start(options)) {
      error = "node could not be started";
      return false;
    }
    const QJsonObject ready = Read(std::chrono::seconds(120));
    // This check also fails on the error objects that Read returns for a timeout or an ended
    // child, because they hold neither field. The reason then carries the whole answer as text.
    if (!ready.value("ready").toBool() || ready.value("status").toInt() != 200) {
      error = "the page did not load: " + NodeClient::ToText(ready);
      return false;
    }
    return true;
  }

  QJsonObject Command(const QJsonObject& command, std::chrono::milliseconds timeout = std::chrono::seconds(240)) {
    if (!m_child.WriteLine(QJsonDocument(command).toJson(QJsonDocument::Compact).toStdString()))
      return QJsonObject{{"error", "the browser is gone"}};
    return Read(timeout);
  }

 private:
  // Lines that are empty or do not begin with '{' are dropped, because only JSON objects count as
  // answers. A line that begins with '{' but does not parse gives an empty object. The one
  // deadline covers all the lines read, however many are skipped.
  QJsonObject Read(std::chrono::milliseconds timeout) {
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
          return QJsonObject{{"error", "the browser ended"}};
      }
    }
  }

  LineChild m_child;
};

}  // namespace corvel_test
