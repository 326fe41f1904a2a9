// The configuration store on the real tree: a device list of the test
// series (on the test plug-in) saved to OPC.mdb, read back at start-up by the
// loader thread and by an import, and each device's Auto Save of its rows.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>

#include "config/ConfigThread.h"
#include "config/ConfigTreeAdapter.h"
#include "DbTestUtil.h"
#include "config/DbThread.h"
#include "devices/DeviceRtu.h"
#include "nametag/NameTagParser.h"
#include "DeviceListFixture.h"
#include "tree/Group.h"
#include "tree/ItemMap.h"
#include "base/Crc16.h"
#include "base/SharedDefs.h"
#include "tree/Tag.h"
#include "platform/HomeFolder.h"
#include "platform/MainThread.h"
#include "platform/TimeUtil.h"

namespace corvel_test {
namespace {

using config_test::ClearKeys;
using config_test::CompareTrees;
using config_test::QueryRows;

constexpr std::chrono::seconds kLimit{30};
constexpr uint16_t kProductId = 0xD535;

class ConfigAdapterTest : public DeviceListTest {
 protected:
  void SetUp() override {
    DeviceListTest::SetUp();
    gExeFolder.clear();
    adapter = std::make_unique<CConfigTreeAdapter>(*list, &dm, &map);
  }

  void TearDown() override {
    // As at close: Auto Save off before the devices go, and the list before
    // the adapter.
    gAutoSave = 0;
    list.reset();
    adapter.reset();
    map.Clear();
    DeviceListTest::TearDown();
  }

  // A second list (and adapter) in place of the first, as after a restart.
  void Restart() {
    gAutoSave = 0;
    MakeList();
    adapter = std::make_unique<CConfigTreeAdapter>(*list, &dm, &map);
  }

  // The log's lines, once this (main) thread has let every queued one through.
  std::vector<CLog::LogItem> Lines() {
    platform::WaitWithEvents(
        [] {
          CLog* current = gLog.load();
          return current == nullptr || current->QueuedCount() == 0;
        },
        kLimit);
    return log->Lines();
  }

  CTAG* AddTag(CNODE* node, const std::string& name, int dataType, int tagId, int chMode = 12) {
    CTAG* tag = CTAG::Create(node, node->m_pDevice, dataType, &map);
    EXPECT_TRUE(tag->CreateOpcItem(name, "Desc \"" + name + "\" \xC2\xB0",
                                   "\xC2\xB0"
                                   "C",
                                   tagId == 0 ? 0 : 1, dataType, dataType + 1, tagId));
    tag->m_nTagID = static_cast<int16_t>(tagId);
    tag->m_nSlotNo = node->m_nSlotIndex;
    tag->m_bIsScaled = static_cast<uint8_t>(dataType % 2);
    tag->m_bActiveTag = 1;
    tag->SetChannelType(chMode, false, 0);
    return tag;
  }

  // Two devices with the connection tag, a tag of every data type, a group
  // with a subgroup and a sibling group, and tags on the groups.
  void BuildTree() {
    for (int d = 0; d < 2; ++d) {
      const uint8_t mac[6] = {0x00, 0x0D, 0xE0, 0x00, 0x00, static_cast<uint8_t>(0x10 + d)};
      auto device = AddTestDevice("dev" + std::to_string(d), "TestModel", mac);
      device->m_bRegistered = 1;
      device->m_bConfigured = 1;
      device->m_bActive = d == 0 ? 1 : 0;
      device->SetModel(static_cast<int16_t>(kProductId));
      device->m_nProtocolVer = PROTOCOL_DAC;
      device->m_enableMask = 0xF0F0F0F0u;
      device->m_bSampling = 1;
      CTAG* connect = AddTag(device.get(), "SysConnect", TAG_I4, TAGID_CONNECTION, CHTYPE_CONNECTION);
      connect->SetQuality(QUALITY_UNCERTAIN, platform::GetSystemTimeAsFileTime());
      for (int type = TAG_BOOL; type <= TAG_UI4; ++type)
        AddTag(device.get(), "T" + std::to_string(type), type, 2000 + type);
      CGROUP* slot1 = device->AddGroup("slot1", "DorvaA");
      slot1->m_nSlotIndex = 1;
      slot1->m_nSlotID = 0x1234;
      AddTag(slot1, "DI-00", TAG_BOOL, 1000);
      CGROUP* sub = slot1->AddGroup("sub", "DorvaB");
      sub->m_nSlotIndex = 2;
      AddTag(sub, "AI-00", TAG_R4, 2100);
      CGROUP* slot2 = device->AddGroup("slot2", "DorvaC");
      slot2->m_nSlotIndex = 3;
      AddTag(slot2, "DO-00", TAG_BOOL, 3000);
    }
  }

