// The whole road of cellular devices: the CORVELOPC executable in a
// temporary home with its real plug-ins; a simulated Dorva device (old
// generation, "DAC?" framing) and a simulated Pardo device (plain framing)
// register on the gateway slave port 9500 and push their configuration,
// status and heartbeat messages to the active-tag port; the server builds
// them through their plug-ins, which reach the devices only through the
// gateway; a node-opcua client browses their items, follows values and
// qualities and writes an output, which arrives at the device with the
// raised code (Dorva) or the standard one (Pardo). Binds the fixed ports
// 9500 and 9300: runs one at a time with the other program tests.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "ProgramRoadFixture.h"
#include "SimProcess.h"

namespace gateway_test {
namespace {

using corvel_test::NodeClient;
using corvel_test::SimProcess;
using namespace std::chrono_literals;

struct CellularCase {
  const char* model;
  const char* macHex;
  uint16_t productId;
  const char* framing;
  int inputs, outputs;
  int writeFunction;  // the code of a single coil write as this model's plug-in sends it
};

constexpr CellularCase kDorva{"DorvaC", "000DE0D00001", 0xD537, "dac", 16, 8, 105};
constexpr CellularCase kPardo{"PardoA", "000DE0900001", 0x9535, "plain", 12, 12, 5};

class GatewayRoadTest : public corvel_test::ProgramRoadTest {
 protected:
  GatewayRoadTest() : ProgramRoadTest({.requestTimeoutMs = 3000, .showLog = true}) {}

  // The device registers on 9500, then pushes its configuration (channel 3
  // on, heartbeat interval 2 s: a "DAC?" device counts it in the unit of
  // its heartbeat unit register, seconds here) and beats from then on, as a
  // device does: however long the build takes, it stays good.
  std::unique_ptr<SimProcess> Device(const CellularCase& c) {
    auto sim = SimProcess::Cellular(c.model, c.macHex, 9500, c.productId);
    // A device pushes its configuration once the gateway acknowledged its
    // registration (the plug-in reaches it only through that link).
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (sim->Command("link").find("acks=0") != std::string::npos && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sim->Command("link").find("acks=0"), std::string::npos) << "the gateway never acknowledged " << c.model;
    sim->Command("heartunit 1");
    sim->Command(std::string("at device ") + c.model + " " + c.macHex);
    sim->Command("at channel 3 value=1");
    sim->Command("at connect 127.0.0.1 " + std::to_string(tagPort) + " " + c.framing);
    sim->Command("at send config sub=2 time=2024,5,17,13,45,30,250");
    sim->Command("at heartbeat 500");
    return sim;
  }

  // The simulator got a write of coil 1 "on" with the function code.
  static bool GotCoilWrite(SimProcess& sim, int function) {
    for (const auto& request : sim.Log())
      if (request.function == function && request.address == 1 && request.quantity == 0xFF00) return true;
    return false;
  }
};

TEST_F(GatewayRoadTest, CellularDevicesAreBuiltFollowedSupervisedAndWrittenThroughTheGateway) {
  StartServer();
  auto dorva = Device(kDorva);
  auto pardo = Device(kPardo);

  for (const auto& [c, sim] : {std::pair{kDorva, dorva.get()}, std::pair{kPardo, pardo.get()}}) {
    const std::string name = std::string("SIM-") + c.model;
    SCOPED_TRACE(name);
    ASSERT_TRUE(Ask("folder " + name + " 60000").value("ok").toBool()) << server->Output();
    // Names and texts came from the device's registers, through the gateway.
    // The folder comes with the first items; the others follow as they are made.
    const size_t expected = static_cast<size_t>(c.inputs + c.outputs + 1);
    auto items = ItemsWhenComplete(name, expected);
    EXPECT_EQ(items.size(), expected);
    EXPECT_EQ(items["DI-03"].value("description").toString().toStdString(), "I03-NAME");
    EXPECT_EQ(items["DO-01"].value("description").toString().toStdString(), "O01-NAME");
    EXPECT_EQ(items["DO-01"].value("accessLevel").toInt(), 3);
    EXPECT_TRUE(items["DI-03"].value("value").toBool());
    EXPECT_FALSE(items["DI-04"].value("value").toBool());
    EXPECT_EQ(items["DI-03"].value("status").toString().toStdString(), "Good");
    EXPECT_TRUE(items["SysConnect-00"].value("value").toBool());

    // A status message: the value follows.
    Ask("subscribe " + name + ".DI-04 " + name + ".DI-03 " + name + ".SysConnect-00");
    // No heartbeat in between: its channel block would bring the value first.
    sim->Command("at heartbeat off");
    sim->Command("at channel 4 value=1");
    sim->Command("at send status time=2024,5,17,13,46,0,500");
    sim->Command("at heartbeat 500");
    WaitFor(name + ".DI-04", "true", "good");

    // A client switches output 1 on: the device gets the write through the
    // gateway, with its model's code.
    sim->ClearLog();
    EXPECT_EQ(Ask("write " + name + ".DO-01 true").value("status").toString().toStdString(), "Good");
    EXPECT_TRUE(GotCoilWrite(*sim, c.writeFunction)) << server->Output();
  }

  // Heartbeats keep the devices good; when the Dorva device's stay away it
  // goes bad, and its gateway connection is closed with it.
  dorva->Command("at heartbeat off");
  WaitFor("SIM-DorvaC.DI-03", "null", "bad");  // a Bad status carries no value
  WaitFor("SIM-DorvaC.SysConnect-00", "false", "good");
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (dorva->Command("link").rfind("down", 0) != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(dorva->Command("link").substr(0, 4), "down");
  // The device comes back on both connections: good again.
  dorva->Command("connect");
  while (dorva->Command("link").find("acks=2") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  dorva->Command("at heartbeat 500");
  WaitFor("SIM-DorvaC.DI-03", "true", "good");
  WaitFor("SIM-DorvaC.SysConnect-00", "true", "good");
  // The Pardo device, beating all along, stayed good.
  const QJsonObject pardoInput = Ask("read SIM-PardoA.DI-04");
  EXPECT_TRUE(pardoInput.value("good").toBool()) << NodeClient::ToText(pardoInput);
  EXPECT_TRUE(pardoInput.value("value").toBool());
  dorva->Command("at heartbeat off");
  pardo->Command("at heartbeat off");
}

}  // namespace
}  // namespace gateway_test
