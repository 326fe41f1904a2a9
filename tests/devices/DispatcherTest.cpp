// Routing of active-tag messages by the device list: by framing kind, type
// code, known or unknown MAC, gateway slave present or not, and framing
// family of the known device.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "ActiveTagFakes.h"
#include "DeviceListFixture.h"
#include "base/SharedDefs.h"
#include "tree/Tag.h"
#include "TestDevice.h"
#include "activetag/SocketMsg.h"
#include "devices/NewDeviceThread.h"
#include "platform/TimeUtil.h"

namespace corvel_test {
namespace {

// The one MAC every builder below writes. kMacText is the same six bytes as the log lines print
// them, two upper-case hex digits each, so 00 0D E0 12 34 56 reads "000DE0123456".
const uint8_t kMac[6] = {0x00, 0x0D, 0xE0, 0x12, 0x34, 0x56};
const char* const kMacText = "000DE0123456";
// AddKnown stores this in the known device's hardware ID, which is an int16_t field, so the value
// passes through a cast. It is expected back as the slave's model when the routing links the slave
// and the device.
constexpr uint16_t kProductId = 0x9104;

// The header fields the routing reads; the rest is filler.
ActiveTagMessage Plain(uint8_t typeCode, uint8_t msgType) {
  // 32 bytes of 0x55 filler. Byte 0 is the type code, byte 1 the message type, and bytes 8..13 the
  // MAC. Byte 13 is the MAC's last byte, which later tests overwrite to make other devices:
  // setting it to 0x57 gives "000DE0123457".
  ActiveTagMessage m(32, 0x55);
  m[0] = typeCode;
  m[1] = msgType;
  std::copy(kMac, kMac + 6, m.begin() + 8);
  return m;
}

// 40 bytes, with 0xFF in byte 0, the type code at byte 7, the message type at byte 8 and the MAC
// at bytes 15..20. The framing test later finds the peer's IPv4 address in bytes 11..14, just
// before the MAC.
ActiveTagMessage FF(uint8_t typeCode, uint8_t msgType) {
  ActiveTagMessage m(40, 0x55);
  m[0] = 0xFF;
  m[7] = typeCode;
  m[8] = msgType;
  std::copy(kMac, kMac + 6, m.begin() + 15);
  return m;
}

// copy_n takes exactly four tag characters for bytes 0..3, with no terminator. The type word goes
// little-endian into bytes 4..5, the MAC into 14..19 and the message type into byte 20, so such a
// message needs at least 21 bytes. Dac(0x0102, 4) puts 0x02 in byte 4 and 0x01 in byte 5.
ActiveTagMessage Dac(uint16_t typeWord, uint8_t msgType) {
  ActiveTagMessage m(40, 0x55);
  std::copy_n("DAC?", 4, m.begin());
  m[4] = static_cast<uint8_t>(typeWord);
  m[5] = static_cast<uint8_t>(typeWord >> 8);
  std::copy(kMac, kMac + 6, m.begin() + 14);
  m[20] = msgType;
  return m;
}

// It runs nothing. It only records what the dispatcher hands it: the connection and byte count of
// each run, and the device each queued message was meant for.
class RecordingNameTagHandler : public INameTagHandler {
 public:
  int ExecuteRtuCommand(CIODEVLIST* /*devList*/, CSOCKETMSG* connection, ActiveTagMessage message) override {
    executed.emplace_back(connection, message.size());
    return result;
  }
  void QueueMessage(const std::shared_ptr<CDEVICE>& device, ActiveTagMessage /*message*/) override {
    queuedFor.push_back(device.get());
  }
  // Every run returns this value. The tests set it to -1 to see OnTCPStream refuse the frame.
  int result = 0;
  std::vector<std::pair<CSOCKETMSG*, size_t>> executed;
  std::vector<CDEVICE*> queuedFor;
};

// Adds to the list fixture a SERIES_JOLTA factory that makes recording CTestDevice objects. It
// also adds two connections with different peer addresses: connection, on which messages arrive,
// and other, to which known devices are bound beforehand.
class DispatcherTest : public DeviceListTest {
 protected:
  void SetUp() override {
    DeviceListTest::SetUp();
    RegisterTestDevice();
  }

  // The registration belongs to the list, so Fresh repeats it after MakeList for each new list.
  // The factory ignores its uint8_t argument.
  void RegisterTestDevice() {
    list->RegisterSeries(SERIES_JOLTA,
                         [](CIODEVLIST* owner, const std::string& name, const std::string& model, uint8_t,
                            int8_t kind) -> std::shared_ptr<CDEVICE> {
                           return std::make_shared<CTestDevice>(owner, name, kind, model);
                         });
  }