  std::vector<ConfigDeviceRows> Rows() {
    std::vector<ConfigDeviceRows> rows;
    adapter->VisitDevices([&](const ConfigDeviceRows& device) {
      rows.push_back(device);
      return true;
    });
    ClearKeys(rows);
    return rows;
  }

  bool SaveAll() {
    CDBCONTROL db(&dm, adapter.get(), nullptr, HomeFile("OPC.mdb"), CDBCONTROL::MODE_CREATE);
    return db.IsOpened() && db.SaveAll(CDBCONTROL::SaveOrigin::User);
  }

  // The start-up load, on the loader thread, while this (main) thread keeps
  // handling events.
  void LoadAtStartup() {
    CCONFIGThread loader(adapter.get(), &dm, adapter.get());
    loader.Start();
    ASSERT_TRUE(platform::WaitWithEvents([&] { return loader.Finished(); }, kLimit));
  }

  std::string DeviceTagNames(const std::string& devName) {
    std::string names;
    for (const auto& row : QueryRows(home.File("OPC.mdb"),
                                     "SELECT TagName FROM OPCTAG WHERE DEV_NO IN (SELECT DEV_NO FROM OPCDEVICE "
                                     "WHERE DevName='" +
                                         devName + "') ORDER BY TagName"))
      names += row + ",";
    return names;
  }

