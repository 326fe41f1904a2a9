// A client's write to an output and the device's reports of the same output,
// through the workers of the active-tag series on the test plug-in. After a
// write the device took, the item shows the newer of the written value and
// the reports, by when the server learned each: a report the server read
// while the device's answer to the write was on its way stands (the device
// may have put the output back since), and a report read before the write
// went out that the worker applies only after the write's store does not
// undo the write, nor anything the device keeps beside its tags. Each road a
// report takes is covered, for a digital output and, where the road treats
// it otherwise, an analog one: the channel block of a device reached
// directly, the "DAC?" status change of a cellular device (its plug-in
// reaches it through the gateway), the slot values, configuration block and
// "DAC?" status change of the modular controller, and the configuration and
// status messages of a slot-series unit in both "DAC?" versions.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <mutex>
#include <string>

#include "ClientWrites.h"
#include "Gate.h"
#include "JoltaFixture.h"
#include "MirraMessages.h"
#include "SlotMessages.h"
#include "TreeTestKit.h"
#include "devices/DeviceMirra.h"
#include "devices/DeviceSlotPardo.h"
#include "platform/TimeUtil.h"
#include "tree/OpcProc.h"

namespace corvel_test {
namespace {

constexpr uint8_t kAnalogOutputType = 40;  // a 32-bit output without scaling
constexpr uint8_t kSlotStatusType = 205;
constexpr int kFirstOutputChannel = 20;           // output 0 of the test plug-in's layout
constexpr uint16_t kControllerDoModule = 0xA0C8;  // DO-C
constexpr uint16_t kControllerAoModule = 0xC0CB;  // AO-F
constexpr uint16_t kSlotUnitId = 0x102;           // the unit's own I/O in slot 0
constexpr uint16_t kSlotModule = 0xD536;          // slot 1
// Slot 0's status channel of slot 1: tag 9001, set while slot 1 holds its
// module.
constexpr int kSlotStatusChannel = 15;
constexpr int kSlotStatusTag = 9001;
// A digital output of slot 1's module, in slot 1's group.
constexpr int kSlotGroupChannel = 0;
// Another channel type of a digital output, numbered as the output's own.
constexpr uint8_t kOtherDoType = 5;

// An output of a road's device: its tag, its channel (among the device's
// outputs, in the controller's slot 0 or in the unit's slot 0) and type, the
// raw values the device reports for off and on, and the value a client
// writes for on as the test plug-in shows it sent.
struct Output {
  const char* tag;
  int channel;
  uint8_t type;
  bool digital;
  uint32_t off;
  uint32_t on;
  const char* sent;

  OwnedVariant OnValue() const {
    return digital ? OwnedVariant::Bool(true) : OwnedVariant::I4(static_cast<int32_t>(on));
  }
  // Whether value is the tag's value of raw.
  bool Shows(const VARIANT& value, uint32_t raw) const {
    if (digital) return value.vt == VT_BOOL && (value.boolVal != 0) == (raw != 0);
    return value.vt == VT_I4 && static_cast<uint32_t>(value.lVal) == raw;
  }
};

const Output kDigital{"DO-01", 1, 1, true, 0, 1, "bool:1"};
const Output kAnalog{"AO-02", 2, kAnalogOutputType, false, 300, 700, "700"};

class ReportAndWriteTest : public JoltaTest {
 protected:
  void SetUp() override {
    JoltaTest::SetUp();
    {
      std::lock_guard lock(PluginScript().mutex);
      PluginScript().chTypes[kAnalogOutputType] = ChTypeRow(kAnalogOutputType, "AO", "AO", 6000, 2, true);
      PluginScript().chTypes[kSlotStatusType] = ChTypeRow(kSlotStatusType, "ST", "Status", 9000, 0, false);
      PluginScript().chTypes[kOtherDoType] = ChTypeRow(kOtherDoType, "DO", "DO-S", 2000, 0, true);
    }
    UseOpcCallbacks();
  }

  // One road of a device's reports of its output.
  struct Road {
    std::string name;
    const Output* output;
    // The device, its output reported off.
    std::function<std::shared_ptr<CDEVICE>(ReportAndWriteTest&, int n)> make;
    // A report of the output with the second its clock gives.
    std::function<void(ReportAndWriteTest&, CDEVICE&, uint32_t raw, uint8_t second)> report;
    // Where the output's tag lives: the device, or its slot group 0.
    bool inSlotGroup = false;
    // What the device itself keeps of the output's raw value.
    std::function<uint32_t(CDEVICE&)> kept;
    // The device has slot 0's status tag of slot 1 (the slot series).
    bool slotStatus = false;
    // Makes the device's next reports give the output another channel type.
    std::function<void(ReportAndWriteTest&, uint8_t type)> retype;
  };

  static JoltaHeader Header(uint8_t msgType, uint8_t second) {
    JoltaHeader h = From(msgType);
    h.second = second;
    return h;
  }

  static const uint8_t* Mac(int n) {
    static uint8_t macs[8][6];
    uint8_t* mac = macs[n % 8];
    const uint8_t bytes[6] = {0, 1, 2, 3, 5, static_cast<uint8_t>(n)};
    std::copy(bytes, bytes + 6, mac);
    return mac;
  }

  // ---- The roads ----

  static JoltaChannels JoltaOutput(const Output& out, uint32_t raw, uint8_t type = 0) {
    auto ch = JoltaChannels::Sized(32);
    ch.Channel(kFirstOutputChannel + out.channel, type != 0 ? type : out.type, true, raw);
    return ch;
  }
  static std::function<uint32_t(CDEVICE&)> KeptByJolta(const Output& out) {
    const int channel = kFirstOutputChannel + out.channel;
    return [channel](CDEVICE& d) { return static_cast<CDEVICEJOLTA&>(d).GetChannelValue(channel); };
  }

