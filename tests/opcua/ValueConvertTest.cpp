// Item values as clients see them, and a client's value as the program gets it.

#include <gtest/gtest.h>

#include <cmath>

#include "opcua/NodeIds.h"
#include "opcua/StatusCodes.h"
#include "opcua/ValueConvert.h"

namespace opcua {
namespace {

// Cases that differ only in bits the status does not depend on map alike: 0xC0 and 0xC3 give Good,
// 0x08 and 0x0B give BadNotConnected. The hex manipulator prints a failing case's quality word in
// hex.
TEST(ValueConvert, QualityWordsBecomeStatusCodes) {
  struct Case {
    uint16_t quality;
    StatusCode status;
  } cases[] = {
      {0xC0, status::Good},
      {0xC3, status::Good},  // limit bits do not matter
      {0xD8, status::Good},  // local override
      {0x40, status::Uncertain},
      {0x54, status::Uncertain},
      {0x20, status::BadWaitingForInitialData},
      {0x08, status::BadNotConnected},
      {0x0B, status::BadNotConnected},
      {0x00, status::Bad},
      {0x04, status::Bad},
      {0x0C, status::Bad},
      {0x18, status::Bad},
      {0x80, status::Bad},
  };
  for (const Case& c : cases) EXPECT_EQ(QualityToStatus(c.quality), c.status) << std::hex << c.quality;
}

// Each VARTYPE is checked twice: the data type id DataTypeOf reports, and the builtin type
// FromVariant gives a VARIANT of that type; VT_EMPTY maps to BaseDataType and to Null.
TEST(ValueConvert, VariantTypesMapToDataTypes) {
  struct Case {
    VARTYPE vt;
    uint32_t dataType;
    BuiltinType type;
  } cases[] = {
      {VT_BOOL, id::Boolean, BuiltinType::Boolean},    {VT_I2, id::Int16, BuiltinType::Int16},
      {VT_I4, id::Int32, BuiltinType::Int32},          {VT_R4, id::Float, BuiltinType::Float},
      {VT_R8, id::Double, BuiltinType::Double},        {VT_BSTR, id::String, BuiltinType::String},
      {VT_UI2, id::UInt16, BuiltinType::UInt16},       {VT_UI4, id::UInt32, BuiltinType::UInt32},
      {VT_EMPTY, id::BaseDataType, BuiltinType::Null},
  };
  for (const Case& c : cases) {
    VARIANT v;
    VariantInit(&v);
    // A BSTR needs real string storage, which VariantClear below frees; other types only set vt
    // and keep the value VariantInit zeroed.
    if (c.vt == VT_BSTR) {
      VariantSetString(&v, "x");
    } else {
      v.vt = c.vt;
    }
    EXPECT_EQ(DataTypeOf(c.vt), c.dataType);
    EXPECT_EQ(FromVariant(v).type, c.type);
    VariantClear(&v);
  }
}

// One conversion case: the expected result is checked as text when text is not null, otherwise as
// a number read through Number.
struct Conversion {
  const char* what;
  Variant in;
  VARTYPE target;
  StatusCode status;
  double number;     // the converted value for numeric targets
  const char* text;  // for VT_BSTR
};

// Reads every numeric VARIANT as a double so one field can hold each expected number; any other
// type gives NaN, which never equals an expected number, so a wrong output type fails.
double Number(const VARIANT& v) {
  switch (v.vt) {
    case VT_BOOL:
      return v.boolVal;
    case VT_I2:
      return v.iVal;
    case VT_I4:
      return v.lVal;
    case VT_R4:
      return v.fltVal;
    case VT_R8:
      return v.dblVal;
    case VT_UI2:
      return v.uiVal;
    case VT_UI4:
      return v.ulVal;
    default:
      return NAN;
  }
}

// The rows show rounding to nearest with halves to even (7.6 gives 8, 2.5 gives 2, 3.5 gives 4),
// range checks that refuse instead of truncating, text parsed after trimming spaces, and a
// VT_EMPTY target keeping the client's type.
TEST(ValueConvert, ClientValuesTakeTheItemsType) {
  Variant array = Variant::Array(BuiltinType::Int32, {int64_t{1}});
  const Conversion cases[] = {
      {"double rounded into int32", Variant::Double(7.6), VT_I4, status::Good, 8, nullptr},
      {"halves round to even", Variant::Double(2.5), VT_I2, status::Good, 2, nullptr},
      {"halves round to even, up", Variant::Double(3.5), VT_I2, status::Good, 4, nullptr},
      {"int32 too big for int16", Variant::Int32(70000), VT_I2, status::BadTypeMismatch, 0, nullptr},
      {"negative into unsigned", Variant::Int32(-1), VT_UI2, status::BadTypeMismatch, 0, nullptr},
      {"uint32 too big for int32", Variant::UInt32(4000000000u), VT_I4, status::BadTypeMismatch, 0, nullptr},
      {"largest uint32", Variant::Of(BuiltinType::UInt64, uint64_t{4294967295u}), VT_UI4, status::Good, 4294967295.0,
       nullptr},
      {"text with spaces into int32", Variant::String(" 42 "), VT_I4, status::Good, 42, nullptr},
      {"text in exponent form", Variant::String("4.5e1"), VT_R8, status::Good, 45, nullptr},
      {"text that is no number", Variant::String("abc"), VT_I2, status::BadTypeMismatch, 0, nullptr},
      {"text true", Variant::String("True"), VT_BOOL, status::Good, 1, nullptr},
      {"zero is false", Variant::Int16(0), VT_BOOL, status::Good, 0, nullptr},
      {"true is one", Variant::Boolean(true), VT_I4, status::Good, 1, nullptr},
      {"beyond float range", Variant::Double(1e40), VT_R4, status::BadTypeMismatch, 0, nullptr},
      {"NaN into an integer", Variant::Double(NAN), VT_I4, status::BadTypeMismatch, 0, nullptr},
      {"float printed short", Variant::Float(0.1f), VT_BSTR, status::Good, 0, "0.1"},
      {"int64 printed", Variant::Of(BuiltinType::Int64, int64_t{-7}), VT_BSTR, status::Good, 0, "-7"},
      {"boolean printed", Variant::Boolean(true), VT_BSTR, status::Good, 0, "1"},
      {"untyped item takes the client's type", Variant::UInt16(7), VT_EMPTY, status::Good, 7, nullptr},
      {"byte string", Variant::Of(BuiltinType::ByteString, std::string("x")), VT_I4, status::BadTypeMismatch, 0,
       nullptr},
      {"array", array, VT_I4, status::BadTypeMismatch, 0, nullptr},
      {"no value", Variant(), VT_I4, status::BadTypeMismatch, 0, nullptr},
  };
  for (const Conversion& c : cases) {
    VARIANT out;
    EXPECT_EQ(ConvertToVarType(c.in, c.target, out), c.status) << c.what;
    if (c.status == status::Good) {
      if (c.text) {
        ASSERT_EQ(out.vt, VT_BSTR) << c.what;
        EXPECT_STREQ(out.bstrVal, c.text) << c.what;
      } else {
        // With a VT_EMPTY target any output type passes, so only the number is compared: UInt16 7
        // must read back as 7.
        EXPECT_TRUE(c.target == VT_EMPTY || out.vt == c.target) << c.what;
        EXPECT_EQ(Number(out), c.number) << c.what;
      }
    } else {
      // A refused conversion must leave the output empty, so the caller never gets a
      // half-converted value.
      EXPECT_EQ(out.vt, VT_EMPTY) << c.what;
    }
    VariantClear(&out);
  }
}

// Valid UTF-8 passes unchanged; anything else, even bytes shaped like an overlong form or a
// surrogate, is taken byte by byte as Latin-1, so 0xE9 becomes C3 A9. Null gives an empty string.
TEST(ValueConvert, ProgramTextsBecomeUtf8) {
  EXPECT_EQ(ToUtf8("plain"), "plain");
  EXPECT_EQ(ToUtf8("caf\xc3\xa9"), "caf\xc3\xa9");                // already UTF-8
  EXPECT_EQ(ToUtf8("caf\xe9"), "caf\xc3\xa9");                    // Latin-1
  EXPECT_EQ(ToUtf8("\xc0\xaf"), "\xc3\x80\xc2\xaf");              // an overlong form is not UTF-8
  EXPECT_EQ(ToUtf8("\xed\xa0\x80"), "\xc3\xad\xc2\xa0\xc2\x80");  // nor is a surrogate
  EXPECT_EQ(ToUtf8(nullptr), "");
}

// SameValue compares type and content: two NaN doubles count as the same, a change of type alone
// makes values differ, and strings compare by their text.
TEST(ValueConvert, SameValueComparesContents) {
  VARIANT a, b;
  VariantInit(&a);
  VariantInit(&b);
  a.vt = b.vt = VT_R8;
  a.dblVal = b.dblVal = NAN;
  EXPECT_TRUE(SameValue(a, b));  // NaN stays NaN: no endless changes
  b.vt = VT_R4;
  EXPECT_FALSE(SameValue(a, b));
  VariantSetString(&a, "x");
  VariantSetString(&b, "x");
  EXPECT_TRUE(SameValue(a, b));
  VariantSetString(&b, "y");
  EXPECT_FALSE(SameValue(a, b));
  VariantClear(&a);
  VariantClear(&b);
}

}  // namespace
}  // namespace opcua
