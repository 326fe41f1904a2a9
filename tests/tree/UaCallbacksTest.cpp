// What a real client's writes, device reads and requests for unknown items
// do to the tree's devices and items.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "Gate.h"
#include "TreeTestKit.h"
#include "UaTreeFixture.h"
#include "platform/TimeUtil.h"

using namespace corvel_test;
using namespace std::chrono_literals;

namespace {


bool Called(const CTestDevice* device, const std::string& call) {
  std::vector<std::string> calls = device->Calls();
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

}  // namespace

TEST_F(UaTreeTest, WritesToReadOnlyAndNotWritableTagsNeverReachTheDevice) {
  CTestDevice* dev = AddDevice("dev");
  CTAG* readOnly = AddTag(dev, "ro", TAG_I4, 0);
  OwnedVariant twelve = OwnedVariant::I4(12);
  readOnly->SetValue(twelve.v);
  CTAG* notWritable = AddTag(dev, "nw", TAG_UI2, 1, TAGID_NOT_WRITABLE);
  VARIANT seven;
  VariantInit(&seven);
  seven.vt = VT_UI2;
  seven.uiVal = 7;
  notWritable->SetValue(seven);
  DrainPublication();

  // The layer refuses a read-only item itself: no callback, nothing changes.
  EXPECT_EQ(client.Write(Node(readOnly), "Int32", 1), "BadNotWritable");
  QJsonObject value = client.Read(Node(readOnly));
  EXPECT_EQ(value.value("value").toInt(), 12);
  EXPECT_EQ(Status(value), "Good");

  // A writable item of a tag clients may not write: refused by the callback
  // and published again with a bad quality (so without a value; the item
  // keeps its own type); the tag keeps its value.
  double before = NowUnixMs();
  EXPECT_EQ(client.Write(Node(notWritable), "UInt16", 3), "BadDeviceFailure");
  DrainPublication();
  value = client.Read(Node(notWritable));
  EXPECT_TRUE(value.value("value").isNull());
  EXPECT_EQ(client.Attributes(Node(notWritable)).value("dataType").toString(), "UInt16");
  EXPECT_EQ(Status(value), "Bad");
  EXPECT_GE(value.value("source").toDouble(), before);
  EXPECT_EQ(ValueOf(notWritable).v.uiVal, 7);

  EXPECT_TRUE(dev->Calls().empty());
}

TEST_F(UaTreeTest, AWriteToATagOfAnOfflineDeviceIsRefusedAndTheItemStaysBadWithoutAValue) {
  struct Case {
    uint16_t deviceQuality;
    int dataType;
    const char* clientType;
    double value;  // the tag's value before the write
    QJsonValue written;
    const char* status;
  } cases[] = {
      {QUALITY_NOT_CONNECTED, TAG_R4, "Float", 2.5, 1, "BadNotConnected"},
      {QUALITY_NOT_CONNECTED, TAG_BOOL, "Boolean", 1, false, "BadNotConnected"},
      {QUALITY_WAITING, TAG_I2, "Int16", -4, 1, "BadWaitingForInitialData"},
      {QUALITY_BAD, TAG_R8, "Double", 6.75, 1, "Bad"},
      {QUALITY_NOT_CONNECTED, TAG_UI4, "UInt32", 9, 1, "BadNotConnected"},
      {QUALITY_NOT_CONNECTED, TAG_STRING, "String", 12, "abc", "BadNotConnected"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clientType);
    CTestDevice* dev = AddDevice("off" + std::to_string(n++));
    dev->m_nQuality = static_cast<int16_t>(c.deviceQuality);
    CTAG* tag = AddTag(dev, "t", c.dataType);
    OwnedVariant old;
    tag->GetValue(old.v);
    SetVariantFromDouble(old.v, c.value);
    tag->SetValue(old.v);
    DrainPublication();
    ASSERT_EQ(client.Subscribe({Node(tag)}), (std::vector<std::string>{"Good"}));
    QJsonArray changes = client.Changes(Node(tag), 1);
    ASSERT_EQ(changes.size(), 1);
    EXPECT_EQ(Status(changes[0].toObject()), c.status);
    EXPECT_TRUE(changes[0].toObject().value("value").isNull()) << "a Bad status carries no value";

    double before = NowUnixMs();
    EXPECT_EQ(client.Write(Node(tag), c.clientType, c.written), "BadDeviceFailure");
    DrainPublication();
    // The refusal is published again with the device's quality and a new
    // time: still no value, and the item keeps its own type.
    QJsonObject refused = client.Read(Node(tag));
    EXPECT_TRUE(refused.value("value").isNull());
    EXPECT_EQ(Status(refused), c.status);
    EXPECT_GE(refused.value("source").toDouble(), before);
    EXPECT_EQ(client.Attributes(Node(tag)).value("dataType").toString(), c.clientType);

    EXPECT_EQ(VariantToText(ValueOf(tag).v), VariantToText(old.v));
    EXPECT_TRUE(dev->Calls().empty());
  }
}

// A written value goes out with the time its request went to the device
// (the server's clock, between the request and the answer), not the
// device's clock.
TEST_F(UaTreeTest, AWriteThroughThePluginReachesTheDeviceAndIsPublishedWithTheTimeItsRequestWentOut) {
  struct Case {
    const char* name;
    int connectResult;
    int setTagValueResult;
    int chMode;
    const char* status;  // the client's write result
    int tagValue;        // the tag's value afterwards
    enum { kRequested, kUnchanged } stamp;
    bool logged;
  } cases[] = {
      {"accepted", 0, 0, 0, "Good", 77, Case::kRequested, false},
      // A failed write republishes the value the item holds with its own time.
      {"device refuses", 0, 2008, 0, "BadDeviceFailure", 10, Case::kUnchanged, true},
      {"no connection", 2008, 0, 0, "BadDeviceFailure", 10, Case::kUnchanged, true},
      {"status channel", 0, 0, CHTYPE_STATUS, "Good", 10, Case::kUnchanged, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    CTestDevice* dev = AddDevice("w" + std::to_string(n++));
    dev->m_nQuality = static_cast<int16_t>(QUALITY_UNCERTAIN);
    dev->Script([&c](CTestDevice& d) {
      d.connectResult = c.connectResult;
      d.setTagValueResult = c.setTagValueResult;
    });
    CTAG* tag = AddTag(dev, "t");
    tag->m_byChMode = static_cast<uint8_t>(c.chMode);
    OwnedVariant ten = OwnedVariant::I4(10);
    tag->SetValue(ten.v);
    DrainPublication();
    double publishedAt = client.Read(Node(tag)).value("source").toDouble();
    const double requested = NowUnixMs();
    EXPECT_EQ(client.Write(Node(tag), "Int32", 77), c.status);
    const double answered = NowUnixMs();

    EXPECT_EQ(Called(dev, "SetTagValue 20001 77"), c.connectResult == 0);
    std::vector<std::string> calls = dev->Calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], "DisconnectTemp 20001");
    EXPECT_EQ(calls.back(), "RemoveTemp 20001");
    EXPECT_EQ(ValueOf(tag).v.lVal, c.tagValue);

    DrainPublication();
    QJsonObject value = client.Read(Node(tag));
    EXPECT_EQ(value.value("value").toInt(), c.tagValue);
    EXPECT_EQ(Status(value), "Uncertain");
    double source = value.value("source").toDouble();
    switch (c.stamp) {
      case Case::kRequested:
        EXPECT_GE(source, requested);
        EXPECT_LE(source, LatestItemMs(answered, publishedAt));
        break;
      case Case::kUnchanged:
        EXPECT_EQ(source, publishedAt);
        break;
    }
    bool logged = false;
    std::string line =
        "Failed to write value to the device(" + dev->GetName() + ":192.168.1.5).Error message is 'EIO_CONNECT_FAIL'.";
    for (const auto& l : log.Lines()) logged |= l.text == line && l.level == 0;
    EXPECT_EQ(logged, c.logged);
  }
}