  static Road DirectRoad(const Output& out) {
    Road road;
    road.name = std::string("direct, ") + out.tag;
    road.output = &out;
    road.make = [](ReportAndWriteTest& t, int n) {
      return t.AddJolta("direct" + std::to_string(n), PROTOCOL_PLAIN, "JoltaTest", Mac(n));
    };
    road.report = [&out](ReportAndWriteTest& t, CDEVICE& device, uint32_t raw, uint8_t second) {
      JoltaHeader header = Header(kMsgUpdateStatus, second);
      header.year = t.reportYear;
      header.hour = t.reportHour;
      ActiveTagMessage message = MakeJoltaPlain(header, JoltaOutput(out, raw, t.reportedType));
      message.readAt = LearnedNow() - t.reportAge;
      device.OnReceive(std::move(message), PROTOCOL_PLAIN);
    };
    road.retype = [](ReportAndWriteTest& t, uint8_t type) { t.reportedType = type; };
    road.kept = KeptByJolta(out);
    return road;
  }

  static Road CellularRoad(const Output& out) {
    Road road;
    road.name = std::string("cellular, ") + out.tag;
    road.output = &out;
    road.make = [&out](ReportAndWriteTest& t, int n) -> std::shared_ptr<CDEVICE> {
      auto device = t.AddJolta("cell" + std::to_string(n), PROTOCOL_DAC, "JoltaTest", Mac(n));
      if (device)
        device->OnReceive(
            MakeJoltaDac(0x0102, 0x9536, Header(kMsgUpdateConfig, 0), ChannelBlock(JoltaOutput(out, out.off))),
            PROTOCOL_DAC);
      return device;
    };
    road.report = [&out](ReportAndWriteTest&, CDEVICE& device, uint32_t raw, uint8_t second) {
      const int c = kFirstOutputChannel + out.channel;
      const auto payload =
          out.digital ? DacStatusPayload({}, raw != 0 ? uint64_t{1} << c : 0, 32) : DacStatusPayload({{c, raw}}, 0, 32);
      device.OnReceive(MakeJoltaDac(0x0102, 0x9536, Header(kMsgUpdateStatus, second), payload), PROTOCOL_DAC);
    };
    road.kept = KeptByJolta(out);
    return road;
  }

  enum class ControllerMessage { kSlotValues, kConfiguration, kStatusChange };

  static Road ControllerRoad(const Output& out, ControllerMessage message) {
    static const char* const kNames[] = {"slot values", "configuration", "status change"};
    const bool dac = message == ControllerMessage::kStatusChange;
    const uint32_t protocol = dac ? PROTOCOL_DAC : PROTOCOL_FF;
    Road road;
    road.name = std::string("modular controller ") + kNames[static_cast<int>(message)] + ", " + out.tag;
    road.output = &out;
    road.make = [&out, dac, protocol](ReportAndWriteTest& t, int n) -> std::shared_ptr<CDEVICE> {
      auto device = t.AddMirra("ctl" + std::to_string(n), Mac(n));
      if (!device) return nullptr;
      t.ctl = Controller{};
      t.ctl.dac = dac;
      t.ctl.Slot(0, out.digital ? kControllerDoModule : kControllerAoModule, out.type,
                 static_cast<uint16_t>(1 << out.channel));
      t.ctl.block.values[0][out.channel] = out.off;
      device->OnReceive(t.ctl.Configuration(), protocol);
      return device;
    };
    road.report = [&out, message, protocol](ReportAndWriteTest& t, CDEVICE& device, uint32_t raw, uint8_t second) {
      t.ctl.block.values[0][out.channel] = raw;
      t.ctl.second = second;
      switch (message) {
        case ControllerMessage::kSlotValues:
          device.OnReceive(t.ctl.SlotValues(0), protocol);
          break;
        case ControllerMessage::kConfiguration:
          device.OnReceive(t.ctl.Configuration(), protocol);
          break;
        case ControllerMessage::kStatusChange:
          device.OnReceive(out.digital ? t.ctl.StatusChange(0, {}, raw != 0 ? uint64_t{1} << out.channel : 0)
                                       : t.ctl.StatusChange(0, {{out.channel, raw}}, 0),
                           protocol);
          break;
      }
    };
    road.inSlotGroup = true;
    road.kept = [&out](CDEVICE& d) { return static_cast<CDEVICEMIRRA&>(d).GetConfig().values[0][out.channel]; };
    road.retype = [](ReportAndWriteTest& t, uint8_t type) { t.ctl.block.types[0] = type; };
    return road;
  }

  // A unit of the version whose slot 0 holds the output and the status
  // channel of slot 1, which holds a module; it reports through its
  // configuration or its status messages.
  static Road SlotUnitRoad(int version, bool status, const Output& out) {
    const uint32_t protocol = version == 4 ? PROTOCOL_DAC_V4 : PROTOCOL_DAC;
    Road road;
    road.name = std::string("slot series version ") + std::to_string(version) +
                (status ? " status, " : " configuration, ") + out.tag;
    road.output = &out;
    road.make = [&out, version, protocol](ReportAndWriteTest& t, int n) -> std::shared_ptr<CDEVICE> {
      auto device = t.AddSlotSeriesUnit("unit" + std::to_string(n), protocol, kSlotUnitId, Mac(n));
      if (!device) return nullptr;
      t.unit = SlotUnit::Make(version, kSlotUnitId);
      t.unit.header = Header(kMsgUpdateConfig, 30);
      std::copy(Mac(n), Mac(n) + 6, t.unit.header.mac);
      t.unit.ids[1] = kSlotModule;
      t.unit.Channel(0, out.channel, out.type, true, out.off);
      t.unit.Channel(0, kSlotStatusChannel, kSlotStatusType, true, 1);
      t.unit.Channel(1, kSlotGroupChannel, kDigital.type, true, 0);
      device->OnReceive(t.unit.Configuration(), protocol);
      return device;
    };
    road.report = [&out, status, protocol](ReportAndWriteTest& t, CDEVICE& device, uint32_t raw, uint8_t second) {
      t.unit.Value(0, out.channel, raw);
      t.unit.header.year = t.reportYear;
      t.unit.header.hour = t.reportHour;
      t.unit.header.second = second;
      device.OnReceive(status ? t.unit.Status(0, {out.channel, kSlotStatusChannel}) : t.unit.Configuration(), protocol);
    };
    road.kept = [&out](CDEVICE& d) {
      return static_cast<CDEVICESLOTPARDO&>(d).GetSlotTable().GetChannelValue(0, out.channel);
    };
    road.slotStatus = true;
    road.retype = [&out](ReportAndWriteTest& t, uint8_t type) { t.unit.types[t.unit.Cell(0, out.channel)] = type; };
    return road;
  }

