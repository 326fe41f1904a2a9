#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Gate.h"
#include "TreeFixture.h"

using namespace corvel_test;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kEFail = static_cast<uint32_t>(E_FAIL);

// A device with nothing but the base class's answers.
class BareDevice : public CDEVICE {
 public:
  BareDevice(CNODEBASE* owner, const std::string& name) : CDEVICE(owner, name, "Bare", 0, SERIES_RTU) {}
  void Start(const std::string&, int, int, uint8_t, uint8_t, uint16_t, int) override {}
  std::shared_ptr<CDEVICE> DeviceCopy(const std::string&, const std::string&) override { return nullptr; }
  int GetTagValue(CTAG*, int) override { return 0; }
  int SetTagValue(CTAG*, VARIANT&, int) override { return 0; }
  void SetDeviceStruct(DeviceStruct*) override {}
  void OnReceive(ActiveTagMessage, uint32_t) override {}
};

bool Logged(LogCapture& log, const std::string& text, int level) {
  for (const auto& line : log.Lines())
    if (line.text == text && line.level == level) return true;
  return false;
}

}  // namespace

class OpcProcTest : public TreeTest {
 protected:
  // A writable 32-bit input tag of a good plug-in device, valued 10 by a
  // report of kReportTime.
  CTAG* PluginTag(CTestDevice* dev, int dataType = TAG_I4) {
    CTAG* tag = AddTag(dev, "t", dataType, 1, 2000);
    tag->StoreValue(OwnedVariant::I4(10).v, kReportTime, LearnedNow());
    return tag;
  }
  const FILETIME kReportTime = StampOf(2020, 5, 6, 7, 8, 9);
  FakeToolkit& fake = FakeToolkit::Instance();
};

TEST_F(OpcProcTest, RegistersTheFourCallbacksInOrder) {
  std::vector<std::string> names = fake.FunctionNames();
  std::vector<std::string> expected = {"EnableUnknownItemNotification", "EnableWriteNotification",
                                       "EnableDisconnectNotification", "EnableDeviceRead"};
  EXPECT_EQ(names, expected);
  EXPECT_TRUE(fake.Calls("EnableWriteNotification")[0].flag);
  EXPECT_TRUE(fake.HasAllCallbacks());
  fake.CallDisconnect(3);  // does nothing
}

TEST_F(OpcProcTest, DataLoggingCommand) {
  CTestDevice* dev1 = AddDevice("dev1");
  dev1->triggerResult = 0x1234;
  struct Case {
    std::string itemName;
    int result;
    const char* trigger;  // the device call, or null for none
  } cases[] = {
      {"datalogging\\dev1\\192.168.1.10\\4000\\log1\\1", 0x1234, "TriggerDataLogging 192.168.1.10 4000 log1 1"},
      {"x.datalogging\\\\dev1\\\\10.0.0.1\\502\\\\n\\7\\extra", 0x1234, "TriggerDataLogging 10.0.0.1 502 n 7"},
      {"datalogging\\dev1", 0x1234, "TriggerDataLogging  0  0"},       // missing fields are empty
      {"dataLogging\\dev1\\192.168.1.10\\4000\\log1\\1", 0, nullptr},  // case-sensitive mark
      {"dev1.ch0", 0, nullptr},
      {"datalogging\\nosuch\\192.168.1.10\\4000\\log1\\1", 0, nullptr},
      {"datalogging\\dev1\\192.168.1.10\\70000\\log1\\1", 0, nullptr},  // port out of range
      {"datalogging\\dev1\\192.168.1.10\\40x\\log1\\1", 0, nullptr},
      {"datalogging\\dev1\\192.168.1.10\\4000\\" + std::string(260, 'n') + "\\1", 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.itemName.substr(0, 60));
    dev1->ClearCalls();
    EXPECT_EQ(fake.CallUnknownItem(c.itemName), c.result);
    std::vector<std::string> calls = dev1->Calls();
    if (c.trigger != nullptr) {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0], c.trigger);
    } else {
      EXPECT_TRUE(calls.empty());
    }
  }
  EXPECT_EQ(fake.Count("CreateTag"), 0u);
}

