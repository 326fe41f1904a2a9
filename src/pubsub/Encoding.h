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
// ua-metadata and ua-status use the compact encoding (defaults left out).
//
// Topics: <prefix>/json/<data|metadata|status>/<PublisherId>[/devices/<writer>].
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

// "2026-12-15T08:30:00.1234567Z": always seven decimals; times before
// 0001-01-01 or after 9999-12-31T23:59:59.9999999 are clamped to them.
std::string DateTimeText(opcua::DateTime time);
// A message id from 128 bits: "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower
// case, high first.
std::string MessageIdText(uint64_t high, uint64_t low);
// The symbol of a status code ("BadNotConnected"); empty when unknown.
std::string StatusSymbol(uint32_t code);
// VersionTime of a DateTime: seconds since 2000-01-01 UTC (0 before it).
uint32_t VersionTimeOf(opcua::DateTime time);

// The escaping of one topic level (above).
std::string TopicLevel(const std::string& name);
std::string DataTopic(const PublisherIdentity& identity, const std::string& writerName);
std::string MetaDataTopic(const PublisherIdentity& identity, const std::string& writerName);
std::string StatusTopic(const PublisherIdentity& identity);

}  // namespace pubsub
