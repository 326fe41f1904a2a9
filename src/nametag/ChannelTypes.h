#pragma once

// The 16 channel types of the slot tree: the tag-name prefix, the tag-number
// base, and whether a group of that type is digital (bitmaps) or analog.

#include <cstdint>
#include <string>

#include "devtypes.h"

namespace RTU_PROTOCOL {

constexpr uint8_t CHTYPE_COMM_SLOT = 12;

// 0 with name and base; E_FAIL (logged, outputs untouched) for a code not
// in the table.
HRESULT GetChannelTypeInfo(int code, std::string& name, int& base);
// true for the digital codes; a code from 16 up is logged and counts as
// digital.
bool IsDigitalChannelType(int code);

}  // namespace RTU_PROTOCOL
