// The slot-series device on the test plug-in: channels per slot from the
// model row, the text record that follows the slot and channel counts, and
// the copy that renaming makes.

#include <gtest/gtest.h>

#include "JoltaFixture.h"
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

}  // namespace
}  // namespace corvel_test
