// The road of a modular controller through the core with the real Mirra
// plug-in: the simulated controller answers on port 502 of a loopback
// address of its own, its 0xFF-framed messages (type code 21) come in
// through the framing of a connection from that address, and the OPC layer
// is the recording one. The controller is built with a group per module,
// its slot values follow its heartbeats, a module moved to another slot
// moves its group, a new module in a slot shows its own texts, and client
// writes reach the module's coils and registers.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ActiveTagFakes.h"
#include "DeviceAddress.h"
#include "DeviceRoadFixture.h"
#include "FakeToolkit.h"
#include "base/Globals.h"
#include "tree/Group.h"
#include "devices/IODevList.h"
#include "JoltaMessages.h"
#include "MirraMessages.h"
#include "tree/OpcProc.h"
#include "base/SharedDefs.h"
#include "SimProcess.h"
#include "tree/Tag.h"
#include "activetag/TagOpcWork.h"
#include "tree/TagProcessThread.h"
#include "TempHome.h"
#include "TreeTestKit.h"
#include "devices/DeviceMirra.h"
#include "activetag/SocketMsg.h"
#include "platform/HomeFolder.h"

namespace corvel_test {
namespace {

class MirraRoadTest : public DeviceRoadFixture<::testing::Test> {
 protected:
  int Feed(const std::vector<uint8_t>& bytes) { return connection->SetParam(bytes.data(), static_cast<int>(bytes.size())); }
  static std::vector<std::string> GroupNames(CDEVICE& device) {
    std::vector<std::string> names;
    for (auto& g : device.GetGroups()) names.push_back(g->GetName());
    return names;
  }
  static std::vector<std::string> TagNames(CNODE& node) {
    std::vector<std::string> names;
    for (auto& t : node.GetTags()) names.push_back(t->GetTagName());
    return names;
  }

};

TEST_F(MirraRoadTest, ControllerIsBuiltPerModuleFollowsItsSlotsAndTakesWrites) {
  std::string reason;
  const std::string address = FreeLoopbackAddress(502, reason);
  if (address.empty()) {
    if (!MaySkipForPrivilegedPort()) FAIL() << reason;
    GTEST_SKIP() << reason;
  }
  SimProcess sim("Mirra", "", address, 502);
  // DI-A, DO-C, AI-C, AO-D; packed addressing.
  sim.Command("mx modules 0x80C6 0xA0C8 0xB0C8 0xC0C9 mode=1");
  Controller ctl;
  ctl.Slot(0, 0x80C6, 0, 0x000F);
  ctl.Slot(1, 0xA0C8, 1, 0x0003, 0x0002);  // channel 1 locked
  ctl.Slot(2, 0xB0C8, 11, 0x0005);         // channels 0 and 2
  ctl.Slot(3, 0xC0C9, 31, 0x0003);
  ctl.block.values[0][1] = 1;
  ctl.block.values[2][0] = 2048;

  connection = std::make_unique<CSOCKETMSG>(list.get(), std::make_shared<FakeSender>(address));
  ASSERT_EQ(Feed(ctl.Configuration()), 1);
  JoltaHeader h;
  std::shared_ptr<CDEVICE> found;
  ASSERT_TRUE(WaitUntil([&] {
    found = list->FindDeviceByMac(h.mac);
    return found && found->m_bConfigured.load() != 0;
  }));
  auto device = std::dynamic_pointer_cast<CDEVICEMIRRA>(found);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->GetName(), "SIM-Mirra");
  EXPECT_EQ(device->GetTypeName(), "Mirra");
  EXPECT_EQ(device->m_nSeries, SERIES_MIRRA);
  EXPECT_EQ(device->GetSlotCount(), 4);
  EXPECT_EQ(GroupNames(*device), (std::vector<std::string>{"S00-DI-A", "S01-DO-C", "S02-AI-C", "S03-AO-D"}));
  EXPECT_EQ(TagNames(*device), std::vector<std::string>{"SysConnect-00"});
  CGROUP* di = device->FindGroupBySlot(0);
  CGROUP* dout = device->FindGroupBySlot(1);
  CGROUP* ai = device->FindGroupBySlot(2);
  CGROUP* ao = device->FindGroupBySlot(3);
  ASSERT_TRUE(di && dout && ai && ao);
  EXPECT_EQ(di->m_nSlotID, 0x80C6);
  EXPECT_EQ(TagNames(*di), (std::vector<std::string>{"DI-00", "DI-01", "DI-02", "DI-03"}));
  EXPECT_EQ(TagNames(*ai), (std::vector<std::string>{"AI-00", "AI-02"}));
  // Texts from the module's window in the controller.
  CTAG* di1 = di->FindTagByName("DI-01");
  ASSERT_NE(di1, nullptr);
  EXPECT_EQ(di1->GetDescription(), "S01C01-NAME");
  EXPECT_EQ(di1->GetRawValue(), 1);
  EXPECT_EQ(di1->m_nTagID, 1001);
  EXPECT_EQ(di1->m_nSlotNo, 0);
  EXPECT_EQ(device->GetAliasLogicOn(1, 3), "S02C03-ON");
  CTAG* do1 = dout->FindTagByName("DO-01");
  ASSERT_NE(do1, nullptr);
  EXPECT_EQ(do1->m_nAccessRight, 0) << "locked";
  EXPECT_EQ(dout->FindTagByName("DO-00")->m_nAccessRight, 1);
  // AI-C 2048 by its module's range: 4..20 mA over 12 bits.
  CTAG* ai0 = ai->FindTagByName("AI-00");
  ASSERT_NE(ai0, nullptr);
  OwnedVariant v;
  ai0->GetValue(v.v);
  EXPECT_NEAR(v.v.dblVal, 12.001, 1e-9);

