#include "activetag/TagSetting.h"

#include "base/Globals.h"
#include "base/SharedDefs.h"
#include "base/WireBytes.h"

namespace {

int TestBit(const std::vector<uint8_t>& bits, int channel) {
  if (channel < 0 || static_cast<size_t>(channel >> 3) >= bits.size()) return 0;
  return (bits[static_cast<size_t>(channel >> 3)] >> (channel & 7)) & 1;
}

}  // namespace

int QUILLON_TAG_SETTING::IsChannelChanged(int channel) const { return TestBit(m_ChangeBits, channel); }

int QUILLON_TAG_SETTING::GetDigitalValue(int channel) const { return TestBit(m_DigitalBits, channel); }

uint32_t QUILLON_TAG_SETTING::GetModifiedValue(int index) const {
  if (index < 0 || index >= m_byChangeCount || static_cast<size_t>(index) >= m_Values.size()) return 0xFFFFFFFF;
  return m_Values[static_cast<size_t>(index)];
}

uint8_t QUILLON_TAG_SETTING::GetChannelType(int channel) const {
  if (channel < 0 || static_cast<size_t>(channel) >= m_ChannelTypes.size()) return 255;
  return m_ChannelTypes[static_cast<size_t>(channel)];
}

int StatusBitmapLength(int version, int channels) {
  if (channels < 0) return -1;
  if (version == 4) return (channels + 7) / 8;
  if (version == 2) return channels <= 48 ? 6 : 8;
  return -1;
}

int ParseTagSetting(QUILLON_TAG_SETTING* setting, const TAG_OPC_WORK* work, int channels) {
  if (setting == nullptr || work == nullptr || work->pPayload == nullptr) return 0;
  const int bitmapLength = StatusBitmapLength(work->VexoType, channels);
  if (bitmapLength < 0 || work->nPayloadLen < 2) return 0;
  const uint8_t* p = work->pPayload;
  const size_t L = static_cast<size_t>(bitmapLength);
  const size_t count = p[1];
  const bool withTypes = work->VexoType > 3 && channels > 0;
  const size_t needed = 2 + 2 * L + 4 * count + (withTypes ? static_cast<size_t>(channels) : 0);
  if (needed > work->nPayloadLen) return 0;

  QUILLON_TAG_SETTING parsed;
  parsed.m_bySlotIndex = p[0];
  parsed.m_byChangeCount = static_cast<uint8_t>(count);
  parsed.m_nBitmapLen = static_cast<uint32_t>(L);
  parsed.m_ChangeBits.assign(p + 2, p + 2 + L);
  parsed.m_DigitalBits.assign(p + 2 + L, p + 2 + 2 * L);
  const uint8_t* values = p + 2 + 2 * L;
  parsed.m_Values.reserve(count);
  for (size_t i = 0; i < count; ++i) parsed.m_Values.push_back(ReadU32LE(values + 4 * i));
  if (withTypes) {
    const uint8_t* types = values + 4 * count;
    parsed.m_ChannelTypes.assign(types, types + channels);
  }
  *setting = std::move(parsed);
  setting->DumpDebugInfo(channels);
  return 1;
}

void QUILLON_TAG_SETTING::DumpDebugInfo(int channels) const {
  if (gDebugView.load() == 0) return;
  DebugPrint("[QUILLON_TAG_SETTING::DumpDebugInfo] begin");
  DebugPrint("Slot index: %d", m_bySlotIndex);
  DebugPrint("Change channel count: %d", m_byChangeCount);
  for (size_t i = 0; i < m_ChangeBits.size(); ++i)
    DebugPrint("Change bitwise %d: %x", static_cast<int>(i), m_ChangeBits[i]);
  for (size_t i = 0; i < m_DigitalBits.size(); ++i)
    DebugPrint("Digital channel value %d: %x", static_cast<int>(i), m_DigitalBits[i]);
  for (size_t i = 0; i < m_Values.size(); ++i)
    DebugPrint("Modified channel value %d: %d", static_cast<int>(i), m_Values[i]);
  if (HasChannelTypes())
    for (int c = 0; c < channels; ++c) DebugPrint("Channel type %d: %d", c, GetChannelType(c));
  DebugPrint("[QUILLON_TAG_SETTING::DumpDebugInfo] end");
}
