#pragma once

// The messages a slot-series unit sends in the "DAC?" framings: its slot
// table (configuration, system and power-on messages) and the changed
// channels of one slot (status). Version 2 has four slots of the channels
// per slot its product id gives; version 4 carries both counts.

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include "JoltaMessages.h"
#include "base/SharedDefs.h"

namespace corvel_test {

// The unit's state as it reports it.
struct SlotUnit {
  uint16_t productId = 0;
  int version = 4;
  int slotCount = 0;
  int channelCount = 0;
  std::vector<uint16_t> ids;
  // Per (slot, channel), at slot * channelCount + channel.
  std::vector<uint8_t> types;
  std::vector<uint32_t> values;
  std::vector<bool> enabled;
  // The channel types whose channels are digital: a status carries their
  // bits, and in version 4 no value of theirs.
  std::set<uint8_t> digitalTypes = {0, 1, 205};
  JoltaHeader header;

  // Slot 0 holds the unit's own I/O (its product id); version 4 reports
  // slotsV4 slots of 35 channels.
  static SlotUnit Make(int version, uint16_t productId, int slotsV4 = 2) {
    SlotUnit unit;
    unit.productId = productId;
    unit.version = version;
    unit.slotCount = version == 4 ? slotsV4 : 4;
    unit.channelCount = version == 4 ? 35 : GetSlotChannelCount(productId);
    const size_t cells = static_cast<size_t>(unit.slotCount * unit.channelCount);
    unit.ids.assign(static_cast<size_t>(unit.slotCount), 0);
    unit.ids[0] = productId;
    unit.types.assign(cells, 0);
    unit.values.assign(cells, 0);
    unit.enabled.assign(cells, false);
    return unit;
  }

  size_t Cell(int slot, int channel) const { return static_cast<size_t>(slot * channelCount + channel); }
  void Channel(int slot, int channel, uint8_t type, bool on, uint32_t value = 0) {
    types[Cell(slot, channel)] = type;
    enabled[Cell(slot, channel)] = on;
    values[Cell(slot, channel)] = value;
  }
  void Value(int slot, int channel, uint32_t value) { values[Cell(slot, channel)] = value; }

  std::vector<uint8_t> Configuration(uint8_t msgType = kMsgUpdateConfig) const {
    std::vector<uint8_t> p;
    if (version == 4) {
      PutLE(p, static_cast<uint64_t>(slotCount), 2);
      PutLE(p, static_cast<uint64_t>(channelCount), 2);
    }
    p.insert(p.end(), types.begin(), types.end());
    for (uint16_t id : ids) PutLE(p, id, 2);
    AppendBits(p, enabled);
    for (uint32_t v : values) PutLE(p, v, 4);
    AppendBits(p, std::vector<bool>(enabled.size(), false));  // nothing locked
    return Frame(msgType, p);
  }

  // A status of slot with the listed channels changed, each carrying the
  // value the unit holds; every digital channel's bit.
  std::vector<uint8_t> Status(int slot, std::vector<int> changed) const {
    std::sort(changed.begin(), changed.end());
    const size_t L = version == 4 ? static_cast<size_t>((channelCount + 7) / 8) : channelCount <= 48 ? 6 : 8;
    std::vector<uint8_t> changeBits(L, 0), digitalBits(L, 0);
    std::vector<uint32_t> modified;
    for (int c : changed) {
      changeBits[static_cast<size_t>(c) >> 3] |= static_cast<uint8_t>(1 << (c & 7));
      if (version == 2 || !Digital(slot, c)) modified.push_back(values[Cell(slot, c)]);
    }
    for (int c = 0; c < channelCount; ++c)
      if (Digital(slot, c) && values[Cell(slot, c)] != 0)
        digitalBits[static_cast<size_t>(c) >> 3] |= static_cast<uint8_t>(1 << (c & 7));
    std::vector<uint8_t> p = {static_cast<uint8_t>(slot), static_cast<uint8_t>(modified.size())};
    p.insert(p.end(), changeBits.begin(), changeBits.end());
    p.insert(p.end(), digitalBits.begin(), digitalBits.end());
    for (uint32_t v : modified) PutLE(p, v, 4);
    if (version == 4)
      p.insert(p.end(), types.begin() + static_cast<long>(Cell(slot, 0)),
               types.begin() + static_cast<long>(Cell(slot, channelCount)));
    return Frame(kMsgUpdateStatus, p);
  }

 private:
  bool Digital(int slot, int channel) const { return digitalTypes.count(types[Cell(slot, channel)]) != 0; }

  void AppendBits(std::vector<uint8_t>& p, const std::vector<bool>& bits) const {
    const size_t bytes = static_cast<size_t>((channelCount + 7) / 8);
    for (int s = 0; s < slotCount; ++s) {
      std::vector<uint8_t> row(bytes, 0);
      for (int c = 0; c < channelCount; ++c)
        if (bits[Cell(s, c)]) row[static_cast<size_t>(c) >> 3] |= static_cast<uint8_t>(1 << (c & 7));
      p.insert(p.end(), row.begin(), row.end());
    }
  }

  std::vector<uint8_t> Frame(uint8_t msgType, const std::vector<uint8_t>& payload) const {
    JoltaHeader h = header;
    h.msgType = msgType;
    return MakeJoltaDac(version == 4 ? 0x0104 : 0x0102, productId, h, payload);
  }
};

}  // namespace corvel_test
