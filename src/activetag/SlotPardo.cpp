/*
 * Keeps the per-slot tables of a modular device (channel types, slot ids, enable and lock bitmaps,
 * raw values), filled from a VexoType 2 or 4 payload and then read and edited cell by cell, and
 * beside them three fixed-width text tables per slot and channel for alias names and logic texts.
 * ParseTables checks the payload size before Allocate sizes every table, and the accessors check
 * indices against m_nSlots and m_nChannels, giving a marker value (255, 0xFFFF, 0xFFFFFFFF, 0 or
 * nullptr) instead of going outside.
 */
#include "activetag/SlotPardo.h"

#include <algorithm>
#include <cstring>

#include "base/Globals.h"
#include "base/SharedDefs.h"
#include "base/WireBytes.h"

namespace {

constexpr int kV2SlotCount = 4;
constexpr size_t kV4HeaderLength = 4;  // u16 S, u16 C

}  // namespace

// Every table is reallocated and zeroed. Each slot's bitmap is rounded up to whole bytes: 12
// channels take 2 bytes per slot. Non-positive sizes leave the old tables as they were and return
// 0.
int DEV_OPCSLOTPARDO::Allocate(int slots, int channels) {
  if (slots <= 0 || channels <= 0) return 0;
  const size_t bitmapBytes = (static_cast<size_t>(channels) + 7) / 8;
  const size_t cells = static_cast<size_t>(slots) * static_cast<size_t>(channels);
  m_ChannelTypes.assign(cells, 0);
  m_SlotIds.assign(static_cast<size_t>(slots), 0);
  m_EnableBits.assign(static_cast<size_t>(slots) * bitmapBytes, 0);
  m_Values.assign(cells, 0);
  m_LockBits.assign(static_cast<size_t>(slots) * bitmapBytes, 0);
  m_nSlots = slots;
  m_nChannels = channels;
  m_nBitmapBytes = static_cast<int>(bitmapBytes);
  return 1;
}

int DEV_OPCSLOTPARDO::ParseV4(const TAG_OPC_WORK* work) {
  if (work == nullptr || work->VexoType != 4 || work->pPayload == nullptr) return 0;
  if (work->nPayloadLen < kV4HeaderLength) return 0;
  // A V4 payload states its own slot count S and channel count C in its first four bytes, and the
  // tables start after them.
  return ParseTables(work, ReadU16LE(work->pPayload), ReadU16LE(work->pPayload + 2), kV4HeaderLength);
}

int DEV_OPCSLOTPARDO::Parse(const TAG_OPC_WORK* work, uint16_t productId) {
  if (work == nullptr) return 0;
  if (work->VexoType == 4) return ParseV4(work);
  // Version 2 has no header: always four slots, with the channel count taken from the product id.
  if (work->VexoType == 2 && work->pPayload != nullptr)
    return ParseTables(work, kV2SlotCount, GetSlotChannelCount(productId), 0);
  return 0;
}

int DEV_OPCSLOTPARDO::ParseTables(const TAG_OPC_WORK* work, int slots, int channels, size_t headerLength) {
  if (slots <= 0 || channels <= 0) return 0;
  const size_t S = static_cast<size_t>(slots);
  const size_t cells = S * static_cast<size_t>(channels);
  const size_t bitmapBytes = (static_cast<size_t>(channels) + 7) / 8;
  // Example: 4 slots of 12 channels need 48 type bytes, 8 id bytes, 8 enable bytes, 192 value
  // bytes and 8 lock bytes, 264 in all. The check comes before Allocate, so a short payload leaves
  // the current tables untouched.
  const size_t needed = headerLength + cells + 2 * S + S * bitmapBytes + 4 * cells + S * bitmapBytes;
  if (needed > work->nPayloadLen) return 0;
  if (Allocate(slots, channels) == 0) return 0;

  const uint8_t* p = work->pPayload + headerLength;
  // Reads in the same order the size check counted, so p never passes the needed bytes.
  std::copy(p, p + cells, m_ChannelTypes.begin());
  p += cells;
  for (size_t s = 0; s < S; ++s, p += 2) m_SlotIds[s] = ReadU16LE(p);
  std::copy(p, p + m_EnableBits.size(), m_EnableBits.begin());
  p += m_EnableBits.size();
  for (size_t i = 0; i < cells; ++i, p += 4) m_Values[i] = ReadU32LE(p);
  std::copy(p, p + m_LockBits.size(), m_LockBits.begin());
  DumpDebugInfo();
  return 1;
}

int DEV_OPCSLOTPARDO::CopyFrom(const DEV_OPCSLOTPARDO& other) {
  // Copy assignment replaces every table and count; the result is always 1.
  if (this != &other) *this = other;
  return 1;
}

bool DEV_OPCSLOTPARDO::IsInRange(int slot, int channel) const {
  return slot >= 0 && slot < m_nSlots && channel >= 0 && channel < m_nChannels;
}

size_t DEV_OPCSLOTPARDO::CellIndex(int slot, int channel) const {
  return static_cast<size_t>(slot) * static_cast<size_t>(m_nChannels) + static_cast<size_t>(channel);
}