TEST_F(OpcProcTest, DataLoggingFieldOfExactly259CharactersIsTaken) {
  DataLoggingCommand command;
  std::string name(259, 'n');
  EXPECT_EQ(ParseDataLoggingCommand("datalogging\\d\\ip\\1\\" + name + "\\2", command), DataLoggingParse::Ok);
  EXPECT_EQ(command.name, name);
  EXPECT_EQ(command.number, 2);
}

TEST_F(OpcProcTest, WriteToAnUnknownItemIsAnInvalidHandle) {
  EXPECT_EQ(fake.CallWrite(424242, OwnedVariant::I4(1).v), OPC_E_INVALIDHANDLE);
  FakeToolkit::ReadResult cached;
  cached.quality = QUALITY_GOOD;
  EXPECT_EQ(fake.CallDeviceRead(424242, cached).quality, QUALITY_BAD);
}

TEST_F(OpcProcTest, RefusedWritesRepublishZeroOfTheTagsOwnType) {
  struct Case {
    uint16_t deviceQuality;
    int tagId;
    int dataType;
    VARTYPE vt;
    uint16_t publishedQuality;
  } cases[] = {
      {QUALITY_NOT_CONNECTED, 2000, TAG_I4, VT_I4, QUALITY_NOT_CONNECTED},
      {QUALITY_BAD, 2000, TAG_R4, VT_R4, QUALITY_BAD},
      {QUALITY_WAITING, 2000, TAG_UI2, VT_UI2, QUALITY_WAITING},
      {QUALITY_GOOD, TAGID_NOT_WRITABLE, TAG_I2, VT_I2, QUALITY_BAD},
      {QUALITY_UNCERTAIN, TAGID_NOT_WRITABLE, TAG_BOOL, VT_BOOL, QUALITY_BAD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.deviceQuality) + " " + std::to_string(c.tagId));
    CTestDevice* dev = AddDevice("dev");
    CTAG* tag = AddTag(dev, "t", c.dataType, 1, c.tagId);
    tag->SetIntegerValue(1, ClockNow());
    dev->m_nQuality = static_cast<int16_t>(c.deviceQuality);
    tag->SetQuality(QUALITY_USE_NODE, ClockNow());  // the item shows the tag's word
    FlushPublication();
    FILETIME before = platform::GetSystemTimeAsFileTime();

    EXPECT_EQ(fake.CallWrite(tag->GetItemHandle(), OwnedVariant::I4(1).v), kEFail);

    ToolkitCall update = LastUpdate(FlushPublication(), tag->GetItemHandle());
    EXPECT_EQ(update.function, "UpdateTagWithTimeStamp");
    EXPECT_EQ(update.value.v.vt, c.vt);
    EXPECT_EQ(update.value.v.raw, 0u);
    EXPECT_EQ(update.quality, c.publishedQuality);
    EXPECT_GE(Ticks(update.time), Ticks(before));
    EXPECT_TRUE(dev->Calls().empty());
    EXPECT_EQ(VariantToText(ValueOf(tag).v), "1");  // the tag keeps its value

    // The next quality publication puts the tag's word back on the item,
    // though the tag's quality did not change.
    tag->SetQuality(QUALITY_USE_NODE, ClockNow());
    update = LastUpdate(FlushPublication(), tag->GetItemHandle());
    EXPECT_EQ(VariantToText(update.value.v), "1");
    EXPECT_EQ(update.quality, c.deviceQuality);
    devices.pop_back();
  }
}