  // A new list, window, log and pair of connections, for the next case.
  void Fresh() {
    // The connections go before the list, as in TearDown. The window's slaves go too, so that no
    // gateway slave of one case is present in the next.
    connection.reset();
    other.reset();
    list.reset();
    window.slaves.clear();
    log.reset();
    log = std::make_unique<LogCapture>();
    // New senders for each case, so closeCount starts at zero and the check on otherSender counts
    // only this case's close.
    sender = std::make_shared<FakeSender>("192.168.10.77");
    otherSender = std::make_shared<FakeSender>("192.168.10.78");
    connection = std::make_unique<CSOCKETMSG>(nullptr, sender);
    other = std::make_unique<CSOCKETMSG>(nullptr, otherSender);
    MakeList();
    RegisterTestDevice();
  }
  void TearDown() override {
    // Connections end before the list that routes their messages.
    connection.reset();
    other.reset();
    DeviceListTest::TearDown();
  }

  // Adds "dev1" with kMac bound to boundTo. With other passed in, a message arriving on connection
  // is a second connection of a known device. Passing 0 for registered makes the Unregistered
  // case.
  std::shared_ptr<CTestDevice> AddKnown(uint32_t protocol, uint8_t registered = 1, CSOCKETMSG* boundTo = nullptr) {
    auto device = std::static_pointer_cast<CTestDevice>(
        list->AddDevice("dev1", "TestModel", "10.0.0.5", kMac, boundTo, 0, SERIES_JOLTA));
    device->m_bRegistered = registered;
    device->m_nProtocolVer = protocol;
    device->m_nHWID = static_cast<int16_t>(kProductId);
    return device;
  }