int DEV_OPCSLOTPARDO::TestBit(const std::vector<uint8_t>& bits, int slot, int channel) const {
  if (!IsInRange(slot, channel)) return 0;
  // Channel c of slot s is bit c % 8 of byte s * m_nBitmapBytes + c / 8: with 2 bitmap bytes, slot
  // 1 channel 10 is byte 3, bit 2.
  const size_t byte =
      static_cast<size_t>(slot) * static_cast<size_t>(m_nBitmapBytes) + static_cast<size_t>(channel >> 3);
  return (bits[byte] >> (channel & 7)) & 1;
}

bool DEV_OPCSLOTPARDO::SetBit(std::vector<uint8_t>& bits, int slot, int channel, bool on) {
  if (!IsInRange(slot, channel)) return false;
  const size_t byte =
      static_cast<size_t>(slot) * static_cast<size_t>(m_nBitmapBytes) + static_cast<size_t>(channel >> 3);
  const uint8_t mask = static_cast<uint8_t>(1u << (channel & 7));
  bits[byte] = on ? static_cast<uint8_t>(bits[byte] | mask) : static_cast<uint8_t>(bits[byte] & ~mask);
  return true;
}

// A slot counts as empty exactly when its id equals kSlotIdSerial.
bool DEV_OPCSLOTPARDO::IsSlotEmpty(int slot) const { return GetSlotId(slot) == kSlotIdSerial; }

uint16_t DEV_OPCSLOTPARDO::GetSlotId(int slot) const {
  if (slot < 0 || static_cast<size_t>(slot) >= m_SlotIds.size()) return 0xFFFF;
  return m_SlotIds[static_cast<size_t>(slot)];
}

int DEV_OPCSLOTPARDO::GetSlotIds(int first, int last, uint16_t* out) const {
  if (out == nullptr || first < 0 || last < first) return 0;
  // out must hold last - first + 1 entries. All are set to 0xFFFF first, so slots beyond the table
  // read as 0xFFFF, and with no tables the call returns 0 after the fill.
  std::fill(out, out + (last - first + 1), static_cast<uint16_t>(0xFFFF));
  if (m_SlotIds.empty()) return 0;
  // end stops at the last slot; a first beyond it leaves only the fill and still returns 1.
  const int end = std::min(last, m_nSlots - 1);
  for (int slot = first; slot <= end; ++slot) out[slot - first] = m_SlotIds[static_cast<size_t>(slot)];
  return 1;
}

bool DEV_OPCSLOTPARDO::SetSlotId(int slot, uint16_t id) {
  if (slot < 0 || static_cast<size_t>(slot) >= m_SlotIds.size()) return false;
  m_SlotIds[static_cast<size_t>(slot)] = id;
  return true;
}

uint8_t DEV_OPCSLOTPARDO::GetChannelType(int slot, int channel) const {
  return IsInRange(slot, channel) ? m_ChannelTypes[CellIndex(slot, channel)] : 255;
}

bool DEV_OPCSLOTPARDO::SetChannelType(int slot, int channel, uint8_t type) {
  if (!IsInRange(slot, channel)) return false;
  m_ChannelTypes[CellIndex(slot, channel)] = type;
  return true;
}

int DEV_OPCSLOTPARDO::IsChannelEnabled(int slot, int channel) const { return TestBit(m_EnableBits, slot, channel); }

int DEV_OPCSLOTPARDO::IsChannelLocked(int slot, int channel) const { return TestBit(m_LockBits, slot, channel); }

bool DEV_OPCSLOTPARDO::SetChannelEnable(int slot, int channel, bool on) {
  return SetBit(m_EnableBits, slot, channel, on);
}

bool DEV_OPCSLOTPARDO::SetChannelLock(int slot, int channel, bool on) { return SetBit(m_LockBits, slot, channel, on); }

uint32_t DEV_OPCSLOTPARDO::GetChannelValue(int slot, int channel) const {
  return IsInRange(slot, channel) ? m_Values[CellIndex(slot, channel)] : 0xFFFFFFFF;
}

bool DEV_OPCSLOTPARDO::SetChannelValue(int slot, int channel, uint32_t value) {
  if (!IsInRange(slot, channel)) return false;
  m_Values[CellIndex(slot, channel)] = value;
  return true;
}

// Takes a flat index, slot * channels + channel, checked against the value table only.
bool DEV_OPCSLOTPARDO::SetValueAt(int index, uint32_t value) {
  if (index < 0 || static_cast<size_t>(index) >= m_Values.size()) return false;
  m_Values[static_cast<size_t>(index)] = value;
  return true;
}

