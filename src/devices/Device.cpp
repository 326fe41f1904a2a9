#include "devices/Device.h"

#include <cmath>
#include <cstring>
#include <exception>
#include <optional>

#include "base/Globals.h"
#include "devices/IODevList.h"
#include "base/Log.h"
#include "devices/PluginLibrary.h"
#include "base/SharedDefs.h"
#include "tree/Group.h"
#include "tree/Tag.h"
#include "platform/HomeFolder.h"
#include "platform/TimeUtil.h"

namespace {

constexpr const char* kIniFile = "CORVELOPC.ini";
constexpr const char* kLoopback = "127.0.0.1";

void LogDebugView(const std::string& text) {
  if (gDebugView.load() != 0) CLog::ShowLog(text, 0);
}

// A time the calendar knows (what the shift to UTC can work on).
bool IsValidTime(const SYSTEMTIME& st) {
  FILETIME ft;
  return platform::SystemTimeToFileTime(st, ft);
}

}  // namespace

CDEVICE::CDEVICE(CNODEBASE* owner, const std::string& name, const std::string& modelName, uint8_t useOpcGw,
                 int8_t series)
    : CDeviceNode(owner, name, modelName, series),
      m_bUseOPCGW(useOpcGw),
      m_pDevList(dynamic_cast<CIODEVLIST*>(owner)) {}

CDEVICE::~CDEVICE() {
  // The derived part is gone: nothing virtual may run now, so the rows stay
  // (a device dropped through its list was torn down before).
  if (!m_bTornDown.exchange(true)) {
    StopWorker();
    DisconnectAndRemove();
    auto slave = GetSlaveDevice();
    if (slave && slave->IsLinkedTo(this)) slave->SetDevice(nullptr);
  }
}

void CDEVICE::Teardown() {
  if (m_bTornDown.exchange(true)) return;
  m_bActive = 0;
  StopWorker();
  DisconnectAndRemove();
  std::shared_ptr<IGatewaySlave> slave;
  {
    std::lock_guard lock(m_slaveMutex);
    slave.swap(m_pSlaveDevice);
  }
  if (slave && slave->IsLinkedTo(this)) slave->SetDevice(nullptr);
  DeleteDeviceFromDb();
  DeleteAllChildren();
  std::lock_guard lock(m_pluginMutex);
  m_hDll.reset();
  m_pfnRaw2Value = nullptr;
}

// ---------------------------------------------------------------------------
// Series operations with a base body

void CDEVICE::SetModel(int16_t productId) { m_nHWID = productId; }

int CDEVICE::GetSlotServerName(uint8_t /*slot*/, std::string& out, int /*handle*/) {
  if (gTestMode.load() == 0) out.clear();
  return 0;
}

int CDEVICE::GetSlotCount() { return 0; }
void CDEVICE::SetSlotCount(int16_t /*count*/) {}
int CDEVICE::InitSlot(int /*handle*/) { return 0; }
int CDEVICE::InitSlotV2(int /*handle*/) { return 0; }

bool CDEVICE::UpdateStatus(uint8_t /*version*/, QUILLON_TAG_SETTING* /*setting*/, FILETIME* /*time*/,
                           LearnedAt /*readAt*/, uint8_t* /*changed*/) {
  return false;
}

int CDEVICE::UpdateConfig(uint8_t /*msgType*/, int /*heartbeatInterval*/, DEV_OPCSLOTPARDO* /*slots*/,
                          SYSTEMTIME* /*time*/, LearnedAt /*readAt*/, std::recursive_mutex* /*treeMutex*/,
                          uint8_t* /*changed*/) {
  return 0;
}

void CDEVICE::ConfigureFromRow(const DeviceStruct& /*row*/) {}
void CDEVICE::ConfigureGroupFromRow(CGROUP& /*group*/, const GroupStruct& /*row*/) {}
void CDEVICE::ConfigureTagFromRow(TagStruct& /*row*/) {}

std::string CDEVICE::GetAliasName(int /*first*/, int /*second*/) { return std::string(); }

void CDEVICE::GetSlotColumns(int /*slotIndex*/, int& slotType, int& enChNumber, int& chLocked) {
  slotType = enChNumber = chLocked = 0;
}

HRESULT CDEVICE::WriteNameTagValue(CTAG& /*tag*/, const VARIANT& /*value*/, FILETIME& /*deviceTime*/,
                                   LearnedAt& /*sentAt*/) {
  return E_FAIL;
}
HRESULT CDEVICE::ReadNameTagValue(CTAG& /*tag*/, VARIANT& /*answer*/, FILETIME& /*deviceTime*/, LearnedAt& /*sentAt*/) {
  return E_FAIL;
}

// ---------------------------------------------------------------------------
// Plug-in binding

bool CDEVICE::BindPlugin(const std::string& section) {
  const std::string name = section.empty() ? m_strModelName : section;
  std::string dllFile;
  bool readFailed = false;
  bool counts = ReadModelSection(HomeFile(kIniFile), name, dllFile, readFailed);
  if (readFailed)
    CLog::ShowLog(
        StringFormat("Failed to read data from the ini file(%s:%s).", GetName().c_str(), GetConnStr().c_str()), 0);
  if (!counts) return false;
  std::string error;
  auto plugin = CPluginLibrary::Load(platform::JoinPath(platform::ProgramFolder(), dllFile), error);
  if (!plugin) {
    CLog::ShowLog(
        StringFormat("Failed to load the plug-in %s(%s). Device:%s", dllFile.c_str(), error.c_str(), GetName().c_str()),
        1);
    return false;
  }
  std::lock_guard lock(m_pluginMutex);
  m_hDll = std::move(plugin);
  m_pfnRaw2Value = m_hDll->Get<PFN_DEV_Raw2Value>("DEV_Raw2Value");
  return true;
}

