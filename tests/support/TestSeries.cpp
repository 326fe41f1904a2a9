#include "TestSeries.h"

#include <chrono>
#include <cstring>

#include "base/SharedDefs.h"

namespace corvel_test {

namespace {

constexpr auto kWait = std::chrono::seconds(20);

// Takes every queued message off the device's queue into the device's
// record, as a series worker takes them, until asked to stop.
class CTestSeriesWorker : public CDeviceWorker {
 public:
  CTestSeriesWorker(CIODEVLIST* devList, CTestSeriesDevice* device) : CDeviceWorker(devList, device) {}
  ~CTestSeriesWorker() override { Stop("~CTestSeriesWorker wait fail"); }

 protected:
  void Execute() override {
    auto* device = static_cast<CTestSeriesDevice*>(m_pDevice);
    platform::Event& event = device->GetMessageEvent();
    while (!IsTerminated()) {
      if (!event.Wait(std::chrono::milliseconds(50))) continue;
      if (IsTerminated() || (m_pDevList != nullptr && m_pDevList->m_bStopping.load() != 0)) return;
      while (!IsTerminated()) {
        QueuedMessage* entry;
        {
          std::lock_guard lock(device->GetQueueMutex());
          entry = PeekFirst();
          if (entry == nullptr) {
            event.Reset();
            break;
          }
        }
        device->Took(*entry);
        std::lock_guard lock(device->GetQueueMutex());
        PopFirst();
      }
    }
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// FakeSlave

FakeSlave::FakeSlave(const uint8_t mac[6]) { std::memcpy(m_mac, mac, 6); }

bool FakeSlave::MacEquals(const uint8_t mac[6]) const { return std::memcmp(m_mac, mac, 6) == 0; }

void FakeSlave::SetDevice(CDEVICE* device) {
  std::lock_guard lock(m_mutex);
  m_device = device;
}

bool FakeSlave::IsLinkedTo(const CDEVICE* device) const {
  std::lock_guard lock(m_mutex);
  return m_device == device;
}

void FakeSlave::RegisterModel(uint16_t modelId) {
  std::lock_guard lock(m_mutex);
  m_model = modelId;
}

void FakeSlave::SocketDisconnect(int /*flag*/) {
  std::lock_guard lock(m_mutex);
  ++m_disconnects;
}

CDEVICE* FakeSlave::LinkedDevice() const {
  std::lock_guard lock(m_mutex);
  return m_device;
}

uint16_t FakeSlave::Model() const {
  std::lock_guard lock(m_mutex);
  return m_model;
}

int FakeSlave::DisconnectCount() const {
  std::lock_guard lock(m_mutex);
  return m_disconnects;
}

// ---------------------------------------------------------------------------
// RecordingTreeView

TreeItemHandle RecordingTreeView::AddItem(TreeItemHandle parent, const std::string& text, int imageIndex,
                                          int /*selectedIndex*/, CNODEBASE* data) {
  entries.push_back(std::make_unique<Entry>(Entry{parent, text, imageIndex, data}));
  return entries.back().get();
}

TreeItemHandle RecordingTreeView::GetParentItem(TreeItemHandle item) {
  return item != nullptr ? static_cast<Entry*>(item)->parent : nullptr;
}

int RecordingTreeView::GetLevel(TreeItemHandle item) {
  int level = 0;
  for (TreeItemHandle p = GetParentItem(item); p != nullptr; p = GetParentItem(p)) ++level;
  return level;
}

CNODEBASE* RecordingTreeView::GetItemData(TreeItemHandle item) {
  return item != nullptr ? static_cast<Entry*>(item)->data : nullptr;
}

std::vector<std::string> RecordingTreeView::Outline() const {
  std::vector<std::string> lines;
  for (const auto& entry : entries) {
    int level = 0;
    for (TreeItemHandle p = entry->parent; p != nullptr; p = static_cast<Entry*>(p)->parent) ++level;
    lines.push_back(std::string(2 * level, ' ') + entry->text + "/" + std::to_string(entry->image));
  }
  return lines;
}

// ---------------------------------------------------------------------------
// FakeDeviceListWindow

std::shared_ptr<IGatewaySlave> FakeDeviceListWindow::FindSlaveDeviceByMac(const uint8_t mac[6]) {
  for (auto& slave : slaves)
    if (slave->MacEquals(mac)) return slave;
  return nullptr;
}

void FakeDeviceListWindow::PostDeviceStateChanged(std::weak_ptr<CDEVICE> /*device*/) {
  std::lock_guard lock(m_mutex);
  ++m_stateChanges;
}

void FakeDeviceListWindow::PostRefreshTags() {
  std::lock_guard lock(m_mutex);
  ++m_refreshTags;
}

size_t FakeDeviceListWindow::RefreshTagsCount() const {
  std::lock_guard lock(m_mutex);
  return m_refreshTags;
}

std::shared_ptr<FakeSlave> FakeDeviceListWindow::AddSlave(const uint8_t mac[6]) {
  slaves.push_back(std::make_shared<FakeSlave>(mac));
  return slaves.back();
}

size_t FakeDeviceListWindow::StateChangeCount() const {
  std::lock_guard lock(m_mutex);
  return m_stateChanges;
}

// ---------------------------------------------------------------------------
// CTestSeriesDevice

CTestSeriesDevice::CTestSeriesDevice(CIODEVLIST* owner, const std::string& name, const std::string& modelName,
                                     uint8_t useOpcGw, int8_t series)
    : CDEVICE(owner, name, modelName, useOpcGw, series) {
  m_strWorkerWaitFail = "~CTESTSERIES wait fail";
  BindPlugin();
}

CTestSeriesDevice::~CTestSeriesDevice() { Teardown(); }

void CTestSeriesDevice::Start(const std::string& ip, int port, int heartbeat, uint8_t sampling, uint8_t simulate,
                              uint16_t refresh, int timeout) {
  StoreStartSettings(ip, port, heartbeat, sampling, simulate, refresh, timeout);
  StartWorker(std::make_unique<CTestSeriesWorker>(GetDevList(), this));
}

std::shared_ptr<CDEVICE> CTestSeriesDevice::DeviceCopy(const std::string& /*ip*/, const std::string& /*newName*/) {
  return nullptr;
}

int CTestSeriesDevice::GetTagValue(CTAG* tag, int handle) { return PluginGetTagValue(tag, handle); }
int CTestSeriesDevice::SetTagValue(CTAG* tag, VARIANT& value, int handle) {
  return PluginSetTagValue(tag, value, handle);
}

void CTestSeriesDevice::SetDeviceStruct(DeviceStruct* record) {
  FillCommonDeviceStruct(*record);
  record->EnChNumber = static_cast<int>(m_enableMask);
}

void CTestSeriesDevice::OnReceive(ActiveTagMessage message, uint32_t protocolWord) {
  QueueToWorker(std::move(message), protocolWord);
}

void CTestSeriesDevice::ConfigureFromRow(const DeviceStruct& row) {
  m_enableMask = static_cast<uint32_t>(row.EnChNumber);
}

void CTestSeriesDevice::ConfigureTagFromRow(TagStruct& row) {
  // As the active-tag series keeps its channel texts: the stored
  // description is the channel's alias.
  if (row.TagID == 0) return;
  std::lock_guard lock(m_mutex);
  m_aliases[{row.IODirect, row.ChIOIndex}] = row.Description;
}

std::string CTestSeriesDevice::GetAliasName(int first, int second) {
  std::lock_guard lock(m_mutex);
  auto it = m_aliases.find({first, second});
  return it != m_aliases.end() ? it->second : std::string();
}

void CTestSeriesDevice::Took(const CDeviceWorker::QueuedMessage& entry) {
  std::unique_lock lock(m_mutex);
  m_inGate = m_gateClosed;
  m_changed.notify_all();
  m_changed.wait(lock, [this] { return !m_gateClosed; });
  m_inGate = false;
  m_processed.emplace_back(entry.message, entry.protocolWord);
  m_changed.notify_all();
}

std::vector<std::pair<ActiveTagMessage, uint32_t>> CTestSeriesDevice::Processed() const {
  std::lock_guard lock(m_mutex);
  return m_processed;
}

bool CTestSeriesDevice::WaitProcessed(size_t count) {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, kWait, [&] { return m_processed.size() >= count; });
}

void CTestSeriesDevice::CloseGate() {
  std::lock_guard lock(m_mutex);
  m_gateClosed = true;
}

void CTestSeriesDevice::OpenGate() {
  std::lock_guard lock(m_mutex);
  m_gateClosed = false;
  m_changed.notify_all();
}

bool CTestSeriesDevice::WaitInGate() {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, kWait, [this] { return m_inGate; });
}

void RegisterTestSeries(CIODEVLIST& devList, int8_t series) {
  devList.RegisterSeries(series,
                         [](CIODEVLIST* owner, const std::string& name, const std::string& modelName, uint8_t useOpcGw,
                            int8_t kind) -> std::shared_ptr<CDEVICE> {
                           return std::make_shared<CTestSeriesDevice>(owner, name, modelName, useOpcGw, kind);
                         });
}

}  // namespace corvel_test
