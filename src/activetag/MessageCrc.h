#pragma once

// CRC-16/MODBUS of the name-tag frames (start value 0xFFFF, reflected
// polynomial 0xA001), computed with the two 256-entry tables of the Modbus
// line protocol.

#include <cstdint>

// first receives the CRC's low byte (sent first), second its high byte.
// The count is one byte wide on purpose: the devices cover only
// (length mod 256) bytes of a longer frame, and frames are checked the same
// way, so a frame longer than 255 bytes is covered by its first count bytes.
void ComputeMessageCrc(const uint8_t* bytes, uint8_t count, uint8_t& first, uint8_t& second);