  // A heartbeat with the values of slot 2 updates that group only.
  ctl.block.values[2][2] = 4095;
  ctl.block.values[0][1] = 0;  // not sent: slot 0 is not in the message
  ASSERT_EQ(Feed(ctl.SlotValues(2)), 1);
  CTAG* ai2 = ai->FindTagByName("AI-02");
  ASSERT_NE(ai2, nullptr);
  // The worker stores the slot's values in the device after its tags.
  ASSERT_TRUE(WaitUntil([&] { return device->GetConfig().values[2][2] == 4095u; }));
  int32_t raw2 = 0;
  OwnedVariant v2;
  ai2->GetRawAndValue(raw2, v2.v);
  EXPECT_EQ(raw2, 4095);
  EXPECT_NEAR(v2.v.dblVal, 20.0, 1e-9);
  EXPECT_EQ(di1->GetRawValue(), 1);

  // Writes: DO-C channel 0 is coil 0 in packed mode (slot 1 is a DI module),
  // AO-D channel 1 holding register 1; -5 V is -1024.
  sim.ClearLog();
  CTAG* do0 = dout->FindTagByName("DO-00");
  EXPECT_EQ(FakeToolkit::Instance().CallWrite(do0->GetItemHandle(), OwnedVariant::Bool(true).v), 0u);
  CTAG* ao1 = ao->FindTagByName("AO-01");
  ASSERT_NE(ao1, nullptr);
  OwnedVariant minus5;
  minus5.v.vt = VT_R8;
  minus5.v.dblVal = -5.0;
  EXPECT_EQ(FakeToolkit::Instance().CallWrite(ao1->GetItemHandle(), minus5.v), 0u);
  EXPECT_EQ(sim.Words("get coils 0 1")[0], "1");
  EXPECT_EQ(sim.Words("get holding 1 1")[0], std::to_string(0xFC00));

