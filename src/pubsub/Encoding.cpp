#include "pubsub/Encoding.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string_view>

#include "opcua/StatusCodes.h"
#include "platform/TimeUtil.h"
#include "pubsub/JsonValues.h"
#include "pubsub/RapidJson.h"

namespace pubsub {

namespace {

using JsonWriter = json::Writer;
using json::WriteText;
using json::WriteValue;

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

void WriteKey(JsonWriter& w, const char* key) { w.Key(key); }
void WriteKey(JsonWriter& w, const std::string& key) {
  // A field name is a text like any other (RapidJSON writes keys as
  // strings).
  WriteText(w, key);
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
