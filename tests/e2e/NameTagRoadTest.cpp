// The name-tag road end to end: the CORVELOPC executable in a temporary home
// with the shipped channel catalogue; the name-tag device simulator
// (devsim.nametag) connects to the active-tag port in either protocol mode
// and announces its tags; a node-opcua client browses them, follows their
// values and qualities, writes values the simulator accepts and refuses and
// reads with maxAge 0, which asks the device itself. Binds the fixed ports
// 9500 and 9300: runs one at a time with the other program tests.

#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonArray>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "ProgramRoadFixture.h"
#include "SimProcess.h"

namespace corvel_test {
namespace {

class NameTagRoadTest : public ProgramRoadTest {
 protected:
  NameTagRoadTest() : ProgramRoadTest({.channelCatalogue = true, .requestTimeoutMs = 3000}) {}

  void SetUp() override {
    ProgramRoadTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(StartServer());
  }

  std::unique_ptr<SimProcess> Simulator(std::vector<std::string> extra) {
    std::vector<std::string> args = {"devsim.nametag", "--server", "127.0.0.1:" + std::to_string(tagPort)};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<SimProcess>(args);
  }

  // The items once the folder holds count of them.
  std::map<std::string, QJsonObject> WaitItems(const std::string& folder, size_t count) {
    return ItemsWhenComplete(folder, count);
  }

