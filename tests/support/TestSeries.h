#pragma once

// Stand-ins for what surrounds the device list in the program: a device
// series built on the real device base class and plug-in binding (with a
// worker that records what it takes off its queue), gateway slave
// connections, the main window and its tree view.

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "devices/IODevList.h"
#include "devices/Device.h"
#include "devices/DeviceWorker.h"

namespace corvel_test {

// A gateway slave connection with a MAC, recording what is asked of it.
class FakeSlave : public IGatewaySlave {
 public:
  explicit FakeSlave(const uint8_t mac[6]);
  bool MacEquals(const uint8_t mac[6]) const override;
  void SetDevice(CDEVICE* device) override;
  bool IsLinkedTo(const CDEVICE* device) const override;
  void RegisterModel(uint16_t modelId) override;
  void SocketDisconnect(int flag) override;

  CDEVICE* LinkedDevice() const;
  uint16_t Model() const;
  int DisconnectCount() const;

 private:
  uint8_t m_mac[6];
  mutable std::mutex m_mutex;
  CDEVICE* m_device = nullptr;
  uint16_t m_model = 0;
  int m_disconnects = 0;
};

// Records the entries the core adds to a tree.
class RecordingTreeView : public ITreeView {
 public:
  struct Entry {
    TreeItemHandle parent;
    std::string text;
    int image;
    CNODEBASE* data;
  };
  TreeItemHandle AddItem(TreeItemHandle parent, const std::string& text, int imageIndex, int selectedIndex,
                         CNODEBASE* data) override;
  TreeItemHandle GetSelected() override { return nullptr; }
  TreeItemHandle GetParentItem(TreeItemHandle item) override;
  int GetLevel(TreeItemHandle item) override;
  CNODEBASE* GetItemData(TreeItemHandle item) override;
  void SelectItem(TreeItemHandle) override {}

  // "text/icon" lines, indented two spaces per level, in the order added.
  std::vector<std::string> Outline() const;

  std::vector<std::unique_ptr<Entry>> entries;
};

class FakeDeviceListWindow : public IDeviceListWindow {
 public:
  std::shared_ptr<IGatewaySlave> FindSlaveDeviceByMac(const uint8_t mac[6]) override;
  ITreeView* GetTreeView() override { return treeView; }
  void PostDeviceStateChanged(std::weak_ptr<CDEVICE> device) override;
  void PostRefreshTags() override;

  std::shared_ptr<FakeSlave> AddSlave(const uint8_t mac[6]);
  size_t StateChangeCount() const;
  size_t RefreshTagsCount() const;

  ITreeView* treeView = nullptr;
  std::vector<std::shared_ptr<FakeSlave>> slaves;

 private:
  mutable std::mutex m_mutex;
  size_t m_stateChanges = 0;
  size_t m_refreshTags = 0;
};

// A device series for tests: the device base class with nothing of a real
// series but what the list, the loader and the store need, binding its
// model's plug-in as the plug-in series do.
class CTestSeriesDevice : public CDEVICE {
 public:
  CTestSeriesDevice(CIODEVLIST* owner, const std::string& name, const std::string& modelName, uint8_t useOpcGw,
                    int8_t series);
  ~CTestSeriesDevice() override;

  void Start(const std::string& ip, int port, int heartbeat, uint8_t sampling, uint8_t simulate, uint16_t refresh,
             int timeout) override;
  std::shared_ptr<CDEVICE> DeviceCopy(const std::string& ip, const std::string& newName) override;
  int GetTagValue(CTAG* tag, int handle) override;
  int SetTagValue(CTAG* tag, VARIANT& value, int handle) override;
  void SetDeviceStruct(DeviceStruct* record) override;
  void OnReceive(ActiveTagMessage message, uint32_t protocolWord) override;
  void ConfigureFromRow(const DeviceStruct& row) override;
  void ConfigureTagFromRow(TagStruct& row) override;
  std::string GetAliasName(int first, int second) override;

  // The messages the worker took, with their protocol words.
  std::vector<std::pair<ActiveTagMessage, uint32_t>> Processed() const;
  // Waits until the worker took count messages.
  bool WaitProcessed(size_t count);

  // While closed, the worker stops inside its first message and stays
  // there, whatever it is asked, until the test opens it.
  void CloseGate();
  void OpenGate();
  bool WaitInGate();

  // The enable mask a loaded row gave (stored again on save).
  uint32_t m_enableMask = 0;

  // Called by the worker.
  void Took(const CDeviceWorker::QueuedMessage& entry);

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::pair<ActiveTagMessage, uint32_t>> m_processed;
  std::map<std::pair<int, int>, std::string> m_aliases;
  bool m_gateClosed = false;
  bool m_inGate = false;
};

// Registers CTestSeriesDevice as the maker of a series kind.
void RegisterTestSeries(CIODEVLIST& devList, int8_t series);

}  // namespace corvel_test
