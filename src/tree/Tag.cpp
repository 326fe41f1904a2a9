#include "tree/Tag.h"

#include <cassert>
#include <cstring>

#include "tree/ItemMap.h"
#include "base/Log.h"
#include "base/SharedDefs.h"
#include "tree/TagProcessThread.h"
#include "tree/DeviceNode.h"
#include "platform/StringUtil.h"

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
  VARIANT value;
  VariantInit(&value);
  GetValue(value);
  OpcItemHandle handle = CreateTag(fullName.c_str(), value, QUALITY_GOOD, accessRight != 0, DeviceReportClock());
  VariantClear(&value);
  {
    std::lock_guard lock(m_hMutex);
    m_hItem = handle;
    m_publishedQuality = QUALITY_GOOD;
    // Handle 0 names no item: nothing to find it by.
    if (m_pItemMap != nullptr && handle != 0) m_pItemMap->Insert(handle, this);
  }

  SetDirect(tagId);
  std::string text = m_nIODirect != IODIRECT_OTHER ? DeviceAliasText() : std::string();
  if (text.empty()) text = description;
  SetDescription(text, false);
  SetEUUnits(unit);
  return true;
}

void CTAG::RecreateOpcItem() {
  RemoveOpcItem();
  VARIANT value;
  VariantInit(&value);
  GetValue(value);
  const uint16_t quality = GetEffectiveQuality();
  OpcItemHandle handle = CreateTag(GetFullName().c_str(), value, quality, m_nAccessRight != 0, DeviceReportClock());
  VariantClear(&value);
  {
    std::lock_guard lock(m_hMutex);
    m_hItem = handle;
    if (m_pItemMap != nullptr && handle != 0) m_pItemMap->Insert(handle, this);
    // The new item is made with the value alone; it then carries the time
    // of the word, as the old one did.
    if (m_bWordTimed)
      PublishLocked(quality);
    else
      m_publishedQuality = quality;
  }
  SendTextProperty(OPC_PROP_DESC, kPropDescName, GetDescription());
  SendTextProperty(OPC_PROP_UNITS, kPropUnitsName, GetUnit());
  // The new item would otherwise lose the time zone the old one had.
  if (m_bTimeZoneSet) SendTimeZoneProperty();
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
  std::lock_guard lock(m_hMutex);
  m_nDataType = code;
  // A value a word set stays until the next word, which comes in the new
  // type: a report the tag refuses leaves it as it was.
  if (!m_bHoldsValue) DataTypeToVariantType(code, m_vValue);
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
  int16_t override = m_nQuality.load();
  if (override != QUALITY_USE_NODE) return static_cast<uint16_t>(override);
  return m_pNode != nullptr ? static_cast<uint16_t>(m_pNode->m_nQuality.load()) : QUALITY_BAD;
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

void CTAG::PublishLocked(uint16_t quality) {
  m_publishedQuality = quality;
  m_bUnpublished = false;
  // A job without an item would only take a place in the queue.
  if (m_hItem == 0) return;
  if (m_bWordTimed)
    PostTagUpdateWithTime(m_hItem, m_vValue, quality, m_wordTime);
  else
    PostTagUpdate(m_hItem, m_vValue, quality);
}

void CTAG::PublishQualityLocked(uint16_t quality) {
  if (quality != m_publishedQuality || m_bUnpublished) PublishLocked(quality);
}

void CTAG::StampLocked(const FILETIME& time) {
  m_wordTime = time;
  m_bWordTimed = true;
  m_bHoldsValue = true;
}

void CTAG::StampWithDeviceTimeLocked() {
  FILETIME time;
  if (m_pDevice != nullptr && m_pDevice->GetDeviceTimeStamp(time)) {
    StampLocked(time);
  } else {
    m_bWordTimed = false;
    m_bHoldsValue = true;
  }
}

void CTAG::FollowDataTypeLocked() {
  const int code = m_nDataType;
  if (m_vValue.vt != DataTypeToVarType(code)) DataTypeToVariantType(code, m_vValue);
}

void CTAG::Publish(uint16_t quality) {
  std::lock_guard lock(m_hMutex);
  PublishLocked(quality);
}

void CTAG::PublishQuality(uint16_t quality) {
  std::lock_guard lock(m_hMutex);
  PublishQualityLocked(quality);
}

void CTAG::PublishInstead(const VARIANT& value, uint16_t quality, const FILETIME& time) {
  std::lock_guard lock(m_hMutex);
  // The item no longer shows the word.
  m_bUnpublished = true;
  if (m_hItem != 0) PostTagUpdateWithTime(m_hItem, value, quality, time);
}

void CTAG::SetQuality(int qualityOverride) {
  std::lock_guard lock(m_hMutex);
  m_nQuality = static_cast<int16_t>(qualityOverride);
  PublishQualityLocked(GetEffectiveQuality());
}

void CTAG::SetValue(const VARIANT& value) {
  uint16_t quality = GetEffectiveQuality();
  std::lock_guard lock(m_hMutex);
  VariantCopy(&m_vValue, &value);
  StampWithDeviceTimeLocked();
  PublishLocked(quality);
}

bool CTAG::TakeWordLocked(LearnedAt learnedAt) {
  if (learnedAt < m_learnedAt) return false;
  m_learnedAt = learnedAt;
  return true;
}

bool CTAG::SetValueWithTime(const VARIANT& value, const FILETIME& time, LearnedAt learnedAt) {
  return SetValueWithTime(value, GetEffectiveQuality(), time, learnedAt);
}

bool CTAG::SetValueWithTime(const VARIANT& value, uint16_t quality, const FILETIME& time, LearnedAt learnedAt) {
  std::lock_guard lock(m_hMutex);
  if (!TakeWordLocked(learnedAt)) return false;
  VariantCopy(&m_vValue, &value);
  StampLocked(time);
  PublishLocked(quality);
  return true;
}

void CTAG::SetIntegerValue(int32_t value) {
  std::lock_guard lock(m_hMutex);
  m_nRawValue = value;
  m_bValueWritten = false;
  FollowDataTypeLocked();
  VARIANT before;
  VariantInit(&before);
  VariantCopy(&before, &m_vValue);
  SetVariantFromInt(m_vValue, value);
  // The same value keeps its time; a new one goes out with the next
  // quality publication.
  if (!m_bHoldsValue || before.vt != m_vValue.vt || VariantToText(before) != VariantToText(m_vValue)) {
    StampWithDeviceTimeLocked();
    m_bUnpublished = true;
  }
  VariantClear(&before);
}

bool CTAG::SetRawAndValue(int32_t raw, const VARIANT& value, const FILETIME& time, LearnedAt learnedAt) {
  uint16_t quality = GetEffectiveQuality();
  std::lock_guard lock(m_hMutex);
  if (!TakeWordLocked(learnedAt)) return false;
  m_nRawValue = raw;
  m_bValueWritten = false;
  VariantCopy(&m_vValue, &value);
  StampLocked(time);
  PublishLocked(quality);
  return true;
}

void CTAG::GetRawAndValue(int32_t& raw, VARIANT& out) const {
  std::lock_guard lock(m_hMutex);
  raw = m_nRawValue.load();
  VariantCopy(&out, &m_vValue);
}

void CTAG::StoreValue(const VARIANT& value) {
  std::lock_guard lock(m_hMutex);
  VariantCopy(&m_vValue, &value);
  StampWithDeviceTimeLocked();
  m_bUnpublished = true;
}

bool CTAG::StoreValue(const VARIANT& value, const FILETIME& time, LearnedAt learnedAt) {
  std::lock_guard lock(m_hMutex);
  if (!TakeWordLocked(learnedAt)) return false;
  VariantCopy(&m_vValue, &value);
  StampLocked(time);
  m_bUnpublished = true;
  return true;
}

bool CTAG::StoreWrittenValue(const VARIANT& value, uint16_t quality, const FILETIME& time, LearnedAt sentAt) {
  std::lock_guard lock(m_hMutex);
  if (!TakeWordLocked(sentAt)) return false;
  VariantCopy(&m_vValue, &value);
  m_bValueWritten = true;
  StampLocked(time);
  PublishLocked(quality);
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
  uint16_t quality = GetEffectiveQuality();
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
  PublishLocked(quality);
  return true;
}

bool CTAG::SetReportedChannelType(int code, bool disabled) {
  SetQuality(disabled ? QUALITY_BAD : QUALITY_USE_NODE);
  m_byReportedType = static_cast<uint8_t>(code);
  return true;
}

// ---- Copy ----

CTAG* CTAG::CopyTo(CNODE* node, const std::string& name) {
  if (node == nullptr) return nullptr;
  CTAG* copy = Create(node, node->m_pDevice, m_nDataType, m_pItemMap);
  copy->m_nSlotNo = m_nSlotNo.load();
  copy->SetDeviceTagName(GetDeviceTagName());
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
  copy->SetQuality(m_nQuality.load());
  copy->m_bIsScaled = m_bIsScaled.load();
  copy->SetChannelType(m_byChMode, false, 0);
  copy->SetEUUnits(unit);
  // The copy holds this tag's word: its raw value, value and time.
  int32_t raw = 0;
  VARIANT value;
  VariantInit(&value);
  FILETIME time{0, 0};
  bool timed;
  bool holds;
  {
    std::lock_guard lock(m_hMutex);
    raw = m_nRawValue.load();
    VariantCopy(&value, &m_vValue);
    time = m_wordTime;
    timed = m_bWordTimed;
    holds = m_bHoldsValue;
  }
  const uint16_t quality = copy->GetEffectiveQuality();
  {
    std::lock_guard lock(copy->m_hMutex);
    copy->m_nRawValue = raw;
    VariantCopy(&copy->m_vValue, &value);
    copy->m_wordTime = time;
    copy->m_bWordTimed = timed;
    copy->m_bHoldsValue = holds;
    copy->PublishLocked(quality);
  }
  VariantClear(&value);
  return copy;
}
