/*
 * Runs a slot-based device whose unit has slots of channels: a slot table of ids, channel types,
 * enable and lock flags and values (under m_slotMutex) and a record of alias and logic texts
 * (under m_textMutex) are shared with the device's worker thread. Received frames are queued to
 * that worker, which calls UpdateConfig with a table from the unit to add, remove or retype groups
 * and tags before the table replaces the stored one, and UpdateStatus to apply value reports in a
 * short or long format. Plug-in calls with handle 0 use the device's own handle under the
 * reconnect mutex; in test mode slot initialisation just sets four slots.
 */
#include "devices/DeviceSlotPardo.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "activetag/ChannelPayload.h"
#include "activetag/TagSetting.h"
#include "base/Globals.h"
#include "base/Log.h"
#include "base/SharedDefs.h"
#include "devices/DeviceSeries.h"
#include "devices/DeviceSlotPardoThread.h"
#include "devices/IODevList.h"
#include "devices/PluginLibrary.h"
#include "platform/TimeUtil.h"
#include "tree/Group.h"
#include "tree/Tag.h"

namespace {

// The plug-in's slot objects deliver channel texts only up to the maximum
// channels it was given, so every stored protocol word (each is at least
// this) hands the counts over; only a device without one yet goes without.
constexpr uint32_t kSlotCountsFromProtocolWord = 4;
// UpdateConfig walks all eleven kinds of a model row, until the device's channel count runs out.
constexpr int kModelKinds = 11;     // channel kinds of a model row
// SetModel sums only the first nine kinds into the channel count.
constexpr int kCountedKinds = 9;    // kinds that make up a unit's channels per slot
// Text cells are copied and read at most 16 characters at a time, whatever the cell size.
constexpr size_t kTextChars = 16;
// The server name is read from this buffer only up to its first 60 characters.
constexpr size_t kNameBuffer = 100;
// Channel types whose tag name index counts on from the kind's offset (see NameIndex).
constexpr uint8_t kTypeStatus = 205;
constexpr uint8_t kTypeIR = 212;
constexpr uint8_t kTypeFloatIR = 213;

// Cell kinds of the text record.
enum { kAliasCell, kLogicOffCell, kLogicOnCell };

// Both lookups must succeed: counts gives the channels per kind, aux the per-kind offset added to
// tag numbers and name indexes.
bool ModelRows(uint16_t id, ModelTableRow& counts, ModelTableRow& aux) {
  return GetModelChannelCounts(id, counts) && GetModelAuxCounts(id, aux);
}

// A channel's name index: status and IR channels count on from the kind's
// offset, the others from 0.
int NameIndex(uint8_t type, int j, int offset) {
  // Example: type 212, j 2, offset 8 gives 10; any other type with the same j gives 2.
  return type == kTypeStatus || type == kTypeIR || type == kTypeFloatIR ? j + offset : j;
}

// The raw value as the tag shows it: IEEE single bits for a scaled channel.
void ValueFromRaw(CTAG& tag, const DEV_CHTYPEINFO& info, uint32_t raw, VARIANT& value) {
  // The variant takes the tag's data type first, so the value set below is held in that type.
  DataTypeToVariantType(tag.m_nDataType, value);
  // Example: a scaled channel with raw 0x3F800000 shows 1.0, since the bits are copied unchanged
  // into a float.
  if (info.bytScaled != 0) {
    float number;
    std::memcpy(&number, &raw, sizeof number);
    SetVariantFromDouble(value, static_cast<double>(number));
  } else {
    // Unscaled words are read as signed, so raw 0xFFFFFFFF shows as -1.
    SetVariantFromInt(value, static_cast<int32_t>(raw));
  }
}

// False when the tag kept a word newer than the report read at readAt.
bool StoreRaw(CTAG& tag, const DEV_CHTYPEINFO& info, uint32_t raw, const FILETIME& time, LearnedAt readAt) {
  VARIANT value;
  VariantInit(&value);
  ValueFromRaw(tag, info, raw, value);
  const bool taken = tag.SetRawAndValue(static_cast<int32_t>(raw), value, time, readAt);
  // The variant is cleared after the tag has taken it; only the tag's answer reaches the caller.
  VariantClear(&value);
  return taken;
}

// Ids for the plug-in: at least a whole unit's worth, so that it never reads
// past the array whatever slot count it was given.
std::vector<uint16_t> PluginIds(std::vector<uint16_t> ids) {
  // A shorter list is padded to kMaxSlots with 0xFFFF; a list already that long or longer passes
  // unchanged.
  if (ids.size() < static_cast<size_t>(CDEVICESLOTPARDO::kMaxSlots))
    ids.resize(static_cast<size_t>(CDEVICESLOTPARDO::kMaxSlots), 0xFFFF);
  return ids;
}

}  // namespace

CDEVICESLOTPARDO::CDEVICESLOTPARDO(CIODEVLIST* owner, const std::string& name, const std::string& modelName,
                                   uint8_t useOpcGw, int8_t series)
    : CDEVICE(owner, name, modelName, useOpcGw, series) {
  // Text used when stopping the worker does not finish in time.
  m_strWorkerWaitFail = "~CDEVICESLOTPARDO wait fail";
  // The result is ignored: a device whose plug-in did not bind is still built.
  BindSeriesPlugin(*this);
}

// The worker still reads this device's tables: it stops first.
CDEVICESLOTPARDO::~CDEVICESLOTPARDO() { Teardown(); }

// ---------------------------------------------------------------------------
// Series operations

