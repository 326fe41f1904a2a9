/*
 * Turns engineering values into register contents: 12-bit counts chosen by a range setting, and
 * thousandths as 32-bit numbers. Every check raises before a value is produced, so
 * WriteAnalogByRangeSetting writes nothing on bad input.
 */
#include "AnalogOutput.h"

#include <cmath>

#include "DevError.h"

namespace corvel::plugin {

uint16_t ScaleToRangeSetting(double value, uint16_t setting) {
  double raw;
  switch (setting) {
    case 0:
      // The negated test also refuses NaN.
      if (!(value >= 0.0 && value <= 10.0)) Raise(DEV_OUTPUT_VALUE_OUT_OF_RANGE);
      // Full scale 10 gives 4095; 5.0 gives 2047.5, truncated to 2047.
      raw = value * 409.5;
      break;
    case 1:
      if (!(value >= 4.0 && value <= 20.0)) Raise(DEV_OUTPUT_VALUE_OUT_OF_RANGE);
      // The span of 16 times 0.0625 is 1, so 20 gives 4095 and 12 gives 2047.
      raw = (value - 4.0) * 0.0625 * 4095.0;
      break;
    default:
      Raise(DEV_INPUT_VALUE_OUT_OF_RANGE);
  }
  return static_cast<uint16_t>(std::trunc(raw));
}

void WriteAnalogByRangeSetting(CIOFUNC& io, uint16_t rangeRegister, uint16_t outputRegister, double value) {
  uint16_t raw = ScaleToRangeSetting(value, io.ReadHolding(rangeRegister));
  io.WriteHolding(outputRegister, raw);
}

int32_t ToThousandths(double value) {
  double scaled = value * 1000.0;
  // Rounds half away from zero: -0.0625 gives -62.5, then -63.
  scaled = std::trunc(scaled < 0 ? scaled - 0.5 : scaled + 0.5);
  // Beyond 32 bits (or NaN) there is no register pair to write.
  if (!(scaled >= -2147483648.0 && scaled <= 2147483647.0)) Raise(DEV_OUTPUT_VALUE_OUT_OF_RANGE);
  return static_cast<int32_t>(scaled);
}

}  // namespace corvel::plugin
