// The road of an active-tag series device through the core with the real
// plug-ins: the device simulator answers the plug-in's Modbus requests on
// its own loopback address at port 502, its messages come in through the
// framing of a connection from that address, and the OPC layer is the
// recording one. The device is built with its name and texts from the
// simulator, its values follow its messages, and a client write reaches
// the simulator.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ActiveTagFakes.h"
#include "DeviceAddress.h"
#include "DeviceRoadFixture.h"
#include "FakeToolkit.h"
#include "base/Globals.h"
#include "devices/IODevList.h"
#include "JoltaMessages.h"
#include "tree/OpcProc.h"
#include "base/SharedDefs.h"
#include "SimProcess.h"
#include "tree/Tag.h"
#include "tree/TagProcessThread.h"
#include "TempHome.h"
#include "TreeTestKit.h"
#include "devices/DeviceJolta.h"
#include "activetag/SocketMsg.h"
#include "platform/HomeFolder.h"
#include "platform/TimeUtil.h"

namespace corvel_test {
namespace {

// The shipped ini, with the one 0xFF code reached directly (21, the modular
// controller's) given to JoltaB.
std::string ShippedIniForTests() {
  std::string ini = ShippedIniWithTestPlugins();
  const std::string directFF = "\n21=Mirra\n";
  const size_t at = ini.find(directFF);
  if (at != std::string::npos) ini.replace(at, directFF.size(), "\n21=JoltaB\n");
  return ini;
}

struct RoadCase {
  const char* name;
  const char* model;
  int framing;
  uint8_t typeCode;
  int channels;
};

class JoltaRoadTest : public DeviceRoadFixture<::testing::TestWithParam<RoadCase>> {
 protected:
  std::string Ini() override { return ShippedIniForTests(); }
};

TEST_P(JoltaRoadTest, DeviceIsBuiltFromItsConfigurationFollowsItsStatusAndTakesWrites) {
  const RoadCase& c = GetParam();
  std::string reason;
  const std::string address = FreeLoopbackAddress(502, reason);
  if (address.empty()) {
    if (!MaySkipForPrivilegedPort()) FAIL() << reason;
    GTEST_SKIP() << reason;
  }
  SimProcess sim(c.model, "", address, 502);
  const std::string serverName = std::string("SIM-") + c.model;

  auto sender = std::make_shared<FakeSender>(address);
  connection = std::make_unique<CSOCKETMSG>(list.get(), sender);
  JoltaHeader h;
  h.typeCode = c.typeCode;
  h.msgType = kMsgUpdateConfig;
  auto ch = JoltaChannels::Sized(static_cast<size_t>(c.channels));
  const int firstOutput = 12;
  for (int i = 0; i < c.channels; ++i) ch.Channel(i, i < firstOutput ? 0 : 1, true, 0);
  ch.Channel(2, 0, true, 1);
  auto frame = [&](const JoltaHeader& header) {
    return c.framing == kFramingFF ? MakeJoltaFF(header, ch) : MakeJoltaPlain(header, ch);
  };
  auto feed = [&](const std::vector<uint8_t>& bytes) {
    return connection->SetParam(bytes.data(), static_cast<int>(bytes.size()));
  };
  ASSERT_EQ(feed(frame(h)), 1);

  std::shared_ptr<CDEVICE> device;
  ASSERT_TRUE(WaitUntil([&] {
    device = list->FindDeviceByMac(h.mac);
    return device && device->m_bConfigured.load() != 0;
  }));
  EXPECT_EQ(device->GetName(), serverName);
  EXPECT_EQ(device->GetConnStr(), address);
  EXPECT_EQ(device->GetTypeName(), c.model);
  EXPECT_EQ(device->GetTagCount(), c.channels + 1);
  // Texts from the simulator's text registers.
  CTAG* input = device->FindTagByName("DI-02");
  ASSERT_NE(input, nullptr);
  EXPECT_EQ(input->GetDescription(), "I02-NAME");
  CTAG* output = device->FindTagByName("DO-01");
  ASSERT_NE(output, nullptr);
  EXPECT_EQ(output->GetDescription(), "O01-NAME");
  EXPECT_EQ(output->m_nAccessRight, 1);
  EXPECT_NE(FakeToolkit::Instance().FindItem(serverName + ".SysConnect-00"), 0u);

  // A status message: the changed input is published with the device's
  // time, shifted to UTC by the zone the simulator reported (index 22).
  ch.Channel(2, 0, true, 0);
  h.msgType = kMsgUpdateStatus;
  h.hour = 14;  // an hour after the configuration
  ASSERT_EQ(feed(frame(h)), 1);
  ASSERT_TRUE(WaitUntil([&] { return input->GetRawValue() == 0; }));
  // The worker posts the publication right after it stored the value.
  ToolkitCall last;
  bool published = false;
  ASSERT_TRUE(WaitUntil([&] {
    for (auto& call : FlushPublication())
      if (call.handle == input->GetItemHandle() && call.value.v.boolVal == 0) {
        last = call;
        published = true;
      }
    return published;
  }));
  SYSTEMTIME local{h.year, h.month, 0, h.day, h.hour, h.minute, h.second, h.milliseconds};
  AddMinutesToSystemTime(local, -TimeZoneIndexToMinutes(22));
  FILETIME expected{};
  ASSERT_TRUE(platform::SystemTimeToFileTime(local, expected));
  EXPECT_EQ(last.time.dwLowDateTime, expected.dwLowDateTime);
  EXPECT_EQ(last.time.dwHighDateTime, expected.dwHighDateTime);
  EXPECT_EQ(last.value.v.boolVal, 0);

  // A client switches output 1 on: the simulator gets a write of coil 1.
  sim.ClearLog();
  EXPECT_EQ(FakeToolkit::Instance().CallWrite(output->GetItemHandle(), OwnedVariant::Bool(true).v), 0u);
  bool written = false;
  for (const auto& request : sim.Log())
    written = written || (request.function == 5 && request.address == 1 && request.quantity == 0xFF00);
  EXPECT_TRUE(written);
}

INSTANTIATE_TEST_SUITE_P(Framings, JoltaRoadTest,
                         ::testing::Values(RoadCase{"Plain", "JoltaA", kFramingPlain, 1, 20},
                                           RoadCase{"FF", "JoltaB", kFramingFF, 21, 24}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvel_test