  static double NowMs() { return static_cast<double>(QDateTime::currentMSecsSinceEpoch()); }
};

TEST_F(NameTagRoadTest, NameModeDeviceItemsWritesReadsAndHeartbeat) {
  auto sim = Simulator({"--mode", "0", "--name", "Boiler", "--heartbeat", "1", "--heartbeat-ms", "300"});
  ASSERT_TRUE(Ask("folder Boiler 30000").value("ok").toBool()) << server->Output();
  // The endpoints name the host the client wrote, not the machine's name.
  const std::string url = "opc.tcp://127.0.0.1:" + std::to_string(opcPort);
  const QJsonArray urls = Ask("endpoints " + url).value("urls").toArray();
  EXPECT_FALSE(urls.isEmpty());
  for (const auto& endpoint : urls) EXPECT_EQ(endpoint.toString().toStdString(), url);
  auto items = WaitItems("Boiler", 4);
  ASSERT_EQ(items.size(), 4u) << server->Output();
  // The values follow their items through the publication thread.
  for (int i = 0; i < 50 && items["Label"].value("value").toString().isEmpty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    items = Items("Boiler");
  }
  EXPECT_EQ(items["Temperature"].value("dataType").toString().toStdString(), "Float");
  EXPECT_EQ(items["Temperature"].value("value").toDouble(), 21.5) << NodeClient::ToText(items["Temperature"]) << NodeClient::ToText(items["Label"]);
  EXPECT_EQ(items["Temperature"].value("accessLevel").toInt(), 1);
  EXPECT_EQ(items["Temperature"].value("description").toString().toStdString(), "Room temperature");
  EXPECT_EQ(items["Setpoint"].value("accessLevel").toInt(), 3);
  EXPECT_EQ(items["Setpoint"].value("value").toInt(), 20);
  EXPECT_EQ(items["Label"].value("value").toString().toStdString(), "north");
  EXPECT_TRUE(items["Temperature"].value("good").toBool());
  // The device's own time stamps (it sends its clock with each value).
  EXPECT_LT(std::fabs(items["Temperature"].value("time").toDouble() - NowMs()), 26.0 * 3600 * 1000);

  Ask("subscribe Boiler.Temperature Boiler.Setpoint");
  sim->Command("set Temperature 30.5");
  sim->Command("update");
  WaitFor("Boiler.Temperature", "30.5", "good");

  // A write the device accepts reaches it; one it refuses fails the client.
  EXPECT_EQ(Ask("write Boiler.Setpoint 25").value("status").toString().toStdString(), "Good");
  WaitFor("Boiler.Setpoint", "25", "good");
  EXPECT_NE(sim->Command("log").find("10005:"), std::string::npos);
  sim->Command("answer refuse");
  EXPECT_NE(Ask("write Boiler.Setpoint 26").value("status").toString().toStdString(), "Good");
  // No answer at all: the write fails after the socket time-out.
  sim->Command("answer silent");
  EXPECT_NE(Ask("write Boiler.Setpoint 27").value("status").toString().toStdString(), "Good");
  sim->Command("answer accept");
  EXPECT_EQ(Ask("read Boiler.Setpoint").value("value").toInt(), 25);

  // Registered ids are the items' own and read as the items do.
  const QJsonObject registered = Ask("register Boiler.Temperature Boiler.Setpoint Boiler.Label");
  const QJsonArray ids = registered.value("registered").toArray();
  const QJsonArray values = registered.value("values").toArray();
  ASSERT_EQ(ids.size(), 3) << NodeClient::ToText(registered);
  ASSERT_EQ(values.size(), 3) << NodeClient::ToText(registered);
  const char* const registeredNames[] = {"Temperature", "Setpoint", "Label"};
  for (int i = 0; i < 3; ++i) {
    const std::string item = std::string("Boiler.") + registeredNames[i];
    EXPECT_EQ(ids[i].toString().toStdString(), "ns=1;s=" + item);
    // The server time stamp follows the device's heartbeats between the two reads.
    QJsonObject viaRegistered = values[i].toObject(), direct = Ask("read " + item);
    viaRegistered.remove("serverTime");
    direct.remove("serverTime");
    EXPECT_EQ(viaRegistered, direct) << item;
  }

  // Two device names that clean to one item name keep two items, and each
  // write carries the device's own name ("Temp.PV" is 07 54656d702e5056).
  sim->Command("addname Temp.PV 3 5 rw");
  sim->Command("addname Temp_PV 3 6 rw");
  items = WaitItems("Boiler", 6);
  ASSERT_EQ(items.size(), 6u) << server->Output();
  std::string apart;
  for (const auto& [name, item] : items)
    if (name.rfind("Temp_PV~", 0) == 0) apart = name;
  ASSERT_FALSE(apart.empty()) << server->Output();
  EXPECT_EQ(items["Temp_PV"].value("value").toInt(), 5);
  EXPECT_EQ(items[apart].value("value").toInt(), 6);
  sim->Command("clear");
  EXPECT_EQ(Ask("write Boiler.Temp_PV 9").value("status").toString().toStdString(), "Good");
  EXPECT_NE(sim->Command("log").find("0754656d702e5056"), std::string::npos) << sim->Command("log");
  EXPECT_EQ(Ask("write Boiler." + apart + " 8").value("status").toString().toStdString(), "Good");
  EXPECT_NE(sim->Command("log").find("0754656d705f5056"), std::string::npos) << sim->Command("log");
  // The device took each value under its own name and sends both back.
  Ask("subscribe Boiler.Temp_PV Boiler." + apart);
  sim->Command("update");
  WaitFor("Boiler.Temp_PV", "9", "good");
  WaitFor("Boiler." + apart, "8", "good");

  // The heartbeat stops: the items go bad, and a Bad status carries no value.
  sim->Command("heartbeat stop");
  WaitFor("Boiler.Temperature", "null", "bad");
  const QJsonObject offline = Ask("read Boiler.Temperature");
  EXPECT_TRUE(offline.value("value").isNull()) << NodeClient::ToText(offline);
  EXPECT_EQ(offline.value("status").toString().toStdString(), "BadNotConnected") << NodeClient::ToText(offline);
}

TEST_F(NameTagRoadTest, ChannelModeDeviceItemsWritesAndDeviceReads) {
  auto sim = Simulator({"--mode", "1", "--name", "Tank", "--model", "0x77", "--heartbeat", "1", "--heartbeat-ms",
                        "300"});
  ASSERT_TRUE(Ask("folder Tank 30000").value("ok").toBool()) << server->Output();
  auto items = WaitItems("Tank", 8);
  ASSERT_GE(items.size(), 8u) << server->Output();
  EXPECT_EQ(items["DI-00"].value("description").toString().toStdString(), "Input 1");
  EXPECT_EQ(items["DI-00"].value("dataType").toString().toStdString(), "Boolean");
  EXPECT_EQ(items["DI-00"].value("accessLevel").toInt(), 1);
  EXPECT_EQ(items["DO-01"].value("accessLevel").toInt(), 3);
  // The catalogue gives these subtypes no unit and the device sent none: no
  // unit, not the channel-type table's entry for the subtype ("Disable" for
  // 10, "+/-150mV" for 11).
  EXPECT_EQ(items["DI-00"].value("properties").toObject().value("EU Units").toString().toStdString(), "");
  EXPECT_EQ(items["DO-01"].value("properties").toObject().value("EU Units").toString().toStdString(), "");
  EXPECT_EQ(items["SysConnect-00"].value("properties").toObject().value("EU Units").toString().toStdString(),
            "Link Up/Down");
  EXPECT_TRUE(items.count("SysConnect-00"));
  EXPECT_TRUE(items["DI-01"].value("value").toBool());  // odd inputs start on
  EXPECT_LT(std::fabs(items["DI-01"].value("time").toDouble() - NowMs()), 26.0 * 3600 * 1000);

  // Values follow the device's updates.
  Ask("subscribe Tank.DI-00 Tank.DO-01");
  sim->Command("set 1 1");
  sim->Command("update");
  WaitFor("Tank.DI-00", "true", "good");

  // A write by slot and unique id; the device keeps the value, a read with
  // maxAge 0 asks it.
  EXPECT_EQ(Ask("write Tank.DO-01 true").value("status").toString().toStdString(), "Good");
  EXPECT_NE(sim->Command("log").find("11006:"), std::string::npos);
  sim->Command("set 2 0");  // input 2 goes off on the device, no update sent
  sim->Command("clear");
  QJsonObject read = Ask("readdevice Tank.DI-01");
  EXPECT_EQ(read.value("status").toString().toStdString(), "Good") << NodeClient::ToText(read);
  EXPECT_FALSE(read.value("value").toBool()) << NodeClient::ToText(read);
  EXPECT_NE(sim->Command("log").find("11007:"), std::string::npos);
  sim->Command("answer refuse");
  EXPECT_NE(Ask("write Tank.DO-01 false").value("status").toString().toStdString(), "Good");
  sim->Command("answer accept");

  sim->Command("heartbeat stop");
  WaitFor("Tank.DI-00", "null", "bad");
  ExpectDeviceReadShowsTheCache("Tank.DI-00", "BadNotConnected");
  for (const char* item : {"Tank.DI-00", "Tank.DO-01"}) ExpectHistoryGoesForward(item);
}

}  // namespace
}  // namespace corvel_test
