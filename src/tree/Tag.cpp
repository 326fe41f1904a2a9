#include "tree/Tag.h"

#include <cassert>
#include <cstring>

#include "base/Log.h"
#include "base/SharedDefs.h"
#include "platform/StringUtil.h"
#include "platform/TimeUtil.h"
#include "tree/DeviceNode.h"
#include "tree/ItemMap.h"
#include "tree/TagProcessThread.h"

namespace {

// Item direction by tag number (compared as an unsigned 16-bit number); the
// first matching row counts, any other number is IODIRECT_OTHER.
struct DirectRange {
  uint16_t first;
  uint16_t last;
  int direct;
};
// clang-format off
const DirectRange kDirectRanges[] = {
    {TAGID_NAME_TAG, TAGID_NAME_TAG, IODIRECT_OTHER},
    {1000, 1999, IODIRECT_INPUT},
    {2000, 2999, IODIRECT_OUTPUT},
    {3000, 3999, IODIRECT_INPUT},
    {4000, 4999, IODIRECT_OUTPUT},
    {5000, 5999, IODIRECT_INPUT},
    {6000, 6999, IODIRECT_OUTPUT},
    {7000, 9998, IODIRECT_INPUT},
};
// clang-format on

// Channel types whose unit may come from the device's scaling: the counter
// and the analog input and output ranges.
bool HasScaledUnit(int code) { return code == 2 || (code >= 10 && code <= 35); }

constexpr const char* kPropDescName = "Item Description";
constexpr const char* kPropUnitsName = "EU Units";
constexpr const char* kPropTimeZoneName = "Item Timezone";

}  // namespace

CTAG* CTAG::Create(CNODE* node, CDeviceNode* device, int dataType, COPCItemMap* itemMap) {
  assert(node != nullptr);
  if (node == nullptr) return nullptr;
  // The OPC callbacks pin tags, nodes and devices through their shared owners.
  assert(!node->weak_from_this().expired() && "tree nodes must be owned by std::shared_ptr");
  auto tag = std::make_shared<CTAG>(Key{}, node, device, dataType, itemMap);
  CTAG* raw = tag.get();
  node->AddTag(std::move(tag));
  return raw;
}

CTAG::CTAG(Key, CNODE* node, CDeviceNode* device, int dataType, COPCItemMap* itemMap)
    : m_pItemMap(itemMap), m_pNode(node), m_nDataType(dataType), m_pDevice(device) {
  VariantInit(&m_vValue);
  DataTypeToVariantType(dataType, m_vValue);
}

CTAG::~CTAG() {
  RemoveOpcItem();
  VariantClear(&m_vValue);
}

// ---- The item ----

bool CTAG::CreateOpcItem(const std::string& tagName, const std::string& description, const std::string& unit,
                         int accessRight, int chIndex, int chIOIndex, int tagId) {
  {
    std::lock_guard lock(m_textMutex);
    m_strTagName = tagName;
    m_strUnit = unit;
  }
  m_nAccessRight = accessRight;
  m_nChIndex = chIndex;
  m_nChIOIndex = chIOIndex;
  if (m_pItemMap != nullptr && !m_pItemMap->HasRoom()) return false;

  RemoveOpcItem();  // a second creation replaces the first item
  const std::string fullName = (m_pNode != nullptr ? m_pNode->GetFullName() : std::string()) + "." + tagName;
  SetFullName(fullName);
  MakeItem(fullName, accessRight != 0);

  SetDirect(tagId);
  std::string text = m_nIODirect != IODIRECT_OTHER ? DeviceAliasText() : std::string();
  if (text.empty()) text = description;
  SetDescription(text, false);
  SetEUUnits(unit);
  return true;
}

