#pragma once

// The slot table of a slot-series device (what card sits in each slot and the
// type, enable and lock bits and last raw value of every channel), decoded
// from its configuration payload or rebuilt from the configuration store, and
// the per-slot channel texts.

#include <cstdint>
#include <vector>

#include "activetag/TagOpcWork.h"

// Module id of the serial module: a slot holding it counts as empty.
constexpr uint16_t kSlotIdSerial = 0xE500;

class DEV_OPCSLOTPARDO {
 public:
  // S = 0 or C = 0 is refused (0). Otherwise stores the counts and replaces
  // every table by a zero-filled one of its size (1).
  int Allocate(int slots, int channels);
  // Version-4 configuration payload only. 1 on success; 0, with the table
  // untouched, for another version, zero counts or a payload too short for
  // the counts it announces.
  int ParseV4(const TAG_OPC_WORK* work);
  // Version 4 as ParseV4; version 2 with 4 slots and the channel count of
  // the product id; 0 for other versions.
  int Parse(const TAG_OPC_WORK* work, uint16_t productId);
  // Becomes a copy of other (also of an unallocated one). Returns 1.
  int CopyFrom(const DEV_OPCSLOTPARDO& other);

  // S and C; -1 until allocated.
  int GetSlotCount() const { return m_nSlots; }
  int GetChannelCount() const { return m_nChannels; }
  // B: bitmap bytes per slot; -1 until allocated.
  int GetBitmapBytes() const { return m_nBitmapBytes; }

  // Reads give the sentinel (false, 0xFFFF, 255, 0, 0xFFFFFFFF) outside the
  // table; writes outside it are ignored with false.
  bool IsSlotEmpty(int slot) const;
  uint16_t GetSlotId(int slot) const;
  // Fills out[0..last-first] with 0xFFFF, then copies the ids of slots
  // first..min(last, S-1) to out[0..]. 0 when there are no ids or the range
  // is empty.
  int GetSlotIds(int first, int last, uint16_t* out) const;
  bool SetSlotId(int slot, uint16_t id);
  uint8_t GetChannelType(int slot, int channel) const;
  bool SetChannelType(int slot, int channel, uint8_t type);
  int IsChannelEnabled(int slot, int channel) const;
  int IsChannelLocked(int slot, int channel) const;
  bool SetChannelEnable(int slot, int channel, bool on);
  bool SetChannelLock(int slot, int channel, bool on);
  uint32_t GetChannelValue(int slot, int channel) const;
  bool SetChannelValue(int slot, int channel, uint32_t value);
  // Stores at the flat index slot * C + channel.
  bool SetValueAt(int index, uint32_t value);
  // Zeroes the slot's enable and lock bits and its values.
  bool ClearSlot(int slot);

  // Trace dump while Debug_VIEW is set.
  void DumpDebugInfo() const;

 private:
  int ParseTables(const TAG_OPC_WORK* work, int slots, int channels, size_t headerLength);
  bool IsInRange(int slot, int channel) const;
  size_t CellIndex(int slot, int channel) const;
  int TestBit(const std::vector<uint8_t>& bits, int slot, int channel) const;
  bool SetBit(std::vector<uint8_t>& bits, int slot, int channel, bool on);

  std::vector<uint8_t> m_ChannelTypes;  // S x C
  std::vector<uint16_t> m_SlotIds;      // S
  std::vector<uint8_t> m_EnableBits;    // S x B
  std::vector<uint32_t> m_Values;       // S x C
  std::vector<uint8_t> m_LockBits;      // S x B
  int m_nChannels = -1;
  int m_nSlots = -1;
  int m_nBitmapBytes = -1;
};

// Alias name, logic-off and logic-on text of every channel of every slot:
// cells of 16 characters and their terminating zero, all zero at birth.
class DEV_OPCSLOTPARDO_ALIASNAME {
 public:
  static constexpr size_t kCellSize = 17;

  DEV_OPCSLOTPARDO_ALIASNAME(uint32_t slots, uint32_t channels);

  // Copies the texts of every cell that both tables have.
  void CopyFrom(const DEV_OPCSLOTPARDO_ALIASNAME& other);

  // The cell (kCellSize bytes, always terminated); null outside the table.
  char* GetAliasName(uint32_t slot, uint32_t channel);
  char* GetLogicOff(uint32_t slot, uint32_t channel);
  char* GetLogicOn(uint32_t slot, uint32_t channel);
  // Stores at most 16 characters of text; false outside the table.
  bool SetAliasName(uint32_t slot, uint32_t channel, const char* text);

  uint32_t GetSlotCount() const { return m_nSlots; }
  uint32_t GetChannelCount() const { return m_nChannels; }

 private:
  size_t CellOffset(uint32_t slot, uint32_t channel) const;
  char* Cell(std::vector<char>& table, uint32_t slot, uint32_t channel);

  std::vector<char> m_AliasNames;
  std::vector<char> m_LogicOff;
  std::vector<char> m_LogicOn;
  uint32_t m_nSlots;
  uint32_t m_nChannels;
};