void CDEVICESLOTPARDO::Start(const std::string& ip, int port, int heartbeat, uint8_t sampling, uint8_t simulate,
                             uint16_t refresh, int timeout) {
  // The settings are stored before the worker exists, so the worker starts with them.
  StoreStartSettings(ip, port, heartbeat, sampling, simulate, refresh, timeout);
  StartWorker(std::make_unique<COBJDEVSLOTPARDOThread>(GetDevList(), this));
}

std::shared_ptr<CDEVICE> CDEVICESLOTPARDO::DeviceCopy(const std::string& ip, const std::string& newName) {
  // The channels per slot are the unit's last report, not its model row's.
  auto copy = ListCopy<CDEVICESLOTPARDO>(ip, newName, SERIES_SLOTPARDO,
                                         [this](CDEVICE& made) { made.SetChannelCount(GetChannelCount()); });
  // Null when the list could not make the copy; nothing else is copied then.
  if (!copy) return nullptr;
  StartCopy(*copy, ip, CopyTimeout());
  // The copy gets this device's slot table, quality and plug-in device before its slot count is
  // set from this one.
  copy->SetSlotTable(GetSlotTable());
  CopyQualityTo(*copy);
  copy->CreatePluginDevice();
  copy->SetSlotCount(static_cast<int16_t>(GetSlotCount()));
  {
    // Texts are copied under this device's text mutex, so a text load running on this device
    // cannot change them halfway.
    std::lock_guard lock(m_textMutex);
    if (m_pAliasNames) copy->CopyAliasNames(*m_pAliasNames);
  }
  // The copy is finished only after its tables, counts and texts are in place.
  FinishCopy(*copy);
  return copy;
}

// Reads go straight through the plug-in.
int CDEVICESLOTPARDO::GetTagValue(CTAG* tag, int handle) { return PluginGetTagValue(tag, handle); }

int CDEVICESLOTPARDO::SetTagValue(CTAG* tag, VARIANT& value, int handle) {
  // The value is cut to the write form before the plug-in sees it.
  CutWriteValue(value);
  return PluginSetTagValue(tag, value, handle);
}

void CDEVICESLOTPARDO::SetDeviceStruct(DeviceStruct* record) {
  // A null record is left alone.
  if (record == nullptr) return;
  FillCommonDeviceStruct(*record);
  // The IsMIRRA field carries the series number of this device.
  record->IsMIRRA = SERIES_SLOTPARDO;
  record->SlotCnt = GetSlotCount();
  record->SlotChannelCnt = GetChannelCount();
}

void CDEVICESLOTPARDO::OnReceive(ActiveTagMessage message, uint32_t protocolWord) {
  try {
    // The message is moved into the worker's queue; the receive path does no processing itself.
    QueueToWorker(std::move(message), protocolWord);
  } catch (const std::exception& e) {
    // Queueing failures are logged only with the system log on and never reach the caller.
    if (gEnableSystemLog.load() != 0) CLog::ShowLog(StringFormat("DevicePardo Process Exception:%s", e.what()), 1);
  }
}

void CDEVICESLOTPARDO::SetModel(int16_t productId) {
  // The hardware id is kept even when the model has no row; the channel count then stays as it
  // was.
  m_nHWID = productId;
  ModelTableRow row{};
  if (!GetModelChannelCounts(static_cast<uint16_t>(productId), row)) return;
  int channels = 0;
  // Example: a row starting 4, 4, 0 with the rest of the first nine zero gives 8 channels per
  // slot.
  for (int k = 0; k < kCountedKinds; ++k) channels += row.counts[k];
  SetChannelCount(static_cast<uint16_t>(channels));
}

int CDEVICESLOTPARDO::GetSlotServerName(uint8_t slot, std::string& out, int handle) {
  // In test mode the call reports success and leaves out untouched.
  if (gTestMode.load() != 0) return 0;
  auto plugin = GetPlugin();
  if (!plugin) return DEVRESULT_INVALID_DLL_HANDLE;
  auto fn = plugin->Get<PFN_DEV_GetSlotServerName>("DEV_GetSlotServerName");
  if (fn == nullptr) return MissingExport(*plugin, "DEV_GetSlotServerName");
  char buffer[kNameBuffer] = {};
  int r;
  // Handle 0 means the device's own handle, used only while the reconnect mutex is held.
  if (handle == 0) {
    std::lock_guard lock(GetReconnectMutex());
    r = fn(m_nHandle, slot, buffer);
  } else {
    r = fn(handle, slot, buffer);
  }
  if (r == 0) {
    // out changes only on success, to at most 60 characters of the name, sanitised for OPC.
    out = SanitizeOpcName(std::string(buffer, strnlen(buffer, 60)));
  }
  return r;
}

void CDEVICESLOTPARDO::SendSlotCounts(CPluginLibrary& plugin, int handle) {
  // Devices below protocol word 4 (or without one yet) never get the counts sent.
  if (m_nProtocolVer.load() < kSlotCountsFromProtocolWord) return;
  auto fn = plugin.Get<PFN_DEV_SetSlotCntAndMaxChannels>("DEV_SetSlotCntAndMaxChannels");
  if (fn == nullptr) {
    // A missing export is logged but does not stop slot initialisation.
    MissingExport(plugin, "DEV_SetSlotCntAndMaxChannels");
    return;
  }
  const int r = fn(handle, static_cast<uint16_t>(GetSlotCount()), GetChannelCount());
  if (r != 0) LogDevResult(r, "DEV_SetSlotCntAndMaxChannels");
}