void CTAG::RecreateOpcItem() {
  RemoveOpcItem();
  MakeItem(GetFullName(), m_nAccessRight != 0);
  SendTextProperty(OPC_PROP_DESC, kPropDescName, GetDescription());
  SendTextProperty(OPC_PROP_UNITS, kPropUnitsName, GetUnit());
  // The new item would otherwise lose the time zone the old one had.
  if (m_bTimeZoneSet) SendTimeZoneProperty();
}

void CTAG::MakeItem(const std::string& fullName, bool writable) {
  // The item starts as the tag stands: a new tag Good with its zero, which
  // no source stamped (a null time: the first word of the device, whatever
  // its clock, is later); a tag that went out before (a new item for an
  // access right) as its item was, with the same time; a copy with its
  // source's word and time.
  VARIANT value;
  VariantInit(&value);
  uint16_t quality;
  FILETIME time;
  {
    std::lock_guard lock(m_hMutex);
    VariantCopy(&value, &m_vValue);
    if (!m_bShown) {
      m_shownQuality = QUALITY_GOOD;
      m_shownTime = m_bWordTimed ? m_wordTime : FILETIME{0, 0};
      m_bShown = true;
    }
    quality = m_shownQuality;
    time = m_shownTime;
  }
  ItemOwner owner;
  if (m_pDevice != nullptr) owner = m_pDevice->ItemOwnerOf();
  const OpcItemHandle handle =
      CreateTag(fullName.c_str(), value, quality, writable, DeviceReportClock(), &time, m_pDevice ? &owner : nullptr);
  // A client's write comes in the tag's type, whatever type the value has.
  const VARTYPE type = DataTypeToVarType(m_nDataType);
  if (handle != 0 && value.vt != type) SetTagDataType(handle, type);
  VariantClear(&value);
  std::lock_guard lock(m_hMutex);
  m_hItem = handle;
  // Handle 0 names no item: nothing to find it by.
  if (m_pItemMap != nullptr && handle != 0) m_pItemMap->Insert(handle, this);
  // What went out while the item was being made went nowhere.
  if (handle != 0 &&
      (quality != m_shownQuality || platform::FileTimeToTicks(time) != platform::FileTimeToTicks(m_shownTime)))
    PostTagUpdateWithTime(handle, m_vValue, m_shownQuality, m_shownTime);
}

void CTAG::RemoveOpcItem() {
  OpcItemHandle handle;
  {
    std::lock_guard lock(m_hMutex);
    handle = m_hItem;
    m_hItem = 0;
    if (handle != 0 && m_pItemMap != nullptr) m_pItemMap->Erase(handle, this);
  }
  if (handle != 0) RemoveTag(handle);
}

// ---- Texts ----

void CTAG::SetName(const std::string& name) {
  std::lock_guard lock(m_textMutex);
  m_strTagName = name;
}

void CTAG::SetFullName(const std::string& fullName) {
  std::lock_guard lock(m_textMutex);
  m_strFullName = fullName;
}

void CTAG::SetLogicOnText(const std::string& text) {
  std::lock_guard lock(m_textMutex);
  m_strLogicOn = text;
}

void CTAG::SetLogicOffText(const std::string& text) {
  std::lock_guard lock(m_textMutex);
  m_strLogicOff = text;
}

std::string CTAG::GetLogicOnText() const {
  std::lock_guard lock(m_textMutex);
  return m_strLogicOn;
}

std::string CTAG::GetLogicOffText() const {
  std::lock_guard lock(m_textMutex);
  return m_strLogicOff;
}

std::string CTAG::GetTagName() const {
  std::lock_guard lock(m_textMutex);
  return m_strTagName;
}

void CTAG::SetDeviceTagName(const std::string& name) {
  std::lock_guard lock(m_textMutex);
  m_strDeviceTagName = name;
}

std::string CTAG::GetDeviceTagName() const {
  std::lock_guard lock(m_textMutex);
  return m_strDeviceTagName;
}

std::string CTAG::GetFullName() const {
  std::lock_guard lock(m_textMutex);
  return m_strFullName;
}

