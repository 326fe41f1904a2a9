#include "devices/IODevList.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <unordered_map>

#include "activetag/ActiveTagFields.h"
#include "activetag/SocketMsg.h"
#include "activetag/TagOpcWork.h"
#include "base/Globals.h"
#include "base/Log.h"
#include "base/SharedDefs.h"
#include "devices/Device.h"
#include "devices/DeviceRtu.h"
#include "devices/DeviceSeries.h"
#include "devices/NewDeviceThread.h"
#include "platform/IniFile.h"
#include "platform/StringUtil.h"

namespace {

constexpr const char* kIniFile = "CORVELOPC.ini";
constexpr const char* kModuleSection = "MODULE";

// Tree pictures of the list's own entries.
constexpr int kRootIcon = 1;
constexpr int kConnectionWithDotIcon = 2;
constexpr int kConnectionIcon = 3;
constexpr int kTypeIcon = 15;

template <size_t N>
void CopyCut(char (&field)[N], const std::string& text) {
  size_t n = std::min(text.size(), N - 1);
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

bool ParseHexWord(const std::string& text, uint16_t& out) {
  std::string t = platform::Trim(text);
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t.erase(0, 2);
  if (t.empty() || t.size() > 4) return false;
  unsigned value = 0;
  for (char c : t) {
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return false;
    value = value * 16 + static_cast<unsigned>(digit);
  }
  out = static_cast<uint16_t>(value);
  return true;
}

bool ParseDecimal(const std::string& text, int& out) {
  std::string t = platform::Trim(text);
  if (t.empty()) return false;
  size_t i = t[0] == '-' || t[0] == '+' ? 1 : 0;
  if (i == t.size() || t.size() - i > 9) return false;
  for (size_t k = i; k < t.size(); ++k)
    if (t[k] < '0' || t[k] > '9') return false;
  out = std::stoi(t);
  return true;
}

}  // namespace

CIODEVLIST::CIODEVLIST(IDeviceListWindow* mainForm, const std::string& name)
    : CNODEBASE(nullptr, name, NODE_KIND_ROOT), m_pMainForm(mainForm) {
  LoadModuleTable();
  RegisterBuiltInSeries(*this);
  m_pNewDeviceThread = std::make_unique<COBJDEVLSTThread>(this);
  m_pNewDeviceThread->Start();
}

CIODEVLIST::~CIODEVLIST() {
  m_pNewDeviceThread->Stop("~CIODEVLIST wait fail");
  m_pNewDeviceThread.reset();
  {
    std::lock_guard lock(m_hListMutex);
    m_lstModules.clear();
  }
  m_bStopping = 1;
  // Every worker is asked first, so that they all wind down together.
  std::vector<std::shared_ptr<CDEVICE>> devices = GetDevices();
  for (auto& device : devices) {
    device->TerminateWorker();
    device->WakeWorker();
  }
  for (auto& device : devices) {
    auto taken = TakeDevice(device.get());
    if (taken) ReleaseDevice(std::move(taken));
  }
  devices.clear();
  std::lock_guard lock(m_hListMutex);
  m_mapDeviceSockets.clear();
}

void CIODEVLIST::LogSystem(const std::string& text) {
  if (gEnableSystemLog.load() != 0) CLog::ShowLog(text);
}

// ---------------------------------------------------------------------------
// Module table

void CIODEVLIST::LoadModuleTable() {
  platform::IniFile ini(HomeFile(kIniFile));
  std::vector<ModuleEntry> rows;
  for (const auto& [key, section] : ini.SectionValues(kModuleSection)) {
    int code = 0;
    if (!ParseDecimal(key, code) || code < 0 || code > 255) {
      CLog::ShowLog(StringFormat("[MODULE] line %s=%s skipped: the type code is not a number 0..255", key.c_str(),
                                 section.c_str()),
                    1);
      continue;
    }
    if (ini.SectionValues(section).empty()) continue;
    ModuleEntry row{};
    row.typeCode = static_cast<uint8_t>(code);
    CopyCut(row.section, section);
    // A length that is no number makes the plain messages of this code
    // unreadable (-1), rather than cut at a guessed length.
    const std::string length = ini.ReadString(section, "DataLength", "");
    if (!ParseDecimal(length, row.DataLength) || row.DataLength <= 0) {
      CLog::ShowLog(StringFormat("[%s] DataLength=%s is not a message length", section.c_str(), length.c_str()), 1);
      row.DataLength = -1;
    }
    const std::string hwid = ini.ReadString(section, "HWID", "");
    if (!ParseHexWord(hwid, row.HWID)) {
      CLog::ShowLog(StringFormat("[%s] HWID=%s is not a hexadecimal product id", section.c_str(), hwid.c_str()), 1);
      row.HWID = 0;
    }
    CopyCut(row.Name, ini.ReadString(section, "Name", ""));
    rows.push_back(row);
  }
  std::lock_guard lock(m_hListMutex);
  m_lstModules.insert(m_lstModules.end(), rows.begin(), rows.end());
}

int CIODEVLIST::GetModuleDataLength(uint8_t typeCode) {
  std::lock_guard lock(m_hListMutex);
  for (const auto& row : m_lstModules)
    if (row.typeCode == typeCode) return row.DataLength;
  return -1;
}

std::string CIODEVLIST::GetModuleByCode(uint8_t typeCode, uint16_t& hwid) {
  std::lock_guard lock(m_hListMutex);
  for (const auto& row : m_lstModules)
    if (row.typeCode == typeCode) {
      hwid = row.HWID;
      return row.section;
    }
  return std::string();
}

std::string CIODEVLIST::GetModuleSection(uint16_t hwid) {
  std::lock_guard lock(m_hListMutex);
  for (const auto& row : m_lstModules)
    if (row.HWID == hwid) return row.section;
  return std::string();
}

std::string CIODEVLIST::GetModuleName(uint16_t hwid) {
  std::lock_guard lock(m_hListMutex);
  for (const auto& row : m_lstModules)
    if (row.HWID == hwid) return row.Name;
  return std::string();
}

std::vector<ModuleEntry> CIODEVLIST::GetModules() {
  std::lock_guard lock(m_hListMutex);
  return m_lstModules;
}

// ---------------------------------------------------------------------------
// Factory and devices

void CIODEVLIST::RegisterSeries(int8_t series, DeviceMaker maker) {
  std::lock_guard lock(m_hListMutex);
  m_mapMakers[series] = std::move(maker);
}

bool CIODEVLIST::IsSeriesRegistered(int8_t series) {
  std::lock_guard lock(m_hListMutex);
  return m_mapMakers.count(series) != 0;
}

std::shared_ptr<CDEVICE> CIODEVLIST::AddDevice(const std::string& name, const std::string& modelName,
                                               const std::string& connText, const uint8_t* mac, CSOCKETMSG* connection,
                                               uint8_t useOpcGw, int8_t series,
                                               const std::function<void(CDEVICE&)>& prepare) {
  DeviceMaker maker;
  {
    std::lock_guard lock(m_hListMutex);
    auto it = m_mapMakers.find(series);
    if (it != m_mapMakers.end()) maker = it->second;
  }
  if (!maker) {
    CLog::ShowLog(StringFormat("Device(%s:%s) not created: devices of series %d are not supported", name.c_str(),
                               connText.c_str(), series),
                  1);
    return nullptr;
  }
  std::shared_ptr<CDEVICE> device;
  try {
    device = maker(this, name, modelName, useOpcGw, series);
  } catch (const std::exception& e) {
    CLog::ShowLog(StringFormat("Device(%s:%s) not created: %s", name.c_str(), connText.c_str(), e.what()), 1);
  }
  if (!device) return nullptr;
  device->SetConnStr(connText);
  if (mac != nullptr) device->SetMac(mac);
  if (prepare) prepare(*device);
  {
    std::lock_guard lock(m_hListMutex);
    device->SetWriterId(UniqueWriterId(device->GetWriterId()));
    m_mapDeviceSockets[device.get()] = connection;
    m_lstDevices.push_back(device);
  }
  RebuildNameLists();
  return device;
}

uint16_t CIODEVLIST::UniqueWriterId(uint16_t wanted) {
  std::vector<bool> taken(0x10000, false);
  for (const auto& listed : m_lstDevices) taken[listed->GetWriterId()] = true;
  uint16_t id = 0;
  if (wanted != 0 && !taken[wanted]) {
    id = wanted;
  } else if (m_wHighestWriterId < 0xFFFF) {
    // One above any given so far, so that a deleted device's id does not
    // name another device in the same run.
    id = static_cast<uint16_t>(m_wHighestWriterId + 1);
  } else {
    for (uint32_t free = 1; free <= 0xFFFF && id == 0; ++free)
      if (!taken[free]) id = static_cast<uint16_t>(free);
  }
  m_wHighestWriterId = std::max(m_wHighestWriterId, id);
  return id;
}

std::shared_ptr<CDEVICE> CIODEVLIST::GetDevice(int index) {
  std::lock_guard lock(m_hListMutex);
  if (index < 0 || index >= static_cast<int>(m_lstDevices.size())) return nullptr;
  return m_lstDevices[index];
}

int CIODEVLIST::IndexOfDevice(const CDEVICE* device) {
  std::lock_guard lock(m_hListMutex);
  for (size_t i = 0; i < m_lstDevices.size(); ++i)
    if (m_lstDevices[i].get() == device) return static_cast<int>(i);
  return -1;
}

size_t CIODEVLIST::GetDeviceCount() {
  std::lock_guard lock(m_hListMutex);
  return m_lstDevices.size();
}

std::vector<std::shared_ptr<CDEVICE>> CIODEVLIST::GetDevices() {
  std::lock_guard lock(m_hListMutex);
  return m_lstDevices;
}

std::shared_ptr<CDEVICE> CIODEVLIST::FindDeviceByName(const std::string& fullName) {
  std::lock_guard lock(m_hListMutex);
  for (auto& device : m_lstDevices)
    if (device->GetFullName() == fullName) return device;
  return nullptr;
}

std::shared_ptr<CDeviceNode> CIODEVLIST::FindDeviceNode(const std::string& fullName) {
  return FindDeviceByName(fullName);
}

std::shared_ptr<CDEVICE> CIODEVLIST::FindDeviceByMac(const uint8_t mac[6]) {
  std::lock_guard lock(m_hListMutex);
  for (auto& device : m_lstDevices)
    if (device->MacEquals(mac)) return device;
  return nullptr;
}

std::shared_ptr<CDEVICE> CIODEVLIST::FindDeviceBySocket(CSOCKETMSG* connection) {
  if (connection == nullptr) return nullptr;
  std::lock_guard lock(m_hListMutex);
  for (auto& device : m_lstDevices) {
    auto it = m_mapDeviceSockets.find(device.get());
    if (it != m_mapDeviceSockets.end() && it->second == connection) {
      DebugPrint("[CIODEVLIST::FindDeviceBySocket] end - Find the device");
      return device;
    }
  }
  return nullptr;
}

CSOCKETMSG* CIODEVLIST::FindSocketByDevice(const CDEVICE* device) {
  std::lock_guard lock(m_hListMutex);
  auto it = m_mapDeviceSockets.find(const_cast<CDEVICE*>(device));
  return it != m_mapDeviceSockets.end() ? it->second : nullptr;
}

HRESULT CIODEVLIST::AttachSocket(CDEVICE* device, CSOCKETMSG* connection) {
  CSOCKETMSG* old;
  {
    std::lock_guard lock(m_hListMutex);
    auto it = m_mapDeviceSockets.find(device);
    if (it == m_mapDeviceSockets.end()) return E_FAIL;
    old = it->second;
    it->second = connection;
  }
  if (old != nullptr && old != connection) {
    LogSystem(StringFormat("Device(%s) is exist.The previous socket connection will be disconnected",
                           device->GetName().c_str()));
    try {
      old->DisconnectSocket();
    } catch (...) {
      // The old connection is being replaced either way.
    }
  }
  return S_OK;
}

void CIODEVLIST::BindConnection(CDEVICE* device, CSOCKETMSG* connection) { AttachSocket(device, connection); }

void CIODEVLIST::DisconnectDevice(CDEVICE* device) {
  CSOCKETMSG* connection = FindSocketByDevice(device);
  if (connection == nullptr) return;
  connection->DisconnectSocket();
  device->SetOnline(0, 1, 1, LearnedNow());
}

std::shared_ptr<CDEVICE> CIODEVLIST::TakeDevice(const CDEVICE* device) {
  std::lock_guard lock(m_hListMutex);
  auto it = std::find_if(m_lstDevices.begin(), m_lstDevices.end(),
                         [device](const auto& listed) { return listed.get() == device; });
  if (it == m_lstDevices.end()) return nullptr;
  std::shared_ptr<CDEVICE> taken = std::move(*it);
  m_lstDevices.erase(it);
  m_mapDeviceSockets.erase(taken.get());
  return taken;
}

void CIODEVLIST::ReleaseDevice(std::shared_ptr<CDEVICE> device) {
  // Everything that may wait or reach other threads happens here, on the
  // deleting thread: a callback that still holds the device only frees memory.
  device->Teardown();
  device.reset();
}

bool CIODEVLIST::DeleteDeviceAt(int index) {
  std::shared_ptr<CDEVICE> device = GetDevice(index);
  return device && DeleteDevice(device.get());
}

bool CIODEVLIST::DeleteDevice(CDEVICE* device) {
  if (device == nullptr || IndexOfDevice(device) < 0) return false;
  device->m_bActive = 0;
  std::shared_ptr<CDEVICE> taken = TakeDevice(device);
  if (!taken) return false;
  ReleaseDevice(std::move(taken));
  RebuildNameLists();
  return true;
}

// ---------------------------------------------------------------------------
// Names and tree

void CIODEVLIST::RebuildNameLists() {
  RebuildConnectionNames();
  RebuildTypeNames();
}

void CIODEVLIST::RebuildConnectionNames() {
  std::lock_guard lock(m_hListMutex);
  m_lstConnNames.clear();
  for (auto& device : m_lstDevices)
    if (device->m_pParent == this && device->m_bActive.load() != 0) m_lstConnNames.insert(device->GetConnStr());
}

void CIODEVLIST::RebuildTypeNames() {
  std::lock_guard lock(m_hListMutex);
  m_lstTypeNames.clear();
  for (auto& device : m_lstDevices)
    if (device->m_pParent == this && device->m_bActive.load() != 0) m_lstTypeNames.insert(device->GetTypeName());
}

std::vector<std::string> CIODEVLIST::GetConnectionNames() {
  std::lock_guard lock(m_hListMutex);
  return {m_lstConnNames.begin(), m_lstConnNames.end()};
}

std::vector<std::string> CIODEVLIST::GetTypeNames() {
  std::lock_guard lock(m_hListMutex);
  return {m_lstTypeNames.begin(), m_lstTypeNames.end()};
}

TreeItemHandle CIODEVLIST::BuildDeviceTree(int order, ITreeView* treeView, TreeItemHandle parent) {
  if (treeView == nullptr) return nullptr;
  TreeItemHandle root = treeView->AddItem(parent, GetName(), kRootIcon, kRootIcon, this);
  if (order != TREE_ORDER_BY_CONNECTION && order != TREE_ORDER_BY_TYPE) return root;
  const bool byType = order == TREE_ORDER_BY_TYPE;
  const std::vector<std::string> headings = byType ? GetTypeNames() : GetConnectionNames();
  // Each device's heading is read once (the window redraws the tree of a
  // whole fleet while devices come and go); list order within a heading.
  const std::vector<std::shared_ptr<CDEVICE>> devices = GetDevices();
  std::unordered_map<std::string, std::vector<CDEVICE*>> byHeading;
  for (const auto& device : devices)
    if (device->m_bConfigured.load() != 0)
      byHeading[byType ? device->GetTypeName() : device->GetConnStr()].push_back(device.get());
  for (const std::string& heading : headings) {
    int icon = byType ? kTypeIcon : heading.find('.') != std::string::npos ? kConnectionWithDotIcon : kConnectionIcon;
    TreeItemHandle item = treeView->AddItem(root, heading, icon, icon, nullptr);
    auto found = byHeading.find(heading);
    if (found == byHeading.end()) continue;
    for (CDEVICE* device : found->second) device->BuildTreeNode(treeView, item, order);
  }
  return root;
}

void CIODEVLIST::SetTreeChanged() {
  std::lock_guard lock(m_hTreeMutex);
  m_bTreeChanged = true;
}

bool CIODEVLIST::TakeTreeChanged() {
  std::lock_guard lock(m_hTreeMutex);
  bool changed = m_bTreeChanged;
  m_bTreeChanged = false;
  return changed;
}

void CIODEVLIST::CountMessage() { ++m_nMsgCount; }
unsigned CIODEVLIST::GetMsgCount() { return m_nMsgCount.load(); }

// ---------------------------------------------------------------------------
// Dispatcher

bool CIODEVLIST::OnTCPStream(ActiveTagMessage message, int kind, CSOCKETMSG* connection) {
  try {
    switch (kind) {
      case kFramingDac:
      case kFramingDacV4:
        return OnType12Msg(std::move(message), kind, connection);
      case kFramingNameTag:
        return OnRtuMsg(std::move(message), connection);
      default:
        return OnType10Or11Msg(std::move(message), kind, connection);
    }
  } catch (const std::exception& e) {
    CLog::ShowLog(StringFormat("OnTCPStream Exception:%s", e.what()));
    return false;
  }
}

std::shared_ptr<IGatewaySlave> CIODEVLIST::FindSlaveDeviceByMac(const uint8_t mac[6]) {
  return m_pMainForm != nullptr ? m_pMainForm->FindSlaveDeviceByMac(mac) : nullptr;
}

void CIODEVLIST::LinkSlave(const std::shared_ptr<CDEVICE>& device, const std::shared_ptr<IGatewaySlave>& slave) {
  slave->SetDevice(device.get());
  slave->RegisterModel(static_cast<uint16_t>(device->m_nHWID));
  device->SetSlaveDevice(slave);
}

bool CIODEVLIST::OnType10Or11Msg(ActiveTagMessage message, int kind, CSOCKETMSG* connection) {
  const std::string peer = connection != nullptr ? connection->GetPeerAddress() : std::string();
  ActiveTagRouting fields{};
  if ((kind != kFramingPlain && kind != kFramingFF) || !ReadActiveTagRouting(message, kind, fields)) {
    LogSystem(StringFormat("(%s)Active tag message format error.", peer.c_str()));
    return false;
  }
  const bool needsSlave = NeedsGatewaySlave(kind, fields.typeCode);
  std::shared_ptr<IGatewaySlave> slave;
  if (needsSlave) {
    slave = FindSlaveDeviceByMac(fields.mac);
    if (!slave) return OnSlaveNotReady(std::move(message), kind, connection, fields, peer);
  }
  std::shared_ptr<CDEVICE> device = FindDeviceByMac(fields.mac);
  if (device && device->m_bRegistered.load() != 0) {
    BindConnection(device.get(), connection);
    if (device->m_nProtocolVer.load() <= PROTOCOL_FF) {
      LogSystem(StringFormat("(%s)Msg for exist device", peer.c_str()));
      if (slave && (fields.msgType == kMsgPowerOn || fields.msgType == kMsgUpdateConfig)) LinkSlave(device, slave);
      device->OnReceive(std::move(message), fields.protocolWord);
      return true;
    }
    // It spoke a "DAC?" framing before: it is built anew from this family.
    DeleteDevice(device.get());
    SetTreeChanged();
  }
  LogNewDeviceMsg(peer, fields.msgType);
  QueueNewDevice(std::move(message), connection, kind, fields.protocolWord);
  return true;
}

bool CIODEVLIST::OnType12Msg(ActiveTagMessage message, int kind, CSOCKETMSG* connection) {
  const std::string peer = connection != nullptr ? connection->GetPeerAddress() : std::string();
  ActiveTagRouting fields{};
  if (!ReadActiveTagRouting(message, kind, fields)) {
    LogSystem(StringFormat("(%s)Active tag message format error.", peer.c_str()));
    return false;
  }
  std::shared_ptr<IGatewaySlave> slave = FindSlaveDeviceByMac(fields.mac);
  if (!slave) return OnSlaveNotReady(std::move(message), kind, connection, fields, peer);
  std::shared_ptr<CDEVICE> device = FindDeviceByMac(fields.mac);
  if (device && device->m_bRegistered.load() != 0) {
    const uint32_t protocol = device->m_nProtocolVer.load();
    if (protocol >= PROTOCOL_DAC) {
      // A name-tag device keeps its own connection: this frame is not its
      // protocol and must not take the device over.
      if (protocol < PROTOCOL_NAME_TAG) BindConnection(device.get(), connection);
      LogSystem(StringFormat("(%s)Msg for exist devcice", peer.c_str()));
      if (fields.msgType == kMsgPowerOn || fields.msgType == kMsgUpdateConfig) LinkSlave(device, slave);
      device->OnReceive(std::move(message), fields.protocolWord);
      return true;
    }
    // It spoke the plain or 0xFF framing before: it is built anew.
    BindConnection(device.get(), connection);
    DeleteDevice(device.get());
    SetTreeChanged();
  }
  LogNewDeviceMsg(peer, fields.msgType);
  QueueNewDevice(std::move(message), connection, kind, fields.protocolWord);
  return true;
}

bool CIODEVLIST::OnRtuMsg(ActiveTagMessage message, CSOCKETMSG* connection) {
  const std::string peer = connection != nullptr ? connection->GetPeerAddress() : std::string();
  std::shared_ptr<CDEVICE> device = FindDeviceBySocket(connection);
  if (!device) {
    if (m_pNameTagHandler == nullptr) {
      CLog::ShowLog(StringFormat("(%s)Name-tag message refused: the name-tag protocol is not supported by this version",
                                 peer.c_str()));
      return false;
    }
    return m_pNameTagHandler->ExecuteRtuCommand(this, connection, std::move(message)) >= 0;
  }
  if (device->m_nProtocolVer.load() == PROTOCOL_NAME_TAG) {
    if (m_pNameTagHandler == nullptr) {
      CLog::ShowLog(StringFormat("(%s)Name-tag message refused: the name-tag protocol is not supported by this version",
                                 peer.c_str()));
      return false;
    }
    m_pNameTagHandler->QueueMessage(device, std::move(message));
    return true;
  }
  // The connection belongs to a device of another protocol.
  DeleteDevice(device.get());
  return false;
}

bool CIODEVLIST::OnSlaveNotReady(ActiveTagMessage message, int kind, CSOCKETMSG* connection,
                                 const ActiveTagRouting& fields, const std::string& peer) {
  // A cellular unit's registration on the gateway slave port and its
  // messages here come over two connections, in either order: a unit not
  // built yet keeps its configuration waiting for the registration, and its
  // other messages meanwhile are dropped as those of any unknown device,
  // without closing the connection its configuration waits on.
  std::shared_ptr<CDEVICE> device = FindDeviceByMac(fields.mac);
  if (m_pNewDeviceThread && !(device && device->m_bRegistered.load() != 0)) {
    if (fields.msgType == kMsgUpdateConfig) {
      LogNewDeviceMsg(peer, fields.msgType);
      LogSystem(StringFormat("(%s)Configuration of %s waits up to %d ms for its gateway slave connection", peer.c_str(),
                             MacToText(fields.mac).c_str(), static_cast<int>(COBJDEVLSTThread::SlaveWait().count())));
      QueueNewDevice(std::move(message), connection, kind, fields.protocolWord, true);
      return true;
    }
    if (m_pNewDeviceThread->IsWaitingForSlave(fields.mac)) {
      LogNewDeviceMsg(peer, fields.msgType);
      QueueNewDevice(std::move(message), connection, kind, fields.protocolWord);
      return true;
    }
  }
  LogSystem("Slave Device not ready : " + MacToText(fields.mac));
  return false;
}

void CIODEVLIST::QueueNewDevice(ActiveTagMessage message, CSOCKETMSG* connection, int kind, uint32_t protocolWord,
                                bool waitForSlave) {
  try {
    if (!m_pNewDeviceThread) return;
    // Only a configuration message can make a device: anything else of an
    // unknown device goes at once, so that it neither takes a place in the
    // queue nor costs the worker its pause.
    if (!COBJDEVLSTThread::IsConfigMessage(message, kind)) {
      m_pNewDeviceThread->CountDropped(COBJDEVLSTThread::DROP_NOT_CONFIG);
      m_pNewDeviceThread->ReportDrops();
      return;
    }
    COBJDEVLSTThread::QueueResult result;
    {
      std::lock_guard lock(m_hQueueMutex);
      result = m_pNewDeviceThread->QueueNewDeviceMsg(std::move(message), connection, kind, protocolWord, waitForSlave);
    }
    if (result != COBJDEVLSTThread::QueueResult::kQueued) m_pNewDeviceThread->ReportDrops();
    m_hNewDeviceEvent.Set();
  } catch (...) {
    // A message that cannot be queued is lost like any dropped one.
  }
}

void CIODEVLIST::LogNewDeviceMsg(const std::string& peer, uint8_t msgType) {
  if (msgType == kMsgUpdateConfig)
    LogSystem(StringFormat("(%s)Msg for new device", peer.c_str()));
  else
    LogSystem(StringFormat("(%s)Msg for new device dropped: message type %u is not a configuration message",
                           peer.c_str(), msgType));
}

void CIODEVLIST::DropSocketMessages(CSOCKETMSG* connection) {
  try {
    if (m_pNewDeviceThread) m_pNewDeviceThread->DisconnectAndRemoveCmd(connection);
  } catch (...) {
    // The connection goes either way.
  }
}

void CIODEVLIST::DetachSocket(CSOCKETMSG* connection) {
  if (connection == nullptr) return;
  std::shared_ptr<CDEVICE> device;
  {
    std::lock_guard lock(m_hListMutex);
    for (auto& listed : m_lstDevices) {
      auto it = m_mapDeviceSockets.find(listed.get());
      if (it == m_mapDeviceSockets.end() || it->second != connection) continue;
      it->second = nullptr;
      device = listed;
      break;
    }
  }
  if (!device) return;
  // Requests waiting for an answer on this connection fail now.
  if (auto* rtu = dynamic_cast<CDEVICERTU*>(device.get())) rtu->ConnectionLost();
  device->SetOnline(0, 1, 1, LearnedNow());
}