// The written value's time is when its request went to the device, on the
// server's clock: between the request and the answer, whatever the device's
// own clock says. The item goes out with its own quality.
TEST_F(OpcProcTest, PluginWriteRunsAOneShotSessionAndPublishesWithTheTimeItsRequestWentOut) {
  struct Case {
    int8_t series;
    const char* slotInit;  // the slot call of the series, or null
  } cases[] = {
      {SERIES_JOLTA, nullptr},
      {SERIES_MIRRA, "InitSlot 20001"},
      {SERIES_SLOTPARDO, "InitSlotV2 20001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.series));
    CTestDevice* dev = AddDevice("dev", c.series);
    dev->m_nQuality = static_cast<int16_t>(QUALITY_UNCERTAIN);
    CTAG* tag = PluginTag(dev);

    const uint64_t requested = Ticks(ClockNow());
    EXPECT_EQ(fake.CallWrite(tag->GetItemHandle(), OwnedVariant::I4(77).v), 0u);
    const uint64_t answered = Ticks(ClockNow());

    std::vector<std::string> expected = {"CreateTempPluginDevice", "ConnectTemp 20001"};
    if (c.slotInit != nullptr) expected.push_back(c.slotInit);
    expected.insert(expected.end(), {"SetTagValue 20001 77", "DisconnectTemp 20001", "RemoveTemp 20001"});
    EXPECT_EQ(dev->Calls(), expected);
    EXPECT_EQ(ValueOf(tag).v.lVal, 77);
    ToolkitCall update = LastUpdate(FlushPublication(), tag->GetItemHandle());
    EXPECT_EQ(update.value.v.lVal, 77);
    EXPECT_EQ(update.quality, QUALITY_UNCERTAIN);
    EXPECT_GE(Ticks(update.time), requested);
    EXPECT_LE(Ticks(update.time), answered);
    devices.pop_back();
  }
}

TEST_F(OpcProcTest, FailedPluginWritesLeaveTheTagAndRepublishIt) {
  enum Step { kCreate, kConnect, kInitSlot, kSetValue };
  struct Case {
    Step failing;
    int code;
    const char* codeName;
    bool sessionClosed;
  } cases[] = {
      {kCreate, 5003, "INVALID_DLL_HANDLE", false},
      {kConnect, 2008, "EIO_CONNECT_FAIL", true},
      {kInitSlot, 4003, "SLOT_OUT_OF_RANGE", true},
      {kSetValue, 2001, "EIO_TIME_OUT", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codeName);
    LogCapture log;
    CTestDevice* dev = AddDevice("dev1", SERIES_MIRRA);
    switch (c.failing) {
      case kCreate:
        dev->createTempResult = c.code;
        break;
      case kConnect:
        dev->connectResult = c.code;
        break;
      case kInitSlot:
        dev->initSlotResult = c.code;
        break;
      case kSetValue:
        dev->setTagValueResult = c.code;
        break;
    }
    CTAG* tag = PluginTag(dev);

    EXPECT_EQ(fake.CallWrite(tag->GetItemHandle(), OwnedVariant::I4(77).v), kEFail);

    // The tag's word goes out again, with its own time.
    EXPECT_EQ(ValueOf(tag).v.lVal, 10);
    ToolkitCall update = LastUpdate(FlushPublication(), tag->GetItemHandle());
    EXPECT_EQ(update.value.v.lVal, 10);
    EXPECT_EQ(update.quality, QUALITY_GOOD);
    EXPECT_EQ(Ticks(update.time), Ticks(kReportTime));
    std::vector<std::string> calls = dev->Calls();
    bool closed = !calls.empty() && calls.back() == "RemoveTemp 20001";
    EXPECT_EQ(closed, c.sessionClosed);
    for (const auto& call : calls) EXPECT_NE(call, "GetDeviceClock 20001");
    EXPECT_TRUE(Logged(
        log,
        std::string("Failed to write value to the device(dev1:192.168.1.5).Error message is '") + c.codeName + "'.",
        0));
    devices.pop_back();
  }
}

TEST_F(OpcProcTest, StatusChannelWriteKeepsTheOldValueAndPublishesNothing) {
  CTestDevice* dev = AddDevice("dev");
  CTAG* tag = PluginTag(dev);
  tag->m_byChMode = CHTYPE_STATUS;
  size_t before = CountUpdates(FlushPublication(), tag->GetItemHandle());

  EXPECT_EQ(fake.CallWrite(tag->GetItemHandle(), OwnedVariant::I4(1).v), 0u);

  EXPECT_EQ(ValueOf(tag).v.lVal, 10);
  EXPECT_EQ(CountUpdates(FlushPublication(), tag->GetItemHandle()), before);
  EXPECT_EQ(dev->Calls().back(), "RemoveTemp 20001");
}

// A report that the device sends while a write's one-shot session connects
// (a slow link) changes the tag at once, but not what is written: the
// device is sent the client's value on every series' road. A write the
// device took stands over the report; a failed one, or one to a status
// channel, leaves the report as it is.
TEST_F(OpcProcTest, AReportDuringTheWritesConnectNeitherChangesTheValueSentNorIsOverwritten) {
  struct Outcome {
    const char* name;
    int setTagValueResult;
    int channelType;
    uint32_t error;
    int32_t after;
  } outcomes[] = {
      {"taken", 0, 0, 0u, 77},
      {"failed", 2001, 0, kEFail, 200},
      {"status channel", 0, CHTYPE_STATUS, 0u, 200},
  };
  const FILETIME reportTime = StampOf(2024, 5, 6, 7, 0, 0);
  for (int8_t series : {SERIES_JOLTA, SERIES_MIRRA, SERIES_SLOTPARDO})
    for (const Outcome& o : outcomes) {
      SCOPED_TRACE(std::string(o.name) + ", series " + std::to_string(series));
      CTestDevice* dev = AddDevice("dev", series);
      dev->setTagValueResult = o.setTagValueResult;
      CTAG* tag = PluginTag(dev);
      tag->m_byChMode = static_cast<uint8_t>(o.channelType);
      Gate connecting;
      dev->onConnectTemp = [&connecting] { connecting.Wait(); };
      auto write = std::async(std::launch::async,
                              [&] { return fake.CallWrite(tag->GetItemHandle(), OwnedVariant::I4(77).v); });
      const bool held = connecting.WaitEntered();
      // The device reports 200 meanwhile.
      tag->SetRawAndValue(200, OwnedVariant::I4(200).v, reportTime, LearnedNow());
      connecting.Open();
      ASSERT_TRUE(held);
      ASSERT_EQ(write.wait_for(20s), std::future_status::ready);
      EXPECT_EQ(write.get(), o.error);

      std::vector<std::string> calls = dev->Calls();
      EXPECT_NE(std::find(calls.begin(), calls.end(), "SetTagValue 20001 77"), calls.end());
      EXPECT_EQ(ValueOf(tag).v.lVal, o.after);
      ToolkitCall last = LastUpdate(FlushPublication(), tag->GetItemHandle());
      EXPECT_EQ(last.value.v.lVal, o.after);
      EXPECT_EQ(last.quality, QUALITY_GOOD);
      if (o.channelType == CHTYPE_STATUS) EXPECT_EQ(Ticks(last.time), Ticks(reportTime));
      if (o.error == 0 && o.channelType != CHTYPE_STATUS)
        EXPECT_GT(Ticks(last.time), Ticks(reportTime));  // the server's time of the request
      devices.pop_back();
    }
}

// After a write the device took, the item shows the newer of the written
// value and the device's reports, by when the server learned each: a report
// read while the device's answer to the write is on its way holds what the
// device did since (an output its own logic put back) and stands; a report
// read before the write went out, applied only after the write's store (it
// waited in the worker), does not undo the write. Every plug-in road that
// stores a written value keeps this; the name-tag device's road, whose
// frames carry their own read time, runs on the real device and its worker
// (RtuDeviceTest).
TEST_F(OpcProcTest, AfterAWriteTheItemShowsTheNewerOfTheWrittenValueAndTheDevicesReports) {
  struct Road {
    const char* name;
    int8_t series;
  } roads[] = {
      {"direct or through the gateway", SERIES_JOLTA},
      {"modular controller", SERIES_MIRRA},
      {"slot series", SERIES_SLOTPARDO},
  };
  enum class Report { kNone, kWhileTheAnswerIsHeld, kReadBeforeAppliedAfter };
  struct Case {
    const char* name;
    Report report;
    int32_t shown;
  } cases[] = {
      {"no report", Report::kNone, 77},
      {"report while the answer is held", Report::kWhileTheAnswerIsHeld, 200},
      {"report read before, applied after", Report::kReadBeforeAppliedAfter, 77},
  };
  const FILETIME reportTime = StampOf(2024, 5, 6, 7, 0, 0);
  for (const Road& road : roads)
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(road.name) + ", " + c.name);
      CTestDevice* dev = AddDevice("dev", road.series);
      CTAG* tag = PluginTag(dev);
      // The device reports 200, as read from its connection at readAt.
      const auto report = [&](LearnedAt readAt) {
        tag->SetRawAndValue(200, OwnedVariant::I4(200).v, reportTime, readAt);
      };
      const LearnedAt before = LearnedNow();
      const uint64_t requested = Ticks(ClockNow());
      auto answer = std::make_shared<Gate>();
      if (c.report == Report::kWhileTheAnswerIsHeld) dev->onDeviceWait = [answer] { answer->Wait(); };
      auto write =
          std::async(std::launch::async, [&] { return fake.CallWrite(tag->GetItemHandle(), OwnedVariant::I4(77).v); });
      if (c.report == Report::kWhileTheAnswerIsHeld) {
        ASSERT_TRUE(answer->WaitEntered());
        report(LearnedNow());
        answer->Open();
      }
      ASSERT_EQ(write.wait_for(20s), std::future_status::ready);
      EXPECT_EQ(write.get(), 0u);  // the device took the value in every case
      if (c.report == Report::kReadBeforeAppliedAfter) report(before);

      EXPECT_EQ(ValueOf(tag).v.lVal, c.shown);
      ToolkitCall last = LastUpdate(FlushPublication(), tag->GetItemHandle());
      EXPECT_EQ(last.value.v.lVal, c.shown);
      // The report's own time, or the written value's: when its request went out.
      if (c.shown == 200)
        EXPECT_EQ(Ticks(last.time), Ticks(reportTime));
      else
        EXPECT_GE(Ticks(last.time), requested);
      devices.pop_back();
    }
}

