// The name-tag device on the real device list and the OPC callbacks of the
// fake layer: frames go through the connections of the active-tag port as
// the listener hands them over; the test thread plays the main thread and
// the device (it answers the server's requests by feeding acknowledgements).

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "../nametag/NameTagFakes.h"
#include "JoltaFixture.h"
#include "base/SharedDefs.h"
#include "devices/DeviceRtu.h"
#include "nametag/BaseMsg.h"
#include "nametag/ChannelInfoMgr.h"
#include "nametag/ChannelTypes.h"
#include "platform/TimeUtil.h"
#include "tree/OpcProc.h"

namespace corvel_test {
namespace {

namespace nt = nametag_test;
using nt::Bytes;

// A connection that keeps what the server sends, for any thread.
class RecordingSender : public IConnectionSender {
 public:
  std::string RemoteAddress() const override { return "192.168.1.20"; }
  bool IsConnected() const override { return connected.load(); }
  SendResult Send(const uint8_t* bytes, size_t count) override {
    if (!connected.load()) return SendResult::kFailed;
    std::lock_guard lock(m_mutex);
    m_sent.emplace_back(bytes, bytes + count);
    return SendResult::kSent;
  }
  void Close() override {
    connected = false;
    ++closeCount;
  }
  std::vector<Bytes> Sent() {
    std::lock_guard lock(m_mutex);
    return m_sent;
  }
  // The first sent frame with that function code, waited for.
  bool WaitFrame(uint16_t code, Bytes& out, size_t skip = 0) {
    return WaitUntil([&] {
      size_t seen = 0;
      for (auto& f : Sent())
        if (nt::FrameCode(f) == code && seen++ == skip) {
          out = f;
          return true;
        }
      return false;
    });
  }
  size_t CountCode(uint16_t code) {
    size_t n = 0;
    for (auto& f : Sent()) n += nt::FrameCode(f) == code ? 1 : 0;
    return n;
  }

  std::atomic<bool> connected{true};
  std::atomic<int> closeCount{0};

