/*
 * Implements the active-tag series device. The constructor asks the model's plug-in for six
 * per-kind channel counts, then sizes the channel type and value vectors and the input and output
 * text tables from them, and that layout never changes afterwards. Channel state (types, values,
 * enable and lock masks) sits under m_channelMutex, and the worker reads and replaces it whole
 * through GetChannelState and SetChannelState. Texts sit under m_textTableMutex: FetchTexts asks
 * the plug-in into fresh tables outside that lock, and the result is then moved in whole or copied
 * in row by row. Start hands the device to a COBJDEVJOLTAThread and OnReceive queues messages to
 * it.
 */
#include "devices/DeviceJolta.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "devices/DeviceJoltaThread.h"
#include "devices/DeviceSeries.h"
#include "base/Globals.h"
#include "tree/Group.h"
#include "devices/IODevList.h"
#include "base/Log.h"
#include "devices/PluginLibrary.h"
#include "base/SharedDefs.h"
#include "tree/Tag.h"

namespace {

// A kind count beyond this is no device's: the plug-in's answer is refused.
constexpr int kMaxKindChannels = 1024;

// A row of a text table as text (at most 16 characters).
std::string RowText(const std::vector<char>& table, size_t row) {
  // Rows lie kTextRow (17) bytes apart, so row 3 starts at byte 51; a row past the table's end
  // reads as "" instead of past the buffer.
  const size_t at = row * CDEVICEJOLTA::kTextRow;
  if (at + CDEVICEJOLTA::kTextRow > table.size()) return std::string();
  const char* text = table.data() + at;
  // strnlen caps the length at 16, so a row whose last byte is not zero still gives at most 16
  // characters.
  return std::string(text, strnlen(text, CDEVICEJOLTA::kTextChars));
}

}  // namespace

CDEVICEJOLTA::CDEVICEJOLTA(CIODEVLIST* owner, const std::string& name, const std::string& modelName, uint8_t useOpcGw,
                           int8_t series)
    : CDEVICE(owner, name, modelName, useOpcGw, series) {
  m_strWorkerWaitFail = "~CDEVICEJOLTA wait fail";
  // If binding fails or no plug-in is returned, m_nKindCount keeps its zero initialiser and the
  // device ends up with no channels.
  if (auto plugin = BindSeriesPlugin(*this) ? GetPlugin() : nullptr) {
    auto numbers = plugin->Get<PFN_DEV_GetChannelNumbers>("DEV_GetChannelNumbers");
    // Zeroed first so that a missing export leaves every kind empty.
    int k[kChannelKinds] = {0, 0, 0, 0, 0, 0};
    if (numbers == nullptr)
      MissingExport(*plugin, "DEV_GetChannelNumbers");
    else
      numbers(&k[0], &k[1], &k[2], &k[3], &k[4], &k[5]);
    for (int kind = 0; kind < kChannelKinds; ++kind) {
      // A count of -1 or 2000 is logged and replaced by 0; only that kind is emptied and the other
      // kinds keep their counts.
      if (k[kind] < 0 || k[kind] > kMaxKindChannels) {
        CLog::ShowLog(StringFormat("The plug-in of %s reports %d channels of kind %d; the device gets none of them",
                                   modelName.c_str(), k[kind], kind),
                      1);
        k[kind] = 0;
      }
      m_nKindCount[kind] = k[kind];
    }
  }
  int total = 0;
  for (int kind = 0; kind < kChannelKinds; ++kind) total += m_nKindCount[kind];
  m_nInputCount = m_nKindCount[0] + m_nKindCount[1] + m_nKindCount[2];
  // The total is at most 6 × 1024 = 6144, so it fits the 16-bit count.
  SetChannelCount(static_cast<uint16_t>(total));
  m_ChannelTypes.assign(static_cast<size_t>(total), 0);
  m_ChannelValues.assign(static_cast<size_t>(total), 0);
  const size_t rows[2] = {static_cast<size_t>(m_nInputCount), static_cast<size_t>(total - m_nInputCount)};
  for (int group = 0; group < 2; ++group) {
    TextTables& t = m_Texts[group];
    t.rows = rows[group];
    // Every table starts zero-filled, so each row reads as "" until texts are loaded.
    t.alias.assign(t.rows * kTextRow, 0);
    t.logicOff.assign(t.rows * kTextRow, 0);
    t.logicOn.assign(t.rows * kTextRow, 0);
  }
}

// The worker still reads this device's tables: it stops first.
CDEVICEJOLTA::~CDEVICEJOLTA() { Teardown(); }

// ---------------------------------------------------------------------------
// Series operations