  // The AO module moves from slot 3 to slot 4 and a DO module takes slot 3:
  // group 3 goes, groups 3 and 4 come with fresh tags that carry their new
  // modules' texts; the slots before stay as they were. The controller names
  // the new module's first channel itself.
  EXPECT_EQ(ao1->GetDescription(), "S04C01-NAME");
  sim.Command("mx modules 0x80C6 0xA0C8 0xB0C8 0xA0C6 0xC0C9 mode=1");
  sim.Command("text 0x3600 " + SimProcess::Hex(std::string("FLOW-IN")));
  ctl.Slot(3, 0xA0C6, 1, 0x0003);
  ctl.Slot(4, 0xC0C9, 31, 0x0002);
  const OpcItemHandle oldAo = ao1->GetItemHandle();
  ASSERT_NE(oldAo, 0u);
  ASSERT_EQ(Feed(ctl.Configuration()), 1);
  // The worker stores the block once its groups and tags follow it.
  ASSERT_TRUE(WaitUntil([&] { return device->GetConfig().moduleIds[4] == 0xC0C9; }));
  EXPECT_EQ(GroupNames(*device),
            (std::vector<std::string>{"S00-DI-A", "S01-DO-C", "S02-AI-C", "S03-DO-A", "S04-AO-D"}));
  EXPECT_EQ(device->FindGroupBySlot(0), di);
  EXPECT_EQ(di1->GetDescription(), "S01C01-NAME");
  // The old module's item is gone with its group.
  EXPECT_FALSE(FakeToolkit::Instance().HasItem(oldAo));
  EXPECT_EQ(FakeToolkit::Instance().FindItem("SIM-Mirra.S03-AO-D.AO-01"), 0u);
  CGROUP* doA = device->FindGroupBySlot(3);
  CGROUP* aoD = device->FindGroupBySlot(4);
  ASSERT_TRUE(doA && aoD);
  EXPECT_EQ(TagNames(*aoD), std::vector<std::string>{"AO-01"});
  EXPECT_EQ(TagNames(*doA), (std::vector<std::string>{"DO-00", "DO-01"}));
  // Descriptions, on the tags and on their items, and logic texts.
  struct Text {
    CGROUP* group;
    const char* tag;
    const char* item;
    const char* description;
  };
  const Text texts[] = {{doA, "DO-00", "SIM-Mirra.S03-DO-A.DO-00", "FLOW-IN"},
                        {doA, "DO-01", "SIM-Mirra.S03-DO-A.DO-01", "S04C01-NAME"},
                        {aoD, "AO-01", "SIM-Mirra.S04-AO-D.AO-01", "S05C01-NAME"}};
  for (const Text& t : texts) {
    SCOPED_TRACE(t.item);
    CTAG* tag = t.group->FindTagByName(t.tag);
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(tag->GetDescription(), t.description);
    const OpcItemHandle item = FakeToolkit::Instance().FindItem(t.item);
    ASSERT_NE(item, 0u);
    EXPECT_EQ(FakeToolkit::Instance().Item(item).properties.at(OPC_PROP_DESC).v.bstrVal, std::string(t.description));
  }
  EXPECT_EQ(device->GetAliasLogicOn(3, 1), "S04C01-ON");
  EXPECT_EQ(device->GetAliasLogicOff(3, 1), "S04C01-OFF");
  EXPECT_EQ(device->GetAliasLogicOn(4, 1), "") << "an AO module has no logic texts";

  // An empty slot 1 empties every slot after it.
  ctl.Slot(1, 0, 0, 0);
  ASSERT_EQ(Feed(ctl.Configuration()), 1);
  auto laterSlotsEmpty = [&] {
    const MirraConfigBlock stored = device->GetConfig();
    for (int s = 1; s < 16; ++s)
      if (stored.moduleIds[s] != 0) return false;
    return true;
  };
  ASSERT_TRUE(WaitUntil(laterSlotsEmpty));
  EXPECT_EQ(GroupNames(*device), std::vector<std::string>{"S00-DI-A"});
}

}  // namespace
}  // namespace corvel_test
