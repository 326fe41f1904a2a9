/*
 * Converts raw device words to engineering values for DEV_Raw2Value. The plain and float
 * converters ignore the channel key and always succeed. The standard-range converter uses the
 * float flag first and otherwise scales linearly through the first matching table row.
 * FindDivisorRow serves models that divide by a per-range constant.
 */
#include "RawConvert.h"

#include <bit>
#include <cmath>

namespace corvel::plugin {

double RawBitsAsFloat(uint32_t raw) { return static_cast<double>(std::bit_cast<float>(raw)); }

uint8_t Raw2ValuePlain(int, uint32_t raw, double* value, uint8_t) {
  *value = static_cast<double>(raw);
  return 1;
}

uint8_t Raw2ValueFloat(int, uint32_t raw, double* value, uint8_t) {
  *value = RawBitsAsFloat(raw);
  return 1;
}

bool RangeToValue(std::span<const RAWRANGE> table, int key, uint32_t raw, double* value) {
  for (const RAWRANGE& row : table) {
    if (row.nChType != key) continue;
    // The engineering span is formed in 64 bits; e.g. row 16 (4..20) gives 16.
    const int64_t span = static_cast<int64_t>(row.nEngHigh) - row.nEngLow;
    double p;
    if (row.nRawLow < 0) {
      // Bipolar rows read the low 16 bits as a signed number.
      int32_t r = static_cast<int16_t>(raw & 0xFFFF);
      // Worked case for row 13: raw 0 gives p = 10 × 32768 = 327680, and 327680 / 65535 − 5 is
      // about 0.000076, which the cut below turns into 0.
      p = static_cast<double>(static_cast<int32_t>(span * (static_cast<int64_t>(r) - row.nRawLow)));
    } else {
      // 32-bit arithmetic that wraps, as the devices' firmware does.
      uint32_t product = static_cast<uint32_t>(span) * (raw - static_cast<uint32_t>(row.nRawLow));
      // Row 16 with raw 32768: 16 × 32768 = 524288, divided by 65535 is 8.000122, plus 4 gives
      // 12.000122, which is stored as 12.0.
      p = static_cast<double>(product);
    }
    double v = p / (static_cast<double>(row.nRawHigh) - row.nRawLow) + row.nEngLow;
    *value = std::trunc(v * 1000.0) / 1000.0;
    return true;
  }
  return false;
}

uint8_t Raw2ValueStandardRange(int key, uint32_t raw, double* value, uint8_t isFloat) {
  if (isFloat != 0) {
    *value = RawBitsAsFloat(raw);
    return 1;
  }
  // A key with no table row returns 0 and leaves *value as it was.
  return RangeToValue(kStandardRawRanges, key, raw, value) ? 1 : 0;
}

}  // namespace corvel::plugin

namespace corvel::plugin {

const DivisorRow* FindDivisorRow(std::span<const DivisorRow> rows, int key) {
  for (const DivisorRow& row : rows) {
    // Both bounds are inclusive and the first matching row wins when ranges overlap.
    if (row.from <= key && key <= row.to) return &row;
  }
  return nullptr;
}

}  // namespace corvel::plugin