// Clears only the enable bits, lock bits and values of one slot; its channel types and slot id
// stay.
bool DEV_OPCSLOTPARDO::ClearSlot(int slot) {
  if (slot < 0 || slot >= m_nSlots) return false;
  const size_t B = static_cast<size_t>(m_nBitmapBytes);
  const size_t row = static_cast<size_t>(slot);
  std::fill_n(m_EnableBits.begin() + static_cast<std::ptrdiff_t>(row * B), B, 0);
  std::fill_n(m_LockBits.begin() + static_cast<std::ptrdiff_t>(row * B), B, 0);
  std::fill_n(m_Values.begin() + static_cast<std::ptrdiff_t>(CellIndex(slot, 0)), m_nChannels, 0);
  return true;
}

void DEV_OPCSLOTPARDO::DumpDebugInfo() const {
  if (gDebugView.load() == 0) return;
  DebugPrint("[DEV_OPCSLOTPARDO::DumpDebugInfo] begin");
  for (int slot = 0; slot < m_nSlots; ++slot) {
    DebugPrint("Slot ID %d:%d", slot, GetSlotId(slot));
    for (int c = 0; c < m_nChannels; ++c) DebugPrint("Channel Type %d:%d", c, GetChannelType(slot, c));
    for (int b = 0; b < m_nBitmapBytes; ++b)
      DebugPrint("Channel Enable %d:%x", b, m_EnableBits[static_cast<size_t>(slot * m_nBitmapBytes + b)]);
    for (int c = 0; c < m_nChannels; ++c) DebugPrint("Channel value %d:%d", c, GetChannelValue(slot, c));
    for (int b = 0; b < m_nBitmapBytes; ++b)
      DebugPrint("Channel locked %d:%x", b, m_LockBits[static_cast<size_t>(slot * m_nBitmapBytes + b)]);
  }
  DebugPrint("[DEV_OPCSLOTPARDO::DumpDebugInfo] end");
}

// Each table holds slots * channels cells of kCellSize chars, all zero, so every cell starts as an
// empty string.
DEV_OPCSLOTPARDO_ALIASNAME::DEV_OPCSLOTPARDO_ALIASNAME(uint32_t slots, uint32_t channels)
    : m_AliasNames(static_cast<size_t>(slots) * channels * kCellSize, '\0'),
      m_LogicOff(m_AliasNames.size(), '\0'),
      m_LogicOn(m_AliasNames.size(), '\0'),
      m_nSlots(slots),
      m_nChannels(channels) {}

void DEV_OPCSLOTPARDO_ALIASNAME::CopyFrom(const DEV_OPCSLOTPARDO_ALIASNAME& other) {
  if (this == &other) return;
  if (other.m_nSlots == m_nSlots && other.m_nChannels == m_nChannels) {
    m_AliasNames = other.m_AliasNames;
    m_LogicOff = other.m_LogicOff;
    m_LogicOn = other.m_LogicOn;
    return;
  }
  // Tables of other shapes: cell by cell, so that no row shifts and nothing
  // is read or written outside either table.
  const uint32_t slots = std::min(m_nSlots, other.m_nSlots);
  const uint32_t channels = std::min(m_nChannels, other.m_nChannels);
  for (uint32_t s = 0; s < slots; ++s)
    for (uint32_t c = 0; c < channels; ++c) {
      const size_t to = CellOffset(s, c);
      const size_t from = other.CellOffset(s, c);
      std::memcpy(&m_AliasNames[to], &other.m_AliasNames[from], kCellSize);
      std::memcpy(&m_LogicOff[to], &other.m_LogicOff[from], kCellSize);
      std::memcpy(&m_LogicOn[to], &other.m_LogicOn[from], kCellSize);
    }
}

size_t DEV_OPCSLOTPARDO_ALIASNAME::CellOffset(uint32_t slot, uint32_t channel) const {
  return (static_cast<size_t>(slot) * m_nChannels + channel) * kCellSize;
}

char* DEV_OPCSLOTPARDO_ALIASNAME::Cell(std::vector<char>& table, uint32_t slot, uint32_t channel) {
  // An out-of-range slot or channel gives nullptr, which each Get accessor passes on to its
  // caller.
  if (slot >= m_nSlots || channel >= m_nChannels) return nullptr;
  return table.data() + CellOffset(slot, channel);
}

char* DEV_OPCSLOTPARDO_ALIASNAME::GetAliasName(uint32_t slot, uint32_t channel) {
  return Cell(m_AliasNames, slot, channel);
}

char* DEV_OPCSLOTPARDO_ALIASNAME::GetLogicOff(uint32_t slot, uint32_t channel) {
  return Cell(m_LogicOff, slot, channel);
}

char* DEV_OPCSLOTPARDO_ALIASNAME::GetLogicOn(uint32_t slot, uint32_t channel) { return Cell(m_LogicOn, slot, channel); }

bool DEV_OPCSLOTPARDO_ALIASNAME::SetAliasName(uint32_t slot, uint32_t channel, const char* text) {
  char* cell = GetAliasName(slot, channel);
  if (cell == nullptr) return false;
  std::memset(cell, 0, kCellSize);
  // The cell is zeroed and at most kCellSize - 1 bytes are copied, so a long text is cut and
  // always ends with a NUL; a null text leaves an empty cell.
  if (text != nullptr) std::memcpy(cell, text, strnlen(text, kCellSize - 1));
  return true;
}