 private:
  std::mutex m_mutex;
  std::vector<Bytes> m_sent;
};

const uint8_t kRtuMac[6] = {0x00, 0x0D, 0xE0, 0x55, 0x00, 0x01};

Bytes DeviceInfo(const uint8_t mac[6], const std::string& name, uint32_t heartbeat, uint8_t mode) {
  Bytes p(mac, mac + 6);
  for (int v : {192, 168, 1, 20}) p.push_back(static_cast<uint8_t>(v));
  nt::PutText(p, name);
  nt::PutU32(p, heartbeat);
  nt::PutU16(p, 0xFFFF);
  nt::PutU16(p, 0);
  p.push_back(mode);
  return nt::Frame(RTU_PROTOCOL::FC_DEVICE_INFO_TZ, p);
}

Bytes FullRecord(const std::string& name, uint16_t type, const Bytes& value, uint8_t access) {
  Bytes b;
  nt::PutText(b, name);
  nt::PutText(b, "desc " + name);
  nt::PutU16(b, type);
  b.insert(b.end(), value.begin(), value.end());
  nt::PutText(b, "u");
  for (int v : {124, 5, 17, 13, 45, 30}) b.push_back(static_cast<uint8_t>(v));
  b.push_back(access);
  nt::PutU16(b, 0);
  return b;
}

Bytes AddNameTags() {
  Bytes p;
  nt::PutU16(p, 2);
  Bytes f;
  nt::PutU32(f, 0x41A40000u);  // 20.5f
  Bytes r1 = FullRecord("Temp", RTU_PROTOCOL::WVT_FLOAT, f, 0);
  Bytes i;
  nt::PutU32(i, 10);
  Bytes r2 = FullRecord("Setpoint", RTU_PROTOCOL::WVT_INTEGER, i, 2);
  p.insert(p.end(), r1.begin(), r1.end());
  p.insert(p.end(), r2.begin(), r2.end());
  return nt::Frame(RTU_PROTOCOL::FC_ADD_NAME_TAG, p);
}

// Name-form records of writable Integer tags with these names.
Bytes IntegerRecords(uint16_t code, std::initializer_list<std::string> names) {
  Bytes p;
  nt::PutU16(p, static_cast<uint16_t>(names.size()));
  int32_t value = 0;
  for (const auto& name : names) {
    Bytes v;
    nt::PutU32(v, static_cast<uint32_t>(++value));
    Bytes r;
    if (code == RTU_PROTOCOL::FC_UPDATE_NAME_TAG_VALUE) {
      nt::PutText(r, name);
      nt::PutU16(r, RTU_PROTOCOL::WVT_INTEGER);
      r.insert(r.end(), v.begin(), v.end());
      for (int t : {124, 5, 17, 13, 45, 30}) r.push_back(static_cast<uint8_t>(t));
    } else {
      r = FullRecord(name, RTU_PROTOCOL::WVT_INTEGER, v, 2);
    }
    p.insert(p.end(), r.begin(), r.end());
  }
  return nt::Frame(code, p);
}

// The tag name a Write Tag request carries.
std::string WrittenName(const Bytes& request) {
  const Bytes p = nt::FramePayload(request);
  if (p.size() < 3 || p.size() < 3u + p[2]) return "<short>";
  return std::string(p.begin() + 3, p.begin() + 3 + p[2]);
}

// The device's acknowledgement of request req with the payload after the
// echoed code.
Bytes AckOf(const Bytes& req, const Bytes& tail) {
  Bytes p;
  nt::PutU16(p, nt::FrameCode(req));
  p.insert(p.end(), tail.begin(), tail.end());
  return nt::Frame(RTU_PROTOCOL::FC_ACK, p, nt::FrameSeq(req));
}

// The device's acknowledgement of a Write Tag request: the status byte and
// the device's time in the 6-byte form.
Bytes WriteTagAck(const Bytes& req, uint8_t status) {
  Bytes tail{status};
  for (int v : {124, 5, 17, 13, 45, 31}) tail.push_back(static_cast<uint8_t>(v));
  return AckOf(req, tail);
}

Bytes DeviceTime9(int second = 30) {
  Bytes b;
  nt::PutDeviceTime(b, 2024, 5, 17, 13, 45, second);
  return b;
}

// The device's acknowledgement of a Write Tag Value request (taken), with
// its clock at that second.
Bytes WriteTagValueAck(const Bytes& req, int second) {
  Bytes tail = DeviceTime9(second);
  for (int v : {0, 0, 1, 0, 0}) tail.push_back(static_cast<uint8_t>(v));
  return AckOf(req, tail);
}

// The device's answer to a Get Tag Value request of unique id 7 holding the
// float value, with its clock at that second.
Bytes GetTagValueAck(const Bytes& req, float value, int second) {
  Bytes tail = DeviceTime9(second);
  for (int v : {0, 0, 1, 0, 7, 0}) tail.push_back(static_cast<uint8_t>(v));
  const Bytes bytes = nt::FloatBytes(value);
  tail.insert(tail.end(), bytes.begin(), bytes.end());
  return AckOf(req, tail);
}

// The channel form's catalogue of these tests: analog inputs (subtypes 20
// to 29) and writable analog outputs (40 to 49).
constexpr const char* kChannelCatalogue =
    "[General]\nGroupCount=2\n"
    "[Group1]\nSubtypeBeginID=20\nSubtypeEndID=29\nTypeID=2\nTagDesc=Analog in\nAccessRight=0\nQuality=1\n"
    "[Group2]\nSubtypeBeginID=40\nSubtypeEndID=49\nTypeID=3\nTagDesc=Analog out\nAccessRight=1\nQuality=1\n";

constexpr uint8_t kChannelTypeAI = 4;
constexpr uint8_t kChannelTypeAO = 5;
constexpr uint16_t kOutputId = 7;  // AO-00 of slot 1
constexpr uint16_t kInputId = 8;   // AI-00 of slot 1

// The layout a channel-form device announces: slot 1 (module 0x0100) with
// the output and the input at these values, and, when given, slot 2 (module
// 0x0200) with one input (unique id 9).
Bytes ChannelLayout(float output, float input, bool withSlot2 = false) {
  const Bytes slot1 = nt::Slot(
      0x0100, 1,
      {nt::AnalogAdd(kChannelTypeAO, output, kOutputId, 40, 0), nt::AnalogAdd(kChannelTypeAI, input, kInputId, 20, 0)});
  if (!withSlot2) return nt::Frame(RTU_PROTOCOL::FC_ADD_TAG, nt::Tree({slot1}));
  const Bytes slot2 = nt::Slot(0x0200, 2, {nt::AnalogAdd(kChannelTypeAI, 4.0f, 9, 20, 0)});
  return nt::Frame(RTU_PROTOCOL::FC_ADD_TAG, nt::Tree({slot1, slot2}));
}

// An Update Tag of the output of slot 1.
Bytes OutputUpdate(float value) {
  return nt::Frame(RTU_PROTOCOL::FC_UPDATE_TAG,
                   nt::Tree({nt::Slot(0x0100, 1, {nt::AnalogUpdate(kChannelTypeAO, value, kOutputId)})}));
}

// A tag's value as a number (the Integer tags of the name form, the Float
// ones of the channel form).
double Number(const CTAG& tag) {
  OwnedVariant v;
  tag.GetValue(v.v);
  return v.v.vt == VT_R4 ? static_cast<double>(v.v.fltVal) : static_cast<double>(v.v.lVal);
}
double Number(const ToolkitCall& call) {
  return call.value.v.vt == VT_R4 ? static_cast<double>(call.value.v.fltVal) : static_cast<double>(call.value.v.lVal);
}

uint64_t Ticks(const FILETIME& t) { return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

// 2024-05-17 <hour>:45:<second> on the device's clock (13 h: the clock of a
// write's answer).
FILETIME DeviceClock(int second, int hour = 13) {
  FILETIME ft{};
  platform::SystemTimeToFileTime(
      SYSTEMTIME{2024, 5, 0, 17, static_cast<uint16_t>(hour), 45, static_cast<uint16_t>(second), 0}, ft);
  return ft;
}

// A value frame: the Integer tag Setpoint holds value, at hour:45:second of
// the device's clock (DeviceClock).
Bytes SetpointValue(int32_t value, uint8_t hour, uint8_t second) {
  Bytes p;
  nt::PutU16(p, 1);
  nt::PutText(p, "Setpoint");
  nt::PutU16(p, RTU_PROTOCOL::WVT_INTEGER);
  nt::PutU32(p, static_cast<uint32_t>(value));
  for (uint8_t t : {uint8_t{124}, uint8_t{5}, uint8_t{17}, hour, uint8_t{45}, second}) p.push_back(t);
  return nt::Frame(RTU_PROTOCOL::FC_UPDATE_NAME_TAG_VALUE, p);
}

class RtuDeviceTest : public JoltaTest {
 protected:
  void SetUp() override {
    JoltaTest::SetUp();
    gExeFolder = home.Path();
    opc = std::make_unique<COPCPROC>(list.get());
    list->SetItemMap(&opc->GetItemMap());
    RTU_PROTOCOL::CWriteMsg::SetAckTimeoutOverride(20000);
  }
  void TearDown() override {
    RTU_PROTOCOL::CWriteMsg::SetAckTimeoutOverride(0);
    if (m_catalogueRead) RTU_PROTOCOL::CChannelInfoMgrImp::ReleaseInstance();
    connections.clear();
    opc->DetachDeviceList();
    list.reset();
    opc.reset();
    gExeFolder.clear();
    JoltaTest::TearDown();
  }

  CSOCKETMSG* ConnectRtu() {
    rtuSenders.push_back(std::make_shared<RecordingSender>());
    connections.push_back(std::make_unique<CSOCKETMSG>(list.get(), rtuSenders.back()));
    return connections.back().get();
  }

  // A connection whose device announced itself in the given mode.
  std::shared_ptr<CDEVICERTU> Announce(CSOCKETMSG* connection, uint8_t mode, uint32_t heartbeat = 0,
                                       const uint8_t* mac = kRtuMac) {
    EXPECT_EQ(Feed(connection, DeviceInfo(mac, "Boiler", heartbeat, mode)), 1);
    return std::dynamic_pointer_cast<CDEVICERTU>(list->FindDeviceByMac(mac));
  }

  OpcItemHandle Item(const std::shared_ptr<CDEVICERTU>& device, const std::string& tag) {
    return FakeToolkit::Instance().FindItem(device->GetFullName() + "." + tag);
  }
  // The tag's item once a client's write or read finds the tag through it.
  OpcItemHandle WritableItem(const std::shared_ptr<CDEVICERTU>& device, const std::string& tag) {
    return WaitForMappedItem(opc->GetItemMap(), device->GetFullName() + "." + tag);
  }

  // The channel form's catalogue (kChannelCatalogue), read afresh; the
  // fixture forgets it at the end.
  void UseChannelCatalogue() {
    home.Write("DeviceInfo/Channel.ini", kChannelCatalogue);
    RTU_PROTOCOL::CChannelInfoMgrImp::ReleaseInstance();
    m_catalogueRead = true;
  }

  // The nth frame with that code the device was sent on sender, once sent.
  static Bytes Request(RecordingSender& sender, uint16_t code, size_t nth) {
    Bytes req;
    EXPECT_TRUE(sender.WaitFrame(code, req, nth)) << code;
    return req;
  }

  // A channel-form device on connection whose first layout (ChannelLayout
  // 1.5 and 2) has been built through the whole Add Tag exchange: slot 1's
  // group S01-Out holds AO-00 and AI-00, whose items take writes.
  std::shared_ptr<CDEVICERTU> ChannelDevice(CSOCKETMSG* connection,
                                            const std::function<void(CDEVICERTU&, const Bytes&)>& feedLayout = {}) {
    UseChannelCatalogue();
    auto device = Announce(connection, 1);
    if (!device) return nullptr;
    RecordingSender& sender = *rtuSenders.back();
    if (feedLayout)
      feedLayout(*device, ChannelLayout(1.5f, 2.0f));
    else
      Feed(connection, ChannelLayout(1.5f, 2.0f));
    Bytes slotName{1, 1};
    nt::PutText(slotName, "Out");
    Feed(connection, AckOf(Request(sender, RTU_PROTOCOL::FC_GET_SLOT_NAME, 0), slotName));
    Bytes names{1, 1, 2, 0};
    for (const Bytes& e : {nt::TagNameEntry(kOutputId, "Valve"), nt::TagNameEntry(kInputId, "Flow")})
      names.insert(names.end(), e.begin(), e.end());
    Feed(connection, AckOf(Request(sender, RTU_PROTOCOL::FC_GET_TAG_NAME, 0), names));
    Feed(connection, AckOf(Request(sender, RTU_PROTOCOL::FC_START_UPDATING, 0), {}));
    if (WritableItem(device, "S01-Out.AO-00") == 0 || WritableItem(device, "S01-Out.AI-00") == 0) return nullptr;
    return device;
  }

  // Answers the exchange of a second layout that added slot 2 (ChannelLayout
  // with slot 2), whose Get Slot Name request is slotNameReq: slot 2 is "In"
  // and its tag 9 "Level". The worker then builds the layout's tags.
  void NameSlot2(CSOCKETMSG* connection, RecordingSender& sender, const Bytes& slotNameReq, CDEVICE& device) {
    Bytes slotName{1, 2};
    nt::PutText(slotName, "In");
    Feed(connection, AckOf(slotNameReq, slotName));
    Bytes names{1, 2, 1, 0};
    const Bytes entry = nt::TagNameEntry(9, "Level");
    names.insert(names.end(), entry.begin(), entry.end());
    Feed(connection, AckOf(Request(sender, RTU_PROTOCOL::FC_GET_TAG_NAME, 1), names));
    Feed(connection, AckOf(Request(sender, RTU_PROTOCOL::FC_START_UPDATING, 1), {}));
    EXPECT_TRUE(WaitUntil([&] { return WorkerIdle(device); }));
  }

  // A tag of the device's slot 1 group.
  static CTAG* SlotTag(CDEVICERTU& device, const std::string& name) {
    CGROUP* group = device.FindGroupBySlot(1);
    return group != nullptr ? group->FindTagByName(name) : nullptr;
  }

  // Every frame queued on the device's worker has been run.
  static bool WorkerIdle(CDEVICE& device) {
    std::lock_guard lock(device.GetQueueMutex());
    return device.GetWorker()->QueuedCount() == 0;
  }

  std::unique_ptr<COPCPROC> opc;
  std::vector<std::shared_ptr<RecordingSender>> rtuSenders;

 private:
  bool m_catalogueRead = false;
};

TEST_F(RtuDeviceTest, DeviceInfoMakesTheDeviceAndLaterFramesRunOnItsWorker) {
  CSOCKETMSG* connection = ConnectRtu();
  auto device = Announce(connection, 0);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->GetName(), "Boiler");
  EXPECT_EQ(device->m_nProtocolVer.load(), PROTOCOL_NAME_TAG);
  EXPECT_EQ(device->m_nSeries, SERIES_RTU);
  EXPECT_EQ(device->GetConnStr(), "192.168.1.20");
  EXPECT_EQ(list->FindSocketByDevice(device.get()), connection);
  EXPECT_EQ(device->GetQuality(), QUALITY_GOOD);
  // Answered at once on this (main) thread: status 0.
  ASSERT_EQ(rtuSenders[0]->Sent().size(), 1u);
  EXPECT_EQ(nt::FramePayload(rtuSenders[0]->Sent()[0]), (Bytes{0xE8, 0x03, 0x00}));

  EXPECT_EQ(Feed(connection, AddNameTags()), 1);
  ASSERT_TRUE(WaitUntil([&] { return Item(device, "Setpoint") != 0; }));
  EXPECT_NE(Item(device, "Temp"), 0u);
  EXPECT_TRUE(FakeToolkit::Instance().Item(Item(device, "Setpoint")).writable);
  EXPECT_FALSE(FakeToolkit::Instance().Item(Item(device, "Temp")).writable);
  CTAG* temp = device->CNODE::FindTagByName("Temp");
  ASSERT_NE(temp, nullptr);
  EXPECT_EQ(temp->m_nTagID, TAGID_NAME_TAG);
  // The worker answered the Add Tag.
  Bytes ack;
  ASSERT_TRUE(rtuSenders[0]->WaitFrame(RTU_PROTOCOL::FC_ACK, ack, 1));
  EXPECT_EQ(nt::FramePayload(ack), (Bytes{0x11, 0x27, 0x02, 0x00, 0x00, 0x00}));

  // A known device that reconnects keeps its tags; the old connection goes.
  CSOCKETMSG* second = ConnectRtu();
  auto again = Announce(second, 0);
  EXPECT_EQ(again, device);
  EXPECT_EQ(list->FindSocketByDevice(device.get()), second);
  EXPECT_EQ(rtuSenders[0]->closeCount.load(), 1);
  EXPECT_NE(device->CNODE::FindTagByName("Temp"), nullptr);
  EXPECT_EQ(list->GetDeviceCount(), 1u);
}

TEST_F(RtuDeviceTest, DeviceInfoForTheMacOfAnotherSeriesReplacesThatDevice) {
  auto old = AddJolta("jolta1", PROTOCOL_PLAIN, "JoltaTest", kRtuMac);
  ASSERT_TRUE(old);
  CTAG* tag = CTAG::Create(old.get(), old.get(), TAG_I4, &opc->GetItemMap());
  ASSERT_TRUE(tag->CreateOpcItem("T1", "", "", 0, 0, 0, 1000));
  const OpcItemHandle oldItem = tag->GetItemHandle();
  old.reset();

  auto device = Announce(ConnectRtu(), 0);
  ASSERT_TRUE(device);
  EXPECT_EQ(list->GetDeviceCount(), 1u);
  EXPECT_EQ(list->FindDeviceByName("jolta1"), nullptr);
  EXPECT_FALSE(FakeToolkit::Instance().HasItem(oldItem));
  EXPECT_TRUE(device->MacEquals(kRtuMac));
}

TEST_F(RtuDeviceTest, ClientWritesByNameWaitForTheDevicesAnswer) {
  CSOCKETMSG* connection = ConnectRtu();
  auto device = Announce(connection, 0);
  ASSERT_TRUE(device);
  Feed(connection, AddNameTags());
  const OpcItemHandle item = WritableItem(device, "Setpoint");
  ASSERT_NE(item, 0u);
  RecordingSender& sender = *rtuSenders[0];

  struct Case {
    const char* what;
    uint8_t status;
    uint32_t expected;
    int32_t stored;
  } cases[] = {
      {"accepted", 0x00, 0u, 25},
      {"refused", 0x80, static_cast<uint32_t>(E_FAIL), 25},
  };
  size_t nth = 0;
  for (const auto& c : cases) {
    auto result =
        std::async(std::launch::async, [&] { return FakeToolkit::Instance().CallWrite(item, OwnedVariant::I4(25).v); });
    Bytes req;
    ASSERT_TRUE(sender.WaitFrame(RTU_PROTOCOL::FC_WRITE_NAME_TAG, req, nth++)) << c.what;
    Feed(connection, WriteTagAck(req, c.status));
    EXPECT_EQ(result.get(), c.expected) << c.what;
  }
  VARIANT value;
  VariantInit(&value);
  device->CNODE::FindTagByName("Setpoint")->GetValue(value);
  EXPECT_EQ(value.lVal, 25);
  EXPECT_EQ(device->GetRtuState().PendingWrites().Count(), 0u);

  // A read with maxAge 0 of a tag made by name has no channel address to
  // ask the device for: it answers the tag's word, the written value with
  // the time of the write's answer, and publishes nothing.
  const std::vector<ToolkitCall> written = FlushPublication();
  ToolkitCall wrote;
  for (const ToolkitCall& call : written)
    if (call.handle == item) wrote = call;
  FakeToolkit::ReadResult cached;
  auto read = FakeToolkit::Instance().CallDeviceRead(item, cached);
  EXPECT_EQ(read.quality, QUALITY_GOOD);
  EXPECT_EQ(read.value.v.lVal, 25);
  EXPECT_EQ(Ticks(read.time), Ticks(wrote.time));
  EXPECT_EQ(FlushPublication().size(), written.size());
  EXPECT_EQ(sender.CountCode(RTU_PROTOCOL::FC_GET_TAG_VALUE), 0u);

  // No answer: the request fails at the time-out and leaves the list.
  RTU_PROTOCOL::CWriteMsg::SetAckTimeoutOverride(200);
  EXPECT_EQ(FakeToolkit::Instance().CallWrite(item, OwnedVariant::I4(26).v), static_cast<uint32_t>(E_FAIL));
  EXPECT_EQ(device->GetRtuState().PendingWrites().Count(), 0u);
}

// The device changes a tag after it has taken a client's write and tells so
// before its answer to the write arrives (its own logic put the value
// back): the tag and its item keep the device's update, and the client is
// answered Good.
TEST_F(RtuDeviceTest, AnUpdateTheDeviceSendsBeforeItAnswersAWriteStands) {
  CSOCKETMSG* connection = ConnectRtu();
  auto device = Announce(connection, 0);
  ASSERT_TRUE(device);
  Feed(connection, AddNameTags());
  const OpcItemHandle item = WritableItem(device, "Setpoint");
  ASSERT_NE(item, 0u);
  CTAG* tag = device->CNODE::FindTagByName("Setpoint");  // the device lives on: so does the tag
  ASSERT_NE(tag, nullptr);

  auto write =
      std::async(std::launch::async, [&] { return FakeToolkit::Instance().CallWrite(item, OwnedVariant::I4(25).v); });
  Bytes req;
  ASSERT_TRUE(rtuSenders[0]->WaitFrame(RTU_PROTOCOL::FC_WRITE_NAME_TAG, req));
  Feed(connection, IntegerRecords(RTU_PROTOCOL::FC_UPDATE_NAME_TAG_VALUE, {"Setpoint"}));  // Setpoint = 1
  ASSERT_TRUE(WaitUntil([&] { return Value(*tag).v.lVal == 1; }));
  const ToolkitCall update = LastUpdate(*tag);
  Feed(connection, WriteTagAck(req, 0x00));
  ASSERT_EQ(write.get(), 0u);

  EXPECT_EQ(Value(*tag).v.lVal, 1);
  const ToolkitCall last = LastUpdate(*tag);
  EXPECT_EQ(last.value.v.lVal, 1);
  EXPECT_EQ(last.time.dwLowDateTime, update.time.dwLowDateTime);
  EXPECT_EQ(last.time.dwHighDateTime, update.time.dwHighDateTime);
}

TEST_F(RtuDeviceTest, ChannelModeWritesAndReadsAddressTheSlotAndUniqueId) {
  CSOCKETMSG* connection = ConnectRtu();
  auto device = Announce(connection, 1);
  ASSERT_TRUE(device);
  RTU_PROTOCOL::NewTagSpec spec;
  spec.dataType = TAG_R4;
  spec.name = "AI-07";
  spec.writable = true;
  spec.chIOIndex = 7;
  spec.tagId = 3007;
  spec.slotNo = 2;
  bool created = false;
  {
    std::lock_guard lock(device->GetProcessMutex());
    auto group = device->AddSlotGroup("S02-Analog", "Analog", 2, 0x300);
    ASSERT_NE(device->CreateTag(group, spec, false, created), nullptr);
  }
  const OpcItemHandle item = FakeToolkit::Instance().FindItem(device->GetFullName() + ".S02-Analog.AI-07");
  ASSERT_NE(item, 0u);
  RecordingSender& sender = *rtuSenders[0];

  auto write =
      std::async(std::launch::async, [&] { return FakeToolkit::Instance().CallWrite(item, OwnedVariant::R4(3.25f).v); });
  Bytes req;
  ASSERT_TRUE(sender.WaitFrame(RTU_PROTOCOL::FC_WRITE_TAG_VALUE, req));
  Bytes expected{0x01, 0x02, 0x01, 0x00, 0x07, 0x00, 0x05};
  nt::PutU32(expected, 0x40500000u);  // 3.25f
  EXPECT_EQ(nt::FramePayload(req), expected);
  Bytes tail = DeviceTime9();
  for (int v : {0, 0, 1, 0, 0}) tail.push_back(static_cast<uint8_t>(v));
  Feed(connection, AckOf(req, tail));
  EXPECT_EQ(write.get(), 0u);

  // A read with maxAge 0 reaches the device and takes its answer.
  auto read = std::async(std::launch::async, [&] {
    FakeToolkit::ReadResult cached;
    return FakeToolkit::Instance().CallDeviceRead(item, cached);
  });
  ASSERT_TRUE(sender.WaitFrame(RTU_PROTOCOL::FC_GET_TAG_VALUE, req));
  EXPECT_EQ(nt::FramePayload(req), (Bytes{0x01, 0x02, 0x01, 0x00, 0x07, 0x00, 0x05}));
  tail = DeviceTime9();
  for (int v : {0, 0, 1, 0, 7, 0}) tail.push_back(static_cast<uint8_t>(v));
  nt::PutU32(tail, 0x40C80000u);  // 6.25f
  Feed(connection, AckOf(req, tail));
  auto got = read.get();
  EXPECT_EQ(got.quality, QUALITY_GOOD);
  EXPECT_EQ(got.value.v.vt, VT_R4);
  EXPECT_FLOAT_EQ(got.value.v.fltVal, 6.25f);
  SYSTEMTIME st{};
  platform::FileTimeToSystemTime(got.time, st);
  EXPECT_EQ(st.wYear, 2024);
}

// After a write the device took, the item shows the newer of the written
// value and the device's frames, by when the server read each: a frame read
// while the device's answer to the write is on its way holds what the
// device did since (its own logic put the output back) and stands; a frame
// read before the write went out that the worker runs only after the
// request went out (held here on the device's process lock) does not undo
// the write. Both forms of the protocol.
TEST_F(RtuDeviceTest, AfterAWriteTheItemShowsTheNewerOfTheWrittenValueAndTheDevicesFrames) {
  struct Form {
    const char* name;
    uint16_t writeCode;
    double written;  // the client's value
    double sent;     // the value a frame of the device holds
  } forms[] = {
      {"name form", RTU_PROTOCOL::FC_WRITE_NAME_TAG, 25, 1},
      {"channel form", RTU_PROTOCOL::FC_WRITE_TAG_VALUE, 7.25, 3.5},
  };
  enum class Frame { kNone, kWhileTheAnswerIsHeld, kReadBeforeRunAfter };
  struct Case {
    const char* name;
    Frame frame;
    bool frameStands;
  } cases[] = {
      {"no frame", Frame::kNone, false},
      {"frame read while the answer is held", Frame::kWhileTheAnswerIsHeld, true},
      {"frame read before, run after", Frame::kReadBeforeRunAfter, false},
  };
  const int answerSecond = 41;
  for (const Form& form : forms)
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(form.name) + ", " + c.name);
      CSOCKETMSG* connection = ConnectRtu();
      RecordingSender& sender = *rtuSenders.back();
      const bool nameForm = form.writeCode == RTU_PROTOCOL::FC_WRITE_NAME_TAG;
      std::shared_ptr<CDEVICERTU> device;
      CTAG* tag = nullptr;
      Bytes frame;
      OwnedVariant written;
      if (nameForm) {
        device = Announce(connection, 0);
        ASSERT_TRUE(device);
        Feed(connection, AddNameTags());
        ASSERT_NE(WritableItem(device, "Setpoint"), 0u);
        tag = device->CNODE::FindTagByName("Setpoint");
        frame = IntegerRecords(RTU_PROTOCOL::FC_UPDATE_NAME_TAG_VALUE, {"Setpoint"});  // Setpoint = 1
        written = OwnedVariant::I4(static_cast<int32_t>(form.written));
      } else {
        device = ChannelDevice(connection);
        ASSERT_TRUE(device);
        tag = SlotTag(*device, "AO-00");
        frame = OutputUpdate(static_cast<float>(form.sent));
        written = OwnedVariant::R4(static_cast<float>(form.written));
      }
      ASSERT_NE(tag, nullptr);  // the device lives on: so does the tag
      ASSERT_TRUE(WaitUntil([&] { return WorkerIdle(*device); }));

