#pragma once

// A device tree of test devices on the real OPC UA layer, serving on a free
// port of 127.0.0.1, with a node-opcua client connected to it: the tests
// change the tree on this side and judge what the client sees.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ItemTimes.h"
#include "tree/DeviceLookup.h"
#include "base/Globals.h"
#include "tree/Group.h"
#include "tree/Node.h"
#include "NodeUaClient.h"
#include "tree/OpcProc.h"
#include "OwnedVariant.h"
#include "base/SharedDefs.h"
#include "tree/Tag.h"
#include "tree/TagProcessThread.h"
#include "TempHome.h"
#include "TestDevice.h"
#include "opcua/Toolkit.h"
#include "platform/TimeUtil.h"

namespace corvel_test {

// Polls until the condition holds or the time is up.
inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline FILETIME StampOf(uint16_t year, uint16_t month, uint16_t day, uint16_t hour, uint16_t minute, uint16_t second) {
  SYSTEMTIME st{year, month, 0, day, hour, minute, second, 0};
  FILETIME ft{0, 0};
  platform::SystemTimeToFileTime(st, ft);
  return ft;
}

constexpr uint64_t kTicksTo1970 = 116444736000000000ULL;

// A time stamp as the client shows it: ms since 1970.
inline double UnixMs(const FILETIME& ft) {
  return static_cast<double>((platform::FileTimeToTicks(ft) - kTicksTo1970) / 10000);
}

// LatestItemTime of a clock reading and the item's time before, both as
// the client shows them.
inline double LatestItemMs(double clockMs, double shownBeforeMs) {
  const auto ticks = [](double ms) { return static_cast<uint64_t>(ms) * 10000 + kTicksTo1970; };
  return static_cast<double>((LatestItemTime(ticks(clockMs), ticks(shownBeforeMs)) - kTicksTo1970) / 10000);
}

inline double NowUnixMs() { return UnixMs(platform::GetSystemTimeAsFileTime()); }

// The status text of a value the client reported.
inline std::string Status(const QJsonObject& value) { return value.value("status").toString().toStdString(); }

// The number a client sees in a value: none beside a Bad status.
inline void ExpectShown(const QJsonObject& dv, double value) {
  if (Status(dv).rfind("Bad", 0) == 0) {
    EXPECT_TRUE(dv.value("value").isNull()) << "a Bad status carries no value";
  } else {
    EXPECT_EQ(dv.value("value").toDouble(), value);
  }
}

class UaTreeTest : public ::testing::Test, public IDeviceLookup {
 protected:
  static constexpr const char* kClassId = "{00000000-0000-0000-0000-000000000004}";

  void SetUp() override {
    if (!NodeUaClient::HasNode()) GTEST_SKIP() << "node is not installed";
    ASSERT_TRUE(std::filesystem::exists(NodeUaClient::ModulesDir() + "/node-opcua-client"))
        << "run scripts/setup to install the npm test peers into build/npm";
    gTestMode = 0;
    root = std::make_shared<CNODEBASE>(nullptr, "Quillon", NODE_KIND_ROOT);
    opc = std::make_unique<COPCPROC>(this);
    opcua::ServerOptions options;
    options.port = 0;
    options.bindAddress = "127.0.0.1";
    options.classId = kClassId;
    options.settingsStorePath = home.File("Registry.ini");
    options.homeFolder = home.Path();
    options.anonymousAccess = 2;  // the client writes and commands without a user name
    opcua::SetServerOptions(options);
    ASSERT_NO_FATAL_FAILURE(ServeAndConnect());
  }

  void ServeAndConnect() {
    ASSERT_TRUE(InitWTOPCsvr(kClassId, 20));
    serving = true;
    ASSERT_TRUE(client.Start(opcua::BoundPort(), home.File("client.err")))
        << "the client did not connect: " << home.Read("client.err") << client.Noise();
  }

  void DisconnectAndStopServing() {
    client.Stop();
    UninitWTOPCsvr();
    serving = false;
  }

  void TearDown() override {
    client.Stop();
    // As at shutdown: the devices with their items, the publication thread,
    // the layer, and only then the callback object.
    for (auto& device : devices) device->Teardown();
    devices.clear();
    CTagProcessThread::DeleteInstance();
    if (serving) UninitWTOPCsvr();
    opc.reset();
    gTestMode = 0;
  }

  std::shared_ptr<CDeviceNode> FindDeviceNode(const std::string& fullName) override {
    for (auto& device : devices)
      if (device->GetFullName() == fullName) return device;
    return nullptr;
  }

  CTestDevice* AddDevice(const std::string& name, int8_t series = SERIES_JOLTA) {
    devices.push_back(CTestDevice::Make(root.get(), name, series));
    return devices.back().get();
  }

  // Tears a device down (its items go at once) and lets it go.
  void DropDevice(CTestDevice* device) {
    for (auto it = devices.begin(); it != devices.end(); ++it) {
      if (it->get() != device) continue;
      device->Teardown();
      devices.erase(it);
      return;
    }
  }

  // A tag with an item, as the loaders make them.
  CTAG* AddTag(CNODE* node, const std::string& name, int dataType = TAG_I4, int accessRight = 1, int tagId = 2000,
               const std::string& description = "description", const std::string& unit = "unit") {
    CTAG* tag = CTAG::Create(node, node->m_pDevice, dataType, &opc->m_mapItems);
    EXPECT_TRUE(tag->CreateOpcItem(name, description, unit, accessRight, 0, 0, tagId)) << name;
    tag->m_nTagID = static_cast<int16_t>(tagId);
    return tag;
  }

  // Waits until every publication job queued so far has reached the layer
  // (the job in progress stays queued until the layer has taken it).
  static void DrainPublication() {
    ASSERT_TRUE(WaitFor([] { return CTagProcessThread::GetInstance()->QueuedCount() == 0; }))
        << "the publication queue did not drain";
  }

  static OwnedVariant ValueOf(const CTAG* tag) {
    OwnedVariant value;
    tag->GetValue(value.v);
    return value;
  }

  static std::string Node(const CTAG* tag) { return ItemNode(tag->GetFullName()); }

  TempHome home;
  std::shared_ptr<CNODEBASE> root;
  std::vector<std::shared_ptr<CTestDevice>> devices;
  std::unique_ptr<COPCPROC> opc;
  NodeUaClient client;
  bool serving = false;
};

}  // namespace corvel_test