TEST_F(OpcProcTest, WrittenValuesKeepTheTagsOwnType) {
  CTestDevice* dev = AddDevice("dev");
  CTAG* i2 = AddTag(dev, "i2", TAG_I2);
  EXPECT_EQ(fake.CallWrite(i2->GetItemHandle(), OwnedVariant::R8(-2.7).v), 0u);
  EXPECT_EQ(ValueOf(i2).v.vt, VT_I2);
  EXPECT_EQ(ValueOf(i2).v.iVal, -2);

  CTAG* r4 = AddTag(dev, "r4", TAG_R4);
  EXPECT_EQ(fake.CallWrite(r4->GetItemHandle(), OwnedVariant::Text(" 1.5 ").v), 0u);
  EXPECT_FLOAT_EQ(ValueOf(r4).v.fltVal, 1.5f);

  // Text that is no number is refused before the device is asked.
  dev->ClearCalls();
  EXPECT_EQ(fake.CallWrite(r4->GetItemHandle(), OwnedVariant::Text("abc").v), kEFail);
  EXPECT_TRUE(dev->Calls().empty());
  EXPECT_FLOAT_EQ(ValueOf(r4).v.fltVal, 1.5f);
}

// A plug-in device's read answers what the item shows, as the cache does:
// the tag's value, quality and time; nothing is asked of the device.
TEST_F(OpcProcTest, PluginDeviceReadAnswersWhatTheItemShows) {
  CTestDevice* dev = AddDevice("dev");
  dev->m_nQuality = static_cast<int16_t>(QUALITY_UNCERTAIN);
  CTAG* tag = PluginTag(dev);
  tag->PublishStatus(kReportTime);
  FakeToolkit::ReadResult cached;
  cached.value = OwnedVariant::I4(-1);
  cached.quality = QUALITY_GOOD;
  cached.time = StampOf(2000, 1, 1, 0, 0, 0);

  FakeToolkit::ReadResult read = fake.CallDeviceRead(tag->GetItemHandle(), cached);
  EXPECT_EQ(read.value.v.lVal, 10);
  EXPECT_EQ(read.quality, QUALITY_UNCERTAIN);
  EXPECT_EQ(Ticks(read.time), Ticks(kReportTime));

  // The device's last frame does not change the answer's time.
  dev->SetDeviceTime(SYSTEMTIME{2024, 3, 0, 4, 5, 6, 7, 0}, LearnedNow(), true);
  read = fake.CallDeviceRead(tag->GetItemHandle(), cached);
  EXPECT_EQ(Ticks(read.time), Ticks(kReportTime));

  // A bad override, a lost device: the item's own status and its time.
  const FILETIME disabled = StampOf(2021, 1, 1, 0, 0, 0);
  tag->SetQuality(QUALITY_BAD, disabled);
  read = fake.CallDeviceRead(tag->GetItemHandle(), cached);
  EXPECT_EQ(read.quality, QUALITY_BAD);
  EXPECT_EQ(Ticks(read.time), Ticks(disabled));
  tag->SetQuality(QUALITY_USE_NODE, disabled);
  const FILETIME lost = StampOf(2022, 1, 1, 0, 0, 0);
  dev->m_nQuality = static_cast<int16_t>(QUALITY_NOT_CONNECTED);
  dev->SetConnectionState(false, lost);
  read = fake.CallDeviceRead(tag->GetItemHandle(), cached);
  EXPECT_EQ(read.quality, QUALITY_NOT_CONNECTED);
  EXPECT_EQ(Ticks(read.time), Ticks(lost));
  EXPECT_TRUE(dev->Calls().empty());  // nothing is asked of the device

  CTAG* locked = AddTag(dev, "locked", TAG_I4, 0, TAGID_NOT_WRITABLE);
  read = fake.CallDeviceRead(locked->GetItemHandle(), cached);
  EXPECT_EQ(read.value.v.lVal, -1);
  EXPECT_EQ(read.quality, QUALITY_GOOD);
  EXPECT_EQ(Ticks(read.time), Ticks(cached.time));
}