int CDEVICESLOTPARDO::InitSlot(int handle) {
  if (gTestMode.load() != 0) {
    // Test mode skips the plug-in and fixes four slots.
    SetSlotCount(4);
    return 0;
  }
  auto plugin = GetPlugin();
  if (!plugin) return DEVRESULT_INVALID_DLL_HANDLE;
  // The counts go first, so the plug-in's slot objects know the channel limit before they are
  // made.
  SendSlotCounts(*plugin, handle);
  auto fn = plugin->Get<PFN_DEV_InitSlot>("DEV_InitSlot");
  if (fn == nullptr) return MissingExport(*plugin, "DEV_InitSlot");
  int count = 0;
  // The plug-in's count is discarded; the device's slot count is not changed here.
  const int r = fn(handle, &count);
  if (r != 0) LogDevResult(r, "DEV_InitSlot");
  return r;
}

int CDEVICESLOTPARDO::InitSlotV2(int handle) {
  if (gTestMode.load() != 0) {
    SetSlotCount(4);
    return 0;
  }
  auto plugin = GetPlugin();
  if (!plugin) return DEVRESULT_INVALID_DLL_HANDLE;
  SendSlotCounts(*plugin, handle);
  auto fn = plugin->Get<PFN_DEV_InitSlotV2>("DEV_InitSlotV2");
  if (fn == nullptr) return MissingExport(*plugin, "DEV_InitSlotV2");
  std::vector<uint16_t> ids;
  {
    // The ids are copied under the slot mutex and the lock is released before the plug-in call.
    std::lock_guard lock(m_slotMutex);
    // A negative slot count is treated as 0, leaving only the padding from PluginIds.
    const int n = std::max(0, m_SlotTable.GetSlotCount());
    ids.assign(static_cast<size_t>(n), 0xFFFF);
    if (n > 0) m_SlotTable.GetSlotIds(0, n - 1, ids.data());
  }
  ids = PluginIds(std::move(ids));
  int count = 0;
  const int r = fn(handle, ids.data(), &count);
  if (r != 0) LogDevResult(r, "DEV_InitSlotV2");
  return r;
}

int CDEVICESLOTPARDO::InitSlotConnected(const std::vector<uint16_t>& ids) {
  if (gTestMode.load() != 0) {
    SetSlotCount(4);
    return 0;
  }
  auto plugin = GetPlugin();
  if (!plugin) return DEVRESULT_INVALID_DLL_HANDLE;
  // The reconnect mutex is held for the whole call, so connection, counts and init use one handle.
  std::lock_guard lock(GetReconnectMutex());
  if (EnsureConnected() != 0) {
    // A failed connect is released and reported as a connect failure.
    ReleaseConnection();
    return DEVRESULT_CONNECT_FAIL;
  }
  SendSlotCounts(*plugin, m_nHandle);
  auto fn = plugin->Get<PFN_DEV_InitSlotV2>("DEV_InitSlotV2");
  if (fn == nullptr) return MissingExport(*plugin, "DEV_InitSlotV2");
  std::vector<uint16_t> copy = PluginIds(ids);
  // The plug-in starts from the current slot count and, on success, its count becomes the
  // device's.
  int count = GetSlotCount();
  const int r = fn(m_nHandle, copy.data(), &count);
  if (r == 0) SetSlotCount(static_cast<int16_t>(count));
  if (r != 0) LogDevResult(r, "DEV_InitSlot");
  ReleaseConnection();
  return r;
}

// ---------------------------------------------------------------------------
// Configuration store

void CDEVICESLOTPARDO::ConfigureFromRow(const DeviceStruct& row) {
  AllocateSlotTable(row.SlotCnt, row.SlotChannelCnt, static_cast<uint16_t>(row.HWID));
}

void CDEVICESLOTPARDO::ConfigureGroupFromRow(CGROUP& /*group*/, const GroupStruct& row) {
  SetSlotId(row.SlotIndex, static_cast<uint16_t>(row.SlotID));
}

void CDEVICESLOTPARDO::ConfigureTagFromRow(TagStruct& row) {
  // The connection tag has no channel in the slot table.
  if (row.TagID == TAGID_CONNECTION) return;
  {
    std::lock_guard lock(m_slotMutex);
    m_SlotTable.SetChannelType(row.SlotNo, row.ChIOIndex, static_cast<uint8_t>(row.ChMode));
    m_SlotTable.SetChannelEnable(row.SlotNo, row.ChIOIndex, true);
    // A channel is locked only when the row has access right 0 and IODirect 1.
    if (row.AccessRight == 0 && row.IODirect == 1) m_SlotTable.SetChannelLock(row.SlotNo, row.ChIOIndex, true);
  }
  // Rows with tag id 0 keep their description; others take the alias when one is stored, cut to
  // the field's size.
  if (row.TagID != 0) {
    const std::string alias = GetAliasName(row.SlotNo, row.ChIOIndex);
    if (!alias.empty()) std::snprintf(row.Description, sizeof(row.Description), "%s", alias.c_str());
  }
}

// ---------------------------------------------------------------------------
// Slot table

DEV_OPCSLOTPARDO CDEVICESLOTPARDO::GetSlotTable() const {
  std::lock_guard lock(m_slotMutex);
  // Returns a copy, so callers work on a snapshot after the lock is gone.
  return m_SlotTable;
}

void CDEVICESLOTPARDO::SetSlotTable(const DEV_OPCSLOTPARDO& table) {
  std::lock_guard lock(m_slotMutex);
  m_SlotTable.CopyFrom(table);
}

void CDEVICESLOTPARDO::AllocateSlotTable(int slots, int channels, uint16_t productId) {
  std::lock_guard lock(m_slotMutex);
  // Slot 0's id becomes the product id only when Allocate returns non-zero.
  if (m_SlotTable.Allocate(slots, channels) != 0) m_SlotTable.SetSlotId(0, productId);
}

