#include "console/Json.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "opcua/StatusCodes.h"
#include "platform/TimeUtil.h"

namespace console {

namespace {

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence at s[i], 0 when there is none.
size_t ValidSequence(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() - i < n) return 0;
  const auto second = static_cast<unsigned char>(s[i + 1]);
  if (second < lo || second > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (!IsContinuation(static_cast<unsigned char>(s[i + k]))) return 0;
  return n;
}

template <typename T>
void WriteReal(JsonWriter& w, T value) {
  if (std::isnan(value)) {
    w.String("NaN");
  } else if (std::isinf(value)) {
    w.String(value > 0 ? "Infinity" : "-Infinity");
  } else {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    w.RawValue(text, static_cast<size_t>(result.ptr - text), rapidjson::kNumberType);
  }
}

}  // namespace

void WriteText(JsonWriter& w, std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const size_t n = ValidSequence(text, i);
    if (n == 0) break;
    i += n;
  }
  if (i == text.size()) {
    w.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    return;
  }
  std::string clean(text.substr(0, i));
  while (i < text.size()) {
    const size_t n = ValidSequence(text, i);
    if (n == 0) {
      clean += "\xEF\xBF\xBD";
      ++i;
    } else {
      clean.append(text, i, n);
      i += n;
    }
  }
  w.String(clean.data(), static_cast<rapidjson::SizeType>(clean.size()));
}

void WriteKeyText(JsonWriter& w, const char* key, std::string_view text) {
  w.Key(key);
  WriteText(w, text);
}

void WriteTime(JsonWriter& w, opcua::DateTime time) {
  if (time == 0) {
    w.Null();
    return;
  }
  // Written by hand: every change carries two times, and the formatted
  // print of a time costs more than the rest of its event.
  constexpr int64_t kTicksPerSecond = 10000000;
  constexpr int64_t kTicksPerDay = 86400 * kTicksPerSecond;
  constexpr int64_t kLastTick =
      (platform::DaysFromCivil(10000, 1, 1) - platform::DaysFromCivil(1601, 1, 1)) * kTicksPerDay - 1;
  time = std::clamp<opcua::DateTime>(time, 0, kLastTick);
  int64_t year = 0;
  unsigned month = 0, day = 0;
  platform::CivilFromDays(time / kTicksPerDay + platform::DaysFromCivil(1601, 1, 1), year, month, day);
  const int64_t ofDay = time % kTicksPerDay;
  const int64_t seconds = ofDay / kTicksPerSecond;
  char text[] = "0000-00-00T00:00:00.0000000Z";
  auto digits = [&text](int at, int64_t value, int count) {
    for (int i = at + count - 1; i >= at; --i, value /= 10) text[i] = static_cast<char>('0' + value % 10);
  };
  digits(0, year, 4);
  digits(5, month, 2);
  digits(8, day, 2);
  digits(11, seconds / 3600, 2);
  digits(14, seconds / 60 % 60, 2);
  digits(17, seconds % 60, 2);
  digits(20, ofDay % kTicksPerSecond, 7);
  w.String(text, sizeof text - 1);
}

void WriteValue(JsonWriter& w, const opcua::DataValue& value) {
  using opcua::BuiltinType;
  const opcua::Variant& v = value.value;
  if (!value.hasValue || v.isArray) {
    w.Null();
    return;
  }
  switch (v.type) {
    case BuiltinType::Boolean:
      w.Bool(opcua::ScalarBool(v.scalar));
      return;
    case BuiltinType::SByte:
    case BuiltinType::Int16:
    case BuiltinType::Int32:
      w.Int64(opcua::ScalarInt(v.scalar));
      return;
    case BuiltinType::Byte:
    case BuiltinType::UInt16:
    case BuiltinType::UInt32:
      w.Uint64(opcua::ScalarUInt(v.scalar));
      return;
    case BuiltinType::Int64:
      WriteText(w, std::to_string(opcua::ScalarInt(v.scalar)));
      return;
    case BuiltinType::UInt64:
      WriteText(w, std::to_string(opcua::ScalarUInt(v.scalar)));
      return;
    case BuiltinType::Float:
      WriteReal(w, static_cast<float>(opcua::ScalarDouble(v.scalar)));
      return;
    case BuiltinType::Double:
      WriteReal(w, opcua::ScalarDouble(v.scalar));
      return;
    case BuiltinType::String:
      WriteText(w, opcua::ScalarString(v.scalar));
      return;
    default:
      w.Null();
      return;
  }
}

std::string StatusText(opcua::StatusCode code) { return opcua::status::Name(code); }

const char* DataTypeName(uint32_t dataType) {
  switch (dataType) {
    case 1:
      return "Boolean";
    case 2:
      return "SByte";
    case 3:
      return "Byte";
    case 4:
      return "Int16";
    case 5:
      return "UInt16";
    case 6:
      return "Int32";
    case 7:
      return "UInt32";
    case 8:
      return "Int64";
    case 9:
      return "UInt64";
    case 10:
      return "Float";
    case 11:
      return "Double";
    case 12:
      return "String";
    case 13:
      return "DateTime";
    default:
      return "BaseDataType";
  }
}

}  // namespace console