bool CDEVICE::HasPlugin() const {
  std::lock_guard lock(m_pluginMutex);
  return m_hDll != nullptr;
}

std::shared_ptr<CPluginLibrary> CDEVICE::GetPlugin() const {
  std::lock_guard lock(m_pluginMutex);
  return m_hDll;
}

int CDEVICE::MissingExport(CPluginLibrary& plugin, const char* name) {
  if (plugin.FirstMissingReport(name))
    CLog::ShowLog(
        StringFormat("The plug-in %s has no function %s. Device:%s", plugin.Path().c_str(), name, GetName().c_str()),
        1);
  return DEVRESULT_FUNCTION_NOT_SUPPORT;
}

void CDEVICE::LogDevResult(int code, const char* callName) {
  if (code == 0) return;
  CLog::ShowLog(StringFormat("%s(%s). Device:%s IP:%s", callName, ErrorCodeName(code).c_str(), GetName().c_str(),
                             GetConnStr().c_str()),
                0);
}

void CDEVICE::SetConnectedFlag(bool connected) {
  std::lock_guard lock(m_hConnectMutex);
  m_bConnectP = connected ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Own plug-in handle

bool CDEVICE::CreatePluginDevice() {
  std::lock_guard lock(m_hReconnectMutex);
  return CreatePluginDeviceWith(GetPlugin());
}

bool CDEVICE::CreatePluginDeviceWith(const std::shared_ptr<CPluginLibrary>& plugin) {
  if (gTestMode.load() != 0) return true;
  if (!plugin) return false;
  auto init = plugin->Get<PFN_DEV_Init>("DEV_Init");
  auto create = plugin->Get<PFN_DEV_Create>("DEV_Create");
  if (init == nullptr || create == nullptr) {
    MissingExport(*plugin, init == nullptr ? "DEV_Init" : "DEV_Create");
    return false;
  }
  int r = init();
  LogDevResult(r, "DEV_Init Error");
  if (r != 0) return false;
  // A second creation would leave the first connection behind in the plug-in.
  if (m_nHandle > 0) DisconnectAndRemoveWith(plugin);
  std::string ip = GetConnStr();
  if (m_bUseOPCGW != 0) {
    ip = kLoopback;
    m_nPort = gMasterPort.load();
  }
  int handle = m_nHandle;
  r = create(reinterpret_cast<DEV_HOSTCONTEXT>(this), ip.c_str(), static_cast<uint16_t>(m_nPort), m_bCreateArg,
             static_cast<uint32_t>(m_nTimeout), m_wRefresh, &handle);
  LogDevResult(r, "DEV_Create");
  if (r != 0) return false;
  m_nHandle = handle;
  SetConnectedFlag(false);
  if (m_bUseOPCGW != 0) {
    auto header = plugin->Get<PFN_DEV_SetHeaderData>("DEV_SetHeaderData");
    if (header == nullptr)
      MissingExport(*plugin, "DEV_SetHeaderData");
    else if (m_nHandle > 0)
      header(m_nHandle, m_MAC, 6);
  }
  return true;
}

int CDEVICE::EnsureConnected() {
  std::lock_guard lock(m_hReconnectMutex);
  return EnsureConnectedWith(GetPlugin());
}

int CDEVICE::EnsureConnectedWith(const std::shared_ptr<CPluginLibrary>& plugin) {
  if (gTestMode.load() != 0) {
    SetConnectedFlag(true);
    m_nQuality = static_cast<int16_t>(QUALITY_GOOD);
    return 0;
  }
  if (!plugin || m_nHandle <= 0) {
    SetConnectedFlag(false);
    return DEVRESULT_INVALID_DLL_HANDLE;
  }
  auto connect = plugin->Get<PFN_DEV_Connect>("DEV_Connect");
  auto disconnect = plugin->Get<PFN_DEV_Disconnect>("DEV_Disconnect");
  if (connect == nullptr || disconnect == nullptr) {
    SetConnectedFlag(false);
    return MissingExport(*plugin, connect == nullptr ? "DEV_Connect" : "DEV_Disconnect");
  }
  const int handle = m_nHandle;
  if (m_bConnectP.load() == 0) {
    int r = connect(handle);
    LogDevResult(r, "DEV_Connect");
    if (r != 0) disconnect(handle);
    SetConnectedFlag(r == 0);
    LogDebugView(StringFormat("DEV_Connect(m_bConnectP=false):message is '%s'.", ErrorCodeName(r).c_str()));
    return r;
  }
  auto check = plugin->Get<PFN_DEV_CheckConnect>("DEV_CheckConnect");
  if (check == nullptr) return MissingExport(*plugin, "DEV_CheckConnect");
  int r = check(handle);
  if (r != 0) {
    disconnect(handle);
    r = connect(handle);
    LogDevResult(r, "DEV_Connect");
    if (r != 0) disconnect(handle);
    SetConnectedFlag(r == 0);
  }
  LogDebugView(StringFormat("DEV_Connect:DEV_CheckConnect(m_bConnectP=true):message is '%s'.",
                            r == 0 ? "OK" : ErrorCodeName(r).c_str()));
  return r;
}

void CDEVICE::Disconnect() {
  std::lock_guard lock(m_hReconnectMutex);
  if (m_bConnectP.load() == 0) return;
  SetConnectedFlag(false);
  auto plugin = GetPlugin();
  if (!plugin || m_nHandle <= 0) return;
  auto disconnect = plugin->Get<PFN_DEV_Disconnect>("DEV_Disconnect");
  if (disconnect == nullptr)
    MissingExport(*plugin, "DEV_Disconnect");
  else
    disconnect(m_nHandle);
}

void CDEVICE::DisconnectAndRemove() {
  std::lock_guard lock(m_hReconnectMutex);
  DisconnectAndRemoveWith(GetPlugin());
}

void CDEVICE::DisconnectAndRemoveWith(const std::shared_ptr<CPluginLibrary>& plugin) {
  if (!plugin || m_nHandle <= 0) return;
  if (m_bConnectP.load() != 0) {
    auto disconnect = plugin->Get<PFN_DEV_Disconnect>("DEV_Disconnect");
    if (disconnect == nullptr)
      MissingExport(*plugin, "DEV_Disconnect");
    else
      disconnect(m_nHandle);
  }
  auto remove = plugin->Get<PFN_DEV_Remove>("DEV_Remove");
  if (remove == nullptr)
    MissingExport(*plugin, "DEV_Remove");
  else
    remove(m_nHandle);
  SetConnectedFlag(false);
  m_nHandle = 0;
}

// A guarded plug-in call whose code is logged under the export's name: on
// the device's own handle (handle 0) under the reconnect mutex, connected
// first, or on the given temporary handle. No value when the call could not
// be made (no plug-in, a missing export, no connection, no handle).
template <typename Pfn, typename... Args>
std::optional<int> CDEVICE::GuardedCall(const char* exportName, int handle, Args... args) {
  auto plugin = GetPlugin();
  if (!plugin) return std::nullopt;
  auto fn = plugin->Get<Pfn>(exportName);
  if (fn == nullptr) {
    MissingExport(*plugin, exportName);
    return std::nullopt;
  }
  std::unique_lock lock(m_hReconnectMutex, std::defer_lock);
  if (handle == 0) {
    lock.lock();
    if (EnsureConnectedWith(plugin) != 0) return std::nullopt;
    handle = m_nHandle;
  }
  if (handle < 1) return std::nullopt;
  int r = fn(handle, args...);
  LogDevResult(r, exportName);
  ReleaseConnection();
  return r;
}

bool CDEVICE::SetCreateTagOK(int handle) {
  if (gTestMode.load() != 0) {
    if (handle == 0) EnsureConnected();
    return true;
  }
  auto r = GuardedCall<PFN_DEV_SetCreateTagOK>("DEV_SetCreateTagOK", handle);
  return r && *r == 0;
}

void CDEVICE::SetConnectTimer(int ms, uint16_t flag) {
  m_nTimeout = ms;
  std::lock_guard lock(m_hReconnectMutex);
  auto plugin = GetPlugin();
  if (!plugin || m_nHandle <= 0) return;
  auto fn = plugin->Get<PFN_DEV_SetConnectTimer>("DEV_SetConnectTimer");
  if (fn == nullptr)
    MissingExport(*plugin, "DEV_SetConnectTimer");
  else
    fn(m_nHandle, static_cast<uint32_t>(ms), flag);
}

void CDEVICE::SetTCPPort(int port) {
  std::lock_guard lock(m_hReconnectMutex);
  auto plugin = GetPlugin();
  if (plugin && m_nHandle > 0) {
    auto fn = plugin->Get<PFN_DEV_SetTCPPort>("DEV_SetTCPPort");
    if (fn == nullptr)
      MissingExport(*plugin, "DEV_SetTCPPort");
    else
      fn(m_nHandle, static_cast<uint16_t>(port));
  }
  m_nPort = port;
}

int CDEVICE::GetServerName(std::string& out, int handle) {
  out.clear();
  if (gTestMode.load() != 0) return 0;
  auto plugin = GetPlugin();
  if (!plugin) return DEVRESULT_INVALID_DLL_HANDLE;
  auto fn = plugin->Get<PFN_DEV_GetServerName>("DEV_GetServerName");
  if (fn == nullptr) return MissingExport(*plugin, "DEV_GetServerName");
  // The plug-in fills 60 bytes; the extra one keeps the text terminated.
  char buffer[61] = {};
  int r;
  if (handle == 0) {
    std::lock_guard lock(m_hReconnectMutex);
    r = m_nHandle > 0 ? fn(m_nHandle, buffer) : DEVRESULT_INVALID_DLL_HANDLE;
  } else {
    r = fn(handle, buffer);
  }
  if (r != 0) return r;
  out.assign(buffer, strnlen(buffer, 60));
  out = SanitizeOpcName(out);
  return 0;
}

bool CDEVICE::GetChTypeInfo(DEV_CHTYPEINFO* out, uint8_t type) {
  auto plugin = GetPlugin();
  if (!plugin) return false;
  auto fn = plugin->Get<PFN_DEV_GetChTypeInfo>("DEV_GetChTypeInfo");
  if (fn == nullptr) {
    MissingExport(*plugin, "DEV_GetChTypeInfo");
    return false;
  }
  return fn(out, type) != 0;
}

bool CDEVICE::Raw2Value(uint8_t channelType, uint32_t raw, double* out, uint8_t mode) {
  std::shared_ptr<CPluginLibrary> plugin;
  PFN_DEV_Raw2Value fn;
  {
    std::lock_guard lock(m_pluginMutex);
    plugin = m_hDll;  // keeps the cached function's code mapped
    fn = m_pfnRaw2Value;
  }
  if (fn == nullptr) return false;
  return fn(channelType, raw, out, mode) != 0;
}

void CDEVICE::SetHeaderData(const uint8_t* bytes, int length, int handle) {
  auto plugin = GetPlugin();
  if (!plugin) return;
  auto fn = plugin->Get<PFN_DEV_SetHeaderData>("DEV_SetHeaderData");
  if (fn == nullptr) {
    MissingExport(*plugin, "DEV_SetHeaderData");
    return;
  }
  std::unique_lock lock(m_hReconnectMutex, std::defer_lock);
  if (handle == 0) {
    lock.lock();
    handle = m_nHandle;
  }
  if (handle > 0) fn(handle, bytes, length);
}

bool CDEVICE::GetHeartbeatTimeUnit(int16_t* unit, int handle) {
  m_nHeartbeatUnit = 1;
  if (gTestMode.load() != 0) {
    if (handle == 0) EnsureConnected();
    return true;
  }
  int16_t value = 0;
  auto r = GuardedCall<PFN_DEV_GetHeartbeatTimeUnit>("DEV_GetHeartbeatTimeUnit", handle, &value);
  if (!r || *r != 0) return false;
  *unit = value;
  m_nHeartbeatUnit = static_cast<uint16_t>(value);
  return true;
}

bool CDEVICE::GetTimeZoneIndex(uint16_t* index, int handle) {
  if (gTestMode.load() != 0) {
    if (handle == 0) EnsureConnected();
    return true;
  }
  int16_t value = 0;
  auto r = GuardedCall<PFN_DEV_GetTimeZoneIndex>("DEV_GetTimeZoneIndex", handle, &value);
  if (!r || *r != 0) return false;
  *index = static_cast<uint16_t>(value);
  m_nTimeZone = value;
  return true;
}

// ---------------------------------------------------------------------------
// Temporary handles

int CDEVICE::CreateTempPluginDevice(int* handle) {
  if (gTestMode.load() != 0) {
    *handle = 1;
    return 0;
  }
  auto plugin = GetPlugin();
  if (!plugin) return DEVRESULT_INVALID_DLL_HANDLE;
  auto init = plugin->Get<PFN_DEV_Init>("DEV_Init");
  if (init == nullptr) return MissingExport(*plugin, "DEV_Init");
  auto create = plugin->Get<PFN_DEV_Create>("DEV_Create");
  if (create == nullptr) return MissingExport(*plugin, "DEV_Create");
  int r = init();
  LogDevResult(r, "DEV_Init Error");
  if (r != 0) return r;
  std::string ip = GetConnStr();
  int port = m_nPort;
  if (m_bUseOPCGW != 0) {
    ip = kLoopback;
    port = gMasterPort.load();
  }
  int temp = 0;
  r = create(reinterpret_cast<DEV_HOSTCONTEXT>(this), ip.c_str(), static_cast<uint16_t>(port), m_bCreateArg,
             static_cast<uint32_t>(m_nTimeout), m_wRefresh, &temp);
  LogDevResult(r, "DEV_Create");
  if (r != 0) return r;
  *handle = temp;
  if (m_bUseOPCGW != 0) SetHeaderData(m_MAC, 6, temp);
  return 0;
}

int CDEVICE::ConnectTemp(int handle) {
  if (gTestMode.load() != 0) {
    SetConnectedFlag(true);
    m_nQuality = static_cast<int16_t>(QUALITY_GOOD);
    return 0;
  }
  auto plugin = GetPlugin();
  if (!plugin || handle < 1) return DEVRESULT_INVALID_DLL_HANDLE;
  auto fn = plugin->Get<PFN_DEV_Connect>("DEV_Connect");
  if (fn == nullptr) return MissingExport(*plugin, "DEV_Connect");
  int r = fn(handle);
  LogDevResult(r, "DEV_Connect");
  return r;
}

void CDEVICE::DisconnectTemp(int handle) {
  auto plugin = GetPlugin();
  if (!plugin || handle <= 0) return;
  auto fn = plugin->Get<PFN_DEV_Disconnect>("DEV_Disconnect");
  if (fn == nullptr)
    MissingExport(*plugin, "DEV_Disconnect");
  else
    fn(handle);
}

void CDEVICE::RemoveTemp(int handle) {
  auto plugin = GetPlugin();
  if (!plugin || handle <= 0) return;
  auto fn = plugin->Get<PFN_DEV_Remove>("DEV_Remove");
  if (fn == nullptr)
    MissingExport(*plugin, "DEV_Remove");
  else
    fn(handle);
}

int CDEVICE::GetDeviceClock(uint16_t clock[6], int handle) {
  if (gTestMode.load() != 0) return 0;
  auto plugin = GetPlugin();
  if (!plugin) return DEVRESULT_INVALID_DLL_HANDLE;
  auto fn = plugin->Get<PFN_DEV_GetSytemTime>("DEV_GetSytemTime");
  if (fn == nullptr) return MissingExport(*plugin, "DEV_GetSytemTime");
  if (handle != 0) return fn(handle, clock);
  std::lock_guard lock(m_hReconnectMutex);
  return m_nHandle > 0 ? fn(m_nHandle, clock) : DEVRESULT_INVALID_DLL_HANDLE;
}

int CDEVICE::GetScaleUnitName(int slot, int channel, char out[16], int handle) {
  std::memset(out, 0, 16);
  if (gTestMode.load() != 0) return 0;
  auto plugin = GetPlugin();
  if (!plugin) return 0;
  auto fn = plugin->Get<PFN_DEV_GetScaleUnitName>("DEV_GetScaleUnitName");
  if (fn == nullptr) {
    MissingExport(*plugin, "DEV_GetScaleUnitName");
    return 0;
  }
  // The plug-in writes at most 16 bytes; out may come back full, without NUL.
  char buffer[17] = {};
  std::unique_lock lock(m_hReconnectMutex, std::defer_lock);
  if (handle == 0) {
    lock.lock();
    if (EnsureConnectedWith(plugin) != 0) return 0;
    handle = m_nHandle;
  }
  fn(handle, slot, channel, buffer);
  ReleaseConnection();
  std::memcpy(out, buffer, strnlen(buffer, 16));
  return 0;
}

HRESULT CDEVICE::TriggerDataLogging(const std::string& ip, uint16_t port, const std::string& name, uint16_t number) {
  auto plugin = GetPlugin();
  if (plugin) {
    auto fn = plugin->Get<PFN_DEV_TriggerDataLogging>("DEV_TriggerDataLogging");
    if (fn == nullptr) return E_FAIL;
    std::lock_guard lock(m_hReconnectMutex);
    // No connection check: the plug-in reports to the logger itself.
    if (m_nHandle > 0) fn(m_nHandle, ip.c_str(), port, name.c_str(), number);
    return S_OK;
  }
  // No plug-in of its own: borrow the one of the device's product for this call.
  const std::string section =
      m_pDevList != nullptr ? m_pDevList->GetModuleSection(static_cast<uint16_t>(m_nHWID)) : std::string();
  std::string dllFile;
  bool readFailed = false;
  if (section.empty() || !ReadModelSection(HomeFile(kIniFile), section, dllFile, readFailed)) return E_FAIL;
  std::string error;
  auto borrowed = CPluginLibrary::Load(platform::JoinPath(platform::ProgramFolder(), dllFile), error);
  if (!borrowed) {
    CLog::ShowLog(
        StringFormat("Failed to load the plug-in %s(%s). Device:%s", dllFile.c_str(), error.c_str(), GetName().c_str()),
        1);
    return E_FAIL;
  }
  std::lock_guard lock(m_hReconnectMutex);
  HRESULT result = E_FAIL;
  if (CreatePluginDeviceWith(borrowed)) {
    EnsureConnectedWith(borrowed);
    auto fn = borrowed->Get<PFN_DEV_TriggerDataLogging>("DEV_TriggerDataLogging");
    if (fn != nullptr && m_nHandle > 0) {
      fn(m_nHandle, ip.c_str(), port, name.c_str(), number);
      result = S_OK;
    }
  }
  DisconnectAndRemoveWith(borrowed);
  return result;
}

// ---------------------------------------------------------------------------
// Tag values through the plug-in

int CDEVICE::PluginGetTagValue(CTAG* tag, int handle) {
  return tag == nullptr ? E_FAIL : PluginGetTagValue(tag, tag->m_nSlotNo, handle);
}

int CDEVICE::PluginGetTagValue(CTAG* tag, int slot, int handle) {
  if (gTestMode.load() != 0) return 0;
  if (tag == nullptr) return E_FAIL;
  VARIANT value;
  VariantInit(&value);
  LearnedAt sentAt = kLearnedNever;
  const int r = PluginTagValue(*tag, slot, value, handle, false, sentAt);
  // The answer tells what the device held when it handled the request: a
  // word as of the request, on the device's clock.
  if (r == 0) tag->StoreValue(value, DeviceClockAt(sentAt), sentAt);
  VariantClear(&value);
  return r;
}

int CDEVICE::PluginSetTagValue(CTAG* tag, const VARIANT& value, int handle) {
  return tag == nullptr ? E_FAIL : PluginSetTagValue(tag, tag->m_nSlotNo, value, handle);
}

int CDEVICE::PluginSetTagValue(CTAG* tag, int slot, const VARIANT& value, int handle) {
  if (gTestMode.load() != 0) return 0;
  if (tag == nullptr) return E_FAIL;
  // The plug-in takes a pointer it may convert through: it gets a copy.
  VARIANT sent;
  VariantInit(&sent);
  VariantCopy(&sent, &value);
  LearnedAt sentAt = kLearnedNever;
  const int r = PluginTagValue(*tag, slot, sent, handle, true, sentAt);
  VariantClear(&sent);
  return r;
}

int CDEVICE::PluginTagValue(CTAG& tag, int slot, VARIANT& value, int handle, bool write, LearnedAt& sentAt) {
  if (handle == 0 && m_bConnectP.load() == 0) {
    CLog::ShowLog(StringFormat("Device(%s:%s) is not connected", GetName().c_str(), GetConnStr().c_str()), 0);
    return DEVRESULT_CONNECT_FAIL;
  }
  auto plugin = GetPlugin();
  if (!plugin) return DEVRESULT_INVALID_DLL_HANDLE;
  const char* name = write ? "DEV_SetTagValue" : "DEV_GetTagValue";
  // Both exports have the same signature.
  auto fn = plugin->Get<PFN_DEV_SetTagValue>(name);
  if (fn == nullptr) return MissingExport(*plugin, name);
  const auto tagId = static_cast<uint16_t>(tag.m_nTagID);
  if (handle == 0) {
    std::lock_guard lock(m_hReconnectMutex);
    if (m_nHandle <= 0) return DEVRESULT_INVALID_DLL_HANDLE;
    sentAt = LearnedNow();
    return fn(m_nHandle, slot, tagId, &value);
  }
  sentAt = LearnedNow();
  return fn(handle, slot, tagId, &value);
}

void CDEVICE::CutWriteValue(VARIANT& value) {
  if (value.vt == VT_R4)
    value.fltVal = static_cast<float>(std::trunc(static_cast<double>(value.fltVal) * 1000.0) * 0.001);
  else if (value.vt == VT_R8)
    value.dblVal = std::trunc(value.dblVal * 1000.0) * 0.001;
}

void CDEVICE::FillCommonDeviceStruct(DeviceStruct& record) {
  CopyRowText(record.DevName, GetName());
  CopyRowText(record.FullName, GetFullName());
  CopyRowText(record.MAC, MacToDbText(m_MAC));
  CopyRowText(record.ConnStr, GetConnStr());
  record.IOType = m_nKind;
  CopyRowText(record.ModelName, m_strModelName);
  record.Refresh = m_wRefresh;
  record.Timeout = m_nTimeout;
  record.Port = m_nPort;
  record.Sampling = m_bSampling;
  record.Active = m_bActive.load();
  record.Simulate = m_bSimulate;
  record.Heartbeat = m_nHeartbeat.load();
  record.HWID = m_nHWID;
  record.ProtocolVer = static_cast<int>(m_nProtocolVer.load());
  record.IsUseOPCGW = m_bUseOPCGW;
  record.IsMIRRA = m_nSeries;
  record.SlotCnt = GetSlotCount();
  record.SlotChannelCnt = m_wChannelCount.load();
  record.WriterId = GetWriterId();
}

void CDEVICE::StoreStartSettings(const std::string& ip, int port, int heartbeat, uint8_t sampling, uint8_t simulate,
                                 uint16_t refresh, int timeout) {
  StopWorker();
  SetConnStr(ip);
  m_nPort = port;
  m_nHeartbeat = heartbeat;
  m_bSampling = sampling;
  m_bSimulate = simulate;
  m_wRefresh = refresh;
  m_nTimeout = timeout;
}

// ---------------------------------------------------------------------------
// Copies

std::shared_ptr<CDEVICE> CDEVICE::AddCopy(const std::string& ip, const std::string& newName, int8_t series,
                                          const std::function<void(CDEVICE&)>& seriesPrepare) {
  CIODEVLIST* list = GetDevList();
  if (list == nullptr) return nullptr;
  m_bActive = 0;
  CSOCKETMSG* connection = list->FindSocketByDevice(this);
  return list->AddDevice(newName, m_strModelName, ip, m_MAC, connection, m_bUseOPCGW, series, [&](CDEVICE& made) {
    made.SetModel(m_nHWID.load());
    made.SetTypeName(GetTypeName());
    if (seriesPrepare) seriesPrepare(made);
    made.m_nProtocolVer = m_nProtocolVer.load();
    made.m_nTimeZone = m_nTimeZone.load();
  });
}

void CDEVICE::DropCopy(CDEVICE& made) {
  if (CIODEVLIST* list = GetDevList()) list->DeleteDevice(&made);
}

int CDEVICE::CopyTimeout() const { return m_bUseOPCGW != 0 ? gSocketTimeout.load() : gModbusTimeout.load(); }

void CDEVICE::StartCopy(CDEVICE& copy, const std::string& ip, int timeout) {
  // The clock first: a message the copy's worker applies once it runs is
  // newer than the device's time.
  CopyDeviceTimeTo(copy);
  copy.Start(ip, m_nPort, m_nHeartbeat.load(), 0, 0, kCopyRefresh, timeout);
}

void CDEVICE::CopyQualityTo(CDEVICE& copy, int online) {
  const uint16_t quality = GetQuality();
  copy.m_nQuality = static_cast<int16_t>(quality);
  if (online < 0) online = quality == QUALITY_GOOD ? 1 : 0;
  copy.SetOnline(static_cast<uint8_t>(online), 1, 1, LearnedNow());
}

void CDEVICE::CopyDeviceTimeTo(CDEVICE& copy) const {
  std::scoped_lock lock(m_timeMutex, copy.m_timeMutex);
  copy.StoreDeviceTimeLocked(m_DeviceTime, m_deviceTimeSetAt, m_bDeviceTimeOwn);
}

void CDEVICE::FinishCopy(CDEVICE& copy) {
  for (auto& tag : GetTags()) tag->CopyTo(&copy, std::string());
  for (auto& group : GetGroups()) group->CopyInto(&copy);
  if (auto slave = GetSlaveDevice()) {
    slave->SetDevice(&copy);
    slave->RegisterModel(static_cast<uint16_t>(m_nHWID.load()));
    copy.SetSlaveDevice(slave);
  }
  // Active before configured, as for a new device: its worker is running.
  copy.m_bActive = 1;
  copy.m_bConfigured = 1;
  copy.m_bRegistered = 1;
}

// ---------------------------------------------------------------------------
// State

void CDEVICE::SetOnline(uint8_t state, int setFlag, int propagate, LearnedAt when) {
  bool changed;
  {
    std::lock_guard lock(m_hOnlineMutex);
    changed = setFlag == 1 && state != m_bOnline.load();
    if (setFlag == 1) m_bOnline = state;
    m_nQuality = static_cast<int16_t>(state != 0 ? QUALITY_GOOD : QUALITY_NOT_CONNECTED);
  }
  if (m_pTreeView.load() != nullptr && m_pDevList != nullptr && m_pDevList->GetMainForm() != nullptr)
    m_pDevList->GetMainForm()->PostDeviceStateChanged(PinNode(this));
  if (propagate != 0 && setFlag == 1 && changed) SetConnectionState(state != 0, DeviceClockAt(when));
}

bool CDEVICE::IsConnected(int kind) const {
  switch (kind) {
    case 0:
      return m_bConnectP.load() != 0;
    case 1:
      return m_bOnline.load() != 0;
    case 2:
      return m_bConnectP.load() != 0 || m_bOnline.load() != 0;
    default:
      return false;
  }
}

void CDEVICE::OnHeartbeatTimeout(int alsoSlave) {
  try {
    if (m_pDevList != nullptr) m_pDevList->DisconnectDevice(this);
    if (alsoSlave == 1) {
      auto slave = GetSlaveDevice();
      if (slave) slave->SocketDisconnect(0);
    }
  } catch (const std::exception& e) {
    if (gEnableSystemLog.load() != 0) CLog::ShowLog(StringFormat("(%s)Device:%s.", GetConnStr().c_str(), e.what()), 0);
  }
}

// ---------------------------------------------------------------------------
// Device time

namespace {

// The ticks of a stored device time run on from setAt to at; false when the
// stored time is none (year 0, or a time the calendar does not know).
bool RunOnStoredTime(const SYSTEMTIME& stored, LearnedAt setAt, LearnedAt at, int64_t& ticks) {
  FILETIME time{0, 0};
  if (stored.wYear == 0 || !platform::SystemTimeToFileTime(stored, time)) return false;
  const int64_t since = std::chrono::duration_cast<std::chrono::nanoseconds>(at - setAt).count() / 100;
  ticks = static_cast<int64_t>(platform::FileTimeToTicks(time)) + since;
  return true;
}

bool SameSystemTime(const SYSTEMTIME& a, const SYSTEMTIME& b) {
  return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDay == b.wDay && a.wHour == b.wHour &&
         a.wMinute == b.wMinute && a.wSecond == b.wSecond && a.wMilliseconds == b.wMilliseconds;
}

}  // namespace

void CDEVICE::SetDeviceTime(const SYSTEMTIME& time, LearnedAt storedAt, bool fromDevice) {
  // How far the device's own time went back from its clock as it ran on
  // since its last own time: more than small disorder means it was set.
  int64_t wentBack = 0;
  if (storedAt == kLearnedNever) storedAt = LearnedNow();
  {
    std::lock_guard lock(m_timeMutex);
    int64_t ran = 0;
    int64_t given = 0;
    if (fromDevice && m_bDeviceTimeOwn && RunOnStoredTime(m_DeviceTime, m_deviceTimeSetAt, storedAt, ran) &&
        RunOnStoredTime(time, storedAt, storedAt, given))
      wentBack = ran - given;
    StoreDeviceTimeLocked(time, storedAt, fromDevice);
  }
  if (wentBack > kClockSetBackBound) {
    constexpr int64_t kTicksPerSecond = 10'000'000;
    CLog::ShowLog(StringFormat("%s: its clock went back by %lld s; its items' times follow it", GetName().c_str(),
                               static_cast<long long>((wentBack + kTicksPerSecond / 2) / kTicksPerSecond)),
                  0);
  }
}

void CDEVICE::StoreDeviceTimeLocked(const SYSTEMTIME& time, LearnedAt storedAt, bool fromDevice) {
  const uint16_t dayOfWeek = m_DeviceTime.wDayOfWeek;
  m_DeviceTime = time;
  m_DeviceTime.wDayOfWeek = dayOfWeek;
  m_deviceTimeSetAt = storedAt;
  m_bDeviceTimeOwn = fromDevice;
}

FILETIME CDEVICE::DeviceClockAt(LearnedAt at) const {
  if (at == kLearnedNever) at = LearnedNow();
  int64_t ticks = 0;
  bool known;
  {
    std::lock_guard lock(m_timeMutex);
    known = RunOnStoredTime(m_DeviceTime, m_deviceTimeSetAt, at, ticks);
  }
  if (!known) return platform::FileTimeAt(at);
  return platform::TicksToFileTime(static_cast<uint64_t>(ticks > 0 ? ticks : 0));
}

void CDEVICE::GetDeviceTime(SYSTEMTIME* out) const {
  std::lock_guard lock(m_timeMutex);
  uint16_t dayOfWeek = out->wDayOfWeek;
  *out = m_DeviceTime;
  out->wDayOfWeek = dayOfWeek;
}

bool CDEVICE::GetDeviceTimeStamp(FILETIME& out) const {
  SYSTEMTIME st{};
  GetDeviceTime(&st);
  if (st.wYear == 0) return false;
  return platform::SystemTimeToFileTime(st, out);
}

bool CDEVICE::GetDeviceTimeWithZone(uint8_t msgType, SYSTEMTIME* time, int* bias, LearnedAt readAt) {
  {
    std::lock_guard lock(m_timeMutex);
    if (m_timeAhead && m_timeAhead->msgType == msgType && m_timeAhead->readAt == readAt &&
        SameSystemTime(m_timeAhead->given, *time)) {
      *time = m_timeAhead->utc;
      *bias = m_timeAhead->bias;
      return true;
    }
  }
  // A device time is its local time; a time the calendar does not know
  // counts as none.
  if (time->wYear != 0 && IsValidTime(*time)) {
    int minutes;
    if (msgType == 1 || msgType == 3) {
      uint16_t index = 0;
      if (!GetTimeZoneIndex(&index, 0)) index = 0;
      minutes = -TimeZoneIndexToMinutes(index);
    } else {
      minutes = GetTimeZoneBias();
    }
    AddMinutesToSystemTime(*time, minutes);
    *bias = minutes;
    SetDeviceTime(*time, readAt, true);
    return true;
  }
  *bias = platform::HostTimeZoneBiasMinutes();
  m_nTimeZone = MinutesToTimeZoneIndex(-*bias);
  {
    // A device that told its own clock keeps it: the message is on that
    // clock as the server runs it on to the message's arrival.
    std::lock_guard lock(m_timeMutex);
    int64_t ticks = 0;
    if (m_bDeviceTimeOwn && RunOnStoredTime(m_DeviceTime, m_deviceTimeSetAt,
                                            readAt == kLearnedNever ? LearnedNow() : readAt, ticks) &&
        platform::FileTimeToSystemTime(platform::TicksToFileTime(static_cast<uint64_t>(ticks > 0 ? ticks : 0)), *time))
      return true;
  }
  // The server's clock stands for the device's as it reads now.
  *time = platform::GetSystemTimeUtc();
  SetDeviceTime(*time, LearnedNow(), false);
  return true;
}

void CDEVICE::TakeMessageTimeAhead(uint8_t msgType, const SYSTEMTIME& time, LearnedAt readAt) {
  DropMessageTimeAhead();
  MessageTimeAhead ahead{msgType, time, readAt, time, 0};
  GetDeviceTimeWithZone(msgType, &ahead.utc, &ahead.bias, readAt);
  std::lock_guard lock(m_timeMutex);
  m_timeAhead = ahead;
}

void CDEVICE::DropMessageTimeAhead() {
  std::lock_guard lock(m_timeMutex);
  m_timeAhead.reset();
}

int CDEVICE::GetTimeZoneBias() const { return -TimeZoneIndexToMinutes(m_nTimeZone.load()); }

uint16_t CDEVICE::TagNumberBase(uint8_t channelType, uint16_t given) {
  switch (channelType) {
    case 0:
    case 4:
      return 1000;
    case 2:
      return 3000;
    case 3:
    case 7:
      return 4000;
    default:
      return channelType >= 8 ? given : 2000;
  }
}

// ---------------------------------------------------------------------------
// Plain settings

void CDEVICE::SetMac(const uint8_t mac[6]) {
  std::memcpy(m_MAC, mac, 6);
  const std::string connText = GetConnStr();
  std::lock_guard lock(m_textMutex);
  if (m_strDescription.empty())
    m_strDescription = StringFormat("[MAC:%.2x-%.2x-%.2x-%.2x-%.2x-%.2x IP:%s]", mac[0], mac[1], mac[2], mac[3], mac[4],
                                    mac[5], connText.c_str());
}

bool CDEVICE::MacEquals(const uint8_t mac[6]) const { return std::memcmp(m_MAC, mac, 6) == 0; }

std::string CDEVICE::GetDescription() const {
  std::lock_guard lock(m_textMutex);
  return m_strDescription;
}

void CDEVICE::SetDescription(const std::string& text) {
  std::lock_guard lock(m_textMutex);
  m_strDescription = text;
}

std::shared_ptr<CDEVICE> CDEVICE::Rename(const std::string& newName) { return DeviceCopy(GetConnStr(), newName); }

// ---------------------------------------------------------------------------
// Worker

void CDEVICE::TerminateWorker() {
  std::lock_guard lock(m_hQueueMutex);
  if (m_pThread) m_pThread->Terminate();
}

void CDEVICE::WakeWorker() { m_hMsgEvent.Set(); }

void CDEVICE::StopWorker() {
  std::unique_ptr<CDeviceWorker> worker;
  {
    // Taken out first: nothing is queued on a worker that is stopping.
    std::lock_guard lock(m_hQueueMutex);
    worker = std::move(m_pThread);
  }
  if (worker) worker->Stop(m_strWorkerWaitFail, m_stopPolicy);
}

bool CDEVICE::StartWorker(std::unique_ptr<CDeviceWorker> worker) {
  // Teardown marks the device before it takes the worker under this mutex:
  // a worker installed here is either stopped by it or never started.
  std::lock_guard lock(m_hQueueMutex);
  if (m_bTornDown.load()) return false;
  m_pThread = std::move(worker);
  m_pThread->Start();
  return true;
}

void CDEVICE::QueueToWorker(ActiveTagMessage message, uint32_t protocolWord) {
  if (m_bActive.load() == 0) return;
  {
    std::lock_guard lock(m_hQueueMutex);
    if (!m_pThread) return;
    m_pThread->PushMessage(std::move(message), protocolWord);
  }
  m_hMsgEvent.Set();
}

// ---------------------------------------------------------------------------
// Gateway slave link

void CDEVICE::SetSlaveDevice(std::shared_ptr<IGatewaySlave> slave) {
  std::lock_guard lock(m_slaveMutex);
  m_pSlaveDevice = std::move(slave);
}

std::shared_ptr<IGatewaySlave> CDEVICE::GetSlaveDevice() const {
  std::lock_guard lock(m_slaveMutex);
  return m_pSlaveDevice;
}

void CDEVICE::UnlinkSlaveDevice(const IGatewaySlave* slave) {
  std::shared_ptr<IGatewaySlave> old;
  std::lock_guard lock(m_slaveMutex);
  if (m_pSlaveDevice.get() == slave) old.swap(m_pSlaveDevice);
}

// ---------------------------------------------------------------------------
// Auto Save

bool CDEVICE::SaveDeviceToDb() {
  return RunAutoSave(&IDeviceRowStore::SaveDeviceRows, "Update config flie success.(Device : %s)",
                     "Update config flie fail.(Device : %s)");
}

bool CDEVICE::DeleteDeviceFromDb() {
  return RunAutoSave(&IDeviceRowStore::DeleteDeviceRows, "Delete device data success.(Device : %s)",
                     "Delete device data fail.(Device : %s)");
}

// One Auto Save step on the device's rows; only while "Auto Save" is on.
bool CDEVICE::RunAutoSave(bool (IDeviceRowStore::*step)(CDEVICE&), const char* okText, const char* failText) {
  if (gAutoSave.load() == 0) return true;
  bool ok = false;
  try {
    IDeviceRowStore* store = m_pDevList != nullptr ? m_pDevList->GetRowStore() : nullptr;
    ok = store != nullptr && (store->*step)(*this);
  } catch (const std::exception&) {
    ok = false;
  }
  CLog::ShowLog(StringFormat(ok ? okText : failText, GetName().c_str()), 0);
  return ok;
}