std::string CTAG::GetDescription() const {
  std::lock_guard lock(m_textMutex);
  return m_strDescription;
}

std::string CTAG::GetUnit() const {
  std::lock_guard lock(m_textMutex);
  return m_strUnit;
}

OpcItemHandle CTAG::GetItemHandle() const {
  std::lock_guard lock(m_hMutex);
  return m_hItem;
}

// ---- Properties ----

void CTAG::SendTextProperty(uint32_t id, const char* name, const std::string& text) {
  OpcItemHandle handle = GetItemHandle();
  if (handle == 0) return;
  VARIANT value;
  VariantInit(&value);
  VariantSetString(&value, text.c_str());
  SetTagProperties(handle, id, name, value);
  VariantClear(&value);
}

void CTAG::SendTimeZoneProperty() {
  OpcItemHandle handle = GetItemHandle();
  if (handle == 0) return;
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_I4;
  value.lVal = m_nTimeZone;
  SetTagProperties(handle, OPC_PROP_TIMEZONE, kPropTimeZoneName, value);
}

std::shared_ptr<const ConfirmedClock> CTAG::DeviceReportClock() const {
  return m_pDevice != nullptr ? m_pDevice->ReportClock() : nullptr;
}

std::string CTAG::DeviceAliasText() const {
  if (m_pDevice == nullptr) return std::string();
  std::string alias;
  switch (m_pDevice->m_nSeries) {
    case SERIES_JOLTA:
      alias = m_pDevice->GetAliasName(m_nIODirect, m_nChIOIndex);
      break;
    case SERIES_MIRRA:
      alias = m_pDevice->GetAliasName(m_nSlotNo, m_nChIndex);
      break;
    case SERIES_SLOTPARDO:
      alias = m_pDevice->GetAliasName(m_nSlotNo, m_nChIOIndex);
      break;
    default:
      return std::string();
  }
  return platform::Trim(alias);
}

void CTAG::SetAccessRight(int accessRight) {
  if (accessRight == m_nAccessRight) return;
  m_nAccessRight = accessRight;
  RecreateOpcItem();
}

void CTAG::SetDescription(const std::string& text, bool useAlias) {
  std::string description = text;
  if (useAlias) {
    std::string alias = DeviceAliasText();
    if (!alias.empty()) description = alias;
  }
  const std::string sanitized = SanitizeOpcName(description);
  {
    std::lock_guard lock(m_textMutex);
    m_strDescription = sanitized;
  }
  SendTextProperty(OPC_PROP_DESC, kPropDescName, sanitized);
}

void CTAG::SetEUUnits(const std::string& text) {
  const std::string sanitized = SanitizeOpcName(text);
  {
    std::lock_guard lock(m_textMutex);
    m_strUnit = sanitized;
  }
  SendTextProperty(OPC_PROP_UNITS, kPropUnitsName, sanitized);
}

void CTAG::SetDescriptionAndUnit(const std::string& description, const std::string& unit) {
  SetDescription(description, false);
  SetEUUnits(unit);
}

void CTAG::SetTimeZone(int index) {
  m_nTimeZone = index;
  m_bTimeZoneSet = true;
  SendTimeZoneProperty();
}

std::string CTAG::UnitForChannelType(int code, bool wantScaledUnit, int scaleHandle) const {
  if (wantScaledUnit && m_bIsScaled != 0 && HasScaledUnit(code) && m_pDevice != nullptr) {
    char unit[16] = {};
    m_pDevice->GetScaleUnitName(m_nSlotNo, m_nChIOIndex, unit, scaleHandle);
    std::string text(unit, strnlen(unit, sizeof unit));  // a full field has no NUL
    if (!text.empty()) return text;
  }
  const ChannelTypeEntry* entry = FindChannelType(static_cast<uint16_t>(code));
  return entry != nullptr ? std::string(entry->unit) : std::string();
}