      std::unique_lock worker(device->GetProcessMutex(), std::defer_lock);
      if (c.frame == Frame::kReadBeforeRunAfter) {
        worker.lock();
        Feed(connection, frame);
      }
      auto write = std::async(std::launch::async,
                              [&] { return FakeToolkit::Instance().CallWrite(tag->GetItemHandle(), written.v); });
      const Bytes req = Request(sender, form.writeCode, 0);
      if (c.frame == Frame::kReadBeforeRunAfter) worker.unlock();
      ToolkitCall frameUpdate;
      if (c.frame == Frame::kWhileTheAnswerIsHeld) {
        Feed(connection, frame);
        ASSERT_TRUE(WaitUntil([&] { return WorkerIdle(*device); }));
        frameUpdate = LastUpdate(*tag);
        EXPECT_EQ(Number(frameUpdate), form.sent);
      }
      Feed(connection, nameForm ? WriteTagAck(req, 0) : WriteTagValueAck(req, answerSecond));
      ASSERT_EQ(write.wait_for(std::chrono::seconds(20)), std::future_status::ready);
      EXPECT_EQ(write.get(), 0u);  // the device took the value in every case
      ASSERT_TRUE(WaitUntil([&] { return WorkerIdle(*device); }));

      const double shown = c.frameStands ? form.sent : form.written;
      EXPECT_EQ(Number(*tag), shown);
      const ToolkitCall last = LastUpdate(*tag);
      EXPECT_EQ(Number(last), shown);
      if (c.frameStands)
        EXPECT_EQ(Ticks(last.time), Ticks(frameUpdate.time));
      else
        EXPECT_EQ(Ticks(last.time), Ticks(DeviceClock(nameForm ? 31 : answerSecond)));
      connections.clear();
      device.reset();
      list->DeleteDeviceAt(0);
    }
}

