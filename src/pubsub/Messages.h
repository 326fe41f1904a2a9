#pragma once

// The messages the publisher sends to the broker, as plain values: the data
// of a device's writer (one network message of one or more data set
// messages), the description of its fields (metadata) and the publisher's
// state (status). Encoding.h turns them into their JSON text, Record.h into
// the compact record the queue keeps on disk.

#include <cstdint>
#include <string>
#include <vector>

#include "opcua/Types.h"

namespace pubsub {

// The one writer group of the publisher.
inline constexpr const char* kWriterGroupName = "devices";

// The version of a writer's metadata: two VersionTimes (seconds since
// 2000-01-01 UTC). MajorVersion moves when fields go or change their type,
// MinorVersion whenever the fields change.
struct ConfigurationVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  bool operator==(const ConfigurationVersion&) const = default;
};

// One field of a data set message: the item's id less its device's name,
// and the item as clients see it (value, status, source time; the server
// time is not sent).
struct Field {
  std::string name;
  opcua::DataValue value;
  bool operator==(const Field&) const = default;
};

// One data set message of a writer.
struct DataSetMessage {
  uint32_t sequenceNumber = 0;
  bool keyFrame = false;          // every field (ua-keyframe), or the changed ones (ua-deltaframe)
  opcua::DateTime timestamp = 0;  // when it was made
  ConfigurationVersion version;   // the metadata it follows
  std::vector<Field> fields;
  bool operator==(const DataSetMessage&) const = default;
};

// What one publish on a writer's data topic carries: a network message
// (ua-data) of data set messages of that writer, oldest first.
struct DataMessage {
  uint16_t writerId = 0;
  std::string writerName;  // the device's name
  std::vector<DataSetMessage> messages;
  bool operator==(const DataMessage&) const = default;
};

// A field's DataSetFieldId: a Guid made when the field first appears and
// kept from then on, across restarts and metadata versions (high and low
// 64 bits; both 0: none).
struct FieldId {
  uint64_t high = 0;
  uint64_t low = 0;
  bool IsNull() const { return high == 0 && low == 0; }
  bool operator==(const FieldId&) const = default;
  auto operator<=>(const FieldId&) const = default;
};

// One field's description.
struct FieldMetaData {
  std::string name;
  uint32_t dataType = 0;  // node id (namespace 0) of its data type: 1 Boolean ... 12 String, 24 BaseDataType
  FieldId id;
  bool operator==(const FieldMetaData&) const = default;
};

// A writer's metadata (ua-metadata), retained on its metadata topic.
struct MetaDataMessage {
  uint16_t writerId = 0;
  std::string writerName;
  opcua::DateTime timestamp = 0;
  ConfigurationVersion version;
  std::vector<FieldMetaData> fields;
  bool operator==(const MetaDataMessage&) const = default;
};

// The states a status message tells (PubSubState).
enum class PubSubState : uint8_t {
  Disabled = 0,
  Paused = 1,
  Operational = 2,
  Error = 3,
  PreOperational = 4,
};

// Names and identity shared by every message of the publisher.
struct PublisherIdentity {
  std::string publisherId;  // "MQTT Publisher Id"
  std::string topicPrefix;  // "MQTT Topic Prefix"
};

}  // namespace pubsub
