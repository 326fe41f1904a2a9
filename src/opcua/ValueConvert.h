#pragma once

// How the program's item values, quality words and time stamps appear to
// OPC UA clients, and how a client's written value becomes an item value.

#include <cstdint>
#include <string>

#include "devtypes.h"
#include "opcua/Types.h"

namespace opcua {

// The UA value of a VARIANT (VT_EMPTY and unknown types give a null value).
Variant FromVariant(const VARIANT& v);
// The data type node id of a VARIANT's type (BaseDataType when it has none).
uint32_t DataTypeOf(VARTYPE vt);
// The status code of a quality word: 0xC0 Good, 0x40 Uncertain, 0x20
// BadWaitingForInitialData, 0x08 BadNotConnected, any other bad word Bad.
StatusCode QualityToStatus(uint16_t quality);
// An item's value with the status of its quality word, as clients get it:
// a Bad status carries no value (a client that overlooks the status must
// not take a stale or made-up number for a reading). No time stamps.
DataValue ItemDataValue(const VARIANT& value, uint16_t quality);
// Converts a client's value to the given VARIANT type the way a variant
// type change does (numbers, booleans and texts into one another, integers
// rounded and range-checked). Good, or BadTypeMismatch; VT_EMPTY takes the
// client's own type where the program has one.
StatusCode ConvertToVarType(const Variant& in, VARTYPE target, VARIANT& out);
// Same type and same contents (floats compared bit for bit).
bool SameValue(const VARIANT& a, const VARIANT& b);
// UTF-8 text of a program string: valid UTF-8 is kept, anything else is
// read as Latin-1.
std::string ToUtf8(const char* text);

}  // namespace opcua
