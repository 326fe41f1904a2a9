/*
 * Writes the parts of the console's JSON: texts through the pubsub helpers, values or null, status
 * and data type names, and OPC UA times formatted by hand as fixed-width UTC text.
 */
#include "console/Json.h"

#include <algorithm>

#include "opcua/StatusCodes.h"
#include "platform/TimeUtil.h"
#include "pubsub/JsonValues.h"

namespace console {

void WriteText(JsonWriter& w, std::string_view text) { pubsub::json::WriteText(w, text); }

void WriteKeyText(JsonWriter& w, const char* key, std::string_view text) {
  w.Key(key);
  WriteText(w, text);
}

void WriteTime(JsonWriter& w, opcua::DateTime time) {
  // 0 is the only time written as null.
  if (time == 0) {
    w.Null();
    return;
  }
  // Written by hand: every change carries two times, and the formatted
  // print of a time costs more than the rest of its event.
  constexpr int64_t kTicksPerSecond = 10000000;
  constexpr int64_t kTicksPerDay = 86400 * kTicksPerSecond;
  // The last 100 ns tick before 10000-01-01, counted from 1601-01-01. Clamping to it keeps the
  // year to four digits, and a negative time becomes 1601-01-01T00:00:00.0000000Z.
  constexpr int64_t kLastTick =
      (platform::DaysFromCivil(10000, 1, 1) - platform::DaysFromCivil(1601, 1, 1)) * kTicksPerDay - 1;
  time = std::clamp<opcua::DateTime>(time, 0, kLastTick);
  int64_t year = 0;
  unsigned month = 0, day = 0;
  // Example: kTicksPerDay + 15 * kTicksPerSecond + 5 gives one day after 1601-01-01 and an ofDay
  // of 15 s plus 5 ticks, written 1601-01-02T00:00:15.0000005Z.
  platform::CivilFromDays(time / kTicksPerDay + platform::DaysFromCivil(1601, 1, 1), year, month, day);
  const int64_t ofDay = time % kTicksPerDay;
  const int64_t seconds = ofDay / kTicksPerSecond;
  char text[] = "0000-00-00T00:00:00.0000000Z";
  // Writes the last count decimal digits of value, right to left from position at; the template's
  // zeros pad the rest.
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
  // sizeof counts the terminating NUL, which is left out.
  w.String(text, sizeof text - 1);
}

void WriteValue(JsonWriter& w, const opcua::DataValue& value) {
  if (value.hasValue)
    pubsub::json::WriteValue(w, value.value);
  else
    w.Null();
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
