// The new-device worker, fed through the framing of real active-tag
// connections: which messages build a device, what a built device holds
// (name, tags, connection tag, heartbeat, gateway link), and the failures
// that remove it again.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "ClientWrites.h"
#include "Gate.h"
#include "JoltaFixture.h"
#include "MirraMessages.h"
#include "SlotMessages.h"
#include "activetag/ActiveTagFields.h"
#include "base/SharedDefs.h"

namespace corvel_test {
namespace {

class NewDeviceTest : public JoltaTest {
 protected:
  void SetUp() override {
    JoltaTest::SetUp();
    m_oldSocketTimeout = gSocketTimeout.load();
  }
  void TearDown() override {
    m_held.Open();
    Script([](TestPluginScript& s) { s.onCall = nullptr; });
    JoltaTest::TearDown();
    gSocketTimeout = m_oldSocketTimeout;
  }

  // The first build that makes the plug-in call stays inside it until
  // ReleaseHeld; every other call passes.
  void HoldFirstCall(const std::string& call) {
    Script([this, call](TestPluginScript& s) {
      s.onCall = [this, call](const std::string& name) {
        if (name == call && !m_holding.exchange(true)) m_held.Wait();
      };
    });
  }
  bool WaitHeld() { return m_held.WaitEntered(); }
  void ReleaseHeld() { m_held.Open(); }

  // A configuration message of a device reached directly, channel 0 on with
  // the value.
  static std::vector<uint8_t> DirectConfig(const uint8_t mac[6], uint32_t value = 1) {
    auto ch = JoltaChannels::Sized(32);
    ch.Channel(0, 0, true, value);
    return MakeJoltaPlain(Header(kMsgUpdateConfig, mac), ch);
  }

  size_t DevicesWithMac(const uint8_t mac[6]) {
    size_t n = 0;
    for (const auto& device : list->GetDevices()) n += device->MacEquals(mac) ? 1 : 0;
    return n;
  }

  static JoltaHeader Header(uint8_t msgType, const uint8_t mac[6], uint16_t subType = 0, uint8_t typeCode = 3) {
    JoltaHeader h;
    h.typeCode = typeCode;
    h.msgType = msgType;
    h.subType = subType;
    std::copy(mac, mac + 6, h.mac);
    return h;
  }

  static std::shared_ptr<CTAG> Tag(CNODE& node, const std::string& name) {
    for (auto& tag : node.GetTags())
      if (tag->GetTagName() == name) return tag;
    return nullptr;
  }

  static std::vector<std::string> TagNames(CDEVICE& device) {
    std::vector<std::string> names;
    for (auto& tag : device.GetTags()) names.push_back(tag->GetTagName());
    return names;
  }

  static OwnedVariant Value(const CTAG& tag) {
    OwnedVariant v;
    tag.GetValue(v.v);
    return v;
  }

  void Script(const std::function<void(TestPluginScript&)>& change) {
    std::lock_guard lock(PluginScript().mutex);
    change(PluginScript());
  }

  // A fresh device list (the connections go first).
  void Restart() {
    connections.clear();
    senders.clear();
    MakeList();
    RegisterBuiltInSeries(*list);
    list->SetItemMap(&itemMap);
  }

  // A configuration message of a device that no gateway slave connection
  // knows, on its own connection; the device once built (null when none).
  std::shared_ptr<CDEVICEJOLTA> Configure(const uint8_t mac[6], uint16_t subType = 0) {
    auto ch = JoltaChannels::Sized(32);
    ch.Channel(0, 0, true, 1);
    EXPECT_EQ(Feed(Connect(), MakeJoltaPlain(Header(kMsgUpdateConfig, mac, subType), ch)), 1);
    EXPECT_TRUE(WaitNewDeviceIdle());
    auto device = list->FindDeviceByMac(mac);
    return device && device->m_bConfigured.load() != 0 ? std::dynamic_pointer_cast<CDEVICEJOLTA>(device) : nullptr;
  }