uint16_t CDEVICESLOTPARDO::GetSlotId(int slot) const {
  std::lock_guard lock(m_slotMutex);
  return m_SlotTable.GetSlotId(slot);
}

void CDEVICESLOTPARDO::SetSlotId(int slot, uint16_t id) {
  std::lock_guard lock(m_slotMutex);
  m_SlotTable.SetSlotId(slot, id);
}

void CDEVICESLOTPARDO::SetSlotValue(int slot, int channel, uint32_t value) {
  std::lock_guard lock(m_slotMutex);
  m_SlotTable.SetChannelValue(slot, channel, value);
}

// ---------------------------------------------------------------------------
// Channel texts

DEV_OPCSLOTPARDO_ALIASNAME& CDEVICESLOTPARDO::TextRecordLocked() {
  // Callers must hold m_textMutex; the record is rebuilt, with its old content copied over,
  // whenever the slot or channel count changed, so a reference is good only within one hold of the
  // mutex.
  const auto slots = static_cast<uint32_t>(std::max(0, GetSlotCount()));
  const auto channels = static_cast<uint32_t>(GetChannelCount());
  if (!m_pAliasNames || m_pAliasNames->GetSlotCount() != slots || m_pAliasNames->GetChannelCount() != channels) {
    auto made = std::make_unique<DEV_OPCSLOTPARDO_ALIASNAME>(slots, channels);
    if (m_pAliasNames) made->CopyFrom(*m_pAliasNames);
    m_pAliasNames = std::move(made);
  }
  return *m_pAliasNames;
}

bool CDEVICESLOTPARDO::LoadAllAliasNames() {
  const int slots = GetSlotCount();
  int handle;
  {
    std::lock_guard lock(GetReconnectMutex());
    // The handle is read under the reconnect mutex but used after it is released.
    handle = m_nHandle;
  }
  // Slot 0 and serial slots are skipped; the result is true whatever the loads return.
  for (int s = 1; s < slots; ++s)
    if (GetSlotId(s) != kSlotIdSerial) LoadAliasNames(handle, s, 0, GetChannelCount());
  return true;
}

bool CDEVICESLOTPARDO::LoadAliasNames(int handle, int slot, uint16_t first, uint16_t count) {
  // Test mode, a slot outside the present count or a non-positive handle loads nothing.
  if (gTestMode.load() != 0 || slot < 0 || slot >= GetSlotCount() || handle <= 0) return false;
  auto plugin = GetPlugin();
  if (!plugin) return false;
  using TextFn = PFN_DEV_GetAliasName;
  // Names and cells go pairwise: the second call fills logic-on texts, the third logic-off.
  const char* names[3] = {"DEV_GetAliasName", "DEV_GetAliasLogicOn", "DEV_GetAliasLogicOff"};
  const int cells[3] = {kAliasCell, kLogicOnCell, kLogicOffCell};
  // The plug-in writes rows first..first+count-1 of the slot: a buffer of the
  // slot's rows, copied into the record afterwards, so that no count the
  // unit reports can reach past the record.
  const size_t rows = std::max<size_t>(GetChannelCount(), static_cast<size_t>(first) + count);
  for (int k = 0; k < 3; ++k) {
    auto fn = plugin->Get<TextFn>(names[k]);
    if (fn == nullptr) {
      MissingExport(*plugin, names[k]);
      return false;
    }
    std::vector<char> buffer(rows * DEV_OPCSLOTPARDO_ALIASNAME::kCellSize, 0);
    {
      std::lock_guard lock(m_textMutex);
      DEV_OPCSLOTPARDO_ALIASNAME& record = TextRecordLocked();
      // The buffer starts with the record's current texts, so rows the plug-in leaves alone keep
      // them.
      for (size_t c = 0; c < rows; ++c) {
        char* cell = cells[k] == kAliasCell    ? record.GetAliasName(static_cast<uint32_t>(slot), static_cast<uint32_t>(c))
                     : cells[k] == kLogicOnCell ? record.GetLogicOn(static_cast<uint32_t>(slot), static_cast<uint32_t>(c))
                                                : record.GetLogicOff(static_cast<uint32_t>(slot), static_cast<uint32_t>(c));
        if (cell != nullptr) std::memcpy(&buffer[c * DEV_OPCSLOTPARDO_ALIASNAME::kCellSize], cell, kTextChars);
      }
    }
    // The text mutex is not held during the plug-in call; a failure returns false with texts of
    // earlier kinds already stored.
    if (fn(handle, slot, first, count, buffer.data()) != 0) return false;
    std::lock_guard lock(m_textMutex);
    DEV_OPCSLOTPARDO_ALIASNAME& record = TextRecordLocked();
    // Only the requested rows are written back; rows the record does not have give a null cell and
    // are skipped.
    for (size_t c = first; c < static_cast<size_t>(first) + count && c < rows; ++c) {
      char* cell = cells[k] == kAliasCell    ? record.GetAliasName(static_cast<uint32_t>(slot), static_cast<uint32_t>(c))
                   : cells[k] == kLogicOnCell ? record.GetLogicOn(static_cast<uint32_t>(slot), static_cast<uint32_t>(c))
                                              : record.GetLogicOff(static_cast<uint32_t>(slot), static_cast<uint32_t>(c));
      if (cell == nullptr) continue;
      // The cell is zeroed first so the 16 copied characters always end in a zero, then sanitised.
      std::memset(cell, 0, DEV_OPCSLOTPARDO_ALIASNAME::kCellSize);
      std::memcpy(cell, &buffer[c * DEV_OPCSLOTPARDO_ALIASNAME::kCellSize], kTextChars);
      SanitizeOpcNameBuf(cell, strnlen(cell, kTextChars));
    }
  }
  return true;
}