  TDMOD dm;
  COPCItemMap map;
  std::unique_ptr<CConfigTreeAdapter> adapter;
};

TEST_F(ConfigAdapterTest, TreeSavedAndLoadedAtStartupComesBackEqual) {
  BuildTree();
  ASSERT_TRUE(SaveAll());
  const auto saved = Rows();
  ASSERT_EQ(saved.size(), 2u);
  ASSERT_EQ(saved[0].tags.size(), 9u);
  EXPECT_EQ(saved[0].tags[0].ChMode, CHTYPE_CONNECTION);

  Restart();
  EXPECT_FALSE(adapter->IsConfigLoaded());
  PluginScript().ClearCalls();
  LoadAtStartup();
  EXPECT_TRUE(adapter->IsConfigLoaded());
  EXPECT_EQ(CompareTrees(Rows(), saved), "");

  auto dev0 = list->FindDeviceByName("dev0");
  auto dev1 = list->FindDeviceByName("dev1");
  ASSERT_TRUE(dev0 && dev1);
  EXPECT_EQ(dev0->m_bRegistered.load(), 1);
  EXPECT_EQ(dev0->m_bConfigured.load(), 1);
  EXPECT_EQ(dev0->m_bActive.load(), 1);
  EXPECT_EQ(dev1->m_bActive.load(), 0);
  EXPECT_EQ(dev0->GetQuality(), QUALITY_NOT_CONNECTED);  // offline until it speaks
  EXPECT_EQ(dev0->GetTypeName(), "JoltaT");              // the module table's name of its product
  EXPECT_EQ(dev0->m_nProtocolVer.load(), PROTOCOL_DAC);
  EXPECT_EQ(list->GetConnectionNames(), (std::vector<std::string>{"10.0.0.5"}));  // the active one
  EXPECT_TRUE(list->TakeTreeChanged());
  // Every tag has its item again; the connection tag keeps its stored override.
  EXPECT_EQ(map.Size(), 2u * 12u);
  EXPECT_EQ(dev0->FindConnectTag()->m_nQuality.load(), QUALITY_UNCERTAIN);
  EXPECT_EQ(dev0->FindTagByName("T3")->m_nQuality.load(), QUALITY_USE_NODE);
  // Each device has its plug-in connection made at once.
  EXPECT_EQ(PluginScript().CallsOf("DEV_Create").size(), 2u);
  EXPECT_EQ(PluginScript().CallsOf("DEV_Create")[0], "DEV_Create 10.0.0.5 502 1 3000 100");
  EXPECT_TRUE(HasLine(Lines(), "Create a device(dev0:10.0.0.5) from the configuration file"));
  FILETIME stamp;
  EXPECT_TRUE(dev0->GetDeviceTimeStamp(stamp));
}

TEST_F(ConfigAdapterTest, LoadedDevicesTakeTheHostsZoneUntilTheyTellTheirOwn) {
  const char* old = std::getenv("TZ");
  std::string saved = old != nullptr ? old : "";
  setenv("TZ", "XYZ-8", 1);  // eight hours east of UTC
  tzset();
  BuildTree();
  ASSERT_TRUE(SaveAll());
  Restart();
  LoadAtStartup();
  auto dev0 = list->FindDeviceByName("dev0");
  ASSERT_TRUE(dev0);
  EXPECT_EQ(TimeZoneIndexToMinutes(dev0->m_nTimeZone.load()), 480);
  // So a status time of 20:00 device time is 12:00 UTC.
  int bias = 0;
  SYSTEMTIME t{2024, 5, 0, 17, 20, 0, 0, 0};
  dev0->GetDeviceTimeWithZone(4, &t, &bias, LearnedNow());
  EXPECT_EQ(t.wHour, 12);
  // The server's clock stood in for the device's since the load, years
  // ahead of it: not a clock of the device's that went back.
  for (const auto& line : Lines()) EXPECT_EQ(line.text.find("its clock went back"), std::string::npos) << line.text;
  if (old != nullptr)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST_F(ConfigAdapterTest, RowsOfAnUnknownSeriesAreSkippedAndTheRestLoads) {
  BuildTree();
  ASSERT_TRUE(SaveAll());
  ASSERT_TRUE(config_test::RunSql(home.File("OPC.mdb"), {"UPDATE OPCDEVICE SET IsMIRRA=7 WHERE DevName='dev0'"}));
  Restart();
  LoadAtStartup();
  EXPECT_EQ(list->FindDeviceByName("dev0"), nullptr);
  EXPECT_NE(list->FindDeviceByName("dev1"), nullptr);
  EXPECT_TRUE(adapter->IsConfigLoaded());
  EXPECT_TRUE(HasLine(Lines(), "Device(dev0:10.0.0.5) not created: devices of series 7 are not supported"));
}

TEST_F(ConfigAdapterTest, NameTagDeviceWithItsTagsAndSlotGroupsComesBack) {
  const uint8_t mac[6] = {0x00, 0x0D, 0xE0, 0x00, 0x00, 0x42};
  auto rtu = std::dynamic_pointer_cast<CDEVICERTU>(list->AddDevice("rtu1", "", "10.0.0.9", mac, nullptr, 1, SERIES_RTU));
  ASSERT_TRUE(rtu);
  rtu->m_bRegistered = 1;
  rtu->m_bConfigured = 1;
  rtu->m_bActive = 1;
  // The loader gives a gateway device the master port and every device the
  // start-up heartbeat period until it announces its own.
  rtu->m_nPort = gMasterPort.load();
  {
    std::lock_guard lock(rtu->GetProcessMutex());
    bool created = false;
    RTU_PROTOCOL::NewTagSpec byName;
    byName.dataType = TAG_R4;
    byName.name = "Temp";
    byName.description = "Boiler temperature";
    byName.unit = "C";
    byName.writable = true;
    byName.tagId = TAGID_NAME_TAG;
    auto tag = rtu->CreateTag(rtu->DeviceNode(), byName, false, created);
    ASSERT_TRUE(tag && created);
    rtu->TagSetTagId(tag, TAGID_NAME_TAG);
    rtu->TagSetChannelType(tag, 240);
    auto group = rtu->AddSlotGroup("S02-Analog module", "Analog module", 2, 0x300);
    RTU_PROTOCOL::NewTagSpec channel;
    channel.dataType = TAG_R4;
    channel.name = "AI-07";
    channel.chIOIndex = 7;
    channel.tagId = 3007;
    channel.slotNo = 2;
    channel.writable = true;
    tag = rtu->CreateTag(group, channel, false, created);
    ASSERT_TRUE(tag && created);
    rtu->TagSetTagId(tag, 3007);
    rtu->TagSetChannelType(tag, 20);
  }
  rtu.reset();
  ASSERT_TRUE(SaveAll());
  const auto saved = Rows();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].row.IsMIRRA, SERIES_RTU);
  EXPECT_EQ(saved[0].row.ProtocolVer, static_cast<int>(PROTOCOL_NAME_TAG));

