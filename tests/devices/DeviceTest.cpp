// The device base class on the real plug-in binding: a test plug-in file
// (answering from a script) is loaded from the program folder for each
// device, and every plug-in operation is checked by the calls it made.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "DeviceListFixture.h"
#include "Gate.h"
#include "OwnedVariant.h"
#include "base/SharedDefs.h"
#include "devices/PluginLibrary.h"
#include "platform/HomeFolder.h"
#include "platform/TimeUtil.h"
#include "tree/ItemMap.h"
#include "tree/Tag.h"

namespace corvel_test {
namespace {

using Calls = std::vector<std::string>;

bool IsMapped(const char* file) {
  void* handle = dlopen(platform::JoinPath(platform::ProgramFolder(), file).c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

class DeviceTest : public DeviceListTest {};

TEST_F(DeviceTest, PluginIsMappedWhileTheDeviceLivesAndUnmappedAfterItsLastCall) {
  ASSERT_FALSE(IsMapped(kTestPluginFile));
  int loads = PluginScript().Loads();
  auto device = AddTestDevice("dev1");
  ASSERT_TRUE(device->HasPlugin());
  EXPECT_EQ(PluginScript().Loads(), loads + 1);
  EXPECT_TRUE(IsMapped(kTestPluginFile));

  ASSERT_TRUE(device->CreatePluginDevice());
  ASSERT_EQ(device->EnsureConnected(), 0);
  int handle = device->m_nHandle;
  PluginScript().ClearCalls();
  int unloads = PluginScript().Unloads();
  ASSERT_TRUE(list->DeleteDevice(device.get()));
  // The own handle goes before the file does.
  EXPECT_EQ(PluginScript().Calls(),
            (Calls{"DEV_Disconnect " + std::to_string(handle), "DEV_Remove " + std::to_string(handle)}));
  EXPECT_EQ(PluginScript().Unloads(), unloads + 1);
  EXPECT_FALSE(IsMapped(kTestPluginFile));
  EXPECT_EQ(device->m_nHandle, 0);
}

TEST_F(DeviceTest, OwnHandleOperationsCallTheirExportsWithTheirArguments) {
  auto device = AddTestDevice("dev1");
  ASSERT_TRUE(device->CreatePluginDevice());
  const std::string h = std::to_string(device->m_nHandle);
  EXPECT_EQ(device->EnsureConnected(), 0);
  EXPECT_EQ(device->EnsureConnected(), 0);  // connected: checked, not connected again
  std::string name;
  EXPECT_EQ(device->GetServerName(name, 0), 0);
  EXPECT_EQ(name, "Test_Device");
  uint16_t clock[6] = {};
  EXPECT_EQ(device->GetDeviceClock(clock, 0), 0);
  EXPECT_EQ(clock[0], 2024);
  EXPECT_EQ(clock[5], 30);
  int16_t unit = 0;
  EXPECT_TRUE(device->GetHeartbeatTimeUnit(&unit, 0));
  EXPECT_EQ(unit, 2);
  EXPECT_EQ(device->m_nHeartbeatUnit, 2);
  uint16_t zone = 0;
  EXPECT_TRUE(device->GetTimeZoneIndex(&zone, 0));
  EXPECT_EQ(zone, 46);
  EXPECT_EQ(device->m_nTimeZone.load(), 46);
  EXPECT_TRUE(device->SetCreateTagOK(0));
  char scale[16];
  EXPECT_EQ(device->GetScaleUnitName(1, 2, scale, 0), 0);
  EXPECT_STREQ(scale, "mA");
  device->SetConnectTimer(4000, 7);
  EXPECT_EQ(device->m_nTimeout, 4000);
  device->SetTCPPort(5020);
  EXPECT_EQ(device->m_nPort, 5020);
  DEV_CHTYPEINFO info{};
  EXPECT_TRUE(device->GetChTypeInfo(&info, 12));
  EXPECT_EQ(info.wTagIDBase, 2000);
  double value = 0;
  EXPECT_TRUE(device->Raw2Value(12, 10, &value, 1));
  EXPECT_DOUBLE_EQ(value, 5.0);
  EXPECT_EQ(device->TriggerDataLogging("10.1.1.1", 21, "log", 3), S_OK);

  EXPECT_EQ(PluginScript().Calls(), (Calls{
                                        "DEV_Init",
                                        "DEV_Create 10.0.0.5 502 1 3000 100",
                                        "DEV_Connect " + h,
                                        "DEV_CheckConnect " + h,
                                        "DEV_GetServerName " + h,
                                        "DEV_GetSytemTime " + h,
                                        "DEV_CheckConnect " + h,
                                        "DEV_GetHeartbeatTimeUnit " + h,
                                        "DEV_CheckConnect " + h,
                                        "DEV_GetTimeZoneIndex " + h,
                                        "DEV_CheckConnect " + h,
                                        "DEV_SetCreateTagOK " + h,
                                        "DEV_CheckConnect " + h,
                                        "DEV_GetScaleUnitName " + h + " 1 2",
                                        "DEV_SetConnectTimer " + h + " 4000 7",
                                        "DEV_SetTCPPort " + h + " 5020",
                                        "DEV_GetChTypeInfo 12",
                                        "DEV_Raw2Value 12 10 1",
                                        "DEV_TriggerDataLogging " + h + " 10.1.1.1 21 log 3",
                                    }));
}

TEST_F(DeviceTest, TagValuesGoThroughTheTagsSlotAndNumber) {
  auto device = AddTestDevice("dev1");
  CTAG* tag = CTAG::Create(device.get(), device.get(), TAG_I4, nullptr);
  tag->m_nSlotNo = 2;
  tag->m_nTagID = 2005;
  // Not connected: the own handle is not used.
  EXPECT_EQ(device->GetTagValue(tag, 0), DEVRESULT_CONNECT_FAIL);
  EXPECT_TRUE(HasLine(log->Lines(), "Device(dev1:10.0.0.5) is not connected"));
  EXPECT_TRUE(PluginScript().CallsOf("DEV_GetTagValue").empty());

  ASSERT_TRUE(device->CreatePluginDevice());
  ASSERT_EQ(device->EnsureConnected(), 0);
  const std::string h = std::to_string(device->m_nHandle);
  // The answer is a word as of the request, on the device's clock (its last
  // frame's time run on), not the server's.
  device->SetDeviceTime(SYSTEMTIME{2031, 2, 0, 3, 4, 5, 6, 0}, LearnedNow(), true);
  const uint64_t requested = platform::FileTimeToTicks(device->DeviceClockAt(LearnedNow()));
  EXPECT_EQ(device->GetTagValue(tag, 0), 0);
  const uint64_t answered = platform::FileTimeToTicks(device->DeviceClockAt(LearnedNow()));
  VARIANT v;
  VariantInit(&v);
  FILETIME time{0, 0};
  ASSERT_TRUE(tag->GetWord(v, time));
  EXPECT_EQ(v.vt, VT_I4);
  EXPECT_EQ(v.lVal, 1234);
  EXPECT_GE(platform::FileTimeToTicks(time), requested);
  EXPECT_LE(platform::FileTimeToTicks(time), answered);
  // A write sends the value it is given and leaves the tag alone.
  v.lVal = 77;
  EXPECT_EQ(device->SetTagValue(tag, v, 0), 0);
  EXPECT_EQ(PluginScript().CallsOf("DEV_SetTagValue"), (Calls{"DEV_SetTagValue " + h + " 2 2005 77"}));
  VARIANT kept;
  VariantInit(&kept);
  tag->GetValue(kept);
  EXPECT_EQ(kept.lVal, 1234);
  // A refusal comes back as the plug-in's code.
  PluginScript().results["DEV_SetTagValue"] = 4008;
  EXPECT_EQ(device->SetTagValue(tag, v, 0), 4008);
}

// A read through the plug-in learns what the device held when it handled
// the request, so its answer counts as of when the request went out: a
// report the server read while the answer was on its way (held here in the
// plug-in) stands, and one read before the request gives way to the answer.
TEST_F(DeviceTest, APluginReadsAnswerCountsAsOfItsRequest) {
  auto device = AddTestDevice("dev1");
  ASSERT_TRUE(device->CreatePluginDevice());
  ASSERT_EQ(device->EnsureConnected(), 0);
  const FILETIME reportTime{0x12345678, 0x01D00000};
  for (const bool reportWhileHeld : {false, true}) {
    SCOPED_TRACE(reportWhileHeld ? "report read while the answer is held" : "report read before the request");
    CTAG* tag = CTAG::Create(device.get(), device.get(), TAG_I4, nullptr);
    tag->m_nTagID = 2005;
    auto answer = std::make_shared<Gate>();
    {
      std::lock_guard lock(PluginScript().mutex);
      PluginScript().onCall = [answer](const std::string& name) {
        if (name == "DEV_GetTagValue") answer->Wait();
      };
    }
    const auto report = [tag, &reportTime] {
      tag->SetValueWithTime(OwnedVariant::I4(200).v, reportTime, LearnedNow());
    };
    if (!reportWhileHeld) report();
    auto read = std::async(std::launch::async, [&] { return device->GetTagValue(tag, 0); });
    const bool held = answer->WaitEntered();
    if (reportWhileHeld) report();
    answer->Open();
    ASSERT_TRUE(held);
    ASSERT_EQ(read.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(read.get(), 0);
    OwnedVariant value;
    tag->GetValue(value.v);
    EXPECT_EQ(value.v.lVal, reportWhileHeld ? 200 : 1234);
  }
}

TEST_F(DeviceTest, TemporarySessionIsIndependentOfTheOwnHandle) {
  auto device = AddTestDevice("dev1");
  ASSERT_TRUE(device->CreatePluginDevice());
  int own = device->m_nHandle;
  int temp = 0;
  ASSERT_EQ(device->CreateTempPluginDevice(&temp), 0);
  EXPECT_NE(temp, own);
  EXPECT_EQ(device->ConnectTemp(temp), 0);
  EXPECT_EQ(device->m_bConnectP.load(), 0);  // the own handle is untouched
  device->DisconnectTemp(temp);
  device->RemoveTemp(temp);
  EXPECT_EQ(PluginScript().openHandles, (std::set<int>{own}));
  EXPECT_EQ(device->ConnectTemp(0), DEVRESULT_INVALID_DLL_HANDLE);
}

TEST_F(DeviceTest, GatewayDeviceReachesTheGatewayMasterPortWithItsMacInFront) {
  gMasterPort = 15020;
  const uint8_t mac[6] = {0x00, 0x0D, 0xE0, 0xAB, 0xCD, 0xEF};
  auto device = AddTestDevice("cell", "TestModel", mac, 1);
  ASSERT_TRUE(device->CreatePluginDevice());
  const std::string h = std::to_string(device->m_nHandle);
  EXPECT_EQ(device->m_nPort, 15020);
  int temp = 0;
  ASSERT_EQ(device->CreateTempPluginDevice(&temp), 0);
  EXPECT_EQ(PluginScript().Calls(), (Calls{
                                        "DEV_Init",
                                        "DEV_Create 127.0.0.1 15020 1 3000 100",
                                        "DEV_SetHeaderData " + h + " 000DE0ABCDEF",
                                        "DEV_Init",
                                        "DEV_Create 127.0.0.1 15020 1 3000 100",
                                        "DEV_SetHeaderData " + std::to_string(temp) + " 000DE0ABCDEF",
                                    }));
}

TEST_F(DeviceTest, ConnectionFailuresAreRetriedOnTheNextCall) {
  auto device = AddTestDevice("dev1");
  ASSERT_TRUE(device->CreatePluginDevice());
  const std::string h = std::to_string(device->m_nHandle);
  PluginScript().results["DEV_Connect"] = 2001;
  PluginScript().ClearCalls();
  EXPECT_EQ(device->EnsureConnected(), 2001);
  EXPECT_FALSE(device->IsConnected(0));
  EXPECT_EQ(PluginScript().Calls(), (Calls{"DEV_Connect " + h, "DEV_Disconnect " + h}));
  EXPECT_TRUE(HasLine(log->Lines(), "DEV_Connect(EIO_TIME_OUT). Device:dev1 IP:10.0.0.5"));

  PluginScript().results.clear();
  EXPECT_EQ(device->EnsureConnected(), 0);
  EXPECT_TRUE(device->IsConnected(0));
  // A connection found dead is dropped and made again.
  PluginScript().results["DEV_CheckConnect"] = 2008;
  PluginScript().ClearCalls();
  EXPECT_EQ(device->EnsureConnected(), 0);
  EXPECT_EQ(PluginScript().Calls(), (Calls{"DEV_CheckConnect " + h, "DEV_Disconnect " + h, "DEV_Connect " + h}));
  EXPECT_TRUE(device->IsConnected(0));
}

// Every plug-in operation of a device without a loadable plug-in.
TEST_F(DeviceTest, DeviceWithoutPluginAnswers5003AndNeverConnects) {
  for (const char* model : {"MissingModel", "NamelessModel", "NoSuchSection"}) {
    SCOPED_TRACE(model);
    auto device = AddTestDevice(std::string("dev_") + model, model);
    EXPECT_FALSE(device->HasPlugin());
    EXPECT_FALSE(device->CreatePluginDevice());
    EXPECT_EQ(device->EnsureConnected(), DEVRESULT_INVALID_DLL_HANDLE);
    int temp = 0;
    EXPECT_EQ(device->CreateTempPluginDevice(&temp), DEVRESULT_INVALID_DLL_HANDLE);
    EXPECT_EQ(device->ConnectTemp(20001), DEVRESULT_INVALID_DLL_HANDLE);
    uint16_t clock[6];
    EXPECT_EQ(device->GetDeviceClock(clock, 20001), DEVRESULT_INVALID_DLL_HANDLE);
    std::string name;
    EXPECT_EQ(device->GetServerName(name, 0), DEVRESULT_INVALID_DLL_HANDLE);
    CTAG* tag = CTAG::Create(device.get(), device.get(), TAG_I4, nullptr);
    VARIANT v;
    VariantInit(&v);
    EXPECT_EQ(device->SetTagValue(tag, v, 20001), DEVRESULT_INVALID_DLL_HANDLE);
    EXPECT_FALSE(device->SetCreateTagOK(0));
    DEV_CHTYPEINFO info;
    EXPECT_FALSE(device->GetChTypeInfo(&info, 1));
    double value;
    EXPECT_FALSE(device->Raw2Value(1, 1, &value, 0));
    EXPECT_FALSE(device->IsConnected(0));
  }
  EXPECT_TRUE(PluginScript().Calls().empty());
  EXPECT_TRUE(HasLine(log->Lines(), "Failed to load the plug-in libcorvel_not_there.so"));
}

TEST_F(DeviceTest, MissingExportFailsItsCallWithOneLogLine) {
  auto device = AddTestDevice("dev1", "PartialModel");
  ASSERT_TRUE(device->HasPlugin());
  ASSERT_TRUE(device->CreatePluginDevice());
  EXPECT_EQ(device->EnsureConnected(), 0);  // connecting needs no check
  EXPECT_EQ(device->EnsureConnected(), DEVRESULT_FUNCTION_NOT_SUPPORT);
  EXPECT_EQ(device->EnsureConnected(), DEVRESULT_FUNCTION_NOT_SUPPORT);
  std::string name;
  EXPECT_EQ(device->GetServerName(name, 20001), DEVRESULT_FUNCTION_NOT_SUPPORT);
  EXPECT_FALSE(device->SetCreateTagOK(20001));
  // An optional export: a plain refusal.
  EXPECT_EQ(device->TriggerDataLogging("10.1.1.1", 21, "log", 3), E_FAIL);
  auto lines = log->Lines();
  EXPECT_EQ(CountLines(lines, "has no function DEV_CheckConnect"), 1u);
  EXPECT_EQ(CountLines(lines, "has no function DEV_GetServerName"), 1u);
  EXPECT_EQ(CountLines(lines, "has no function DEV_SetCreateTagOK"), 1u);
  EXPECT_EQ(CountLines(lines, "DEV_TriggerDataLogging"), 0u);
}

TEST_F(DeviceTest, DataLoggingWithoutPluginBorrowsTheProductsPluginForTheCall) {
  // The module table maps product 0xD535 to [JoltaTest]; give it a plug-in.
  std::string ini = kTestIni;
  ini.replace(ini.find("Name=JoltaT\n"), 12, "Name=JoltaT\nDLLFile=libcorvel_test_plugin.so\n");
  home.Write("CORVELOPC.ini", ini);
  MakeList();
  auto device = AddTestDevice("dev1", "MissingModel");
  ASSERT_FALSE(device->HasPlugin());
  device->SetModel(static_cast<int16_t>(0xD535));
  EXPECT_EQ(device->TriggerDataLogging("10.1.1.1", 21, "log", 3), S_OK);
  auto calls = PluginScript().Calls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0], "DEV_Init");
  EXPECT_EQ(calls[3], "DEV_TriggerDataLogging 20001 10.1.1.1 21 log 3");
  EXPECT_EQ(calls[5], "DEV_Remove 20001");
  EXPECT_TRUE(PluginScript().openHandles.empty());
  EXPECT_FALSE(device->HasPlugin());
  EXPECT_FALSE(IsMapped(kTestPluginFile));
}

TEST_F(DeviceTest, TestModeReportsSuccessWithoutPluginCalls) {
  gTestMode = 1;
  auto device = AddTestDevice("dev1");
  device->m_nQuality = 0;
  EXPECT_TRUE(device->CreatePluginDevice());
  EXPECT_EQ(device->EnsureConnected(), 0);
  EXPECT_EQ(device->GetQuality(), QUALITY_GOOD);
  EXPECT_TRUE(device->SetCreateTagOK(0));
  int temp = 0;
  EXPECT_EQ(device->CreateTempPluginDevice(&temp), 0);
  EXPECT_EQ(device->ConnectTemp(temp), 0);
  CTAG* tag = CTAG::Create(device.get(), device.get(), TAG_I4, nullptr);
  VARIANT v;
  VariantInit(&v);
  EXPECT_EQ(device->SetTagValue(tag, v, temp), 0);
  EXPECT_TRUE(PluginScript().Calls().empty());
}

// Own-handle calls from several threads while the device is deleted: no
// call names a removed handle, and a call in progress keeps the file mapped.
TEST_F(DeviceTest, DeletionWaitsForOwnHandleCallsAndNeverUsesTheRemovedHandle) {
  auto device = AddTestDevice("dev1");
  ASSERT_TRUE(device->CreatePluginDevice());
  ASSERT_EQ(device->EnsureConnected(), 0);
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i)
    callers.emplace_back([&, device] {
      while (!stop.load()) {
        uint16_t clock[6];
        device->GetDeviceClock(clock, 0);
        uint16_t zone;
        device->GetTimeZoneIndex(&zone, 0);
        device->SetTCPPort(502);
      }
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  list->DeleteDevice(device.get());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  for (auto& t : callers) t.join();
  EXPECT_EQ(PluginScript().staleHandleCalls, 0);
  EXPECT_FALSE(IsMapped(kTestPluginFile));
}

TEST_F(DeviceTest, TemporarySessionInProgressKeepsThePluginMappedThroughDeletion) {
  auto device = AddTestDevice("dev1");
  CTAG* tag = CTAG::Create(device.get(), device.get(), TAG_I4, nullptr);
  std::mutex mutex;
  std::condition_variable changed;
  bool inCall = false;
  bool release = false;
  PluginScript().onCall = [&](const std::string& name) {
    if (name != "DEV_SetTagValue") return;
    std::unique_lock lock(mutex);
    inCall = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  };
  int temp = 0;
  ASSERT_EQ(device->CreateTempPluginDevice(&temp), 0);
  // As the write callback does: the device and the tag are pinned.
  std::thread writer([&, device, pinned = PinNode(tag)] {
    VARIANT v;
    VariantInit(&v);
    device->SetTagValue(pinned.get(), v, temp);
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return inCall; }));
  }
  int unloads = PluginScript().Unloads();
  list->DeleteDevice(device.get());
  EXPECT_EQ(PluginScript().Unloads(), unloads);  // the writer still runs in it
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  writer.join();
  // The session ends with the device gone: its remaining calls find no plug-in.
  device->DisconnectTemp(temp);
  device->RemoveTemp(temp);
  PluginScript().onCall = nullptr;
  EXPECT_EQ(PluginScript().Unloads(), unloads + 1);
}

// ---- State ----

TEST_F(DeviceTest, OnlineStateSetsQualityAndRepublishesOnlyOnAChange) {
  auto device = AddTestDevice("dev1");
  COPCItemMap map;
  CTAG* connect = CTAG::Create(device.get(), device.get(), TAG_I4, &map);
  ASSERT_TRUE(connect->CreateOpcItem("SysConnect", "", "", 0, 0, 0, TAGID_CONNECTION));
  connect->m_nTagID = TAGID_CONNECTION;
  RecordingTreeView view;
  device->m_pTreeView = &view;
  struct Case {
    uint8_t state;
    int setFlag;
    uint16_t quality;
    uint8_t online;
    size_t published;  // updates of the connection tag
  };
  const Case cases[] = {
      {1, 1, QUALITY_GOOD, 1, 1},           // offline -> online: republished
      {1, 1, QUALITY_GOOD, 1, 0},           // online again: only the window hears of it
      {0, 0, QUALITY_NOT_CONNECTED, 1, 0},  // quality without the flag
      {0, 1, QUALITY_NOT_CONNECTED, 0, 1},  // online -> offline
  };
  size_t notes = window.StateChangeCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.state) << "/" << c.setFlag);
    size_t before = FlushPublication().size();
    device->SetOnline(c.state, c.setFlag, 1, LearnedNow());
    EXPECT_EQ(device->GetQuality(), c.quality);
    EXPECT_EQ(device->m_bOnline.load(), c.online);
    EXPECT_EQ(FlushPublication().size() - before, c.published);
    EXPECT_EQ(window.StateChangeCount(), ++notes);
  }
  device->DeleteAllChildren();
}