bool CTAG::KeepsItsUnit() const {
  if (m_nTagID == TAGID_NAME_TAG) return true;
  // A name-tag device names every unit itself (its tag records, its Get Tag
  // Name answer) or has the channel catalogue name it; the channel-type
  // table knows nothing of its subtypes. Its connection tag is the one tag
  // that takes the table's unit, as every series' connection tag does.
  return m_pDevice != nullptr && m_pDevice->m_nSeries == SERIES_RTU && m_nTagID != TAGID_CONNECTION;
}

void CTAG::SetChannelType(int code, bool wantScaledUnit, int scaleHandle) {
  m_byChMode = static_cast<uint8_t>(code);
  if (KeepsItsUnit()) return;
  SetEUUnits(UnitForChannelType(code, wantScaledUnit, scaleHandle));
}

void CTAG::RefreshUnit(int scaleHandle) { SetEUUnits(UnitForChannelType(m_byChMode, true, scaleHandle)); }

bool CTAG::GetChannelTypeUnit(std::string& unit) const {
  const ChannelTypeEntry* entry = FindChannelType(m_byChMode);
  unit = entry != nullptr ? entry->unit : "";
  return entry != nullptr;
}

void CTAG::SetDataType(int code) {
  OpcItemHandle handle;
  {
    std::lock_guard lock(m_hMutex);
    m_nDataType = code;
    // A value a word set stays until the next word, which comes in the new
    // type: a report the tag refuses leaves it as it was.
    if (!m_bHoldsValue) DataTypeToVariantType(code, m_vValue);
    handle = m_hItem;
  }
  // A client's write comes in the new type.
  if (handle != 0) SetTagDataType(handle, DataTypeToVarType(code));
}

void CTAG::SetDirect(int tagId) {
  auto id = static_cast<uint16_t>(tagId);
  m_nIODirect = IODIRECT_OTHER;
  for (const auto& range : kDirectRanges) {
    if (id < range.first || id > range.last) continue;
    m_nIODirect = range.direct;
    break;
  }
  if (id == TAGID_NAME_TAG) DebugPrint("[CTAG::SetDirect] end - RTU tag");
}

// ---- Value and quality ----

uint16_t CTAG::GetEffectiveQuality() const {
  const int16_t override = m_nQuality.load();
  const uint16_t node = m_pNode != nullptr ? static_cast<uint16_t>(m_pNode->m_nQuality.load()) : QUALITY_BAD;
  // The connection tag tells a loss by its value, with its own quality.
  if (m_nTagID == TAGID_CONNECTION) return override != QUALITY_USE_NODE ? static_cast<uint16_t>(override) : node;
  // A lost device's tags say so, whatever their own quality.
  if (m_pDevice != nullptr) {
    const uint16_t device = m_pDevice->GetQuality();
    if (!IsQualityUsable(device)) return device;
  }
  if (override == QUALITY_USE_NODE) return node;
  // An override that lets the value be used does not hide a group (a slot)
  // that is down; a bad one (a disabled channel) stands.
  if (IsQualityUsable(static_cast<uint16_t>(override)) && !IsQualityUsable(node)) return node;
  return static_cast<uint16_t>(override);
}

void CTAG::GetValue(VARIANT& out) const {
  std::lock_guard lock(m_hMutex);
  VariantCopy(&out, &m_vValue);
}

bool CTAG::GetWord(VARIANT& value, FILETIME& time) const {
  std::lock_guard lock(m_hMutex);
  VariantCopy(&value, &m_vValue);
  if (m_bWordTimed) time = m_wordTime;
  return m_bWordTimed;
}

bool CTAG::GetShown(VARIANT& value, uint16_t& quality, FILETIME& time) const {
  std::lock_guard lock(m_hMutex);
  VariantCopy(&value, &m_vValue);
  if (!m_bShown) return false;
  quality = m_shownQuality;
  time = m_shownTime;
  return true;
}