void CDEVICESLOTPARDO::LoadChannelAlias(int slot, int channel, int handle) {
  // Channels must fit the 16-bit first-row argument.
  if (channel < 0 || channel > 0xFFFF) return;
  if (handle == 0) {
    std::lock_guard lock(GetReconnectMutex());
    // Without a connection nothing is loaded and nothing is released.
    if (EnsureConnected() != 0) return;
    LoadAliasNames(m_nHandle, slot, static_cast<uint16_t>(channel), 1);
    ReleaseConnection();
    return;
  }
  LoadAliasNames(handle, slot, static_cast<uint16_t>(channel), 1);
}

std::string CDEVICESLOTPARDO::ReadCell(int slot, int channel, int which) {
  // Outside the unit's present counts there is no channel, whatever the
  // record still holds.
  if (slot < 0 || channel < 0 || slot >= GetSlotCount() || channel >= GetChannelCount()) return std::string();
  std::lock_guard lock(m_textMutex);
  if (!m_pAliasNames) return std::string();
  const auto s = static_cast<uint32_t>(slot);
  const auto c = static_cast<uint32_t>(channel);
  // which 0 reads the alias, 1 the logic-off text, any other value the logic-on text.
  const char* cell = which == kAliasCell      ? m_pAliasNames->GetAliasName(s, c)
                     : which == kLogicOffCell ? m_pAliasNames->GetLogicOff(s, c)
                                              : m_pAliasNames->GetLogicOn(s, c);
  return cell != nullptr ? std::string(cell, strnlen(cell, kTextChars)) : std::string();
}

std::string CDEVICESLOTPARDO::GetAliasName(int slot, int channel) { return ReadCell(slot, channel, kAliasCell); }
std::string CDEVICESLOTPARDO::GetAliasLogicOff(int slot, int channel) { return ReadCell(slot, channel, kLogicOffCell); }
std::string CDEVICESLOTPARDO::GetAliasLogicOn(int slot, int channel) { return ReadCell(slot, channel, kLogicOnCell); }

void CDEVICESLOTPARDO::SetAliasName(int slot, int channel, const std::string& text) {
  // Negative positions are ignored; the record is resized to the present counts before the write.
  if (slot < 0 || channel < 0) return;
  std::lock_guard lock(m_textMutex);
  TextRecordLocked().SetAliasName(static_cast<uint32_t>(slot), static_cast<uint32_t>(channel), text.c_str());
}

bool CDEVICESLOTPARDO::CopyAliasNames(const DEV_OPCSLOTPARDO_ALIASNAME& other) {
  std::lock_guard lock(m_textMutex);
  TextRecordLocked().CopyFrom(other);
  // Always true.
  return true;
}

// ---------------------------------------------------------------------------
// Tags

CTAG* CDEVICESLOTPARDO::CreateChannelTag(CNODE* node, int nameIndex, int tagNumber, const std::string& channelName,
                                         const std::string& modeName, int accessRight, int position, int dataType,
                                         int slot) {
  CIODEVLIST* list = GetDevList();
  // The tag is made on the node first, so a failed item must be taken off the node again.
  CTAG* tag = CTAG::Create(node, this, dataType, list != nullptr ? list->GetItemMap() : nullptr);
  tag->m_nSlotNo = slot;
  // Names are text, dash and two-digit index: "DI" with index 3 gives "DI-03".
  if (!tag->CreateOpcItem(StringFormat("%s-%.2d", channelName.c_str(), nameIndex),
                          StringFormat("%s-%.2d", modeName.c_str(), nameIndex), "Unknown", accessRight, nameIndex,
                          position, tagNumber)) {
    const int index = node->IndexOfTag(tag);
    if (index >= 0) node->DeleteTagAt(index);
    // Failure is reported as the tag limit being passed, and null returned.
    CLog::ShowLog(StringFormat("Total tags surpassed.(%s:%s)", GetName().c_str(), GetConnStr().c_str()));
    return nullptr;
  }
  // The tag id is set only once the item exists.
  tag->m_nTagID = static_cast<int16_t>(tagNumber);
  return tag;
}

// ---------------------------------------------------------------------------
// Updates

bool CDEVICESLOTPARDO::WorkerStopping() {
  // The device lets go of its worker under the queue mutex before it stops
  // it: without one, the worker is stopping.
  std::lock_guard lock(GetQueueMutex());
  // Read under the queue mutex, so it cannot race the device dropping its worker.
  CDeviceWorker* worker = GetWorker();
  return worker == nullptr || worker->IsTerminated();
}

bool CDEVICESLOTPARDO::SetHeartbeatPeriod(uint8_t msgType, uint16_t interval) {
  // Only a config update sets the period; other message kinds report false.
  if (msgType != kMsgUpdateConfig) return false;
  if (interval == 0) {
    // Interval 0 turns the heartbeat off without asking for a time unit.
    m_nHeartbeat = 0;
    return true;
  }
  int16_t unit = 0;
  // Without a time unit the period stays as it was.
  if (!GetHeartbeatTimeUnit(&unit, 0)) return false;
  m_nHeartbeat = HeartbeatSeconds(interval, unit, gHeartbeatTolerance.load());
  return true;
}