TEST_F(DeviceTest, MessageTimeBecomesUtcByTheDevicesZone) {
  auto device = AddTestDevice("dev1");
  ASSERT_TRUE(device->CreatePluginDevice());
  device->m_nTimeZone = 44;  // UTC+06:00
  int bias = 0;
  SYSTEMTIME t{2024, 5, 0, 17, 13, 45, 30, 250};
  ASSERT_TRUE(device->GetDeviceTimeWithZone(4, &t, &bias, LearnedNow()));
  EXPECT_EQ(bias, -360);
  EXPECT_EQ(t.wHour, 7);
  SYSTEMTIME stored{};
  device->GetDeviceTime(&stored);
  EXPECT_EQ(stored.wHour, 7);
  EXPECT_EQ(stored.wMilliseconds, 250);

  // A power-on asks the device for its zone (index 38: UTC+04:00).
  PluginScript().timeZoneIndex = 38;
  t = SYSTEMTIME{2024, 5, 0, 17, 2, 0, 0, 0};
  device->GetDeviceTimeWithZone(1, &t, &bias, LearnedNow());
  EXPECT_EQ(bias, -240);
  EXPECT_EQ(t.wDay, 16);
  EXPECT_EQ(t.wHour, 22);
  EXPECT_EQ(device->m_nTimeZone.load(), 38);

  // No time, or one the calendar does not know, in the host's zone: from a
  // device that never told its own clock, the server's now, which stands
  // in for it; from one that did, its clock as the server runs it on to
  // the message's arrival, its own time staying stored.
  const SYSTEMTIME kNone[] = {SYSTEMTIME{}, SYSTEMTIME{2024, 13, 0, 40, 0, 0, 0, 0}};
  auto fresh = AddTestDevice("dev2");
  for (SYSTEMTIME none : kNone) {
    SYSTEMTIME before = platform::GetSystemTimeUtc();
    fresh->GetDeviceTimeWithZone(4, &none, &bias, LearnedNow());
    EXPECT_EQ(bias, platform::HostTimeZoneBiasMinutes());
    EXPECT_EQ(fresh->m_nTimeZone.load(), MinutesToTimeZoneIndex(-bias));
    EXPECT_GE(none.wYear, before.wYear);
  }
  const LearnedAt told = LearnedNow();
  device->SetDeviceTime(SYSTEMTIME{2024, 5, 0, 17, 13, 45, 30, 0}, told, true);
  for (SYSTEMTIME none : kNone) {
    device->GetDeviceTimeWithZone(4, &none, &bias, told + std::chrono::seconds(10));
    EXPECT_EQ(bias, platform::HostTimeZoneBiasMinutes());
    EXPECT_EQ(device->m_nTimeZone.load(), MinutesToTimeZoneIndex(-bias));
    EXPECT_EQ(none.wYear, 2024);
    EXPECT_EQ(none.wMinute, 45);
    EXPECT_EQ(none.wSecond, 40);
    device->GetDeviceTime(&stored);
    EXPECT_EQ(stored.wSecond, 30);
    FILETIME own{};
    ASSERT_TRUE(platform::SystemTimeToFileTime(SYSTEMTIME{2024, 5, 0, 17, 13, 45, 30, 0}, own));
    EXPECT_EQ(platform::FileTimeToTicks(device->DeviceClockAt(told)), platform::FileTimeToTicks(own));
  }
}