  std::shared_ptr<FakeSender> sender = std::make_shared<FakeSender>("192.168.10.77");
  std::shared_ptr<FakeSender> otherSender = std::make_shared<FakeSender>("192.168.10.78");
  std::unique_ptr<CSOCKETMSG> connection = std::make_unique<CSOCKETMSG>(nullptr, sender);
  std::unique_ptr<CSOCKETMSG> other = std::make_unique<CSOCKETMSG>(nullptr, otherSender);
};

// Unregistered is a device whose m_bRegistered is 0, with the plain protocol that ProtocolOf gives
// it by default.
enum class Known { None, Unregistered, Plain, FF, Dac, NameTag };
// Dropped: "Slave Device not ready", the connection closes. WaitsForSlave: a
// configuration of a device not built yet waits for its slave connection.
enum class Route { Dropped, Device, NewDevice, WaitsForSlave };

// One row of the routing table: the framing kind and message, what the list holds for kMac
// beforehand, whether a gateway slave for kMac exists, the expected return of OnTCPStream, and the
// route that the log lines must show.
struct RoutingCase {
  const char* name;
  int kind;
  ActiveTagMessage message;
  Known known;
  bool slave;
  bool accepted;
  Route route;
  bool linked;  // the slave and the device were linked
};

// None and Unregistered have no family of their own and fall to PROTOCOL_PLAIN.
uint32_t ProtocolOf(Known known) {
  switch (known) {
    case Known::Plain:
      return PROTOCOL_PLAIN;
    case Known::FF:
      return PROTOCOL_FF;
    case Known::Dac:
      return PROTOCOL_DAC;
    case Known::NameTag:
      return PROTOCOL_NAME_TAG;
    default:
      return PROTOCOL_PLAIN;
  }
}

TEST_F(DispatcherTest, RoutesByFramingTypeCodeMacSlaveAndFamily) {
  const RoutingCase cases[] = {
      {"plain code 3 of a new device needs no slave", kFramingPlain, Plain(3, 3), Known::None, false, true,
       Route::NewDevice, false},
      {"plain code 0 without slave", kFramingPlain, Plain(0, 4), Known::None, false, false, Route::Dropped, false},
      {"plain code 8 without slave", kFramingPlain, Plain(8, 1), Known::None, false, false, Route::Dropped, false},
      {"plain configuration without slave waits", kFramingPlain, Plain(8, 3), Known::None, false, true,
       Route::WaitsForSlave, false},
      {"plain configuration of an unregistered device waits", kFramingPlain, Plain(0, 3), Known::Unregistered, false,
       true, Route::WaitsForSlave, false},
      {"plain configuration of a known device without slave", kFramingPlain, Plain(8, 3), Known::Plain, false, false,
       Route::Dropped, false},
      {"plain code 8 with slave", kFramingPlain, Plain(8, 2), Known::None, true, true, Route::NewDevice, false},
      {"plain code 0x83 is code 3", kFramingPlain, Plain(0x83, 2), Known::None, false, true, Route::NewDevice, false},
      {"0xFF code 0x15 needs no slave", kFramingFF, FF(0x15, 3), Known::None, false, true, Route::NewDevice, false},
      {"0xFF code 0x14 without slave", kFramingFF, FF(0x14, 2), Known::None, false, false, Route::Dropped, false},
      {"0xFF configuration without slave waits", kFramingFF, FF(0x14, 3), Known::None, false, true,
       Route::WaitsForSlave, false},
      {"plain of a known plain device", kFramingPlain, Plain(3, 4), Known::Plain, false, true, Route::Device, false},
      {"plain of an unregistered device", kFramingPlain, Plain(3, 4), Known::Unregistered, false, true,
       Route::NewDevice, false},
      {"0xFF of a known 0xFF device", kFramingFF, FF(0x15, 2), Known::FF, false, true, Route::Device, false},
      {"plain power-on with slave links", kFramingPlain, Plain(8, 1), Known::Plain, true, true, Route::Device, true},
      {"plain configuration with slave links", kFramingPlain, Plain(8, 3), Known::Plain, true, true, Route::Device,
       true},
      {"plain status with slave does not link", kFramingPlain, Plain(8, 4), Known::Plain, true, true, Route::Device,
       false},
      {"direct plain never links", kFramingPlain, Plain(3, 3), Known::Plain, true, true, Route::Device, false},
      {"plain of a DAC device: family change", kFramingPlain, Plain(3, 4), Known::Dac, false, true, Route::NewDevice,
       false},
      {"DAC without slave", kFramingDac, Dac(0x0102, 4), Known::None, false, false, Route::Dropped, false},
      {"DAC configuration without slave waits", kFramingDacV4, Dac(0x0104, 3), Known::None, false, true,
       Route::WaitsForSlave, false},
      {"DAC of a new device", kFramingDac, Dac(0x0102, 3), Known::None, true, true, Route::NewDevice, false},
      {"DAC of a plain device: family change", kFramingDac, Dac(0x0102, 4), Known::Plain, true, true, Route::NewDevice,
       false},
      {"DAC configuration of a DAC device links", kFramingDacV4, Dac(0x0104, 3), Known::Dac, true, true, Route::Device,
       true},
      {"DAC heartbeat of a DAC device", kFramingDac, Dac(0x0102, 2), Known::Dac, true, true, Route::Device, false},
      {"DAC of a name-tag device", kFramingDac, Dac(0x0102, 4), Known::NameTag, true, true, Route::Device, false},
  };
  // Each case starts from a fresh list, window and log, so the devices, slaves and log lines of
  // one case never reach the next.
  for (const RoutingCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    std::shared_ptr<FakeSlave> slave = c.slave ? window.AddSlave(kMac) : nullptr;
    std::shared_ptr<CTestDevice> device;
    if (c.known != Known::None)
      device = AddKnown(ProtocolOf(c.known), c.known == Known::Unregistered ? 0 : 1, other.get());
    // The protocol the device should receive along with the message. Plain and 0xFF framings use a
    // constant; otherwise it is the DAC type word shifted up a byte. For Dac(0x0102, 4), bytes 4
    // and 5 are 0x02 and 0x01, so (0x02 | 0x01 << 8) << 8 = 0x010200.
    const uint32_t protocol = c.kind == kFramingPlain ? PROTOCOL_PLAIN
                              : c.kind == kFramingFF  ? PROTOCOL_FF
                                                      : static_cast<uint32_t>(c.message[4] | c.message[5] << 8) << 8;
    EXPECT_EQ(list->OnTCPStream(c.message, c.kind, connection.get()), c.accepted);
    auto lines = log->Lines();
    // The log lines tell the route apart. Only a drop writes "Slave Device not ready". Both
    // NewDevice and WaitsForSlave write "Msg for new device". Only a wait writes the line with its
    // 30000 ms.
    EXPECT_EQ(HasLine(lines, std::string("Slave Device not ready : ") + kMacText), c.route == Route::Dropped);
    EXPECT_EQ(HasLine(lines, "(192.168.10.77)Msg for new device"),
              c.route == Route::NewDevice || c.route == Route::WaitsForSlave);
    EXPECT_EQ(HasLine(lines, std::string("(192.168.10.77)Configuration of ") + kMacText +
                                 " waits up to 30000 ms for its gateway slave connection"),
              c.route == Route::WaitsForSlave);
    // The worker's own state must agree with the log: kMac waits only in WaitsForSlave cases.
    EXPECT_EQ(list->GetNewDeviceThread()->IsWaitingForSlave(kMac), c.route == Route::WaitsForSlave);
    if (device) {
      // Whether the list still holds this very device under kMac, and not one made again.
      const bool kept = list->FindDeviceByMac(kMac) == device;
      auto received = device->Received();
      if (c.route == Route::Device) {
        EXPECT_TRUE(kept);
        // Exactly one message must arrive, byte for byte the one sent, with the protocol worked
        // out above.
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].first, c.message);
        EXPECT_EQ(received[0].second, protocol);
        // The device answers on this connection now, except a name-tag
        // device, which keeps its own.
        EXPECT_EQ(list->FindSocketByDevice(device.get()), c.known == Known::NameTag ? other.get() : connection.get());
        // Moving the device to connection closes other once. A name-tag device stays on other,
        // which is never closed.
        EXPECT_EQ(otherSender->closeCount, c.known == Known::NameTag ? 0 : 1);
      } else {
        EXPECT_TRUE(received.empty());
        // A family change deletes the device and marks the tree changed.
        const bool familyChange = c.route == Route::NewDevice && (c.known == Known::Plain || c.known == Known::Dac);
        EXPECT_EQ(kept, !familyChange);
        EXPECT_EQ(list->TakeTreeChanged(), familyChange);
      }
    }
    if (slave) {
      // In the table, only power-on (1) and configuration (3) messages of a non-direct type code
      // link: Plain(8, 1), Plain(8, 3) and Dac(0x0104, 3). Status (4), heartbeat (2) and direct
      // code 3 do not.
      EXPECT_EQ(slave->LinkedDevice() != nullptr, c.linked);
      if (c.linked) {
        EXPECT_EQ(slave->LinkedDevice(), device.get());
        // Linking copies the hardware ID that AddKnown set into the slave's model, and gives the
        // device the slave back.
        EXPECT_EQ(slave->Model(), kProductId);
        EXPECT_EQ(device->GetSlaveDevice(), slave);
      }
    }
    // Removes the device before the next case's Fresh drops the list.
    if (device) list->DeleteDevice(device.get());
  }
}

