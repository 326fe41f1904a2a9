#pragma once

// The JSON of the console's answers and events. Texts go out as UTF-8: a
// byte that is not part of a valid UTF-8 sequence becomes U+FFFD, so that an
// odd byte in a device's name or a log line never makes a whole answer
// unreadable. An item's value is written as a client reads it: Boolean
// true/false, the integer types as numbers (64-bit ones as decimal
// strings), Float and Double in the shortest text that reads back to the
// same value (NaN and the infinities as "NaN", "Infinity", "-Infinity"),
// String as a string; a Bad item (no value) as null. Times are UTC text to
// 100 ns ("2026-12-15T08:30:00.1234567Z"), null for none.

#include <cstdint>
#include <string>
#include <string_view>

#include "opcua/Types.h"
#include "pubsub/RapidJson.h"

namespace console {

using JsonBuffer = rapidjson::StringBuffer;
using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

void WriteText(JsonWriter& w, std::string_view text);
void WriteKeyText(JsonWriter& w, const char* key, std::string_view text);
// A time, null for 0 (none).
void WriteTime(JsonWriter& w, opcua::DateTime time);
// The value of a data value; null when it carries none.
void WriteValue(JsonWriter& w, const opcua::DataValue& value);

// "Good", "BadNotConnected", "Uncertain": the status code's name;
// "0x80AB0000" for a code without one.
std::string StatusText(opcua::StatusCode code);
// "Double", "Boolean", ...: the name of a data type node of namespace 0
// ("BaseDataType" for one the items never have).
const char* DataTypeName(uint32_t dataType);

// What is written so far, as a string.
inline std::string TextOf(const JsonBuffer& buffer) { return std::string(buffer.GetString(), buffer.GetSize()); }

}  // namespace console