// A retype keeps the value a word set, in its old type, until the next word;
// a client's write meanwhile comes in the tag's new type: the item says so
// (its DataType) and the device is sent the client's value in that type,
// not the value cut to the old one.
// The item as first made, made again for an access right, or a copy's made
// after the retype: each takes writes in the tag's new type.
TEST_F(UaTreeTest, AWriteAfterARetypeReachesTheDeviceInTheTagsNewType) {
  CTestDevice* dev = AddDevice("dev");
  dev->m_nQuality = static_cast<int16_t>(QUALITY_GOOD);
  const struct {
    const char* name;
    std::function<CTAG*(CTAG&)> item;  // the tag whose item a client writes
  } ways[] = {
      {"made at first", [](CTAG& tag) { return &tag; }},
      {"made again for an access right",
       [](CTAG& tag) {
         tag.SetAccessRight(0);
         tag.SetAccessRight(1);
         return &tag;
       }},
      {"a copy", [dev](CTAG& tag) { return tag.CopyTo(dev, std::string(tag.GetTagName()) + "-copy"); }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    CTAG* tag = AddTag(dev, std::string("out-") + std::to_string(&way - ways), TAG_BOOL);
    OwnedVariant on = OwnedVariant::Bool(true);
    ASSERT_TRUE(tag->SetValueWithTime(on.v, StampOf(2024, 1, 2, 3, 4, 5), LearnedNow()));
    tag->SetDataType(TAG_I4);
    CTAG* written = way.item(*tag);
    ASSERT_NE(written, nullptr);
    DrainPublication();
    EXPECT_EQ(ValueOf(written).v.vt, VT_BOOL);  // the word stands as it came
    EXPECT_EQ(client.Attributes(Node(written)).value("dataType").toString(), "Int32");

    dev->ClearCalls();
    EXPECT_EQ(client.Write(Node(written), "Int32", 7), "Good");
    EXPECT_TRUE(Called(dev, "SetTagValue 20001 7"));
    EXPECT_EQ(ValueOf(written).v.vt, VT_I4);
    EXPECT_EQ(ValueOf(written).v.lVal, 7);
    DrainPublication();
    EXPECT_EQ(client.Read(Node(written)).value("value").toInt(), 7);
  }
}

// A Read with maxAge 0 of a plug-in device's item takes the device path,
// which answers what the item shows, as the cache does: its value, its own
// status (an override, not the device's) and the same time; the plug-in is
// not asked. An item clients may not write answers nothing: the cache
// stands.
TEST_F(UaTreeTest, AReadWithMaxAgeZeroAnswersWhatTheCacheShows) {
  CTestDevice* dev = AddDevice("dev");
  dev->m_nQuality = static_cast<int16_t>(QUALITY_UNCERTAIN);
  CTAG* tag = AddTag(dev, "t");
  OwnedVariant five = OwnedVariant::I4(5);
  tag->SetValue(five.v);
  CTAG* notWritable = AddTag(dev, "nw", TAG_I4, 1, TAGID_NOT_WRITABLE);
  OwnedVariant three = OwnedVariant::I4(3);
  notWritable->SetValue(three.v);
  DrainPublication();

  const auto expectSame = [&](const char* status) {
    QJsonObject fromDevice = client.Read(Node(tag), 0);
    QJsonObject cached = client.Read(Node(tag), 60000);
    EXPECT_EQ(Status(fromDevice), status);
    EXPECT_EQ(Status(cached), status);
    EXPECT_EQ(fromDevice.value("value"), cached.value("value"));
    EXPECT_EQ(fromDevice.value("source").toDouble(), cached.value("source").toDouble());
  };
  expectSame("Uncertain");
  EXPECT_EQ(client.Read(Node(tag), 0).value("value").toInt(), 5);
  tag->SetQuality(QUALITY_BAD, StampOf(2030, 1, 1, 0, 0, 0));
  DrainPublication();
  expectSame("Bad");
  EXPECT_EQ(client.Read(Node(tag), 0).value("source").toDouble(), UnixMs(StampOf(2030, 1, 1, 0, 0, 0)));
  tag->SetQuality(QUALITY_USE_NODE, StampOf(2030, 1, 1, 0, 0, 1));
  dev->m_nQuality = static_cast<int16_t>(QUALITY_NOT_CONNECTED);
  dev->SetConnectionState(false, StampOf(2030, 1, 1, 0, 0, 2));
  DrainPublication();
  expectSame("BadNotConnected");
  EXPECT_TRUE(dev->Calls().empty());

  QJsonObject standing = client.Read(Node(notWritable), 0);
  EXPECT_EQ(Status(standing), "BadNotConnected");
  notWritable->SetQuality(QUALITY_GOOD, StampOf(2030, 1, 1, 0, 0, 3));
  dev->m_nQuality = static_cast<int16_t>(QUALITY_UNCERTAIN);
  dev->SetConnectionState(true, StampOf(2030, 1, 1, 0, 0, 4));
  DrainPublication();
  standing = client.Read(Node(notWritable), 0);
  EXPECT_EQ(standing.value("value").toInt(), 3);
  EXPECT_EQ(Status(standing), "Good");
}

TEST_F(UaTreeTest, NameTagDeviceReadsAndWritesGoThroughItsRequestsWithTheAcknowledgementsTime) {
  CTestDevice* dev = AddDevice("rtu", SERIES_RTU);
  dev->m_nProtocolVer = PROTOCOL_NAME_TAG;
  CTAG* tag = AddTag(dev, "level", TAG_I4, 1, TAGID_NAME_TAG);
  DrainPublication();
  ASSERT_EQ(client.Subscribe({Node(tag)}), (std::vector<std::string>{"Good"}));
  const FILETIME readTime = StampOf(2024, 8, 9, 10, 11, 12);
  dev->Script([&](CTestDevice& d) {
    d.nameTagReadValue = OwnedVariant::I4(99);
    d.nameTagTime = readTime;
  });

  QJsonObject read = client.Read(Node(tag), 0);
  EXPECT_EQ(read.value("value").toInt(), 99);
  EXPECT_EQ(Status(read), "Good");
  EXPECT_EQ(read.value("source").toDouble(), UnixMs(readTime));
  // The value read is published as well.
  QJsonObject published = client.ChangesUntil(Node(tag), 99).last().toObject();
  EXPECT_EQ(published.value("value").toInt(), 99);
  EXPECT_EQ(published.value("source").toDouble(), UnixMs(readTime));

  const FILETIME ackTime = StampOf(2024, 8, 9, 10, 11, 30);
  dev->Script([&](CTestDevice& d) { d.nameTagTime = ackTime; });
  EXPECT_EQ(client.Write(Node(tag), "Int32", 41), "Good");
  EXPECT_TRUE(Called(dev, "WriteNameTagValue 41"));
  DrainPublication();
  QJsonObject written = client.Read(Node(tag));
  EXPECT_EQ(written.value("value").toInt(), 41);
  EXPECT_EQ(written.value("source").toDouble(), UnixMs(ackTime));

  // Failed requests: the client sees them fail and the tag keeps its value.
  dev->Script([](CTestDevice& d) {
    d.nameTagReadResult = E_FAIL;
    d.nameTagWriteResult = E_FAIL;
  });
  EXPECT_EQ(Status(client.Read(Node(tag), 0)), "Bad");
  EXPECT_EQ(client.Write(Node(tag), "Int32", 42), "BadDeviceFailure");
  EXPECT_EQ(ValueOf(tag).v.lVal, 41);
  DrainPublication();
  EXPECT_EQ(client.Read(Node(tag)).value("value").toInt(), 41);
}

TEST_F(UaTreeTest, TheDataLoggingCommandReachesTheDeviceAndCreatesNoItem) {
  CTestDevice* dev1 = AddDevice("dev1");
  AddTag(dev1, "ch0");
  std::vector<std::string> objectsBefore = client.BrowseNames("ObjectsFolder");

  // Callbacks for unknown items run in request order: once the second
  // command has arrived, the first (a capital L: no command) was handled.
  EXPECT_EQ(Status(client.Read("ns=1;s=dataLogging\\dev1\\192.168.1.10\\4000\\name\\1")), "BadNodeIdUnknown");
  EXPECT_EQ(Status(client.Read("ns=1;s=datalogging\\dev1\\192.168.1.10\\4000\\name\\1")), "BadNodeIdUnknown");
  ASSERT_TRUE(WaitFor([&] { return !dev1->Calls().empty(); }));
  EXPECT_EQ(dev1->Calls(), (std::vector<std::string>{"TriggerDataLogging 192.168.1.10 4000 name 1"}));

  // A monitored item naming a command is one too.
  EXPECT_EQ(client.Monitor("ns=1;s=x.datalogging\\dev1\\10.0.0.7\\502\\other\\2"), "BadNodeIdUnknown");
  ASSERT_TRUE(WaitFor([&] { return dev1->Calls().size() == 2; }));
  EXPECT_EQ(dev1->Calls()[1], "TriggerDataLogging 10.0.0.7 502 other 2");

  EXPECT_EQ(client.BrowseNames("ObjectsFolder"), objectsBefore);
  EXPECT_EQ(client.BrowseNames("ns=1;s=dev1"), (std::vector<std::string>{"ch0"}));
  EXPECT_EQ(Status(client.Read("ns=1;s=datalogging\\dev1\\192.168.1.10\\4000\\name\\1")), "BadNodeIdUnknown");
}

TEST_F(UaTreeTest, ADeviceDeletedWhileAWriteWaitsForItEndsTheWriteCleanly) {
  CTestDevice* dev = AddDevice("dev");
  CTAG* tag = AddTag(dev, "t");
  std::string node = Node(tag);
  std::weak_ptr<CTestDevice> alive = devices.back();
  Gate gate;
  dev->Script([&gate](CTestDevice& d) { d.onDeviceWait = [&gate] { gate.Wait(); }; });

  std::string status;
  std::thread writer([&] { status = client.Write(node, "Int32", 5); });
  ASSERT_TRUE(gate.WaitEntered());
  DropDevice(dev);
  // The item went at once, on this thread; the callback still holds the
  // device.
  EXPECT_FALSE(alive.expired());
  gate.Open();
  writer.join();
  EXPECT_EQ(status, "Good");
  EXPECT_TRUE(WaitFor([&] { return alive.expired(); }));
  DrainPublication();
  EXPECT_EQ(Status(client.Read(node)), "BadNodeIdUnknown");
  EXPECT_EQ(Status(client.Read(node, 0)), "BadNodeIdUnknown");
}
