#pragma once

// Values the OPC UA layer's unit tests hand to items.

#include <cstdint>

#include "devtypes.h"

namespace opcua {

inline VARIANT I4(int32_t v) {
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_I4;
  x.lVal = v;
  return x;
}

}  // namespace opcua
