#pragma once

// The fixture of the road tests that run the CORVELOPC executable: a
// temporary home with the shipped CORVELOPC.ini (or the test's own), the
// active-tag, gateway master and OPC UA ports on free ports beside the fixed
// 9500 and 9300, anonymous clients as operators, a heartbeat tolerance of
// one second, a node-opcua client on the OPC UA port, and a clean end (exit
// code 0, no sanitizer report). A test names what its program differs in.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "NodeClient.h"
#include "ServerProcess.h"
#include "TempHome.h"
#include "base/RegSettings.h"

namespace corvel_test {

// What a road test's program differs in.
struct RoadOptions {
  // CORVELOPC.ini; empty: the shipped one.
  std::string ini{};
  // The shipped channel catalogue (DeviceInfo/Channel.ini) beside it.
  bool channelCatalogue = false;
  // "Socket Timeout" and "Modbus Timeout" in ms (the time-out of requests
  // that wait for a device's answer); 0 keeps the defaults.
  int requestTimeoutMs = 0;
  // "Show Log": every step of a build reaches the output a failure shows.
  bool showLog = false;
  // The web console on a free port (consolePort); off otherwise.
  bool console = false;
};

// A file of the shipped home folder (deploy/home), such as "CORVELOPC.ini".
inline std::string ShippedHomeFile(const std::string& name) {
  std::ifstream in(SourceDir() + "/deploy/home/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ProgramRoadTest : public ::testing::Test {
 protected:
  static constexpr int kHeartbeatTolerance = 1;

  explicit ProgramRoadTest(RoadOptions options = {}) : m_options(std::move(options)) {}

  void SetUp() override {
    if (std::system("command -v node > /dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
    ASSERT_TRUE(std::filesystem::exists(SourceDir() + "/build/npm/node_modules/node-opcua-client"))
        << "run scripts/setup to install the npm test peers into build/npm";
    home.Write("CORVELOPC.ini", m_options.ini.empty() ? ShippedHomeFile("CORVELOPC.ini") : m_options.ini);
    if (m_options.channelCatalogue) home.Write("DeviceInfo/Channel.ini", ShippedHomeFile("DeviceInfo/Channel.ini"));
    tagPort = FreePort();
    // Direct devices are reached on port 502, where the gateway master
    // listens by default: it moves away.
    masterPort = FreePort();
    opcPort = FreePort();
    const std::string system = "SOFTWARE\\VANDREL\\CorvelOPC\\System";
    RegWriteInt(system, "Active Tag Port", tagPort);
    RegWriteInt(system, "Tulmar&Vexo Port", masterPort);
    RegWriteInt(system, "OPC UA Port", opcPort);
    consolePort = m_options.console ? FreePort() : 0;
    RegWriteInt(system, "Web Console Port", consolePort);
    RegWriteInt(system, "Anonymous Access", 2);  // the client writes and reads from devices without a user name
    RegWriteInt(system, "Heartbeat Tolerance", kHeartbeatTolerance);
    if (m_options.requestTimeoutMs > 0) {
      RegWriteInt(system, "Socket Timeout", m_options.requestTimeoutMs);
      RegWriteInt(system, "Modbus Timeout", m_options.requestTimeoutMs);
    }
    if (m_options.showLog) RegWriteInt(system, "Show Log", 1);
  }

  void TearDown() override {
    if (server) StopServer();
  }

  // Starts the program, waits for its ports and connects the client.
  void StartServer() {
    server = std::make_unique<ServerProcess>();
    ASSERT_TRUE(server->Start(home.Path()));
    std::set<int> ports{tagPort, masterPort, 9500, 9300, opcPort};
    if (consolePort != 0) ports.insert(consolePort);
    ASSERT_TRUE(server->WaitForListening(ports)) << server->State() << "\n" << server->Output();
    client = std::make_unique<NodeClient>();
    std::string error;
    ASSERT_TRUE(client->Start(opcPort, error)) << error;
  }

  // Ends the client, then the program, which must end cleanly.
  void StopServer() {
    client.reset();
    server->Signal(SIGTERM);
    EXPECT_EQ(server->WaitExit(), 0) << server->State() << "\n" << server->Output();
    EXPECT_EQ(server->Output().find("Sanitizer"), std::string::npos) << server->Output();
    server.reset();
  }

  QJsonObject Ask(const std::string& line) {
    QJsonObject answer = client->Command(line);
    EXPECT_FALSE(answer.contains("error")) << line << ": " << NodeClient::ToText(answer);
    return answer;
  }

  // The browsed items of a folder by their names.
  std::map<std::string, QJsonObject> Items(const std::string& folder) {
    std::map<std::string, QJsonObject> items;
    for (const auto& item : Ask("browse " + folder).value("items").toArray())
      items[item.toObject().value("browseName").toString().toStdString()] = item.toObject();
    return items;
  }

  // The items of a folder once there are count of them (a device's folder
  // shows with its first items, the rest follow as they are made).
  std::map<std::string, QJsonObject> ItemsWhenComplete(const std::string& folder, size_t count) {
    return corvel_test::ItemsWhenComplete([&] { return Items(folder); }, count);
  }

  // Waits for the item's notification; its time stamp in ms since 1970.
  double WaitFor(const std::string& item, const char* value, const char* quality) {
    QJsonObject answer = Ask("wait " + item + " " + value + " " + quality + " 20000");
    EXPECT_TRUE(answer.value("ok").toBool())
        << item << " " << value << " " << quality << ": " << NodeClient::ToText(answer) << server->Output();
    return answer.value("time").toDouble();
  }

  // What a historian keeps of the item, by its time: every notification
  // since it was subscribed has a time of its own (to the millisecond, as
  // the client keeps it), later than the one before. The notifications.
  QJsonArray ExpectHistoryGoesForward(const std::string& item) {
    const QJsonArray notifications = Ask("history " + item).value("notifications").toArray();
    EXPECT_FALSE(notifications.isEmpty()) << item;
    double before = 0;
    for (const auto& n : notifications) {
      const QJsonValue time = n.toObject().value("time");
      EXPECT_TRUE(time.isDouble()) << item << ": " << NodeClient::ToText(n.toObject());
      EXPECT_GT(time.toDouble(), before) << item << ": " << NodeClient::ToText(n.toObject());
      before = time.toDouble();
    }
    return notifications;
  }

  // A Read with maxAge 0 answers what a Read from the cache does.
  void ExpectDeviceReadShowsTheCache(const std::string& item, const char* status) {
    const QJsonObject fromDevice = Ask("readdevice " + item);
    const QJsonObject cached = Ask("read " + item);
    EXPECT_EQ(fromDevice.value("status").toString().toStdString(), status) << NodeClient::ToText(fromDevice);
    EXPECT_EQ(cached.value("status").toString().toStdString(), status) << NodeClient::ToText(cached);
    EXPECT_EQ(fromDevice.value("time").toDouble(), cached.value("time").toDouble());
  }

  TempHome home;
  int tagPort = 0, masterPort = 0, opcPort = 0, consolePort = 0;
  std::unique_ptr<ServerProcess> server;
  std::unique_ptr<NodeClient> client;

 private:
  RoadOptions m_options;
};

}  // namespace corvel_test
