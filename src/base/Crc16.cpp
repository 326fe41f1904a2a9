#include "base/Crc16.h"

#include <array>

namespace {

// The two tables of CRC-16/MODBUS, split into the byte the register's high
// half takes and the one its low half takes, as the Modbus line protocol
// publishes them.
struct CrcTables {
  std::array<uint8_t, 256> hi{};
  std::array<uint8_t, 256> lo{};
};

constexpr CrcTables MakeCrcTables() {
  CrcTables t;
  for (unsigned i = 0; i < 256; ++i) {
    unsigned crc = i;
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    t.hi[i] = static_cast<uint8_t>(crc & 0xFF);
    t.lo[i] = static_cast<uint8_t>(crc >> 8);
  }
  return t;
}

constexpr CrcTables kCrc = MakeCrcTables();

}  // namespace

uint16_t Crc16Modbus(const uint8_t* bytes, size_t count) {
  uint8_t hi = 0xFF;
  uint8_t lo = 0xFF;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t index = hi ^ bytes[i];
    hi = static_cast<uint8_t>(lo ^ kCrc.hi[index]);
    lo = kCrc.lo[index];
  }
  // hi carries the CRC's low byte (sent first).
  return static_cast<uint16_t>(hi | lo << 8);
}