// A copy's worker may apply a message as soon as it runs: the copy has its
// device's clock before that, so that the message's newer time stands.
class StartedWithAMessage : public CTestSeriesDevice {
 public:
  using CTestSeriesDevice::CTestSeriesDevice;
  void Start(const std::string& ip, int port, int heartbeat, uint8_t sampling, uint8_t simulate, uint16_t refresh,
             int timeout) override {
    CTestSeriesDevice::Start(ip, port, heartbeat, sampling, simulate, refresh, timeout);
    SetDeviceTime(SYSTEMTIME{2024, 5, 0, 17, 13, 50, 0, 0}, LearnedNow(), true);
  }
};
class CopySource : public CTestSeriesDevice {
 public:
  using CTestSeriesDevice::CTestSeriesDevice;
  void StartCopyOf(CDEVICE& copy) { StartCopy(copy, "10.0.0.9", 1000); }
};

// The server's clock stands in for a device's that has not told its own
// (a message without a time, a copy of such a device) and is never taken for
// the device's own: a device whose own clock is years behind the server's
// says nothing of a step when it tells its time after the stand-in, nor when
// it tells it again after a message without a time.
TEST_F(DeviceTest, TheServersClockStandingInIsNotTakenForTheDevicesOwn) {
  const SYSTEMTIME kOwn{2024, 5, 0, 17, 13, 45, 30, 0};
  const struct Row {
    const char* name;
    // The device that then tells its own time, as it stands before.
    std::function<CDEVICE&(CopySource& device, CTestSeriesDevice& copy)> before;
  } rows[] = {
      {"a message without a time",
       [](CopySource& device, CTestSeriesDevice&) -> CDEVICE& {
         SYSTEMTIME none{};
         int bias = 0;
         device.GetDeviceTimeWithZone(4, &none, &bias, LearnedNow());
         return device;
       }},
      {"a copy of a device that had only the stand-in",
       [](CopySource& device, CTestSeriesDevice& copy) -> CDEVICE& {
         device.SetDeviceTime(platform::GetSystemTimeUtc(), LearnedNow(), false);
         device.StartCopyOf(copy);
         return copy;
       }},
      {"a message without a time after its own",
       [&kOwn](CopySource& device, CTestSeriesDevice&) -> CDEVICE& {
         device.SetDeviceTime(kOwn, LearnedNow(), true);
         SYSTEMTIME none{};
         int bias = 0;
         device.GetDeviceTimeWithZone(4, &none, &bias, LearnedNow());
         return device;
       }},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t said = log->Lines().size();
    CopySource device(list.get(), "dev" + std::to_string(++n), "TestModel", 0, SERIES_JOLTA);
    CTestSeriesDevice copy(list.get(), "copy" + std::to_string(n), "TestModel", 0, SERIES_JOLTA);
    CDEVICE& telling = row.before(device, copy);
    const LearnedAt told = LearnedNow();
    telling.SetDeviceTime(kOwn, told, true);
    FILETIME own{};
    ASSERT_TRUE(platform::SystemTimeToFileTime(kOwn, own));
    EXPECT_EQ(platform::FileTimeToTicks(telling.DeviceClockAt(told)), platform::FileTimeToTicks(own));
    const std::vector<CLog::LogItem> lines = log->Lines();
    for (size_t i = said; i < lines.size(); ++i)
      EXPECT_EQ(lines[i].text.find("its clock went back"), std::string::npos) << lines[i].text;
  }
}

