/*
 * Parses the channel group of a group record and turns it into tags on a slot node. A digital
 * group reads a channel count, an enable bitmap and a value bitmap. In the add form, one metadata
 * entry follows for each enabled channel, and a name request is queued for each channel that has
 * no tag yet. An analog group hands each channel to CAnalogChannelParser. CreateTag refreshes tags
 * already matched by unique id, or creates tags named from the channel-type prefix and a two-digit
 * number. The description and unit come from the Get Tag Name answers, then from the catalogue.
 * UpdateTag finds each tag and stores its value. Every value goes through StoreWord, which lists
 * refused tags in ctx.refused.
 */
#include "ChannelGroupParser.h"

#include <cstring>

#include "ChannelTypes.h"
#include "GetTagNameMsg.h"
#include "NameTagParser.h"
#include "base/Log.h"
#include "base/SharedDefs.h"

namespace RTU_PROTOCOL {

namespace {

constexpr uint8_t kTypeIdCountFromOne = 13;

// The number in a digital tag's name: channel j counts from 1 in a group the
// catalogue gives TypeID 13, and in a Comm-Slot group whatever the catalogue
// says, so that Comm-Slot-01 is the link of slot 1.
int DigitalTagNumber(int channel, uint8_t channelType, uint8_t typeId) {
  // Channel 0 in a TypeID-13 or Comm-Slot group gives 1 (name suffix "-01"); channel 0 in any
  // other group gives 0 ("-00").
  return typeId == kTypeIdCountFromOne || channelType == CHTYPE_COMM_SLOT ? channel + 1 : channel;
}

// The value of an analog channel as the tag's VARIANT.
VARIANT AnalogValue(uint8_t valueType, uint32_t raw) {
  VARIANT v;
  VariantInit(&v);
  switch (valueType) {
    case WVT_BOOL:
      v.vt = VT_BOOL;
      // Only the low byte is used, so a raw value of 0x0100 gives 0.
      v.boolVal = static_cast<int16_t>(raw & 0xFF);
      break;
    case WVT_WORD:
      v.vt = VT_UI2;
      v.uiVal = static_cast<uint16_t>(raw);
      break;
    case WVT_INTEGER:
      v.vt = VT_I4;
      v.lVal = static_cast<int32_t>(raw);
      break;
    case WVT_DWORD:
      v.vt = VT_UI4;
      v.ulVal = raw;
      break;
    case WVT_FLOAT:
      v.vt = VT_R4;
      // The bits are copied, not converted: a raw value of 0x3F800000 gives 1.0f.
      std::memcpy(&v.fltVal, &raw, sizeof v.fltVal);
      break;
    // Unknown types leave the VARIANT as VT_EMPTY from VariantInit.
    default:
      break;
  }
  return v;
}

const char* AnalogTypeWord(uint8_t valueType) {
  switch (valueType) {
    case WVT_BOOL:
      return "BOOL";
    case WVT_WORD:
      return "WORD";
    case WVT_INTEGER:
      return "Integer";
    case WVT_DWORD:
      return "DWORD";
    case WVT_FLOAT:
      return "Float";
    default:
      return "";
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// CChannelGroupParser

const CChannelInfoMgr::ChannelGroup& CChannelGroupParser::GroupOf(const CTreeContext& ctx, uint16_t subtypeId) {
  // With no catalogue, or a subtype it lacks, the neutral group applies: writable, quality and
  // description come from its defaults.
  if (ctx.catalogue)
    if (const auto* g = ctx.catalogue->FindGroup(subtypeId)) return *g;
  return CChannelInfoMgr::NeutralGroup();
}

std::string CChannelGroupParser::UnitOf(const CTreeContext& ctx, uint16_t subtypeId) {
  // The unit is empty when there is no catalogue.
  return ctx.catalogue ? ctx.catalogue->GetChannel(subtypeId)->Unit : std::string();
}

void CChannelGroupParser::LogCapacity() {
  ShowLog(StringFormat("Total tags surpassed.(%s:%s)", m_pDevice->GetName().c_str(), m_pDevice->GetIpText().c_str()),
          0);
}

void CChannelGroupParser::StoreWord(RtuTag tag, const VARIANT& value, CTreeContext& ctx, bool add, bool bad) {
  bool taken;
  if (add) {
    taken = m_pDevice->TagStoreValue(tag, value, ctx.time, ctx.readAt);
    // The quality is set only when the value was taken: 0 when bad, 0xFFFF otherwise. A tag that
    // refused the value keeps its quality.
    if (taken) m_pDevice->TagSetQuality(tag, bad ? 0 : 0xFFFF, ctx.time);
  } else {
    taken = m_pDevice->TagSetValueWithTime(tag, value, ctx.time, ctx.readAt);
  }
  // Refusals are collected in both forms so the caller can act on them.
  if (!taken) ctx.refused.push_back(tag);
}

// ---------------------------------------------------------------------------
// CDigitalChannelGroupParser

bool CDigitalChannelGroupParser::TagExists(uint16_t uniqueId, const CTreeContext& ctx) const {
  // Looks on the current slot's node. When the slot has no node yet, the result is false, so every
  // enabled channel of a new slot asks for a name.
  RtuNode node = ctx.SlotNode(ctx.slotNumber);
  return node != nullptr && m_pDevice->FindTagByChannel(node, uniqueId) != nullptr;
}

bool CDigitalChannelGroupParser::ParseBuffer(CByteReader& r, CTreeContext& ctx) {
  const uint8_t* start = r.position();
  if (!r.U16(m_wChannelCount)) return false;
  // The bitmap length rounds up: 10 channels give 2 bytes, 16 give 2, and 0 gives 0.
  m_nBitmapLength = m_wChannelCount / 8 + (m_wChannelCount % 8 ? 1 : 0);
  const size_t length = static_cast<size_t>(m_nBitmapLength);
  // Both bitmaps must fit before anything is resized or read.
  if (r.remaining() < 2 * length) return false;
  m_Enable.resize(length);
  m_Value.resize(length);
  if (!r.Bytes(m_Enable.data(), length) || !r.Bytes(m_Value.data(), length)) return false;
  if (m_byMode == OP_ADD) {
    for (size_t byte = 0; byte < length; ++byte) {
      for (int bit = 0; bit < 8; ++bit) {
        // Metadata entries follow bit order, byte 0 bit 0 first. So the k-th entry belongs to the
        // k-th enabled channel, which CreateTag relies on.
        if (!((m_Enable[byte] >> bit) & 1)) continue;
        CDigitalChannelMetaData meta;
        if (!meta.ParseBuffer(r)) return false;
        m_MetaData.push_back(meta);
        // A name is requested only with a device, a name collector and a valid slot, and only for
        // a channel with no tag yet. Comm-Slot groups take the catalogue's TagDesc instead.
        if (m_pDevice && ctx.tagNames && ctx.slotNumber >= 0 && ctx.channelType != CHTYPE_COMM_SLOT &&
            !TagExists(meta.m_wUniqueId, ctx))
          ctx.tagNames->AddTagNameRequest(static_cast<uint8_t>(ctx.slotNumber), meta.m_wUniqueId);
      }
    }
  }
  // The record size covers the count, both bitmaps and the metadata.
  m_nRecordSize = static_cast<size_t>(r.position() - start);
  return true;
}

HRESULT CDigitalChannelGroupParser::SetBoolValue(RtuTag tag, bool bit, CTreeContext& ctx, bool add, bool bad) {
  // Only a tag of type VT_BOOL gets the bit. Any other type fails with nothing stored and nothing
  // refused.
  if (m_pDevice->TagValueType(tag) != VT_BOOL) return E_FAIL;
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BOOL;
  v.boolVal = bit ? 1 : 0;
  StoreWord(tag, v, ctx, add, bad);
  return S_OK;
}

void CDigitalChannelGroupParser::CreateTag(RtuNode slotNode, CTreeContext& ctx) {
  std::string prefix;
  int base = 0;
  GetChannelTypeInfo(ctx.channelType, prefix, base);
  size_t next = 0;
  // The loop also stops when metadata runs out. The update form parses none, so CreateTag on it
  // makes no tags.
  for (int j = 0; j < m_wChannelCount && next < m_MetaData.size(); ++j) {
    if (!EnableBit(j)) continue;
    const CDigitalChannelMetaData& meta = m_MetaData[next++];
    const auto& g = GroupOf(ctx, meta.m_wSubtypeId);
    // The tag's channel type is the low byte of the subtype id.
    const uint8_t channelType = static_cast<uint8_t>(meta.m_wSubtypeId & 0xFF);
    const bool writable = g.AccessRight != 0;
    const bool bad = g.Quality == 0;
    // A tag that already has this unique id keeps its name and description. Only the delete mark,
    // channel type, access and value are refreshed.
    if (RtuTag tag = m_pDevice->FindTagByChannel(slotNode, meta.m_wUniqueId)) {
      m_pDevice->TagSetDeleteMark(tag, false);
      m_pDevice->TagSetChannelType(tag, channelType);
      m_pDevice->TagSetAccessRight(tag, writable);
      SetBoolValue(tag, ValueBit(j), ctx, true, bad);
      continue;
    }
    NewTagSpec spec;
    spec.dataType = TAG_BOOL;
    spec.name = StringFormat("%s-%.2d", prefix.c_str(), DigitalTagNumber(j, ctx.channelType, g.TypeID));
    std::string on, off;
    if (ctx.channelType == CHTYPE_COMM_SLOT) {
      spec.description = g.TagDesc;
    } else if (ctx.tagNames) {
      ctx.tagNames->FindTagName(static_cast<uint8_t>(ctx.slotNumber), meta.m_wUniqueId, spec.description, on, off,
                                spec.unit);
    }
    if (spec.unit.empty()) spec.unit = UnitOf(ctx, meta.m_wSubtypeId);
    spec.writable = writable;
    spec.chIndex = j;
    spec.chIOIndex = meta.m_wUniqueId;
    spec.tagId = base;
    spec.slotNo = ctx.slotNumber;
    bool created = false;
    RtuTag tag = m_pDevice->CreateTag(slotNode, spec, false, created);
    // Any failure to create a new tag is logged as the tag limit being passed, and the channel is
    // skipped.
    if (tag == nullptr || !created) {
      LogCapacity();
      continue;
    }
    m_pDevice->TagSetLogicTexts(tag, on, off);
    m_pDevice->TagSetTimeZone(tag, ctx.timeZoneBias);
    SetBoolValue(tag, ValueBit(j), ctx, true, bad);
    m_pDevice->TagSetTagId(tag, base);
    m_pDevice->TagSetChannelType(tag, channelType);
    m_pDevice->TagSetDeleteMark(tag, false);
  }
}

RtuTag CDigitalChannelGroupParser::FindChannelTag(RtuNode slotNode, const std::string& prefix, int channel) const {
  // The update form carries no subtype, so the catalogue group that chose
  // the tag's number at Add Tag is not known here: the tag is the one of
  // either number that holds this channel.
  for (int number : {channel, channel + 1}) {
    RtuTag tag = m_pDevice->FindTagByName(slotNode, StringFormat("%s-%.2d", prefix.c_str(), number));
    // The channel-index check settles which name is meant. For channel 3, "DI-03" is taken only if
    // its tag holds channel 3, otherwise "DI-04" is tried.
    if (tag != nullptr && m_pDevice->TagChIndex(tag) == channel) return tag;
  }
  return nullptr;
}

void CDigitalChannelGroupParser::UpdateTag(RtuNode slotNode, CTreeContext& ctx) {
  std::string prefix;
  int base = 0;
  GetChannelTypeInfo(ctx.channelType, prefix, base);
  for (int i = 0; i < m_wChannelCount; ++i) {
    if (!EnableBit(i)) continue;
    RtuTag tag = FindChannelTag(slotNode, prefix, i);
    if (tag == nullptr) {
      ShowLog("[Error][CDigitalChannelGroupParser::UpdateTag] fail - Can't find the tag", 1);
      continue;
    }
    // The update form never marks the quality bad.
    SetBoolValue(tag, ValueBit(i), ctx, false, false);
  }
}

// ---------------------------------------------------------------------------
// CAnalogChannelGroupParser

bool CAnalogChannelGroupParser::ParseBuffer(CByteReader& r, CTreeContext& ctx) {
  const uint8_t* start = r.position();
  if (!r.U16(m_wChannelCount)) return false;
  for (int i = 0; i < m_wChannelCount; ++i) {
    auto channel = std::make_unique<CAnalogChannelParser>(m_pDevice, m_byMode);
    // A failing channel stops the walk; channels parsed before it stay in m_Channels.
    if (!channel->ParseBuffer(r, ctx)) return false;
    m_Channels.push_back(std::move(channel));
  }
  m_nRecordSize = static_cast<size_t>(r.position() - start);
  return true;
}

HRESULT CAnalogChannelGroupParser::SetTagValue(const CAnalogChannelParser& channel, RtuTag tag, CTreeContext& ctx,
                                               bool add, bool bad) {
  const VARTYPE want = VarTypeOfWireType(channel.m_byValueType);
  // String values and wire types with no VARTYPE are never stored.
  if (want == VT_EMPTY || channel.m_byValueType == WVT_STRING) {
    ShowLog("[Error][CAnalogChannelGroupParser::SetTagValue] fail - Can't find the value type", 1);
    return E_FAIL;
  }
  // The tag's type must equal the wire type's, so a channel whose type has changed since its tag
  // was made is rejected.
  if (m_pDevice->TagValueType(tag) != want) {
    ShowLog(StringFormat("[Error][CAnalogChannelGroupParser::SetTagValue] fail - the value type is wrong (%s)",
                         AnalogTypeWord(channel.m_byValueType)),
            1);
    return E_FAIL;
  }
  StoreWord(tag, AnalogValue(channel.m_byValueType, channel.m_nValue), ctx, add, bad);
  return S_OK;
}

void CAnalogChannelGroupParser::CreateTag(RtuNode slotNode, CTreeContext& ctx) {
  std::string prefix;
  int base = 0;
  GetChannelTypeInfo(ctx.channelType, prefix, base);
  for (const auto& channel : m_Channels) {
    const CAnalogChannelMetaData& meta = channel->m_MetaData;
    const auto& g = GroupOf(ctx, meta.m_wSubtypeId);
    const uint8_t channelType = static_cast<uint8_t>(meta.m_wSubtypeId & 0xFF);
    const bool writable = g.AccessRight != 0;
    const bool bad = g.Quality == 0;
    if (RtuTag tag = m_pDevice->FindTagByChannel(slotNode, meta.m_wUniqueId)) {
      m_pDevice->TagSetDeleteMark(tag, false);
      m_pDevice->TagSetChannelType(tag, channelType);
      m_pDevice->TagSetAccessRight(tag, writable);
      SetTagValue(*channel, tag, ctx, true, bad);
      continue;
    }
    const int dataType = GetTagValueTypeFromProtocol(channel->m_byValueType);
    // Wire types with no tag data type get no tag.
    if (dataType < 0) continue;
    NewTagSpec spec;
    spec.dataType = dataType;
    // Analog names use the channel number from the metadata, not the position in the group.
    spec.name = StringFormat("%s-%.2d", prefix.c_str(), meta.m_byChannelNumber);
    std::string on, off;
    if (ctx.tagNames)
      ctx.tagNames->FindTagName(static_cast<uint8_t>(ctx.slotNumber), meta.m_wUniqueId, spec.description, on, off,
                                spec.unit);
    // Unlike digital groups, every analog group falls back to the catalogue description when the
    // Get Tag Name answer gives none.
    if (spec.description.empty()) spec.description = g.TagDesc;
    if (spec.unit.empty()) spec.unit = UnitOf(ctx, meta.m_wSubtypeId);
    spec.writable = writable;
    spec.chIndex = meta.m_byChannelNumber;
    spec.chIOIndex = meta.m_wUniqueId;
    spec.tagId = base;
    spec.slotNo = ctx.slotNumber;
    bool created = false;
    RtuTag tag = m_pDevice->CreateTag(slotNode, spec, false, created);
    if (tag == nullptr || !created) {
      LogCapacity();
      continue;
    }
    m_pDevice->TagSetTimeZone(tag, ctx.timeZoneBias);
    SetTagValue(*channel, tag, ctx, true, bad);
    m_pDevice->TagSetTagId(tag, base);
    m_pDevice->TagSetChannelType(tag, channelType);
    m_pDevice->TagSetDeleteMark(tag, false);
  }
}

void CAnalogChannelGroupParser::UpdateTag(RtuNode slotNode, CTreeContext& ctx) {
  for (const auto& channel : m_Channels) {
    // Analog tags are found by unique id, not by name.
    RtuTag tag = m_pDevice->FindTagByChannel(slotNode, channel->m_MetaData.m_wUniqueId);
    if (tag == nullptr) {
      ShowLog("[Error][CAnalogChannelGroupParser::UpdateTag] fail - Can't find the tag", 1);
      continue;
    }
    SetTagValue(*channel, tag, ctx, false, false);
  }
}

}  // namespace RTU_PROTOCOL
