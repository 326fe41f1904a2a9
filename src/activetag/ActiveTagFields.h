#pragma once

// The fields of a framed active-tag message that the routing reads before
// any worker parses it: where the device MAC and the message type sit in
// each framing, and the protocol word a framing stands for.

#include <cstddef>
#include <cstdint>

#include "activetag/IActiveTagDispatcher.h"

// Offset of the message type in a "DAC?" framed message.
constexpr size_t kDacMsgTypeOffset = 20;

struct ActiveTagRouting {
  uint8_t mac[6];
  uint8_t msgType;
  uint8_t typeCode;       // plain and 0xFF framings: header byte 0, bits 0-6
  uint32_t protocolWord;  // 0x10000, 0x10100, or the "DAC?" type word shifted left by 8
};

// False for another framing kind or a message too short for the fields.
bool ReadActiveTagRouting(const ActiveTagMessage& message, int kind, ActiveTagRouting& out);

// Whether a message of this framing and type code comes from a device that
// also keeps a gateway slave connection (port 9500): in the plain framing
// every type code outside 1..7, in the 0xFF framing every one but 0x15, and
// every "DAC?" message. Such a device is reached through the gateway.
bool NeedsGatewaySlave(int kind, uint8_t typeCode);