TEST_F(OpcProcTest, NameTagDeviceWriteGoesThroughTheDevicesRequest) {
  CTestDevice* dev = AddDevice("rtu", SERIES_RTU);
  dev->m_nProtocolVer = PROTOCOL_NAME_TAG;
  dev->nameTagTime = StampOf(2024, 7, 8, 9, 10, 11);
  CTAG* tag = AddTag(dev, "Level", TAG_R8, 1, TAGID_NAME_TAG);

  EXPECT_EQ(fake.CallWrite(tag->GetItemHandle(), OwnedVariant::R8(2.5).v), 0u);
  EXPECT_EQ(dev->Calls(), std::vector<std::string>{"WriteNameTagValue 2.5"});
  EXPECT_DOUBLE_EQ(ValueOf(tag).v.dblVal, 2.5);
  ToolkitCall update = LastUpdate(FlushPublication(), tag->GetItemHandle());
  EXPECT_DOUBLE_EQ(update.value.v.dblVal, 2.5);
  EXPECT_EQ(update.quality, QUALITY_GOOD);
  // The device's clock when it took the value, as its acknowledgement says.
  EXPECT_EQ(Ticks(update.time), Ticks(dev->nameTagTime));

  // An acknowledgement without a time: the device's clock as its last frame
  // set it, run on to when the request went out.
  dev->nameTagTime = FILETIME{0, 0};
  dev->SetDeviceTime(SYSTEMTIME{2024, 7, 0, 8, 9, 11, 0, 0}, LearnedNow(), true);
  const uint64_t requested = Ticks(dev->DeviceClockAt(LearnedNow()));
  EXPECT_EQ(fake.CallWrite(tag->GetItemHandle(), OwnedVariant::R8(3.5).v), 0u);
  const uint64_t answered = Ticks(dev->DeviceClockAt(LearnedNow()));
  update = LastUpdate(FlushPublication(), tag->GetItemHandle());
  EXPECT_DOUBLE_EQ(update.value.v.dblVal, 3.5);
  EXPECT_GE(Ticks(update.time), requested);
  EXPECT_LE(Ticks(update.time), answered);

  // A failed request leaves the tag and the item as they were.
  dev->nameTagWriteResult = E_FAIL;
  size_t published = CountUpdates(FlushPublication(), tag->GetItemHandle());
  EXPECT_EQ(fake.CallWrite(tag->GetItemHandle(), OwnedVariant::R8(9.0).v), kEFail);
  EXPECT_DOUBLE_EQ(ValueOf(tag).v.dblVal, 3.5);
  EXPECT_EQ(CountUpdates(FlushPublication(), tag->GetItemHandle()), published);

  // A device without a usable quality is not asked.
  dev->ClearCalls();
  dev->m_nQuality = static_cast<int16_t>(QUALITY_NOT_CONNECTED);
  EXPECT_EQ(fake.CallWrite(tag->GetItemHandle(), OwnedVariant::R8(9.0).v), kEFail);
  EXPECT_TRUE(dev->Calls().empty());
}