void CDEVICESLOTPARDO::SetSlotState(int slot, bool present, const FILETIME& at) {
  CGROUP* group = FindGroupBySlot(slot);
  if (group == nullptr) return;
  // Quality and connection state follow presence together.
  group->m_nQuality = static_cast<int16_t>(present ? QUALITY_GOOD : QUALITY_NOT_CONNECTED);
  group->SetConnectionState(present, at);
}

void CDEVICESLOTPARDO::TakeDigitalValue(int slot, const CTAG& tag, uint32_t bit, uint8_t* changed,
                                        const FILETIME& at) {
  // The table value is stored for every digital change, status tag or not.
  SetSlotValue(slot, tag.m_nChIOIndex, bit);
  // On slot 0, status tags report presence of the slot given by the tag's channel index.
  if (slot == 0 && tag.m_nTagID >= kStatusTagFirst && tag.m_nTagID <= kStatusTagLast) {
    *changed = 1;
    SetSlotState(tag.m_nChIndex, bit != 0, at);
  }
}

void CDEVICESLOTPARDO::UpdateSlotStates(uint8_t* changed, const FILETIME& at) {
  // Status tag i covers slot i; the walk stops at the first status tag the device lacks.
  for (int i = 1; i <= kStatusTagLast - kStatusTagFirst; ++i) {
    const int index = IndexOfTagId(kStatusTagFirst + i);
    if (index < 0) break;
    CTAG* tag = GetTag(index);
    CGROUP* group = FindGroupBySlot(i);
    if (tag == nullptr || group == nullptr) continue;
    const bool present = tag->GetRawValue() != 0;
    const int q = group->m_nQuality.load() & QUALITY_GOOD;
    // Example: a present slot whose group lacks the good bit counts as a change, as does an absent
    // one that has it.
    if (present ? q != QUALITY_GOOD : q != 0) *changed = 1;
    SetSlotState(i, present, at);
  }
}

