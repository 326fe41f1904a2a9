#pragma once

// Analog outputs whose range is a setting of the channel: 0 for 0 to 10,
// 1 for 4 to 20, both spread over 12 bits.

#include <cstdint>

#include "ciofunc.h"

namespace corvel::plugin {

// The 12-bit output for value under a range setting; raises 4009 for an
// unknown setting and 4008 for a value outside the range.
uint16_t ScaleToRangeSetting(double value, uint16_t setting);

// Reads the channel's range setting, then writes the scaled value with a
// single-register write.
void WriteAnalogByRangeSetting(CIOFUNC& io, uint16_t rangeRegister, uint16_t outputRegister, double value);

// value x 1000 rounded half away from zero, as a signed 32-bit number;
// raises 4008 when it does not fit.
int32_t ToThousandths(double value);

}  // namespace corvel::plugin
