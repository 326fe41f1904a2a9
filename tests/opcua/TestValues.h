#pragma once

// Values the OPC UA layer's tests hand to items.

#include <cstdint>

#include "devtypes.h"

namespace opcua::test {

inline VARIANT MakeI4(int32_t v) {
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_I4;
  x.lVal = v;
  return x;
}

inline VARIANT MakeR8(double v) {
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_R8;
  x.dblVal = v;
  return x;
}

}  // namespace opcua::test
