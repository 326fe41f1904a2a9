// The whole road of a slot-series unit: the CORVELOPC executable in a
// temporary home with its real plug-ins; a simulated PardoB unit with
// expansion modules registers on the gateway slave port 9500 and pushes its
// "DAC?" slot tables and status changes; the server builds one group per
// expansion slot through the PardoBSlot plug-in, which reaches the unit only
// through the gateway; a node-opcua client browses the groups, follows
// values and slot states, writes outputs and sends the data-logging command.
// A modular controller takes the same road with its own slot modules.
// Binds the fixed ports 9500 and 9300: runs one at a time with the other
// program tests.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "ProgramRoadFixture.h"
#include "SimProcess.h"

namespace corvel_test {
namespace {

using namespace std::chrono_literals;

const std::string kDevice = "SIM-PardoBSlot";
// Slot 0 of the simulated PardoB: 4 AI, 10 V-Ch, 8 DI, 3 Comm-Slot (slots
// 1-3 present), 8 DO, 2 relays; the first Comm-Slot channel is 22.
constexpr int kCommSlotChannel = 22;

// A kind of channel in a slot: items "<tag>-00" on, whose channels count on
// from first within the slot.
struct ChannelKind {
  std::string tag;
  int count;
  int first;
};

// Each item of the kinds shows the name text the unit holds for its channel
// ("S<slot>-<channel>-NAME").
void ExpectNameTexts(const std::map<std::string, QJsonObject>& items, int slot,
                     std::initializer_list<ChannelKind> kinds) {
  for (const ChannelKind& kind : kinds) {
    for (int i = 0; i < kind.count; ++i) {
      char item[32], text[32];
      std::snprintf(item, sizeof item, "%s-%.2d", kind.tag.c_str(), i);
      std::snprintf(text, sizeof text, "S%d-%.2d-NAME", slot, kind.first + i);
      auto found = items.find(item);
      if (found == items.end()) {
        ADD_FAILURE() << "no item " << item << " in slot " << slot;
        continue;
      }
      EXPECT_EQ(found->second.value("description").toString().toStdString(), text) << "slot " << slot << " " << item;
    }
  }
}

class SlotRoadTest : public ProgramRoadTest {
 protected:
  SlotRoadTest() : ProgramRoadTest({.requestTimeoutMs = 3000}) {}

  // A unit of the product id with the expansion modules, registered on 9500
  // and connected to the active-tag port.
  std::unique_ptr<SimProcess> Unit(const std::string& model, uint16_t productId, const std::string& mac,
                                   const std::string& version, const std::string& modules) {
    auto sim = SimProcess::Cellular(model, mac, 9500, productId);
    sim->Command("heartunit 1");
    sim->Command("slot unit " + std::to_string(productId) + " " + mac + " " + version);
    sim->Command("slot modules " + modules);
    sim->Command("at connect 127.0.0.1 " + std::to_string(tagPort) + " slot");
    return sim;
  }

  // Items under a node that may not exist (0 then).
  size_t BrowsedCount(const std::string& folder) {
    return static_cast<size_t>(client->Command("browse " + folder).value("items").toArray().size());
  }

  static std::string LogText(SimProcess& sim) {
    std::string text;
    for (const auto& r : sim.Log())
      text += " f" + std::to_string(r.function) + "@" + std::to_string(r.address) + "#" + std::to_string(r.quantity);
    return text;
  }

  static bool Got(SimProcess& sim, int function, int address, const std::string& dataHex) {
    for (const auto& request : sim.Log())
      if (request.function == function && request.address == address &&
          SimProcess::Hex(request.data.data(), request.data.size()) == dataHex)
        return true;
    return false;
  }
};

TEST_F(SlotRoadTest, VersionFourUnitIsBuiltPerSlotFollowedSwappedWrittenAndTriggered) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // Slot 1 DorvaC (no name: named by its model), slot 2 DorvaA named
  // "Boiler", slot 3 empty.
  auto sim = Unit("PardoBSlot", 0x102, "000DE0C00001", "v4", "0xD537 0xD535 0");
  sim->Command("slot name 2 " + SimProcess::Hex(std::string("Boiler")));
  sim->Command("slot channel 1 3 value=1");
  sim->Command("slot float 0 0 1.5");
  sim->Command("slot send config sub=0 time=2024,5,17,13,45,30,250");
  ASSERT_TRUE(Ask("folder " + kDevice + " 30000").value("ok").toBool()) << server->Output();
  auto own = ItemsWhenComplete(kDevice, 4u + 10 + 8 + 3 + 8 + 2 + 1);

