#pragma once

// A VARIANT that owns its value, with makers for the types the tests use.

#include <cstdint>

#include "devtypes.h"

namespace corvel_test {

class OwnedVariant {
 public:
  OwnedVariant() { VariantInit(&v); }
  explicit OwnedVariant(const VARIANT& source) {
    VariantInit(&v);
    VariantCopy(&v, &source);
  }
  OwnedVariant(const OwnedVariant& other) : OwnedVariant(other.v) {}
  OwnedVariant& operator=(const OwnedVariant& other) {
    VariantCopy(&v, &other.v);
    return *this;
  }
  ~OwnedVariant() { VariantClear(&v); }

  static OwnedVariant Bool(bool value);
  static OwnedVariant I2(int16_t value);
  static OwnedVariant I4(int32_t value);
  static OwnedVariant UI4(uint32_t value);
  static OwnedVariant R4(float value);
  static OwnedVariant R8(double value);
  static OwnedVariant Text(const char* value);

  VARIANT v;
};

}  // namespace corvel_test