 private:
  int m_oldSocketTimeout = 0;
  Gate m_held;
  std::atomic<bool> m_holding{false};
};

TEST_F(NewDeviceTest, OnlyAConfigurationMessageBuildsTheDeviceWithATagPerEnabledChannel) {
  gAutoSave = 1;
  list->SetRowStore(&rowStore);
  CSOCKETMSG* connection = Connect("10.1.2.3");
  auto ch = JoltaChannels::Sized(32);
  ch.Channel(0, 0, true, 1)           // DI, input kind 0 channel 0
      .Channel(1, 0, false, 1)        // disabled
      .Channel(2, 2, true, 42)        // counter
      .Channel(9, 99, true, 5)        // a type the plug-in does not know
      .Channel(20, 1, true, 0, true)  // DO, output kind 3 channel 0, locked
      .Channel(21, 1, true, 1)        // DO
      .Channel(22, 6, true, 0);       // relay output
  // Heartbeat and status of a device not in the tree build nothing.
  EXPECT_EQ(Feed(connection, MakeJoltaPlain(Header(kMsgHeartbeat, kMac1), ch)), 1);
  EXPECT_EQ(Feed(connection, MakeJoltaPlain(Header(kMsgUpdateStatus, kMac1), ch)), 1);
  ASSERT_TRUE(WaitNewDeviceIdle());
  EXPECT_EQ(list->GetDeviceCount(), 0u);

  EXPECT_EQ(Feed(connection, MakeJoltaPlain(Header(kMsgUpdateConfig, kMac1), ch)), 1);
  auto device = WaitForDevice(kMac1);
  ASSERT_TRUE(device);
  EXPECT_TRUE(WaitForLine("(10.1.2.3)Received 'Add Device' message."));
  EXPECT_EQ(device->GetName(), "Test_Device");
  EXPECT_EQ(device->GetFullName(), "Test_Device");
  EXPECT_EQ(device->GetTypeName(), "JoltaT");
  EXPECT_EQ(device->m_strModelName, "JoltaTest");
  EXPECT_EQ(device->m_nHWID, static_cast<int16_t>(kJoltaTestProductId));
  EXPECT_EQ(device->GetConnStr(), "10.1.2.3");
  EXPECT_EQ(device->m_nPort, 502);
  EXPECT_EQ(device->m_nTimeout, gModbusTimeout.load());
  EXPECT_EQ(device->m_wRefresh, 5000);
  EXPECT_EQ(device->m_nHeartbeat.load(), 0);
  EXPECT_EQ(device->m_nProtocolVer.load(), PROTOCOL_PLAIN);
  EXPECT_EQ(device->m_bUseOPCGW, 0);
  EXPECT_EQ(device->m_bRegistered.load(), 1);
  EXPECT_EQ(device->m_bOnline.load(), 1);
  EXPECT_EQ(device->GetQuality(), QUALITY_GOOD);
  EXPECT_EQ(list->FindSocketByDevice(device.get()), connection);
  EXPECT_EQ(device->GetEnableMask(), ch.enable);
  EXPECT_EQ(device->GetChannelValue(2), 42u);

  EXPECT_EQ(TagNames(*device),
            (std::vector<std::string>{"DI-00", "DI-02", "DO-00", "DO-01", "RLY-02", "SysConnect-00"}));
  struct Expect {
    const char* name;
    int tagId;
    int chIOIndex;
    const char* description;  // the channel's alias from the plug-in
    int access;
    int dataType;
  } expected[] = {
      {"DI-00", 1000, 0, "Alias0", 0, TAG_BOOL},    {"DI-02", 3002, 2, "Alias2", 0, TAG_UI4},
      {"DO-00", 2000, 20, "Alias20", 0, TAG_BOOL},  {"DO-01", 2001, 21, "Alias21", 1, TAG_BOOL},
      {"RLY-02", 2010, 22, "Alias22", 1, TAG_BOOL},
  };
  for (const Expect& e : expected) {
    SCOPED_TRACE(e.name);
    auto tag = Tag(*device, e.name);
    ASSERT_TRUE(tag);
    EXPECT_EQ(tag->m_nTagID, e.tagId);
    EXPECT_EQ(tag->m_nChIOIndex, e.chIOIndex);
    EXPECT_EQ(tag->GetDescription(), e.description);
    EXPECT_EQ(tag->m_nAccessRight, e.access);
    EXPECT_EQ(tag->m_nDataType, e.dataType);
    EXPECT_EQ(tag->m_bActiveTag, 1);
    const OpcItemHandle item = FakeToolkit::Instance().FindItem(std::string("Test_Device.") + e.name);
    ASSERT_NE(item, 0u);
    EXPECT_EQ(FakeToolkit::Instance().Item(item).writable, e.access != 0);
  }
  EXPECT_EQ(Value(*Tag(*device, "DI-02")).v.ulVal, 42u);
  EXPECT_NE(Value(*Tag(*device, "DI-00")).v.boolVal, 0);

  auto connectionTag = Tag(*device, "SysConnect-00");
  EXPECT_EQ(connectionTag->m_nTagID, 0);
  EXPECT_EQ(connectionTag->m_nDataType, TAG_BOOL);
  EXPECT_EQ(connectionTag->m_nAccessRight, 0);
  EXPECT_EQ(connectionTag->m_byChMode, CHTYPE_CONNECTION);
  EXPECT_EQ(connectionTag->GetDescription(), "System Connection");
  EXPECT_EQ(connectionTag->GetUnit(), "Link Up/Down");
  EXPECT_EQ(connectionTag->m_nQuality.load(), static_cast<int16_t>(QUALITY_GOOD));
  EXPECT_EQ(connectionTag->GetRawValue(), 1);
  EXPECT_NE(Value(*connectionTag).v.boolVal, 0);

  // The worker's last step after marking the device configured: the name
  // lists rebuilt and the tree marked changed.
  EXPECT_TRUE(WaitUntil([&] { return list->TakeTreeChanged(); }));
  EXPECT_EQ(list->GetConnectionNames(), std::vector<std::string>{"10.1.2.3"});
  // A device reached directly is not written to OPC.mdb at creation, and
  // the plug-in is not told that its tags are made.
  EXPECT_TRUE(rowStore.Saved().empty());
  EXPECT_TRUE(PluginScript().CallsOf("DEV_SetCreateTagOK").empty());
}

TEST_F(NewDeviceTest, ADeviceIsNamedByItsServerNameOrElseByTheNextFreeCounterName) {
  struct Case {
    const char* name;
    std::string serverName;
    int counterBefore;
    std::vector<std::string> otherNames;
    std::string expected;
    int counterAfter;
  } cases[] = {
      {"its own name", "Boiler-House", 0, {}, "Boiler-House", 0},
      {"empty", "", 0, {}, "JoltaT-01", 1},
      {"blanks only", "   ", 4, {}, "JoltaT-05", 5},
      {"control characters", "\t\r ", 0, {}, "JoltaT-01", 1},
      {"taken by another device", "Boiler-House", 0, {"Boiler-House"}, "JoltaT-01", 1},
      {"counter wraps", "", 0xFFFF, {}, "JoltaT-00", 0},
      {"a taken counter name is skipped", "", 0, {"JoltaT-01"}, "JoltaT-02", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    Script([&](TestPluginScript& s) { s.serverName = c.serverName; });
    gDeviceNameCounter = c.counterBefore;
    uint8_t mac = 0x40;
    for (const auto& other : c.otherNames) {
      const uint8_t otherMac[6] = {0, 0, 0, 0, 0, ++mac};
      AddJolta(other, PROTOCOL_PLAIN, "JoltaTest", otherMac);
    }
    auto device = Configure(kMac1);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->GetName(), c.expected);
    EXPECT_EQ(gDeviceNameCounter.load(), c.counterAfter);
    EXPECT_NE(FakeToolkit::Instance().FindItem(c.expected + ".SysConnect-00"), 0u);
  }
}

TEST_F(NewDeviceTest, HeartbeatSupervisionFollowsTheConfigurationsInterval) {
  gHeartbeatTolerance = 60;
  auto none = Configure(kMac1, 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->m_nHeartbeat.load(), 0);
  // Plain framing: the interval is in seconds, the unit is not asked for.
  auto plain = Configure(kMac2, 2);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->m_nHeartbeat.load(), 62);
  EXPECT_TRUE(PluginScript().CallsOf("DEV_GetHeartbeatTimeUnit").empty());
}

TEST_F(NewDeviceTest, GatewayDeviceIsLinkedToItsSlaveConnectionAndSaved) {
  gAutoSave = 1;
  list->SetRowStore(&rowStore);
  gHeartbeatTolerance = 60;
  auto slave = window.AddSlave(kMac1);
  auto ch = JoltaChannels::Sized(32);
  ch.Channel(0, 0, true, 1);
  // A cellular model in the "DAC?" framing: the heartbeat interval is in the
  // device's unit (minutes).
  EXPECT_EQ(Feed(Connect(), MakeJoltaDac(0x0104, 0x9536, Header(kMsgUpdateConfig, kMac1, 2), ChannelBlock(ch))), 1);
  auto device = WaitForDevice(kMac1);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->m_nHeartbeat.load(), 180);
  EXPECT_EQ(device->m_bUseOPCGW, 1);
  EXPECT_EQ(device->m_nPort, gMasterPort.load());
  EXPECT_EQ(device->m_nTimeout, gSocketTimeout.load());
  EXPECT_EQ(device->m_nProtocolVer.load(), PROTOCOL_DAC_V4);
  EXPECT_EQ(device->GetTypeName(), "PardoC");
  EXPECT_EQ(slave->LinkedDevice(), device.get());
  EXPECT_EQ(slave->Model(), 0x9536);
  EXPECT_EQ(device->GetSlaveDevice(), slave);
  EXPECT_EQ(PluginScript().CallsOf("DEV_Create 127.0.0.1 " + std::to_string(gMasterPort.load())).size(), 1u);
  EXPECT_EQ(PluginScript().CallsOf("DEV_SetCreateTagOK").size(), 1u);
  EXPECT_TRUE(WaitForLine("Device(Test_Device:10.1.2.3) set CreateTag OK."));
  // Saved right after the device is marked configured.
  EXPECT_TRUE(WaitUntil([&] { return rowStore.Saved() == std::vector<std::string>{"Test_Device"}; }))
      << rowStore.Saved().size();
}