// The device announces its layout again with a new module in slot 2, and
// the server asks for the slot's name and its channel's texts before it
// builds the tags. Meanwhile a client writes the output of slot 1, and the
// device takes the value. The tags built afterwards carry the layout's
// values as of when the server read it: the output keeps the written value
// (the layout was read before the write went out), and the input takes the
// layout's new value.
TEST_F(RtuDeviceTest, AnAddTagBuiltAfterItsExchangeDoesNotUndoAWriteMadeMeanwhile) {
  CSOCKETMSG* connection = ConnectRtu();
  auto device = ChannelDevice(connection);
  ASSERT_TRUE(device);
  RecordingSender& sender = *rtuSenders.back();
  CTAG* output = SlotTag(*device, "AO-00");
  CTAG* input = SlotTag(*device, "AI-00");
  ASSERT_NE(output, nullptr);
  ASSERT_NE(input, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return WorkerIdle(*device); }));
  EXPECT_EQ(Number(*output), 1.5);

  Feed(connection, ChannelLayout(1.5f, 3.0f, true));
  const Bytes slotNameReq = Request(sender, RTU_PROTOCOL::FC_GET_SLOT_NAME, 1);
  auto write = std::async(std::launch::async, [&] {
    return FakeToolkit::Instance().CallWrite(output->GetItemHandle(), OwnedVariant::R4(7.25f).v);
  });
  Feed(connection, WriteTagValueAck(Request(sender, RTU_PROTOCOL::FC_WRITE_TAG_VALUE, 0), 41));
  ASSERT_EQ(write.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(write.get(), 0u);
  EXPECT_EQ(Number(*output), 7.25);

  NameSlot2(connection, sender, slotNameReq, *device);
  ASSERT_NE(device->FindGroupBySlot(2), nullptr);  // the tags were built

  EXPECT_EQ(Number(*output), 7.25);
  const ToolkitCall last = LastUpdate(*output);
  EXPECT_EQ(Number(last), 7.25);
  EXPECT_EQ(Ticks(last.time), Ticks(DeviceClock(41)));
  EXPECT_EQ(Number(*input), 3.0);
  EXPECT_EQ(Number(LastUpdate(*input)), 3.0);
}

