/*
 * Decodes analog channel records of the slot tree and their metadata from a byte reader. In add
 * mode a record holds a value type, the value and analog metadata. A channel with no tag on the
 * current slot's node is then queued in the context's tag-name request. In update mode only the
 * unique id and the value arrive, and the width comes from the existing tag's data type. Each
 * ParseBuffer stores in m_nRecordSize the bytes it consumed.
 */
#include "ChannelParser.h"

#include "GetTagNameMsg.h"
#include "NameTagParser.h"
#include "base/Log.h"

namespace RTU_PROTOCOL {

int AnalogValueWidth(uint8_t valueType) {
  switch (valueType) {
    case WVT_BOOL:
      return 1;
    case WVT_WORD:
      return 2;
    case WVT_INTEGER:
    case WVT_DWORD:
    case WVT_FLOAT:
      return 4;
    default:
      // A width of 0 makes ParseBuffer reject the record.
      return 0;
  }
}

bool CDigitalChannelMetaData::ParseBuffer(CByteReader& r) {
  if (!r.U16(m_wUniqueId) || !r.U16(m_wSubtypeId)) return false;
  // Two u16 fields give 4 bytes.
  m_nRecordSize = 4;
  return true;
}

bool CAnalogChannelMetaData::ParseBuffer(CByteReader& r) {
  if (!CDigitalChannelMetaData::ParseBuffer(r) || !r.U8(m_byChannelNumber)) return false;
  // 4 digital bytes plus the channel-number byte.
  m_nRecordSize = 5;
  return true;
}

uint8_t CAnalogChannelParser::GetTagValueType(uint16_t uniqueId, const CTreeContext& ctx) {
  RtuNode node = ctx.SlotNode(ctx.slotNumber);
  // A missing slot node gives no tag, so the value type becomes 0.
  RtuTag tag = node ? m_pDevice->FindTagByChannel(node, uniqueId) : nullptr;
  if (tag == nullptr) {
    ShowLog("[Error][CAnalogChannelParser::GetTagValueType] fail - Can't find the tag", 1);
    return 0;
  }
  return static_cast<uint8_t>(GetTagValueTypeFromTag(m_pDevice->TagDataType(tag)));
}

bool CAnalogChannelParser::TagExists(uint16_t uniqueId, const CTreeContext& ctx) {
  RtuNode node = ctx.SlotNode(ctx.slotNumber);
  return node != nullptr && ctx.device->FindTagByChannel(node, uniqueId) != nullptr;
}

bool CAnalogChannelParser::ParseBuffer(CByteReader& r, CTreeContext& ctx) {
  const uint8_t* start = r.position();
  if (m_byMode == OP_UPDATE) {
    if (!r.U16(m_MetaData.m_wUniqueId)) return false;
    // Without a device the type is 0, which gives width 0 and a failed parse.
    m_byValueType = m_pDevice ? GetTagValueType(m_MetaData.m_wUniqueId, ctx) : 0;
  } else if (!r.U8(m_byValueType)) {
    return false;
  }
  const int width = AnalogValueWidth(m_byValueType);
  if (width == 0) {
    ShowLog("[Error][CAnalogChannelParser::ParseBuffer] fail - Can't find the value type", 0);
    return false;
  }
  // Zeroed so that narrower values leave the high bytes 0. Example: WORD bytes 0x34 0x12 give
  // 0x00001234.
  uint8_t bytes[4] = {};
  if (!r.Bytes(bytes, static_cast<size_t>(width))) return false;
  m_nValue = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
             static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  if (m_byMode == OP_ADD) {
    if (!m_MetaData.ParseBuffer(r)) return false;
    // Only asks for names when the context carries a request message and a slot number that is not
    // negative.
    if (ctx.tagNames && ctx.slotNumber >= 0 && !TagExists(m_MetaData.m_wUniqueId, ctx))
      ctx.tagNames->AddTagNameRequest(static_cast<uint8_t>(ctx.slotNumber), m_MetaData.m_wUniqueId);
  }
  // Example: add form with WORD is 1+2+5 = 8 bytes, and update form with FLOAT is 2+4 = 6.
  m_nRecordSize = static_cast<size_t>(r.position() - start);
  return true;
}

}  // namespace RTU_PROTOCOL