// A 0xFF message that needed the gateway slave connection makes a gateway
// device whatever its product id; the one direct 0xFF type code stays direct.
TEST_F(NewDeviceTest, TheGatewayNeedOfA0xFFMessageDecidesHowTheDeviceIsReached) {
  gAutoSave = 1;
  list->SetRowStore(&rowStore);
  auto slave = window.AddSlave(kMac1);
  auto ch = JoltaChannels::Sized(32);
  ch.Channel(0, 0, true, 1);
  // Type code 3 in the 0xFF framing (product 0x7777, outside the gateway
  // ranges) needs the slave connection.
  EXPECT_EQ(Feed(Connect(), MakeJoltaFF(Header(kMsgUpdateConfig, kMac1, 0, 3), ch)), 1);
  auto gateway = WaitForDevice(kMac1);
  ASSERT_TRUE(gateway);
  EXPECT_EQ(gateway->m_bUseOPCGW, 1);
  EXPECT_EQ(gateway->m_nPort, gMasterPort.load());
  EXPECT_EQ(PluginScript().CallsOf("DEV_Create 127.0.0.1 " + std::to_string(gMasterPort.load())).size(), 1u);
  EXPECT_EQ(slave->LinkedDevice(), gateway.get());
  // Saved once the device is linked and configured.
  EXPECT_TRUE(WaitUntil([&] { return rowStore.Saved() == std::vector<std::string>{gateway->GetName()}; }))
      << rowStore.Saved().size();

  // Type code 0x15 needs none: reached directly on its own address.
  EXPECT_EQ(Feed(Connect(), MakeJoltaFF(Header(kMsgUpdateConfig, kMac2, 0, 0x15), ch)), 1);
  auto direct = WaitForDevice(kMac2);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->m_bUseOPCGW, 0);
  EXPECT_EQ(direct->m_nPort, COBJDEVLSTThread::kModbusPort);
  EXPECT_EQ(PluginScript().CallsOf("DEV_Create 10.1.2.3 502").size(), 1u);
  EXPECT_EQ(rowStore.Saved().size(), 1u);  // a direct device is not saved at creation

  // The routing rule itself, for every framing.
  struct Case {
    int kind;
    uint8_t typeCode;
    bool needs;
  };
  for (const Case& c : {Case{kFramingPlain, 0, true}, Case{kFramingPlain, 1, false}, Case{kFramingPlain, 7, false},
                        Case{kFramingPlain, 8, true}, Case{kFramingFF, 0x15, false}, Case{kFramingFF, 0x14, true},
                        Case{kFramingFF, 3, true}, Case{kFramingDac, 0, true}, Case{kFramingDacV4, 0x15, true}})
    EXPECT_EQ(NeedsGatewaySlave(c.kind, c.typeCode), c.needs) << c.kind << " " << int{c.typeCode};
}