// A copy of a device that told its own clock keeps it as the device's own:
// a message without a time on the copy goes out on that clock run on, not
// on the server's, and a clock set back on the copy is said.
TEST_F(DeviceTest, ACopyKeepsThatItsClockIsTheDevicesOwn) {
  const SYSTEMTIME kOwn{2024, 5, 0, 17, 13, 45, 30, 0};
  CopySource device(list.get(), "source", "TestModel", 0, SERIES_JOLTA);
  CTestSeriesDevice copy(list.get(), "copy", "TestModel", 0, SERIES_JOLTA);
  const LearnedAt told = LearnedNow();
  device.SetDeviceTime(kOwn, told, true);
  device.StartCopyOf(copy);

  const LearnedAt later = told + std::chrono::seconds(5);
  SYSTEMTIME none{};
  int bias = 0;
  copy.GetDeviceTimeWithZone(4, &none, &bias, later);
  FILETIME given{}, own{};
  ASSERT_TRUE(platform::SystemTimeToFileTime(none, given));
  ASSERT_TRUE(platform::SystemTimeToFileTime(kOwn, own));
  EXPECT_EQ(platform::FileTimeToTicks(given), platform::FileTimeToTicks(own) + 5 * 10'000'000ULL);

  copy.SetDeviceTime(SYSTEMTIME{2024, 5, 0, 17, 12, 45, 35, 0}, later, true);
  EXPECT_TRUE(HasLine(log->Lines(), "copy: its clock went back by 3600 s; its items' times follow it"));
}