TEST_F(OpcProcTest, NameTagDeviceReadAsksTheDeviceOnlyForUsableTags) {
  CTestDevice* dev = AddDevice("rtu", SERIES_RTU);
  dev->m_nProtocolVer = PROTOCOL_NAME_TAG;
  dev->nameTagTime = StampOf(2024, 7, 8, 9, 10, 11);
  dev->nameTagReadValue = OwnedVariant::I4(321);
  CTAG* tag = AddTag(dev, "Count", TAG_I4, 1, TAGID_NAME_TAG);
  FakeToolkit::ReadResult cached;
  cached.value = OwnedVariant::I4(0);
  cached.quality = QUALITY_GOOD;

  FakeToolkit::ReadResult read = fake.CallDeviceRead(tag->GetItemHandle(), cached);
  EXPECT_EQ(read.value.v.lVal, 321);
  EXPECT_EQ(read.quality, QUALITY_GOOD);
  EXPECT_EQ(Ticks(read.time), Ticks(dev->nameTagTime));
  ToolkitCall update = LastUpdate(FlushPublication(), tag->GetItemHandle());
  EXPECT_EQ(update.value.v.lVal, 321);
  EXPECT_EQ(Ticks(update.time), Ticks(dev->nameTagTime));

  struct Case {
    int16_t qualityOverride;
    uint16_t deviceQuality;
    HRESULT readResult;
    bool asked;
  } bad[] = {
      {0, QUALITY_GOOD, 0, false},
      {QUALITY_USE_NODE, QUALITY_NOT_CONNECTED, 0, false},
      {QUALITY_USE_NODE, QUALITY_GOOD, E_FAIL, true},
  };
  // Not asked: the item's own status with its time (a lost device is not
  // connected, not a plain bad); asked and failed: bad.
  for (const auto& c : bad) {
    dev->ClearCalls();
    dev->m_nQuality = static_cast<int16_t>(c.deviceQuality);
    const FILETIME changed = StampOf(2025, 1, 1, 0, 0, static_cast<uint16_t>(dev->Calls().size()));
    tag->SetQuality(c.qualityOverride, changed);
    dev->nameTagReadResult = c.readResult;
    const FakeToolkit::ReadResult answer = fake.CallDeviceRead(tag->GetItemHandle(), cached);
    EXPECT_EQ(dev->Calls().size(), c.asked ? 1u : 0u);
    if (c.asked) {
      EXPECT_EQ(answer.quality, QUALITY_BAD);
      continue;
    }
    OwnedVariant shown;
    uint16_t quality = 0;
    FILETIME time{0, 0};
    ASSERT_TRUE(tag->GetShown(shown.v, quality, time));
    EXPECT_EQ(answer.quality, c.qualityOverride == 0 ? QUALITY_BAD : c.deviceQuality);
    EXPECT_EQ(answer.quality, quality);
    EXPECT_EQ(Ticks(answer.time), Ticks(time));
  }
}