TEST_F(NewDeviceTest, FailedStepsRemoveTheDeviceAndDropItsConnection) {
  struct Case {
    const char* name;
    const char* failing;  // the export that fails
    bool gateway;
    const char* line;  // "" = no line
  } cases[] = {
      {"plug-in handle", "DEV_Create", false, ""},
      {"plug-in connection", "DEV_Connect", false, "(10.1.2.3)Device: is not connected.Error message is '"},
      {"server name", "DEV_GetServerName", false, ""},
      {"heartbeat unit", "DEV_GetHeartbeatTimeUnit", true, ""},
      {"create-tag flag", "DEV_SetCreateTagOK", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    Script([&](TestPluginScript& s) {
      s.results.clear();
      s.results[c.failing] = 2005;
    });
    auto slave = window.AddSlave(kMac1);
    auto ch = JoltaChannels::Sized(32);
    ch.Channel(0, 0, true, 1);
    const auto message = c.gateway ? MakeJoltaDac(0x0102, 0x9536, Header(kMsgUpdateConfig, kMac1, 1), ChannelBlock(ch))
                                   : MakeJoltaPlain(Header(kMsgUpdateConfig, kMac1), ch);
    EXPECT_EQ(Feed(Connect(), message), 1);
    ASSERT_TRUE(WaitNewDeviceIdle());
    EXPECT_EQ(list->GetDeviceCount(), 0u);
    EXPECT_EQ(senders.back()->closeCount, 1);
    EXPECT_EQ(slave->LinkedDevice(), nullptr);
    EXPECT_TRUE(list->TakeTreeChanged());
    if (*c.line != '\0') {
      EXPECT_TRUE(WaitForLine(c.line));
    }
    // Every item made meanwhile is gone with the device.
    EXPECT_EQ(itemMap.Size(), 0u);
    window.slaves.clear();
  }
}

TEST_F(NewDeviceTest, MaskWidthFollowsTheChannelCount) {
  // 40 channels carry 8-byte masks: channel 35 is output kind 3 channel 15.
  Script([](TestPluginScript& s) {
    const int counts[6] = {20, 0, 0, 20, 0, 0};
    std::copy(counts, counts + 6, s.channelNumbers);
  });
  auto ch = JoltaChannels::Sized(40);
  ch.Channel(35, 1, true, 1).Channel(0, 0, true, 0);
  EXPECT_EQ(Feed(Connect(), MakeJoltaFF(Header(kMsgUpdateConfig, kMac1, 0, 21), ch)), 1);
  auto wide = WaitForDevice(kMac1);
  ASSERT_TRUE(wide);
  EXPECT_EQ(TagNames(*wide), (std::vector<std::string>{"DI-00", "DO-15", "SysConnect-00"}));
  EXPECT_EQ(Tag(*wide, "DO-15")->m_nTagID, 2015);
  EXPECT_EQ(wide->GetEnableMask(), (uint64_t{1} << 35) | 1);
  EXPECT_EQ(wide->m_nProtocolVer.load(), PROTOCOL_FF);

  // 70 channels carry no masks: no channel is enabled.
  Restart();
  Script([](TestPluginScript& s) {
    const int counts[6] = {35, 0, 0, 35, 0, 0};
    std::copy(counts, counts + 6, s.channelNumbers);
  });
  auto many = JoltaChannels::Sized(70);
  for (int c = 0; c < 70; ++c) many.types[static_cast<size_t>(c)] = 0;
  EXPECT_EQ(Feed(Connect(), MakeJoltaFF(Header(kMsgUpdateConfig, kMac2, 0, 21), many)), 1);
  auto big = WaitForDevice(kMac2);
  ASSERT_TRUE(big);
  EXPECT_EQ(TagNames(*big), std::vector<std::string>{"SysConnect-00"});
}

TEST_F(NewDeviceTest, MessagesThatBuildNoDevice) {
  const uint8_t kMac4[6] = {0x00, 0x0D, 0xE0, 0x00, 0x00, 0x34};
  window.AddSlave(kMac1);
  window.AddSlave(kMac2);
  window.AddSlave(kMac4);
  auto ch = JoltaChannels::Sized(32);
  ch.Channel(0, 0, true, 1);
  // A product id without a module row: no plug-in, no channels.
  EXPECT_EQ(Feed(Connect(), MakeJoltaDac(0x0102, 0x9999, Header(kMsgUpdateConfig, kMac1), ChannelBlock(ch))), 1);
  // A modular controller whose message has no whole module block.
  EXPECT_EQ(Feed(Connect(), MakeJoltaDac(0x0102, 0x6535, Header(kMsgUpdateConfig, kMac2), ChannelBlock(ch))), 1);
  // A slot-series unit without a slot table.
  EXPECT_EQ(Feed(Connect(), MakeJoltaDac(0x0104, 0x0102, Header(kMsgUpdateConfig, kMac4), ChannelBlock(ch))), 1);
  // Too short for the model's channels.
  auto few = JoltaChannels::Sized(4);
  EXPECT_EQ(Feed(Connect(), MakeJoltaFF(Header(kMsgUpdateConfig, kMac3, 0, 21), few)), 1);
  ASSERT_TRUE(WaitNewDeviceIdle());
  EXPECT_EQ(list->GetDeviceCount(), 0u);
  EXPECT_TRUE(WaitForLine(
      "(10.1.2.3)Device 000DE0000032 not created: its configuration message is too short for the module block"));
  // The slot-series unit's message holds no slot table.
  EXPECT_TRUE(WaitForLine("(10.1.2.3)Device 000DE0000034 not created: its configuration message holds no slot table"));
  EXPECT_TRUE(
      WaitForLine("(10.1.2.3)Device 000DE0000033 not created: its configuration message is too short for 32 channels"));
  EXPECT_FALSE(HasLine(log->Lines(), "0x9999"));
}

TEST_F(NewDeviceTest, SecondConfigurationMessageOfTheSameDeviceIsDropped) {
  auto ch = JoltaChannels::Sized(32);
  ch.Channel(0, 0, true, 1);
  const auto message = MakeJoltaPlain(Header(kMsgUpdateConfig, kMac1), ch);
  std::vector<uint8_t> twice = message;
  twice.insert(twice.end(), message.begin(), message.end());
  EXPECT_EQ(Feed(Connect(), twice), 1);
  ASSERT_TRUE(WaitNewDeviceIdle());
  EXPECT_EQ(list->GetDeviceCount(), 1u);
  EXPECT_EQ(PluginScript().CallsOf("DEV_GetServerName").size(), 1u);
}

TEST_F(NewDeviceTest, DeviceBuiltForAConnectionThatClosedMeanwhileIsNotBoundToIt) {
  // The build stops inside the device object's making (the plug-in asked
  // for the channel layout) until the test lets it go on.
  std::mutex mutex;
  std::condition_variable changed;
  bool inside = false;
  bool release = false;
  Script([&](TestPluginScript& s) {
    s.onCall = [&](const std::string& name) {
      if (name != "DEV_GetChannelNumbers") return;
      std::unique_lock lock(mutex);
      inside = true;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
    };
  });
  auto ch = JoltaChannels::Sized(32);
  ch.Channel(0, 0, true, 1);
  EXPECT_EQ(Feed(Connect(), MakeJoltaPlain(Header(kMsgUpdateConfig, kMac1), ch)), 1);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return inside; }));
  }
  connections.clear();  // the connection closes while its message is in work
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  // The build already under way runs to its end.
  auto device = WaitForDevice(kMac1);
  Script([](TestPluginScript& s) { s.onCall = nullptr; });
  ASSERT_TRUE(device);
  EXPECT_EQ(list->FindSocketByDevice(device.get()), nullptr);
}

