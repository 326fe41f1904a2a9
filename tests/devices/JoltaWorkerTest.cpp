// The worker of an active-tag series device: channel tags made and dropped
// with the enable bits, retyped with the channel type, values converted and
// published with the device's time, access rights from the lock bits,
// heartbeat supervision and its period, a change of address, the "DAC?"
// status change and the failures.

#include <gtest/gtest.h>

#include <cmath>
#include <future>

#include "ClientWrites.h"
#include "Gate.h"
#include "JoltaFixture.h"
#include "base/SharedDefs.h"
#include "TreeTestKit.h"
#include "devices/DeviceJoltaThread.h"
#include "platform/TimeUtil.h"
#include "tree/OpcProc.h"
#include "tree/TagProcessThread.h"

namespace corvel_test {
namespace {

class JoltaWorkerTest : public JoltaTest {
 protected:
  static std::shared_ptr<CTAG> Tag(CDEVICE& device, const std::string& name) {
    for (auto& tag : device.GetTags())
      if (tag->GetTagName() == name) return tag;
    return nullptr;
  }

  static bool HasTag(CDEVICE& device, const std::string& name) { return Tag(device, name) != nullptr; }

  // The tag has its name before the toolkit has made its item.
  static bool HasItem(CDEVICE& device, const std::string& name) {
    auto tag = Tag(device, name);
    return tag != nullptr && FakeToolkit::Instance().HasItem(tag->GetItemHandle());
  }

  static void Send(CDEVICEJOLTA& device, const std::vector<uint8_t>& message, uint32_t protocol = PROTOCOL_PLAIN) {
    device.OnReceive(message, protocol);
  }