TEST_F(DeviceTest, ACopyHasItsDevicesClockBeforeItsWorkerRuns) {
  CopySource source(list.get(), "source", "TestModel", 0, SERIES_JOLTA);
  source.SetDeviceTime(SYSTEMTIME{2024, 5, 0, 17, 13, 45, 30, 0}, LearnedNow(), true);
  StartedWithAMessage copy(list.get(), "copy", "TestModel", 0, SERIES_JOLTA);
  source.StartCopyOf(copy);
  SYSTEMTIME held{};
  copy.GetDeviceTime(&held);
  EXPECT_EQ(held.wMinute, 50);
  EXPECT_EQ(held.wSecond, 0);
}

TEST(DeviceStatics, TagNumberBaseByChannelType) {
  const struct {
    uint8_t type;
    uint16_t base;
  } cases[] = {{0, 1000}, {4, 1000}, {2, 3000}, {3, 4000},  {7, 4000}, {1, 2000},
               {5, 2000}, {6, 2000}, {8, 777},  {205, 777}, {255, 777}};
  for (const auto& c : cases) EXPECT_EQ(CDEVICE::TagNumberBase(c.type, 777), c.base) << int(c.type);
}

TEST_F(DeviceTest, MacGivesTheDescriptionOnlyWhenItIsEmpty) {
  const uint8_t mac[6] = {0x00, 0x0D, 0xE0, 0xAB, 0xCD, 0xEF};
  auto device = AddTestDevice("dev1", "TestModel", mac);
  EXPECT_EQ(device->GetDescription(), "[MAC:00-0d-e0-ab-cd-ef IP:10.0.0.5]");
  EXPECT_TRUE(device->MacEquals(mac));
  device->SetDescription("kept");
  device->SetMac(mac);
  EXPECT_EQ(device->GetDescription(), "kept");
}