FILETIME CTAG::NextItemTimeLocked(const FILETIME& time) const {
  if (!m_bShown) return time;
  // Clients and historians keep times to the millisecond: a change goes
  // out in a millisecond of its own.
  constexpr uint64_t kTicksPerMs = 10000;
  const uint64_t shown = platform::FileTimeToTicks(m_shownTime);
  const uint64_t given = platform::FileTimeToTicks(time);
  const uint64_t shownMs = shown / kTicksPerMs;
  if (given / kTicksPerMs > shownMs) return time;
  // An item's time ahead of its device's clock, and of the change, by more
  // than small disorder is a time of the clock before it was set back (or of
  // another clock, the server's before the device told its own): the change
  // goes out with its own time, and the item follows the clock from there.
  const auto bound = static_cast<uint64_t>(kClockSetBackBound);
  if (given + bound < shown && platform::FileTimeToTicks(ItemClockNow()) + bound < shown) return time;
  return platform::TicksToFileTime((shownMs + 1) * kTicksPerMs);
}

void CTAG::ShowLocked(uint16_t quality, const FILETIME& time) {
  m_shownTime = NextItemTimeLocked(time);
  m_shownQuality = quality;
  m_bShown = true;
}

void CTAG::PublishLocked(uint16_t quality, const FILETIME& time) {
  ShowLocked(quality, time);
  m_bUnpublished = false;
  m_bPendingTimed = false;
  // A job without an item would only take a place in the queue.
  if (m_hItem != 0) PostTagUpdateWithTime(m_hItem, m_vValue, quality, m_shownTime);
}

void CTAG::PublishStatusLocked(const FILETIME& at) {
  const uint16_t quality = GetEffectiveQuality();
  const bool qualityChanged = !m_bShown || quality != m_shownQuality;
  if (!qualityChanged && !m_bUnpublished) return;
  // A stored word goes out with its own time, a change of quality with the
  // time it was recognized; the later of the two when both.
  FILETIME time = at;
  if (m_bUnpublished && m_bPendingTimed &&
      (!qualityChanged || platform::FileTimeToTicks(m_pendingTime) > platform::FileTimeToTicks(at)))
    time = m_pendingTime;
  PublishLocked(quality, time);
}

void CTAG::StampLocked(const FILETIME& time) {
  m_wordTime = time;
  m_bWordTimed = true;
  m_bHoldsValue = true;
}

FILETIME CTAG::ItemClockNow() const {
  return m_pDevice != nullptr ? m_pDevice->DeviceClockAt(LearnedNow()) : platform::GetSystemTimeAsFileTime();
}

FILETIME CTAG::DeviceTimeOrNow() const {
  FILETIME time;
  if (m_pDevice != nullptr && m_pDevice->GetDeviceTimeStamp(time)) return time;
  return platform::GetSystemTimeAsFileTime();
}

void CTAG::HoldUnpublishedLocked(const FILETIME& time) {
  m_bUnpublished = true;
  m_pendingTime = time;
  m_bPendingTimed = true;
}

void CTAG::FollowDataTypeLocked() {
  const int code = m_nDataType;
  if (m_vValue.vt != DataTypeToVarType(code)) DataTypeToVariantType(code, m_vValue);
}

void CTAG::PublishStatus(const FILETIME& at) {
  std::lock_guard lock(m_hMutex);
  PublishStatusLocked(at);
}

void CTAG::PublishInstead(const VARIANT& value, uint16_t quality, const FILETIME& time) {
  std::lock_guard lock(m_hMutex);
  ShowLocked(quality, time);
  // The item no longer shows the word: the next status publication puts it
  // back, at the time of that publication.
  m_bUnpublished = true;
  m_bPendingTimed = false;
  if (m_hItem != 0) PostTagUpdateWithTime(m_hItem, value, quality, m_shownTime);
}

void CTAG::SetQuality(int qualityOverride, const FILETIME& at) {
  std::lock_guard lock(m_hMutex);
  m_nQuality = static_cast<int16_t>(qualityOverride);
  PublishStatusLocked(at);
}

