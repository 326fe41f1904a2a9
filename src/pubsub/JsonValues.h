#pragma once

// The JSON of a text and of an item's value, as the publisher's messages and
// the web console's answers both write them. A text goes out as UTF-8: each
// byte that is not part of a valid sequence becomes U+FFFD, so that an odd
// byte in a name or a value never makes a whole message unreadable. A value
// is written bare (its data type says what it is): Boolean true/false, the
// integer types as numbers (64-bit ones as decimal strings), Float and
// Double in the shortest text that reads back to the same value (NaN and the
// infinities as "NaN", "Infinity", "-Infinity"), String as a string;
// anything else (arrays, structures) as null.

#include <string_view>

#include "opcua/Types.h"
#include "pubsub/RapidJson.h"

namespace pubsub::json {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

void WriteText(Writer& w, std::string_view text);
void WriteValue(Writer& w, const opcua::Variant& v);

}  // namespace pubsub::json
