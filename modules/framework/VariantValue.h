#pragma once

// Values a host hands to output writes, read the way the outputs need them.
// A value that has no such reading raises DEV_ILLEGAL_DATA_VALUE.

#include "devtypes.h"

namespace corvel::plugin {

// Numbers: non-zero is true; texts: "true"/"false" (any case) or a number.
bool VariantToBool(const VARIANT* value);
// Numbers and booleans (true = 1), and texts holding a number.
double VariantToDouble(const VARIANT* value);

}  // namespace corvel::plugin