// A layout built after its exchange whose Comm-Slot word the tag takes sets
// slot 1's group quality. Only the tags whose quality that changes go out,
// with the time the layout said so, or just after the item's own time when
// that is later: the output a client wrote during the exchange keeps its
// value, and its item's time does not go back to the older layout's.
TEST_F(RtuDeviceTest, AnAddTagsCommSlotWordPublishesOnlyTheTagsWhoseQualityChanged) {
  struct Case {
    const char* name;
    uint8_t link;          // the Comm-Slot bit of slot 1
    bool outputPublished;  // the output goes out again, with the group's quality
  } cases[] = {
      {"link up: the group stays Good", 1, false},
      {"link down: the group goes Not Connected", 0, true},
  };
  // What was published for the tag's item, in order.
  auto updatesOf = [](const CTAG& tag) {
    std::vector<ToolkitCall> out;
    for (auto& call : FlushPublication())
      if (call.handle == tag.GetItemHandle()) out.push_back(call);
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CSOCKETMSG* connection = ConnectRtu();
    auto device = ChannelDevice(connection);
    ASSERT_TRUE(device);
    RecordingSender& sender = *rtuSenders.back();
    CTAG* output = SlotTag(*device, "AO-00");
    ASSERT_NE(output, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return WorkerIdle(*device); }));

    // The layout is read before the write goes out; its tags are built once
    // the new slot 2 has been named, after the write was answered.
    // The unit's own slot 0 carries the links of the slots: Comm-Slot-01 is
    // slot 1's.
    const Bytes slot0 =
        nt::Slot(0x0000, 0, {nt::Digital(RTU_PROTOCOL::CHTYPE_COMM_SLOT, 1, {0x01}, {c.link}, {{30, 60}})});
    const Bytes slot1 = nt::Slot(0x0100, 1,
                                 {nt::AnalogAdd(kChannelTypeAO, 1.5f, kOutputId, 40, 0),
                                  nt::AnalogAdd(kChannelTypeAI, 3.0f, kInputId, 20, 0)});
    const Bytes slot2 = nt::Slot(0x0200, 2, {nt::AnalogAdd(kChannelTypeAI, 4.0f, 9, 20, 0)});
    Feed(connection, nt::Frame(RTU_PROTOCOL::FC_ADD_TAG, nt::Tree({slot0, slot1, slot2})));
    const Bytes slotNameReq = Request(sender, RTU_PROTOCOL::FC_GET_SLOT_NAME, 1);
    auto write = std::async(std::launch::async, [&] {
      return FakeToolkit::Instance().CallWrite(output->GetItemHandle(), OwnedVariant::R4(7.25f).v);
    });
    Feed(connection, WriteTagValueAck(Request(sender, RTU_PROTOCOL::FC_WRITE_TAG_VALUE, 0), 41));
    ASSERT_EQ(write.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(write.get(), 0u);
    const size_t publishedBefore = updatesOf(*output).size();

    NameSlot2(connection, sender, slotNameReq, *device);
    ASSERT_NE(device->FindGroupBySlot(2), nullptr);  // the tags were built
    CGROUP* group = device->FindGroupBySlot(1);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->m_nQuality.load(), c.link != 0 ? QUALITY_GOOD : QUALITY_NOT_CONNECTED);

    const std::vector<ToolkitCall> updates = updatesOf(*output);
    EXPECT_EQ(updates.size(), publishedBefore + (c.outputPublished ? 1 : 0));
    ASSERT_FALSE(updates.empty());
    const ToolkitCall& last = updates.back();
    EXPECT_EQ(Number(last), 7.25);
    // The write's answer, or the link's change just after it: the layout
    // that said so is older.
    EXPECT_EQ(Ticks(last.time), c.outputPublished ? NextMillisecond(Ticks(DeviceClock(41))) : Ticks(DeviceClock(41)));
    EXPECT_EQ(last.quality, c.link != 0 ? QUALITY_GOOD : QUALITY_NOT_CONNECTED);
    EXPECT_EQ(Number(*output), 7.25);
    connections.clear();
    device.reset();
    list->DeleteDeviceAt(0);
  }
}

// A read that goes to the device (maxAge 0) learns what the device held
// when it handled the request, so its answer counts as of when the request
// went out: a frame the server read while the answer was on its way, or a
// write the device took and answered first, stands. The client then gets
// what the tag holds, and the refused answer is not published.
TEST_F(RtuDeviceTest, AReadsAnswerCountsAsOfItsRequestAndNeverUndoesANewerWord) {
  enum class Newer { kNone, kFrame, kWrite };
  struct Case {
    const char* name;
    Newer newer;
    double shown;
  } cases[] = {
      {"nothing newer", Newer::kNone, 6.25},
      {"a frame read while the answer is on its way", Newer::kFrame, 3.5},
      {"a write answered first", Newer::kWrite, 7.25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CSOCKETMSG* connection = ConnectRtu();
    auto device = ChannelDevice(connection);
    ASSERT_TRUE(device);
    RecordingSender& sender = *rtuSenders.back();
    CTAG* output = SlotTag(*device, "AO-00");
    ASSERT_NE(output, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return WorkerIdle(*device); }));

    auto read = std::async(std::launch::async, [&] {
      FakeToolkit::ReadResult cached;
      return FakeToolkit::Instance().CallDeviceRead(output->GetItemHandle(), cached);
    });
    const Bytes readReq = Request(sender, RTU_PROTOCOL::FC_GET_TAG_VALUE, 0);
    if (c.newer == Newer::kFrame) {
      Feed(connection, OutputUpdate(3.5f));
      ASSERT_TRUE(WaitUntil([&] { return Number(*output) == 3.5; }));
    } else if (c.newer == Newer::kWrite) {
      auto write = std::async(std::launch::async, [&] {
        return FakeToolkit::Instance().CallWrite(output->GetItemHandle(), OwnedVariant::R4(7.25f).v);
      });
      Feed(connection, WriteTagValueAck(Request(sender, RTU_PROTOCOL::FC_WRITE_TAG_VALUE, 0), 41));
      ASSERT_EQ(write.wait_for(std::chrono::seconds(20)), std::future_status::ready);
      EXPECT_EQ(write.get(), 0u);
    }
    const ToolkitCall before = LastUpdate(*output);
    Feed(connection, GetTagValueAck(readReq, 6.25f, 42));
    ASSERT_EQ(read.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const FakeToolkit::ReadResult got = read.get();

    EXPECT_EQ(got.quality, QUALITY_GOOD);
    ASSERT_EQ(got.value.v.vt, VT_R4);
    EXPECT_EQ(got.value.v.fltVal, c.shown);
    // The answer's time is that of the tag's word, with its value.
    EXPECT_EQ(Ticks(got.time), Ticks(c.newer == Newer::kNone ? DeviceClock(42) : before.time));
    EXPECT_EQ(Number(*output), c.shown);
    const ToolkitCall last = LastUpdate(*output);
    EXPECT_EQ(Number(last), c.shown);
    if (c.newer == Newer::kNone)
      EXPECT_EQ(Ticks(last.time), Ticks(DeviceClock(42)));
    else
      EXPECT_EQ(Ticks(last.time), Ticks(before.time));  // nothing was published since
    connections.clear();
    device.reset();
    list->DeleteDeviceAt(0);
  }
}