void CDEVICEJOLTA::Start(const std::string& ip, int port, int heartbeat, uint8_t sampling, uint8_t simulate,
                         uint16_t refresh, int timeout) {
  StoreStartSettings(ip, port, heartbeat, sampling, simulate, refresh, timeout);
  // The start settings are stored before the worker is created.
  StartWorker(std::make_unique<COBJDEVJOLTAThread>(GetDevList(), this));
}

std::shared_ptr<CDEVICE> CDEVICEJOLTA::DeviceCopy(const std::string& ip, const std::string& newName) {
  auto copy = ListCopy<CDEVICEJOLTA>(ip, newName, SERIES_JOLTA);
  // When ListCopy gives nothing, nothing is started and null is returned.
  if (!copy) return nullptr;
  StartCopy(*copy, ip, CopyTimeout());

  // The copy gets a snapshot of this device's channel state and quality before its plug-in device
  // is created, and FinishCopy runs last.
  copy->SetChannelState(GetChannelState());
  CopyQualityTo(*copy);

  copy->CreatePluginDevice();
  {
    // scoped_lock takes both text mutexes with its deadlock-avoiding algorithm, whatever order
    // other threads use.
    std::scoped_lock lock(m_textTableMutex, copy->m_textTableMutex);
    for (int group = 0; group < 2; ++group) copy->m_Texts[group] = m_Texts[group];
  }
  FinishCopy(*copy);
  return copy;
}

int CDEVICEJOLTA::GetTagValue(CTAG* tag, int handle) { return PluginGetTagValue(tag, handle); }

int CDEVICEJOLTA::SetTagValue(CTAG* tag, VARIANT& value, int handle) {
  // The VARIANT is taken by reference, so the caller's value is also left cut after the call.
  CutWriteValue(value);
  return PluginSetTagValue(tag, value, handle);
}

void CDEVICEJOLTA::SetDeviceStruct(DeviceStruct* record) {
  if (record == nullptr) return;
  FillCommonDeviceStruct(*record);
  // The row keeps the low 32 bits of each mask.
  record->EnChNumber = static_cast<int>(static_cast<uint32_t>(GetEnableMask()));
  record->ChLocked = static_cast<int>(static_cast<uint32_t>(GetLockMask()));
  // All channels are reported as the channel count of a single slot, with SlotCnt set to 0.
  record->IsMIRRA = SERIES_JOLTA;
  record->SlotCnt = 0;
  record->SlotChannelCnt = GetChannelCount();
}

void CDEVICEJOLTA::OnReceive(ActiveTagMessage message, uint32_t protocolWord) {
  try {
    // A throwing enqueue is only logged, and only while the system log is on; the message is then
    // lost and the exception does not reach the receiving thread.
    QueueToWorker(std::move(message), protocolWord);
  } catch (const std::exception& e) {
    if (gEnableSystemLog.load() != 0) CLog::ShowLog(StringFormat("DeviceJolta Process Exception:%s", e.what()), 1);
  }
}

void CDEVICEJOLTA::ConfigureFromRow(const DeviceStruct& row) {
  std::lock_guard lock(m_channelMutex);
  // An int goes through uint32_t, so only the low 32 bits are set and bits 32-63 are cleared. For
  // example, -1 gives 0x00000000FFFFFFFF. ConfigureTagFromRow must therefore run after this
  // method, or the high bits it restores would be wiped.
  m_nEnableMask = static_cast<uint32_t>(row.EnChNumber);
  m_nLockMask = static_cast<uint32_t>(row.ChLocked);
}

void CDEVICEJOLTA::ConfigureTagFromRow(TagStruct& row) {
  // The connection tag has no channel of its own.
  if (row.TagID == TAGID_CONNECTION) return;
  const int channel = row.ChIOIndex;
  SetChannelType(channel, static_cast<uint8_t>(row.ChMode));
  // The row keeps 32 enable bits; a stored tag of a higher channel is an
  // enabled channel, so that its disabling is seen later.
  if (channel >= 32 && channel < 64 && channel < GetChannelCount()) {
    std::lock_guard lock(m_channelMutex);
    // The bound of 64 keeps the shift within the 64-bit mask.
    m_nEnableMask |= uint64_t{1} << channel;
  }
  // Texts are only stored above the plain protocol. IODirect serves as the group, and out-of-range
  // groups or channels are ignored by SetAliasName.
  if (m_nProtocolVer.load() > PROTOCOL_PLAIN) SetAliasName(row.IODirect, channel, row.Description);
}

// ---------------------------------------------------------------------------
// Channel layout and state

int CDEVICEJOLTA::GetKindCount(int kind) const {
  return kind >= 0 && kind < kChannelKinds ? m_nKindCount[static_cast<size_t>(kind)] : 0;
}

