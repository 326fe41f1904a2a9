#include "config/ConfigTreeAdapter.h"

#include <cstdio>
#include <cstring>

#include "base/Globals.h"
#include "base/Log.h"
#include "base/SharedDefs.h"
#include "config/DbControl.h"
#include "devices/Device.h"
#include "devices/IODevList.h"
#include "platform/MainThread.h"
#include "platform/TimeUtil.h"
#include "tree/Group.h"
#include "tree/Tag.h"

namespace {

constexpr const char* kConfigFile = "OPC.mdb";
// The heartbeat period a loaded device starts with, until its next
// configuration message tells its own.
constexpr int kLoadedHeartbeat = 120;
constexpr int kQualityNone = 0xFFFF;

// "%02X.%02X.%02X.%02X.%02X.%02X"; false (MAC zero) for any other text.
bool ParseDbMac(const char* text, uint8_t mac[6]) {
  std::memset(mac, 0, 6);
  unsigned v[6];
  char tail;
  if (std::sscanf(text, "%2x.%2x.%2x.%2x.%2x.%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) != 6)
    return false;
  for (int i = 0; i < 6; ++i) mac[i] = static_cast<uint8_t>(v[i]);
  return true;
}

void CollectGroup(CGROUP& group, ConfigGroupRows& out) {
  group.SetGroupStruct(out.row, 0, 0);
  for (auto& tag : group.GetTags()) {
    if (tag->m_nTagID == TAGID_CONNECTION) tag->SetChannelType(CHTYPE_CONNECTION, false, 0);
    TagStruct row{};
    tag->SetTagStruct(row, 0, 0);
    out.tags.push_back(row);
  }
  for (auto& child : group.GetGroups()) {
    out.groups.emplace_back();
    CollectGroup(*child, out.groups.back());
  }
}

}  // namespace

// The store's source for one per-device operation: the device itself
// answers for its rows even when it has already left the list (a device
// being deleted); everything else is the list's.
class CConfigTreeAdapter::OneDeviceSource : public IConfigSource {
 public:
  OneDeviceSource(CConfigTreeAdapter& adapter, CDEVICE& device) : m_adapter(adapter), m_device(device) {}
  bool IsConfigLoaded() const override { return m_adapter.IsConfigLoaded(); }
  void SetConfigLoaded(bool loaded) override { m_adapter.SetConfigLoaded(loaded); }
  void VisitDevices(const std::function<bool(const ConfigDeviceRows&)>& take) override { m_adapter.VisitDevices(take); }
  bool CollectDevice(const CDEVICE* device, ConfigDeviceRows& out) override {
    if (device != &m_device) return m_adapter.CollectDevice(device, out);
    CollectRows(m_device, out);
    return true;
  }

 private:
  CConfigTreeAdapter& m_adapter;
  CDEVICE& m_device;
};

CConfigTreeAdapter::CConfigTreeAdapter(CIODEVLIST& devList, TDMOD* dataModule, COPCItemMap* itemMap)
    : m_devList(devList), m_pDM(dataModule), m_pItemMap(itemMap) {
  m_devList.SetRowStore(this);
}

// The list may be gone already: it is not touched here.
CConfigTreeAdapter::~CConfigTreeAdapter() = default;

bool CConfigTreeAdapter::IsConfigLoaded() const { return m_devList.IsConfigLoaded(); }
void CConfigTreeAdapter::SetConfigLoaded(bool loaded) { m_devList.SetConfigLoaded(loaded); }

// ---------------------------------------------------------------------------
// Saving

void CConfigTreeAdapter::CollectRows(CDEVICE& device, ConfigDeviceRows& out) {
  out = ConfigDeviceRows{};
  device.SetDeviceStruct(&out.row);
  for (auto& tag : device.GetTags()) {
    // The connection tag is always stored with its own channel type.
    if (tag->m_nTagID == TAGID_CONNECTION) tag->SetChannelType(CHTYPE_CONNECTION, false, 0);
    TagStruct row{};
    tag->SetTagStruct(row, 0, 0);
    out.tags.push_back(row);
  }
  for (auto& group : device.GetGroups()) {
    out.groups.emplace_back();
    CollectGroup(*group, out.groups.back());
  }
}

void CConfigTreeAdapter::VisitDevices(const std::function<bool(const ConfigDeviceRows&)>& take) {
  for (auto& device : m_devList.GetDevices()) {
    ConfigDeviceRows rows;
    CollectRows(*device, rows);
    if (!take(rows)) return;
  }
}

bool CConfigTreeAdapter::CollectDevice(const CDEVICE* device, ConfigDeviceRows& out) {
  std::shared_ptr<CDEVICE> listed = m_devList.GetDevice(m_devList.IndexOfDevice(device));
  if (!listed) return false;
  CollectRows(*listed, out);
  return true;
}

// ---------------------------------------------------------------------------
// Loading

CNODE* CConfigTreeAdapter::CreateDeviceFromRow(const DeviceStruct& row, const ConfigLoadClock& clock) {
  uint8_t mac[6];
  if (!ParseDbMac(row.MAC, mac) && row.MAC[0] != '\0')
    ShowLog(StringFormat("Device(%s) has no readable MAC address (%s)", row.DevName, row.MAC), 1);
  const std::string typeName = m_devList.GetModuleName(static_cast<uint16_t>(row.HWID));
  auto device =
      m_devList.AddDevice(row.DevName, row.ModelName, row.ConnStr, mac, nullptr, static_cast<uint8_t>(row.IsUseOPCGW),
                          static_cast<int8_t>(row.IsMIRRA), [&](CDEVICE& made) {
                            made.m_bRegistered = 1;
                            made.SetModel(static_cast<int16_t>(row.HWID));
                            made.SetTypeName(typeName);
                            made.SetSlotCount(static_cast<int16_t>(row.SlotCnt));
                            made.SetChannelCount(static_cast<uint16_t>(row.SlotChannelCnt));
                            made.m_nProtocolVer = static_cast<uint32_t>(row.ProtocolVer);
                            // The list gives another one when it is not a writer id or
                            // another device has it.
                            if (row.WriterId > 0 && row.WriterId <= 0xFFFF)
                              made.SetWriterId(static_cast<uint16_t>(row.WriterId));
                          });
  if (!device) return nullptr;
  const int port = row.IsUseOPCGW != 0 ? gMasterPort.load() : row.Port;
  if (IDeviceListWindow* window = m_devList.GetMainForm()) device->m_pTreeView = window->GetTreeView();
  device->Start(row.ConnStr, port, kLoadedHeartbeat, static_cast<uint8_t>(row.Sampling),
                static_cast<uint8_t>(row.Simulate), static_cast<uint16_t>(row.Refresh), row.Timeout);
  device->SetName(row.DevName);
  device->m_nQuality = 0;
  ShowLog(StringFormat("Create a device(%s:%s) from the configuration file", row.DevName, row.ConnStr), 1);
  device->ConfigureFromRow(row);
  device->CreatePluginDevice();
  device->SetOnline(0, 1, 1, LearnedNow());
  // The host's zone until the device tells its own.
  device->m_nTimeZone = clock.timeZoneIndex;
  device->SetDeviceTime(clock.nowUtc, LearnedNow(), false);
  std::lock_guard lock(m_loadingMutex);
  m_loading[device.get()] = device;
  return device.get();
}

CNODE* CConfigTreeAdapter::CreateGroupFromRow(CNODE* parent, const GroupStruct& row) {
  if (parent == nullptr) return nullptr;
  CGROUP* group = parent->AddGroup(row.GrpName, row.ModelName, row.SlotIndex, row.SlotID);
  if (CDEVICE* device = CDEVICE::Of(parent)) device->ConfigureGroupFromRow(*group, row);
  return group;
}

bool CConfigTreeAdapter::CreateTagFromRow(CNODE* node, const TagStruct& stored, const ConfigLoadClock& clock) {
  if (node == nullptr) return false;
  CDEVICE* device = CDEVICE::Of(node);
  TagStruct row = stored;
  CTAG* tag = CTAG::Create(node, device, row.DataType, m_pItemMap);
  if (device != nullptr) device->ConfigureTagFromRow(row);
  tag->m_nSlotNo = row.SlotNo;
  if (!tag->CreateOpcItem(row.TagName, row.Description, row.Unit, row.AccessRight, row.ChIndex, row.ChIOIndex,
                          row.TagID)) {
    node->DeleteTagItem(tag);
    ShowLog(StringFormat("Total tags surpassed.(%s:%s)", device != nullptr ? device->GetName().c_str() : "",
                         device != nullptr ? device->GetConnStr().c_str() : ""),
            1);
    return false;
  }
  tag->m_nTagID = static_cast<int16_t>(row.TagID);
  tag->SetTimeZone(clock.biasMinutes);
  tag->m_bIsScaled = static_cast<uint8_t>(row.IsScaled);
  tag->SetChannelType(row.ChMode, false, 0);
  tag->m_nSlotNo = row.SlotNo;
  tag->m_bActiveTag = static_cast<uint8_t>(row.ActiveTag);
  if (row.Quality != -1 && row.Quality != kQualityNone) tag->SetQuality(row.Quality, tag->ItemClockNow());
  VARIANT zero;
  VariantInit(&zero);
  DataTypeToVariantType(row.DataType, zero);
  FILETIME stamp{0, 0};
  platform::SystemTimeToFileTime(clock.nowUtc, stamp);
  tag->SetRawAndValue(0, zero, stamp, kLearnedNever);
  VariantClear(&zero);
  return true;
}

void CConfigTreeAdapter::FinishDevice(CNODE* node, const DeviceStruct& row) {
  std::shared_ptr<CDEVICE> device;
  {
    std::lock_guard lock(m_loadingMutex);
    auto it = m_loading.find(node);
    if (it == m_loading.end()) return;
    device = std::move(it->second);
    m_loading.erase(it);
  }
  device->m_bConfigured = 1;
  device->m_bActive = static_cast<uint8_t>(row.Active);
}

// ---------------------------------------------------------------------------
// Loader and import threads

size_t CConfigTreeAdapter::DeviceCount() { return m_devList.GetDeviceCount(); }

void CConfigTreeAdapter::ClearStopping() { m_devList.m_bStopping = 0; }

void CConfigTreeAdapter::RedrawTree() {
  if (onRedrawTree) platform::RunOnMainThread(onRedrawTree);
}

void CConfigTreeAdapter::TreeLoaded(bool rebuildView) {
  {
    std::lock_guard lock(m_devList.GetTreeMutex());
    m_devList.RebuildNameLists();
  }
  // Not under the tree mutex: the main thread takes it too, and this waits
  // for the main thread.
  if (rebuildView && onRebuildView) platform::RunOnMainThread(onRebuildView);
  m_devList.SetTreeChanged();
}

void CConfigTreeAdapter::StartupLoadEnded() {
  if (onStartupLoadEnded) onStartupLoadEnded();
}

// ---------------------------------------------------------------------------
// Auto Save

bool CConfigTreeAdapter::SaveDeviceRows(CDEVICE& device) {
  if (m_pDM == nullptr) return false;
  std::lock_guard lock(m_dbMutex);
  OneDeviceSource source(*this, device);
  CDBCONTROL db(m_pDM, &source, nullptr, HomeFile(kConfigFile), CDBCONTROL::MODE_DEVICE);
  return db.IsOpened() && db.SaveDevice(&device);
}

bool CConfigTreeAdapter::DeleteDeviceRows(CDEVICE& device) {
  if (m_pDM == nullptr) return false;
  std::lock_guard lock(m_dbMutex);
  OneDeviceSource source(*this, device);
  CDBCONTROL db(m_pDM, &source, nullptr, HomeFile(kConfigFile), CDBCONTROL::MODE_DEVICE);
  return db.IsOpened() && db.DeleteDevice(&device);
}
