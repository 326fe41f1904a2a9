/*
 * Converts values between the program's VARIANT items and OPC UA Variants, in both directions.
 * Reading uses FromVariant, DataTypeOf and QualityToStatus, and ItemDataValue combines them.
 * Writing goes through ConvertToVarType. ReadSource flattens the client's scalar into a Source of
 * one of five kinds, TextToNumber turns text into a number when a numeric rule needs one, and
 * ToBool, ToInteger, ToReal or ToText then build the target form. Every switch here handles only
 * eight VARIANT types: BOOL, I2, I4, UI2, UI4, R4, R8 and BSTR. Any other type becomes a null
 * value, BaseDataType or BadTypeMismatch, or compares equal on its type alone.
 */
#include "opcua/ValueConvert.h"

#include <cctype>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "opcua/NodeIds.h"
#include "opcua/StatusCodes.h"
#include "platform/StringUtil.h"

namespace opcua {

namespace {

// DA quality bits.
constexpr uint16_t kQualityMask = 0xC0;
// The top two bits of a quality word select its class. 0xC0 is good, 0x40 is uncertain and 0 is
// bad, and QualityToStatus treats the remaining pattern 0x80 as plain Bad.
constexpr uint16_t kQualityGood = 0xC0;
constexpr uint16_t kQualityUncertain = 0x40;
// The substatus mask drops the two lowest bits, so 0x0A and 0x08 both match kBadNotConnected.
constexpr uint16_t kSubstatusMask = 0xFC;
constexpr uint16_t kBadNotConnected = 0x08;
constexpr uint16_t kBadWaitingForInitialData = 0x20;

// A client's scalar, read into the few shapes a conversion cares about.
struct Source {
  // Only the field that belongs to kind holds a value. TextToNumber may rewrite kind from Text to
  // Signed or Real on a copy.
  enum class Kind { Bool, Signed, Unsigned, Real, Text } kind = Kind::Bool;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  bool single = false;  // a Float, printed with float precision
  std::string s;
};

// Arrays, and every builtin type not listed, give false, which ConvertToVarType reports as
// BadTypeMismatch. All signed widths are widened to int64 and all unsigned widths to uint64.
bool ReadSource(const Variant& in, Source& src) {
  if (!in.IsScalar()) return false;
  switch (in.type) {
    case BuiltinType::Boolean:
      src.kind = Source::Kind::Bool;
      src.b = ScalarBool(in.scalar);
      return true;
    case BuiltinType::SByte:
    case BuiltinType::Int16:
    case BuiltinType::Int32:
    case BuiltinType::Int64:
      src.kind = Source::Kind::Signed;
      src.i = ScalarInt(in.scalar);
      return true;
    case BuiltinType::Byte:
    case BuiltinType::UInt16:
    case BuiltinType::UInt32:
    case BuiltinType::UInt64:
      src.kind = Source::Kind::Unsigned;
      src.u = ScalarUInt(in.scalar);
      return true;
    case BuiltinType::Float:
    case BuiltinType::Double:
      src.kind = Source::Kind::Real;
      src.d = ScalarDouble(in.scalar);
      // Only the single flag keeps Float apart from Double, and only ToText reads it.
      src.single = in.type == BuiltinType::Float;
      return true;
    case BuiltinType::String:
      src.kind = Source::Kind::Text;
      src.s = ScalarString(in.scalar);
      return true;
    default:
      return false;
  }
}

// A whole text holding one number (white space around it and a leading '+'
// allowed).
template <typename Number>
bool ParseNumber(std::string_view text, Number& out) {
  std::string t = platform::Trim(text);
  // std::from_chars rejects a leading '+', so the '+' is skipped here. A text that is empty or
  // only "+" fails instead of parsing nothing.
  size_t start = !t.empty() && t.front() == '+' ? 1 : 0;
  if (start == t.size()) return false;
  auto [end, ec] = std::from_chars(t.data() + start, t.data() + t.size(), out);
  // The whole trimmed text must be used, so "12abc" fails. For double, from_chars also accepts
  // "inf" and "nan".
  return ec == std::errc() && end == t.data() + t.size();
}

// Text becomes a number first; then the number rules apply.
bool TextToNumber(Source& src) {
  // Trying the integer form first keeps "5" exact as Signed. Text such as "3.5", or a number too
  // large for int64, falls through to double.
  int64_t i;
  if (ParseNumber(src.s, i)) {
    src.kind = Source::Kind::Signed;
    src.i = i;
    return true;
  }
  double d;
  if (ParseNumber(src.s, d)) {
    src.kind = Source::Kind::Real;
    src.d = d;
    return true;
  }
  return false;
}

bool ToBool(Source src, bool& out) {
  switch (src.kind) {
    case Source::Kind::Bool:
      out = src.b;
      return true;
    case Source::Kind::Signed:
      out = src.i != 0;
      return true;
    case Source::Kind::Unsigned:
      out = src.u != 0;
      return true;
    case Source::Kind::Real:
      // NaN has no truth value, so it is a mismatch. Every other real is true unless it compares
      // equal to 0, so -0.0 gives false.
      if (std::isnan(src.d)) return false;
      out = src.d != 0;
      return true;
    case Source::Kind::Text:
      // "true" and "false" are matched after trimming and without regard to case. Any other text
      // goes through the number rules, so " 2 " gives true and "yes" fails.
      if (platform::EqualsNoCase(platform::Trim(src.s), "true")) {
        out = true;
        return true;
      }
      if (platform::EqualsNoCase(platform::Trim(src.s), "false")) {
        out = false;
        return true;
      }
      return TextToNumber(src) && ToBool(src, out);
  }
  return false;
}

// An integer within [low, high]; reals are rounded half to even.
bool ToInteger(Source src, int64_t low, int64_t high, int64_t& out) {
  // Bool gives 0 or 1 without a range check, and Unsigned is checked only against high. Every
  // caller passes a low of at most 0 and a high of at least 1, so both are always in range.
  switch (src.kind) {
    case Source::Kind::Bool:
      out = src.b ? 1 : 0;
      return true;
    case Source::Kind::Signed:
      if (src.i < low || src.i > high) return false;
      out = src.i;
      return true;
    case Source::Kind::Unsigned:
      if (src.u > static_cast<uint64_t>(high)) return false;
      out = static_cast<int64_t>(src.u);
      return true;
    case Source::Kind::Real: {
      if (!std::isfinite(src.d)) return false;
      // std::nearbyint uses the current rounding mode, which by default rounds half to even: 2.5
      // becomes 2 and 3.5 becomes 4.
      double r = std::nearbyint(src.d);
      // The range check runs after rounding. For I2, 32767.4 rounds to 32767 and fits, while
      // 32767.5 rounds to 32768 and fails.
      if (r < static_cast<double>(low) || r > static_cast<double>(high)) return false;
      out = static_cast<int64_t>(r);
      return true;
    }
    case Source::Kind::Text:
      return TextToNumber(src) && ToInteger(src, low, high, out);
  }
  return false;
}

bool ToReal(Source src, double& out) {
  switch (src.kind) {
    case Source::Kind::Bool:
      out = src.b ? 1 : 0;
      return true;
    case Source::Kind::Signed:
      out = static_cast<double>(src.i);
      return true;
    case Source::Kind::Unsigned:
      out = static_cast<double>(src.u);
      return true;
    case Source::Kind::Real:
      out = src.d;
      return true;
    case Source::Kind::Text:
      return TextToNumber(src) && ToReal(src, out);
  }
  return false;
}

std::string ToText(const Source& src) {
  char b[64];
  switch (src.kind) {
    case Source::Kind::Bool:
      // A boolean becomes the text "1" or "0", not "true" or "false".
      return src.b ? "1" : "0";
    case Source::Kind::Signed:
      return std::to_string(src.i);
    case Source::Kind::Unsigned:
      return std::to_string(src.u);
    case Source::Kind::Real: {
      // to_chars writes the shortest text that reads back to the same value. Printing a Float as
      // float keeps its float digits, so Float 0.1 gives "0.1" and not the long expansion of its
      // widened double.
      auto r = src.single ? std::to_chars(b, b + sizeof b, static_cast<float>(src.d))
                          : std::to_chars(b, b + sizeof b, src.d);
      return std::string(b, r.ptr);
    }
    case Source::Kind::Text:
      return src.s;
  }
  return std::string();
}

// The program's own type for a client's value, for items without a type.
VARTYPE NaturalType(BuiltinType type) {
  // SByte, Byte, Int64 and UInt64 have no program type here. They give VT_EMPTY, so writing them
  // to an untyped item is a mismatch even when the number would fit.
  switch (type) {
    case BuiltinType::Boolean:
      return VT_BOOL;
    case BuiltinType::Int16:
      return VT_I2;
    case BuiltinType::Int32:
      return VT_I4;
    case BuiltinType::Float:
      return VT_R4;
    case BuiltinType::Double:
      return VT_R8;
    case BuiltinType::String:
      return VT_BSTR;
    case BuiltinType::UInt16:
      return VT_UI2;
    case BuiltinType::UInt32:
      return VT_UI4;
    default:
      return VT_EMPTY;
  }
}

// Checks a NUL-terminated byte string against the UTF-8 encoding rules. Each lead byte fixes how
// many continuation bytes follow (0 to 3), and the code point is rebuilt so it can be
// range-checked.
bool ValidUtf8(const unsigned char* s) {
  while (*s) {
    unsigned char c = *s;
    int extra;
    uint32_t cp;
    if (c < 0x80) {
      ++s;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    ++s;
    for (int i = 0; i < extra; ++i, ++s) {
      // The terminating NUL fails the continuation test, so a sequence cut short at the end
      // returns false and never reads past it.
      if ((*s & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (*s & 0x3F);
    }
    static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // kMin rejects overlong forms: C0 80 decodes to 0, which is below 0x80, so it is invalid. Code
    // points above U+10FFFF and surrogate values are rejected too.
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  }
  return true;
}

}  // namespace

Variant FromVariant(const VARIANT& v) {
  switch (v.vt) {
    case VT_BOOL:
      // Any nonzero boolVal counts as true.
      return Variant::Boolean(v.boolVal != 0);
    case VT_I2:
      return Variant::Int16(v.iVal);
    case VT_I4:
      return Variant::Int32(v.lVal);
    case VT_R4:
      return Variant::Float(v.fltVal);
    case VT_R8:
      return Variant::Double(v.dblVal);
    case VT_BSTR:
      // Program strings go through ToUtf8, so bytes that are not valid UTF-8 still give valid
      // UTF-8 text.
      return Variant::String(ToUtf8(v.bstrVal));
    case VT_UI2:
      return Variant::UInt16(v.uiVal);
    case VT_UI4:
      return Variant::UInt32(v.ulVal);
    default:
      return Variant();
  }
}

uint32_t DataTypeOf(VARTYPE vt) {
  switch (vt) {
    case VT_BOOL:
      return id::Boolean;
    case VT_I2:
      return id::Int16;
    case VT_I4:
      return id::Int32;
    case VT_R4:
      return id::Float;
    case VT_R8:
      return id::Double;
    case VT_BSTR:
      return id::String;
    case VT_UI2:
      return id::UInt16;
    case VT_UI4:
      return id::UInt32;
    default:
      return id::BaseDataType;
  }
}

StatusCode QualityToStatus(uint16_t quality) {
  // Only the class bits pick the case. The pattern 0x80 falls to default and becomes Bad.
  switch (quality & kQualityMask) {
    case kQualityGood:
      return status::Good;
    case kQualityUncertain:
      return status::Uncertain;
    case 0:
      // Substatus is only looked at for bad words. For example, 0x0A masks to 0x08 and gives
      // BadNotConnected, while 0x18 gives plain Bad.
      if ((quality & kSubstatusMask) == kBadNotConnected) return status::BadNotConnected;
      if ((quality & kSubstatusMask) == kBadWaitingForInitialData) return status::BadWaitingForInitialData;
      return status::Bad;
    default:
      return status::Bad;
  }
}

DataValue ItemDataValue(const VARIANT& value, uint16_t quality) {
  StatusCode code = QualityToStatus(quality);
  // A Bad status returns no value at all. An Uncertain status still carries its value.
  if (status::IsBad(code)) return DataValue::Bad(code);
  DataValue dv = DataValue::Of(FromVariant(value));
  dv.status = code;
  return dv;
}

StatusCode ConvertToVarType(const Variant& in, VARTYPE target, VARIANT& out) {
  // The output is initialised before any check, so it holds a defined value on every failure path.
  VariantInit(&out);
  Source src;
  if (!ReadSource(in, src)) return status::BadTypeMismatch;
  // A target of VT_EMPTY takes the client's natural type. For example, an Int32 write becomes
  // VT_I4, and an Int64 write has no natural type and fails.
  if (target == VT_EMPTY) {
    target = NaturalType(in.type);
    if (target == VT_EMPTY) return status::BadTypeMismatch;
  }
  int64_t i = 0;
  double d = 0;
  bool b = false;
  switch (target) {
    case VT_BOOL:
      if (!ToBool(src, b)) return status::BadTypeMismatch;
      out.vt = VT_BOOL;
      out.boolVal = b ? 1 : 0;
      return status::Good;
    case VT_I2:
      // Text is converted here as well: "300.5" rounds half to even to 300 and fits in I2, while
      // "40000" fails.
      if (!ToInteger(src, INT16_MIN, INT16_MAX, i)) return status::BadTypeMismatch;
      out.vt = VT_I2;
      out.iVal = static_cast<int16_t>(i);
      return status::Good;
    case VT_I4:
      if (!ToInteger(src, INT32_MIN, INT32_MAX, i)) return status::BadTypeMismatch;
      out.vt = VT_I4;
      out.lVal = static_cast<int32_t>(i);
      return status::Good;
    case VT_UI2:
      if (!ToInteger(src, 0, UINT16_MAX, i)) return status::BadTypeMismatch;
      out.vt = VT_UI2;
      out.uiVal = static_cast<uint16_t>(i);
      return status::Good;
    case VT_UI4:
      // UINT32_MAX fits in int64, so the upper bound is exact. Negative input fails against the
      // low bound of 0.
      if (!ToInteger(src, 0, UINT32_MAX, i)) return status::BadTypeMismatch;
      out.vt = VT_UI4;
      out.ulVal = static_cast<uint32_t>(i);
      return status::Good;
    case VT_R4:
      // Finite values outside float range fail, so 1e39 is rejected. Infinities and NaN pass the
      // check and are stored as their float forms.
      if (!ToReal(src, d) || (std::isfinite(d) && std::fabs(d) > FLT_MAX)) return status::BadTypeMismatch;
      out.vt = VT_R4;
      out.fltVal = static_cast<float>(d);
      return status::Good;
    case VT_R8:
      if (!ToReal(src, d)) return status::BadTypeMismatch;
      out.vt = VT_R8;
      out.dblVal = d;
      return status::Good;
    case VT_BSTR:
      // Any text form is accepted. A nonzero return from VariantSetString is reported as
      // BadOutOfMemory.
      if (VariantSetString(&out, ToText(src).c_str()) != 0) return status::BadOutOfMemory;
      return status::Good;
    default:
      return status::BadTypeMismatch;
  }
}

bool SameValue(const VARIANT& a, const VARIANT& b) {
  // Differing types are never equal, so I2 5 and I4 5 differ.
  if (a.vt != b.vt) return false;
  switch (a.vt) {
    case VT_BOOL:
      return (a.boolVal != 0) == (b.boolVal != 0);
    case VT_I2:
    case VT_UI2:
      // I2 and UI2 are both compared as 16 unsigned bits read through uiVal.
      return a.uiVal == b.uiVal;
    case VT_I4:
    case VT_UI4:
    case VT_R4:
      // R4 is compared through ulVal, bit for bit, so 0.0f and -0.0f differ and a NaN equals a NaN
      // with the same bits.
      return a.ulVal == b.ulVal;
    case VT_R8:
      return a.raw == b.raw;
    case VT_BSTR:
      // A null string is treated as empty, so a null string and "" are equal.
      return std::strcmp(a.bstrVal ? a.bstrVal : "", b.bstrVal ? b.bstrVal : "") == 0;
    default:
      // For any other type, equal type codes alone make the values equal.
      return true;
  }
}

std::string ToUtf8(const char* text) {
  if (!text) return std::string();
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  // If the whole string is valid UTF-8, it is returned unchanged.
  if (ValidUtf8(s)) return std::string(text);
  std::string out;
  // Otherwise every byte is read as a Latin-1 code point, including bytes that were part of valid
  // sequences. For example, 0xE9 becomes C3 A9, and ASCII bytes stay as they are.
  for (; *s; ++s) {
    if (*s < 0x80) {
      out.push_back(static_cast<char>(*s));
    } else {
      out.push_back(static_cast<char>(0xC0 | (*s >> 6)));
      out.push_back(static_cast<char>(0x80 | (*s & 0x3F)));
    }
  }
  return out;
}

}  // namespace opcua