int CDEVICEJOLTA::GetKindStart(int kind) const {
  int start = 0;
  // The start of a kind is the sum of the counts before it: with {8,4,0,4,...}, kind 3 starts at
  // 12. A negative kind gives 0, and any kind of 6 or more gives C.
  for (int k = 0; k < kind && k < kChannelKinds; ++k) start += m_nKindCount[static_cast<size_t>(k)];
  return start;
}

ChannelPayload CDEVICEJOLTA::GetChannelState() const {
  std::lock_guard lock(m_channelMutex);
  ChannelPayload state;
  // All four members are copied under one lock, so the caller gets a consistent snapshot.
  state.types = m_ChannelTypes;
  state.enableMask = m_nEnableMask;
  state.values = m_ChannelValues;
  state.lockMask = m_nLockMask;
  return state;
}

void CDEVICEJOLTA::SetChannelState(const ChannelPayload& state) {
  std::lock_guard lock(m_channelMutex);
  // Only the leading entries that both sides have are copied. The vectors are never resized, so C
  // stays as the constructor set it.
  std::copy_n(state.types.begin(), std::min(state.types.size(), m_ChannelTypes.size()), m_ChannelTypes.begin());
  std::copy_n(state.values.begin(), std::min(state.values.size(), m_ChannelValues.size()), m_ChannelValues.begin());
  m_nEnableMask = state.enableMask;
  m_nLockMask = state.lockMask;
}

uint8_t CDEVICEJOLTA::GetChannelType(int channel) const {
  std::lock_guard lock(m_channelMutex);
  if (channel < 0 || static_cast<size_t>(channel) >= m_ChannelTypes.size()) return 0;
  return m_ChannelTypes[static_cast<size_t>(channel)];
}

void CDEVICEJOLTA::SetChannelType(int channel, uint8_t type) {
  std::lock_guard lock(m_channelMutex);
  if (channel >= 0 && static_cast<size_t>(channel) < m_ChannelTypes.size())
    m_ChannelTypes[static_cast<size_t>(channel)] = type;
}

uint32_t CDEVICEJOLTA::GetChannelValue(int channel) const {
  std::lock_guard lock(m_channelMutex);
  if (channel < 0 || static_cast<size_t>(channel) >= m_ChannelValues.size()) return 0;
  return m_ChannelValues[static_cast<size_t>(channel)];
}

void CDEVICEJOLTA::SetChannelValue(int channel, uint32_t value) {
  std::lock_guard lock(m_channelMutex);
  if (channel >= 0 && static_cast<size_t>(channel) < m_ChannelValues.size())
    m_ChannelValues[static_cast<size_t>(channel)] = value;
}

uint64_t CDEVICEJOLTA::GetEnableMask() const {
  std::lock_guard lock(m_channelMutex);
  return m_nEnableMask;
}

uint64_t CDEVICEJOLTA::GetLockMask() const {
  std::lock_guard lock(m_channelMutex);
  return m_nLockMask;
}

// ---------------------------------------------------------------------------
// Channel texts

bool CDEVICEJOLTA::TextRow(int group, int channel, size_t& row) const {
  // Example with I = 12 and C = 18: output channel 14 is row 2, while channel 5 in the output
  // group gives false.
  if (group == kInputGroup) {
    if (channel < 0 || channel >= m_nInputCount) return false;
    row = static_cast<size_t>(channel);
    return true;
  }
  if (group == kOutputGroup) {
    if (channel < m_nInputCount || channel >= GetChannelCount()) return false;
    row = static_cast<size_t>(channel - m_nInputCount);
    return true;
  }
  return false;
}

std::string CDEVICEJOLTA::ReadText(int group, int channel, TextKind kind) const {
  size_t row;
  if (!TextRow(group, channel, row)) return std::string();
  // The row is found before locking because the layout it depends on is fixed at construction.
  std::lock_guard lock(m_textTableMutex);
  const TextTables& t = m_Texts[group];
  switch (kind) {
    case TextKind::kAlias:
      return RowText(t.alias, row);
    case TextKind::kLogicOff:
      return RowText(t.logicOff, row);
    case TextKind::kLogicOn:
      return RowText(t.logicOn, row);
  }
  return std::string();
}

std::string CDEVICEJOLTA::GetAliasName(int group, int channel) { return ReadText(group, channel, TextKind::kAlias); }

std::string CDEVICEJOLTA::GetAliasLogicOff(int group, int channel) {
  return ReadText(group, channel, TextKind::kLogicOff);
}

std::string CDEVICEJOLTA::GetAliasLogicOn(int group, int channel) {
  return ReadText(group, channel, TextKind::kLogicOn);
}

