// The device list: module table, factory, look-ups, connection map, name
// lists, tree, deletion and its end.

#include <gtest/gtest.h>

#include <algorithm>

#include "ActiveTagFakes.h"
#include "DeviceListFixture.h"
#include "activetag/SocketMsg.h"
#include "base/SharedDefs.h"
#include "devices/NewDeviceThread.h"
#include "platform/TimeUtil.h"
#include "tree/Group.h"
#include "tree/ItemMap.h"
#include "tree/Tag.h"

namespace corvel_test {
namespace {

const uint8_t kMacA[6] = {0x00, 0x0D, 0xE0, 0x00, 0x00, 0x0A};
const uint8_t kMacB[6] = {0x00, 0x0D, 0xE0, 0x00, 0x00, 0x0B};

class DevListTest : public DeviceListTest {
 protected:
  std::shared_ptr<CDEVICE> Add(const std::string& name, const std::string& conn, const uint8_t* mac = nullptr,
                               CSOCKETMSG* connection = nullptr) {
    return list->AddDevice(name, "TestModel", conn, mac, connection, 0, SERIES_JOLTA);
  }
};

TEST_F(DevListTest, ModuleTableRowsByTypeCodeAndProductId) {
  EXPECT_EQ(list->GetModuleDataLength(10), 64);
  EXPECT_EQ(list->GetModuleDataLength(21), 80);
  EXPECT_EQ(list->GetModuleDataLength(30), -1);  // its section is missing: no row
  EXPECT_EQ(list->GetModuleDataLength(99), -1);
  uint16_t hwid = 0x1234;
  EXPECT_EQ(list->GetModuleByCode(21, hwid), "PardoTest");
  EXPECT_EQ(hwid, 0x9104);
  EXPECT_EQ(list->GetModuleByCode(99, hwid), "");
  EXPECT_EQ(hwid, 0x9104);  // untouched
  EXPECT_EQ(list->GetModuleSection(0xD535), "JoltaTest");
  EXPECT_EQ(list->GetModuleName(0x9104), "PardoT");
  EXPECT_EQ(list->GetModuleName(0x0001), "");
  EXPECT_EQ(list->GetModules().size(), 2u);
}

TEST_F(DevListTest, ModuleTableLinesThatAreNotNumbersAreReportedNotGuessed) {
  home.Write("CORVELOPC.ini",
             "[MODULE]\n"
             "x1=Bad\n"
             "300=Bad\n"
             "5=NoLength\n"
             "6=BadHwid\n"
             "7=LongNames\n"
             "[Bad]\nDataLength=10\nHWID=1\nName=Bad\n"
             "[NoLength]\nDataLength=ten\nHWID=2\nName=NoLength\n"
             "[BadHwid]\nDataLength=30\nHWID=G1\nName=BadHwid\n"
             "[LongNames]\nDataLength=40\nHWID=FFFF\nName=ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789\n");
  MakeList();
  auto modules = list->GetModules();
  ASSERT_EQ(modules.size(), 3u);
  EXPECT_EQ(list->GetModuleDataLength(5), -1);
  EXPECT_EQ(list->GetModuleDataLength(6), 30);
  EXPECT_EQ(modules[1].HWID, 0);
  EXPECT_EQ(std::string(modules[2].Name), "ABCDEFGHIJKLMNOPQRSTUVWXYZ012");
  EXPECT_EQ(modules[2].HWID, 0xFFFF);
  auto lines = log->Lines();
  EXPECT_TRUE(HasLine(lines, "[MODULE] line x1=Bad skipped"));
  EXPECT_TRUE(HasLine(lines, "[MODULE] line 300=Bad skipped"));
  EXPECT_TRUE(HasLine(lines, "[NoLength] DataLength=ten"));
  EXPECT_TRUE(HasLine(lines, "[BadHwid] HWID=G1"));
}

TEST_F(DevListTest, FactoryMakesOnlyRegisteredSeries) {
  EXPECT_TRUE(list->IsSeriesRegistered(SERIES_JOLTA));
  EXPECT_TRUE(list->IsSeriesRegistered(SERIES_MIRRA));
  EXPECT_FALSE(list->IsSeriesRegistered(4));
  EXPECT_EQ(list->AddDevice("m1", "TestModel", "10.0.0.1", kMacA, nullptr, 0, 4), nullptr);
  EXPECT_EQ(list->GetDeviceCount(), 0u);
  EXPECT_TRUE(HasLine(log->Lines(), "Device(m1:10.0.0.1) not created: devices of series 4 are not supported"));
  // A bare list (as the program starts it) makes every built-in series: the
  // active-tag series, the modular controller, the slot series and the
  // name-tag devices.
  CIODEVLIST bare(nullptr);
  EXPECT_TRUE(bare.IsSeriesRegistered(SERIES_JOLTA));
  EXPECT_TRUE(bare.IsSeriesRegistered(SERIES_MIRRA));
  EXPECT_TRUE(bare.IsSeriesRegistered(SERIES_SLOTPARDO));
  EXPECT_TRUE(bare.IsSeriesRegistered(SERIES_RTU));
}

TEST_F(DevListTest, LookUpsByIndexNameMacAndConnection) {
  auto sender = std::make_shared<FakeSender>();
  CSOCKETMSG connection(list.get(), sender);
  auto a = Add("devA", "10.0.0.1", kMacA, &connection);
  auto b = Add("devB", "10.0.0.2", kMacB);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(list->GetDevice(1), b);
  EXPECT_EQ(list->GetDevice(2), nullptr);
  EXPECT_EQ(list->GetDevice(-1), nullptr);
  EXPECT_EQ(list->IndexOfDevice(b.get()), 1);
  EXPECT_EQ(list->FindDeviceByName("devB"), b);
  EXPECT_EQ(list->FindDeviceByName("DevB"), nullptr);
  EXPECT_EQ(list->FindDeviceByMac(kMacB), b);
  EXPECT_EQ(list->FindDeviceBySocket(&connection), a);
  EXPECT_EQ(list->FindSocketByDevice(a.get()), &connection);
  EXPECT_EQ(list->FindSocketByDevice(b.get()), nullptr);
  EXPECT_EQ(a->GetConnStr(), "10.0.0.1");
  EXPECT_EQ(a->m_pParent, list.get());
  EXPECT_EQ(a->GetFullName(), "devA");
  list->DeleteDevice(a.get());
}

TEST_F(DevListTest, NameListsHoldEachTextOnceForActiveDevicesOnly) {
  struct Row {
    const char* name;
    const char* conn;
    const char* type;
    uint8_t active;
  };
  const Row rows[] = {
      {"d1", "10.0.0.9", "JoltaT", 1},
      {"d2", "10.0.0.5", "PardoT", 1},
      {"d3", "10.0.0.5", "JoltaT", 1},
      {"d4", "COM3", "Hidden", 0},
  };
  for (const Row& r : rows) {
    auto device = Add(r.name, r.conn);
    device->SetTypeName(r.type);
    device->m_bActive = r.active;
  }
  list->RebuildNameLists();
  EXPECT_EQ(list->GetConnectionNames(), (std::vector<std::string>{"10.0.0.5", "10.0.0.9"}));
  EXPECT_EQ(list->GetTypeNames(), (std::vector<std::string>{"JoltaT", "PardoT"}));
}

TEST_F(DevListTest, TreeShowsConfiguredDevicesUnderTheirConnectionOrType) {
  struct Row {
    const char* name;
    const char* conn;
    const char* type;
    uint8_t configured;
  };
  const Row rows[] = {
      {"d1", "10.0.0.9", "JoltaT", 1},
      {"d2", "10.0.0.5", "PardoT", 1},
      {"d3", "COM3", "JoltaT", 1},
      {"d4", "10.0.0.5", "JoltaT", 0},
  };
  for (const Row& r : rows) {
    auto device = Add(r.name, r.conn);
    device->SetTypeName(r.type);
    device->m_bActive = 1;
    device->m_bConfigured = r.configured;
    device->m_nQuality = static_cast<int16_t>(QUALITY_GOOD);
  }
  list->RebuildNameLists();
  RecordingTreeView byConnection;
  list->BuildDeviceTree(TREE_ORDER_BY_CONNECTION, &byConnection, nullptr);
  EXPECT_EQ(byConnection.Outline(), (std::vector<std::string>{
                                        "Quillon/1",
                                        "  10.0.0.5/2",
                                        "    d2/5",
                                        "  10.0.0.9/2",
                                        "    d1/5",
                                        "  COM3/3",
                                        "    d3/5",
                                    }));
  RecordingTreeView byType;
  list->BuildDeviceTree(TREE_ORDER_BY_TYPE, &byType, nullptr);
  EXPECT_EQ(byType.Outline(), (std::vector<std::string>{
                                  "Quillon/1",
                                  "  JoltaT/15",
                                  "    d1(10.0.0.9)/5",
                                  "    d3(COM3)/5",
                                  "  PardoT/15",
                                  "    d2(10.0.0.5)/5",
                              }));
  RecordingTreeView other;
  list->BuildDeviceTree(0, &other, nullptr);
  EXPECT_EQ(other.Outline(), (std::vector<std::string>{"Quillon/1"}));
  EXPECT_EQ(byConnection.entries[0]->data, list.get());
}

TEST_F(DevListTest, AttachingANewConnectionClosesTheOlderOneOnce) {
  auto oldSender = std::make_shared<FakeSender>();
  auto newSender = std::make_shared<FakeSender>();
  CSOCKETMSG oldConnection(list.get(), oldSender);
  CSOCKETMSG newConnection(list.get(), newSender);
  auto device = Add("dev1", "10.0.0.1", kMacA, &oldConnection);
  EXPECT_EQ(list->AttachSocket(device.get(), &newConnection), S_OK);
  EXPECT_EQ(list->AttachSocket(device.get(), &newConnection), S_OK);
  EXPECT_EQ(oldSender->closeCount, 1);
  EXPECT_EQ(newSender->closeCount, 0);
  EXPECT_EQ(list->FindSocketByDevice(device.get()), &newConnection);
  EXPECT_EQ(CountLines(log->Lines(), "Device(dev1) is exist.The previous socket connection will be disconnected"), 1u);
  CTestSeriesDevice stranger(list.get(), "stranger", "TestModel", 0, SERIES_JOLTA);
  EXPECT_EQ(list->AttachSocket(&stranger, &newConnection), E_FAIL);
  // A connection that fails to close is replaced all the same.
  oldSender->throwOnClose = true;
  oldSender->connected = true;
  EXPECT_EQ(list->AttachSocket(device.get(), &oldConnection), S_OK);
  EXPECT_EQ(list->AttachSocket(device.get(), &newConnection), S_OK);
  EXPECT_EQ(list->FindSocketByDevice(device.get()), &newConnection);
}

TEST_F(DevListTest, AConnectionThatEndsUnbindsItsDeviceAndSetsItOffline) {
  auto sender = std::make_shared<FakeSender>();
  auto connection = std::make_unique<CSOCKETMSG>(list.get(), sender);
  auto device = Add("dev1", "10.0.0.1", kMacA, connection.get());
  device->SetOnline(1, 1, 1, LearnedNow());
  list->DisconnectDevice(device.get());
  EXPECT_EQ(sender->closeCount, 1);
  EXPECT_EQ(device->m_bOnline.load(), 0);
  device->SetOnline(1, 1, 1, LearnedNow());
  connection.reset();
  EXPECT_EQ(list->FindSocketByDevice(device.get()), nullptr);
  EXPECT_EQ(device->m_bOnline.load(), 0);
  EXPECT_EQ(device->GetQuality(), QUALITY_NOT_CONNECTED);
  // Without a connection there is nothing to close.
  device->SetOnline(1, 1, 1, LearnedNow());
  list->DisconnectDevice(device.get());
  EXPECT_EQ(device->m_bOnline.load(), 1);
}

TEST_F(DevListTest, HeartbeatTimeoutDropsTheConnectionAndOnRequestTheSlave) {
  auto sender = std::make_shared<FakeSender>();
  CSOCKETMSG connection(list.get(), sender);
  auto device = Add("dev1", "10.0.0.1", kMacA, &connection);
  auto slave = window.AddSlave(kMacA);
  device->SetSlaveDevice(slave);
  slave->SetDevice(device.get());
  device->SetOnline(1, 1, 1, LearnedNow());
  device->OnHeartbeatTimeout(0);
  EXPECT_EQ(sender->closeCount, 1);
  EXPECT_EQ(device->m_bOnline.load(), 0);
  EXPECT_EQ(slave->DisconnectCount(), 0);
  sender->connected = true;
  device->OnHeartbeatTimeout(1);
  EXPECT_EQ(sender->closeCount, 2);
  EXPECT_EQ(slave->DisconnectCount(), 1);
  // The device's end unlinks a slave that still names it.
  list->DeleteDevice(device.get());
  EXPECT_EQ(slave->LinkedDevice(), nullptr);
}

TEST_F(DevListTest, DeletingADeviceRemovesItsItemsEntryAndNames) {
  COPCItemMap map;
  auto device = Add("dev1", "10.0.0.1", kMacA);
  device->m_bActive = 1;
  CTAG* tag = CTAG::Create(device.get(), device.get(), TAG_I4, &map);
  ASSERT_TRUE(tag->CreateOpcItem("AI-00", "", "", 0, 0, 0, 2000));
  CGROUP* group = device->AddGroup("slot1", "DorvaA");
  CTAG* groupTag = CTAG::Create(group, device.get(), TAG_BOOL, &map);
  ASSERT_TRUE(groupTag->CreateOpcItem("DI-00", "", "", 0, 0, 0, 1000));
  list->RebuildNameLists();
  ASSERT_EQ(FakeToolkit::Instance().ItemCount(), 2u);
  // A callback that still holds the device does not keep its items.
  std::shared_ptr<CDEVICE> held = device;
  EXPECT_FALSE(list->DeleteDeviceAt(3));
  EXPECT_TRUE(list->DeleteDeviceAt(0));
  EXPECT_EQ(FakeToolkit::Instance().ItemCount(), 0u);
  EXPECT_EQ(map.Size(), 0u);
  EXPECT_EQ(held->m_bActive.load(), 0);
  EXPECT_EQ(list->FindDeviceByMac(kMacA), nullptr);
  EXPECT_TRUE(list->GetConnectionNames().empty());
  EXPECT_FALSE(list->DeleteDevice(held.get()));
}

// Each device publishes its items to a message broker under a data set
// writer id of its own: the one it was stored with while no other device has
// it, else one no device of this run had. Its items are made with it and its
// name.
TEST_F(DevListTest, EveryDeviceHasAWriterIdOfItsOwnThatItsItemsAreMadeWith) {
  auto stored = [&](const std::string& name, uint16_t id) {
    return list->AddDevice(name, "TestModel", "10.0.0.1", nullptr, nullptr, 0, SERIES_JOLTA,
                           [id](CDEVICE& made) { made.SetWriterId(id); });
  };
  auto a = Add("a", "10.0.0.1");
  auto b = stored("b", 7);
  auto c = stored("c", 7);  // b has it
  auto d = Add("d", "10.0.0.1");
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(a->GetWriterId(), 1);
  EXPECT_EQ(b->GetWriterId(), 7);
  EXPECT_EQ(c->GetWriterId(), 8);
  EXPECT_EQ(d->GetWriterId(), 9);
  ASSERT_TRUE(list->DeleteDevice(d.get()));
  EXPECT_EQ(Add("e", "10.0.0.1")->GetWriterId(), 10);
  EXPECT_EQ(stored("f", 9)->GetWriterId(), 9);  // d's, stored with f: d is gone

  COPCItemMap map;
  CGROUP* group = b->AddGroup("AI", "DorvaA");
  CTAG* tag = CTAG::Create(group, b.get(), TAG_I4, &map);
  ASSERT_TRUE(tag->CreateOpcItem("ch0", "", "", 0, 0, 0, 2000));
  const FakeItem item = FakeToolkit::Instance().Item(tag->GetItemHandle());
  EXPECT_EQ(item.itemId, "b.AI.ch0");
  EXPECT_EQ(item.owner.writerId, 7);
  EXPECT_EQ(item.owner.deviceName, "b");
  EXPECT_TRUE(list->DeleteDevice(b.get()));  // its tag leaves the map while it exists
}

TEST_F(DevListTest, EndingTheListStopsEveryWorkerAndDeletesEveryDevice) {
  std::vector<std::weak_ptr<CDEVICE>> gone;
  for (int i = 0; i < 3; ++i) {
    auto device = std::dynamic_pointer_cast<CTestSeriesDevice>(Add("d" + std::to_string(i), "10.0.0.1"));
    device->Start("10.0.0.1", 502, 120, 0, 0, 100, 3000);
    device->m_bActive = 1;
    device->OnReceive(ActiveTagMessage{1, 2, 3}, PROTOCOL_PLAIN);
    ASSERT_TRUE(device->WaitProcessed(1));
    gone.push_back(device);
  }
  list.reset();
  for (auto& device : gone) EXPECT_TRUE(device.expired());
}

TEST_F(DevListTest, TreeChangedFlagIsTakenOnce) {
  EXPECT_FALSE(list->TakeTreeChanged());
  list->SetTreeChanged();
  EXPECT_TRUE(list->TakeTreeChanged());
  EXPECT_FALSE(list->TakeTreeChanged());
}

// ---- The new-device worker's queue ----

// A configuration message of device number n (its MAC ends in n).
ActiveTagMessage ConfigMessage(int n) {
  ActiveTagMessage m(23, 0);
  m[0] = 3;
  m[1] = 3;  // configuration update
  m[12] = static_cast<uint8_t>(n >> 8);
  m[13] = static_cast<uint8_t>(n);
  return m;
}

TEST(NewDeviceQueue, ConfigurationMessagesAreRecognisedByFramingKind) {
  struct Case {
    int kind;
    size_t offset;
  };
  for (const Case& c : {Case{kFramingPlain, 1}, Case{kFramingFF, 8}, Case{kFramingDac, 20}, Case{kFramingDacV4, 20}}) {
    ActiveTagMessage m(40, 0);
    EXPECT_FALSE(COBJDEVLSTThread::IsConfigMessage(m, c.kind));
    m[c.offset] = 3;
    EXPECT_TRUE(COBJDEVLSTThread::IsConfigMessage(m, c.kind)) << c.kind;
    m.resize(c.offset);
    EXPECT_FALSE(COBJDEVLSTThread::IsConfigMessage(m, c.kind)) << c.kind;
  }
  EXPECT_FALSE(COBJDEVLSTThread::IsConfigMessage(ActiveTagMessage(40, 3), kFramingNameTag));
}

TEST_F(DevListTest, NewDeviceQueueKeepsTheEntryInWorkAndDropsAClosingConnectionsOthers) {
  COBJDEVLSTThread* worker = list->GetNewDeviceThread();
  auto sender = std::make_shared<FakeSender>();
  auto gone = std::make_unique<CSOCKETMSG>(list.get(), sender);
  CSOCKETMSG stays(list.get(), std::make_shared<FakeSender>());
  {
    // Held, so the worker takes nothing while the queue is filled.
    std::lock_guard lock(list->GetQueueMutex());
    for (int i = 0; i < static_cast<int>(COBJDEVLSTThread::kQueueCap) + 44; ++i)
      worker->QueueNewDeviceMsg(ConfigMessage(i), i % 2 ? gone.get() : &stays, kFramingPlain, PROTOCOL_PLAIN);
  }
  // Nothing was in work when the queue overflowed: the 44 oldest made room.
  // The builders may take entries as soon as the lock is free, so what is
  // checked from here on does not depend on how many they took.
  EXPECT_EQ(worker->DroppedTotal()[COBJDEVLSTThread::DROP_QUEUE_FULL], 44u);
  EXPECT_LE(worker->QueuedCount(), COBJDEVLSTThread::kQueueCap);
  // The closing connection's waiting entries (the odd ones) go at once.
  constexpr size_t kHalf = COBJDEVLSTThread::kQueueCap / 2;
  list->DropSocketMessages(gone.get());
  const auto waiting = worker->WaitingMessages();
  EXPECT_LE(waiting.size(), kHalf);
  EXPECT_TRUE(std::none_of(waiting.begin(), waiting.end(), [&](const auto& m) { return m.first == gone.get(); }));
  gone.reset();
  // The worker takes the head entry, a configuration message of a type code
  // without module, finishes it and goes on; the list's end frees what
  // still waits.
  list->GetNewDeviceEvent().Set();
  for (int i = 0; i < 4000 && worker->QueuedCount() >= kHalf; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_LT(worker->QueuedCount(), kHalf);
}

}  // namespace
}  // namespace corvel_test