TEST_F(RtuDeviceTest, ADroppedConnectionOrDeletedDeviceFailsTheWaitingRequestAtOnce) {
  for (bool deleteDevice : {false, true}) {
    CSOCKETMSG* connection = ConnectRtu();
    auto device = Announce(connection, 0);
    ASSERT_TRUE(device);
    Feed(connection, AddNameTags());
    const OpcItemHandle item = WritableItem(device, "Setpoint");
    ASSERT_NE(item, 0u);
    const auto begun = std::chrono::steady_clock::now();
    auto result =
        std::async(std::launch::async, [&] { return FakeToolkit::Instance().CallWrite(item, OwnedVariant::I4(1).v); });
    Bytes req;
    ASSERT_TRUE(rtuSenders.back()->WaitFrame(RTU_PROTOCOL::FC_WRITE_NAME_TAG, req));
    if (deleteDevice) {
      device.reset();
      list->DeleteDeviceAt(0);
    } else {
      connections.clear();  // the connection ends
    }
    EXPECT_EQ(result.get(), static_cast<uint32_t>(E_FAIL)) << deleteDevice;
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10)) << deleteDevice;
    connections.clear();
    list->DeleteDeviceAt(0);
  }
}

// Unlike the active-tag series, a name-tag device that stays silent loses
// its connections again at every period, also while it is offline.
// Each frame of a Good name-tag device, a heartbeat too, confirms the values
// of its items: the clock they were made with moves on.
TEST_F(RtuDeviceTest, EveryFrameOfAGoodDeviceConfirmsItsItemsValues) {
  CSOCKETMSG* connection = ConnectRtu();
  auto device = Announce(connection, 0);
  ASSERT_TRUE(device);
  Feed(connection, AddNameTags());
  ASSERT_TRUE(WaitUntil([&] { return Item(device, "Temp") != 0 && Item(device, "Setpoint") != 0; }));
  const auto clock = FakeToolkit::Instance().Item(Item(device, "Temp")).confirmed;
  ASSERT_NE(clock, nullptr);
  EXPECT_EQ(FakeToolkit::Instance().Item(Item(device, "Setpoint")).confirmed, clock);
  ASSERT_TRUE(WaitUntil([&] { return clock->load() != 0; }));
  for (int beat = 0; beat < 2; ++beat) {
    const int64_t before = clock->load();
    Feed(connection, nt::Frame(RTU_PROTOCOL::FC_HEARTBEAT, {}));
    EXPECT_TRUE(WaitUntil([&] { return clock->load() > before; })) << beat;
  }
}

TEST_F(RtuDeviceTest, EveryHeartbeatPeriodWithoutFramesDropsTheConnectionsAgain) {
  CSOCKETMSG* connection = ConnectRtu();
  auto device = Announce(connection, 0, 1);
  ASSERT_TRUE(device);
  auto slave = window.AddSlave(kRtuMac);
  device->SetSlaveDevice(slave);
  ASSERT_TRUE(WaitUntil([&] { return slave->DisconnectCount() >= 3; }, std::chrono::seconds(10)));
  EXPECT_EQ(device->m_bOnline.load(), 0);
  EXPECT_EQ(device->GetQuality(), QUALITY_NOT_CONNECTED);
}

TEST_F(RtuDeviceTest, HeartbeatTimeoutDropsTheConnectionAndMakesTagsBad) {
  CSOCKETMSG* connection = ConnectRtu();
  auto device = Announce(connection, 0, 1);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->m_nHeartbeat.load(), 1);  // tolerance 0 in this fixture
  Feed(connection, AddNameTags());
  ASSERT_TRUE(WaitUntil([&] { return Item(device, "Temp") != 0; }));
  ASSERT_TRUE(WaitUntil([&] { return device->GetQuality() == QUALITY_NOT_CONNECTED; }, std::chrono::seconds(10)));
  EXPECT_GE(rtuSenders[0]->closeCount.load(), 1);
  const OpcItemHandle temp = Item(device, "Temp");
  EXPECT_TRUE(FakeToolkit::Instance().WaitUntil([&](const std::vector<ToolkitCall>& calls) {
    for (auto it = calls.rbegin(); it != calls.rend(); ++it)
      if (it->handle == temp && it->function.rfind("UpdateTag", 0) == 0)
        return it->quality == QUALITY_NOT_CONNECTED;
    return false;
  }));
}

// A device whose clock is set back an hour: its item goes out with the
// device's own time from the first change after the step on, not held in the
// millisecond after the time before, and a loss is stamped on the clock as it
// was set.
// A frame that waited in the queue behind a slow call (the worker held)
// gives the device's clock as of when it reached the server, not as of when
// the worker took it: the clock is not set behind by the wait. Every frame
// that carries the device's time: a tag's value, an Update Tag, an Add Tag
// (whose time is stored once its exchange is done).
TEST_F(RtuDeviceTest, AFrameThatWaitedGivesTheDevicesClockAsOfItsArrival) {
  enum class Kind { kTagValue, kUpdateTag, kAddTag };
  const struct Row {
    const char* name;
    Kind kind;
  } rows[] = {
      {"a tag's value", Kind::kTagValue},
      {"an Update Tag", Kind::kUpdateTag},
      {"an Add Tag", Kind::kAddTag},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CSOCKETMSG* connection = ConnectRtu();
    // The frame reached the server a minute before the worker, held up
    // meanwhile, could take it.
    const LearnedAt arrived = LearnedNow() - std::chrono::seconds(60);
    const auto feedWhileHeld = [&](CDEVICERTU& device, const Bytes& frame) {
      ASSERT_TRUE(WaitUntil([&] { return WorkerIdle(device); }));
      std::lock_guard worker(device.GetProcessMutex());
      EXPECT_EQ(connection->SetParam(frame.data(), static_cast<int>(frame.size()), arrived), 1);
    };
    std::shared_ptr<CDEVICERTU> device;
    switch (row.kind) {
      case Kind::kTagValue:
        device = Announce(connection, 0);
        ASSERT_TRUE(device);
        Feed(connection, AddNameTags());
        ASSERT_NE(WritableItem(device, "Setpoint"), 0u);
        feedWhileHeld(*device, IntegerRecords(RTU_PROTOCOL::FC_UPDATE_NAME_TAG_VALUE, {"Setpoint"}));
        break;
      case Kind::kUpdateTag:
        device = ChannelDevice(connection);
        ASSERT_TRUE(device);
        feedWhileHeld(*device, OutputUpdate(7.0f));
        break;
      case Kind::kAddTag:
        device = ChannelDevice(connection, feedWhileHeld);
        ASSERT_TRUE(device);
        break;
    }
    ASSERT_TRUE(WaitUntil([&] { return WorkerIdle(*device); }));
    EXPECT_EQ(Ticks(device->DeviceClockAt(arrived)), Ticks(DeviceClock(30)));
    connections.clear();
    device.reset();
    list->DeleteDeviceAt(0);
  }
}

TEST_F(RtuDeviceTest, TheItemsFollowTheDevicesClockSetBack) {
  const LearnedAt started = LearnedNow();
  CSOCKETMSG* connection = ConnectRtu();
  auto device = Announce(connection, 0);
  ASSERT_TRUE(device);
  Feed(connection, AddNameTags());
  ASSERT_TRUE(WaitUntil([&] { return Item(device, "Setpoint") != 0; }));
  CTAG* tag = device->CNODE::FindTagByName("Setpoint");
  ASSERT_NE(tag, nullptr);
  // Setpoint takes value at hour:45:second of the device's clock, and goes out with that time.
  const auto update = [&](int32_t value, uint8_t hour, uint8_t second) {
    Feed(connection, SetpointValue(value, hour, second));
    EXPECT_TRUE(WaitUntil([&] { return Value(*tag).v.lVal == value && LastUpdate(*tag).value.v.lVal == value; }));
    EXPECT_EQ(Ticks(LastUpdate(*tag).time), Ticks(DeviceClock(second, hour))) << int{hour} << ":45:" << int{second};
  };
  update(5, 13, 40);
  update(6, 12, 42);
  update(7, 12, 44);
  const uint64_t shown = ShownTicks(*tag);
  const uint64_t from = Ticks(device->DeviceClockAt(LearnedNow()));
  device->CDEVICE::SetOnline(0, 1, 1, LearnedNow());
  const ToolkitCall lost = LastUpdate(*tag);
  EXPECT_EQ(lost.quality, QUALITY_NOT_CONNECTED);
  EXPECT_GE(Ticks(lost.time), from);
  EXPECT_LE(Ticks(lost.time), LatestItemTime(Ticks(device->DeviceClockAt(LearnedNow())), shown));

  // The device's times are its own clock's: the step back is said once, by
  // as far as the clock went back from 13:45:40 run on to 12:45:42.
  const std::string kWentBack = device->GetName() + ": its clock went back by ";
  std::vector<std::string> said;
  for (const auto& line : log->Lines())
    if (line.text.rfind(kWentBack, 0) == 0) said.push_back(line.text);
  ASSERT_EQ(said.size(), 1u);
  const long long seconds = std::stoll(said[0].substr(kWentBack.size()));
  EXPECT_GE(seconds, 3598) << said[0];
  EXPECT_LE(seconds, 3598 + std::chrono::duration_cast<std::chrono::seconds>(LearnedNow() - started).count() + 1)
      << said[0];
  EXPECT_NE(said[0].find(" s; its items' times follow it"), std::string::npos) << said[0];
}

