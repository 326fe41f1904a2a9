#pragma once

// Tag dispatch (DEV_GetTagValue, DEV_SetTagValue), the set functions of the
// standard output blocks and the system-tag list every plain plug-in reports.

#include <cstdint>
#include <span>

#include "ModelDescriptor.h"

namespace corvel::plugin {

// The block table below tag id 1000, the same in every plain plug-in.
extern const TAGFUNC kVendorNameTags[1];

enum class TagAccess { kGet, kSet };

// Finds the block of wTagID and calls its function with the index within the
// block; 4007 when no block holds the id or the block has no such function.
int DispatchTag(std::span<const TAGFUNC> systemFunctions, TagAccess access, int hConnection, int nSlot, uint16_t wTagID,
                VARIANT* value);

// Set functions of the DO and PULSE blocks: the value taken as a boolean
// switches the coil at the model's coil base + index.
int SetDOTag(int hConnection, int nSlot, int index, VARIANT* value);
int SetPulseTag(int hConnection, int nSlot, int index, VARIANT* value);

// The system-tag list of the plain plug-ins.
std::span<const DEV_SYSTEMTAG> PlainSystemTags();

}  // namespace corvel::plugin
