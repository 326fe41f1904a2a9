// Gateway slave connections and the devices of the tree: the dispatcher's
// "Slave Device not ready" rule against real connections, the link made by a
// configuration message, the registration that a configuration sent before
// it waits for, and what each side does to the other when it goes:
// a forwarding failure takes the device offline, a heartbeat time-out closes
// the connection, and either end unlinks.

#include <algorithm>

#include "ActiveTagFakes.h"
#include "GatewayFixture.h"
#include "devices/IODevList.h"
#include "devices/NewDeviceThread.h"
#include "TempHome.h"
#include "TestDevice.h"
#include "activetag/SocketMsg.h"
#include "platform/TimeUtil.h"

namespace gateway_test {
namespace {

using corvel_test::CTestDevice;
using corvel_test::FakeSender;

constexpr int kKindDac = 2;
constexpr uint8_t kMsgConfig = 3;
constexpr uint8_t kMsgStatus = 2;

// A "DAC?" message (type word 0x0102) of a device: only the fields the
// dispatcher reads.
ActiveTagMessage DacMessage(const Bytes& mac, uint8_t msgType) {
  ActiveTagMessage m(40, 0x55);
  std::copy_n("DAC?", 4, m.begin());
  m[4] = 0x02;
  m[5] = 0x01;
  std::copy(mac.begin(), mac.end(), m.begin() + 14);
  m[20] = msgType;
  return m;
}

// The main window as the device list sees it: its slave map is the test
// listeners' map.
class SlaveMapWindow : public IDeviceListWindow {
 public:
  explicit SlaveMapWindow(const ISlaveMap* map) : m_map(map) {}
  std::shared_ptr<IGatewaySlave> FindSlaveDeviceByMac(const uint8_t mac[6]) override {
    return FindSlaveInMap(m_map, MacToInt64(mac));
  }
  ITreeView* GetTreeView() override { return nullptr; }
  void PostDeviceStateChanged(std::weak_ptr<CDEVICE> /*device*/) override {}

 private:
  const ISlaveMap* m_map;
};

class DeviceLinkTest : public GatewayFixture {
 protected:
  void SetUp() override {
    GatewayFixture::SetUp();
    home.Write("CORVELOPC.ini", "[SYSTEM]\nTest=0\n");
    window = std::make_unique<SlaveMapWindow>(&server->Slaves());
    list = std::make_unique<CIODEVLIST>(window.get());
    list->RegisterSeries(SERIES_JOLTA,
                         [](CIODEVLIST* owner, const std::string& name, const std::string& model, uint8_t,
                            int8_t kind) -> std::shared_ptr<CDEVICE> {
                           return std::make_shared<CTestDevice>(owner, name, kind, model);
                         });
    connection = std::make_unique<CSOCKETMSG>(list.get(), sender);
  }

  void TearDown() override {
    connection.reset();
    list.reset();
    GatewayFixture::TearDown();
  }

  // A device the tree knows (registered, "DAC?" family), bound to the
  // active-tag connection and online.
  std::shared_ptr<CDEVICE> AddKnown(const Bytes& mac) {
    auto device = list->AddDevice("cell1", "TestModel", "10.0.0.5", mac.data(), connection.get(), 0, SERIES_JOLTA);
    device->m_bRegistered = 1;
    device->m_nProtocolVer = PROTOCOL_DAC;
    device->m_nHWID = static_cast<int16_t>(kPardoId);
    device->SetOnline(1, 1, 1, LearnedNow());
    return device;
  }

  // The device registers on the gateway and sends its configuration: the
  // dispatcher links the two.
  std::shared_ptr<CSocketSlaveDevice> Link(const std::shared_ptr<CDEVICE>& device, const Bytes& mac) {
    EXPECT_TRUE(list->OnTCPStream(DacMessage(mac, kMsgConfig), kKindDac, connection.get()));
    auto slave = SlaveOf(mac);
    EXPECT_TRUE(slave && slave->IsLinkedTo(device.get()));
    return slave;
  }

