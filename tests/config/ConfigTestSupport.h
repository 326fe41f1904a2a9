#pragma once

// A fake device tree for the configuration store's tests: it hands its rows
// to the store when saving, records what the store builds when loading, and
// plays the device list and window for the loader threads.

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/ConfigTree.h"

namespace config_test {

DeviceStruct MakeDevice(const std::string& name, int variant);
GroupStruct MakeGroup(const std::string& deviceName, const std::string& name, int variant);
TagStruct MakeTag(const std::string& ownerFullName, const std::string& name, int dataType, int variant);

// A tree of devices (n) each with tags of every data type, a group with a
// subgroup and a sibling, and tags on each group.
std::vector<ConfigDeviceRows> MakeTree(int devices);

// The rows with their keys cleared, so that trees from different files compare.
void ClearKeys(std::vector<ConfigDeviceRows>& tree);
// Empty when equal; otherwise where the first difference is.
std::string CompareTrees(std::vector<ConfigDeviceRows> a, std::vector<ConfigDeviceRows> b);

class FakeTree : public IConfigSource, public IConfigBuilder, public IConfigLoaderHost {
 public:
  // ---- saving ----
  std::vector<ConfigDeviceRows> devices;
  // Called after each device handed over (the crash test stops there).
  std::function<void(size_t)> afterDevice;

  void VisitDevices(const std::function<bool(const ConfigDeviceRows&)>& take) override;
  bool CollectDevice(const CDEVICE* device, ConfigDeviceRows& out) override;
  // The handle the store is given for devices[index].
  const CDEVICE* Handle(size_t index) const;

  // ---- load state ----
  bool IsConfigLoaded() const override { return m_loaded.load(); }
  void SetConfigLoaded(bool loaded) override { m_loaded = loaded; }

  // ---- loading: what the store built ----
  std::vector<ConfigDeviceRows> built;
  std::vector<std::string> finished;  // DevName of each finished device, in order
  std::vector<int> activeOf;          // the Active value each was finished with
  ConfigLoadClock lastClock{};
  std::function<void(const DeviceStruct&)> onDevice;  // called as each device is made

  CNODE* CreateDeviceFromRow(const DeviceStruct& row, const ConfigLoadClock& clock) override;
  CNODE* CreateGroupFromRow(CNODE* parent, const GroupStruct& row) override;
  bool CreateTagFromRow(CNODE* node, const TagStruct& row, const ConfigLoadClock& clock) override;
  void FinishDevice(CNODE* device, const DeviceStruct& row) override;

  // ---- the device list and window, for the threads ----
  std::atomic<size_t> deviceCount{0};
  std::atomic<int> clearStoppingCalls{0};
  std::atomic<int> redrawCalls{0};
  std::atomic<int> treeLoadedCalls{0};
  std::atomic<bool> lastRebuildView{false};
  std::atomic<int> startupEndedCalls{0};

  size_t DeviceCount() override { return deviceCount.load(); }
  void ClearStopping() override { ++clearStoppingCalls; }
  void RedrawTree() override { ++redrawCalls; }
  void TreeLoaded(bool rebuildView) override {
    lastRebuildView = rebuildView;
    ++treeLoadedCalls;
  }
  void StartupLoadEnded() override { ++startupEndedCalls; }

 private:
  // Nodes built while loading: where each handle points in built.
  struct Node {
    size_t device;
    std::vector<size_t> path;  // group indexes from the device down
  };
  ConfigGroupRows& GroupAt(const Node& node);
  std::vector<std::unique_ptr<Node>> m_nodes;
  std::atomic<bool> m_loaded{false};
};

}  // namespace config_test
