#pragma once

// DEV_Raw2Value conversions shared by the models: plain (the raw value as an
// unsigned number), float (the raw bits as an IEEE single) and the range
// table of the scaled analog channels.

#include <cstdint>
#include <span>

#include "devplugin.h"

namespace corvel::plugin {

// Range rows of the analog channel types, in stored order.
inline constexpr RAWRANGE kStandardRawRanges[] = {
    {11, -32768, 32767, -150, 150}, {12, -32768, 32767, -500, 500}, {13, -32768, 32767, -5, 5},
    {14, -32768, 32767, -10, 10},   {15, 0, 65535, 0, 20},          {16, 0, 65535, 4, 20},
    {17, 0, 65535, 0, 150},         {18, 0, 65535, 0, 500},         {19, 0, 65535, 0, 5},
    {20, 0, 65535, 0, 10},          {31, 0, 4095, 0, 10},           {32, 0, 4095, 4, 20},
};

double RawBitsAsFloat(uint32_t raw);

uint8_t Raw2ValuePlain(int key, uint32_t raw, double* value, uint8_t isFloat);
uint8_t Raw2ValueFloat(int key, uint32_t raw, double* value, uint8_t isFloat);
// The float flag, else kStandardRawRanges.
uint8_t Raw2ValueStandardRange(int key, uint32_t raw, double* value, uint8_t isFloat);

// Range conversion over any table: the first row keyed by key; false (value
// untouched) when there is none. The result keeps three decimals, cut.
bool RangeToValue(std::span<const RAWRANGE> table, int key, uint32_t raw, double* value);

}  // namespace corvel::plugin

namespace corvel::plugin {

// Divisor rows of the models that scale by a fixed divisor per type range.
struct DivisorRow {
  int from;
  int to;
  double divisor;
};

// The first row with from <= key <= to (signed), or null.
const DivisorRow* FindDivisorRow(std::span<const DivisorRow> rows, int key);

}  // namespace corvel::plugin
