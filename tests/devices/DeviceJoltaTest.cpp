// The active-tag series device on the test plug-in: its channel layout, its
// channel texts, the plug-in value operations, its configuration row and
// the copy that renaming makes.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "ItemTimes.h"
#include "JoltaFixture.h"
#include "base/SharedDefs.h"
#include "platform/TimeUtil.h"

namespace corvel_test {
namespace {

using Calls = std::vector<std::string>;

class DeviceJoltaTest : public JoltaTest {};

TEST_F(DeviceJoltaTest, ChannelLayoutAndTextRowsFollowThePluginsCounts) {
  {
    std::lock_guard lock(PluginScript().mutex);
    const int counts[6] = {8, 12, 0, 12, 0, 0};
    std::copy(counts, counts + 6, PluginScript().channelNumbers);
    PluginScript().sideRelativeTexts = true;
  }
  auto device = AddJolta("dev1");
  ASSERT_TRUE(device);
  EXPECT_EQ(device->GetChannelCount(), 32);
  EXPECT_EQ(device->GetInputCount(), 20);
  EXPECT_EQ(device->GetKindStart(1), 8);
  EXPECT_EQ(device->GetKindStart(3), 20);
  EXPECT_EQ(device->GetSlotCount(), 0);

  // Not connected yet: the texts are not asked for.
  PluginScript().ClearCalls();
  device->LoadAliasNames(CDEVICEJOLTA::kInputGroup);
  EXPECT_TRUE(PluginScript().CallsOf("DEV_GetAlias").empty());

  ASSERT_EQ(device->EnsureConnected(), 0);
  const std::string h = std::to_string(device->m_nHandle);
  device->LoadAliasNames(CDEVICEJOLTA::kInputGroup);
  device->LoadAliasNames(CDEVICEJOLTA::kOutputGroup);
  EXPECT_EQ(PluginScript().CallsOf("DEV_GetAliasName"),
            (Calls{"DEV_GetAliasName " + h + " 0 0 20", "DEV_GetAliasName " + h + " 1 20 12"}));
  EXPECT_EQ(device->GetAliasName(CDEVICEJOLTA::kInputGroup, 3), "Alias3");
  EXPECT_EQ(device->GetAliasLogicOn(CDEVICEJOLTA::kInputGroup, 19), "On19");
  // Output channel 25 has row 5 of the output tables.
  EXPECT_EQ(device->GetAliasName(CDEVICEJOLTA::kOutputGroup, 25), "AliasO25");
  EXPECT_EQ(device->GetAliasLogicOff(CDEVICEJOLTA::kOutputGroup, 31), "OffO31");
  // Out of each group's range: no text.
  EXPECT_EQ(device->GetAliasName(CDEVICEJOLTA::kInputGroup, 20), "");
  EXPECT_EQ(device->GetAliasName(CDEVICEJOLTA::kOutputGroup, 19), "");
  EXPECT_EQ(device->GetAliasName(CDEVICEJOLTA::kOutputGroup, 32), "");
  EXPECT_EQ(device->GetAliasName(2, 3), "");

  // One channel's texts, through a temporary handle, replace only its row.
  device->SetAliasName(CDEVICEJOLTA::kOutputGroup, 26, "Mine");
  PluginScript().ClearCalls();
  device->LoadChannelAlias(CDEVICEJOLTA::kOutputGroup, 25, 20099);
  EXPECT_EQ(PluginScript().CallsOf("DEV_GetAliasLogicOn"), (Calls{"DEV_GetAliasLogicOn 20099 1 25 1"}));
  EXPECT_EQ(device->GetAliasName(CDEVICEJOLTA::kOutputGroup, 26), "Mine");
}

TEST_F(DeviceJoltaTest, AliasTextsHoldSixteenCharacters) {
  auto device = AddJolta("dev1");
  device->SetAliasName(CDEVICEJOLTA::kInputGroup, 2, "Boiler feed pump 2 running");
  EXPECT_EQ(device->GetAliasName(CDEVICEJOLTA::kInputGroup, 2), "Boiler feed pump");
  device->SetAliasName(CDEVICEJOLTA::kInputGroup, 2, "");
  EXPECT_EQ(device->GetAliasName(CDEVICEJOLTA::kInputGroup, 2), "");
}

TEST_F(DeviceJoltaTest, DeviceWithoutPluginIsUnknownWithoutChannelsAndAnswers5003) {
  auto device = std::dynamic_pointer_cast<CDEVICEJOLTA>(
      list->AddDevice("dev1", "NoPlugin", "10.0.0.5", nullptr, nullptr, 0, SERIES_JOLTA));
  ASSERT_TRUE(device);
  EXPECT_EQ(device->m_strModelName, "UNKNOWN");
  EXPECT_EQ(device->GetChannelCount(), 0);
  EXPECT_EQ(device->GetInputCount(), 0);
  CTAG* tag = CTAG::Create(device.get(), device.get(), TAG_I4, &itemMap);
  EXPECT_EQ(device->GetTagValue(tag, 20001), DEVRESULT_INVALID_DLL_HANDLE);
  VARIANT v;
  VariantInit(&v);
  EXPECT_EQ(device->SetTagValue(tag, v, 20001), DEVRESULT_INVALID_DLL_HANDLE);
  int handle = 0;
  EXPECT_EQ(device->CreateTempPluginDevice(&handle), DEVRESULT_INVALID_DLL_HANDLE);
  EXPECT_FALSE(device->CreatePluginDevice());
}

TEST_F(DeviceJoltaTest, OwnHandleReadWhileNotConnectedIsRefusedWithItsLine) {
  auto device = AddJolta("dev1");
  CTAG* tag = CTAG::Create(device.get(), device.get(), TAG_I4, &itemMap);
  PluginScript().ClearCalls();
  EXPECT_EQ(device->GetTagValue(tag, 0), DEVRESULT_CONNECT_FAIL);
  EXPECT_TRUE(PluginScript().CallsOf("DEV_GetTagValue").empty());
  EXPECT_TRUE(HasLine(log->Lines(), "Device(dev1:10.0.0.5) is not connected"));
  ASSERT_EQ(device->EnsureConnected(), 0);
  EXPECT_EQ(device->GetTagValue(tag, 0), 0);
  VARIANT value;
  VariantInit(&value);
  tag->GetValue(value);
  EXPECT_EQ(value.lVal, 1234);
}

TEST_F(DeviceJoltaTest, FloatWritesAreCutToThreeDecimalsTowardZero) {
  auto device = AddJolta("dev1");
  struct Case {
    int dataType;
    double written;
    const char* sent;
  } cases[] = {
      {TAG_R4, 1.23456, "r4:1.234000"},
      {TAG_R4, -1.23456, "r4:-1.234000"},
      {TAG_R8, 2.71828, "r8:2.718000"},
      {TAG_R8, -0.0009, "r8:-0.000000"},
  };
  for (const Case& c : cases) {
    CTAG* tag = CTAG::Create(device.get(), device.get(), c.dataType, &itemMap);
    tag->m_nTagID = 5000;
    VARIANT value;
    VariantInit(&value);
    DataTypeToVariantType(c.dataType, value);
    SetVariantFromDouble(value, c.written);
    PluginScript().ClearCalls();
    EXPECT_EQ(device->SetTagValue(tag, value, 29999),
              DEV_HANDLE_ERROR);  // the handle is not open: the value still went
    ASSERT_EQ(PluginScript().CallsOf("DEV_SetTagValue").size(), 1u);
    EXPECT_EQ(PluginScript().CallsOf("DEV_SetTagValue")[0], std::string("DEV_SetTagValue 29999 0 5000 ") + c.sent)
        << c.written;
    // The caller gets what was sent.
    if (value.vt == VT_R4)
      EXPECT_FLOAT_EQ(value.fltVal, std::strtof(c.sent + 3, nullptr)) << c.written;
    else
      EXPECT_DOUBLE_EQ(value.dblVal, std::strtod(c.sent + 3, nullptr)) << c.written;
  }
}

TEST_F(DeviceJoltaTest, DeviceRowKeepsTheLow32MaskBitsAndTheLoaderRestoresEnabledHighChannels) {
  {
    std::lock_guard lock(PluginScript().mutex);
    const int counts[6] = {20, 0, 0, 20, 0, 0};
    std::copy(counts, counts + 6, PluginScript().channelNumbers);
  }
  auto device = AddJolta("dev1", PROTOCOL_FF);
  ASSERT_EQ(device->GetChannelCount(), 40);
  ChannelPayload state;
  state.types.assign(40, 1);
  state.values.assign(40, 7);
  state.enableMask = (uint64_t{1} << 35) | 0x5;
  state.lockMask = (uint64_t{1} << 38) | 0x4;
  device->SetChannelState(state);
  EXPECT_EQ(device->GetEnableMask(), state.enableMask);  // all 64 bits are kept

  DeviceStruct row{};
  device->SetDeviceStruct(&row);
  EXPECT_STREQ(row.DevName, "dev1");
  EXPECT_STREQ(row.MAC, "00.0D.E0.00.00.31");
  EXPECT_STREQ(row.ConnStr, "10.0.0.5");
  EXPECT_EQ(row.IOType, NODE_KIND_DEVICE);
  EXPECT_EQ(row.EnChNumber, 0x5);
  EXPECT_EQ(row.ChLocked, 0x4);
  EXPECT_EQ(row.IsMIRRA, 0);
  EXPECT_EQ(row.SlotCnt, 0);
  EXPECT_EQ(row.SlotChannelCnt, 40);
  EXPECT_EQ(row.ProtocolVer, static_cast<int>(PROTOCOL_FF));
  EXPECT_EQ(row.HWID, kJoltaTestProductId);

  // Loaded again: the row's masks, and the stored tags' channels, types and
  // texts (the texts only for devices beyond the plain framing).
  auto loaded = AddJolta("dev2", PROTOCOL_FF, "JoltaTest", kMac2);
  loaded->ConfigureFromRow(row);
  TagStruct tagRow{};
  tagRow.TagID = 2015;
  tagRow.ChIOIndex = 35;
  tagRow.IODirect = IODIRECT_OUTPUT;
  tagRow.ChMode = 3;
  std::strcpy(tagRow.Description, "Valve 35");
  loaded->ConfigureTagFromRow(tagRow);
  EXPECT_EQ(loaded->GetEnableMask(), (uint64_t{1} << 35) | 0x5);
  EXPECT_EQ(loaded->GetLockMask(), 0x4u);
  EXPECT_EQ(loaded->GetChannelType(35), 3);
  EXPECT_EQ(loaded->GetAliasName(CDEVICEJOLTA::kOutputGroup, 35), "Valve 35");

  auto plain = AddJolta("dev3", PROTOCOL_PLAIN, "JoltaTest", kMac3);
  plain->ConfigureTagFromRow(tagRow);
  EXPECT_EQ(plain->GetAliasName(CDEVICEJOLTA::kOutputGroup, 35), "");
  EXPECT_EQ(plain->GetChannelType(35), 3);
}

TEST_F(DeviceJoltaTest, CopyKeepsTagsTextsStateAndTheGatewaySlave) {
  auto device = AddJolta("dev1", PROTOCOL_FF);
  ChannelPayload state;
  state.types.assign(32, 1);
  state.values.assign(32, 9);
  state.enableMask = 0x80000001;
  state.lockMask = 0x2;
  device->SetChannelState(state);
  device->SetAliasName(CDEVICEJOLTA::kInputGroup, 4, "Door");
  device->SetTypeName("JoltaT");
  CTAG* tag = CTAG::Create(device.get(), device.get(), TAG_BOOL, &itemMap);
  ASSERT_TRUE(tag->CreateOpcItem("DI-00", "DI", "Unknown", 0, 0, 0, 1000));
  tag->m_nTagID = 1000;
  CGROUP* group = device->AddGroup("grp", "grp");
  CTAG::Create(group, device.get(), TAG_I4, &itemMap)->CreateOpcItem("v", "v", "", 0, 0, 0, 1001);
  auto slave = window.AddSlave(device->m_MAC);
  device->SetSlaveDevice(slave);
  slave->SetDevice(device.get());
  device->SetOnline(1, 1, 1, LearnedNow());

  auto copy = std::dynamic_pointer_cast<CDEVICEJOLTA>(device->DeviceCopy("10.0.0.9", "renamed"));
  ASSERT_TRUE(copy);
  EXPECT_EQ(device->m_bActive.load(), 0);
  EXPECT_EQ(copy->GetName(), "renamed");
  EXPECT_EQ(copy->GetConnStr(), "10.0.0.9");
  EXPECT_TRUE(copy->MacEquals(device->m_MAC));
  EXPECT_EQ(copy->m_nHWID, device->m_nHWID);
  EXPECT_EQ(copy->m_nProtocolVer.load(), PROTOCOL_FF);
  EXPECT_EQ(copy->GetTypeName(), "JoltaT");
  EXPECT_EQ(copy->GetEnableMask(), 0x80000001u);
  EXPECT_EQ(copy->GetLockMask(), 0x2u);
  EXPECT_EQ(copy->GetChannelValue(31), 9u);
  EXPECT_EQ(copy->GetAliasName(CDEVICEJOLTA::kInputGroup, 4), "Door");
  EXPECT_EQ(copy->m_bOnline.load(), 1);
  EXPECT_EQ(copy->GetQuality(), QUALITY_GOOD);
  EXPECT_EQ(copy->m_bRegistered.load() + copy->m_bConfigured.load() + copy->m_bActive.load(), 3);
  ASSERT_EQ(copy->GetTagCount(), 1);
  EXPECT_EQ(copy->GetTag(0)->GetFullName(), "renamed.DI-00");
  // Another device to a message broker: a writer of its own.
  EXPECT_NE(copy->GetWriterId(), device->GetWriterId());
  EXPECT_EQ(FakeToolkit::Instance().Item(copy->GetTag(0)->GetItemHandle()).owner.writerId, copy->GetWriterId());
  EXPECT_EQ(copy->GetTag(0)->m_nTagID, 1000);
  ASSERT_EQ(copy->GetGroupCount(), 1);
  EXPECT_EQ(copy->GetGroup(0)->GetTagCount(), 1);
  EXPECT_NE(FakeToolkit::Instance().FindItem("renamed.grp.v"), 0u);
  EXPECT_EQ(slave->LinkedDevice(), copy.get());
  EXPECT_EQ(copy->GetSlaveDevice(), slave);
  EXPECT_EQ(slave->Model(), kJoltaTestProductId);
  EXPECT_GT(copy->m_nHandle, 0);
  list->DeleteDevice(device.get());
  EXPECT_EQ(list->GetDeviceCount(), 1u);
}

TEST_F(DeviceJoltaTest, DeviceDroppedBeforeItStartsGetsNoWorker) {
  // The new-device worker starts a device it has just made; another thread
  // may have dropped it by then.
  auto device = AddJolta("dev1");
  ASSERT_NE(device->GetWorker(), nullptr);
  ASSERT_TRUE(list->DeleteDevice(device.get()));
  EXPECT_EQ(device->GetWorker(), nullptr);
  device->Start("10.0.0.5", 502, 0, 0, 0, 100, 3000);
  EXPECT_EQ(device->GetWorker(), nullptr);
}

// The device's clock as the server runs it on: its last time from when the
// frame that carried it arrived. A time of the device further behind that
// clock than small disorder means its clock was set back: one line of level
// 0 says by how much. A time the server's clock stood in for (a load, a
// frame without a time) is not the device's: the device's next own time
// says nothing, however far from it.
TEST_F(DeviceJoltaTest, TheClockRunsOnFromItsFramesArrivalAndASetBackIsSaidOnce) {
  auto device = AddJolta("dev1");
  const LearnedAt now = LearnedNow();
  struct Stored {
    SYSTEMTIME time;
    int secondsAgo;
    bool own;
    const char* said;
  };
  const Stored stored[] = {
      {{2024, 5, 0, 17, 13, 0, 0, 0}, 70, false, nullptr},  // the server's clock at a load
      {{2024, 5, 0, 17, 12, 0, 0, 0}, 60, true, nullptr},   // the device's own, an hour behind it
      {{2024, 5, 0, 17, 12, 0, 5, 0}, 55, true, nullptr},
      {{2024, 5, 0, 17, 12, 0, 7, 0}, 50, true, nullptr},  // 3 s behind: small disorder
      {{2024, 5, 0, 17, 11, 0, 20, 0}, 40, true, "dev1: its clock went back by 3597 s; its items' times follow it"},
      {{2024, 5, 0, 17, 11, 0, 30, 0}, 30, true, nullptr},
      {{2024, 5, 0, 17, 13, 0, 0, 0}, 20, false, nullptr},  // a frame without a time
      {{2024, 5, 0, 17, 11, 0, 45, 0}, 10, true, nullptr},
  };
  std::vector<std::string> expected;
  for (const Stored& s : stored) {
    device->SetDeviceTime(s.time, now - std::chrono::seconds(s.secondsAgo), s.own);
    if (s.said != nullptr) expected.push_back(s.said);
  }
  std::vector<std::string> said;
  for (const auto& line : log->Lines()) {
    if (line.text.find("its clock went back") == std::string::npos) continue;
    said.push_back(line.text);
    EXPECT_EQ(line.level, 0);
  }
  EXPECT_EQ(said, expected);
  FILETIME last{};
  ASSERT_TRUE(platform::SystemTimeToFileTime(stored[std::size(stored) - 1].time, last));
  EXPECT_EQ(platform::FileTimeToTicks(device->DeviceClockAt(now)),
            platform::FileTimeToTicks(last) + 10 * 10'000'000ULL);
}

// A copy (a rename, an address change) runs its device's clock: the last
// time from when it arrived, so that a loss or a write on the copy is
// stamped as on the device, whichever series. It runs it from the start: an
// item it is made with starts as its source stands, and one whose quality
// differs on the copy (the tag of a group that is down on the source) goes
// out on the device's clock (here years behind the server's), not on the
// server's and then back.
TEST_F(DeviceJoltaTest, ACopyRunsItsDevicesClock) {
  const std::function<std::shared_ptr<CDEVICE>()> makers[] = {
      [this] { return AddJolta("direct"); },
      [this] { return AddMirra("controller"); },
      [this] { return AddSlotSeriesUnit("unit", PROTOCOL_DAC_V4, 0x102, kMac2); },
  };
  for (const auto& make : makers) {
    const std::shared_ptr<CDEVICE> device = make();
    ASSERT_TRUE(device);
    SCOPED_TRACE(device->GetName());
    device->SetDeviceTime(SYSTEMTIME{2024, 5, 0, 17, 13, 45, 30, 250}, LearnedNow() - std::chrono::seconds(30), true);
    CGROUP* down = device->AddGroup("down", "down");
    CTAG* tag = CTAG::Create(down, device.get(), TAG_I4, &itemMap);
    ASSERT_TRUE(tag->CreateOpcItem("v", "v", "", 0, 0, 0, 1001));
    tag->SetQuality(QUALITY_USE_NODE, device->DeviceClockAt(LearnedNow()));
    down->SetConnectionState(false, device->DeviceClockAt(LearnedNow()));
    const uint64_t before = ShownTicks(*tag);
    ASSERT_NE(before, 0u);
    const uint64_t copying = platform::FileTimeToTicks(device->DeviceClockAt(LearnedNow()));

    const std::shared_ptr<CDEVICE> copy = device->DeviceCopy("10.0.0.9", device->GetName() + "-renamed");
    ASSERT_TRUE(copy);
    const LearnedAt at = LearnedNow();
    EXPECT_EQ(platform::FileTimeToTicks(copy->DeviceClockAt(at)), platform::FileTimeToTicks(device->DeviceClockAt(at)));
    CTAG* copied = nullptr;
    for (auto& group : copy->GetGroups())
      if (group->GetName() == "down") copied = group->FindTagByName("v");
    ASSERT_NE(copied, nullptr);
    const uint64_t shown = ShownTicks(*copied);
    if (shown != before) {
      EXPECT_GE(shown, copying);
      EXPECT_LE(shown, LatestItemTime(platform::FileTimeToTicks(copy->DeviceClockAt(LearnedNow())), before));
    }
    list->DeleteDevice(copy.get());
    list->DeleteDevice(device.get());
  }
}

}  // namespace
}  // namespace corvel_test