  const std::string s1 = kDevice + ".S01-DorvaC";
  const std::string s2 = kDevice + ".S02-Boiler";
  EXPECT_EQ(own.size(), 4u + 10 + 8 + 3 + 8 + 2 + 1) << "slot 0's channels and the connection tag";
  EXPECT_DOUBLE_EQ(own["AI-00"].value("value").toDouble(), 1.5);
  EXPECT_TRUE(own["Comm-Slot-01"].value("value").toBool());
  EXPECT_FALSE(own["Comm-Slot-03"].value("value").toBool());
  EXPECT_TRUE(own.count("V-Ch-09"));
  EXPECT_TRUE(own.count("RLY-01"));
  auto slot1 = Items(s1);
  ASSERT_EQ(slot1.size(), 24u) << server->Output();
  EXPECT_TRUE(slot1["DI-03"].value("value").toBool());
  EXPECT_EQ(slot1["DI-03"].value("status").toString().toStdString(), "Good");
  EXPECT_EQ(slot1["DI-03"].value("description").toString().toStdString(), "S1-03-NAME");
  EXPECT_EQ(slot1["DO-01"].value("description").toString().toStdString(), "S1-17-NAME");
  EXPECT_EQ(slot1["DO-01"].value("accessLevel").toInt(), 3);
  EXPECT_EQ(Items(s2).size(), 16u);
  EXPECT_EQ(BrowsedCount(kDevice + ".S03-DorvaA"), 0u) << "slot 3 is empty";

  // Status of slot 1 (version 4): the value follows.
  Ask("subscribe " + s1 + ".DI-04 " + s1 + ".DI-03 " + s2 + ".DI-00");
  sim->Command("slot channel 1 4 value=1");
  sim->Command("slot send status slot=1 time=2024,5,17,13,46,0,0");
  WaitFor(s1 + ".DI-04", "true", "good");

  // Slot 1 reported down by slot 0's Comm-Slot channel: its items go bad,
  // and good again when it is back.
  sim->Command("slot channel 0 " + std::to_string(kCommSlotChannel) + " value=0");
  sim->Command("slot send status slot=0 time=2024,5,17,13,47,0,0");
  WaitFor(s1 + ".DI-03", "null", "bad");  // a Bad status carries no value
  ExpectDeviceReadShowsTheCache(s1 + ".DI-03", "BadNotConnected");
  sim->Command("slot channel 0 " + std::to_string(kCommSlotChannel) + " value=1");
  sim->Command("slot send status slot=0 time=2024,5,17,13,48,0,0");
  WaitFor(s1 + ".DI-03", "true", "good");
  for (const std::string& item : {s1 + ".DI-03", s1 + ".DI-04", s2 + ".DI-00"}) ExpectHistoryGoesForward(item);

  // A client switches slot 1's output 1 on: coil 0x0201 of the unit, through
  // the gateway.
  sim->ClearLog();
  EXPECT_EQ(Ask("write " + s1 + ".DO-01 true").value("status").toString().toStdString(), "Good");
  EXPECT_TRUE(Got(*sim, 15, 0x0201, "01")) << server->Output();
  // And slot 0's relay 1 (its own coils).
  sim->ClearLog();
  EXPECT_EQ(Ask("write " + kDevice + ".RLY-01 true").value("status").toString().toStdString(), "Good");
  EXPECT_TRUE(Got(*sim, 15, 0x0009, "01")) << server->Output();

  // The data-logging command, as an item a client asks for.
  sim->ClearLog();
  // The server answers the item as unknown and runs the command after.
  client->Command("read datalogging\\" + kDevice + "\\192.168.1.20\\502\\LOGGER\\7");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  bool triggered = false;
  while (!triggered && std::chrono::steady_clock::now() < deadline) {
    triggered = Got(*sim, 16, 0x4BD2, "01c0a80114f6014c4f4747455200000000070000");
    if (!triggered) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(triggered) << LogText(*sim);

  // Slot 2 gets another module: its group is rebuilt under the new name.
  sim->Command("slot modules 0xD537 0xD538 0");
  sim->Command("slot name 2 -");
  sim->Command("slot send config sub=0 time=2024,5,17,13,50,0,0");
  auto swapped = ItemsWhenComplete(kDevice + ".S02-DorvaD", 12);
  EXPECT_EQ(swapped.size(), 12u) << LogText(*sim);
  EXPECT_EQ(BrowsedCount(s2), 0u) << "the old group is gone";
  EXPECT_EQ(swapped["DO-05"].value("description").toString().toStdString(), "S2-11-NAME");
}

TEST_F(SlotRoadTest, VersionTwoUnitTakesItsCountsFromItsProductIdAndShowsItsTexts) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::string device = "SIM-PardoASlot";
  auto sim = Unit("PardoASlot", 0x101, "000DE0C00002", "v2", "0xD536");
  sim->Command("slot channel 1 2 value=1");
  sim->Command("slot send config sub=0 time=2024,5,17,13,45,30,250");
  ASSERT_TRUE(Ask("folder " + device + " 30000").value("ok").toBool()) << server->Output();
  auto own = ItemsWhenComplete(device, 10u + 12 + 3 + 12 + 1);
  EXPECT_EQ(own.size(), 10u + 12 + 3 + 12 + 1);
  const std::string s1 = device + ".S01-DorvaB";
  auto slot1 = Items(s1);
  ASSERT_EQ(slot1.size(), 16u) << server->Output();
  EXPECT_TRUE(slot1["DO-02"].value("value").toBool());
  // The unit's texts, read for its 37 channels per slot; the Comm-Slot
  // channels have none and show their mode name.
  ExpectNameTexts(own, 0, {{"AI", 10, 0}, {"DI", 12, 10}, {"DO", 12, 25}});
  EXPECT_EQ(own["Comm-Slot-01"].value("description").toString().toStdString(), "Comm-Slot");
  EXPECT_EQ(own["SysConnect-00"].value("description").toString().toStdString(), "System Connection");
  ExpectNameTexts(slot1, 1, {{"DO", 16, 0}});
  // Version-2 status: digital bits.
  Ask("subscribe " + s1 + ".DO-05");
  sim->Command("slot channel 1 5 value=1");
  sim->Command("slot send status slot=1 time=2024,5,17,13,46,0,0");
  WaitFor(s1 + ".DO-05", "true", "good");

