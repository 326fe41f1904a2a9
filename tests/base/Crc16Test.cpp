#include "base/Crc16.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

// Bit-by-bit CRC-16/MODBUS, independent of the tables.
uint16_t ReferenceCrc(const uint8_t* bytes, size_t count) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < count; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

TEST(Crc16Test, KnownVectors) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    uint16_t crc;  // its low byte goes first on the wire
  };
  const Case cases[] = {
      {"nothing: the start value", {}, 0xFFFF},
      {"the standard check value", {'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0x4B37},
      // A Modbus request as it travels on the line: 01 03 00 00 00 0A, then C5 CD.
      {"a Modbus request", {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}, 0xCDC5},
  };
  for (const Case& c : cases) EXPECT_EQ(Crc16Modbus(c.bytes.data(), c.bytes.size()), c.crc) << c.what;
}

TEST(Crc16Test, TablesAgreeWithTheBitwiseAlgorithmForEveryCount) {
  std::mt19937 random(7);
  std::vector<uint8_t> data(300);
  for (auto& b : data) b = static_cast<uint8_t>(random());
  for (size_t count = 0; count <= data.size(); ++count)
    ASSERT_EQ(Crc16Modbus(data.data(), count), ReferenceCrc(data.data(), count)) << count;
}

}  // namespace