TEST_F(OpcProcTest, ADeviceWithoutNameTagProtocolRefusesCleanly) {
  auto bare = std::make_shared<BareDevice>(root.get(), "bare");
  bare->m_nQuality = static_cast<int16_t>(QUALITY_GOOD);
  bare->m_nProtocolVer = PROTOCOL_NAME_TAG;
  CTAG* tag = AddTag(bare.get(), "t");
  EXPECT_EQ(fake.CallWrite(tag->GetItemHandle(), OwnedVariant::I4(1).v), kEFail);
  FakeToolkit::ReadResult cached;
  cached.quality = QUALITY_GOOD;
  EXPECT_EQ(fake.CallDeviceRead(tag->GetItemHandle(), cached).quality, QUALITY_BAD);

  // The base plug-in operations without a plug-in: the session never opens.
  bare->m_nProtocolVer = 0x10000;
  LogCapture log;
  EXPECT_EQ(fake.CallWrite(tag->GetItemHandle(), OwnedVariant::I4(1).v), kEFail);
  EXPECT_TRUE(Logged(log, "Failed to write value to the device(bare:).Error message is 'INVALID_DLL_HANDLE'.", 0));
  EXPECT_EQ(bare->TriggerDataLogging("1.2.3.4", 1, "n", 1), E_FAIL);
}