  corvel_test::TempHome home;
  std::unique_ptr<SlaveMapWindow> window;
  std::unique_ptr<CIODEVLIST> list;
  std::shared_ptr<FakeSender> sender = std::make_shared<FakeSender>("10.0.0.5");
  std::unique_ptr<CSOCKETMSG> connection;
};

TEST_F(DeviceLinkTest, MessagesNeedTheRegisteredSlaveConnectionAndAConfigurationLinksIt) {
  auto device = AddKnown(kMacA);
  EXPECT_FALSE(list->OnTCPStream(DacMessage(kMacA, kMsgStatus), kKindDac, connection.get()));
  EXPECT_TRUE(log->WaitFor("Slave Device not ready : 000DE0112233"));

  // A connection whose MAC is not known yet does not count either.
  RawDevice cellular(server->SlavePort());
  ASSERT_TRUE(PumpUntil([&] { return server->Slaves().Size() == 1; }));
  EXPECT_FALSE(list->OnTCPStream(DacMessage(kMacA, kMsgStatus), kKindDac, connection.get()));

  ASSERT_TRUE(cellular.Register(kMacA, 0x0001));
  auto slave = server->WaitForSlave(kMacA);
  ASSERT_NE(slave, nullptr);
  // A status message is taken but does not link.
  EXPECT_TRUE(list->OnTCPStream(DacMessage(kMacA, kMsgStatus), kKindDac, connection.get()));
  EXPECT_FALSE(slave->IsLinkedTo(device.get()));
  Link(device, kMacA);
  EXPECT_EQ(device->GetSlaveDevice(), slave);
  EXPECT_EQ(slave->GetDevice(), device);
  EXPECT_EQ(slave->GetModelId(), kPardoId);
  EXPECT_TRUE(slave->IsRegistered());
}

TEST_F(DeviceLinkTest, ForwardingFailureTakesTheLinkedDeviceOfflineAndClosesTheConnection) {
  auto device = AddKnown(kMacA);
  auto cellular = ConnectRegistered(kMacA);
  auto slave = Link(device, kMacA);
  RawClient master(server->MasterPort());
  master.Send(MasterFrame(kMacA, 1, 1, ReadPdu(3, 0, 1)));
  ASSERT_EQ(cellular->ReceivePumping(12).size(), 12u);
  // No answer: the slave gives up after the socket time-out + 3.5 s.
  EXPECT_TRUE(cellular->WaitClosedPumping(10s));
  EXPECT_TRUE(slave->IsForwardingFailed());
  EXPECT_EQ(device->m_bOnline.load(), 0);
  EXPECT_EQ(sender->closeCount, 1);  // its active-tag connection was dropped
}

TEST_F(DeviceLinkTest, HeartbeatTimeoutOfTheDeviceClosesItsSlaveConnection) {
  auto device = AddKnown(kMacA);
  auto cellular = ConnectRegistered(kMacA);
  Link(device, kMacA);
  device->OnHeartbeatTimeout(1);
  EXPECT_TRUE(cellular->WaitClosedPumping());
  EXPECT_EQ(device->m_bOnline.load(), 0);
}

TEST_F(DeviceLinkTest, EitherEndUnlinksTheOther) {
  // The connection ends: its deletion unlinks the device.
  auto device = AddKnown(kMacA);
  auto cellular = ConnectRegistered(kMacA);
  std::weak_ptr<CSocketSlaveDevice> slave = Link(device, kMacA);
  cellular.reset();
  EXPECT_TRUE(PumpUntil([&] { return device->GetSlaveDevice() == nullptr; }));
  // Nobody holds the ended connection any more.
  EXPECT_TRUE(PumpUntil([&] { return slave.expired(); }));

  // The device goes: the connection is unlinked and unregistered.
  cellular = ConnectRegistered(kMacA);
  auto live = Link(device, kMacA);
  list->DeleteDevice(device.get());
  device.reset();
  EXPECT_FALSE(live->IsRegistered());
  EXPECT_EQ(live->GetDevice(), nullptr);
  EXPECT_FALSE(cellular->WaitClosedPumping(100ms));
}

TEST_F(DeviceLinkTest, ARegistrationWakesTheConfigurationThatCameBeforeIt) {
  // Long enough that only the registration can end the wait.
  gSocketTimeout = 60000;
  EXPECT_TRUE(list->OnTCPStream(DacMessage(kMacA, kMsgConfig), kKindDac, connection.get()));
  EXPECT_TRUE(list->GetNewDeviceThread()->IsWaitingForSlave(kMacA.data()));
  RawDevice cellular(server->SlavePort());
  ASSERT_TRUE(cellular.Register(kMacA, kPardoId));
  ASSERT_NE(server->WaitForSlave(kMacA), nullptr);
  EXPECT_TRUE(PumpUntil([&] { return !list->GetNewDeviceThread()->IsWaitingForSlave(kMacA.data()); }, 10s));
}

}  // namespace
}  // namespace gateway_test
