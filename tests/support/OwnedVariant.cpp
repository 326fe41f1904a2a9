#include "OwnedVariant.h"

namespace corvel_test {

OwnedVariant OwnedVariant::Bool(bool value) {
  OwnedVariant o;
  o.v.vt = VT_BOOL;
  o.v.boolVal = value ? 1 : 0;
  return o;
}
OwnedVariant OwnedVariant::I2(int16_t value) {
  OwnedVariant o;
  o.v.vt = VT_I2;
  o.v.iVal = value;
  return o;
}
OwnedVariant OwnedVariant::I4(int32_t value) {
  OwnedVariant o;
  o.v.vt = VT_I4;
  o.v.lVal = value;
  return o;
}
OwnedVariant OwnedVariant::UI4(uint32_t value) {
  OwnedVariant o;
  o.v.vt = VT_UI4;
  o.v.ulVal = value;
  return o;
}
OwnedVariant OwnedVariant::R4(float value) {
  OwnedVariant o;
  o.v.vt = VT_R4;
  o.v.fltVal = value;
  return o;
}
OwnedVariant OwnedVariant::R8(double value) {
  OwnedVariant o;
  o.v.vt = VT_R8;
  o.v.dblVal = value;
  return o;
}
OwnedVariant OwnedVariant::Text(const char* value) {
  OwnedVariant o;
  VariantSetString(&o.v, value);
  return o;
}

}  // namespace corvel_test
