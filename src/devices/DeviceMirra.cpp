/*
 * Holds the modular controller's configuration block and the texts of its slot channels, and calls
 * the Mirra plug-in for the device. MirraConfigBlock maps the 1136-byte little-endian block both
 * ways, and MirraSlotValues reads the 69-byte values record of one slot. CDEVICEMIRRA keeps the
 * block under m_configMutex and the three text tables under m_textMutex; every accessor copies in
 * or out under its lock, so callers on other threads never hold a reference into either. Plug-in
 * calls look up a named export on GetPlugin() and pass slot row r as r + 1. Calls on the device's
 * own handle take the reconnect mutex and need m_nHandle > 0.
 */
#include "devices/DeviceMirra.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "devices/DeviceMirraThread.h"
#include "devices/DeviceSeries.h"
#include "base/Globals.h"
#include "tree/Group.h"
#include "devices/IODevList.h"
#include "base/Log.h"
#include "devices/PluginLibrary.h"
#include "base/SharedDefs.h"
#include "tree/Tag.h"
#include "base/WireBytes.h"

namespace {

// Block offsets.
constexpr size_t kIdsAt = 16;
constexpr size_t kEnableAt = 48;
// Slot s, channel c sits at 80 + 64 * s + 4 * c, so slot 3, channel 5 is at 292.
constexpr size_t kValuesAt = 80;
// The five areas tile the block with no gap: types 0..15, ids 16..47, enable masks 48..79, values
// 80..1103 and lock masks 1104..1135. That ends exactly at kBytes = 1136.
constexpr size_t kLockAt = 1104;

// Bounds of the 16 x 16 value and text tables. Every cell accessor below returns early or returns
// empty outside them.
bool IsCell(int row, int channel) {
  return row >= 0 && row < CDEVICEMIRRA::kSlots && channel >= 0 && channel < CDEVICEMIRRA::kChannels;
}

// Little-endian, the counterpart of ReadU16LE, so that Write lays out the same bytes that Parse
// reads.
void PutU16(uint8_t* at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

// ---------------------------------------------------------------------------
// Block records

bool MirraConfigBlock::Parse(const uint8_t* data, size_t size) {
  // Checked before any field is written, so a short or null block leaves the record as it was.
  if (data == nullptr || size < kBytes) return false;
  for (int s = 0; s < kSlots; ++s) {
    types[s] = data[s];
    moduleIds[s] = ReadU16LE(data + kIdsAt + 2 * s);
    enableMasks[s] = ReadU16LE(data + kEnableAt + 2 * s);
    lockMasks[s] = ReadU16LE(data + kLockAt + 2 * s);
    for (int c = 0; c < kChannels; ++c) values[s][c] = ReadU32LE(data + kValuesAt + 64 * s + 4 * c);
  }
  return true;
}

// Every byte of out[0..1135] is written, because the areas tile the block, so out needs no
// clearing beforehand.
void MirraConfigBlock::Write(uint8_t out[kBytes]) const {
  for (int s = 0; s < kSlots; ++s) {
    out[s] = types[s];
    PutU16(out + kIdsAt + 2 * s, moduleIds[s]);
    PutU16(out + kEnableAt + 2 * s, enableMasks[s]);
    PutU16(out + kLockAt + 2 * s, lockMasks[s]);
    for (int c = 0; c < kChannels; ++c) {
      uint8_t* at = out + kValuesAt + 64 * s + 4 * c;
      const uint32_t v = values[s][c];
      for (int b = 0; b < 4; ++b) at[b] = static_cast<uint8_t>(v >> (8 * b));
    }
  }
}

// Types and module ids stay, so the row still names its module; only its masks and values go to
// zero. A row outside 0..15 is ignored.
void MirraConfigBlock::ClearSlot(int row) {
  if (!IsRow(row)) return;
  enableMasks[row] = 0;
  lockMasks[row] = 0;
  values[row].fill(0);
}

bool MirraSlotValues::Parse(const uint8_t* data, size_t size) {
  if (data == nullptr || size < kBytes) return false;
  // The row is read as sent, and any 16-bit value is possible; the caller checks it against the 16
  // slot rows.
  row = ReadU16LE(data);
  type = data[2];
  moduleId = ReadU16LE(data + 3);
  // Offsets 5 + 4 * c end at 69 for c = 15, which is why kBytes is 69.
  for (int c = 0; c < MirraConfigBlock::kChannels; ++c) values[c] = ReadU32LE(data + 5 + 4 * c);
  return true;
}

// ---------------------------------------------------------------------------
// Construction

CDEVICEMIRRA::CDEVICEMIRRA(CIODEVLIST* owner, const std::string& name, const std::string& modelName,
                           uint8_t useOpcGw, int8_t series)
    : CDEVICE(owner, name, modelName, useOpcGw, series) {
  m_strWorkerWaitFail = "~CDEVICEMIRRA wait fail";
  // Binds the plug-in before Start or any plug-in call can run on this device.
  BindSeriesPlugin(*this);
}

// The worker still reads this device's block: it stops first.
CDEVICEMIRRA::~CDEVICEMIRRA() { Teardown(); }

void CDEVICEMIRRA::Start(const std::string& ip, int port, int heartbeat, uint8_t sampling, uint8_t simulate,
                         uint16_t refresh, int timeout) {
  // The settings are stored before the worker exists, so the new thread sees them from its first
  // step.
  StoreStartSettings(ip, port, heartbeat, sampling, simulate, refresh, timeout);
  StartWorker(std::make_unique<COBJDEVMIRRAThread>(GetDevList(), this));
}

std::shared_ptr<CDEVICE> CDEVICEMIRRA::DeviceCopy(const std::string& ip, const std::string& newName) {
  // Null when the copy cannot be made; nothing else is set up then.
  auto copy = ListCopy<CDEVICEMIRRA>(ip, newName, SERIES_MIRRA);
  if (!copy) return nullptr;
  StartCopy(*copy, ip, CopyTimeout());
  copy->SetConfig(GetConfig());
  CopyQualityTo(*copy);
  copy->CreatePluginDevice();
  // The slot count, block and texts come from this device, so the copy does not have to ask the
  // plug-in for them again.
  copy->SetSlotCount(static_cast<int16_t>(GetSlotCount()));
  {
    // Both text locks are taken together, in a deadlock-free order, while the three tables are
    // copied.
    std::scoped_lock lock(m_textMutex, copy->m_textMutex);
    copy->m_AliasName = m_AliasName;
    copy->m_LogicOff = m_LogicOff;
    copy->m_LogicOn = m_LogicOn;
  }
  FinishCopy(*copy);
  return copy;
}

// ---------------------------------------------------------------------------
// Plug-in calls

// The plug-in numbers the slots from 1.
int CDEVICEMIRRA::GetTagValue(CTAG* tag, int handle) {
  // A null tag gives E_FAIL. Otherwise slot row 0 reaches the plug-in as slot 1.
  return tag == nullptr ? E_FAIL : PluginGetTagValue(tag, tag->m_nSlotNo + 1, handle);
}

int CDEVICEMIRRA::SetTagValue(CTAG* tag, VARIANT& value, int handle) {
  // The value is cut before the null check, so the caller's VARIANT changes even when E_FAIL comes
  // back.
  CutWriteValue(value);
  return tag == nullptr ? E_FAIL : PluginSetTagValue(tag, tag->m_nSlotNo + 1, value, handle);
}

int CDEVICEMIRRA::InitSlot(int handle) {
  // Test mode reports 17 slots without the plug-in and counts as success.
  if (gTestMode.load() != 0) {
    m_nSlotCount = kTestSlotCount;
    return 0;
  }
  auto plugin = GetPlugin();
  if (!plugin) return DEVRESULT_INVALID_DLL_HANDLE;
  auto fn = plugin->Get<PFN_DEV_InitSlot>("DEV_InitSlot");
  if (fn == nullptr) return MissingExport(*plugin, "DEV_InitSlot");
  int count = 0;
  // The count goes into a local and is dropped, so m_nSlotCount keeps its value; InitSlotConnected
  // is the variant that stores it.
  const int r = fn(handle, &count);
  LogDevResult(r, "DEV_InitSlot");
  return r;
}

int CDEVICEMIRRA::InitSlotConnected() {
  if (gTestMode.load() != 0) {
    m_nSlotCount = kTestSlotCount;
    return 0;
  }
  auto plugin = GetPlugin();
  if (!plugin) return DEVRESULT_INVALID_DLL_HANDLE;
  // A failed connect still releases the connection before returning DEVRESULT_CONNECT_FAIL.
  if (EnsureConnected() != 0) {
    ReleaseConnection();
    return DEVRESULT_CONNECT_FAIL;
  }
  auto fn = plugin->Get<PFN_DEV_InitSlot>("DEV_InitSlot");
  int r;
  if (fn == nullptr) {
    r = MissingExport(*plugin, "DEV_InitSlot");
  } else {
    int count = 0;
    std::lock_guard lock(GetReconnectMutex());
    // Under the reconnect mutex, so the handle cannot change between the check and the call. The
    // count is stored only when the export returns 0.
    r = m_nHandle > 0 ? fn(m_nHandle, &count) : DEVRESULT_INVALID_DLL_HANDLE;
    if (r == 0) m_nSlotCount = static_cast<uint16_t>(count);
  }
  LogDevResult(r, "DEV_InitSlot");
  // Reached on every path after the connect succeeded, so the connection is released exactly once.
  ReleaseConnection();
  return r;
}

bool CDEVICEMIRRA::RawToValue(int key, uint32_t raw, double* out, uint8_t mode) {
  auto plugin = GetPlugin();
  if (!plugin) return false;
  auto fn = plugin->Get<PFN_DEV_Raw2Value>("DEV_Raw2Value");
  // False when there is no plug-in, no export, or when the export returns 0. The caller's out
  // keeps its prior value if the export is missing.
  return fn != nullptr && fn(key, raw, out, mode) != 0;
}

int CDEVICEMIRRA::ConversionKey(int tagNumber, uint16_t moduleId, uint8_t channelType) {
  // Inclusive range: tag number 5000 or 6999 gives moduleId, while 4999 or 7000 gives channelType.
  return tagNumber >= 5000 && tagNumber <= 6999 ? moduleId : channelType;
}

void CDEVICEMIRRA::SetDeviceStruct(DeviceStruct* record) {
  if (record == nullptr) return;
  FillCommonDeviceStruct(*record);
  record->IsMIRRA = SERIES_MIRRA;
  record->SlotCnt = GetSlotCount();
  record->SlotChannelCnt = GetChannelCount();
}

void CDEVICEMIRRA::OnReceive(ActiveTagMessage message, uint32_t protocolWord) {
  try {
    // Any exception from queueing ends here and is logged only when the system log is on, so it
    // never reaches the receiving thread.
    QueueToWorker(std::move(message), protocolWord);
  } catch (const std::exception& e) {
    if (gEnableSystemLog.load() != 0) CLog::ShowLog(StringFormat("DeviceMirra Process Exception:%s", e.what()), 1);
  }
}

// ---------------------------------------------------------------------------
// Configuration store

void CDEVICEMIRRA::ConfigureGroupFromRow(CGROUP& /*group*/, const GroupStruct& row) {
  // The group itself is not touched; only the block row named by SlotIndex changes, and a row
  // outside 0..15 is ignored.
  const int s = row.SlotIndex;
  if (!MirraConfigBlock::IsRow(s)) return;
  std::lock_guard lock(m_configMutex);
  // The casts keep the low byte or low word of each column.
  m_Config.types[s] = static_cast<uint8_t>(row.SlotType);
  m_Config.moduleIds[s] = static_cast<uint16_t>(row.SlotID);
  m_Config.enableMasks[s] = static_cast<uint16_t>(row.EnChNumber);
  m_Config.lockMasks[s] = static_cast<uint16_t>(row.ChLocked);
}

void CDEVICEMIRRA::ConfigureTagFromRow(TagStruct& row) {
  // The connection tag has no slot channel, so its description is not an alias.
  if (row.TagID == TAGID_CONNECTION) return;
  SetAliasName(row.SlotNo, row.ChIOIndex, row.Description);
}

void CDEVICEMIRRA::GetSlotColumns(int slotIndex, int& slotType, int& enChNumber, int& chLocked) {
  // All three are zeroed first, so an out-of-range slot reads as an empty row.
  slotType = enChNumber = chLocked = 0;
  if (!MirraConfigBlock::IsRow(slotIndex)) return;
  std::lock_guard lock(m_configMutex);
  slotType = m_Config.types[slotIndex];
  enChNumber = m_Config.enableMasks[slotIndex];
  chLocked = m_Config.lockMasks[slotIndex];
}

// ---------------------------------------------------------------------------
// The block

MirraConfigBlock CDEVICEMIRRA::GetConfig() const {
  std::lock_guard lock(m_configMutex);
  return m_Config;
}

void CDEVICEMIRRA::SetConfig(const MirraConfigBlock& block) {
  std::lock_guard lock(m_configMutex);
  m_Config = block;
}

void CDEVICEMIRRA::SetSlotValues(int row, const std::array<uint32_t, kChannels>& values) {
  if (!MirraConfigBlock::IsRow(row)) return;
  std::lock_guard lock(m_configMutex);
  m_Config.values[row] = values;
}

void CDEVICEMIRRA::SetSlotValue(int row, int channel, uint32_t value) {
  if (!IsCell(row, channel)) return;
  std::lock_guard lock(m_configMutex);
  m_Config.values[row][channel] = value;
}

// ---------------------------------------------------------------------------
// Channel texts

namespace {

std::string CellText(const std::array<char, CDEVICEMIRRA::kTextRow>& cell) {
  // strnlen stops at 16, so a cell filled to the last character without a terminator still reads
  // as 16 characters.
  return std::string(cell.data(), strnlen(cell.data(), CDEVICEMIRRA::kTextChars));
}

}  // namespace

std::string CDEVICEMIRRA::GetAliasName(int row, int channel) {
  if (!IsCell(row, channel)) return std::string();
  std::lock_guard lock(m_textMutex);
  return CellText(m_AliasName[row][channel]);
}

std::string CDEVICEMIRRA::GetAliasLogicOff(int row, int channel) {
  if (!IsCell(row, channel)) return std::string();
  std::lock_guard lock(m_textMutex);
  return CellText(m_LogicOff[row][channel]);
}

std::string CDEVICEMIRRA::GetAliasLogicOn(int row, int channel) {
  if (!IsCell(row, channel)) return std::string();
  std::lock_guard lock(m_textMutex);
  return CellText(m_LogicOn[row][channel]);
}

void CDEVICEMIRRA::SetAliasName(int row, int channel, const std::string& text) {
  if (!IsCell(row, channel)) return;
  std::lock_guard lock(m_textMutex);
  auto& cell = m_AliasName[row][channel];
  // Clearing the whole 17-byte cell first leaves no tail of a longer old alias and keeps the last
  // byte a terminator.
  cell.fill(0);
  std::memcpy(cell.data(), text.data(), std::min(text.size(), kTextChars));
}

bool CDEVICEMIRRA::FetchSlotTexts(int row, int first, int count, int handle, TextTable& alias, TextTable& on,
                                  TextTable& off) {
  auto plugin = GetPlugin();
  if (!plugin) return false;
  auto fnAlias = plugin->Get<PFN_DEV_GetAliasName>("DEV_GetAliasName");
  auto fnOn = plugin->Get<PFN_DEV_GetAliasLogicOn>("DEV_GetAliasLogicOn");
  auto fnOff = plugin->Get<PFN_DEV_GetAliasLogicOff>("DEV_GetAliasLogicOff");
  // A missing export is logged but does not stop the others from being asked, and the call still
  // returns true.
  if (fnAlias == nullptr) MissingExport(*plugin, "DEV_GetAliasName");
  if (fnOn == nullptr) MissingExport(*plugin, "DEV_GetAliasLogicOn");
  if (fnOff == nullptr) MissingExport(*plugin, "DEV_GetAliasLogicOff");
  // The plug-in takes first and count as 16-bit numbers.
  const auto f = static_cast<uint16_t>(first);
  const auto n = static_cast<uint16_t>(count);
  // The plug-in writes channel c into row c: each slot's 16 rows of 17 bytes.
  auto ask = [&](int h) {
    if (fnAlias != nullptr) fnAlias(h, row + 1, f, n, alias[row][0].data());
    if (fnOn != nullptr) fnOn(h, row + 1, f, n, on[row][0].data());
    if (fnOff != nullptr) fnOff(h, row + 1, f, n, off[row][0].data());
  };
  // A caller's handle is used as given, without the reconnect mutex or a check of m_nHandle.
  if (handle != 0) {
    ask(handle);
    return true;
  }
  std::lock_guard lock(GetReconnectMutex());
  // With no own handle the tables stay as they were and the caller learns nothing was asked.
  if (m_nHandle <= 0) return false;
  ask(m_nHandle);
  return true;
}

void CDEVICEMIRRA::LoadAliasNames() {
  // Skipped in test mode, while the device is not connected, or when no plug-in is bound; the
  // current texts then stay.
  if (gTestMode.load() != 0 || m_bConnectP.load() == 0 || !HasPlugin()) return;
  // make_unique value-initialises, so the three tables start all zero; rows never fetched end up
  // empty.
  auto alias = std::make_unique<TextTable>();
  auto on = std::make_unique<TextTable>();
  auto off = std::make_unique<TextTable>();
  // The plug-in's count can exceed the 16 table rows, and only the first 16 are fetched.
  const int rows = std::min(GetSlotCount(), kSlots);
  for (int r = 0; r < rows; ++r)
    if (!FetchSlotTexts(r, 0, kChannels, 0, *alias, *on, *off)) return;
  std::lock_guard lock(m_textMutex);
  // Each of the three tables is replaced whole, so rows at or beyond the slot count become empty.
  m_AliasName = *alias;
  m_LogicOn = *on;
  m_LogicOff = *off;
}

void CDEVICEMIRRA::LoadSlotAliasNames(int row) {
  if (gTestMode.load() != 0 || !MirraConfigBlock::IsRow(row)) return;
  auto alias = std::make_unique<TextTable>();
  auto on = std::make_unique<TextTable>();
  auto off = std::make_unique<TextTable>();
  // The fetch result is not checked, and without a plug-in or connection nothing is fetched. The
  // row still takes the zeroed tables below, so it is emptied either way.
  if (HasPlugin() && EnsureConnected() == 0) {
    FetchSlotTexts(row, 0, kChannels, 0, *alias, *on, *off);
    // Released only on the path where the connect succeeded.
    ReleaseConnection();
  }
  std::lock_guard lock(m_textMutex);
  m_AliasName[row] = (*alias)[row];
  m_LogicOn[row] = (*on)[row];
  m_LogicOff[row] = (*off)[row];
}

void CDEVICEMIRRA::LoadChannelAlias(int row, int channel, int handle) {
  if (gTestMode.load() != 0 || !IsCell(row, channel) || !HasPlugin()) return;
  // A handle of 0 means the own handle; if connecting it fails, the texts stay as they were.
  if (handle == 0 && EnsureConnected() != 0) return;
  auto alias = std::make_unique<TextTable>();
  auto on = std::make_unique<TextTable>();
  auto off = std::make_unique<TextTable>();
  const bool fetched = FetchSlotTexts(row, channel, 1, handle, *alias, *on, *off);
  // Released before the result is looked at, so every exit pairs the connect with a release.
  if (handle == 0) ReleaseConnection();
  if (!fetched) return;
  std::lock_guard lock(m_textMutex);
  // The plug-in places channel c in row c even when asked from first = channel, so the answer is
  // read from [row][channel].
  m_AliasName[row][channel] = (*alias)[row][channel];
  m_LogicOn[row][channel] = (*on)[row][channel];
  m_LogicOff[row][channel] = (*off)[row][channel];
}