// The tree mutex is the worker's: it marks the tree changed under it.
int CDEVICESLOTPARDO::UpdateConfig(uint8_t msgType, int heartbeatInterval, DEV_OPCSLOTPARDO* slots, SYSTEMTIME* time,
                                   LearnedAt readAt, std::recursive_mutex* /*treeMutex*/, uint8_t* changed) {
  // Missing arguments give 0, and the table is left untouched.
  if (slots == nullptr || time == nullptr || changed == nullptr) return 0;
  DEV_OPCSLOTPARDO& N = *slots;
  // S and C are taken before the slot init below may change the slot count, so this pass walks the
  // counts held on entry.
  const int S = GetSlotCount();
  const int C = GetChannelCount();
  // The device must be connected before slots are initialised; otherwise the update is logged and
  // dropped.
  int r = EnsureConnected();
  if (r != 0) {
    CLog::ShowLog(StringFormat("Device(%s:%s) is not connected.Error message is '%s'.", GetName().c_str(),
                               GetConnStr().c_str(), ErrorCodeName(r).c_str()));
    return 0;
  }
  // The ids come from the new table N, so the plug-in is set up for the slots the unit reports.
  std::vector<uint16_t> ids(static_cast<size_t>(std::max(0, N.GetSlotCount())), 0xFFFF);
  if (!ids.empty()) N.GetSlotIds(0, static_cast<int>(ids.size()) - 1, ids.data());
  r = InitSlotConnected(ids);
  if (r != 0) {
    // A failed init disconnects the device and drops the update.
    Disconnect();
    if (gDebugView.load() != 0)
      DebugPrint("Device(%s:%s) is delete connected.Error message is '%s'.", GetName().c_str(), GetConnStr().c_str(),
                 ErrorCodeName(r).c_str());
    return 0;
  }
  int bias = 0;
  GetDeviceTimeWithZone(msgType, time, &bias, readAt);
  FILETIME stamp{0, 0};
  // A time that does not convert is replaced by the present system time.
  if (!platform::SystemTimeToFileTime(*time, stamp)) stamp = platform::GetSystemTimeAsFileTime();

  // O is a snapshot of the stored table, compared against N channel by channel.
  DEV_OPCSLOTPARDO O = GetSlotTable();
  // The table becomes N, but a value whose tag kept a newer word stays as it
  // was (none before the unit's first table).
  const auto keepValue = [&](int s, int c) {
    const bool had = s < O.GetSlotCount() && c < O.GetChannelCount();
    // Example: a channel outside O's counts gets 0 in N, not the unit's word.
    N.SetChannelValue(s, c, had ? O.GetChannelValue(s, c) : 0);
  };
  for (int s = 0; s < S; ++s) {
    // A stopping worker ends the update with 1 before the table is replaced.
    if (WorkerStopping()) return 1;
    const uint16_t oldId = O.GetSlotId(s);
    const uint16_t m = N.GetSlotId(s);
    ModelTableRow counts{}, aux{};
    CNODE* node = nullptr;
    // Slot 0 and slots with an unchanged id keep their node; a slot with a new id has its group
    // rebuilt.
    if (s == 0 || oldId == m) {
      if (!ModelRows(m, counts, aux)) continue;
      node = s == 0 ? static_cast<CNODE*>(this) : FindGroupBySlot(s);
      if (node == nullptr) continue;
    } else {
      // The selection moves to the device before the slot's group is deleted.
      MoveSelectionAbove(this);
      const int index = IndexOfGroupBySlot(s);
      if (index >= 0) DeleteGroupAt(index);
      *changed = 1;
      // Id 0 or a model without rows leaves the slot without a group.
      if (m == 0 || !ModelRows(m, counts, aux)) continue;
      if (EnsureConnected() == 0) {
        int handle;
        {
          std::lock_guard lock(GetReconnectMutex());
          handle = m_nHandle;
        }
        // The new slot's texts are loaded before its group and tags are made, so tag names can use
        // them.
        LoadAliasNames(handle, s, 0, static_cast<uint16_t>(C));
        ReleaseConnection();
      }
      std::string serverName;
      GetSlotServerName(static_cast<uint8_t>(s), serverName, 0);
      const std::string modelName = FieldText(counts.modelName);
      const std::string groupName =
          StringFormat("S%.2d-%s", s, serverName.empty() ? modelName.c_str() : serverName.c_str());
      node = AddGroup(groupName, modelName, s, m);
      // The new group's channels are then compared against an emptied old slot.
      O.ClearSlot(s);
    }

    int c = 0;
    // c counts channels across kinds: with counts 2 and 3, kind 0 takes c 0 and 1 (j 0, 1), kind 1
    // takes c 2 to 4 (j 0 to 2).
    for (int k = 0; k < kModelKinds && c < C; ++k) {
      const int offset = aux.counts[k];
      for (int j = 0; j < counts.counts[k]; ++j, ++c) {
        if (c >= C) break;
        if (WorkerStopping()) return 1;
        const uint8_t type = N.GetChannelType(s, c);
        DEV_CHTYPEINFO info{};
        // Channels whose type is unknown or has no enable bit are skipped.
        if (!GetChTypeInfo(&info, type) || info.bytHasEnableBit == 0) continue;
        const int e = N.IsChannelEnabled(s, c);
        const int eOld = O.IsChannelEnabled(s, c);
        if (e == 0 && eOld == 0) continue;
        // The new number uses the new type's base; the old number, from the old type, is what
        // finds an existing tag.
        const int number = info.wTagIDBase + j + offset;
        const int oldNumber = CDEVICE::TagNumberBase(O.GetChannelType(s, c), info.wTagIDBase) + j + offset;
        const bool locked = N.IsChannelLocked(s, c) != 0;
        if (e != eOld) {
          // Flags the node so the tag view is refreshed after the slot.
          node->m_bUpdating = 1;
          if (e == 0) {
            const int index = node->IndexOfTagId(oldNumber);
            if (index >= 0) node->DeleteTagAt(index);
            continue;
          }
          if (node->IndexOfTagId(number) < 0) {
            // On slot 0 and serial slots each new channel loads its own texts, over the device's
            // own connection.
            if (s == 0 || m == kSlotIdSerial) LoadChannelAlias(s, c, 0);
            // A locked channel is made read-only whatever its type allows.
            CTAG* tag = CreateChannelTag(node, NameIndex(type, j, offset), number, FieldText(info.szChName),
                                         FieldText(info.szModeName), locked ? 0 : info.bytWritable, c,
                                         info.bytDataType, s);
            if (tag != nullptr) {
              tag->SetReportedChannelType(type, info.bytDisabledMode != 0, stamp);
              tag->SetTimeZone(bias);
              tag->m_bIsScaled = 1;
              tag->SetChannelType(type, true, 0);
              if (info.bytDisabledMode != 0) tag->SetQuality(QUALITY_BAD, stamp);
              tag->m_bActiveTag = 1;
              // A value the tag rejects for a newer word keeps the old table value in N.
              if (!StoreRaw(*tag, info, N.GetChannelValue(s, c), stamp, readAt)) keepValue(s, c);
            }
          }
          continue;
        }
        const int index = node->IndexOfTagId(oldNumber);
        CTAG* tag = index >= 0 ? node->GetTag(index) : nullptr;
        if (tag == nullptr) continue;
        // Time zones are refreshed only on power-on and config update messages.
        if (msgType == kMsgPowerOn || msgType == kMsgUpdateConfig) tag->SetTimeZone(bias);
        const uint32_t raw = N.GetChannelValue(s, c);
        if (type == tag->m_byChMode) {
          if (msgType == kMsgUpdateConfig && tag->m_bIsScaled != 0) tag->RefreshUnit(0);
          bool stored = false;
          // stored is true only when the report was offered and the tag took the value.
          if (!OfferReport(*tag, static_cast<int32_t>(raw), readAt,
                           [&] { return stored = StoreRaw(*tag, info, raw, stamp, readAt); }))
            keepValue(s, c);
          // A stored status tag on slot 0 marks the tree changed.
          if (stored && s == 0 && number >= kStatusTagFirst && number <= kStatusTagLast) *changed = 1;
        } else {
          // A retyped channel takes the new type's data type, id, description, quality and access
          // in place.
          tag->m_bIsScaled = 1;
          tag->SetChannelType(type, true, 0);
          tag->SetDataType(info.bytDataType);
          tag->m_nTagID = static_cast<int16_t>(number);
          // The description index is j, without the kind's offset.
          tag->SetDescription(StringFormat("%s-%.2d", FieldText(info.szModeName).c_str(), j), true);
          tag->SetQuality(info.bytDisabledMode != 0 ? QUALITY_BAD : QUALITY_USE_NODE, stamp);
          tag->SetAccessRight(info.bytWritable);
          if (!StoreRaw(*tag, info, raw, stamp, readAt)) keepValue(s, c);
        }
        // Output channels take their access from the lock flag, written only when it differs.
        if (info.bytOutput == 1) {
          const int access = locked ? 0 : 1;
          if (access != tag->m_nAccessRight) tag->SetAccessRight(access);
        }
      }
    }
    if (node->m_bUpdating.load() != 0) {
      CIODEVLIST* list = GetDevList();
      // The refresh is posted only when the node is shown and a main form exists.
      if (node->m_pTreeView.load() != nullptr && list != nullptr && list->GetMainForm() != nullptr)
        list->GetMainForm()->PostRefreshTags();
      node->m_bUpdating = 0;
    }
  }
  // Slot states come from the status tags before N replaces the stored table.
  UpdateSlotStates(changed, stamp);
  SetSlotTable(N);
  // Returns 1 once the table is stored, whatever the heartbeat call answers.
  SetHeartbeatPeriod(msgType, static_cast<uint16_t>(heartbeatInterval));
  return 1;
}

