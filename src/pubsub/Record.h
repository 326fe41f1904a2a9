#pragma once

// The compact binary record of a message as the queue keeps it on disk: all
// that its JSON text is made from, so that a message sent again after a
// restart is the same message, in far fewer bytes than its text (a data
// message of one change takes some 40 bytes plus the names).
//
// Layout: a format byte, then varints (LEB128; signed ones zigzag),
// length-prefixed UTF-8 texts and fixed 8-byte little-endian doubles. A
// record is read back only whole: any byte out of place (a cut record, a
// value type that does not exist, a length past the end, bytes left over)
// makes the decode fail, never read past the end.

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
