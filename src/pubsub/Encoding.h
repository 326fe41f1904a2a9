#pragma once

// The JSON text of the publisher's messages (PubSub JSON message mapping of
// OPC UA 1.05, with the current JSON encoding: StatusCode as an object,
// NodeId as a string), and their MQTT topics.
//
// ua-data: a network message header (MessageId, MessageType, PublisherId,
// WriterGroupName) and Messages, an array of data set messages, each with
// DataSetWriterId, SequenceNumber, MetaDataVersion, Timestamp, MessageType
// (ua-keyframe or ua-deltaframe) and Payload: each field a DataValue, as a
// client reads it (verbose field encoding, the value bare as the field's
// data type is concrete): "Value" (none for a Bad status), "Status" as
// {"Code":..,"Symbol":..} when not Good, "SourceTimestamp" to 100 ns
// ("2026-12-15T08:30:00.1234567Z").
//
// A bare value by its built-in type: Boolean true/false; the integers up to
// 32 bits as numbers, Int64 and UInt64 as decimal strings; Float and Double
// in the shortest text that reads back to the same float or double (0.1f is
// 0.1), NaN and the infinities as "NaN", "Infinity", "-Infinity"; String as
// a JSON string; a Null variant, an array or any other type as null.
//
// Every text (names, ids, String values) goes out as UTF-8: a byte that is
// not part of a valid UTF-8 sequence becomes U+FFFD, so that one odd name
// cannot make a message no reader takes.
//
// ua-metadata and ua-status use the compact encoding (defaults left out); a
// field's DataSetFieldId is a Guid in its text form, left out when null.
//
// Topics: <prefix>/json/<data|metadata|status>/<PublisherId>[/devices/<writer>],
// the prefix as it is (it may hold levels of its own).
// A name used as a topic level is escaped so that it is one valid level:
// '%' becomes "%25", '/' "%2F", '+' "%2B", '#' "%23" and NUL "%00" (as in
// a URL); everything else stays as it is.

#include <cstdint>
#include <string>

#include "pubsub/Messages.h"

namespace pubsub {

std::string EncodeDataMessage(const PublisherIdentity& identity, const std::string& messageId,
                              const DataMessage& message);
std::string EncodeMetaDataMessage(const PublisherIdentity& identity, const std::string& messageId,
                                  const MetaDataMessage& message);
// IsCyclic false, no Timestamp (the will is the same message).
std::string EncodeStatusMessage(const PublisherIdentity& identity, const std::string& messageId, PubSubState state);

// "2026-12-15T08:30:00.1234567Z": always seven decimals (UTC, from the
// 100 ns ticks). A negative time (before the DateTime's start) is written as
// "1601-01-01T00:00:00.0000000Z", one after the last tick of 9999 as
// "9999-12-31T23:59:59.9999999Z".
std::string DateTimeText(opcua::DateTime time);
// A message id (or any Guid) from 128 bits:
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case, high first.
std::string MessageIdText(uint64_t high, uint64_t low);
// The symbol of a status code ("BadNotConnected"); empty when unknown.
std::string StatusSymbol(uint32_t code);
// VersionTime of a DateTime: whole seconds since 2000-01-01 UTC (0 before
// it, 4294967295 from 2136-02-07T06:28:15Z on).
uint32_t VersionTimeOf(opcua::DateTime time);

// The escaping of one topic level (above).
std::string TopicLevel(const std::string& name);
std::string DataTopic(const PublisherIdentity& identity, const std::string& writerName);
std::string MetaDataTopic(const PublisherIdentity& identity, const std::string& writerName);
std::string StatusTopic(const PublisherIdentity& identity);

}  // namespace pubsub
