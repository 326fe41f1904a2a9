#pragma once

// The messages a modular controller sends: its configuration block and the
// values of one slot row, in the 0xFF framing with type code 21; or, reached
// through the gateway, its configuration block and the changed channels of
// one slot row in the "DAC?" framing of version 2.

#include <cstdint>
#include <map>
#include <vector>

#include "JoltaMessages.h"
#include "activetag/TagOpcWork.h"
#include "devices/DeviceMirra.h"

namespace corvel_test {

constexpr uint16_t kMirraProductId = 0x6535;

// The controller's state as it reports it.
struct Controller {
  MirraConfigBlock block;
  // The second of the clock its messages carry.
  uint8_t second = 30;
  // The "DAC?" framing instead of the 0xFF framing.
  bool dac = false;

  void Slot(int row, uint16_t id, uint8_t type, uint16_t enable, uint16_t lock = 0) {
    block.moduleIds[row] = id;
    block.types[row] = type;
    block.enableMasks[row] = enable;
    block.lockMasks[row] = lock;
  }
  std::vector<uint8_t> Frame(uint8_t msgType, const std::vector<uint8_t>& payload) const {
    JoltaHeader h;
    h.typeCode = 0x15;
    h.msgType = msgType;
    h.subType = 0;
    h.second = second;
    return dac ? MakeJoltaDac(0x0102, kMirraProductId, h, payload) : MakeJoltaFF(h, payload);
  }
  std::vector<uint8_t> Configuration(uint8_t msgType = kMsgUpdateConfig) const {
    std::vector<uint8_t> payload(MirraConfigBlock::kBytes);
    block.Write(payload.data());
    return Frame(msgType, payload);
  }
  std::vector<uint8_t> SlotValues(int row) const {
    std::vector<uint8_t> payload;
    PutLE(payload, static_cast<uint64_t>(row), 2);
    payload.push_back(block.types[row]);
    PutLE(payload, block.moduleIds[row], 2);
    for (uint32_t v : block.values[row]) PutLE(payload, v, 4);
    return Frame(kMsgHeartbeat, payload);
  }
  // A "DAC?" status of a row: the changed channels with their values, and
  // the digital channels' bits.
  std::vector<uint8_t> StatusChange(int row, const std::map<int, uint32_t>& changed, uint64_t digital) const {
    std::vector<uint8_t> payload = DacStatusPayload(changed, digital, MirraConfigBlock::kChannels);
    payload[0] = static_cast<uint8_t>(row);
    return Frame(kMsgUpdateStatus, payload);
  }
};

}  // namespace corvel_test