TEST_F(NewDeviceTest, DeviceDroppedByTheDispatcherWhileBuiltIsAbandoned) {
  // The build stops at its first channel tag; meanwhile the device speaks a
  // "DAC?" framing, which drops the device being built (a change of
  // framing family).
  std::mutex mutex;
  std::condition_variable changed;
  bool inside = false;
  bool release = false;
  Script([&](TestPluginScript& s) {
    s.onCall = [&](const std::string& name) {
      if (name != "DEV_GetChTypeInfo") return;
      std::unique_lock lock(mutex);
      if (release) return;
      inside = true;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
    };
  });
  window.AddSlave(kMac1);
  auto ch = JoltaChannels::Sized(32);
  ch.Channel(0, 0, true, 1).Channel(1, 0, true, 0);
  EXPECT_EQ(Feed(Connect(), MakeJoltaPlain(Header(kMsgUpdateConfig, kMac1), ch)), 1);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return inside; }));
  }
  ASSERT_EQ(list->GetDeviceCount(), 1u);
  EXPECT_EQ(Feed(Connect(), MakeJoltaDac(0x0102, 0x9536, Header(kMsgUpdateStatus, kMac1), {})), 1);
  EXPECT_EQ(list->GetDeviceCount(), 0u);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  ASSERT_TRUE(WaitNewDeviceIdle());
  Script([](TestPluginScript& s) { s.onCall = nullptr; });
  EXPECT_TRUE(WaitForLine("Device(Test_Device:10.1.2.3) was removed while it was being built"));
  EXPECT_EQ(list->GetDeviceCount(), 0u);
  // What the abandoned build made went with the device.
  EXPECT_EQ(itemMap.Size(), 0u);
}

