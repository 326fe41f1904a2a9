/*
 * Decodes one name-tag record and turns it into a tag of the device node. Walk reads the record in
 * the form given at construction, either only measuring it or also storing its fields. CreateTag
 * and UpdateTag run the storing walk and find the tag by its device name through FindNameTag. Both
 * finish in SetTagValue, which checks the tag's VARIANT type against the wire type. The free
 * functions map wire value types through one table and derive distinct item names from the
 * device's own name.
 */
#include "NameTagParser.h"

#include "base/Log.h"
#include "base/SharedDefs.h"

namespace RTU_PROTOCOL {

namespace {

constexpr int kNameTagId = 8800;
constexpr uint8_t kNameTagChannelType = 240;
constexpr uint8_t kAccessReadOnly = 0;
constexpr uint8_t kAccessReadWrite = 2;

struct WireTypeRow {
  uint16_t wire;
  int dataType;
  VARTYPE vt;
  const char* word;
};

// FindWire matches on wire type and GetTagValueTypeFromTag matches on data type over these same
// rows, so both mappings read one table.
constexpr WireTypeRow kWireTypes[] = {
    {WVT_BOOL, TAG_BOOL, VT_BOOL, "Bool"},   {WVT_WORD, TAG_UI2, VT_UI2, "Word"},
    {WVT_INTEGER, TAG_I4, VT_I4, "Integer"}, {WVT_DWORD, TAG_UI4, VT_UI4, "DWORD"},
    {WVT_FLOAT, TAG_R4, VT_R4, "Float"},     {WVT_STRING, TAG_STRING, VT_BSTR, "String"},
};

const WireTypeRow* FindWire(uint16_t wire) {
  for (const auto& row : kWireTypes)
    if (row.wire == wire) return &row;
  return nullptr;
}

// The item name made of a cleaned device name and the suffix that keeps it
// apart (none, "~<CRC>" or "~<CRC>_<n>"): the cleaned part is cut so that
// the whole name is kept by the configuration store. The cleaned name holds
// no byte of 0x80 or above, so the cut splits no character.
std::string ItemName(const std::string& cleaned, const std::string& suffix) {
  // With a five-byte suffix "~" plus four hex digits, at most kStoredTagNameLength minus 5 bytes
  // of the cleaned name are kept; with no suffix the full width is kept, and a shorter cleaned
  // name stays whole.
  return cleaned.substr(0, static_cast<size_t>(kStoredTagNameLength) - suffix.size()) + suffix;
}

// The suffix of a device name whose item name is another tag's.
std::string ApartSuffix(const std::string& name) {
  // A prefixed text holds at most 255 bytes: the whole name is covered.
  const uint16_t crc = Crc16(reinterpret_cast<const uint8_t*>(name.data()), static_cast<uint8_t>(name.size()));
  // %04X pads to four upper-case hex digits, so this suffix is always five bytes long.
  return StringFormat("~%04X", crc);
}

// The suffix of the n-th device name (n >= 2) with the same item name and
// the same CRC.
std::string NumberedSuffix(const std::string& apart, int n) { return StringFormat("%s_%d", apart.c_str(), n); }

}  // namespace

RtuTag FindNameTag(IRtuDevice& device, const std::string& name) {
  RtuNode node = device.DeviceNode();
  // A tag the device has already named this way is returned directly; the item-name search below
  // only looks at tags not yet claimed.
  if (RtuTag tag = device.FindTagByDeviceName(node, name)) return tag;
  const std::string cleaned = SanitizeOpcName(name);
  // A loaded tag no name has taken yet whose item name is one this name is
  // given: kept apart first, numbered on as they were made, plain last.
  const auto take = [&](RtuTag tag) {
    // Only a tag carrying the name-tag id and no device name can be claimed; claiming stores the
    // device name, so the next lookup hits the first branch.
    if (tag == nullptr || device.TagTagId(tag) != kNameTagId || !device.TagDeviceName(tag).empty()) return false;
    device.TagSetDeviceName(tag, name);
    return true;
  };
  const std::string apart = ApartSuffix(name);
  RtuTag tag = device.FindTagByName(node, ItemName(cleaned, apart));
  // Numbered candidates are tried from _2 upward until a name is missing; a found tag that cannot
  // be claimed moves the search on rather than ending it.
  for (int n = 2; tag != nullptr; ++n) {
    if (take(tag)) return tag;
    tag = device.FindTagByName(node, ItemName(cleaned, NumberedSuffix(apart, n)));
  }
  // The plain item name is tried last, after every kept-apart candidate has been ruled out.
  tag = device.FindTagByName(node, ItemName(cleaned, ""));
  return take(tag) ? tag : nullptr;
}

std::string NameTagItemName(IRtuDevice& device, const std::string& name) {
  RtuNode node = device.DeviceNode();
  const std::string cleaned = SanitizeOpcName(name);
  const std::string plain = ItemName(cleaned, "");
  // The first device name whose cleaned form is free keeps it plain; only later collisions receive
  // the CRC suffix.
  if (device.FindTagByName(node, plain) == nullptr) return plain;
  const std::string apart = ApartSuffix(name);
  std::string item = ItemName(cleaned, apart);
  // Two names with the same cleaned name and the same CRC: numbered on.
  for (int n = 2; device.FindTagByName(node, item) != nullptr; ++n) item = ItemName(cleaned, NumberedSuffix(apart, n));
  ShowLog(StringFormat("%s The tag %s is published as %s: %s is another tag's name", device.GetDescription().c_str(),
                       name.c_str(), item.c_str(), plain.c_str()),
          1);
  return item;
}

int GetTagValueTypeFromProtocol(uint16_t valueType) {
  if (const WireTypeRow* row = FindWire(valueType)) return row->dataType;
  ShowLog("[Error][GetTagValueTypeFromProtocol] fail - Can't find the value type", 1);
  // Callers test for -1; CreateTag refuses a record whose data type came out negative.
  return -1;
}

uint16_t GetTagValueTypeFromTag(int dataType) {
  for (const auto& row : kWireTypes)
    if (row.dataType == dataType) return row.wire;
  ShowLog("[Error][GetTagValueTypeFromTag] fail - Can't find the value type", 1);
  return 0;
}

VARTYPE VarTypeOfWireType(uint16_t valueType) {
  const WireTypeRow* row = FindWire(valueType);
  return row ? row->vt : static_cast<VARTYPE>(VT_EMPTY);
}

const char* WireTypeWord(uint16_t valueType) {
  const WireTypeRow* row = FindWire(valueType);
  return row ? row->word : "";
}

CNameTagParser::CNameTagParser(IRtuDevice* device, const uint8_t* start, const uint8_t* end, uint8_t mode,
                               LearnedAt readAt)
    : m_pDevice(device), m_byMode(mode), m_readAt(readAt), m_pStart(start), m_pEnd(end) {
  VariantInit(&m_vValue);
}

CNameTagParser::~CNameTagParser() { VariantClear(&m_vValue); }

// The sizing walk reads every field but stores nothing, so records can be located before any of
// them is applied.
bool CNameTagParser::ParseBufferSize(size_t& size) {
  if (!Walk(false)) return false;
  size = m_nRecordSize;
  return true;
}

bool CNameTagParser::ParseBuffer() { return Walk(true); }

bool CNameTagParser::Walk(bool store) {
  CByteReader r(m_pStart, m_pEnd);
  std::string name, description, unit;
  uint16_t valueType = 0;
  // The name always comes first; the description, unit, access and quality are present only in the
  // full form.
  if (!r.Text(name)) return false;
  if (m_byMode == NAMETAG_FULL && !r.Text(description)) return false;
  if (!r.U16(valueType)) return false;

  VARIANT value;
  VariantInit(&value);
  bool ok = true;
  switch (valueType) {
    case WVT_BOOL: {
      uint8_t b;
      ok = r.U8(b);
      value.vt = VT_BOOL;
      value.boolVal = b;
      break;
    }
    case WVT_WORD:
      value.vt = VT_UI2;
      ok = r.U16(value.uiVal);
      break;
    case WVT_INTEGER:
      value.vt = VT_I4;
      ok = r.I32(value.lVal);
      break;
    case WVT_DWORD:
      value.vt = VT_UI4;
      ok = r.U32(value.ulVal);
      break;
    case WVT_FLOAT:
      value.vt = VT_R4;
      ok = r.F32(value.fltVal);
      break;
    case WVT_STRING: {
      std::string text;
      ok = r.Text(text);
      // The text becomes a BSTR only on the storing walk; the sizing walk just steps over it.
      if (ok && store) VariantSetString(&value, text.c_str());
      break;
    }
    default:
      // Another value type reads no value bytes and leaves the value VT_EMPTY; the walk goes on
      // with the fields after the type, and SetTagValue later refuses such a record.
      ShowLog(store ? "[Error][CNameTagParser::ParseBuffer] fail - Can't find the value type"
                    : "[Error][CNameTagParser::ParseBufferSize] fail - Can't find the value type",
              1);
      break;
  }
  SYSTEMTIME time{};
  uint8_t access = 0;
  uint16_t quality = 0;
  if (ok && m_byMode == NAMETAG_FULL) ok = r.Text(unit);
  // The time is present in both forms, so it is read regardless of the mode.
  if (ok) ok = r.SixByteTime(time);
  if (ok && m_byMode == NAMETAG_FULL) ok = r.U8(access) && r.U16(quality);
  if (!ok) {
    VariantClear(&value);
    return false;
  }
  // The bytes consumed from m_pStart, so the next record begins exactly at m_pStart plus this
  // size.
  m_nRecordSize = static_cast<size_t>(r.position() - m_pStart);
  if (!store) {
    VariantClear(&value);
    return true;
  }
  // The device's own name: the item's is made from it (NameTagItemName).
  m_strTagName = name;
  m_strDescription = description;
  m_wValueType = valueType;
  // -1 marks a wire type with no row; CreateTag then answers STATUS_130.
  m_nTagDataType = FindWire(valueType) ? FindWire(valueType)->dataType : -1;
  VariantClear(&m_vValue);
  m_vValue = value;  // takes the string over
  m_strUnit = unit;
  m_Time = time;
  m_byAccess = access;
  m_wQuality = quality;
  return true;
}

uint8_t CNameTagParser::CreateTag() {
  // Creation needs the full form, since the access right and description exist only there.
  if (m_byMode != NAMETAG_FULL) {
    ShowLog("[Error][CNameTagParser::CreateTag] fail - The mode is wrong", 1);
    return STATUS_128;
  }
  if (!ParseBuffer()) return STATUS_128;
  if (m_pDevice == nullptr) return STATUS_129;
  // An existing tag, whether named already or claimed from the configuration, only gets its value;
  // its description, unit and access are left as they are.
  if (RtuTag existing = FindNameTag(*m_pDevice, m_strTagName))
    return SetTagValue(existing) < 0 ? STATUS_130 : STATUS_OK;
  // The access byte is checked before creation, so no tag is made with an access right that cannot
  // be applied.
  if (m_byAccess != kAccessReadOnly && m_byAccess != kAccessReadWrite) {
    ShowLog("[Error][CNameTagParser::CreateTag] fail - Can't find the acees right type", 1);
    return STATUS_130;
  }
  if (m_nTagDataType < 0 || m_strTagName.empty()) return STATUS_130;
  NewTagSpec spec;
  spec.dataType = m_nTagDataType;
  // The item name can differ from the device name; deviceName keeps the device's own name for the
  // requests.
  spec.name = NameTagItemName(*m_pDevice, m_strTagName);
  spec.deviceName = m_strTagName;
  spec.description = m_strDescription;
  spec.unit = m_strUnit;
  spec.writable = m_byAccess == kAccessReadWrite;
  spec.chIndex = -1;
  spec.chIOIndex = -1;
  spec.tagId = kNameTagId;
  bool created = false;
  // Because keepWithoutItem is false, a refused item comes back as null with the tag already
  // removed, which is logged as the tag limit.
  RtuTag tag = m_pDevice->CreateTag(m_pDevice->DeviceNode(), spec, false, created);
  if (tag == nullptr || !created) {
    ShowLog(StringFormat("Total tags surpassed.(%s:%s)", m_pDevice->GetName().c_str(), m_pDevice->GetIpText().c_str()),
            0);
    return STATUS_128;
  }
  // The tag id is set again after creation, and the channel type marks it as a name-form tag.
  m_pDevice->TagSetTagId(tag, kNameTagId);
  m_pDevice->TagSetChannelType(tag, kNameTagChannelType);
  return SetTagValue(tag) < 0 ? STATUS_130 : STATUS_OK;
}

uint8_t CNameTagParser::UpdateTag() {
  if (!ParseBuffer()) return STATUS_128;
  // The record is parsed before the device check, so a malformed record reports STATUS_128 even
  // without a device.
  if (m_pDevice == nullptr) return STATUS_129;
  RtuTag tag = FindNameTag(*m_pDevice, m_strTagName);
  if (tag == nullptr) return STATUS_130;
  // The value form carries no description, unit or access, so only the value is updated.
  if (m_byMode == NAMETAG_FULL) {
    m_pDevice->TagSetDescription(tag, m_strDescription);
    m_pDevice->TagSetUnit(tag, m_strUnit);
    if (SetTagAccessRight(tag) < 0) return STATUS_131;
  }
  return SetTagValue(tag) < 0 ? STATUS_131 : STATUS_OK;
}

HRESULT CNameTagParser::SetTagAccessRight(RtuTag tag) {
  if (m_byAccess == kAccessReadOnly) {
    m_pDevice->TagSetAccessRight(tag, false);
    return S_OK;
  }
  if (m_byAccess == kAccessReadWrite) {
    m_pDevice->TagSetAccessRight(tag, true);
    return S_OK;
  }
  ShowLog("[Error][CNameTagParser::SetTagAccessRight] fail - Can't find the access right", 1);
  return E_FAIL;
}

HRESULT CNameTagParser::SetTagValue(RtuTag tag) {
  const WireTypeRow* row = FindWire(m_wValueType);
  if (row == nullptr) {
    ShowLog("[Error][CNameTagParser::SetTagValue] fail - Can't find the value type", 1);
    return E_FAIL;
  }
  // A tag whose stored VARIANT type differs from the record's is refused, rather than changing
  // type.
  if (m_pDevice->TagValueType(tag) != row->vt) {
    ShowLog(StringFormat("[Error][CNameTagParser::SetTagValue] fail - the value type is wrong (%s)", row->word), 1);
    return E_FAIL;
  }
  // The device time is taken from the record, together with when its frame was read.
  m_pDevice->SetDeviceTime(m_Time, m_readAt);
  // A tag that holds a newer word keeps it, with its quality.
  const FILETIME time = WireTimeToUtc(m_Time, 0);
  // The value form stores and publishes in one call. The full form stores first and publishes
  // through the quality: quality 0x80C0 sets override 0, while 0x00C0 gives 0xFFFF, the node's
  // quality.
  if (m_byMode == NAMETAG_VALUE)
    m_pDevice->TagSetValueWithTime(tag, m_vValue, time, m_readAt);
  else if (m_pDevice->TagStoreValue(tag, m_vValue, time, m_readAt))
    m_pDevice->TagSetQuality(tag, (m_wQuality & 0x8000) ? 0 : 0xFFFF, time);
  return S_OK;
}

}  // namespace RTU_PROTOCOL