  static std::vector<Road> Roads() {
    return {
        DirectRoad(kDigital),
        CellularRoad(kDigital),
        CellularRoad(kAnalog),
        ControllerRoad(kDigital, ControllerMessage::kSlotValues),
        ControllerRoad(kDigital, ControllerMessage::kConfiguration),
        ControllerRoad(kDigital, ControllerMessage::kStatusChange),
        ControllerRoad(kAnalog, ControllerMessage::kStatusChange),
        SlotUnitRoad(4, false, kDigital),
        SlotUnitRoad(4, true, kDigital),
        SlotUnitRoad(4, true, kAnalog),
        SlotUnitRoad(2, true, kDigital),
        SlotUnitRoad(2, true, kAnalog),
    };
  }

  // ---- Steps ----

  struct Started {
    std::shared_ptr<CDEVICE> device;
    std::shared_ptr<CTAG> output;
  };
  // The road's device n, and its output once the worker has applied a
  // report of it holding raw and has nothing left queued, and its item
  // takes writes; the output is null when that does not come.
  Started Start(const Road& road, int n, uint32_t raw) {
    Started started{road.make(*this, n), nullptr};
    if (!started.device) return started;
    CDEVICE& device = *started.device;
    road.report(*this, device, raw, 10);
    std::shared_ptr<CTAG> found;
    const bool reached = WaitUntil([&] {
      CNODE* node = road.inSlotGroup ? static_cast<CNODE*>(device.FindGroupBySlot(0)) : &device;
      if (node == nullptr) return false;
      for (auto& tag : node->GetTags())
        if (tag->GetTagName() == road.output->tag) found = tag;
      return found && TakesWrites(*found) && found->HoldsReportedRaw(static_cast<int32_t>(raw)) && WorkerIdle(device);
    });
    if (reached) started.output = found;
    return started;
  }

  static uint32_t WriteOn(const Road& road, const CTAG& tag) {
    return ClientWrite(tag.GetItemHandle(), road.output->OnValue().v);
  }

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

  // The device's clock now (its last frame's time run on): a written value
  // goes out with it as it was when the write's request went out.
  static uint64_t ClockOf(const CDEVICE& device) { return Ticks(device.DeviceClockAt(LearnedNow())); }

  // What the item showed before a write: its time.
  static uint64_t ShownTime(const CTAG& tag) {
    OwnedVariant value;
    uint16_t quality = 0;
    FILETIME time{0, 0};
    tag.GetShown(value.v, quality, time);
    return Ticks(time);
  }

  // A written value's time: the device's clock when its request went out
  // (between requested and answered), or the next millisecond after the
  // item's time before (shown) when that is not later.
  static void ExpectWrittenAt(uint64_t written, uint64_t shown, uint64_t requested, uint64_t answered) {
    EXPECT_GE(written, std::max(requested, NextMillisecond(shown)));
    EXPECT_LE(written, LatestItemTime(answered, shown));
  }

  static std::shared_ptr<CTAG> TagNumbered(CNODE& node, int number) {
    for (auto& tag : node.GetTags())
      if (tag->m_nTagID == number) return tag;
    return nullptr;
  }