// ---- Worker ----

ActiveTagMessage Numbered(int n) { return ActiveTagMessage{static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)}; }
int NumberOf(const ActiveTagMessage& m) { return m[0] | m[1] << 8; }

TEST_F(DeviceTest, WorkerTakesMessagesInOrderAndAFullQueueDropsTheSecondOldest) {
  auto device = AddTestDevice("dev1");
  device->Start("10.0.0.5", 502, 120, 0, 0, 100, 3000);
  device->OnReceive(Numbered(0), PROTOCOL_PLAIN);  // inactive: dropped
  device->m_bActive = 1;
  device->CloseGate();
  device->OnReceive(Numbered(1), PROTOCOL_FF);
  ASSERT_TRUE(device->WaitInGate());
  // 1 is in work; 2..258 make the queue overflow twice.
  for (int n = 2; n <= 258; ++n) device->OnReceive(Numbered(n), PROTOCOL_DAC);
  EXPECT_EQ(device->m_nProtocolVer.load(), PROTOCOL_DAC);
  device->OpenGate();
  ASSERT_TRUE(device->WaitProcessed(256));
  auto processed = device->Processed();
  ASSERT_EQ(processed.size(), 256u);
  EXPECT_EQ(NumberOf(processed[0].first), 1);  // the inactive device dropped 0
  EXPECT_EQ(processed[0].second, PROTOCOL_FF);
  EXPECT_EQ(NumberOf(processed[1].first), 4);  // 2 and 3 made room
  EXPECT_EQ(NumberOf(processed.back().first), 258);
}

TEST_F(DeviceTest, WorkerThatDoesNotEndInTimeIsWaitedForNotKilled) {
  auto device = AddTestDevice("dev1");
  device->SetWorkerStopPolicy({3, std::chrono::milliseconds(10)});
  device->Start("10.0.0.5", 502, 120, 0, 0, 100, 3000);
  device->m_bActive = 1;
  device->CloseGate();
  device->OnReceive(Numbered(1), PROTOCOL_PLAIN);
  ASSERT_TRUE(device->WaitInGate());
  std::atomic<bool> deleted{false};
  std::thread deleter([&] {
    list->DeleteDevice(device.get());
    deleted = true;
  });
  // The waits run out and are logged; the worker still holds the device.
  for (int i = 0; i < 2000 && !HasLine(log->Lines(), "~CTESTSERIES wait fail"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(HasLine(log->Lines(), "~CTESTSERIES wait fail"));
  EXPECT_FALSE(deleted.load());
  device->OpenGate();
  deleter.join();
  EXPECT_TRUE(deleted.load());
  EXPECT_EQ(device->Processed().size(), 1u);  // it finished its message
  EXPECT_EQ(device->GetWorker(), nullptr);
}

}  // namespace
}  // namespace corvel_test
