/*
 * Writes texts and item values into a rapidjson Writer for JSON messages. WriteText first scans
 * the text with ValidSequence; a fully valid text goes out unchanged, otherwise the valid prefix
 * is copied and the rest is rebuilt with U+FFFD for each bad byte. WriteValue picks the JSON form
 * from the variant's built-in type: 64-bit integers and strings both go through WriteText, and
 * Float and Double through WriteReal.
 */
#include "pubsub/JsonValues.h"

#include <charconv>
#include <cmath>
#include <string>

namespace pubsub::json {

namespace {

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence at s[i], 0 when there is none.
size_t ValidSequence(std::string_view s, size_t i) {
  // Bytes 0x80 to 0xC1 (lone continuation bytes and the overlong leads C0 and C1) fall to the
  // final branch and give 0.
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
  // A sequence cut off at the end of the text is invalid.
  if (s.size() - i < n) return 0;
  const auto second = static_cast<unsigned char>(s[i + 1]);
  if (second < lo || second > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (!IsContinuation(static_cast<unsigned char>(s[i + k]))) return 0;
  }
  return n;
}

// Float and Double: the shortest text that reads back to the same value;
// the three values JSON has no number for as strings.
template <typename T>
void WriteReal(Writer& w, T value) {
  if (std::isnan(value)) {
    w.String("NaN");
  } else if (std::isinf(value)) {
    w.String(value > 0 ? "Infinity" : "-Infinity");
  } else {
    char text[64];
    // std::to_chars without a format gives the shortest text that reads back to the same value;
    // RawValue writes it unquoted as a number.
    const auto result = std::to_chars(text, text + sizeof text, value);
    w.RawValue(text, static_cast<size_t>(result.ptr - text), rapidjson::kNumberType);
  }
}

}  // namespace

void WriteText(Writer& w, std::string_view text) {
  size_t i = 0;
  while (i < text.size() && ValidSequence(text, i) != 0) i += ValidSequence(text, i);
  if (i == text.size()) {
    w.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    return;
  }
  std::string clean(text.substr(0, i));
  while (i < text.size()) {
    const size_t n = ValidSequence(text, i);
    if (n == 0) {
      // The U+FFFD bytes. Only the bad byte is skipped, so the next byte is checked on its own:
      // "ab\xFFc" becomes "ab", U+FFFD, "c".
      clean += "\xEF\xBF\xBD";
      ++i;
    } else {
      clean.append(text, i, n);
      i += n;
    }
  }
  w.String(clean.data(), static_cast<rapidjson::SizeType>(clean.size()));
}

void WriteValue(Writer& w, const opcua::Variant& v) {
  using opcua::BuiltinType;
  if (v.isArray) {
    w.Null();
    return;
  }
  switch (v.type) {
    case BuiltinType::Boolean:
      w.Bool(opcua::ScalarBool(v.scalar));
      return;
    case BuiltinType::SByte:
      w.Int(static_cast<int8_t>(opcua::ScalarInt(v.scalar)));
      return;
    case BuiltinType::Byte:
      w.Uint(static_cast<uint8_t>(opcua::ScalarUInt(v.scalar)));
      return;
    case BuiltinType::Int16:
      w.Int(static_cast<int16_t>(opcua::ScalarInt(v.scalar)));
      return;
    case BuiltinType::UInt16:
      w.Uint(static_cast<uint16_t>(opcua::ScalarUInt(v.scalar)));
      return;
    case BuiltinType::Int32:
      w.Int(static_cast<int32_t>(opcua::ScalarInt(v.scalar)));
      return;
    case BuiltinType::UInt32:
      w.Uint(static_cast<uint32_t>(opcua::ScalarUInt(v.scalar)));
      return;
    case BuiltinType::Int64:
      WriteText(w, std::to_string(opcua::ScalarInt(v.scalar)));
      return;
    case BuiltinType::UInt64:
      WriteText(w, std::to_string(opcua::ScalarUInt(v.scalar)));
      return;
    case BuiltinType::Float:
      // Narrowing to float first makes WriteReal give the float's shortest text, so 0.1f is
      // written as 0.1.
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

}  // namespace pubsub::json