  // The state of the modular controller and of the slot-series unit of the
  // road in work, and the channel type a device reached directly reports
  // for its output (0: the output's own).
  Controller ctl;
  SlotUnit unit;
  uint8_t reportedType = 0;
  // The hour of the device's clock in the reports of a device reached
  // directly and of a slot-series unit, and how long before they are
  // handed to the device the server read the first's.
  uint8_t reportHour = JoltaHeader{}.hour;
  std::chrono::seconds reportAge{0};
  // Their year; 0: they carry no time.
  uint16_t reportYear = JoltaHeader{}.year;
};

// The device's logic puts the output back while the answer to the write is
// on its way: it reports the output on, then off again. The item ends with
// that last report's value and time, and the client is answered Good.
TEST_F(ReportAndWriteTest, AReportReadWhileTheWritesAnswerIsOnItsWayStands) {
  int n = 0;
  for (const Road& road : Roads()) {
    SCOPED_TRACE(road.name);
    const Output& out = *road.output;
    const Started started = Start(road, ++n, out.off);
    ASSERT_TRUE(started.output);
    const std::shared_ptr<CDEVICE>& device = started.device;
    const std::shared_ptr<CTAG>& output = started.output;

    auto answer = std::make_shared<Gate>();
    HoldClientWritesIn("DEV_SetTagValue", answer);
    auto write = std::async(std::launch::async, [&] { return WriteOn(road, *output); });
    const bool held = answer->WaitEntered();
    ToolkitCall putBack;
    if (held) {
      road.report(*this, *device, out.on, 40);
      road.report(*this, *device, out.off, 41);
      WaitUntil([&] { return WorkerIdle(*device); });
      putBack = LastUpdate(*output);
    }
    answer->Open();
    ASSERT_TRUE(held);
    ASSERT_EQ(write.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(write.get(), 0u);
    ReleaseClientWrites();

    EXPECT_EQ(LastValueSent(), out.sent);
    EXPECT_TRUE(out.Shows(putBack.value.v, out.off));
    EXPECT_TRUE(out.Shows(Value(*output).v, out.off));
    const ToolkitCall last = LastUpdate(*output);
    EXPECT_TRUE(out.Shows(last.value.v, out.off));
    EXPECT_EQ(Ticks(last.time), Ticks(putBack.time));
    list->DeleteDevice(device.get());
  }
}

// A report the server read before the write went out still waits in the
// worker (held here on the device's process lock) when the write is stored:
// applied afterwards, it leaves the written value, with the device's clock
// as it was when the request went out.
// Without any report the item shows the written value the same way.
TEST_F(ReportAndWriteTest, AReportReadBeforeTheWriteWentOutDoesNotUndoIt) {
  int n = 0;
  for (const Road& road : Roads())
    for (const bool queuedReport : {true, false}) {
      SCOPED_TRACE(road.name + (queuedReport ? ", report queued" : ", no report"));
      const Output& out = *road.output;
      const Started started = Start(road, ++n, out.off);
      ASSERT_TRUE(started.output);
      const std::shared_ptr<CDEVICE>& device = started.device;
      const std::shared_ptr<CTAG>& output = started.output;

      uint64_t shown = 0;
      uint64_t requested = 0;
      uint64_t answered = 0;
      {
        std::unique_lock worker(device->GetProcessMutex());
        if (queuedReport) road.report(*this, *device, out.off, 20);
        shown = ShownTime(*output);
        requested = ClockOf(*device);
        EXPECT_EQ(WriteOn(road, *output), 0u);
        answered = ClockOf(*device);
      }
      ASSERT_TRUE(WaitUntil([&] { return WorkerIdle(*device); }));

      EXPECT_TRUE(out.Shows(Value(*output).v, out.on));
      const ToolkitCall last = LastUpdate(*output);
      EXPECT_TRUE(out.Shows(last.value.v, out.on));
      ExpectWrittenAt(Ticks(last.time), shown, requested, answered);

      // The device's next report stands again, whatever it holds.
      road.report(*this, *device, out.off, 50);
      EXPECT_TRUE(WaitUntil([&] { return out.Shows(Value(*output).v, out.off); }));
      list->DeleteDevice(device.get());
    }
}

// The output is on, and a report of it off, read before a client's write
// of on went out, is applied after the write's store: the tag keeps the
// written value, and what the device keeps of the output beside its tags
// stays as it was. On a slot-series unit the report also says slot 1 lost
// its module while slot 0's status tag holds a newer word that it is there
// (no road gives a status channel one today: the test does): slot 1's
// group stays good and the unit's table keeps the status set.
TEST_F(ReportAndWriteTest, AReportTheTagRefusesChangesNothingTheDeviceKeeps) {
  int n = 0;
  for (const Road& road : Roads()) {
    SCOPED_TRACE(road.name);
    const Output& out = *road.output;
    const Started started = Start(road, ++n, out.on);
    ASSERT_TRUE(started.output);
    const std::shared_ptr<CDEVICE>& device = started.device;
    const std::shared_ptr<CTAG>& output = started.output;
    const uint32_t kept = road.kept(*device);
    std::shared_ptr<CTAG> status = road.slotStatus ? TagNumbered(*device, kSlotStatusTag) : nullptr;
    CGROUP* slot1 = road.slotStatus ? device->FindGroupBySlot(1) : nullptr;
    if (road.slotStatus) {
      ASSERT_TRUE(status && slot1);
      ASSERT_EQ(slot1->m_nQuality.load(), QUALITY_GOOD);
    }

    {
      std::unique_lock worker(device->GetProcessMutex());
      if (status) unit.Value(0, kSlotStatusChannel, 0);
      road.report(*this, *device, out.off, 20);
      if (status) status->SetRawValue(1, DeviceClock(), LearnedNow());
      EXPECT_EQ(WriteOn(road, *output), 0u);
    }
    ASSERT_TRUE(WaitUntil([&] { return WorkerIdle(*device); }));

    EXPECT_TRUE(out.Shows(Value(*output).v, out.on));
    EXPECT_EQ(road.kept(*device), kept);
    if (status) {
      EXPECT_EQ(slot1->m_nQuality.load(), QUALITY_GOOD);
      const DEV_OPCSLOTPARDO table = std::static_pointer_cast<CDEVICESLOTPARDO>(device)->GetSlotTable();
      EXPECT_EQ(table.GetChannelValue(0, kSlotStatusChannel), 1u);
    }
    list->DeleteDevice(device.get());
  }
}

// What a client is given of an item is the tag's word: its value with the
// time of the word that set it, in the item, in the last publication and in
// a read's answer. A report the tag refuses (read before a client's write
// went out, applied after the write's store) changes none of them: not when
// it gives the output another channel type (the type follows, the value
// stays the written one), and not through the slot groups, whose outputs it
// would otherwise publish again with its own device time.
TEST_F(ReportAndWriteTest, AReportTheTagRefusesChangesNothingAClientIsGiven) {
  struct Row {
    Road road;
    bool retype;          // the report gives the output another channel type
    bool slotGroupOutput; // the word is slot 1's output's, in slot 1's group
  };
  const std::vector<Row> rows = {
      {DirectRoad(kDigital), true, false},
      {ControllerRoad(kDigital, ControllerMessage::kConfiguration), true, false},
      {SlotUnitRoad(4, false, kDigital), true, false},
      {SlotUnitRoad(4, false, kDigital), false, true},
      {SlotUnitRoad(2, true, kDigital), false, true},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.road.name + (row.retype ? ", retyped" : "") + (row.slotGroupOutput ? ", slot 1's output" : ""));
    const Road& road = row.road;
    reportedType = 0;
    const Started started = Start(road, ++n, road.output->off);
    ASSERT_TRUE(started.output);
    const std::shared_ptr<CDEVICE>& device = started.device;
    std::shared_ptr<CTAG> target = started.output;
    if (row.slotGroupOutput) {
      CGROUP* slot1 = device->FindGroupBySlot(1);
      ASSERT_NE(slot1, nullptr);
      target.reset();
      for (auto& tag : slot1->GetTags())
        if (tag->m_nIODirect == IODIRECT_OUTPUT) target = tag;
      ASSERT_TRUE(target);
      ASSERT_TRUE(WaitUntil([&] { return TakesWrites(*target); }));
    }

    uint64_t shown = 0;
    uint64_t requested = 0;
    uint64_t answered = 0;
    {
      std::unique_lock worker(device->GetProcessMutex());
      if (row.retype) road.retype(*this, kOtherDoType);
      road.report(*this, *device, road.output->off, 20);
      shown = ShownTime(*target);
      requested = ClockOf(*device);
      EXPECT_EQ(ClientWrite(target->GetItemHandle(), OwnedVariant::Bool(true).v), 0u);
      answered = ClockOf(*device);
    }
    ASSERT_TRUE(WaitUntil([&] { return WorkerIdle(*device); }));
    if (row.retype) EXPECT_EQ(target->m_byChMode.load(), kOtherDoType);

    OwnedVariant value;
    FILETIME time{0, 0};
    EXPECT_TRUE(target->GetWord(value.v, time));
    EXPECT_TRUE(kDigital.Shows(value.v, 1));
    const ToolkitCall last = LastUpdate(*target);
    EXPECT_TRUE(kDigital.Shows(last.value.v, 1));
    const uint64_t written = Ticks(last.time);
    ExpectWrittenAt(written, shown, requested, answered);
    const FakeToolkit::ReadResult read =
        FakeToolkit::Instance().CallDeviceRead(target->GetItemHandle(), FakeToolkit::ReadResult{});
    EXPECT_TRUE(kDigital.Shows(read.value.v, 1));
    EXPECT_EQ(Ticks(read.time), written);
    list->DeleteDevice(device.get());
  }
}


// What a subscriber sees of an item through losses, returns, writes and a
// slot's state, on the real workers of a directly reached device and of a
// slot-series unit: each change of value or status goes out with a time of
// its own, later than the one before (a store keyed by item and time keeps
// every one of them), and a Read with maxAge 0 answers what the item shows.
class ItemTimelineTest : public ReportAndWriteTest {
 protected:
  // A window of the device's clock: from now to as late as its clock may
  // have run by the check, as it stood when the window opened (a frame
  // applied meanwhile moves the device's stored time, not the window). The
  // clock is read at the very moment the window opens: a thread held
  // between two readings would otherwise close the window early by as long
  // as it was held.
  struct ClockWindow {
    uint64_t from = 0;
    LearnedAt opened;
    uint64_t To() const {
      return from + static_cast<uint64_t>(
                        std::chrono::duration_cast<std::chrono::nanoseconds>(LearnedNow() - opened).count() / 100);
    }
  };
  static ClockWindow Open(const CDEVICE& device) {
    const LearnedAt now = LearnedNow();
    return {Ticks(device.DeviceClockAt(now)), now};
  }

