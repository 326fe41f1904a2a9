#pragma once

// The status-change payload of an 'Update Status' message: which channels of
// one slot changed, the digital channels' current bits, the new raw values of
// the changed other channels and, in version 4, every channel's type.

#include <cstdint>
#include <vector>

#include "activetag/TagOpcWork.h"

class QUILLON_TAG_SETTING {
 public:
  uint8_t GetSlotIndex() const { return m_bySlotIndex; }
  // N: the number of modified values.
  uint8_t GetChangeCount() const { return m_byChangeCount; }
  // Non-zero when channel c changed; 0 outside the bitmap.
  int IsChannelChanged(int channel) const;
  // Non-zero when digital channel c is on; 0 outside the bitmap.
  int GetDigitalValue(int channel) const;
  // The i-th modified value; 0xFFFFFFFF for i >= N.
  uint32_t GetModifiedValue(int index) const;
  bool HasChannelTypes() const { return !m_ChannelTypes.empty(); }
  // Type byte of channel c; 255 when the payload carried none for it.
  uint8_t GetChannelType(int channel) const;
  // L: bytes of each bitmap.
  uint32_t GetBitmapLength() const { return m_nBitmapLen; }

  // Trace dump while Debug_VIEW is set.
  void DumpDebugInfo(int channels) const;

 private:
  friend int ParseTagSetting(QUILLON_TAG_SETTING* setting, const TAG_OPC_WORK* work, int channels);

  uint8_t m_bySlotIndex = 0;
  uint8_t m_byChangeCount = 0;
  std::vector<uint8_t> m_ChangeBits;
  std::vector<uint8_t> m_DigitalBits;
  std::vector<uint32_t> m_Values;
  std::vector<uint8_t> m_ChannelTypes;
  uint32_t m_nBitmapLen = 0;
};

// L for a device or slot of the given channel count: ceil(C / 8) in version
// 4, 6 (up to 48 channels) or 8 in version 2; -1 for the other versions and
// for a negative count.
int StatusBitmapLength(int version, int channels);

// Decodes the status payload of work (framing version 2 or 4) for a device
// or slot with the given channel count. 1 on success; 0, with the setting
// untouched, for another version or a payload too short for the counts it
// announces.
int ParseTagSetting(QUILLON_TAG_SETTING* setting, const TAG_OPC_WORK* work, int channels);
