// A client's write to an output and the device's reports of the same output,
// through the workers of the active-tag series on the test plug-in. After a
// write the device took, the item shows the newer of the written value and
// the reports, by when the server learned each: a report the server read
// while the device's answer to the write was on its way stands (the device
// may have put the output back since), and a report read before the write
// went out that the worker applies only after the write's store does not
// undo the write. Each road a report takes is covered: the channel block of
// a device reached directly, the "DAC?" status change of a cellular device
// (its plug-in reaches it through the gateway) and the slot values of the
// modular controller.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "ClientWrites.h"
#include "Gate.h"
#include "JoltaFixture.h"
#include "MirraMessages.h"
#include "TreeTestKit.h"
#include "devices/DeviceMirra.h"
#include "platform/TimeUtil.h"
#include "tree/OpcProc.h"

namespace corvel_test {
namespace {

constexpr uint16_t kOutputModule = 0xA0C8;  // DO-C
constexpr int kOutputChannel = 21;          // DO-01 of the test plug-in's layout

class ReportAndWriteTest : public JoltaTest {
 protected:
  void SetUp() override {
    JoltaTest::SetUp();
    UseOpcCallbacks();
  }

  // One road of a device's reports: its device, and its report of the
  // output with the second its clock gives.
  struct Road {
    const char* name;
    std::function<std::shared_ptr<CDEVICE>(ReportAndWriteTest&, int n)> make;
    std::function<void(ReportAndWriteTest&, CDEVICE&, bool on, uint8_t second)> report;
    // Where the output's tag lives: the device, or its slot group 0.
    bool inSlotGroup;
  };

  static JoltaHeader Header(uint8_t msgType, uint8_t second) {
    JoltaHeader h = From(msgType);
    h.second = second;
    return h;
  }

  static JoltaChannels Output(bool on) {
    auto ch = JoltaChannels::Sized(32);
    ch.Channel(kOutputChannel, 1, true, on ? 1 : 0);
    return ch;
  }

  static const uint8_t* Mac(int n) {
    static uint8_t macs[8][6];
    uint8_t* mac = macs[n % 8];
    const uint8_t bytes[6] = {0, 1, 2, 3, 5, static_cast<uint8_t>(n)};
    std::copy(bytes, bytes + 6, mac);
    return mac;
  }

  static std::vector<Road> Roads() {
    return {
        {"direct",
         [](ReportAndWriteTest& t, int n) {
           return t.AddJolta("direct" + std::to_string(n), PROTOCOL_PLAIN, "JoltaTest", Mac(n));
         },
         [](ReportAndWriteTest&, CDEVICE& device, bool on, uint8_t second) {
           device.OnReceive(MakeJoltaPlain(Header(kMsgUpdateStatus, second), Output(on)), PROTOCOL_PLAIN);
         },
         false},
        {"cellular",
         [](ReportAndWriteTest& t, int n) -> std::shared_ptr<CDEVICE> {
           auto device = t.AddJolta("cell" + std::to_string(n), PROTOCOL_DAC, "JoltaTest", Mac(n));
           if (device)
             device->OnReceive(MakeJoltaDac(0x0102, 0x9536, Header(kMsgUpdateConfig, 0), ChannelBlock(Output(false))),
                               PROTOCOL_DAC);
           return device;
         },
         [](ReportAndWriteTest&, CDEVICE& device, bool on, uint8_t second) {
           const uint64_t digital = on ? uint64_t{1} << kOutputChannel : 0;
           device.OnReceive(
               MakeJoltaDac(0x0102, 0x9536, Header(kMsgUpdateStatus, second), DacStatusPayload({}, digital, 32)),
               PROTOCOL_DAC);
         },
         false},
        {"modular controller",
         [](ReportAndWriteTest& t, int n) -> std::shared_ptr<CDEVICE> {
           auto device = t.AddMirra("ctl" + std::to_string(n), Mac(n));
           if (!device) return nullptr;
           t.ctl = Controller{};
           t.ctl.Slot(0, kOutputModule, 1, 0x0003);
           device->OnReceive(t.ctl.Configuration(), PROTOCOL_FF);
           return device;
         },
         [](ReportAndWriteTest& t, CDEVICE& device, bool on, uint8_t second) {
           t.ctl.block.values[0][1] = on ? 1 : 0;
           t.ctl.second = second;
           device.OnReceive(t.ctl.SlotValues(0), PROTOCOL_FF);
         },
         true},
    };
  }