  // The device's stored time: the time of the words of the frame it applied last.
  static uint64_t FrameTime(const CDEVICE& device) {
    FILETIME stored{0, 0};
    EXPECT_TRUE(device.GetDeviceTimeStamp(stored));
    return Ticks(stored);
  }

  static std::vector<ToolkitCall> UpdatesOf(const CTAG& tag) {
    std::vector<ToolkitCall> out;
    for (auto& call : FlushPublication())
      if (call.handle == tag.GetItemHandle()) out.push_back(call);
    return out;
  }

  // The item's last update: its value when Good, its status and its time
  // bounds; a Read with maxAge 0 answers the same.
  static void ExpectShows(const CTAG& tag, std::optional<bool> on, uint16_t quality, uint64_t from, uint64_t to) {
    const ToolkitCall last = LastUpdate(tag);
    EXPECT_EQ(last.quality, quality);
    if (on) EXPECT_EQ(VariantToText(last.value.v), *on ? "1" : "0");
    EXPECT_GE(Ticks(last.time), from);
    EXPECT_LE(Ticks(last.time), to);
    FakeToolkit::ReadResult cached;
    cached.value = last.value;
    cached.quality = last.quality;
    cached.time = last.time;
    const FakeToolkit::ReadResult read = FakeToolkit::Instance().CallDeviceRead(tag.GetItemHandle(), cached);
    EXPECT_EQ(read.quality, last.quality);
    EXPECT_EQ(Ticks(read.time), Ticks(last.time));
    if (IsQualityUsable(last.quality)) EXPECT_EQ(VariantToText(read.value.v), VariantToText(last.value.v));
  }

  // The time of a change the server recognized within window, on an item
  // whose time was before: the window's, or the start of the millisecond
  // after before when the change's own is not in a later one.
  static void ExpectChangeAt(uint64_t time, const ClockWindow& window, uint64_t before) {
    EXPECT_GE(time, std::max(window.from, NextMillisecond(before)));
    EXPECT_LE(time, LatestItemTime(window.To(), before));
  }

  // The time of a change whose own is own on an item whose time was
  // before, the device's clock not set back: own, or the start of the
  // millisecond after before when own is not in a later one.
  static uint64_t ItemTimeOf(uint64_t own, uint64_t before) {
    return own / 10000 > before / 10000 ? own : NextMillisecond(before);
  }

  // ExpectShows for a change recognized within window, the item's time
  // before it being before.
  static void ExpectShowsChange(const CTAG& tag, std::optional<bool> on, uint16_t quality, const ClockWindow& window,
                                uint64_t before) {
    ExpectShows(tag, on, quality, 0, UINT64_MAX);
    ExpectChangeAt(Ticks(LastUpdate(tag).time), window, before);
  }

  // Every update of the item in a later millisecond than the one before.
  static void ExpectTimesGoForward(const CTAG& tag) {
    uint64_t before = 0;
    for (const ToolkitCall& update : UpdatesOf(tag)) {
      EXPECT_GT(Ticks(update.time) / 10000, before / 10000) << tag.GetFullName();
      before = Ticks(update.time);
    }
  }

  // The connection tag as the loader makes it.
  CTAG* AddConnectionTag(CDEVICE& device) {
    CTAG* tag = CTAG::Create(&device, &device, TAG_BOOL, &opc->GetItemMap());
    EXPECT_TRUE(tag->CreateOpcItem("SysConnect-00", "System Connection", "", 0, 0, 0, TAGID_CONNECTION));
    tag->m_nTagID = TAGID_CONNECTION;
    tag->m_byChMode = static_cast<uint8_t>(CHTYPE_CONNECTION);
    tag->SetQuality(QUALITY_GOOD, device.DeviceClockAt(LearnedNow()));
    return tag;
  }

  void Lose(CDEVICE& device) { device.SetOnline(0, 1, 1, LearnedNow()); }

  // Once every frame handed to the device has been applied.
  static bool Applied(CDEVICE& device) {
    return WaitUntil([&] { return WorkerIdle(device); });
  }