  Restart();
  LoadAtStartup();
  EXPECT_EQ(CompareTrees(Rows(), saved), "");
  auto back = std::dynamic_pointer_cast<CDEVICERTU>(list->FindDeviceByName("rtu1"));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->MacEquals(mac));
  EXPECT_EQ(back->m_nProtocolVer.load(), PROTOCOL_NAME_TAG);
  CTAG* temp = back->CNODE::FindTagByName("Temp");
  ASSERT_NE(temp, nullptr);
  EXPECT_EQ(temp->m_nTagID, TAGID_NAME_TAG);
  EXPECT_EQ(temp->GetDescription(), "Boiler temperature");
  CGROUP* group = back->FindGroupBySlot(2);
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->m_nSlotID, 0x300);
  ASSERT_NE(group->FindTagByChannel(7), nullptr);
}

// The item names given to a name-tag device's names survive the save, and
// after a restart the device's names, sent again in their order, take back
// their own items: long names that clean alike, and names that share both
// the cleaned name and its CRC.
TEST_F(ConfigAdapterTest, NameTagItemsAreFoundAgainByTheirNamesAfterARestart) {
  const std::string lng(110, 'L');
  const std::vector<std::string> names = {
      lng + ".a", lng + "_a", lng + "bc",
      // Clean alike to "T_x_x_x_"; the last two share the CRC.
      "T_x_x_x_", "T.x%x%x%", "T:x.x:x,"};
  ASSERT_EQ(Crc16Modbus(reinterpret_cast<const uint8_t*>(names[4].data()), names[4].size()),
            Crc16Modbus(reinterpret_cast<const uint8_t*>(names[5].data()), names[5].size()));
  const uint8_t mac[6] = {0x00, 0x0D, 0xE0, 0x00, 0x00, 0x43};
  auto rtu = std::dynamic_pointer_cast<CDEVICERTU>(list->AddDevice("rtu1", "", "10.0.0.9", mac, nullptr, 1, SERIES_RTU));
  ASSERT_TRUE(rtu);
  rtu->m_bRegistered = 1;
  rtu->m_bConfigured = 1;
  rtu->m_nPort = gMasterPort.load();
  std::vector<std::string> items;
  {
    std::lock_guard lock(rtu->GetProcessMutex());
    for (const std::string& name : names) {
      RTU_PROTOCOL::NewTagSpec spec;
      spec.dataType = TAG_I4;
      spec.name = RTU_PROTOCOL::NameTagItemName(*rtu, name);
      spec.deviceName = name;
      spec.tagId = TAGID_NAME_TAG;
      bool created = false;
      auto tag = rtu->CreateTag(rtu->DeviceNode(), spec, false, created);
      ASSERT_TRUE(tag && created) << name;
      rtu->TagSetTagId(tag, TAGID_NAME_TAG);
      items.push_back(spec.name);
    }
  }
  rtu.reset();
  ASSERT_TRUE(SaveAll());

  Restart();
  LoadAtStartup();
  auto back = std::dynamic_pointer_cast<CDEVICERTU>(list->FindDeviceByName("rtu1"));
  ASSERT_TRUE(back);
  std::lock_guard lock(back->GetProcessMutex());
  const size_t loaded = back->GetTags().size();
  EXPECT_EQ(loaded, names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    auto tag = RTU_PROTOCOL::FindNameTag(*back, names[i]);
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(static_cast<CTAG*>(tag)->GetTagName(), items[i]);
    // A name the device sends again makes no new item.
    EXPECT_EQ(RTU_PROTOCOL::FindNameTag(*back, names[i]), tag);
  }
  EXPECT_EQ(back->GetTags().size(), loaded);
}

TEST_F(ConfigAdapterTest, ItemsBeyondTheCapAreDroppedWithTheirLine) {
  BuildTree();
  ASSERT_TRUE(SaveAll());
  Restart();
  // The map is full: no loaded tag gets an item.
  for (OpcItemHandle h = 1; h <= COPCItemMap::kMaxItems; ++h) map.Insert(0x70000000u + h, nullptr);
  LoadAtStartup();
  auto dev0 = list->FindDeviceByName("dev0");
  ASSERT_TRUE(dev0);
  EXPECT_EQ(dev0->GetTagCount(), 0);
  EXPECT_EQ(dev0->GetGroupCount(), 2);
  EXPECT_TRUE(adapter->IsConfigLoaded());
  EXPECT_TRUE(HasLine(Lines(), "Total tags surpassed.(dev0:10.0.0.5)"));
}