  RecordingTreeView treeView;
};

TEST_F(JoltaWorkerTest, EnableBitsCreateAndDeleteChannelTagsAndAskForATagListRefresh) {
  auto device = AddJolta("dev1");
  device->m_pTreeView = &treeView;
  auto ch = JoltaChannels::Sized(32);
  ch.Channel(3, 0, true, 1).Channel(21, 1, true, 0, true);
  Send(*device, MakeJoltaPlain(From(kMsgUpdateStatus), ch));
  ASSERT_TRUE(WaitUntil([&] { return HasTag(*device, "DI-03") && HasTag(*device, "DO-01"); }));
  // The tag list refresh is asked for once the message is applied: every
  // field of the new tags is set by then.
  EXPECT_TRUE(WaitUntil([&] { return window.RefreshTagsCount() == 1; }));

  auto input = Tag(*device, "DI-03");
  EXPECT_EQ(input->GetFullName(), "dev1.DI-03");
  EXPECT_EQ(input->GetDescription(), "DI-03");
  EXPECT_EQ(input->GetUnit(), "ON/OFF");
  EXPECT_EQ(input->m_nTagID, 1003);
  EXPECT_EQ(input->m_nChIndex, 3);
  EXPECT_EQ(input->m_nChIOIndex, 3);
  EXPECT_EQ(input->m_nAccessRight, 0);
  EXPECT_EQ(input->m_byChMode, 0);
  EXPECT_EQ(input->m_bActiveTag, 1);
  EXPECT_EQ(Value(*input).v.vt, VT_BOOL);
  EXPECT_NE(Value(*input).v.boolVal, 0);
  // Channel 21 is output 1 of kind 3; locked, so read-only.
  auto output = Tag(*device, "DO-01");
  EXPECT_EQ(output->m_nTagID, 2001);
  EXPECT_EQ(output->m_nChIOIndex, 21);
  EXPECT_EQ(output->m_nAccessRight, 0);
  EXPECT_FALSE(FakeToolkit::Instance().Item(output->GetItemHandle()).writable);

  // Unlocked: writable (a new item); channel 3 disabled: its tag goes.
  ch.Channel(21, 1, true, 0, false).Channel(3, 0, false);
  Send(*device, MakeJoltaPlain(From(kMsgUpdateStatus), ch));
  ASSERT_TRUE(WaitUntil([&] { return !HasTag(*device, "DI-03"); }));
  ASSERT_TRUE(WaitUntil([&] { return output->m_nAccessRight == 1; }));
  // The item is made again for the new access right.
  EXPECT_TRUE(WaitUntil([&] { return FakeToolkit::Instance().Item(output->GetItemHandle()).writable; }));
  EXPECT_EQ(FakeToolkit::Instance().FindItem("dev1.DI-03"), 0u);
  EXPECT_TRUE(WaitUntil([&] { return window.RefreshTagsCount() == 2; }));
  EXPECT_TRUE(WaitUntil([&] { return device->m_bUpdating.load() == 0; }));
  EXPECT_EQ(device->GetEnableMask(), uint64_t{1} << 21);
}

TEST_F(JoltaWorkerTest, ChannelTypeChangeKeepsTheTagWithNewNumberTypeAndDescription) {
  auto device = AddJolta("dev1");
  auto ch = JoltaChannels::Sized(32);
  ch.Channel(2, 0, true, 1);
  Send(*device, MakeJoltaPlain(From(kMsgUpdateStatus), ch));
  ASSERT_TRUE(WaitUntil([&] { return HasTag(*device, "DI-02"); }));
  CTAG* before = Tag(*device, "DI-02").get();

  ch.Channel(2, 2, true, 70000);  // now a counter
  Send(*device, MakeJoltaPlain(From(kMsgUpdateStatus), ch));
  ASSERT_TRUE(WaitUntil([&] { return before->GetRawValue() == 70000; }));
  auto after = Tag(*device, "DI-02");
  EXPECT_EQ(after.get(), before);
  EXPECT_EQ(after->m_nDataType, TAG_UI4);
  EXPECT_EQ(after->GetDescription(), "CNT-02");
  EXPECT_EQ(after->m_byChMode, 2);
  EXPECT_EQ(after->GetUnit(), "Counter");
  EXPECT_EQ(Value(*after).v.vt, VT_UI4);
  EXPECT_EQ(Value(*after).v.ulVal, 70000u);
  EXPECT_TRUE(WaitUntil([&] { return device->GetChannelType(2) == 2; }));
}

TEST_F(JoltaWorkerTest, ValuesAreConvertedAndPublishedWithTheDevicesTimeInUtc) {
  auto device = AddJolta("dev1");
  device->m_nTimeZone = 46;  // UTC+07:00, the stored zone a status message uses
  auto ch = JoltaChannels::Sized(32);
  ch.Channel(4, 16, true, 300).Channel(5, 2, true, 5);  // scaled analog input, counter
  Send(*device, MakeJoltaPlain(From(kMsgUpdateStatus), ch));
  ASSERT_TRUE(WaitUntil([&] { return HasTag(*device, "AI-04") && HasTag(*device, "DI-05"); }));
  auto analog = Tag(*device, "AI-04");
  EXPECT_EQ(analog->m_nTagID, 5004);
  EXPECT_EQ(analog->m_bIsScaled, 0);  // scaled by the plug-in only from the "DAC?" framings on
  EXPECT_FLOAT_EQ(Value(*analog).v.fltVal, 150.0f);

  ch.Channel(4, 16, true, 301).Channel(5, 2, true, 6);
  JoltaHeader h = From(kMsgUpdateStatus);
  h.second = 59;
  Send(*device, MakeJoltaPlain(h, ch));
  ASSERT_TRUE(WaitUntil([&] { return Tag(*device, "DI-05")->GetRawValue() == 6; }));
  ToolkitCall update = LastUpdate(*analog);
  EXPECT_FLOAT_EQ(update.value.v.fltVal, 150.5f);
  EXPECT_EQ(update.function, "UpdateTagWithTimeStamp");
  SYSTEMTIME utc{2024, 5, 0, 17, 6, 45, 59, 250};
  FILETIME expected{};
  ASSERT_TRUE(platform::SystemTimeToFileTime(utc, expected));
  EXPECT_EQ(update.time.dwLowDateTime, expected.dwLowDateTime);
  EXPECT_EQ(update.time.dwHighDateTime, expected.dwHighDateTime);
  EXPECT_EQ(update.quality, QUALITY_GOOD);
  EXPECT_EQ(Value(*Tag(*device, "DI-05")).v.ulVal, 6u);
  // The device time is kept in UTC.
  SYSTEMTIME stored{};
  device->GetDeviceTime(&stored);
  EXPECT_EQ(stored.wHour, 6);
}

// A reader of a tag's raw value and value never finds the raw value of one
// update beside the value of another: while the plug-in converts the new raw
// value, the tag still shows the old pair.
TEST_F(JoltaWorkerTest, RawValueAndValueChangeTogether) {
  auto device = AddJolta("dev1");
  auto ch = JoltaChannels::Sized(32);
  ch.Channel(4, 16, true, 300);  // scaled analog input: value = raw / 2
  Send(*device, MakeJoltaPlain(From(kMsgUpdateStatus), ch));
  auto pair = [&](int32_t& raw) {
    OwnedVariant v;
    Tag(*device, "AI-04")->GetRawAndValue(raw, v.v);
    return v;
  };
  ASSERT_TRUE(WaitUntil([&] {
    int32_t raw = 0;
    return HasTag(*device, "AI-04") && (pair(raw), raw == 300);
  }));

  // The hook shares its gate: the worker may still be inside it when the
  // test ends.
  auto conversion = std::make_shared<Gate>();
  {
    std::lock_guard lock(PluginScript().mutex);
    PluginScript().onCall = [conversion](const std::string& name) {
      if (name == "DEV_Raw2Value") conversion->Wait();
    };
  }
  ch.Channel(4, 16, true, 301);
  Send(*device, MakeJoltaPlain(From(kMsgUpdateStatus), ch));
  const bool held = conversion->WaitEntered();
  int32_t raw = 0;
  OwnedVariant during = pair(raw);
  conversion->Open();
  ASSERT_TRUE(held);
  EXPECT_EQ(raw, 300);
  EXPECT_FLOAT_EQ(during.v.fltVal, 150.0f);

  ASSERT_TRUE(WaitUntil([&] { return pair(raw), raw == 301; }));
  EXPECT_FLOAT_EQ(pair(raw).v.fltVal, 150.5f);
}

TEST_F(JoltaWorkerTest, ConfigurationSetsTheHeartbeatPeriodInTheDevicesUnit) {
  struct Case {
    const char* name;
    uint32_t protocol;
    uint16_t subType;
    int16_t unit;
    int tolerance;
    int expected;
  } cases[] = {
      {"no supervision", PROTOCOL_PLAIN, 0, 2, 60, 0}, {"plain: seconds, no unit asked", PROTOCOL_PLAIN, 10, 2, 5, 15},
      {"DAC minutes", PROTOCOL_DAC, 10, 2, 5, 605},    {"DAC hours", PROTOCOL_DAC, 2, 3, 0, 7200},
      {"DAC days", PROTOCOL_DAC, 1, 4, 60, 86460},     {"DAC unknown unit counts seconds", PROTOCOL_DAC, 7, 9, 0, 7},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gHeartbeatTolerance = c.tolerance;
    {
      std::lock_guard lock(PluginScript().mutex);
      PluginScript().heartbeatUnit = c.unit;
    }
    const uint8_t mac[6] = {0, 1, 2, 3, 4, static_cast<uint8_t>(++n)};
    auto device = AddJolta("dev" + std::to_string(n), c.protocol, "JoltaTest", mac, 4000);
    auto ch = JoltaChannels::Sized(32);
    const JoltaHeader h = From(kMsgUpdateConfig, c.subType);
    Send(*device,
         c.protocol == PROTOCOL_PLAIN ? MakeJoltaPlain(h, ch) : MakeJoltaDac(0x0102, 0x9536, h, ChannelBlock(ch)),
         c.protocol);
    EXPECT_TRUE(WaitUntil([&] { return device->m_nHeartbeat.load() == c.expected; })) << device->m_nHeartbeat.load();
    if (c.protocol == PROTOCOL_DAC) {
      // A "DAC?" device is reached through the gateway: the plug-in is told
      // that the tags are made.
      EXPECT_TRUE(WaitForLine("Device(" + device->GetName() + ":10.0.0.5) set CreateTag OK."));
      EXPECT_EQ(device->m_bUseOPCGW, 1);
    }
  }
}

// Every report of a Good device confirms the values of its items, changed or
// not: the clock the device's items were made with moves on with each
// report, though a report of unchanged values publishes nothing. The time
// of a report that changes a value reaches the clock only once that change
// is published (the publication is held on a gate meanwhile). A report
// that takes the device offline confirms nothing.
TEST_F(JoltaWorkerTest, EveryReportOfAGoodDeviceConfirmsItsItemsValuesBehindTheirChanges) {
  auto device = AddJolta("dev1");
  auto ch = JoltaChannels::Sized(32);
  ch.Channel(0, 0, true, 1).Channel(4, 16, true, 300);
  Send(*device, MakeJoltaPlain(From(kMsgUpdateStatus), ch));
  ASSERT_TRUE(WaitUntil([&] { return HasItem(*device, "DI-00") && HasItem(*device, "AI-04"); }));
  const auto clock = FakeToolkit::Instance().Item(Tag(*device, "DI-00")->GetItemHandle()).confirmed;
  ASSERT_NE(clock, nullptr);
  EXPECT_EQ(FakeToolkit::Instance().Item(Tag(*device, "AI-04")->GetItemHandle()).confirmed, clock);
  ASSERT_TRUE(WaitUntil([&] { return clock->load() != 0; }));

  // The same values again, as a status and as a heartbeat.
  for (uint8_t kind : {kMsgUpdateStatus, kMsgHeartbeat}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const size_t published = FlushPublication().size();
    const int64_t before = clock->load();
    Send(*device, MakeJoltaPlain(From(kind), ch));
    EXPECT_TRUE(WaitUntil([&] { return clock->load() > before; }));
    EXPECT_EQ(FlushPublication().size(), published);
  }

  // A changed value: the confirmation waits behind the change.
  auto publication = std::make_shared<Gate>();
  const OpcItemHandle analog = Tag(*device, "AI-04")->GetItemHandle();
  FakeToolkit::Instance().SetUpdateHook([publication, analog](const ToolkitCall& call) {
    if (call.handle == analog) publication->Wait();
  });
  const int64_t beforeChange = clock->load();
  ch.Channel(4, 16, true, 302);
  Send(*device, MakeJoltaPlain(From(kMsgUpdateStatus), ch));
  const bool held = publication->WaitEntered();
  // The worker queues the confirmation behind the held change.
  const bool done = WaitUntil([&] { return CTagProcessThread::GetInstance()->QueuedCount() >= 2; });
  const int64_t whileHeld = clock->load();
  publication->Open();
  ASSERT_TRUE(held);
  EXPECT_TRUE(done);
  EXPECT_EQ(whileHeld, beforeChange);
  EXPECT_TRUE(WaitUntil([&] { return clock->load() > beforeChange; }));
  FakeToolkit::Instance().SetUpdateHook(nullptr);

  // The plug-in connection fails: the device goes offline, nothing is confirmed.
  {
    std::lock_guard lock(PluginScript().mutex);
    PluginScript().results["DEV_CheckConnect"] = 2005;
    PluginScript().results["DEV_Connect"] = 2005;
  }
  const int64_t beforeFailure = clock->load();
  Send(*device, MakeJoltaPlain(From(kMsgUpdateStatus), ch));
  ASSERT_TRUE(WaitUntil([&] { return device->GetQuality() == QUALITY_NOT_CONNECTED; }));
  FlushPublication();
  EXPECT_EQ(clock->load(), beforeFailure);
}

TEST_F(JoltaWorkerTest, HeartbeatThatStaysAwaySetsTheDeviceOfflineOnceUntilTheNextMessage) {
  auto device = AddJolta("dev1");
  CSOCKETMSG* connection = Connect("10.0.0.5");
  ASSERT_EQ(list->AttachSocket(device.get(), connection), S_OK);
  auto slave = window.AddSlave(device->m_MAC);
  device->SetSlaveDevice(slave);
  auto ch = JoltaChannels::Sized(32);
  ch.Channel(0, 0, true, 1);
  // A period of one second (tolerance 0).
  Send(*device, MakeJoltaPlain(From(kMsgUpdateConfig, 1), ch));
  ASSERT_TRUE(WaitUntil([&] { return device->m_nHeartbeat.load() == 1 && HasTag(*device, "DI-00"); }));
  EXPECT_EQ(device->m_bOnline.load(), 1);

  // The device's connection goes, and its gateway slave connection.
  ASSERT_TRUE(WaitUntil([&] { return senders[0]->closeCount == 1 && slave->DisconnectCount() == 1; }));
  // The worker marks the device offline after that; its tags are published
  // with the new quality last.
  EXPECT_TRUE(WaitUntil([&] { return LastUpdate(*Tag(*device, "DI-00")).quality == QUALITY_NOT_CONNECTED; }));
  EXPECT_EQ(device->m_bOnline.load(), 0);
  EXPECT_EQ(device->GetQuality(), QUALITY_NOT_CONNECTED);
  // Offline, further periods drop nothing more.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(senders[0]->closeCount, 1);
  EXPECT_EQ(slave->DisconnectCount(), 1);

  Send(*device, MakeJoltaPlain(From(kMsgHeartbeat), ch));
  ASSERT_TRUE(WaitUntil([&] { return device->m_bOnline.load() == 1; }));
  EXPECT_EQ(device->GetQuality(), QUALITY_GOOD);
}

// The message that wakes the worker of an offline device brings the device
// back, whatever it holds: also one too short for its header, or of a kind
// the worker does not know.
TEST_F(JoltaWorkerTest, WhateverMessageWakesAnOfflineDeviceBringsItBack) {
  const struct {
    const char* what;
    std::vector<uint8_t> message;
  } cases[] = {
      {"too short for its header", {3, 4, 0}},
      {"of a kind the worker does not know", MakeJoltaPlain(From(0x7E), JoltaChannels::Sized(32))},
  };
  // A period long enough not to run out while the test runs.
  auto device = AddJolta("dev1", PROTOCOL_PLAIN, "JoltaTest", nullptr, 600);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Offline, the worker back at its wait: the next message wakes it.
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard lock(device->GetQueueMutex());
      return device->GetWorker()->QueuedCount() == 0 && !device->GetMessageEvent().IsSet();
    }));
    device->SetOnline(0, 1, 1, LearnedNow());
    ASSERT_EQ(device->GetQuality(), QUALITY_NOT_CONNECTED);
    Send(*device, c.message);
    EXPECT_TRUE(WaitUntil([&] { return device->m_bOnline.load() == 1; }));
    EXPECT_EQ(device->GetQuality(), QUALITY_GOOD);
  }
}