TEST_F(DispatcherTest, AConfigurationWaitingForItsSlaveKeepsTheDevicesConnectionOpen) {
  // A cellular unit not built yet sends its configuration before its
  // registration on the gateway slave port: it waits.
  EXPECT_TRUE(list->OnTCPStream(Plain(8, 3), kFramingPlain, connection.get()));
  // Its other messages meanwhile go as any unknown device's, and are
  // accepted, so that the connection its configuration waits on stays.
  EXPECT_TRUE(list->OnTCPStream(Plain(8, 4), kFramingPlain, connection.get()));
  EXPECT_TRUE(list->OnTCPStream(Dac(0x0102, 2), kFramingDac, connection.get()));
  // The plain status and the DAC heartbeat both count as dropped for not being a configuration,
  // even though OnTCPStream accepted them.
  EXPECT_EQ(list->GetNewDeviceThread()->DroppedTotal()[COBJDEVLSTThread::DROP_NOT_CONFIG], 2u);
  EXPECT_TRUE(list->GetNewDeviceThread()->IsWaitingForSlave(kMac));
  // Another unit without a waiting configuration is refused as before.
  ActiveTagMessage stranger = Plain(8, 4);
  // Byte 13 is the last MAC byte, so this message comes from 000DE0123457, which has no waiting
  // configuration.
  stranger[13] = 0x57;
  EXPECT_FALSE(list->OnTCPStream(stranger, kFramingPlain, connection.get()));
  const auto lines = log->Lines();
  // Only the stranger is dropped for a missing slave; kMac's two earlier non-configuration
  // messages were not.
  EXPECT_EQ(CountLines(lines, "Slave Device not ready"), 1u);
  EXPECT_TRUE(HasLine(lines, "Slave Device not ready : 000DE0123457"));
  EXPECT_TRUE(
      HasLine(lines, "(192.168.10.77)Msg for new device dropped: message type 4 is not a configuration message"));
  // The connection closes: the waiting configuration goes with it.
  list->DropSocketMessages(connection.get());
  // Closing the connection takes the waiting configuration with it, after which kMac's status
  // message is refused like any unknown device's.
  EXPECT_FALSE(list->GetNewDeviceThread()->IsWaitingForSlave(kMac));
  EXPECT_FALSE(list->OnTCPStream(Plain(8, 4), kFramingPlain, connection.get()));
}

TEST_F(DispatcherTest, MessagesTooShortForTheirFieldsAreRefused) {
  // This plain message has 13 bytes, but the MAC ends at byte 13. The 0xFF and DAC messages below
  // have 20 bytes, but their MAC or message type sits at byte 20. Each fill value puts its
  // framing's mark in byte 0.
  EXPECT_FALSE(list->OnTCPStream(ActiveTagMessage(13, 3), kFramingPlain, connection.get()));
  EXPECT_FALSE(list->OnTCPStream(ActiveTagMessage(20, 0xFF), kFramingFF, connection.get()));
  EXPECT_FALSE(list->OnTCPStream(ActiveTagMessage(20, 'D'), kFramingDac, connection.get()));
  // Together with the three short messages, this gives four format-error lines.
  EXPECT_FALSE(list->OnTCPStream(Plain(3, 3), 3, connection.get()));  // there is no kind 3
  EXPECT_EQ(CountLines(log->Lines(), "(192.168.10.77)Active tag message format error."), 4u);
}

