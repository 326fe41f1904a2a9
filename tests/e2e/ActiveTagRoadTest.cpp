// The main road end to end: the CORVELOPC executable in a temporary home with
// its real plug-ins; a simulated device of a model reached directly connects
// to the active-tag port from its own loopback address, answers the
// plug-in's Modbus requests on port 502 of that address and pushes its
// configuration, status and heartbeat messages; a node-opcua client browses
// the device's items, follows their values and qualities and writes an
// output; the configuration survives a restart. Binds the fixed ports 9500
// and 9300: runs one at a time with the other program tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DbTestUtil.h"
#include "DeviceAddress.h"
#include "ProgramRoadFixture.h"
#include "SimProcess.h"
#include "base/SharedDefs.h"
#include "platform/TimeUtil.h"

namespace corvel_test {
namespace {

using namespace std::chrono_literals;

// The time zone index the simulator reports (its register's default).
constexpr int kSimulatorZone = 22;

// The shipped CORVELOPC.ini, with the one 0xFF type code reached directly
// (21) given to JoltaB.
std::string IniWithFFModel() {
  std::string ini = ShippedHomeFile("CORVELOPC.ini");
  const std::string lastDirect = "\n7=JoltaG\n";
  const size_t at = ini.find(lastDirect);
  if (at != std::string::npos) ini.insert(at + lastDirect.size(), "21=JoltaB\n");
  return ini;
}

// Milliseconds since 1970 of a device's local time in the simulator's zone.
double DeviceTimeMs(uint16_t year, uint16_t month, uint16_t day, uint16_t hour, uint16_t minute, uint16_t second,
                    uint16_t ms) {
  SYSTEMTIME t{year, month, 0, day, hour, minute, second, ms};
  AddMinutesToSystemTime(t, -TimeZoneIndexToMinutes(kSimulatorZone));
  FILETIME ft{};
  platform::SystemTimeToFileTime(t, ft);
  const uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return static_cast<double>(ticks - 116444736000000000ULL) / 10000.0;
}

// The nodes a client finds in a device's folder: each item's name with the
// names of its properties.
std::map<std::string, std::set<std::string>> TreeShape(const std::map<std::string, QJsonObject>& items) {
  std::map<std::string, std::set<std::string>> shape;
  for (const auto& [name, item] : items) {
    auto& properties = shape[name];
    for (const QString& key : item.value("properties").toObject().keys()) properties.insert(key.toStdString());
  }
  return shape;
}

// How many messages the simulator's active-tag side has sent.
int MessagesSent(SimProcess& sim) {
  for (const std::string& word : sim.Words("at state"))
    if (word.rfind("sent=", 0) == 0) return std::stoi(word.substr(5));
  return -1;
}

// Whether done() holds within 20 s, asked every 20 ms.
bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class ActiveTagRoadTest : public ProgramRoadTest {
 protected:
  ActiveTagRoadTest() : ProgramRoadTest({.ini = IniWithFFModel()}) {}

  // A simulator of the model on a loopback address of its own, port 502;
  // none where that port may not be bound: the test fails, or where the run
  // is not root is reported skipped.
  std::unique_ptr<SimProcess> Simulator(const std::string& model) {
    std::string reason;
    const std::string address = FreeLoopbackAddress(502, reason);
    if (!address.empty()) return std::make_unique<SimProcess>(model, "", address, 502);
    if (MaySkipForPrivilegedPort())
      Skip(reason);
    else
      ADD_FAILURE() << reason;
    return nullptr;
  }

  // The program, and the simulator's JoltaA with that MAC connected to its
  // active-tag port and built from its configuration (a client finds its 21
  // items); none when the test is skipped or has failed.
  std::unique_ptr<SimProcess> StartWithJoltaA(const std::string& mac) {
    auto sim = Simulator("JoltaA");
    if (!sim) return nullptr;
    StartServer();
    if (HasFatalFailure()) return nullptr;
    sim->Command("at device JoltaA " + mac);
    sim->Command("at connect 127.0.0.1 " + std::to_string(tagPort) + " plain");
    sim->Command("at send config sub=0 time=2024,5,17,13,45,30,250");
    if (!Ask("folder SIM-JoltaA 30000").value("ok").toBool() || ItemsWhenComplete("SIM-JoltaA", 21).size() != 21) {
      ADD_FAILURE() << "SIM-JoltaA was not built\n" << server->Output();
      return nullptr;
    }
    return sim;
  }

 private:
  static void Skip(const std::string& reason) { GTEST_SKIP() << reason; }
};

TEST_F(ActiveTagRoadTest, DirectDeviceIsBuiltFollowedSupervisedWrittenAndKeptOverARestart) {
  auto sim = Simulator("JoltaA");
  if (!sim) return;
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::string name = "SIM-JoltaA";
  const std::string tagPortText = std::to_string(tagPort);

  // 12 inputs, 8 outputs; input 3 on, output 0 locked. Neither heartbeats
  // nor their supervision yet: a heartbeat's channel block may reach the
  // device's worker before the configuration's values and stamp them with
  // its own time, and on a loaded machine a heartbeat held back longer than
  // a period takes the device offline and back, which stamps every item anew.
  sim->Command("at device JoltaA 000DE0A00001");
  sim->Command("at channel 3 value=1");
  sim->Command("at channel 12 lock=1");
  sim->Command("at connect 127.0.0.1 " + tagPortText + " plain");
  sim->Command("at send status time=2024,5,17,13,45,0,0");  // no device yet: nothing is built
  sim->Command("at send config sub=0 time=2024,5,17,13,45,30,250");
  ASSERT_TRUE(Ask("folder " + name + " 30000").value("ok").toBool()) << server->Output();

  // The items as a client browses them.
  auto items = ItemsWhenComplete(name, 21);
  ASSERT_EQ(items.size(), 21u);
  const int bias = -TimeZoneIndexToMinutes(kSimulatorZone);
  for (int i = 0; i < 12; ++i) {
    char tag[24], alias[24];
    std::snprintf(tag, sizeof tag, "DI-%02d", i);
    std::snprintf(alias, sizeof alias, "I%02d-NAME", i);
    SCOPED_TRACE(tag);
    const QJsonObject& item = items[tag];
    EXPECT_EQ(item.value("id").toString().toStdString(), "ns=1;s=" + name + "." + tag);
    EXPECT_EQ(item.value("description").toString().toStdString(), alias);
    EXPECT_EQ(item.value("dataType").toString().toStdString(), "Boolean");
    EXPECT_EQ(item.value("accessLevel").toInt(), 1);
    const QJsonObject properties = item.value("properties").toObject();
    EXPECT_EQ(properties.value("Item Description").toString().toStdString(), alias);
    EXPECT_EQ(properties.value("EU Units").toString().toStdString(), "ON/OFF");
    EXPECT_EQ(properties.value("Item Timezone").toInt(), bias);
    EXPECT_EQ(item.value("value").toBool(), i == 3);
    EXPECT_EQ(item.value("status").toString().toStdString(), "Good");
  }
  EXPECT_EQ(items["DI-03"].value("time").toDouble(), DeviceTimeMs(2024, 5, 17, 13, 45, 30, 250));
  EXPECT_EQ(items["DO-01"].value("description").toString().toStdString(), "O01-NAME");
  EXPECT_EQ(items["DO-01"].value("accessLevel").toInt(), 3);
  EXPECT_EQ(items["DO-00"].value("accessLevel").toInt(), 1);  // locked
  EXPECT_EQ(items["DO-07"].value("properties").toObject().value("EU Units").toString().toStdString(), "ON/OFF");
  const QJsonObject connection = items["SysConnect-00"];
  EXPECT_EQ(connection.value("description").toString().toStdString(), "System Connection");
  EXPECT_EQ(connection.value("dataType").toString().toStdString(), "Boolean");
  EXPECT_EQ(connection.value("accessLevel").toInt(), 1);
  EXPECT_EQ(connection.value("properties").toObject().value("EU Units").toString().toStdString(), "Link Up/Down");
  EXPECT_TRUE(connection.value("value").toBool());

  // A status message: the value follows with the device's time.
  Ask("subscribe " + name + ".DI-03 " + name + ".DI-04 " + name + ".SysConnect-00");
  sim->Command("at channel 4 value=1");
  sim->Command("at send status time=2024,5,17,13,46,0,500");
  EXPECT_EQ(WaitFor(name + ".DI-04", "true", "good"), DeviceTimeMs(2024, 5, 17, 13, 46, 0, 500));

  // Supervised from here on (heartbeat interval 2 s). No heartbeat comes:
  // quality goes bad and the connection tag 0; it comes (the device connects
  // again): good again.
  sim->Command("at send config sub=2 time=2024,5,17,13,46,0,500");
  WaitFor(name + ".DI-03", "null", "bad");  // a Bad status carries no value
  WaitFor(name + ".SysConnect-00", "false", "good");
  ExpectDeviceReadShowsTheCache(name + ".DI-03", "BadNotConnected");
  sim->Command("at heartbeat 500");
  WaitFor(name + ".DI-03", "true", "good");
  WaitFor(name + ".SysConnect-00", "true", "good");

  // A client switches output 1 on: coil 1 of the device is written.
  sim->ClearLog();
  EXPECT_EQ(Ask("write " + name + ".DO-01 true").value("status").toString().toStdString(), "Good");
  bool written = false;
  for (const auto& request : sim->Log())
    written = written || (request.function == 5 && request.address == 1 && request.quantity == 0xFF00);
  EXPECT_TRUE(written);
  EXPECT_EQ(Ask("write " + name + ".DI-00 true").value("status").toString().toStdString(), "BadNotWritable");
  // The loss and the return each kept a time of their own.
  for (const char* item : {".DI-03", ".DI-04", ".SysConnect-00"}) ExpectHistoryGoesForward(name + item);
  QJsonArray history = ExpectHistoryGoesForward(name + ".DI-03");
  EXPECT_TRUE(std::any_of(history.begin(), history.end(),
                          [](const QJsonValue& n) { return !n.toObject().value("good").toBool(); }));

  // Saved on the way out; the next start brings the device back with its
  // tags, offline until it speaks, in the same tree as it was built.
  const auto builtTree = ItemsWhenComplete(name, 21);
  sim->Command("at heartbeat off");
  StopServer();
  const auto stored = config_test::QueryRows(home.File("OPC.mdb"), "SELECT TagName FROM OPCTAG ORDER BY TagName");
  EXPECT_EQ(stored.size(), 21u);
  EXPECT_NE(std::find(stored.begin(), stored.end(), "SysConnect-00"), stored.end());
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_TRUE(Ask("folder " + name + " 30000").value("ok").toBool()) << server->Output();
  items = ItemsWhenComplete(name, 21);
  EXPECT_EQ(items.size(), 21u);
  EXPECT_EQ(items["DI-03"].value("description").toString().toStdString(), "I03-NAME");
  EXPECT_FALSE(items["DI-03"].value("good").toBool());
  Ask("subscribe " + name + ".DI-03");
  sim->Command("at heartbeat 500");
  WaitFor(name + ".DI-03", "true", "good");
  const auto loadedTree = ItemsWhenComplete(name, 21);
  EXPECT_EQ(TreeShape(builtTree), TreeShape(loadedTree));
  // The connection's state is stamped by this server's clock both ways.
  const auto zone = [](const std::map<std::string, QJsonObject>& tree) {
    return tree.at("SysConnect-00").value("properties").toObject().value("Item Timezone").toInt(-1);
  };
  EXPECT_EQ(zone(builtTree), zone(loadedTree));
  sim->Command("at heartbeat off");
  StopServer();
}

// A device that keeps reporting the same value: a Read from the cache
// carries a ServerTimestamp that follows the device's reports (heartbeats
// every 200 ms), while the value and its source time stay those of the
// configuration.
TEST_F(ActiveTagRoadTest, AReadCarriesTheDevicesLastReportOfAnUnchangedValue) {
  auto sim = Simulator("JoltaA");
  if (!sim) return;
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::string name = "SIM-JoltaA";
  sim->Command("at device JoltaA 000DE0A00003");
  sim->Command("at channel 3 value=1");
  sim->Command("at connect 127.0.0.1 " + std::to_string(tagPort) + " plain");
  sim->Command("at send config sub=0 time=2024,5,17,13,45,30,250");
  ASSERT_TRUE(Ask("folder " + name + " 30000").value("ok").toBool()) << server->Output();
  ASSERT_EQ(ItemsWhenComplete(name, 21).size(), 21u);
  const QJsonObject first = Ask("read " + name + ".DI-03");
  ASSERT_EQ(first.value("status").toString().toStdString(), "Good") << NodeClient::ToText(first);
  const double firstServerTime = first.value("serverTime").toDouble();
  ASSERT_GT(firstServerTime, 0) << NodeClient::ToText(first);

  sim->Command("at heartbeat 200");
  QJsonObject later;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  do {
    std::this_thread::sleep_for(200ms);
    later = Ask("read " + name + ".DI-03");
  } while (later.value("serverTime").toDouble() < firstServerTime + 1000 && std::chrono::steady_clock::now() < deadline);
  sim->Command("at heartbeat off");
  EXPECT_GE(later.value("serverTime").toDouble(), firstServerTime + 1000) << NodeClient::ToText(later);
  EXPECT_TRUE(later.value("value").toBool());
  EXPECT_EQ(later.value("status").toString().toStdString(), "Good");
  EXPECT_EQ(later.value("time").toDouble(), DeviceTimeMs(2024, 5, 17, 13, 45, 30, 250));
  StopServer();
}

TEST_F(ActiveTagRoadTest, DeviceInTheFFFramingIsBuiltAndFollowed) {
  auto sim = Simulator("JoltaB");
  if (!sim) return;
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::string name = "SIM-JoltaB";
  sim->Command("at device JoltaB 000DE0B00002 21");
  sim->Command("at connect 127.0.0.1 " + std::to_string(tagPort) + " ff");
  sim->Command("at send config sub=0 time=2024,5,17,13,45,30,250");
  ASSERT_TRUE(Ask("folder " + name + " 30000").value("ok").toBool()) << server->Output();
  auto items = ItemsWhenComplete(name, 25);
  EXPECT_EQ(items.size(), 25u);
  EXPECT_EQ(items["DO-11"].value("description").toString().toStdString(), "O11-NAME");
  Ask("subscribe " + name + ".DI-07");
  sim->Command("at channel 7 value=1");
  sim->Command("at send status time=2024,5,17,14,0,0,0");
  EXPECT_EQ(WaitFor(name + ".DI-07", "true", "good"), DeviceTimeMs(2024, 5, 17, 14, 0, 0, 0));
  StopServer();
}

// A client pulses an output (writes False, then True at once) over a slow
// link to a device that reports its outputs 20 times a second: the report
// of the first write arrives while the second write connects. Each pulse
// must leave the device holding True, and the item showing it.
TEST_F(ActiveTagRoadTest, PulsesThroughASlowLinkLeaveTheOutputAtTheClientsLastValue) {
  auto sim = StartWithJoltaA("000DE0A00003");
  if (!sim) return;
  const std::string output = "SIM-JoltaA.DO-01";

  // The reports carry the coils: the item follows the device's own changes.
  Ask("subscribe " + output);
  sim->Command("at report 50");
  sim->Command("set coils 1 1");
  WaitFor(output, "true", "good");
  sim->Command("set coils 1 0");
  WaitFor(output, "false", "good");

  sim->Command("slowconnect on");
  constexpr int kPulses = 10;
  int wrong = 0;
  int itemWrong = 0;
  std::string sent;
  for (int pulse = 0; pulse < kPulses; ++pulse) {
    sim->ClearLog();
    // True is written as soon as False was answered.
    const QJsonArray statuses = Ask("writes " + output + " false true").value("statuses").toArray();
    EXPECT_EQ(statuses, QJsonArray({"Good", "Good"})) << "pulse " << pulse;
    // Settled once the device has taken both writes of the pulse and sent a
    // whole report since (the next pulse starts from the reported state).
    std::vector<int> writes;
    ASSERT_TRUE(Eventually([&] {
      writes.clear();
      for (const auto& request : sim->Log())
        if (request.function == 5 && request.address == 1) writes.push_back(request.quantity);
      return writes.size() >= 2;
    })) << "pulse " << pulse;
    const int reports = MessagesSent(*sim);
    ASSERT_TRUE(Eventually([&] { return MessagesSent(*sim) >= reports + 2; })) << "pulse " << pulse;
    const bool holdsTrue = sim->Command("get coils 1 1") == "1";
    if (!holdsTrue) ++wrong;
    // The item follows the device.
    if (holdsTrue && !Eventually([&] { return Ask("read " + output).value("value") == QJsonValue(true); }))
      ++itemWrong;
    sent += (writes[0] == 0xFF00 ? " 1" : " 0") + std::string(writes[1] == 0xFF00 ? "1" : "0");
  }
  // Every write's connect was held back.
  const std::string held = sim->Command("slowconnect off");
  EXPECT_GE(std::stoi(held.substr(held.find('=') + 1)), 2 * kPulses) << held;
  sim->Command("at report off");
  EXPECT_EQ(wrong, 0) << wrong << " of " << kPulses << " pulses left the output off; the device was sent"
                      << sent << " (expected 01 each)";
  EXPECT_EQ(itemWrong, 0) << itemWrong << " of " << kPulses << " items stayed off with the output on";
  StopServer();
}

// The device's own logic puts an output back 100 ms after a client switched
// it on (an interlock, a pulse output that ends by itself) and reports each
// change at once, while every Modbus answer takes 150 ms (a cellular link, a
// busy gateway): each write is answered Good, and the item then shows what
// the device holds, off, not the value written.
TEST_F(ActiveTagRoadTest, AnOutputTheDevicePutsBackDuringASlowWriteShowsWhatTheDeviceHolds) {
  auto sim = StartWithJoltaA("000DE0A00005");
  if (!sim) return;
  const std::string output = "SIM-JoltaA.DO-01";

  sim->Command("at onwrite report putback=100");
  sim->Command("fault delay 150 times=0");
  constexpr int kRounds = 4;
  int wrong = 0;
  for (int round = 0; round < kRounds; ++round) {
    sim->ClearLog();
    EXPECT_EQ(Ask("write " + output + " true").value("status").toString().toStdString(), "Good") << round;
    bool sentOn = false;
    for (const auto& request : sim->Log())
      sentOn = sentOn || (request.function == 5 && request.address == 1 && request.quantity == 0xFF00);
    EXPECT_TRUE(sentOn) << round;
    // The device has put the output back by the time its answer came.
    EXPECT_EQ(sim->Command("get coils 1 1"), "0") << round;
    if (!Eventually([&] { return Ask("read " + output).value("value") == QJsonValue(false); })) ++wrong;
  }
  sim->Command("nofaults");
  sim->Command("at onwrite off");
  EXPECT_EQ(wrong, 0) << wrong << " of " << kRounds << " items went on showing the value written";
  StopServer();
}

// A client pulses an output: two writes back to back, each answered Good,
// to a device that reports every change at once and its outputs 20 times a
// second besides. After the second Good the item comes to the second value
// within a time a busy machine keeps and stays there (read every few
// milliseconds, it shows no other for 300 ms). A report of the first value
// that reaches the server only after the second write went out stands for a
// moment, by the rule that a tag holds the word the server learned last;
// the order of the words is the gated unit tests' to show.
TEST_F(ActiveTagRoadTest, AfterAPulseTheItemComesToItsSecondValueAndStaysThere) {
  auto sim = StartWithJoltaA("000DE0A00006");
  if (!sim) return;
  const std::string output = "SIM-JoltaA.DO-01";

  sim->Command("at onwrite report");
  sim->Command("at report 50");
  constexpr int kPulses = 20;
  int wrong = 0;
  std::string shown;
  for (int pulse = 0; pulse < kPulses; ++pulse) {
    const bool last = pulse % 2 == 0;
    const std::string first = last ? "false" : "true";
    const std::string second = last ? "true" : "false";
    const QJsonObject answer = Ask("writesfollow " + output + " 10000 300 " + first + " " + second);
    EXPECT_EQ(answer.value("statuses").toArray(), QJsonArray({"Good", "Good"})) << "pulse " << pulse;
    if (answer.value("settled").isNull()) ++wrong;
    shown += " [";
    for (const QJsonValue& value : answer.value("shown").toArray())
      shown += value.isBool() ? (value.toBool() ? "1" : "0") : "-";
    shown += "]";
    EXPECT_EQ(sim->Command("get coils 1 1"), last ? "1" : "0") << "pulse " << pulse;
  }
  sim->Command("at report off");
  sim->Command("at onwrite off");
  EXPECT_EQ(wrong, 0) << wrong << " of " << kPulses << " items did not come to the pulse's second value to stay;"
                      << " the values read after each:" << shown << " (expected [1] [0] [1] ...)";
  StopServer();
}

// A device whose clock is set while it runs, as an operator does whose
// device's clock ran ahead, or as a clock that restarts after a power loss:
// from the first change after each setting, its item's SourceTimestamps are
// on the clock as it was set, as far from when the server published them as
// the clock is from the machine's, and as far apart as the changes came (not
// held at the time before, a millisecond a change). Set an hour back, then an
// hour ahead and then right.
TEST_F(ActiveTagRoadTest, ItemsFollowTheDevicesClockWhenItIsSet) {
  auto sim = StartWithJoltaA("000DE0A00003");
  if (!sim) return;
  const std::string item = "SIM-JoltaA.DI-03";
  Ask("subscribe " + item);
  sim->Command("at report 100");
  bool on = false;
  // Input 3 toggled count times, each change once the one before was seen:
  // the notifications of the changes.
  const auto toggle = [&](int count) {
    std::vector<QJsonObject> seen;
    for (int i = 0; i < count; ++i) {
      on = !on;
      sim->Command(std::string("at channel 3 value=") + (on ? "1" : "0"));
      const QJsonObject answer = Ask("wait " + item + " " + (on ? "true" : "false") + " good 20000");
      EXPECT_TRUE(answer.value("ok").toBool()) << NodeClient::ToText(answer) << server->Output();
      seen.push_back(answer);
      std::this_thread::sleep_for(150ms);
    }
    return seen;
  };
  // Each change's source time is offset seconds from its ServerTimestamp,
  // less the time the report took to reach the client's item (seconds on a
  // busy machine; the allowance stays far below the hour an item held at the
  // old clock would be off by), and at least a report period after the
  // change before.
  const auto expectOffBy = [&](const std::vector<QJsonObject>& changes, double offsetSeconds) {
    constexpr double kReportDelayMs = 30000;
    double before = 0;
    for (const QJsonObject& n : changes) {
      const double source = n.value("time").toDouble();
      const double published = n.value("serverTime").toDouble();
      EXPECT_GE(source, published + offsetSeconds * 1000 - kReportDelayMs) << NodeClient::ToText(n);
      EXPECT_LE(source, published + offsetSeconds * 1000 + 1000) << NodeClient::ToText(n);
      if (before != 0) EXPECT_GE(source - before, 50) << NodeClient::ToText(n);
      before = source;
    }
  };
  expectOffBy(toggle(2), 0);
  sim->Command("at clock -3600");
  expectOffBy(toggle(4), -3600);
  sim->Command("at clock 3600");
  expectOffBy(toggle(2), 3600);
  sim->Command("at clock 0");
  expectOffBy(toggle(3), 0);
  sim->Command("at report off");
  StopServer();
}

}  // namespace
}  // namespace corvel_test