  // DO-01 of the road's device once the worker has applied a report of it
  // off and its item takes writes; null when that does not come.
  std::shared_ptr<CTAG> OutputOff(const Road& road, CDEVICE& device) {
    road.report(*this, device, false, 10);
    std::shared_ptr<CTAG> found;
    WaitUntil([&] {
      CNODE* node = road.inSlotGroup ? static_cast<CNODE*>(device.FindGroupBySlot(0)) : &device;
      if (node == nullptr) return false;
      for (auto& tag : node->GetTags())
        if (tag->GetTagName() == "DO-01") found = tag;
      return found && TakesWrites(*found) && found->HoldsReportedRaw(0);
    });
    return found;
  }

  static uint32_t WriteOn(const CTAG& tag) { return ClientWrite(tag.GetItemHandle(), OwnedVariant::Bool(true).v); }

  // Every message queued so far has been applied.
  static bool WorkerIdle(CDEVICE& device) {
    std::lock_guard lock(device.GetQueueMutex());
    return device.GetWorker()->QueuedCount() == 0;
  }

  // The test plug-in's clock, as a write's time stamp.
  static FILETIME DeviceClock() {
    const uint16_t* c = PluginScript().clock;
    SYSTEMTIME st{c[0], c[1], 0, c[2], c[3], c[4], c[5], 0};
    FILETIME ft{};
    platform::SystemTimeToFileTime(st, ft);
    return ft;
  }

  static uint64_t Ticks(const FILETIME& t) { return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

  Controller ctl;
};

// The device's logic puts the output back while the answer to the write is
// on its way: it reports the output on, then off again. The item ends with
// that last report's value and time, and the client is answered Good.
TEST_F(ReportAndWriteTest, AReportReadWhileTheWritesAnswerIsOnItsWayStands) {
  int n = 0;
  for (const Road& road : Roads()) {
    SCOPED_TRACE(road.name);
    auto device = road.make(*this, ++n);
    ASSERT_TRUE(device);
    auto output = OutputOff(road, *device);
    ASSERT_TRUE(output);

    auto answer = std::make_shared<Gate>();
    HoldClientWritesIn("DEV_SetTagValue", answer);
    auto write = std::async(std::launch::async, [&] { return WriteOn(*output); });
    const bool held = answer->WaitEntered();
    ToolkitCall putBack;
    if (held) {
      road.report(*this, *device, true, 40);
      road.report(*this, *device, false, 41);
      WaitUntil([&] { return WorkerIdle(*device); });
      putBack = LastUpdate(*output);
    }
    answer->Open();
    ASSERT_TRUE(held);
    ASSERT_EQ(write.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(write.get(), 0u);
    ReleaseClientWrites();

    EXPECT_EQ(LastValueSent(), "bool:1");
    EXPECT_EQ(putBack.value.v.boolVal, 0);
    EXPECT_EQ(Value(*output).v.boolVal, 0);
    const ToolkitCall last = LastUpdate(*output);
    EXPECT_EQ(last.value.v.boolVal, 0);
    EXPECT_EQ(Ticks(last.time), Ticks(putBack.time));
    EXPECT_NE(Ticks(last.time), Ticks(DeviceClock()));
    list->DeleteDevice(device.get());
  }
}

// A report the server read before the write went out still waits in the
// worker (held here on the device's process lock) when the write is stored:
// applied afterwards, it leaves the written value, with the device's clock.
// Without any report the item shows the written value the same way.
TEST_F(ReportAndWriteTest, AReportReadBeforeTheWriteWentOutDoesNotUndoIt) {
  int n = 0;
  for (const Road& road : Roads())
    for (const bool queuedReport : {true, false}) {
      SCOPED_TRACE(std::string(road.name) + (queuedReport ? ", report queued" : ", no report"));
      auto device = road.make(*this, ++n);
      ASSERT_TRUE(device);
      auto output = OutputOff(road, *device);
      ASSERT_TRUE(output);
      ASSERT_TRUE(WaitUntil([&] { return WorkerIdle(*device); }));

      {
        std::unique_lock worker(device->GetProcessMutex());
        if (queuedReport) road.report(*this, *device, false, 20);
        EXPECT_EQ(WriteOn(*output), 0u);
      }
      ASSERT_TRUE(WaitUntil([&] { return WorkerIdle(*device); }));

      EXPECT_NE(Value(*output).v.boolVal, 0);
      const ToolkitCall last = LastUpdate(*output);
      EXPECT_NE(last.value.v.boolVal, 0);
      EXPECT_EQ(Ticks(last.time), Ticks(DeviceClock()));

      // The device's next report stands again, whatever it holds.
      road.report(*this, *device, false, 50);
      EXPECT_TRUE(WaitUntil([&] { return Value(*output).v.boolVal == 0; }));
      list->DeleteDevice(device.get());
    }
}

}  // namespace
}  // namespace corvel_test