TEST_F(DispatcherTest, NewerConnectionOfAKnownDeviceReplacesTheOlderOneAndKeepsTheTags) {
  auto device = AddKnown(PROTOCOL_PLAIN, 1, other.get());
  CTAG::Create(device.get(), device.get(), TAG_I4, nullptr);
  EXPECT_TRUE(list->OnTCPStream(Plain(3, 4), kFramingPlain, connection.get()));
  EXPECT_TRUE(list->OnTCPStream(Plain(3, 4), kFramingPlain, connection.get()));
  // The first message moves the device from other to connection. The second finds it already
  // there, so other closes once and the replacement is logged once. Both messages still reach the
  // device, and its one tag survives.
  EXPECT_EQ(otherSender->closeCount, 1);
  EXPECT_EQ(list->FindSocketByDevice(device.get()), connection.get());
  EXPECT_EQ(device->GetTagCount(), 1);
  EXPECT_EQ(device->Received().size(), 2u);
  EXPECT_EQ(CountLines(log->Lines(), "Device(dev1) is exist.The previous socket connection will be disconnected"), 1u);
  EXPECT_EQ(CountLines(log->Lines(), "(192.168.10.77)Msg for exist device"), 2u);
}

TEST_F(DispatcherTest, RoutingLinesAreWrittenOnlyWithSystemLogging) {
  // With system logging off, the three routes still run (a drop, a wait and a new device, as the
  // return values show), but none of their lines is written.
  gEnableSystemLog = 0;
  EXPECT_FALSE(list->OnTCPStream(Plain(8, 4), kFramingPlain, connection.get()));
  EXPECT_TRUE(list->OnTCPStream(Plain(8, 3), kFramingPlain, connection.get()));
  EXPECT_TRUE(list->OnTCPStream(Plain(3, 3), kFramingPlain, connection.get()));
  auto lines = log->Lines();
  EXPECT_FALSE(HasLine(lines, "Slave Device not ready"));
  EXPECT_FALSE(HasLine(lines, "Msg for new device"));
  EXPECT_FALSE(HasLine(lines, "waits up to"));
}

// ---- Messages of unknown devices ----

// Every builder of the new-device worker held inside a build, so that what
// the dispatcher queues meanwhile stays in the queue to be looked at.
class IntakeTest : public DispatcherTest {
 protected:
  // Replaces the factory. Each build counts itself in work, wakes HoldWorker and blocks until
  // Release. It returns nullptr, so no device is ever made.
  void SetUp() override {
    DispatcherTest::SetUp();
    list->RegisterSeries(SERIES_JOLTA, [this](CIODEVLIST*, const std::string&, const std::string&, uint8_t,
                                              int8_t) -> std::shared_ptr<CDEVICE> {
      std::unique_lock lock(m_mutex);
      ++m_inWork;
      m_cond.notify_all();
      m_cond.wait(lock, [this] { return m_released; });
      return nullptr;
    });
  }
  // Builders blocked in the factory are let go before the base TearDown removes the list.
  void TearDown() override {
    Release();
    DispatcherTest::TearDown();
  }
  // A configuration message of one device per builder (MAC tails 0xFE,
  // 0xFD, ...) goes into work and stays there.
  void HoldWorker() {
    // b = 0 gives MAC tail 0xFE, b = 1 gives 0xFD, and so on. They arrive on other, so the lines
    // logged for connection stay free of them.
    for (size_t b = 0; b < COBJDEVLSTThread::kBuilders; ++b)
      ASSERT_TRUE(list->OnTCPStream(Message(static_cast<uint8_t>(0xFE - b), 3, 0), kFramingPlain, other.get()));
    std::unique_lock lock(m_mutex);
    // Waits up to 20 s for every builder to block inside the factory. From then on, nothing is
    // taken out of the waiting queue.
    ASSERT_TRUE(
        m_cond.wait_for(lock, std::chrono::seconds(20), [this] { return m_inWork == COBJDEVLSTThread::kBuilders; }));
  }
  void Release() {
    std::lock_guard lock(m_mutex);
    m_released = true;
    m_cond.notify_all();
  }
  // A direct device's message: its MAC ends in macTail, byte 31 marks it.
  static ActiveTagMessage Message(uint8_t macTail, uint8_t msgType, uint8_t mark) {
    ActiveTagMessage m = Plain(3, msgType);
    m[13] = macTail;
    m[31] = mark;
    return m;
  }
  // The MAC tail and mark of every waiting entry (those in work left out).
  std::vector<std::pair<int, int>> Waiting() {
    std::vector<std::pair<int, int>> out;
    for (const auto& [connection, message] : list->GetNewDeviceThread()->WaitingMessages())
      out.emplace_back(message[13], message[31]);
    return out;
  }
  // Three counters, in the order DropReportText prints them: non-configuration messages dropped,
  // waiting configurations replaced, and configurations dropped because the queue was full.
  COBJDEVLSTThread::DropCounts Dropped() { return list->GetNewDeviceThread()->DroppedTotal(); }

