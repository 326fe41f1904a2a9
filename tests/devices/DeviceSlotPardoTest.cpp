// The slot-series device on the test plug-in: channels per slot from the
// model row, the counts handed to the plug-in before each slot set-up, the
// text record that follows the slot and channel counts, the copy that
// renaming makes, and the model name both slot-addressed series keep
// without a plug-in.

#include <gtest/gtest.h>

#include "JoltaFixture.h"
#include "devices/DeviceMirra.h"
#include "devices/DeviceSlotPardo.h"

namespace corvel_test {
namespace {

class DeviceSlotPardoTest : public JoltaTest {
 protected:
  std::shared_ptr<CDEVICESLOTPARDO> AddSlotUnit(const std::string& name) {
    auto device = std::dynamic_pointer_cast<CDEVICESLOTPARDO>(
        list->AddDevice(name, "JoltaTest", "10.0.0.7", kMac2, nullptr, 1, SERIES_SLOTPARDO));
    EXPECT_TRUE(device != nullptr);
    return device;
  }
};

TEST_F(DeviceSlotPardoTest, ChannelsPerSlotComeFromTheModelRow) {
  auto device = AddSlotUnit("unit");
  ASSERT_TRUE(device);
  EXPECT_EQ(device->GetSlotCount(), 4);
  device->SetModel(0x101);
  EXPECT_EQ(device->GetChannelCount(), 90);
  device->SetModel(static_cast<int16_t>(0xE500));
  EXPECT_EQ(device->GetChannelCount(), 32);
  device->SetModel(0x7777);  // no row: the count stays
  EXPECT_EQ(device->GetChannelCount(), 32);
  EXPECT_EQ(device->m_nHWID, 0x7777);
}

// The plug-in delivers channel texts only up to the maximum channels it was
// given: every protocol word a message stored (version 2 as well as 4)
// hands the counts over before each slot set-up; only a device that has not
// had a message yet goes without.
TEST_F(DeviceSlotPardoTest, EveryStoredProtocolWordHandsTheCountsToThePluginBeforeTheSlotSetUp) {
  struct Case {
    uint32_t protocol;
    bool counts;
  };
  const Case cases[] = {
      {0, false}, {PROTOCOL_PLAIN, true}, {PROTOCOL_FF, true}, {PROTOCOL_DAC, true}, {PROTOCOL_DAC_V4, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol);
    auto device = AddSlotUnit("unit");
    ASSERT_TRUE(device);
    device->m_nProtocolVer = c.protocol;
    device->SetSlotCount(3);
    device->SetChannelCount(37);
    ASSERT_TRUE(device->CreatePluginDevice());
    const std::string h = std::to_string(device->m_nHandle);
    PluginScript().ClearCalls();
    EXPECT_EQ(device->InitSlot(device->m_nHandle), 0);
    EXPECT_EQ(device->InitSlotV2(device->m_nHandle), 0);
    EXPECT_EQ(device->InitSlotConnected({0x101, 0xD536, 0}), 0);

    std::vector<std::string> slotCalls;
    for (const std::string& call : PluginScript().Calls())
      if (call.rfind("DEV_SetSlotCnt", 0) == 0 || call.rfind("DEV_InitSlot", 0) == 0) slotCalls.push_back(call);
    const std::string counts = "DEV_SetSlotCntAndMaxChannels " + h + " 3 37";
    const std::vector<std::string> expected =
        c.counts ? std::vector<std::string>{counts, "DEV_InitSlot " + h,  counts, "DEV_InitSlotV2 " + h,
                                            counts, "DEV_InitSlotV2 " + h}
                 : std::vector<std::string>{"DEV_InitSlot " + h, "DEV_InitSlotV2 " + h, "DEV_InitSlotV2 " + h};
    EXPECT_EQ(slotCalls, expected);
    list->DeleteDevice(device.get());
  }
}

TEST_F(DeviceSlotPardoTest, TextRecordFollowsTheCountsAndKeepsItsTexts) {
  auto device = AddSlotUnit("unit");
  ASSERT_TRUE(device);
  device->SetChannelCount(8);
  EXPECT_EQ(device->GetAliasName(1, 2), "") << "no record yet";
  device->SetAliasName(1, 2, "Pump-Long-Name-Over16");
  EXPECT_EQ(device->GetAliasName(1, 2), "Pump-Long-Name-O");
  device->SetAliasName(4, 0, "beyond");  // slot 4 of 4: nothing
  EXPECT_EQ(device->GetAliasName(4, 0), "");
  // The unit reports more slots and channels: the record grows with them.
  device->SetSlotCount(6);
  device->SetChannelCount(24);
  device->SetAliasName(5, 20, "Valve");
  EXPECT_EQ(device->GetAliasName(5, 20), "Valve");
  EXPECT_EQ(device->GetAliasName(1, 2), "Pump-Long-Name-O");
  // And fewer: the cells both hold stay, nothing reaches past the record.
  device->SetSlotCount(2);
  device->SetChannelCount(4);
  EXPECT_EQ(device->GetAliasName(1, 2), "Pump-Long-Name-O");
  EXPECT_EQ(device->GetAliasName(5, 20), "");
  EXPECT_EQ(device->GetAliasName(-1, 0), "");
  EXPECT_EQ(device->GetAliasLogicOn(1, 2), "");
}

TEST_F(DeviceSlotPardoTest, CopyKeepsSlotTableCountsTextsAndChannelsPerSlot) {
  auto device = AddSlotUnit("unit");
  ASSERT_TRUE(device);
  device->m_bRegistered = 1;
  device->SetModel(0x102);  // 88 channels per slot by the model row
  device->SetSlotCount(3);
  device->SetChannelCount(35);  // as the unit reported
  device->AllocateSlotTable(3, 35, 0x102);
  device->SetSlotId(1, 0xD537);
  device->SetAliasName(1, 3, "Door");
  device->Start("10.0.0.7", 502, 0, 0, 0, 100, 3000);
  device->m_bConfigured = 1;
  device->m_bActive = 1;

  auto copy = std::dynamic_pointer_cast<CDEVICESLOTPARDO>(device->DeviceCopy("10.0.0.8", "renamed"));
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->GetName(), "renamed");
  EXPECT_EQ(copy->GetChannelCount(), 35);
  EXPECT_EQ(copy->GetSlotCount(), 3);
  EXPECT_EQ(copy->GetSlotId(1), 0xD537);
  EXPECT_EQ(copy->GetSlotId(0), 0x102);
  EXPECT_EQ(copy->GetAliasName(1, 3), "Door");
  DeviceStruct row{};
  copy->SetDeviceStruct(&row);
  EXPECT_EQ(row.IsMIRRA, SERIES_SLOTPARDO);
  EXPECT_EQ(row.SlotCnt, 3);
  EXPECT_EQ(row.SlotChannelCnt, 35);
  list->DeleteDevice(device.get());
}

// "UNKNOWN" names a plug-in that cannot be loaded; a model whose section is
// missing keeps its name, in the device and in the row it is saved as.
TEST_F(DeviceSlotPardoTest, OnlyAPluginThatDoesNotLoadMakesTheModelNameUnknown) {
  struct Case {
    const char* model;
    const char* shown;
    bool plugin;
  };
  const Case cases[] = {
      {"JoltaTest", "JoltaTest", true}, {"PardoBSlot-Site", "PardoBSlot-Site", false}, {"NoPlugin", "UNKNOWN", false}};
  for (int8_t series : {SERIES_JOLTA, SERIES_SLOTPARDO, SERIES_MIRRA}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.model) + " series " + std::to_string(series));
      auto device = list->AddDevice("unit", c.model, "10.0.0.7", kMac2, nullptr, 1, series);
      ASSERT_TRUE(device);
      EXPECT_EQ(device->m_strModelName, c.shown);
      EXPECT_EQ(device->HasPlugin(), c.plugin);
      DeviceStruct row{};
      device->SetDeviceStruct(&row);
      EXPECT_STREQ(row.ModelName, c.shown);
      if (!c.plugin && series != SERIES_JOLTA) {
        EXPECT_EQ(device->InitSlot(1), DEVRESULT_INVALID_DLL_HANDLE);
      }
      list->DeleteDevice(device.get());
    }
  }
}

}  // namespace
}  // namespace corvel_test