TEST_F(OpcProcTest, CallbacksWithoutTheCallbackObjectAnswerAsForUnknownItems) {
  CTestDevice* dev = AddDevice("dev1");
  CTAG* tag = PluginTag(dev);
  OpcItemHandle handle = tag->GetItemHandle();
  devices.clear();
  opc.reset();  // the layer keeps the registered functions
  EXPECT_EQ(fake.CallWrite(handle, OwnedVariant::I4(1).v), OPC_E_INVALIDHANDLE);
  FakeToolkit::ReadResult cached;
  cached.quality = QUALITY_GOOD;
  EXPECT_EQ(fake.CallDeviceRead(handle, cached).quality, QUALITY_BAD);
  EXPECT_EQ(fake.CallUnknownItem("datalogging\\dev1\\1.2.3.4\\1\\n\\1"), 0);
}

// A client's write or read waits for the device without the map lock, and
// its tag and device stay usable when the tree drops them meanwhile.
TEST_F(OpcProcTest, DeletingTheTreeUnderAWaitingCallbackIsSafe) {
  for (bool isWrite : {true, false}) {
    SCOPED_TRACE(isWrite ? "write" : "read");
    Gate gate;
    CTestDevice* dev = AddDevice("dev", SERIES_RTU);
    dev->onDeviceWait = [&gate] { gate.Wait(); };
    if (!isWrite) {
      dev->m_nProtocolVer = PROTOCOL_NAME_TAG;
      dev->nameTagReadValue = OwnedVariant::I4(5);
    }
    CGROUP* group = dev->AddGroup("g", "");
    CTAG* tag = AddTag(group, "t");
    OpcItemHandle handle = tag->GetItemHandle();

    auto callback = std::async(std::launch::async, [&] {
      if (isWrite) return fake.CallWrite(handle, OwnedVariant::I4(8).v);
      FakeToolkit::ReadResult cached;
      return static_cast<uint32_t>(fake.CallDeviceRead(handle, cached).quality);
    });
    ASSERT_TRUE(gate.WaitEntered());

    // The map stays free for other threads while the callback waits.
    CTestDevice* other = AddDevice("other");
    auto creation = std::async(std::launch::async, [&] { return AddTag(other, "new")->GetItemHandle(); });
    ASSERT_EQ(creation.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(ItemMap()->Contains(creation.get()));

    // Drop the group and the device: the item goes at once.
    dev->DeleteGroupAt(0);
    EXPECT_FALSE(fake.HasItem(handle));
    EXPECT_FALSE(ItemMap()->Contains(handle));
    devices.erase(devices.begin());  // the callback now holds the last reference
    gate.Open();

    ASSERT_EQ(callback.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(callback.get(), isWrite ? 0u : QUALITY_GOOD);
    devices.clear();
  }
}