TEST_F(ConfigAdapterTest, AutoSaveRewritesOneDeviceAndDeletionRemovesItsRows) {
  BuildTree();
  ASSERT_TRUE(SaveAll());
  Restart();
  LoadAtStartup();
  gAutoSave = 1;
  auto dev0 = list->FindDeviceByName("dev0");
  ASSERT_TRUE(dev0);
  const std::string dev1Tags = DeviceTagNames("dev1");
  AddTag(dev0.get(), "Added", TAG_I2, 2200);
  EXPECT_TRUE(dev0->SaveDeviceToDb());
  EXPECT_NE(DeviceTagNames("dev0").find("Added,"), std::string::npos);
  EXPECT_TRUE(HasLine(Lines(), "Update config flie success.(Device : dev0)"));

  EXPECT_TRUE(list->DeleteDevice(dev0.get()));
  EXPECT_EQ(DeviceTagNames("dev0"), "");
  EXPECT_TRUE(QueryRows(home.File("OPC.mdb"),
                        "SELECT * FROM OPCGROUP WHERE DEV_NO NOT IN "
                        "(SELECT DEV_NO FROM OPCDEVICE)")
                  .empty());
  EXPECT_EQ(DeviceTagNames("dev1"), dev1Tags);
  EXPECT_TRUE(HasLine(Lines(), "Delete device data success.(Device : dev0)"));
}

TEST_F(ConfigAdapterTest, AutoSaveLeavesTheFileAloneUntilAConfigurationWasLoaded) {
  BuildTree();
  ASSERT_TRUE(SaveAll());
  const std::string before = home.Read("OPC.mdb");
  Restart();  // nothing loaded into this list
  BuildTree();
  gAutoSave = 1;
  auto dev0 = list->FindDeviceByName("dev0");
  EXPECT_FALSE(dev0->SaveDeviceToDb());
  EXPECT_TRUE(list->DeleteDevice(dev0.get()));
  EXPECT_EQ(home.Read("OPC.mdb"), before);
  auto lines = Lines();
  EXPECT_TRUE(HasLine(lines, "Update config flie fail.(Device : dev0)"));
  EXPECT_TRUE(HasLine(lines, "Delete device data fail.(Device : dev0)"));
  // With Auto Save off nothing is tried at all.
  gAutoSave = 0;
  auto dev1 = list->FindDeviceByName("dev1");
  EXPECT_TRUE(dev1->SaveDeviceToDb());
  EXPECT_FALSE(HasLine(Lines(), "(Device : dev1)"));
}

TEST_F(ConfigAdapterTest, ImportRedrawsAndRebuildsTheViewOnTheMainThread) {
  BuildTree();
  const std::string exported = home.File("export.mdb");
  {
    CDBCONTROL db(&dm, adapter.get(), nullptr, exported, CDBCONTROL::MODE_EXPORT);
    ASSERT_TRUE(db.IsOpened() && db.SaveAll(CDBCONTROL::SaveOrigin::User));
  }
  const auto saved = Rows();
  Restart();
  const auto mainThread = std::this_thread::get_id();
  std::atomic<int> redraws{0}, rebuilds{0};
  std::atomic<bool> offMain{false};
  adapter->onRedrawTree = [&] {
    offMain = offMain || std::this_thread::get_id() != mainThread;
    ++redraws;
  };
  adapter->onRebuildView = [&] {
    offMain = offMain || std::this_thread::get_id() != mainThread;
    // The view reads the rebuilt lists.
    EXPECT_EQ(list->GetConnectionNames(), (std::vector<std::string>{"10.0.0.5"}));
    ++rebuilds;
  };
  list->m_bStopping = 1;  // the window sets it before it empties the list
  uint8_t result = 0xFF;
  platform::Event done;
  CDBThread import(adapter.get(), &result, exported, &dm, adapter.get());
  import.SetDoneEvent(&done);
  import.Start();
  ASSERT_TRUE(platform::WaitWithEvents([&] { return done.IsSet(); }, kLimit));
  EXPECT_EQ(result, 1);
  EXPECT_EQ(redraws.load(), 1);
  EXPECT_EQ(rebuilds.load(), 1);
  EXPECT_FALSE(offMain.load());
  EXPECT_EQ(list->m_bStopping.load(), 0);
  EXPECT_TRUE(list->TakeTreeChanged());
  EXPECT_EQ(CompareTrees(Rows(), saved), "");
}

}  // namespace
}  // namespace corvel_test