  // The road's device n online, with its connection item, its output
  // reported on at second 42 and shown with its frame's time; no output
  // when that does not come.
  struct Timeline {
    std::shared_ptr<CDEVICE> device;
    std::shared_ptr<CTAG> output;
    CTAG* connection = nullptr;
  };
  Timeline StartReportedOn(const Road& road, int n) {
    const Started started = Start(road, n, road.output->off);
    if (!started.output) return {};
    CDEVICE& device = *started.device;
    CTAG* connection = AddConnectionTag(device);
    if (!WaitUntil([&] { return device.m_bOnline.load() != 0; })) return {};
    road.report(*this, device, road.output->on, 42);
    if (!Applied(device)) return {};
    ExpectShows(*started.output, true, QUALITY_GOOD, FrameTime(device), FrameTime(device));
    return {started.device, started.output, connection};
  }
};

TEST_F(ItemTimelineTest, EachChangeGoesOutWithATimeOfItsOwnAndTimesNeverGoBack) {
  int n = 0;
  // The frames' seconds go on from the unit's first configuration (30).
  for (const Road& road : {DirectRoad(kDigital), SlotUnitRoad(4, true, kDigital)}) {
    SCOPED_TRACE(road.name);
    const Output& out = *road.output;
    // A word: the device's time of its frame.
    const Timeline started = StartReportedOn(road, ++n);
    ASSERT_TRUE(started.output);
    CDEVICE& device = *started.device;
    CTAG& output = *started.output;
    CTAG& connection = *started.connection;

    // The device lost: its items say so with the time the server gave it
    // up, on the device's clock; the connection item's value too.
    uint64_t before = Ticks(LastUpdate(output).time);
    const uint64_t connectionBefore = Ticks(LastUpdate(connection).time);
    ClockWindow lost = Open(device);
    Lose(device);
    ExpectShowsChange(output, std::nullopt, QUALITY_NOT_CONNECTED, lost, before);
    ExpectShowsChange(connection, false, QUALITY_GOOD, lost, connectionBefore);
    const uint64_t lossTime = Ticks(LastUpdate(output).time);

    // A write refused while offline: Bad with the time of the refusal.
    ClockWindow refused = Open(device);
    EXPECT_EQ(WriteOn(road, output), static_cast<uint32_t>(E_FAIL));
    ExpectShowsChange(output, std::nullopt, QUALITY_NOT_CONNECTED, refused, lossTime);

    // Back with the value the item holds: Good with the time of the return,
    // the returning frame's (a unit's status restates the value: that word
    // follows, in the next millisecond).
    size_t mark = UpdatesOf(output).size();
    const uint64_t connectionLost = Ticks(LastUpdate(connection).time);
    road.report(*this, device, out.on, 44);
    ASSERT_TRUE(Applied(device));
    std::vector<ToolkitCall> updates = UpdatesOf(output);
    ASSERT_GT(updates.size(), mark);
    EXPECT_EQ(updates[mark].quality, QUALITY_GOOD);
    EXPECT_EQ(VariantToText(updates[mark].value.v), "1");
    uint64_t returnTime = ItemTimeOf(FrameTime(device), Ticks(updates[mark - 1].time));
    EXPECT_EQ(Ticks(updates[mark].time), returnTime);
    ExpectShows(output, true, QUALITY_GOOD, returnTime, NextMillisecond(returnTime));
    ExpectShows(connection, true, QUALITY_GOOD, ItemTimeOf(FrameTime(device), connectionLost),
                ItemTimeOf(FrameTime(device), connectionLost));

    // Lost again and back with a new word: the return with its frame's
    // time, then the word in the next millisecond.
    Lose(device);
    mark = UpdatesOf(output).size();
    road.report(*this, device, out.off, 46);
    ASSERT_TRUE(Applied(device));
    updates = UpdatesOf(output);
    ASSERT_EQ(updates.size(), mark + 2);
    EXPECT_EQ(updates[mark].quality, QUALITY_GOOD);
    EXPECT_EQ(VariantToText(updates[mark].value.v), "1");
    returnTime = ItemTimeOf(FrameTime(device), Ticks(updates[mark - 1].time));
    EXPECT_EQ(Ticks(updates[mark].time), returnTime);
    ExpectShows(output, false, QUALITY_GOOD, NextMillisecond(returnTime), NextMillisecond(returnTime));

    // A Good write: the device's clock when its request went out.
    ClockWindow written = Open(device);
    before = Ticks(LastUpdate(output).time);
    EXPECT_EQ(WriteOn(road, output), 0u);
    ExpectShowsChange(output, true, QUALITY_GOOD, written, before);

    // A report read after the write whose device time is earlier: it stands,
    // in the millisecond after the write's.
    const uint64_t writeTime = Ticks(LastUpdate(output).time);
    road.report(*this, device, out.off, 45);
    ASSERT_TRUE(Applied(device));
    ExpectShows(output, false, QUALITY_GOOD, NextMillisecond(writeTime), NextMillisecond(writeTime));

    if (road.slotStatus) {
      // Slot 1 down, a write to its output meanwhile, slot 1 up.
      CGROUP* slot1 = device.FindGroupBySlot(1);
      ASSERT_NE(slot1, nullptr);
      std::shared_ptr<CTAG> slotOutput;
      for (auto& tag : slot1->GetTags())
        if (tag->m_nIODirect == IODIRECT_OUTPUT) slotOutput = tag;
      ASSERT_TRUE(slotOutput && TakesWrites(*slotOutput));
      unit.Value(0, kSlotStatusChannel, 0);
      unit.header.second = 50;
      device.OnReceive(unit.Status(0, {kSlotStatusChannel}), PROTOCOL_DAC_V4);
      ASSERT_TRUE(Applied(device));
      EXPECT_EQ(slot1->m_nQuality.load(), QUALITY_NOT_CONNECTED);
      ExpectShows(*slotOutput, std::nullopt, QUALITY_NOT_CONNECTED, FrameTime(device), FrameTime(device));

      written = Open(device);
      const uint64_t downTime = Ticks(LastUpdate(*slotOutput).time);
      EXPECT_EQ(ClientWrite(slotOutput->GetItemHandle(), OwnedVariant::Bool(true).v), 0u);
      ExpectShowsChange(*slotOutput, std::nullopt, QUALITY_NOT_CONNECTED, written, downTime);
      EXPECT_EQ(VariantToText(Value(*slotOutput).v), "1");

      unit.Value(0, kSlotStatusChannel, 1);
      unit.header.second = 55;
      device.OnReceive(unit.Status(0, {kSlotStatusChannel}), PROTOCOL_DAC_V4);
      ASSERT_TRUE(Applied(device));
      EXPECT_EQ(slot1->m_nQuality.load(), QUALITY_GOOD);
      ExpectShows(*slotOutput, true, QUALITY_GOOD, FrameTime(device), FrameTime(device));
      ExpectTimesGoForward(*slotOutput);
    }
    ExpectTimesGoForward(output);
    ExpectTimesGoForward(connection);
    list->DeleteDevice(&device);
  }
}

// A device's clock that was set is followed: from the first change after
// the step on, each item goes out on the device's clock as it was set (an
// hour back, or back from an hour ahead), and a loss, a refused write, a
// return and a written value are stamped on that clock too. A clock set back
// by less than the small disorder the roads show is not: each change still
// goes out in the millisecond after the item's time. The log says once per
// step how far the clock went back.
TEST_F(ItemTimelineTest, ItemsFollowADeviceClockSetBackBeyondSmallDisorder) {
  // A report after the first (13:45:42, the output on): the hour and second
  // of the device's clock, the output's value, and whether its change goes
  // out raised to the millisecond after the item's time (else at the
  // report's own time).
  struct Report {
    uint8_t hour;
    uint8_t second;
    bool on;
    bool raised;
  };
  enum class Then { kNothing, kLossAndReturn, kWrite, kReturnOnAClockSetWhileAway, kReportWithoutATime };
  struct Row {
    const char* name;
    std::vector<Report> reports;
    Then then;
    // The seconds the clock went back by, as the log says it (the clock's
    // run-on since the step's report adds to it); 0: no line.
    int wentBack;
  };
  const Row rows[] = {
      {"set back by an hour", {{12, 44, false, false}, {12, 46, true, false}}, Then::kNothing, 3598},
      {"set ahead by an hour, then right",
       {{14, 44, false, false}, {13, 46, true, false}, {13, 48, false, false}},
       Then::kNothing,
       3598},
      {"set back by less than the bound",
       {{13, 50, false, false}, {13, 20, true, true}, {13, 25, false, true}},
       Then::kNothing,
       0},
      {"a loss, a refused write and a return after a step back", {{12, 44, true, false}}, Then::kLossAndReturn, 3598},
      {"a write after a step back", {{12, 44, true, false}}, Then::kWrite, 3598},
      // A power loss: the device returns on its clock reset meanwhile.
      {"a return on a clock set back while away", {}, Then::kReturnOnAClockSetWhileAway, 3598},
      // Its clock is years behind the server's, which stands in for it in
      // nothing once it told its own.
      {"a report without a time, then one with its own", {}, Then::kReportWithoutATime, 0},
  };
  const std::string kWentBack = ": its clock went back by ";
  int n = 0;
  for (const Row& row : rows) {
    for (const Road& road : {DirectRoad(kDigital), SlotUnitRoad(4, true, kDigital)}) {
      SCOPED_TRACE(std::string(row.name) + ", " + road.name);
      const Output& out = *road.output;
      reportHour = JoltaHeader{}.hour;
      reportYear = JoltaHeader{}.year;
      const LearnedAt rowStarted = LearnedNow();
      const Timeline started = StartReportedOn(road, ++n);
      ASSERT_TRUE(started.output);
      CDEVICE& device = *started.device;
      CTAG& output = *started.output;
      CTAG& connection = *started.connection;

      bool on = true;
      for (const Report& report : row.reports) {
        SCOPED_TRACE(std::to_string(report.hour) + ":45:" + std::to_string(report.second));
        const size_t mark = UpdatesOf(output).size();
        const uint64_t before = Ticks(LastUpdate(output).time);
        reportHour = report.hour;
        road.report(*this, device, report.on ? out.on : out.off, report.second);
        ASSERT_TRUE(Applied(device));
        // A report of the value the item holds changes nothing, or restates
        // it (a unit's status) as a change would.
        if (report.on == on && UpdatesOf(output).size() == mark) continue;
        on = report.on;
        ExpectShows(output, on, QUALITY_GOOD, 0, UINT64_MAX);
        EXPECT_EQ(Ticks(LastUpdate(output).time), report.raised ? NextMillisecond(before) : FrameTime(device));
      }

      switch (row.then) {
        case Then::kNothing:
          break;
        case Then::kLossAndReturn: {
          // Each item goes back at its first change since the step, to the
          // device's clock as it was set (a unit's output changed at the
          // step's report: the loss is in the millisecond after it when no
          // later).
          const uint64_t outputBefore = Ticks(LastUpdate(output).time);
          const ClockWindow lost = Open(device);
          Lose(device);
          ExpectShows(output, std::nullopt, QUALITY_NOT_CONNECTED, lost.from, LatestItemTime(lost.To(), outputBefore));
          ExpectShows(connection, false, QUALITY_GOOD, lost.from, lost.To());
          const uint64_t lossTime = Ticks(LastUpdate(output).time);
          const ClockWindow refused = Open(device);
          EXPECT_EQ(WriteOn(road, output), static_cast<uint32_t>(E_FAIL));
          ExpectShowsChange(output, std::nullopt, QUALITY_NOT_CONNECTED, refused, lossTime);
          const size_t mark = UpdatesOf(output).size();
          const uint64_t connectionBefore = Ticks(LastUpdate(connection).time);
          road.report(*this, device, out.on, 48);
          ASSERT_TRUE(Applied(device));
          const std::vector<ToolkitCall> updates = UpdatesOf(output);
          ASSERT_GT(updates.size(), mark);
          EXPECT_EQ(updates[mark].quality, QUALITY_GOOD);
          EXPECT_EQ(Ticks(updates[mark].time), ItemTimeOf(FrameTime(device), Ticks(updates[mark - 1].time)));
          ExpectShows(connection, true, QUALITY_GOOD, ItemTimeOf(FrameTime(device), connectionBefore),
                      ItemTimeOf(FrameTime(device), connectionBefore));
          break;
        }
        case Then::kReturnOnAClockSetWhileAway: {
          // The return goes out with the returning report's time, and
          // nothing after it goes back.
          Lose(device);
          const size_t mark = UpdatesOf(output).size();
          reportHour = 12;
          road.report(*this, device, out.off, 44);
          ASSERT_TRUE(Applied(device));
          const std::vector<ToolkitCall> updates = UpdatesOf(output);
          ASSERT_GT(updates.size(), mark);
          EXPECT_EQ(updates[mark].quality, QUALITY_GOOD);
          EXPECT_EQ(Ticks(updates[mark].time), FrameTime(device));
          for (size_t i = mark + 1; i < updates.size(); ++i)
            EXPECT_GT(Ticks(updates[i].time), Ticks(updates[i - 1].time)) << "update " << i - mark;
          EXPECT_EQ(Ticks(LastUpdate(connection).time), FrameTime(device));
          break;
        }
        case Then::kReportWithoutATime: {
          // On the device's clock as the server runs it on, not on the
          // server's; the next report with the device's time goes on from
          // there.
          const uint64_t before = Ticks(LastUpdate(output).time);
          reportYear = 0;
          const ClockWindow untimed = Open(device);
          road.report(*this, device, out.off, 0);
          ASSERT_TRUE(Applied(device));
          reportYear = JoltaHeader{}.year;
          // (A message's time is to the millisecond.)
          ExpectShows(output, false, QUALITY_GOOD, std::max(untimed.from / 10000 * 10000, NextMillisecond(before)),
                      LatestItemTime(untimed.To(), before));
          const uint64_t untimedTime = Ticks(LastUpdate(output).time);
          road.report(*this, device, out.on, 46);
          ASSERT_TRUE(Applied(device));
          ExpectShows(output, true, QUALITY_GOOD, std::max(FrameTime(device), NextMillisecond(untimedTime)),
                      LatestItemTime(FrameTime(device), untimedTime));
          ExpectTimesGoForward(output);
          break;
        }
        case Then::kWrite: {
          const uint64_t before = Ticks(LastUpdate(output).time);
          const ClockWindow written = Open(device);
          EXPECT_EQ(WriteOn(road, output), 0u);
          ExpectShows(output, true, QUALITY_GOOD, written.from, LatestItemTime(written.To(), before));
          break;
        }
      }

      // One line for the step, of level 0; none for small disorder. The
      // clock ran on from the first report to the step's for no longer than
      // the row has run.
      const auto ranAtMost =
          std::chrono::duration_cast<std::chrono::seconds>(LearnedNow() - rowStarted).count() + 1;
      std::vector<CLog::LogItem> said;
      for (const auto& line : log->Lines())
        if (line.text.rfind(device.GetName() + kWentBack, 0) == 0) said.push_back(line);
      EXPECT_EQ(said.size(), row.wentBack != 0 ? 1u : 0u);
      for (const auto& line : said) {
        const long long seconds = std::stoll(line.text.substr(device.GetName().size() + kWentBack.size()));
        EXPECT_GE(seconds, row.wentBack) << line.text;
        EXPECT_LE(seconds, row.wentBack + ranAtMost) << line.text;
        EXPECT_NE(line.text.find(" s; its items' times follow it"), std::string::npos) << line.text;
        EXPECT_EQ(line.level, 0);
      }
      list->DeleteDevice(&device);
    }
  }
}

// A report that reached the server before its device was given up, applied
// after the loss (its worker held up, by a slow plug-in call say, for longer
// than the bound): the device's clock as the server runs it on from the
// report's arrival is not behind the loss, so the return and the report go
// out after the loss, as small disorder, not back before it as after a clock
// that was set.
TEST_F(ItemTimelineTest, AReportHeldUpLongerThanTheBoundIsNotTakenForAClockSet) {
  const Road road = DirectRoad(kDigital);
  const Output& out = *road.output;
  reportAge = std::chrono::seconds(130);
  const Started started = Start(road, 1, out.off);
  ASSERT_TRUE(started.output);
  CDEVICE& device = *started.device;
  CTAG& output = *started.output;
  ASSERT_TRUE(WaitUntil([&] { return device.m_bOnline.load() != 0; }));

  // Read 120 s ago; the device was given up now, on its clock run on since.
  reportAge = std::chrono::seconds(120);
  road.report(*this, device, out.on, 20);
  ASSERT_TRUE(Applied(device));
  const uint64_t reported = FrameTime(device);
  ExpectShows(output, true, QUALITY_GOOD, reported, reported);
  Lose(device);
  const uint64_t lossTime = Ticks(LastUpdate(output).time);
  EXPECT_GE(lossTime, reported + 120 * 10'000'000ULL);

  // Read 100 s ago, 20 s after the one before on the device's clock too.
  const size_t mark = UpdatesOf(output).size();
  reportAge = std::chrono::seconds(100);
  road.report(*this, device, out.off, 40);
  ASSERT_TRUE(Applied(device));
  const std::vector<ToolkitCall> updates = UpdatesOf(output);
  ASSERT_EQ(updates.size(), mark + 2);
  EXPECT_EQ(updates[mark].quality, QUALITY_GOOD);
  EXPECT_EQ(Ticks(updates[mark].time), NextMillisecond(lossTime));
  EXPECT_EQ(VariantToText(updates[mark + 1].value.v), "0");
  EXPECT_EQ(Ticks(updates[mark + 1].time), NextMillisecond(NextMillisecond(lossTime)));
  ExpectTimesGoForward(output);
  for (const auto& line : log->Lines())
    EXPECT_EQ(line.text.find("its clock went back"), std::string::npos) << line.text;
  list->DeleteDevice(&device);
}

}  // namespace
}  // namespace corvel_test
