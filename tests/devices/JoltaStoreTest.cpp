// An active-tag device built from its configuration message, saved to
// OPC.mdb and loaded again as at the next start: it comes back with its
// tags, and its next messages update those tags instead of making new ones.
// Devices of the series keep their data set writer ids in OPCDEVICE.

#include <gtest/gtest.h>

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include "JoltaFixture.h"
#include "base/SharedDefs.h"
#include "config/ConfigThread.h"
#include "config/ConfigTreeAdapter.h"
#include "config/DbControl.h"
#include "config/TDMOD.h"
#include "platform/MainThread.h"

namespace corvel_test {
namespace {

class JoltaStoreTest : public JoltaTest {
 protected:
  void SetUp() override {
    JoltaTest::SetUp();
    gExeFolder.clear();
    adapter = std::make_unique<CConfigTreeAdapter>(*list, &dm, &itemMap);
  }
  void TearDown() override {
    gAutoSave = 0;
    connections.clear();
    list.reset();
    adapter.reset();
    JoltaTest::TearDown();
  }

  // As the next start: a new list reads OPC.mdb on the loader thread.
  void RestartAndLoad() {
    connections.clear();
    MakeList();
    RegisterBuiltInSeries(*list);
    list->SetItemMap(&itemMap);
    adapter = std::make_unique<CConfigTreeAdapter>(*list, &dm, &itemMap);
    CCONFIGThread loader(adapter.get(), &dm, adapter.get());
    loader.Start();
    ASSERT_TRUE(platform::WaitWithEvents([&] { return loader.Finished(); }, std::chrono::seconds(30)));
  }

  static std::vector<std::string> Describe(CDEVICE& device) {
    std::vector<std::string> tags;
    for (auto& tag : device.GetTags())
      tags.push_back(tag->GetTagName() + "/" + std::to_string(tag->m_nTagID) + "/" + tag->GetDescription() + "/" +
                     std::to_string(tag->m_nAccessRight) + "/" + std::to_string(tag->m_byChMode));
    return tags;
  }

  bool SaveAll() {
    CDBCONTROL db(&dm, adapter.get(), nullptr, HomeFile("OPC.mdb"), CDBCONTROL::MODE_CREATE);
    return db.IsOpened() && db.SaveAll(CDBCONTROL::SaveOrigin::User);
  }

  // "DevName|WriterId" of each row of OPCDEVICE, by name.
  std::vector<std::string> StoredWriterIds() {
    QString name;
    std::string error;
    if (!OpenPrivateDatabase(HomeFile("OPC.mdb"), true, name, error)) return {"cannot open OPC.mdb: " + error};
    std::vector<std::string> rows;
    {
      QSqlQuery query(QSqlDatabase::database(name, false));
      if (!query.exec("SELECT DevName, WriterId FROM OPCDEVICE ORDER BY DevName"))
        rows.push_back("cannot read OPCDEVICE: " + query.lastError().text().toStdString());
      while (query.next())
        rows.push_back(query.value(0).toString().toStdString() + "|" + query.value(1).toString().toStdString());
    }
    CloseDatabase(name);
    return rows;
  }

  TDMOD dm;
  std::unique_ptr<CConfigTreeAdapter> adapter;
};

TEST_F(JoltaStoreTest, SavedDeviceComesBackWithItsTagsAndItsMessagesUpdateThem) {
  for (uint32_t protocol : {PROTOCOL_PLAIN, PROTOCOL_FF}) {
    SCOPED_TRACE(protocol);
    auto ch = JoltaChannels::Sized(32);
    ch.Channel(0, 0, true, 1).Channel(2, 2, true, 42).Channel(20, 1, true, 0, true).Channel(21, 1, true, 1);
    JoltaHeader h;
    h.typeCode = protocol == PROTOCOL_PLAIN ? 3 : 21;
    h.msgType = kMsgUpdateConfig;
    auto frame = [&] { return protocol == PROTOCOL_PLAIN ? MakeJoltaPlain(h, ch) : MakeJoltaFF(h, ch); };
    ASSERT_EQ(Feed(Connect(), frame()), 1);
    auto built = WaitForDevice(h.mac);
    ASSERT_TRUE(built);
    const auto tags = Describe(*built);
    ASSERT_EQ(tags.size(), 5u);
    CDBCONTROL db(&dm, adapter.get(), nullptr, HomeFile("OPC.mdb"), CDBCONTROL::MODE_CREATE);
    ASSERT_TRUE(db.IsOpened() && db.SaveAll(CDBCONTROL::SaveOrigin::User));

    RestartAndLoad();
    auto loaded = std::dynamic_pointer_cast<CDEVICEJOLTA>(list->FindDeviceByName("Test_Device"));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(Describe(*loaded), tags);
    EXPECT_EQ(loaded->GetEnableMask(), ch.enable);
    EXPECT_EQ(loaded->GetLockMask(), ch.lock);
    EXPECT_EQ(loaded->GetChannelType(2), 2);
    EXPECT_EQ(loaded->m_nProtocolVer.load(), protocol);
    EXPECT_EQ(loaded->m_bOnline.load(), 0);

    // The device speaks again: the loaded tags take its values, a disabled
    // channel's tag goes, nothing is made twice.
    CTAG* counter = loaded->FindTagByName("DI-02");
    ASSERT_NE(counter, nullptr);
    ch.Channel(2, 2, true, 43).Channel(21, 1, false);
    h.msgType = kMsgUpdateStatus;
    ASSERT_EQ(Feed(Connect(), frame()), 1);
    ASSERT_TRUE(WaitUntil([&] { return counter->GetRawValue() == 43; }));
    ASSERT_TRUE(WaitUntil([&] { return loaded->FindTagByName("DO-01") == nullptr; }));
    EXPECT_EQ(loaded->GetTagCount(), 4);
    EXPECT_EQ(loaded->m_bOnline.load(), 1);
    EXPECT_EQ(list->GetDeviceCount(), 1u);
    RestartAndLoad();  // an empty list for the next framing
    list->DeleteDevice(list->GetDevice(0).get());
  }
}

// A subscriber knows the plant's data set writers by their ids: a device
// keeps its id in its row and has it again after a restart. The first device
// made is deleted before the save, so that ids handed out afresh at the load
// would differ from the kept ones.
TEST_F(JoltaStoreTest, EachDeviceKeepsItsWriterIdInItsRowAndAfterARestart) {
  ASSERT_TRUE(AddJolta("Boiler", PROTOCOL_PLAIN, "JoltaTest", kMac1));
  auto pump = AddJolta("Pump", PROTOCOL_PLAIN, "JoltaTest", kMac2);
  auto press = AddMirra("Press", kMac3);
  ASSERT_TRUE(pump && press);
  list->DeleteDevice(list->FindDeviceByName("Boiler").get());
  ASSERT_EQ(pump->GetWriterId(), 2);
  ASSERT_EQ(press->GetWriterId(), 3);
  pump.reset();
  press.reset();
  ASSERT_TRUE(SaveAll());
  EXPECT_EQ(StoredWriterIds(), (std::vector<std::string>{"Press|3", "Pump|2"}));

  RestartAndLoad();
  auto loadedPump = list->FindDeviceByName("Pump");
  auto loadedPress = list->FindDeviceByName("Press");
  ASSERT_TRUE(loadedPump && loadedPress);
  EXPECT_EQ(loadedPump->GetWriterId(), 2);
  EXPECT_EQ(loadedPress->GetWriterId(), 3);
  EXPECT_NE(std::dynamic_pointer_cast<CDEVICEMIRRA>(loadedPress), nullptr);
}

}  // namespace
}  // namespace corvel_test