bool CDEVICESLOTPARDO::UpdateStatus(uint8_t version, QUILLON_TAG_SETTING* setting, FILETIME* time, LearnedAt readAt,
                                    uint8_t* changed) {
  if (setting == nullptr || time == nullptr || changed == nullptr) return false;
  // Versions above 2 use the long format; 2 and below the short one.
  return version > 2 ? ApplyStatusV4(*setting, *time, readAt, changed)
                     : ApplyStatusV2(*setting, *time, readAt, changed);
}

bool CDEVICESLOTPARDO::ApplyStatusV4(QUILLON_TAG_SETTING& setting, const FILETIME& time, LearnedAt readAt,
                                     uint8_t* changed) {
  const int s = setting.GetSlotIndex();
  CNODE* node = s == 0 ? static_cast<CNODE*>(this) : FindGroupBySlot(s);
  if (node == nullptr) return false;
  const int C = GetChannelCount();
  int k = 0;
  // k advances only for non-boolean tags of changed channels, so the modified values follow that
  // order.
  for (int c = 0; c < C; ++c) {
    if (WorkerStopping()) return true;
    if (setting.IsChannelChanged(c) == 0) continue;
    CTAG* tag = node->FindTagByChannel(c);
    if (tag == nullptr) continue;
    if (tag->m_nDataType != TAG_BOOL) {
      const uint32_t v = setting.GetModifiedValue(k++);
      // 0xFFFFFFFF marks a value that is not stored.
      if (v != 0xFFFFFFFF) tag->SetRawValue(v, time, readAt);
      continue;
    }
    const uint32_t b = setting.GetDigitalValue(c) != 0 ? 1 : 0;
    // The table and slot state follow only when the tag takes the bit.
    if (tag->SetRawValue(b, time, readAt)) TakeDigitalValue(s, *tag, b, changed, time);
  }
  // Channel types are applied after all values.
  if (setting.HasChannelTypes()) ApplyChannelTypes(setting, time);
  return true;
}

bool CDEVICESLOTPARDO::ApplyStatusV2(QUILLON_TAG_SETTING& setting, const FILETIME& time, LearnedAt readAt,
                                     uint8_t* changed) {
  const int s = setting.GetSlotIndex();
  CNODE* node = nullptr;
  uint16_t modelId = 0;
  // The model id comes from the device's hardware id on slot 0, otherwise from the group's slot
  // id.
  if (s == 0) {
    node = this;
    modelId = static_cast<uint16_t>(m_nHWID);
  } else if (CGROUP* group = FindGroupBySlot(s)) {
    node = group;
    modelId = static_cast<uint16_t>(group->m_nSlotID);
  }
  ModelTableRow row{};
  if (node == nullptr || modelId == 0 || !GetModelChannelCounts(modelId, row)) return false;
  const int C = GetChannelCount();
  std::vector<int> listed;
  // listed holds at most the report's change count of changed channels, in channel order.
  for (int c = 0; c < C && listed.size() < setting.GetChangeCount(); ++c)
    if (setting.IsChannelChanged(c) != 0) listed.push_back(c);
  for (auto& tag : node->GetTags()) {
    if (WorkerStopping()) return true;
    const int p = tag->m_nChIOIndex;
    if (tag->m_nDataType != TAG_BOOL) {
      auto at = std::find(listed.begin(), listed.end(), p);
      if (at == listed.end()) continue;
      // The value's index is the channel's place in listed: with changes on channels 2 and 5,
      // channel 5 takes value 1.
      const uint32_t v = setting.GetModifiedValue(static_cast<int>(at - listed.begin()));
      if (tag->SetRawValue(v, time, readAt)) SetSlotValue(s, p, v);
      continue;
    }
    // Connection-type booleans are not set from this report.
    if (tag->m_byChMode == CHTYPE_CONNECTION) continue;
    const uint32_t b = setting.GetDigitalValue(p) != 0 ? 1 : 0;
    // A bit the tag does not see as a change is skipped.
    if (!tag->ReportChanges(static_cast<int32_t>(b), readAt)) continue;
    if (tag->SetRawValue(b, time, readAt)) TakeDigitalValue(s, *tag, b, changed, time);
  }
  return true;
}

bool CDEVICESLOTPARDO::ApplyChannelTypes(QUILLON_TAG_SETTING& setting, const FILETIME& at) {
  const int s = setting.GetSlotIndex();
  CGROUP* group = FindGroupBySlot(s);
  // Only a serial slot that has a group takes reported types.
  if (GetSlotId(s) != kSlotIdSerial || group == nullptr) return false;
  for (auto& tag : group->GetTags()) {
    if (tag->m_nSlotNo != s) continue;
    const uint8_t t = setting.GetChannelType(tag->m_nChIOIndex);
    DEV_CHTYPEINFO info{};
    // A reported type is stored only when it differs and its type info exists.
    if (t != tag->m_byReportedType && GetChTypeInfo(&info, t))
      tag->SetReportedChannelType(t, info.bytDisabledMode != 0, at);
  }
  return true;
}