  std::mutex m_mutex;
  std::condition_variable m_cond;
  // Guarded by m_mutex. HoldWorker waits for it to reach kBuilders.
  size_t m_inWork = 0;
  bool m_released = false;
};

TEST_F(IntakeTest, OnlyConfigurationMessagesOfUnknownDevicesWaitAndOnlyTheNewestPerMac) {
  HoldWorker();
  using P = std::pair<int, int>;
  struct Step {
    const char* name;
    uint8_t macTail;
    uint8_t msgType;
    uint8_t mark;
    std::vector<P> waiting;  // after the step
    COBJDEVLSTThread::DropCounts dropped;
  };
  // dropped is the running total after each step. Step 7 resends MAC tail 1's configuration: (1,
  // 4) becomes (1, 7) in first place, still ahead of (2, 5), and the replaced counter goes to 1.
  // Step 8 shows that 0xFE, though already in work, can queue a new configuration.
  const Step steps[] = {
      {"value message of an unknown device", 1, 4, 1, {}, {1, 0, 0}},
      {"power-on and heartbeat are no configuration", 1, 1, 2, {}, {2, 0, 0}},
      {"", 1, 2, 3, {}, {3, 0, 0}},
      {"configuration waits", 1, 3, 4, {P{1, 4}}, {3, 0, 0}},
      {"a second device's configuration waits behind it", 2, 3, 5, {P{1, 4}, P{2, 5}}, {3, 0, 0}},
      {"values do not disturb waiting configurations", 2, 4, 6, {P{1, 4}, P{2, 5}}, {4, 0, 0}},
      {"the same MAC again: the newer one keeps the older one's place", 1, 3, 7, {P{1, 7}, P{2, 5}}, {4, 1, 0}},
      {"the device in work may wait once more", 0xFE, 3, 8, {P{1, 7}, P{2, 5}, P{0xFE, 8}}, {4, 1, 0}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // Every step is accepted, whether its message waits or is dropped.
    EXPECT_TRUE(list->OnTCPStream(Message(s.macTail, s.msgType, s.mark), kFramingPlain, connection.get()));
    EXPECT_EQ(Waiting(), s.waiting);
    EXPECT_EQ(Dropped(), s.dropped);
  }
  // The replaced entry answers to the connection of the newer message.
  EXPECT_EQ(list->GetNewDeviceThread()->WaitingMessages()[0].first, connection.get());
  const auto lines = log->Lines();
  EXPECT_EQ(CountLines(lines, "(192.168.10.77)Msg for new device dropped: message type 4 is not a configuration message"),
            2u);
  EXPECT_TRUE(HasLine(lines, "(192.168.10.77)Msg for new device dropped: message type 1 is not"));
  // The first drop is reported at once, the rest wait for the next minute.
  EXPECT_EQ(CountLines(lines, "New-device intake: 1 messages of unknown devices dropped"), 1u);
  // Counting every line that starts an intake report shows that only one was written during the
  // test.
  EXPECT_EQ(CountLines(lines, "New-device intake:"), 1u);
}

TEST_F(IntakeTest, AFullQueueOfConfigurationsDropsTheOldestWaitingOneAndNeverForAValue) {
  HoldWorker();
  auto* worker = list->GetNewDeviceThread();
  {
    // The queue is filled directly by QueueNewDeviceMsg, under the list's queue mutex.
    std::lock_guard lock(list->GetQueueMutex());
    for (size_t i = 1; i <= COBJDEVLSTThread::kQueueCap - COBJDEVLSTThread::kBuilders; ++i) {
      ActiveTagMessage m = Message(0, 3, 0);
      // Bytes 12 and 13 carry i as a 16-bit MAC tail, high byte first, so each entry is a
      // different device. Together with the kBuilders entries in work, the queue then holds
      // kQueueCap.
      m[12] = static_cast<uint8_t>(i >> 8);
      m[13] = static_cast<uint8_t>(i);
      ASSERT_EQ(worker->QueueNewDeviceMsg(m, connection.get(), kFramingPlain, PROTOCOL_PLAIN),
                COBJDEVLSTThread::QueueResult::kQueued);
    }
  }
  ASSERT_EQ(worker->QueuedCount(), COBJDEVLSTThread::kQueueCap);
  // Full: values of unknown devices go, the configurations all stay.
  for (int i = 0; i < 50; ++i)
    EXPECT_TRUE(list->OnTCPStream(Message(static_cast<uint8_t>(i), 4, 0), kFramingPlain, connection.get()));
  EXPECT_EQ(worker->QueuedCount(), COBJDEVLSTThread::kQueueCap);
  EXPECT_EQ(Dropped(), (COBJDEVLSTThread::DropCounts{50, 0, 0}));
  // A waiting device's newer configuration takes its place: nothing goes.
  ActiveTagMessage again = Message(5, 3, 9);
  // Bytes 12..13 become 0x00 0x05, which match the entry queued with i = 5: the fifth waiting
  // entry, index 4. It is replaced in place with mark 9, and the replaced counter becomes 1.
  again[12] = 0;
  EXPECT_TRUE(list->OnTCPStream(again, kFramingPlain, connection.get()));
  EXPECT_EQ(worker->QueuedCount(), COBJDEVLSTThread::kQueueCap);
  EXPECT_EQ(Waiting()[4], (std::pair<int, int>{5, 9}));
  // A new device's configuration: the oldest waiting one (MAC tail 1) goes.
  ActiveTagMessage fresh = Message(0, 3, 10);
  // Bytes 12..13 become 0x7F 0x00, a new device. The oldest waiting entry, i = 1, is dropped to
  // make room, so the front becomes (2, 0). The back is the new message, with byte 13 of 0 and
  // mark 10, and the full-queue counter becomes 1.
  fresh[12] = 0x7F;
  EXPECT_TRUE(list->OnTCPStream(fresh, kFramingPlain, connection.get()));
  EXPECT_EQ(worker->QueuedCount(), COBJDEVLSTThread::kQueueCap);
  EXPECT_EQ(Waiting().front(), (std::pair<int, int>{2, 0}));
  EXPECT_EQ(Waiting().back(), (std::pair<int, int>{0, 10}));
  EXPECT_EQ(Dropped(), (COBJDEVLSTThread::DropCounts{50, 1, 1}));
}

TEST(NewDeviceQueue, DropReportIsDueOncePerMinuteAndOnlyWithSomethingCounted) {
  using Clock = TCountReport<3>::Clock;
  TCountReport<3> report;
  const Clock::time_point t0{std::chrono::hours(1)};
  TCountReport<3>::Counts counts{};
  EXPECT_FALSE(report.TakeDue(t0, counts));  // nothing counted
  // Add(index, n) adds n to one counter, and Add(1) alone adds 1, as the {0, 1, 4} below shows.
  // TakeDue hands over only what was counted since the last report, while Total keeps the sum: {2,
  // 0, 0} + {0, 1, 4} = {2, 1, 4}.
  report.Add(0, 2);
  ASSERT_TRUE(report.TakeDue(t0, counts));  // the first report comes at once
  EXPECT_EQ(counts, (TCountReport<3>::Counts{2, 0, 0}));
  report.Add(1);
  report.Add(2, 4);
  // A report at t0 makes the next one due 60 s later: 59 s is too early, 60 s is due.
  EXPECT_FALSE(report.TakeDue(t0 + std::chrono::seconds(59), counts));
  ASSERT_TRUE(report.TakeDue(t0 + std::chrono::seconds(60), counts));
  EXPECT_EQ(counts, (TCountReport<3>::Counts{0, 1, 4}));
  EXPECT_FALSE(report.TakeDue(t0 + std::chrono::minutes(5), counts));  // nothing new
  EXPECT_EQ(report.Total(), (TCountReport<3>::Counts{2, 1, 4}));
  // Each counter goes into its own sentence, in the order of DropCounts.
  EXPECT_EQ(COBJDEVLSTThread::DropReportText({3, 2, 1}),
            "New-device intake: 3 messages of unknown devices dropped (only a configuration message makes a device), "
            "2 waiting configuration messages replaced by a newer one of the same device, 1 configuration messages "
            "dropped because 4096 were waiting");
}

// ---- Name-tag frames ----

TEST_F(DispatcherTest, NameTagFramesAreRefusedWhileTheProtocolIsMissing) {
  // With no handler, name-tag frames are refused whether or not a name-tag device is on the
  // connection, and that device stays.
  list->SetNameTagHandler(nullptr);
  EXPECT_FALSE(list->OnTCPStream(MakeNameTag(20), kFramingNameTag, connection.get()));
  auto device = AddKnown(PROTOCOL_NAME_TAG, 1, connection.get());
  EXPECT_FALSE(list->OnTCPStream(MakeNameTag(20), kFramingNameTag, connection.get()));
  EXPECT_EQ(list->FindDeviceByMac(kMac), device);  // refused, not deleted
  // Each refusal writes one line.
  EXPECT_EQ(CountLines(log->Lines(), "(192.168.10.77)Name-tag message refused"), 2u);
}

TEST_F(DispatcherTest, NameTagFramesGoToTheProtocolByTheConnectionsDevice) {
  RecordingNameTagHandler handler;
  list->SetNameTagHandler(&handler);
  // No device on the connection: run at once; a negative result closes it.
  EXPECT_TRUE(list->OnTCPStream(MakeNameTag(20), kFramingNameTag, connection.get()));
  // A negative result makes OnTCPStream return false, and the run is still recorded.
  handler.result = -1;
  EXPECT_FALSE(list->OnTCPStream(MakeNameTag(20), kFramingNameTag, connection.get()));
  ASSERT_EQ(handler.executed.size(), 2u);
  // The first run was recorded with this connection and the frame's 20 bytes.
  EXPECT_EQ(handler.executed[0], std::make_pair(connection.get(), size_t{20}));
  // A name-tag device on the connection: queued for it.
  auto device = AddKnown(PROTOCOL_NAME_TAG, 1, connection.get());
  // With a name-tag device bound to the connection, the frame is queued for that device instead of
  // run, so executed stays at two.
  EXPECT_TRUE(list->OnTCPStream(MakeNameTag(20), kFramingNameTag, connection.get()));
  EXPECT_EQ(handler.queuedFor, (std::vector<CDEVICE*>{device.get()}));
  // A device of another protocol on the connection: deleted, connection closed.
  device->m_nProtocolVer = PROTOCOL_PLAIN;
  EXPECT_FALSE(list->OnTCPStream(MakeNameTag(20), kFramingNameTag, connection.get()));
  EXPECT_EQ(list->FindDeviceByMac(kMac), nullptr);
  // The handler lives on this function's stack, so the list is cleared of it before it goes.
  list->SetNameTagHandler(nullptr);
}

// ---- Through the framing of a real connection ----

TEST_F(DispatcherTest, FramedMessageReachesTheDeviceWorkerAndIsAcknowledged) {
  // CTestSeriesDevice has its own worker (Start, WaitProcessed), unlike CTestDevice, so the
  // message travels all the way into processing.
  list->RegisterSeries(SERIES_JOLTA,
                       [](CIODEVLIST* owner, const std::string& name, const std::string& model, uint8_t gw,
                          int8_t kind) -> std::shared_ptr<CDEVICE> {
                         return std::make_shared<CTestSeriesDevice>(owner, name, model, gw, kind);
                       });
  auto device = std::static_pointer_cast<CTestSeriesDevice>(
      list->AddDevice("dev1", "TestModel", "10.0.0.5", kMac, nullptr, 0, SERIES_JOLTA));
  device->m_bRegistered = 1;
  device->m_nProtocolVer = PROTOCOL_FF;
  device->Start("10.0.0.5", 502, 120, 0, 0, 100, 3000);
  // Registered, active and set to the 0xFF protocol, so the frame below is a known device's
  // message in its own family.
  device->m_bActive = 1;
  // A cellular model (type code 21 = product 0x9104) in the 0xFF framing.
  std::vector<uint8_t> frame = MakeFF(21, 4, 40);
  std::copy(kMac, kMac + 6, frame.begin() + 15);
  SealZeroSum(frame);
  // Unlike connection, this framer is given the list, so what SetParam frames reaches the list's
  // routing, and the device ends up bound to this framer.
  auto framer = std::make_unique<CSOCKETMSG>(list.get(), sender);
  EXPECT_EQ(framer->SetParam(frame.data(), static_cast<int>(frame.size())), 1);
  const auto sent = sender->Sent();
  ASSERT_EQ(sent.size(), 1u);
  // Exactly one reply goes back on the connection, compared by its exact bytes.
  EXPECT_EQ(std::string(sent[0].begin(), sent[0].end()), "quillon");
  // Processing happens on the device's worker, so the test waits for it.
  ASSERT_TRUE(device->WaitProcessed(1));
  auto taken = device->Processed()[0];
  EXPECT_EQ(taken.second, PROTOCOL_FF);
  // The framer wrote the peer's address into the source field.
  EXPECT_EQ(std::vector<uint8_t>(taken.first.begin() + 11, taken.first.begin() + 15),
            (std::vector<uint8_t>{192, 168, 10, 77}));
  EXPECT_EQ(list->FindSocketByDevice(device.get()), framer.get());
  // The connection ends: the device is unbound and offline.
  device->SetOnline(1, 1, 1, LearnedNow());
  framer.reset();
  EXPECT_EQ(list->FindSocketByDevice(device.get()), nullptr);
  EXPECT_EQ(device->m_bOnline.load(), 0);
}

}  // namespace
}  // namespace corvel_test