void CDEVICEJOLTA::SetAliasName(int group, int channel, const std::string& text) {
  size_t row;
  if (!TextRow(group, channel, row)) return;
  std::lock_guard lock(m_textTableMutex);
  char* cell = m_Texts[group].alias.data() + row * kTextRow;
  // The whole 17-byte row is cleared first, so no tail of a longer old alias remains and the last
  // byte stays the terminator.
  std::memset(cell, 0, kTextRow);
  std::memcpy(cell, text.data(), std::min(text.size(), kTextChars));
}

bool CDEVICEJOLTA::FetchTexts(int group, int first, int count, int handle, TextTables& out) {
  // For a valid group, out is reset to zeroed tables of the group's row count before any other
  // check, so every later false return leaves empty texts.
  if (group != kInputGroup && group != kOutputGroup) return false;
  out.rows = m_Texts[group].rows;
  out.alias.assign(out.rows * kTextRow, 0);
  out.logicOff.assign(out.rows * kTextRow, 0);
  out.logicOn.assign(out.rows * kTextRow, 0);
  auto plugin = GetPlugin();
  if (!plugin) return false;
  // Nothing to ask counts as success, with all rows empty.
  if (count <= 0 || out.rows == 0) return true;
  auto alias = plugin->Get<PFN_DEV_GetAliasName>("DEV_GetAliasName");
  auto logicOn = plugin->Get<PFN_DEV_GetAliasLogicOn>("DEV_GetAliasLogicOn");
  auto logicOff = plugin->Get<PFN_DEV_GetAliasLogicOff>("DEV_GetAliasLogicOff");
  // A missing export is only logged; the exports that exist are still asked, and the missing
  // kind's rows stay zero.
  if (alias == nullptr) MissingExport(*plugin, "DEV_GetAliasName");
  if (logicOn == nullptr) MissingExport(*plugin, "DEV_GetAliasLogicOn");
  if (logicOff == nullptr) MissingExport(*plugin, "DEV_GetAliasLogicOff");
  const auto f = static_cast<uint16_t>(first);
  const auto n = static_cast<uint16_t>(count);
  // The plug-in writes the rows from the first channel's row of the group's
  // table on; its errors leave the rows zero.
  auto ask = [&](int h) {
    if (alias != nullptr) alias(h, group, f, n, out.alias.data());
    if (logicOn != nullptr) logicOn(h, group, f, n, out.logicOn.data());
    if (logicOff != nullptr) logicOff(h, group, f, n, out.logicOff.data());
  };
  // A caller's handle is used as given. The device's own handle is read and used under the
  // reconnect mutex, so it cannot change mid-call; a non-positive own handle gives false.
  if (handle != 0) {
    ask(handle);
    return true;
  }
  std::lock_guard lock(GetReconnectMutex());
  if (m_nHandle <= 0) return false;
  ask(m_nHandle);
  return true;
}

void CDEVICEJOLTA::LoadAliasNames(int group) {
  // Nothing is fetched in test mode, while m_bConnectP is zero, or without a plug-in.
  if (gTestMode.load() != 0 || m_bConnectP.load() == 0 || !HasPlugin()) return;
  const int first = group == kInputGroup ? 0 : m_nInputCount;
  const int count = group == kInputGroup ? m_nInputCount : GetChannelCount() - m_nInputCount;
  TextTables fetched;
  if (!FetchTexts(group, first, count, 0, fetched)) return;
  std::lock_guard lock(m_textTableMutex);
  // The fetch ran outside the lock; the group's tables are then replaced in one move, so readers
  // see either the old tables or the new ones whole.
  m_Texts[group] = std::move(fetched);
}

void CDEVICEJOLTA::LoadChannelAlias(int group, int channel, int handle) {
  size_t row;
  if (gTestMode.load() != 0 || !HasPlugin() || !TextRow(group, channel, row)) return;
  // With handle 0 the device must connect first, and ReleaseConnection then follows whatever the
  // fetch gave.
  if (handle == 0 && EnsureConnected() != 0) return;
  TextTables fetched;
  bool fetchedOk = FetchTexts(group, channel, 1, handle, fetched);
  if (handle == 0) ReleaseConnection();
  if (!fetchedOk) return;
  std::lock_guard lock(m_textTableMutex);
  TextTables& t = m_Texts[group];
  const size_t at = row * kTextRow;
  // Only this channel's row is taken from the fetched tables, so other rows keep their texts. For
  // output channel 14 with I = 12 this is row 2, bytes 34-50.
  std::memcpy(t.alias.data() + at, fetched.alias.data() + at, kTextRow);
  std::memcpy(t.logicOff.data() + at, fetched.logicOff.data() + at, kTextRow);
  std::memcpy(t.logicOn.data() + at, fetched.logicOn.data() + at, kTextRow);
}