TEST_F(JoltaWorkerTest, MessageFromANewAddressRecreatesThePluginHandleBeforeItIsApplied) {
  auto device = AddJolta("dev1");
  ASSERT_EQ(device->EnsureConnected(), 0);
  const int oldHandle = device->m_nHandle;
  PluginScript().ClearCalls();
  JoltaHeader h = From(kMsgUpdateStatus);
  const uint8_t moved[4] = {10, 9, 9, 9};
  std::copy(moved, moved + 4, h.srcIp);
  auto ch = JoltaChannels::Sized(32);
  ch.Channel(0, 0, true, 1);
  Send(*device, MakeJoltaPlain(h, ch));
  ASSERT_TRUE(WaitUntil([&] { return HasTag(*device, "DI-00"); }));
  EXPECT_EQ(device->GetConnStr(), "10.9.9.9");
  const auto calls = PluginScript().Calls();
  auto at = [&](const std::string& prefix) {
    for (size_t i = 0; i < calls.size(); ++i)
      if (calls[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
    return -1;
  };
  const int removed = at("DEV_Remove " + std::to_string(oldHandle));
  const int created = at("DEV_Create 10.9.9.9 502");
  const int connected = at("DEV_Connect");
  ASSERT_GE(removed, 0);
  EXPECT_LT(removed, created);
  EXPECT_LT(created, connected);
  EXPECT_EQ(list->GetConnectionNames(), std::vector<std::string>{"10.9.9.9"});
  EXPECT_TRUE(list->TakeTreeChanged());
}

TEST_F(JoltaWorkerTest, DacStatusChangeAppliesTheChangedChannelsAndDigitalBitsAsZeroOrOne) {
  auto device = AddJolta("dev1", PROTOCOL_DAC);
  auto ch = JoltaChannels::Sized(32);
  ch.Channel(9, 0, true, 0).Channel(3, 2, true, 10).Channel(6, 2, true, 20).Channel(5, 16, true, 0);
  Send(*device, MakeJoltaDac(0x0102, 0x9536, From(kMsgUpdateConfig), ChannelBlock(ch)), PROTOCOL_DAC);
  ASSERT_TRUE(WaitUntil([&] { return device->GetTagCount() == 4; }));

  float level = 2.5f;
  uint32_t levelBits;
  std::memcpy(&levelBits, &level, 4);
  // Channel 9 is bit 1 of the second byte.
  const auto payload = DacStatusPayload({{3, 777}, {5, levelBits}}, uint64_t{1} << 9, 32);
  Send(*device, MakeJoltaDac(0x0102, 0x9536, From(kMsgUpdateStatus), payload), PROTOCOL_DAC);
  ASSERT_TRUE(WaitUntil([&] { return Tag(*device, "DI-03")->GetRawValue() == 777; }));
  // Channel 9 is channel 1 of the second input kind.
  auto digital = Tag(*device, "DI-01");
  EXPECT_TRUE(WaitUntil([&] { return digital->GetRawValue() == 1; }));
  // The device's channel table follows each tag's value.
  EXPECT_TRUE(WaitUntil([&] { return device->GetChannelValue(9) == 1u; }));
  EXPECT_NE(Value(*digital).v.boolVal, 0);
  EXPECT_TRUE(WaitUntil([&] { return device->GetChannelValue(3) == 777u; }));
  EXPECT_TRUE(WaitUntil([&] { return Value(*Tag(*device, "AI-05")).v.fltVal == 2.5f; }));
  EXPECT_EQ(Tag(*device, "DI-06")->GetRawValue(), 20);  // unchanged
}

TEST_F(JoltaWorkerTest, FailedPluginConnectionDropsTheConnectionAndAppliesNothing) {
  auto device = AddJolta("dev1");
  CSOCKETMSG* connection = Connect("10.0.0.5");
  ASSERT_EQ(list->AttachSocket(device.get(), connection), S_OK);
  {
    std::lock_guard lock(PluginScript().mutex);
    PluginScript().results["DEV_Connect"] = 2005;
  }
  auto ch = JoltaChannels::Sized(32);
  ch.Channel(0, 0, true, 1);
  Send(*device, MakeJoltaPlain(From(kMsgPowerOn), ch));
  EXPECT_TRUE(WaitForLine("Received 'PowerOn' message from dev1(10.0.0.5)."));
  EXPECT_TRUE(WaitForLine("Device(dev1:10.0.0.5) is not connected.Error message is '"));
  EXPECT_TRUE(WaitUntil([&] { return senders[0]->closeCount == 1 && device->m_bOnline.load() == 0; }));
  EXPECT_EQ(device->GetTagCount(), 0);
  EXPECT_EQ(device->GetEnableMask(), 0u);
}

TEST_F(JoltaWorkerTest, MessagesTooShortForTheChannelsAreDroppedWithALine) {
  auto device = AddJolta("dev1");
  auto ch = JoltaChannels::Sized(12);
  ch.Channel(0, 0, true, 1);
  Send(*device, MakeJoltaPlain(From(kMsgUpdateStatus), ch));
  EXPECT_TRUE(WaitForLine("Device(dev1:10.0.0.5) sent a message too short for its 32 channels; it is dropped"));
  Send(*device, std::vector<uint8_t>(12, 3));
  EXPECT_TRUE(WaitForLine("Device(dev1:10.0.0.5) sent a message too short for its header; it is dropped"));
  EXPECT_EQ(device->GetTagCount(), 0);
}

TEST_F(JoltaWorkerTest, FullQueueDropsTheOldestWaitingMessage) {
  // Not configured: the worker waits and takes nothing.
  auto device = AddJolta("dev1", PROTOCOL_PLAIN, "JoltaTest", nullptr, 0, false);
  auto ch = JoltaChannels::Sized(32);
  std::vector<std::vector<uint8_t>> sent;
  for (int i = 0; i < 257; ++i) {
    ch.Channel(0, 0, true, static_cast<uint32_t>(i));
    sent.push_back(MakeJoltaPlain(From(kMsgUpdateStatus), ch));
    Send(*device, sent.back());
  }
  std::lock_guard lock(device->GetQueueMutex());
  ASSERT_EQ(device->GetWorker()->QueuedCount(), CDeviceWorker::kQueueCap);
  EXPECT_EQ(device->GetWorker()->PeekFirst()->message, sent[0]);
}

// Client writes reach the worker's device through the OPC callbacks on the
// device list's item map.
class JoltaWriteTest : public JoltaWorkerTest {
 protected:
  void SetUp() override {
    JoltaWorkerTest::SetUp();
    UseOpcCallbacks();
  }

  // The device reports its output DO-01 as raw.
  static void Report(CDEVICEJOLTA& device, uint32_t raw) {
    auto ch = JoltaChannels::Sized(32);
    ch.Channel(21, 1, true, raw);
    Send(device, MakeJoltaPlain(From(kMsgUpdateStatus), ch));
  }

  // DO-01 once the worker has applied the report and its item takes writes.
  std::shared_ptr<CTAG> ReportedOutput(CDEVICEJOLTA& device, uint32_t raw) {
    Report(device, raw);
    std::shared_ptr<CTAG> tag;
    WaitUntil([&] {
      tag = Tag(device, "DO-01");
      return tag && TakesWrites(*tag) && tag->HoldsReportedRaw(static_cast<int32_t>(raw));
    });
    return tag;
  }

  static uint32_t Write(const CTAG& tag, bool value) {
    return ClientWrite(tag.GetItemHandle(), OwnedVariant::Bool(value).v);
  }
};

// A report that comes in while a write's one-shot session connects (a slow
// link) neither changes the value sent nor is overwritten by the write: a
// pulse's second half reaches the device although the report of its first
// half arrives meanwhile, and a failed write leaves the tag as the device
// last reported it.
TEST_F(JoltaWriteTest, AReportDuringAWritesConnectNeitherChangesTheValueSentNorIsOverwritten) {
  constexpr uint32_t kEFail = static_cast<uint32_t>(E_FAIL);
  struct Case {
    const char* name;
    bool pulse;  // False written just before
    bool written;
    int setResult;
    uint32_t error;
    const char* sent;
    bool after;
  } cases[] = {
      {"taken", true, true, 0, 0u, "bool:1", true},
      {"failed", false, false, 2001, kEFail, "bool:0", false},
  };
  uint8_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint8_t mac[6] = {0, 1, 2, 3, 4, ++n};
    auto device = AddJolta("dev" + std::to_string(n), PROTOCOL_PLAIN, "JoltaTest", mac);
    auto output = ReportedOutput(*device, 1);
    ASSERT_TRUE(output);
    if (c.pulse) ASSERT_EQ(Write(*output, false), 0u);

    auto connecting = std::make_shared<Gate>();
    HoldClientWriteConnects(connecting, c.setResult);
    PluginScript().ClearCalls();
    auto write = std::async(std::launch::async, [&] { return Write(*output, c.written); });
    const bool held = connecting->WaitEntered();
    // The device reports the output off meanwhile; the worker applies it.
    if (held) Report(*device, 0);
    const bool reported = held && WaitUntil([&] { return output->GetRawValue() == 0; });
    connecting->Open();
    ASSERT_TRUE(held);
    ASSERT_TRUE(reported);
    ASSERT_EQ(write.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(write.get(), c.error);

    EXPECT_EQ(LastValueSent(), c.sent);
    EXPECT_EQ(Value(*output).v.boolVal != 0, c.after);
    EXPECT_EQ(LastUpdate(*output).value.v.boolVal != 0, c.after);
    ReleaseClientWrites();
    list->DeleteDevice(device.get());
  }
}

// A write the device took stands until the device reports again; its next
// report is applied whatever it holds, also the raw value it reported
// before the write (an output that local logic switched back).
TEST_F(JoltaWriteTest, TheReportAfterAWriteIsAppliedEvenWithTheRawValueOfTheOneBefore) {
  auto device = AddJolta("dev1");
  // On, then off: a new tag's raw value is 0 before the worker stores the
  // report's, so only a change shows that the "off" has been applied.
  auto output = ReportedOutput(*device, 1);
  ASSERT_TRUE(output);
  Report(*device, 0);
  ASSERT_TRUE(WaitUntil([&] { return output->HoldsReportedRaw(0); }));
  ASSERT_EQ(Write(*output, true), 0u);
  EXPECT_NE(Value(*output).v.boolVal, 0);
  EXPECT_NE(LastUpdate(*output).value.v.boolVal, 0);

  Report(*device, 0);
  EXPECT_TRUE(WaitUntil([&] { return Value(*output).v.boolVal == 0; }));
  EXPECT_EQ(LastUpdate(*output).value.v.boolVal, 0);
}

}  // namespace
}  // namespace corvel_test