void CTAG::SetValue(const VARIANT& value) {
  const FILETIME time = DeviceTimeOrNow();
  std::lock_guard lock(m_hMutex);
  VariantCopy(&m_vValue, &value);
  StampLocked(time);
  PublishLocked(GetEffectiveQuality(), time);
}

bool CTAG::TakeWordLocked(LearnedAt learnedAt) {
  if (learnedAt < m_learnedAt) return false;
  m_learnedAt = learnedAt;
  return true;
}

bool CTAG::SetValueWithTime(const VARIANT& value, const FILETIME& time, LearnedAt learnedAt) {
  std::lock_guard lock(m_hMutex);
  if (!TakeWordLocked(learnedAt)) return false;
  VariantCopy(&m_vValue, &value);
  StampLocked(time);
  PublishLocked(GetEffectiveQuality(), time);
  return true;
}

void CTAG::SetIntegerValue(int32_t value, const FILETIME& at) {
  std::lock_guard lock(m_hMutex);
  m_nRawValue = value;
  m_bValueWritten = false;
  FollowDataTypeLocked();
  VARIANT before;
  VariantInit(&before);
  VariantCopy(&before, &m_vValue);
  SetVariantFromInt(m_vValue, value);
  // The same value keeps its time; a new one goes out with the next status
  // publication, with the time of the change.
  if (!m_bHoldsValue || before.vt != m_vValue.vt || VariantToText(before) != VariantToText(m_vValue)) {
    StampLocked(at);
    HoldUnpublishedLocked(at);
  }
  VariantClear(&before);
}

bool CTAG::SetRawAndValue(int32_t raw, const VARIANT& value, const FILETIME& time, LearnedAt learnedAt) {
  std::lock_guard lock(m_hMutex);
  if (!TakeWordLocked(learnedAt)) return false;
  m_nRawValue = raw;
  m_bValueWritten = false;
  VariantCopy(&m_vValue, &value);
  StampLocked(time);
  PublishLocked(GetEffectiveQuality(), time);
  return true;
}

void CTAG::GetRawAndValue(int32_t& raw, VARIANT& out) const {
  std::lock_guard lock(m_hMutex);
  raw = m_nRawValue.load();
  VariantCopy(&out, &m_vValue);
}

void CTAG::StoreValue(const VARIANT& value) {
  const FILETIME time = DeviceTimeOrNow();
  std::lock_guard lock(m_hMutex);
  VariantCopy(&m_vValue, &value);
  StampLocked(time);
  HoldUnpublishedLocked(time);
}

bool CTAG::StoreValue(const VARIANT& value, const FILETIME& time, LearnedAt learnedAt) {
  std::lock_guard lock(m_hMutex);
  if (!TakeWordLocked(learnedAt)) return false;
  VariantCopy(&m_vValue, &value);
  StampLocked(time);
  HoldUnpublishedLocked(time);
  return true;
}

bool CTAG::StoreWrittenValue(const VARIANT& value, const FILETIME& time, LearnedAt sentAt) {
  std::lock_guard lock(m_hMutex);
  if (!TakeWordLocked(sentAt)) return false;
  VariantCopy(&m_vValue, &value);
  m_bValueWritten = true;
  StampLocked(time);
  PublishLocked(GetEffectiveQuality(), time);
  return true;
}

bool CTAG::HoldsReportedRaw(int32_t raw) const { return !m_bValueWritten.load() && m_nRawValue.load() == raw; }

bool CTAG::ReportChanges(int32_t raw, LearnedAt readAt) {
  std::lock_guard lock(m_hMutex);
  if (readAt < m_learnedAt) return false;
  if (!HoldsReportedRaw(raw)) return true;
  // Unchanged, but the newest word: a write sent before it no longer stands.
  m_learnedAt = readAt;
  return false;
}