// A device whose clock was reset while it was away (a power loss) returns on
// the clock its returning frame tells: its items go out Good with that
// frame's time, not with its old clock run on, and nothing after the return
// goes back. A frame without a time returns it on its clock run on to the
// frame's arrival, also when the worker takes it long after (here the
// frames of the last row reached the server a minute before the worker
// took them: the value, 20 s later the loss, 20 s later the heartbeat).
TEST_F(RtuDeviceTest, AReturnGoesOutWithTheReturningFramesTime) {
  const struct Row {
    const char* name;
    bool timed;
    bool waited;
  } rows[] = {
      {"a tag's value on a clock set back while away", true, false},
      {"a heartbeat", false, false},
      {"a heartbeat that waited", false, true},
  };
  const uint8_t macs[][6] = {{0, 1, 2, 3, 7, 1}, {0, 1, 2, 3, 7, 2}, {0, 1, 2, 3, 7, 3}};
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CSOCKETMSG* connection = ConnectRtu();
    // A heartbeat long enough not to run out: the frame that wakes the
    // worker marks the device back.
    auto device = Announce(connection, 0, 600, macs[n++]);
    ASSERT_TRUE(device);
    const LearnedAt minuteAgo = LearnedNow() - std::chrono::seconds(60);
    const auto feed = [&](const Bytes& frame, LearnedAt waitedFrom) {
      return row.waited ? connection->SetParam(frame.data(), static_cast<int>(frame.size()), waitedFrom)
                        : Feed(connection, frame);
    };
    feed(AddNameTags(), minuteAgo);
    ASSERT_TRUE(WaitUntil([&] { return Item(device, "Setpoint") != 0; }));
    CTAG* tag = device->CNODE::FindTagByName("Setpoint");
    ASSERT_NE(tag, nullptr);
    feed(SetpointValue(5, 13, 40), minuteAgo);
    // The device is lost once the worker is back at its wait (its wake-up
    // reset): the next frame wakes it with the device offline.
    ASSERT_TRUE(WaitUntil([&] {
      return LastUpdate(*tag).value.v.lVal == 5 && WorkerIdle(*device) && !device->GetMessageEvent().IsSet() &&
             device->m_bOnline.load() != 0;
    }));
    device->CDEVICE::SetOnline(0, 1, 1, row.waited ? minuteAgo + std::chrono::seconds(20) : LearnedNow());
    ASSERT_EQ(LastUpdate(*tag).quality, QUALITY_NOT_CONNECTED);
    const uint64_t lossTime = Ticks(LastUpdate(*tag).time);
    const auto updatesOf = [&] {
      std::vector<ToolkitCall> out;
      for (auto& call : FlushPublication())
        if (call.handle == tag->GetItemHandle()) out.push_back(call);
      return out;
    };
    const size_t mark = updatesOf().size();

    const LearnedAt sent = row.waited ? minuteAgo + std::chrono::seconds(40) : LearnedNow();
    feed(row.timed ? SetpointValue(7, 12, 44) : nt::Frame(RTU_PROTOCOL::FC_HEARTBEAT, {}), sent);
    ASSERT_TRUE(WaitUntil([&] { return device->m_bOnline.load() != 0 && WorkerIdle(*device); }));
    std::vector<ToolkitCall> updates = updatesOf();
    updates.erase(updates.begin(), updates.begin() + static_cast<std::ptrdiff_t>(mark));
    ASSERT_FALSE(updates.empty());
    EXPECT_EQ(updates[0].quality, QUALITY_GOOD);
    if (row.timed) {
      EXPECT_EQ(Ticks(updates[0].time), Ticks(DeviceClock(44, 12)));
      EXPECT_EQ(LastUpdate(*tag).value.v.lVal, 7);
    } else if (row.waited) {
      // 13:45:40 run on by the 40 s from the value's arrival to the heartbeat's.
      EXPECT_EQ(Ticks(updates[0].time), Ticks(DeviceClock(20, 13)) + 60 * 10'000'000ULL);
    } else {
      // The clock run on from 13:45:40 to the frame's arrival, after the loss.
      EXPECT_GE(Ticks(updates[0].time), std::max(Ticks(device->DeviceClockAt(sent)), NextMillisecond(lossTime)));
      EXPECT_LE(Ticks(updates[0].time), LatestItemTime(Ticks(device->DeviceClockAt(LearnedNow())), lossTime));
    }
    for (size_t i = 1; i < updates.size(); ++i)
      EXPECT_GT(Ticks(updates[i].time), Ticks(updates[i - 1].time)) << "update " << i;
    connections.clear();
    device.reset();
    list->DeleteDeviceAt(0);
  }
}

// Every write carries the name the device knows the tag by, also when the
// tag's item had to take a cleaned name: two device names that clean alike
// keep two items. A tag loaded from the configuration is written once the
// device has named it again.
TEST_F(RtuDeviceTest, ClientWritesCarryTheDevicesOwnTagName) {
  CSOCKETMSG* connection = ConnectRtu();
  auto device = Announce(connection, 0);
  ASSERT_TRUE(device);
  RecordingSender& sender = *rtuSenders[0];
  {
    // As the loader makes it: an item name, no name from the device yet.
    std::lock_guard lock(device->GetProcessMutex());
    RTU_PROTOCOL::NewTagSpec loaded;
    loaded.dataType = TAG_I4;
    loaded.name = "Level_1";
    loaded.writable = true;
    loaded.tagId = TAGID_NAME_TAG;
    bool created = false;
    ASSERT_NE(device->CreateTag(device->DeviceNode(), loaded, false, created), nullptr);
  }
  Feed(connection, IntegerRecords(RTU_PROTOCOL::FC_ADD_NAME_TAG, {"Temp.PV", "Temp_PV"}));
  // A tag is listed before its item is made: wait for the second one's item.
  CTAG* kept = nullptr;
  ASSERT_TRUE(WaitUntil([&] {
    kept = nullptr;
    for (auto& tag : device->GetTags())
      if (tag->GetTagName().rfind("Temp_PV~", 0) == 0) kept = tag.get();
    return kept != nullptr && Item(device, kept->GetTagName()) != 0;
  }));
  EXPECT_EQ(device->GetTags().size(), 3u);
  ASSERT_NE(WritableItem(device, "Temp_PV"), 0u);
  ASSERT_NE(WritableItem(device, kept->GetTagName()), 0u);
  ASSERT_NE(WritableItem(device, "Level_1"), 0u);

  struct Case {
    std::string item;
    const char* sent;  // null: refused without a request
  };
  const Case before[] = {{"Temp_PV", "Temp.PV"}, {kept->GetTagName(), "Temp_PV"}, {"Level_1", nullptr}};
  size_t nth = 0;
  auto check = [&](const Case& c) {
    const OpcItemHandle item = Item(device, c.item);
    auto result =
        std::async(std::launch::async, [&] { return FakeToolkit::Instance().CallWrite(item, OwnedVariant::I4(7).v); });
    if (c.sent == nullptr) {
      EXPECT_EQ(result.get(), static_cast<uint32_t>(E_FAIL)) << c.item;
      EXPECT_EQ(sender.CountCode(RTU_PROTOCOL::FC_WRITE_NAME_TAG), nth) << c.item;
      return;
    }
    Bytes req;
    ASSERT_TRUE(sender.WaitFrame(RTU_PROTOCOL::FC_WRITE_NAME_TAG, req, nth++)) << c.item;
    EXPECT_EQ(WrittenName(req), c.sent) << c.item;
    Feed(connection, WriteTagAck(req, 0));
    EXPECT_EQ(result.get(), 0u) << c.item;
  };
  for (const auto& c : before) check(c);
  EXPECT_TRUE(WaitForLine("the device has not named the tag Level_1"));

  // The device names the loaded tag: the tag takes that name.
  Feed(connection, IntegerRecords(RTU_PROTOCOL::FC_UPDATE_NAME_TAG_VALUE, {"Level.1"}));
  ASSERT_TRUE(WaitUntil([&] { return device->CNODE::FindTagByName("Level_1")->GetDeviceTagName() == "Level.1"; }));
  check({"Level_1", "Level.1"});
  EXPECT_EQ(device->GetTags().size(), 3u);
}

