/*
 * Builds the texts of one tag-list row from a CTAG. FormatTagRowTexts fills each column, using
 * TagValueText for the value and TagStatusText for the status. TagValueText chooses one or three
 * decimals for floats from the tag number and channel mode. TagStatusText combines a boolean
 * channel's logic text with counter and pulse rules that depend on the tag number. LogicText picks
 * the device's alias text by its series, or the tag's own texts for RTU. Each VARIANT read is
 * initialized and cleared inside the function that reads it.
 */
#include "shell/TagRow.h"

#include "base/SharedDefs.h"
#include "devices/DeviceJolta.h"
#include "devices/DeviceMirra.h"
#include "devices/DeviceSlotPardo.h"
#include "tree/DeviceNode.h"
#include "tree/Tag.h"

namespace {

// Tag numbers whose status text follows the number.
constexpr int kCounterFirst = 3000;
constexpr int kCounterLast = 3999;
constexpr int kPulseFirst = 4000;
constexpr int kPulseLast = 4999;
// Float values of these tag numbers show one decimal, except the name-form
// tag and the channel modes below.
constexpr int kOneDecimalFirst = 7000;
constexpr int kOneDecimalLast = 8999;
// Channel modes 91 to 96 keep three decimals even for tag numbers 7000 to 8999.
constexpr int kThreeDecimalModeFirst = 91;
constexpr int kThreeDecimalModeLast = 96;

// The logic-on or logic-off text of a boolean channel, from its device.
std::string LogicText(CTAG& tag, bool on) {
  // A tag without a device gets an empty logic text.
  CDeviceNode* device = tag.m_pDevice;
  if (device == nullptr) return {};
  switch (device->m_nSeries) {
    case SERIES_JOLTA: {
      // If the series field does not match the object's class, the cast yields null and the text
      // is empty.
      auto* jolta = dynamic_cast<CDEVICEJOLTA*>(device);
      if (jolta == nullptr) return {};
      // Jolta looks up by IO direction and IO channel index, Mirra by slot and channel index, and
      // SlotPardo by slot and IO channel index.
      return on ? jolta->GetAliasLogicOn(tag.m_nIODirect, tag.m_nChIOIndex)
                : jolta->GetAliasLogicOff(tag.m_nIODirect, tag.m_nChIOIndex);
    }
    case SERIES_MIRRA: {
      auto* mirra = dynamic_cast<CDEVICEMIRRA*>(device);
      if (mirra == nullptr) return {};
      return on ? mirra->GetAliasLogicOn(tag.m_nSlotNo, tag.m_nChIndex)
                : mirra->GetAliasLogicOff(tag.m_nSlotNo, tag.m_nChIndex);
    }
    case SERIES_SLOTPARDO: {
      auto* slotPardo = dynamic_cast<CDEVICESLOTPARDO*>(device);
      if (slotPardo == nullptr) return {};
      return on ? slotPardo->GetAliasLogicOn(tag.m_nSlotNo, tag.m_nChIOIndex)
                : slotPardo->GetAliasLogicOff(tag.m_nSlotNo, tag.m_nChIOIndex);
    }
    // RTU channels keep their logic texts on the tag itself.
    case SERIES_RTU:
      return on ? tag.GetLogicOnText() : tag.GetLogicOffText();
    default:
      return {};
  }
}

}  // namespace

const char* AccessRightText(int accessRight) {
  switch (accessRight) {
    case 0: return "Read Only";
    case 1: return "Read/Write";
    default: return "";
  }
}

// Only 0 to 7 reach DataTypeText; anything else shows as an empty cell.
const char* TagTypeText(int dataType) { return dataType >= 0 && dataType <= 7 ? DataTypeText(dataType) : ""; }

std::string TagStatusText(CTAG& tag) {
  std::string status;
  // Only boolean input or output channels get a logic text; every other tag starts with an empty
  // status.
  if (tag.m_nDataType == TAG_BOOL && (tag.m_nIODirect == IODIRECT_INPUT || tag.m_nIODirect == IODIRECT_OUTPUT)) {
    VARIANT value;
    VariantInit(&value);
    tag.GetValue(value);
    // Any nonzero 16-bit value counts as on.
    const bool on = static_cast<uint16_t>(value.iVal) != 0;
    VariantClear(&value);
    status = LogicText(tag, on);
  }
  // The ranges are inclusive and checked on the ID as uint16_t, so an ID of -1 becomes 65535 and
  // matches none of them.
  const auto number = static_cast<uint16_t>(tag.m_nTagID);
  // Counter replaces the logic text, while Pulse is appended: tag 3500 gives "Counter", and tag
  // 4010 with logic text "On" gives "On(Pulse)".
  if (number >= kCounterFirst && number <= kCounterLast)
    status = "Counter";
  else if (number >= kPulseFirst && number <= kPulseLast)
    status += "(Pulse)";
  return status;
}

std::string TagValueText(CTAG& tag) {
  VARIANT value;
  VariantInit(&value);
  tag.GetValue(value);
  std::string text;
  if (value.vt == VT_R4 || value.vt == VT_R8) {
    const double number = value.vt == VT_R4 ? static_cast<double>(value.fltVal) : value.dblVal;
    const int id = static_cast<uint16_t>(tag.m_nTagID);
    // With ID 7500, mode 0 and value 2.345 the text is "2.3". With mode 93, or with ID 100, it is
    // "2.345".
    const bool oneDecimal = id >= kOneDecimalFirst && id <= kOneDecimalLast && id != TAGID_NAME_TAG &&
                            !(tag.m_byChMode >= kThreeDecimalModeFirst && tag.m_byChMode <= kThreeDecimalModeLast);
    text = StringFormat(oneDecimal ? "%.1f" : "%.3f", number);
  } else {
    text = VariantToText(value);
  }
  VariantClear(&value);
  return text;
}

TagRowTexts FormatTagRowTexts(CTAG& tag) {
  TagRowTexts row;
  auto& c = row.cells;
  c[COL_TAG_NAME] = tag.GetTagName();
  c[COL_DESCRIPTION] = tag.GetDescription();
  c[COL_VALUE] = TagValueText(tag);
  c[COL_STATUS] = TagStatusText(tag);
  // A negative channel index gives an empty channel cell, and hasChannel is false.
  row.hasChannel = tag.m_nChIndex >= 0;
  c[COL_CHANNEL] = row.hasChannel ? std::to_string(tag.m_nChIndex) : std::string();
  c[COL_QUALITY] = QualityText(tag.GetEffectiveQuality());
  c[COL_ACCESS] = AccessRightText(tag.m_nAccessRight);
  c[COL_UNIT] = tag.GetUnit();
  c[COL_TYPE] = TagTypeText(tag.m_nDataType);
  // Any nonzero active flag shows as "Y".
  c[COL_ACTIVE_TAG] = tag.m_bActiveTag != 0 ? "Y" : "N";
  return row;
}