bool CTAG::SetRawValue(uint32_t raw, const FILETIME& time, LearnedAt learnedAt) {
  std::lock_guard lock(m_hMutex);
  switch (m_nDataType) {
    case TAG_BOOL:
    case TAG_I2:
    case TAG_I4:
    case TAG_UI2:
    case TAG_UI4:
      if (!TakeWordLocked(learnedAt)) return false;
      m_nRawValue = static_cast<int32_t>(raw);
      m_bValueWritten = false;
      FollowDataTypeLocked();
      SetVariantFromInt(m_vValue, static_cast<int32_t>(raw));
      break;
    case TAG_R4:
    case TAG_R8: {
      if (!TakeWordLocked(learnedAt)) return false;
      // The raw bits are an IEEE single-precision number.
      float number;
      std::memcpy(&number, &raw, sizeof number);
      m_nRawValue = static_cast<int32_t>(raw);
      m_bValueWritten = false;
      FollowDataTypeLocked();
      SetVariantFromDouble(m_vValue, static_cast<double>(number));
      break;
    }
    default:
      return true;  // a raw value means nothing to a text: nothing to refuse
  }
  StampLocked(time);
  PublishLocked(GetEffectiveQuality(), time);
  return true;
}

bool CTAG::SetReportedChannelType(int code, bool disabled, const FILETIME& at) {
  SetQuality(disabled ? QUALITY_BAD : QUALITY_USE_NODE, at);
  m_byReportedType = static_cast<uint8_t>(code);
  return true;
}

// ---- Copy ----

CTAG* CTAG::CopyTo(CNODE* node, const std::string& name) {
  if (node == nullptr) return nullptr;
  CTAG* copy = Create(node, node->m_pDevice, m_nDataType, m_pItemMap);
  copy->m_nSlotNo = m_nSlotNo.load();
  copy->SetDeviceTagName(GetDeviceTagName());
  // The copy holds this tag's word (its raw value, value and time) and its
  // item starts as this tag's item stands, with the same time.
  {
    std::scoped_lock lock(m_hMutex, copy->m_hMutex);
    copy->m_nRawValue = m_nRawValue.load();
    copy->m_bValueWritten = m_bValueWritten.load();
    VariantCopy(&copy->m_vValue, &m_vValue);
    copy->m_learnedAt = m_learnedAt;
    copy->m_wordTime = m_wordTime;
    copy->m_bWordTimed = m_bWordTimed;
    copy->m_bHoldsValue = m_bHoldsValue;
    copy->m_shownQuality = m_shownQuality;
    copy->m_shownTime = m_shownTime;
    copy->m_bShown = m_bShown;
    copy->m_bUnpublished = m_bUnpublished;
    copy->m_pendingTime = m_pendingTime;
    copy->m_bPendingTimed = m_bPendingTimed;
  }
  const std::string unit = GetUnit();
  if (!copy->CreateOpcItem(name.empty() ? GetTagName() : name, GetDescription(), unit, m_nAccessRight, m_nChIndex,
                           m_nChIOIndex, m_nTagID)) {
    node->DeleteTagItem(copy);
    CDeviceNode* device = node->m_pDevice;
    CLog::ShowLog(StringFormat("Total tags surpassed.(%s:%s)", device != nullptr ? device->GetName().c_str() : "",
                               device != nullptr ? device->GetConnStr().c_str() : ""),
                  0);
    return nullptr;
  }
  copy->m_nTagID = m_nTagID.load();
  copy->SetTimeZone(m_nTimeZone);
  copy->m_bActiveTag = m_bActiveTag.load();
  copy->m_bIsScaled = m_bIsScaled.load();
  copy->SetChannelType(m_byChMode, false, 0);
  copy->SetEUUnits(unit);
  // Its own quality, on its own node: it goes out when that differs.
  copy->SetQuality(m_nQuality.load(), copy->ItemClockNow());
  return copy;
}