// ---- Devices built side by side ----

TEST_F(NewDeviceTest, ABuildThatWaitsForItsDeviceDoesNotHoldUpAnotherDevicesBuild) {
  // The first device's build stays inside its plug-in's name request.
  HoldFirstCall("DEV_GetServerName");
  EXPECT_EQ(Feed(Connect(), DirectConfig(kMac1)), 1);
  ASSERT_TRUE(WaitHeld());
  EXPECT_EQ(Feed(Connect(), DirectConfig(kMac2)), 1);
  auto second = WaitForDevice(kMac2);
  ASSERT_TRUE(second);
  auto first = list->FindDeviceByMac(kMac1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->m_bConfigured.load(), 0);  // still being built
  ReleaseHeld();
  ASSERT_TRUE(WaitForDevice(kMac1));
  // Both devices asked for the name "Test_Device": the one named first has it.
  EXPECT_EQ(second->GetName(), "Test_Device");
  EXPECT_EQ(first->GetName(), "JoltaT-01");
}

TEST_F(NewDeviceTest, ADevicesConfigurationsAreTakenOneAfterTheOtherInTheirOrder) {
  // The first configuration's build stays inside the making of the device
  // object, before the device is listed.
  HoldFirstCall("DEV_GetChannelNumbers");
  EXPECT_EQ(Feed(Connect(), DirectConfig(kMac1, 11)), 1);
  ASSERT_TRUE(WaitHeld());
  // The same device again, then another device.
  EXPECT_EQ(Feed(Connect(), DirectConfig(kMac1, 22)), 1);
  EXPECT_EQ(Feed(Connect(), DirectConfig(kMac2)), 1);
  ASSERT_TRUE(WaitForDevice(kMac2));
  // The device's second configuration waits for its first, however many
  // builders are free.
  const auto waiting = list->GetNewDeviceThread()->WaitingMessages();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_TRUE(std::equal(kMac1, kMac1 + 6, waiting[0].second.begin() + 8));
  ReleaseHeld();
  ASSERT_TRUE(WaitNewDeviceIdle());
  // One device, built from the first configuration; the second found it made.
  EXPECT_EQ(DevicesWithMac(kMac1), 1u);
  auto device = WaitForDevice(kMac1);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->GetChannelValue(0), 11u);
}

