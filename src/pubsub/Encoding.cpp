#include "pubsub/Encoding.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string_view>

#include "opcua/StatusCodes.h"
#include "platform/TimeUtil.h"
#include "pubsub/RapidJson.h"

namespace pubsub {

namespace {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kTicksPerDay = 86400 * kTicksPerSecond;

// The DateTime count starts at 1601-01-01.
constexpr int64_t kDaysTo1601 = platform::DaysFromCivil(1601, 1, 1);
constexpr opcua::DateTime TicksAt(int64_t y, unsigned m, unsigned d) {
  return (platform::DaysFromCivil(y, m, d) - kDaysTo1601) * kTicksPerDay;
}
constexpr opcua::DateTime kLastTick = TicksAt(10000, 1, 1) - 1;  // 9999-12-31T23:59:59.9999999
constexpr opcua::DateTime kVersionTimeEpoch = TicksAt(2000, 1, 1);
static_assert(TicksAt(1970, 1, 1) == 116444736000000000);

// A text as it goes into the JSON: UTF-8, each byte that is not part of a
// valid sequence replaced by U+FFFD, so that odd bytes in a name or value
// never make the whole message unreadable.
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
  for (size_t k = 2; k < n; ++k) {
    if (!IsContinuation(static_cast<unsigned char>(s[i + k]))) return 0;
  }
  return n;
}

void WriteText(JsonWriter& w, std::string_view text) {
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
      clean += "\xEF\xBF\xBD";
      ++i;
    } else {
      clean.append(text, i, n);
      i += n;
    }
  }
  w.String(clean.data(), static_cast<rapidjson::SizeType>(clean.size()));
}

void WriteKey(JsonWriter& w, const char* key) { w.Key(key); }
void WriteKey(JsonWriter& w, const std::string& key) {
  // A field name is a text like any other (RapidJSON writes keys as
  // strings).
  WriteText(w, key);
}

// Float and Double: the shortest text that reads back to the same value;
// the three values JSON has no number for as strings.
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

void WriteDecimalString(JsonWriter& w, std::string_view digits) {
  w.String(digits.data(), static_cast<rapidjson::SizeType>(digits.size()));
}

// The value of a data value, bare (the field's data type says what it is).
// The item types of the server are written as their JSON values; 64-bit
// integers as decimal strings; anything else (arrays, structures) as null.
void WriteValue(JsonWriter& w, const opcua::Variant& v) {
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
      WriteDecimalString(w, std::to_string(opcua::ScalarInt(v.scalar)));
      return;
    case BuiltinType::UInt64:
      WriteDecimalString(w, std::to_string(opcua::ScalarUInt(v.scalar)));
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

void WriteDataValue(JsonWriter& w, const opcua::DataValue& dv) {
  w.StartObject();
  if (dv.hasValue) {
    WriteKey(w, "Value");
    WriteValue(w, dv.value);
  }
  if (dv.status != opcua::status::Good) {
    WriteKey(w, "Status");
    w.StartObject();
    WriteKey(w, "Code");
    w.Uint(dv.status);
    const std::string symbol = StatusSymbol(dv.status);
    if (!symbol.empty()) {
      WriteKey(w, "Symbol");
      WriteText(w, symbol);
    }
    w.EndObject();
  }
  if (dv.sourceTimestamp != 0) {
    WriteKey(w, "SourceTimestamp");
    WriteText(w, DateTimeText(dv.sourceTimestamp));
  }
  w.EndObject();
}

void WriteVersion(JsonWriter& w, const ConfigurationVersion& version) {
  w.StartObject();
  WriteKey(w, "MajorVersion");
  w.Uint(version.major);
  WriteKey(w, "MinorVersion");
  w.Uint(version.minor);
  w.EndObject();
}

// MessageId, MessageType and PublisherId: the start of every message.
void WriteHeader(JsonWriter& w, const PublisherIdentity& identity, const std::string& messageId, const char* type) {
  WriteKey(w, "MessageId");
  WriteText(w, messageId);
  WriteKey(w, "MessageType");
  w.String(type);
  WriteKey(w, "PublisherId");
  WriteText(w, identity.publisherId);
}

std::string Text(const rapidjson::StringBuffer& buffer) { return std::string(buffer.GetString(), buffer.GetSize()); }

// The built-in type of a field's data type: the item types are their own;
// BaseDataType and any other type are told as Variant.
uint32_t BuiltInTypeOf(uint32_t dataType) {
  switch (dataType) {
    case 1:   // Boolean
    case 4:   // Int16
    case 5:   // UInt16
    case 6:   // Int32
    case 7:   // UInt32
    case 10:  // Float
    case 11:  // Double
    case 12:  // String
      return dataType;
    default:
      return 24;  // Variant
  }
}

}  // namespace

