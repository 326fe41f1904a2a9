/*
 * Checks ComputeMessageCrc against CRC-16/MODBUS. Two known vectors pin the byte order: the low
 * byte goes to first and the high byte to second. A bit-by-bit reference defined here is then
 * compared for every length from 0 to 255 over fixed pseudo-random data.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "activetag/MessageCrc.h"

namespace {

// Bit-by-bit CRC-16/MODBUS, independent of the tables.
uint16_t ReferenceCrc(const uint8_t* bytes, size_t count) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < count; ++i) {
    crc ^= bytes[i];
    // This is the reflected form: shift right, and XOR 0xA001 when the bit shifted out was 1.
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

TEST(MessageCrcTest, MatchesTheStandardCheckValueLowByteFirst) {
  const uint8_t text[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  uint8_t first = 0, second = 0;
  ComputeMessageCrc(text, sizeof text, first, second);
  EXPECT_EQ(first, 0x37);
  EXPECT_EQ(second, 0x4B);

  // A Modbus request as it travels on the line: 01 03 00 00 00 0A, then C5 CD.
  const uint8_t request[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A};
  ComputeMessageCrc(request, sizeof request, first, second);
  EXPECT_EQ(first, 0xC5);
  EXPECT_EQ(second, 0xCD);
}

TEST(MessageCrcTest, TablesAgreeWithTheBitwiseAlgorithmForEveryCount) {
  // The fixed seed gives the same data on every run, so any failure reproduces.
  std::mt19937 random(7);
  std::vector<uint8_t> data(255);
  for (auto& b : data) b = static_cast<uint8_t>(random());
  for (int count = 0; count <= 255; ++count) {
    uint8_t first = 0, second = 0;
    // Counts run up to 255, which still fits the uint8_t cast. Count 0 expects the initial 0xFFFF,
    // FF in both bytes.
    ComputeMessageCrc(data.data(), static_cast<uint8_t>(count), first, second);
    const uint16_t expected = ReferenceCrc(data.data(), static_cast<size_t>(count));
    ASSERT_EQ(first, expected & 0xFF) << count;
    ASSERT_EQ(second, expected >> 8) << count;
  }
}

}  // namespace