  // Slot 1 gets a DorvaC: its new group shows the new module's texts.
  sim->Command("slot modules 0xD537");
  sim->Command("slot send config sub=0 time=2024,5,17,13,50,0,0");
  auto swapped = ItemsWhenComplete(device + ".S01-DorvaC", 16u + 8);
  EXPECT_EQ(swapped.size(), 16u + 8) << LogText(*sim);
  EXPECT_EQ(BrowsedCount(s1), 0u) << "the old group is gone";
  ExpectNameTexts(swapped, 1, {{"DI", 16, 0}, {"DO", 8, 16}});
}

// A modular controller behind the gateway ("DAC?" framing): each module's
// items show the texts the controller holds for its slot, and a new module
// in a slot shows its own texts, never the old module's.
TEST_F(SlotRoadTest, ModularControllerShowsEachModulesTextsAlsoAfterAModuleChange) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::string device = "SIM-Mirra";
  const std::string mac = "000DE0C00051";
  auto sim = SimProcess::Cellular("Mirra", mac, 9500, 0x6535);
  // The server reaches the controller only once the gateway has taken its
  // registration, and builds it from its one configuration message.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (sim->Command("link").find("acks=0") != std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(sim->Command("link").find("acks=0"), std::string::npos) << "the gateway never took the registration";
  // DI-A, DO-C, AI-C, AO-D in slot rows 0..3.
  sim->Command("mx modules 0x80C6 0xA0C8 0xB0C8 0xC0C9");
  sim->Command("mx device " + mac);
  sim->Command("at connect 127.0.0.1 " + std::to_string(tagPort) + " dac");
  sim->Command("mx send config sub=0 time=2024,5,17,13,45,30,250");
  ASSERT_TRUE(Ask("folder " + device + " 30000").value("ok").toBool()) << server->Output();
  auto aoD = ItemsWhenComplete(device + ".S03-AO-D", 2);
  ASSERT_EQ(aoD.size(), 2u) << server->Output();
  EXPECT_EQ(aoD["AO-01"].value("description").toString().toStdString(), "S04C01-NAME");
  auto di = Items(device + ".S00-DI-A");
  ASSERT_EQ(di.size(), 4u);
  EXPECT_EQ(di["DI-03"].value("description").toString().toStdString(), "S01C03-NAME");

  // A DO module takes slot row 3 and the AO module moves to row 4; the
  // controller holds its own name for the new module's first channel.
  sim->Command("mx modules 0x80C6 0xA0C8 0xB0C8 0xA0C6 0xC0C9");
  sim->Command("text 0x3600 " + SimProcess::Hex(std::string("FLOW-IN")));
  sim->Command("mx slot 3 module=0xA0C6 type=1 enable=3");
  sim->Command("mx slot 4 module=0xC0C9 type=31 enable=2");
  sim->Command("mx send config sub=0 time=2024,5,17,13,50,0,0");
  auto moved = ItemsWhenComplete(device + ".S04-AO-D", 1);
  ASSERT_EQ(moved.size(), 1u) << server->Output();
  EXPECT_EQ(moved["AO-01"].value("description").toString().toStdString(), "S05C01-NAME");
  auto doA = ItemsWhenComplete(device + ".S03-DO-A", 2);
  ASSERT_EQ(doA.size(), 2u) << server->Output();
  EXPECT_EQ(doA["DO-00"].value("description").toString().toStdString(), "FLOW-IN");
  EXPECT_EQ(doA["DO-01"].value("description").toString().toStdString(), "S04C01-NAME");
  EXPECT_EQ(BrowsedCount(device + ".S03-AO-D"), 0u) << "the old module's group is gone";
  EXPECT_EQ(Items(device + ".S00-DI-A")["DI-03"].value("description").toString().toStdString(), "S01C03-NAME");
}

}  // namespace
}  // namespace corvel_test