std::string EncodeDataMessage(const PublisherIdentity& identity, const std::string& messageId,
                              const DataMessage& message) {
  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  w.StartObject();
  WriteHeader(w, identity, messageId, "ua-data");
  WriteKey(w, "WriterGroupName");
  w.String(kWriterGroupName);
  WriteKey(w, "Messages");
  w.StartArray();
  for (const DataSetMessage& dsm : message.messages) {
    w.StartObject();
    WriteKey(w, "DataSetWriterId");
    w.Uint(message.writerId);
    WriteKey(w, "SequenceNumber");
    w.Uint(dsm.sequenceNumber);
    WriteKey(w, "MetaDataVersion");
    WriteVersion(w, dsm.version);
    WriteKey(w, "Timestamp");
    WriteText(w, DateTimeText(dsm.timestamp));
    WriteKey(w, "MessageType");
    w.String(dsm.keyFrame ? "ua-keyframe" : "ua-deltaframe");
    WriteKey(w, "Payload");
    w.StartObject();
    for (const Field& field : dsm.fields) {
      WriteKey(w, field.name);
      WriteDataValue(w, field.value);
    }
    w.EndObject();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return Text(buffer);
}

std::string EncodeMetaDataMessage(const PublisherIdentity& identity, const std::string& messageId,
                                  const MetaDataMessage& message) {
  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  w.StartObject();
  WriteHeader(w, identity, messageId, "ua-metadata");
  WriteKey(w, "DataSetWriterId");
  w.Uint(message.writerId);
  WriteKey(w, "WriterGroupName");
  w.String(kWriterGroupName);
  WriteKey(w, "DataSetWriterName");
  WriteText(w, message.writerName);
  WriteKey(w, "Timestamp");
  WriteText(w, DateTimeText(message.timestamp));
  WriteKey(w, "MetaData");
  w.StartObject();
  WriteKey(w, "Name");
  WriteText(w, message.writerName);
  WriteKey(w, "Fields");
  w.StartArray();
  for (const FieldMetaData& field : message.fields) {
    w.StartObject();
    WriteKey(w, "Name");
    WriteText(w, field.name);
    WriteKey(w, "BuiltInType");
    w.Uint(BuiltInTypeOf(field.dataType));
    WriteKey(w, "DataType");
    WriteText(w, "i=" + std::to_string(field.dataType));
    WriteKey(w, "ValueRank");
    w.Int(-1);  // a scalar
    if (!field.id.IsNull()) {
      WriteKey(w, "DataSetFieldId");
      WriteText(w, MessageIdText(field.id.high, field.id.low));
    }
    w.EndObject();
  }
  w.EndArray();
  WriteKey(w, "ConfigurationVersion");
  WriteVersion(w, message.version);
  w.EndObject();
  w.EndObject();
  return Text(buffer);
}

std::string EncodeStatusMessage(const PublisherIdentity& identity, const std::string& messageId, PubSubState state) {
  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  w.StartObject();
  WriteHeader(w, identity, messageId, "ua-status");
  WriteKey(w, "IsCyclic");
  w.Bool(false);
  WriteKey(w, "Status");
  w.Uint(static_cast<unsigned>(state));
  w.EndObject();
  return Text(buffer);
}

std::string DateTimeText(opcua::DateTime time) {
  if (time < 0) time = 0;
  if (time > kLastTick) time = kLastTick;
  const int64_t days = time / kTicksPerDay;
  const int64_t ticksOfDay = time % kTicksPerDay;
  int64_t year = 0;
  unsigned month = 0, day = 0;
  platform::CivilFromDays(days + kDaysTo1601, year, month, day);
  const int64_t seconds = ticksOfDay / kTicksPerSecond;
  char text[40];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%07lldZ", static_cast<long long>(year), month,
                day, static_cast<long long>(seconds / 3600), static_cast<long long>(seconds / 60 % 60),
                static_cast<long long>(seconds % 60), static_cast<long long>(ticksOfDay % kTicksPerSecond));
  return text;
}

std::string MessageIdText(uint64_t high, uint64_t low) {
  char text[40];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(high >> 32),
                static_cast<unsigned>(high >> 16 & 0xFFFF), static_cast<unsigned>(high & 0xFFFF),
                static_cast<unsigned>(low >> 48), static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFull));
  return text;
}

std::string StatusSymbol(uint32_t code) {
  std::string name = opcua::status::Name(code);
  // Name tells an unknown code by its number ("0x80AB0001").
  if (name.rfind("0x", 0) == 0) return {};
  return name;
}

uint32_t VersionTimeOf(opcua::DateTime time) {
  if (time < kVersionTimeEpoch) return 0;
  const int64_t seconds = (time - kVersionTimeEpoch) / kTicksPerSecond;
  if (seconds > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(seconds);
}

std::string TopicLevel(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    switch (c) {
      case '%':
        out += "%25";
        break;
      case '/':
        out += "%2F";
        break;
      case '+':
        out += "%2B";
        break;
      case '#':
        out += "%23";
        break;
      case '\0':
        out += "%00";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string DataTopic(const PublisherIdentity& identity, const std::string& writerName) {
  return identity.topicPrefix + "/json/data/" + TopicLevel(identity.publisherId) + "/" + kWriterGroupName + "/" +
         TopicLevel(writerName);
}

std::string MetaDataTopic(const PublisherIdentity& identity, const std::string& writerName) {
  return identity.topicPrefix + "/json/metadata/" + TopicLevel(identity.publisherId) + "/" + kWriterGroupName + "/" +
         TopicLevel(writerName);
}

std::string StatusTopic(const PublisherIdentity& identity) {
  return identity.topicPrefix + "/json/status/" + TopicLevel(identity.publisherId);
}

}  // namespace pubsub
