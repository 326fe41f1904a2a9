// The modular controller's worker on the test plug-in: a slot channel's raw
// value and the value the plug-in converts it to change together, and a
// client's write to a module's output sends the client's value although a
// report of the same channel comes in while the write connects.

#include <gtest/gtest.h>

#include <future>

#include "ClientWrites.h"
#include "Gate.h"
#include "JoltaFixture.h"
#include "MirraMessages.h"
#include "TreeTestKit.h"
#include "devices/DeviceMirra.h"
#include "tree/OpcProc.h"

namespace corvel_test {
namespace {

constexpr uint16_t kAiModule = 0xB0C8;  // AI-C
constexpr uint16_t kDoModule = 0xA0C8;  // DO-C

class MirraWorkerTest : public JoltaTest {
 protected:
  void SetUp() override {
    JoltaTest::SetUp();
    UseOpcCallbacks();
  }

  void Send(CDEVICEMIRRA& device, const std::vector<uint8_t>& message) { device.OnReceive(message, PROTOCOL_FF); }

  // The channel tag of a slot row once the worker holds raw as reported for
  // it and its item takes writes; null when that does not come.
  std::shared_ptr<CTAG> SlotTag(CDEVICEMIRRA& device, int row, const std::string& name, uint32_t raw) {
    std::shared_ptr<CTAG> found;
    WaitUntil([&] {
      CGROUP* group = device.FindGroupBySlot(row);
      if (group == nullptr) return false;
      for (auto& tag : group->GetTags())
        if (tag->GetTagName() == name) found = tag;
      return found && TakesWrites(*found) && found->HoldsReportedRaw(static_cast<int32_t>(raw));
    });
    return found;
  }

  static OwnedVariant Pair(const CTAG& tag, int32_t& raw) {
    OwnedVariant v;
    tag.GetRawAndValue(raw, v.v);
    return v;
  }

  Controller ctl;
};

// While the plug-in converts a slot's new raw value, a reader still finds
// the old raw value beside the old value.
TEST_F(MirraWorkerTest, ASlotValueAndItsConversionChangeTogether) {
  auto device = AddMirra("ctl");
  ASSERT_TRUE(device);
  ctl.Slot(0, kAiModule, 16, 0x0001);  // a scaled input: value = raw / 2
  ctl.block.values[0][0] = 300;
  Send(*device, ctl.Configuration());
  auto input = SlotTag(*device, 0, "AI-00", 300);
  ASSERT_TRUE(input);
  int32_t raw = 0;
  EXPECT_FLOAT_EQ(Pair(*input, raw).v.fltVal, 150.0f);

  auto conversion = std::make_shared<Gate>();
  {
    std::lock_guard lock(PluginScript().mutex);
    PluginScript().onCall = [conversion](const std::string& name) {
      if (name == "DEV_Raw2Value") conversion->Wait();
    };
  }
  ctl.block.values[0][0] = 301;
  Send(*device, ctl.SlotValues(0));
  const bool held = conversion->WaitEntered();
  OwnedVariant during = Pair(*input, raw);
  conversion->Open();
  ASSERT_TRUE(held);
  EXPECT_EQ(raw, 300);
  EXPECT_FLOAT_EQ(during.v.fltVal, 150.0f);

  ASSERT_TRUE(WaitUntil([&] { return Pair(*input, raw), raw == 301; }));
  EXPECT_FLOAT_EQ(Pair(*input, raw).v.fltVal, 150.5f);
}

// A pulse on a module's output: off, then on at once. The controller's
// report of the "off" arrives while the "on" connects; the module is still
// sent "on", and the tag shows it once the write has gone out. The
// controller's next report then stands whatever it holds.
TEST_F(MirraWorkerTest, AReportDuringAWritesConnectDoesNotChangeTheValueSent) {
  auto device = AddMirra("ctl");
  ASSERT_TRUE(device);
  ctl.Slot(0, kDoModule, 1, 0x0003);
  ctl.block.values[0][1] = 1;
  Send(*device, ctl.Configuration());
  auto output = SlotTag(*device, 0, "DO-01", 1);
  ASSERT_TRUE(output);
  ASSERT_EQ(ClientWrite(output->GetItemHandle(), OwnedVariant::Bool(false).v), 0u);

  auto connecting = std::make_shared<Gate>();
  HoldClientWriteConnects(connecting);
  PluginScript().ClearCalls();
  auto write = std::async(std::launch::async,
                          [&] { return ClientWrite(output->GetItemHandle(), OwnedVariant::Bool(true).v); });
  const bool held = connecting->WaitEntered();
  ctl.block.values[0][1] = 0;
  if (held) Send(*device, ctl.SlotValues(0));
  const bool reported = held && WaitUntil([&] { return device->GetConfig().values[0][1] == 0u; });
  connecting->Open();
  ASSERT_TRUE(held);
  ASSERT_TRUE(reported);
  ASSERT_EQ(write.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(write.get(), 0u);
  EXPECT_EQ(LastValueSent(), "bool:1");
  EXPECT_NE(Value(*output).v.boolVal, 0);
  EXPECT_NE(LastUpdate(*output).value.v.boolVal, 0);
  ReleaseClientWrites();

  // The controller's logic switches the output off again.
  Send(*device, ctl.SlotValues(0));
  EXPECT_TRUE(WaitUntil([&] { return Value(*output).v.boolVal == 0; }));
  EXPECT_EQ(LastUpdate(*output).value.v.boolVal, 0);
}

}  // namespace
}  // namespace corvel_test
