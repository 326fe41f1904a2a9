#pragma once

// The compact binary record of a message as the queue keeps it on disk: all
// that its JSON text is made from, so that a message sent again after a
// restart is the same message, in far fewer bytes than its text (a data
// message of one change takes some 45 bytes plus the writer's name).
//
// Layout: varints are LEB128 in their shortest form (signed ones zigzag),
// a text is a varint length and its bytes, a Float 4 and a Double 8 bytes
// little-endian.
//   data:     0x01, writer id, writer name, count of data set messages, each:
//             sequence number, a byte (1: key frame), timestamp (signed),
//             major version, minor less major (signed), count of fields,
//             each: name, a byte (0x80: has a value; low 5 bits: the
//             value's built-in type, 0 without a value), status code (0:
//             Good), source time less the message's timestamp (signed, in
//             64-bit wrap-around), the value by its type (Boolean one byte
//             0/1, signed integers signed varints, unsigned ones varints,
//             String a text, Null nothing).
//   metadata: 0x02, writer id, writer name, timestamp (signed), major
//             version, minor less major (signed), count of fields, each:
//             name, data type; 0x03 the same with each field's
//             DataSetFieldId after its data type (16 bytes, the high 64
//             bits first, each little-endian), written when any field has
//             one.
// A value type JSON has no value of its own for (an array, a structure) is
// kept as Null, as the JSON writes it; the server time and the picoseconds
// are not kept (they are not sent).
//
// A record is read back only whole: any byte out of place (a cut record, a
// value type that does not exist, a value out of its type's range, a length
// or count past the end, a varint longer than needed, bytes left over)
// makes the decode fail, never read past the end; a count is checked
// against the bytes left before anything is made for it.

#include <string>
#include <string_view>

#include "pubsub/Messages.h"

namespace pubsub {

std::string EncodeRecord(const DataMessage& message);
std::string EncodeRecord(const MetaDataMessage& message);
// false when bytes are not a whole record of that kind (out is then
// unspecified).
bool DecodeRecord(std::string_view bytes, DataMessage& out);
bool DecodeRecord(std::string_view bytes, MetaDataMessage& out);

}  // namespace pubsub