// The channel form: a tag's unit is the one the Get Tag Name answer gives,
// else the catalogue channel's, never the channel-type table's entry for the
// subtype's low byte (with the shipped catalogue, subtype 10 would be
// "Disable" and subtype 20 "0-10V").
TEST_F(RtuDeviceTest, ChannelModeUnitsComeFromTheDeviceOrTheCatalogue) {
  const char* source = std::getenv("CORVEL_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  std::filesystem::create_directories(home.File("DeviceInfo"));
  std::filesystem::copy(std::string(source) + "/deploy/home/DeviceInfo/Channel.ini",
                        home.File("DeviceInfo/Channel.ini"));
  RTU_PROTOCOL::CChannelInfoMgrImp::ReleaseInstance();
  struct ReleaseCatalogue {
    ~ReleaseCatalogue() { RTU_PROTOCOL::CChannelInfoMgrImp::ReleaseInstance(); }
  } release;

  CSOCKETMSG* connection = ConnectRtu();
  auto device = Announce(connection, 1);
  ASSERT_TRUE(device);
  RecordingSender& sender = *rtuSenders[0];
  const Bytes tree = nt::Tree({nt::Slot(0x6000, 0,
                                        {nt::Digital(0, 2, {0x03}, {0x01}, {{1, 10}, {2, 10}}),
                                         nt::AnalogAdd(4, 4.5f, 3, 20, 0), nt::AnalogAdd(4, 5.5f, 4, 20, 1)})});
  Feed(connection, nt::Frame(RTU_PROTOCOL::FC_ADD_TAG, tree));
  Bytes req;
  ASSERT_TRUE(sender.WaitFrame(RTU_PROTOCOL::FC_GET_TAG_NAME, req));
  Bytes names{1, 0, 4, 0};
  for (const Bytes& e : {nt::TagNameEntry(1, "Pump", "Run", "Stop", "rpm"), nt::TagNameEntry(2, "Valve"),
                         nt::TagNameEntry(3, "Flow"), nt::TagNameEntry(4, "Level", "", "", "bar")})
    names.insert(names.end(), e.begin(), e.end());
  Feed(connection, AckOf(req, names));
  ASSERT_TRUE(sender.WaitFrame(RTU_PROTOCOL::FC_START_UPDATING, req));
  Feed(connection, AckOf(req, {}));

  const std::map<std::string, std::string> units = {{"DI-00", "rpm"}, {"DI-01", ""}, {"AI-00", "mA"}, {"AI-01", "bar"}};
  auto checkUnits = [&](const char* when) {
    for (const auto& [name, unit] : units) {
      CTAG* tag = device->CNODE::FindTagByName(name);
      ASSERT_NE(tag, nullptr) << when << " " << name;
      EXPECT_EQ(tag->GetUnit(), unit) << when << " " << name;
      FakeItem item = FakeToolkit::Instance().Item(tag->GetItemHandle());
      ASSERT_TRUE(item.properties.count(OPC_PROP_UNITS)) << when << " " << name;
      EXPECT_STREQ(item.properties.at(OPC_PROP_UNITS).v.bstrVal, unit.c_str()) << when << " " << name;
    }
  };
  checkUnits("made");

  // The same layout again refreshes the tags' channel types; the units stay.
  Feed(connection, nt::Frame(RTU_PROTOCOL::FC_ADD_TAG, tree));
  ASSERT_TRUE(sender.WaitFrame(RTU_PROTOCOL::FC_START_UPDATING, req, 1));
  EXPECT_EQ(sender.CountCode(RTU_PROTOCOL::FC_GET_TAG_NAME), 1u);
  checkUnits("refreshed");
}

// A rename or an address change copies the device: the copy waits the
// socket time-out (the device is reached through the gateway), keeps the
// names the device gave its tags, and the copy's traces go to the debug
// output only.
TEST_F(RtuDeviceTest, DeviceCopyTakesTheSocketTimeoutAndTracesOnlyToTheDebugOutput) {
  const int oldSocketTimeout = gSocketTimeout.load();
  const int oldModbusTimeout = gModbusTimeout.load();
  gSocketTimeout = 4321;
  gModbusTimeout = 1234;
  CSOCKETMSG* connection = ConnectRtu();
  auto device = Announce(connection, 0);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->m_nTimeout, 500);  // as Device Info started it
  Feed(connection, IntegerRecords(RTU_PROTOCOL::FC_ADD_NAME_TAG, {"Temp.PV"}));
  // The record's time is stored once its item is made.
  ASSERT_TRUE(WaitUntil([&] {
    FILETIME time{};
    return Item(device, "Temp_PV") != 0 && device->GetDeviceTimeStamp(time);
  }));

  std::shared_ptr<CDEVICE> copy;
  DeviceStruct row{};
  for (int debugView : {0, 1}) {
    gDebugView = debugView;
    testing::internal::CaptureStderr();
    const std::string name = "Copy" + std::to_string(debugView);
    const std::shared_ptr<CDEVICE> source = debugView == 0 ? std::static_pointer_cast<CDEVICE>(device) : copy;
    copy = std::dynamic_pointer_cast<CDEVICERTU>(source)->DeviceCopy("192.168.1.30", name);
    ASSERT_TRUE(copy);
    // The copy runs its source's clock: its last time from when it arrived.
    const LearnedAt at = LearnedNow();
    EXPECT_EQ(platform::FileTimeToTicks(copy->DeviceClockAt(at)), platform::FileTimeToTicks(source->DeviceClockAt(at)));
    copy->SetDeviceStruct(&row);
    const std::string trace = testing::internal::GetCapturedStderr();
    gDebugView = 0;
    for (const std::string& line :
         {std::string("[192.168.1.30][CDEVICERTU::DeviceCopy] begin"),
          std::string("[192.168.1.30][CDEVICERTU::DeviceCopy] end"),
          "[" + name + "][CDEVICERTU::SetDeviceStruct] begin", "[" + name + "][CDEVICERTU::SetDeviceStruct] end"})
      EXPECT_EQ(trace.find(line) != std::string::npos, debugView == 1) << line << " in:\n" << trace;
    EXPECT_EQ(copy->m_nTimeout, 4321);
    CTAG* tag = copy->CNODE::FindTagByName("Temp_PV");
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(tag->GetDeviceTagName(), "Temp.PV");
  }
  EXPECT_EQ(row.IsMIRRA, SERIES_RTU);
  // Nothing of the traces reached the log.
  EXPECT_EQ(CountLines(log->Lines(), "[CDEVICERTU::"), 0u);
  gSocketTimeout = oldSocketTimeout;
  gModbusTimeout = oldModbusTimeout;
}

TEST_F(RtuDeviceTest, QueueKeepsTheOldestAndDropsTheSecondOldest) {
  auto made = list->AddDevice("q", "", "10.0.0.9", kRtuMac, nullptr, 1, SERIES_RTU);
  auto device = std::dynamic_pointer_cast<CDEVICERTU>(made);
  ASSERT_TRUE(device);
  device->m_bActive = 1;
  device->Start("10.0.0.9", 0, 0, 0, 0, 500, 500);  // not configured: the worker does not take frames
  // Each frame carries its number (two bytes, so that all 257 differ).
  for (int i = 0; i <= 256; ++i)
    device->QueueMessage(ActiveTagMessage{static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)});
  std::lock_guard lock(device->GetQueueMutex());
  CDeviceWorker* worker = device->GetWorker();
  ASSERT_NE(worker, nullptr);
  EXPECT_EQ(worker->QueuedCount(), 256u);
  std::vector<int> queued;
  while (CDeviceWorker::QueuedMessage* entry = worker->PeekFirst()) {
    queued.push_back(entry->message.at(0) | entry->message.at(1) << 8);
    worker->PopFirst();
  }
  // The oldest (possibly in work) and the newest stay; the second oldest went.
  std::vector<int> expected = {0};
  for (int i = 2; i <= 256; ++i) expected.push_back(i);
  EXPECT_EQ(queued, expected);
}

}  // namespace
}  // namespace corvel_test
