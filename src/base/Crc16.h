#pragma once

// CRC-16/MODBUS (start value 0xFFFF, reflected polynomial 0xA001), computed
// with the two 256-entry tables of the Modbus line protocol. The name-tag
// frames end with it, low byte first: the active-tag framing checks it, the
// name-tag protocol writes it.

#include <cstddef>
#include <cstdint>

// The CRC of the first count bytes; its low byte is the one sent first.
uint16_t Crc16Modbus(const uint8_t* bytes, size_t count);
