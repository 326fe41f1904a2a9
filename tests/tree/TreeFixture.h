#pragma once

// A device tree on the recording OPC layer: a root list, devices made on
// demand, the callback object with its item map, and the publication thread.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tree/DeviceLookup.h"
#include "FakeToolkit.h"
#include "base/Globals.h"
#include "tree/Group.h"
#include "tree/Node.h"
#include "tree/OpcProc.h"
#include "base/SharedDefs.h"
#include "tree/Tag.h"
#include "tree/TagProcessThread.h"
#include "TestDevice.h"
#include "TreeTestKit.h"
#include "platform/TimeUtil.h"

namespace corvel_test {

class TreeTest : public ::testing::Test, public IDeviceLookup {
 protected:
  void SetUp() override {
    FakeToolkit::Instance().Reset();
    gTestMode = 0;
    root = std::make_shared<CNODEBASE>(nullptr, "Quillon", NODE_KIND_ROOT);
    opc = std::make_unique<COPCPROC>(this);
  }

  void TearDown() override {
    // As at shutdown: devices (and their items) first, then the callback
    // object, then the publication thread.
    devices.clear();
    opc.reset();
    CTagProcessThread::DeleteInstance();
    gTestMode = 0;
  }

  std::shared_ptr<CDeviceNode> FindDeviceNode(const std::string& fullName) override {
    for (auto& device : devices)
      if (device->GetFullName() == fullName) return device;
    return nullptr;
  }

  CTestDevice* AddDevice(const std::string& name, int8_t series = SERIES_JOLTA,
                         const std::string& modelName = "JoltaA") {
    devices.push_back(CTestDevice::Make(root.get(), name, series, modelName));
    return devices.back().get();
  }

  COPCItemMap* ItemMap() { return &opc->m_mapItems; }

  // A tag with an item, as the loaders make them.
  CTAG* AddTag(CNODE* node, const std::string& name, int dataType = TAG_I4, int accessRight = 1, int tagId = 2000) {
    CTAG* tag = CTAG::Create(node, node->m_pDevice, dataType, ItemMap());
    EXPECT_TRUE(tag->CreateOpcItem(name, "description", "unit", accessRight, 0, 0, tagId));
    tag->m_nTagID = static_cast<int16_t>(tagId);
    return tag;
  }

  static OwnedVariant ValueOf(const CTAG* tag) {
    OwnedVariant value;
    tag->GetValue(value.v);
    return value;
  }

  // The last update published for handle; fails the test when there is none.
  static ToolkitCall LastUpdate(const std::vector<ToolkitCall>& updates, OpcItemHandle handle) {
    for (auto it = updates.rbegin(); it != updates.rend(); ++it)
      if (it->handle == handle) return *it;
    ADD_FAILURE() << "no update for handle " << handle;
    return ToolkitCall{};
  }

  static size_t CountUpdates(const std::vector<ToolkitCall>& updates, OpcItemHandle handle) {
    size_t n = 0;
    for (const auto& update : updates) n += update.handle == handle ? 1 : 0;
    return n;
  }

  std::shared_ptr<CNODEBASE> root;
  std::vector<std::shared_ptr<CTestDevice>> devices;
  std::unique_ptr<COPCPROC> opc;
};

inline FILETIME StampOf(uint16_t year, uint16_t month, uint16_t day, uint16_t hour, uint16_t minute, uint16_t second) {
  SYSTEMTIME st{year, month, 0, day, hour, minute, second, 0};
  FILETIME ft{0, 0};
  platform::SystemTimeToFileTime(st, ft);
  return ft;
}

inline uint64_t Ticks(const FILETIME& ft) { return platform::FileTimeToTicks(ft); }

// The server's clock now: the time of a change the test makes.
inline FILETIME ClockNow() { return platform::GetSystemTimeAsFileTime(); }

}  // namespace corvel_test