TEST_F(NewDeviceTest, AConfigurationThatComesBeforeItsRegistrationWaitsForItUpToTheSocketTimeout) {
  struct Case {
    const char* name;
    int socketTimeoutMs;
    bool registers;  // a gateway slave connection of the MAC comes
    bool told;       // the gateway tells of it
    bool built;  // else dropped, and its connection closed so that the unit sends it again
  } cases[] = {
      {"the gateway tells of the registration", 60000, true, true, true},
      // Long enough that the slave connection is surely there before the
      // time-out, however slow the machine: only that last look finds it.
      {"the last look at the time-out finds the connection", 5000, true, false, true},
      {"no registration within the time-out", 300, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    gSocketTimeout = c.socketTimeoutMs;
    auto ch = JoltaChannels::Sized(32);
    ch.Channel(0, 0, true, 1);
    // A cellular unit's configuration, and no slave connection of its MAC yet.
    CSOCKETMSG* unit = Connect();
    EXPECT_EQ(Feed(unit, MakeJoltaDac(0x0104, 0x9536, Header(kMsgUpdateConfig, kMac1), ChannelBlock(ch))), 1);
    // While it waits, a device that needs no slave connection is not held
    // up behind it. A short time-out may have run out before that one is
    // built on a slow machine: the dropped case shows its wait by its line.
    if (c.registers) {
      EXPECT_EQ(Feed(Connect(), DirectConfig(kMac2)), 1);
      ASSERT_TRUE(WaitForDevice(kMac2));
      EXPECT_EQ(list->FindDeviceByMac(kMac1), nullptr);
      EXPECT_TRUE(list->GetNewDeviceThread()->IsWaitingForSlave(kMac1));
    }

    std::shared_ptr<FakeSlave> slave;
    if (c.registers) slave = window.AddSlave(kMac1);
    if (c.told) COBJDEVLSTThread::NotifySlaveConnected(kMac1);
    ASSERT_TRUE(WaitNewDeviceIdle());
    auto device = list->FindDeviceByMac(kMac1);
    if (c.built) {
      ASSERT_TRUE(device);
      EXPECT_EQ(device->m_bConfigured.load(), 1);
      EXPECT_EQ(slave->LinkedDevice(), device.get());
      EXPECT_EQ(list->FindSocketByDevice(device.get()), unit);
    } else {
      EXPECT_EQ(device, nullptr);
      EXPECT_TRUE(WaitForLine(
          "Configuration of 000DE0000031 dropped: no gateway slave connection of its MAC registered within 300 ms"));
    }
    // The unit had its configuration acknowledged when it came.
    const std::vector<uint8_t> acknowledgement = {'q', 'u', 'i', 'l', 'l', 'o', 'n'};
    EXPECT_EQ(senders.front()->Sent(), std::vector<std::vector<uint8_t>>{acknowledgement});
    EXPECT_EQ(senders.front()->closeCount, c.built ? 0 : 1);
    window.slaves.clear();
  }
}

// A client writes an output of a device in its build, after the output's
// item is made and before the build has given it the configuration's value
// (held in the plug-in call between the two): the tag keeps the written
// value, and the device keeps no value of the channel from the
// configuration the tag refused (it had none before). For a device reached
// directly, a modular controller and a slot-series unit.
TEST_F(NewDeviceTest, AConfigurationValueItsNewTagRefusesStaysOutOfTheDevice) {
  static constexpr uint8_t kScaledOutput = 30;  // float values, scaled
  constexpr uint32_t kRaw = 0x41A00000;         // 20.0 as a single
  Script([](TestPluginScript& s) {
    s.chTypes[kScaledOutput] = ChTypeRow(kScaledOutput, "AO", "AO", 6000, 3, true, true);
  });
  // The 0xFF type code reached directly builds a modular controller; a
  // slot-series unit of product 0x102 is known.
  std::string ini = kJoltaIni;
  ini.replace(ini.find("21=JoltaFF\n"), 11, "21=MirraTest\n25=SlotTest\n");
  ini +=
      "[MirraTest]\nHWID=6535\nName=MirraT\nDLLFile=libcorvel_test_plugin.so\n"
      "[SlotTest]\nHWID=0102\nName=SlotT\nDLLFile=libcorvel_test_plugin.so\n";
  home.Write("CORVELOPC.ini", ini);
  Restart();
  UseOpcCallbacks();

  struct Case {
    const char* name;
    std::vector<uint8_t> configuration;
    // The plug-in call between the output's item and its value.
    const char* between;
    // The output's tag is in slot group 0, else on the device.
    bool inSlotGroup;
    std::function<uint32_t(CDEVICE&)> kept;
  };
  auto direct = JoltaChannels::Sized(32);
  direct.Channel(20, kScaledOutput, true, kRaw);
  Controller ctl;
  ctl.Slot(0, 0xC0CB, kScaledOutput, 0x0001);  // AO-F
  ctl.block.values[0][0] = kRaw;
  SlotUnit unit = SlotUnit::Make(4, 0x102);
  unit.Channel(0, 0, kScaledOutput, true, kRaw);
  const Case cases[] = {
      {"direct", MakeJoltaPlain(Header(kMsgUpdateConfig, kMac1), direct), "DEV_Raw2Value", false,
       [](CDEVICE& d) { return static_cast<CDEVICEJOLTA&>(d).GetChannelValue(20); }},
      {"modular controller", ctl.Configuration(), "DEV_Raw2Value", true,
       [](CDEVICE& d) { return static_cast<CDEVICEMIRRA&>(d).GetConfig().values[0][0]; }},
      {"slot series", unit.Configuration(), "DEV_GetScaleUnitName", false,
       [](CDEVICE& d) { return static_cast<CDEVICESLOTPARDO&>(d).GetSlotTable().GetChannelValue(0, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto slave = window.AddSlave(kMac1);
    auto between = std::make_shared<Gate>();
    auto once = std::make_shared<std::atomic<bool>>(false);
    Script([&](TestPluginScript& s) {
      s.onCall = [between, once, call = std::string(c.between)](const std::string& name) {
        if (name == call && !t_clientWrite && !once->exchange(true)) between->Wait();
      };
    });
    struct OpenAtEnd {
      std::shared_ptr<Gate> gate;
      ~OpenAtEnd() { gate->Open(); }
    } openAtEnd{between};

    EXPECT_EQ(Feed(Connect(), c.configuration), 1);
    ASSERT_TRUE(between->WaitEntered());
    std::shared_ptr<CDEVICE> device = list->FindDeviceByMac(kMac1);
    ASSERT_TRUE(device);
    std::shared_ptr<CTAG> output;
    ASSERT_TRUE(WaitUntil([&] {
      CNODE* node = c.inSlotGroup ? static_cast<CNODE*>(device->FindGroupBySlot(0)) : device.get();
      output = node != nullptr ? Tag(*node, "AO-00") : nullptr;
      return output && TakesWrites(*output);
    }));
    EXPECT_EQ(ClientWrite(output->GetItemHandle(), OwnedVariant::R4(12.5f).v), 0u);
    between->Open();
    ASSERT_TRUE(WaitUntil([&] { return device->m_bConfigured.load() != 0 && device->m_bActive.load() != 0; }));

    EXPECT_FLOAT_EQ(Value(*output).v.fltVal, 12.5f);
    EXPECT_EQ(c.kept(*device), 0u);
    Script([](TestPluginScript& s) { s.onCall = nullptr; });
    list->DeleteDevice(device.get());
    window.slaves.clear();
  }
}

}  // namespace
}  // namespace corvel_test
