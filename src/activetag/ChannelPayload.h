#pragma once

// The channel block that the active-tag series carries in its 'PowerOn',
// 'Heartbeat', 'Update configuration', 'Update Status' (plain and 0xFF
// framings) and 'Update System' messages, and the small rules both of its
// readers share: the new-device worker, which builds a device from it, and
// the device's own worker, which applies it.
//
// Layout for a device of C channels, little-endian: C channel-type bytes,
// the enable mask, C u32 raw values, the lock mask. A mask is 4 bytes for up
// to 32 channels, 8 bytes for 33 to 64, and absent above 64.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "activetag/TagOpcWork.h"
#include "devtypes.h"

struct ChannelPayload {
  std::vector<uint8_t> types;
  uint64_t enableMask = 0;  // bit c = channel c enabled; a 4-byte mask fills the low half
  std::vector<uint32_t> values;
  uint64_t lockMask = 0;  // bit c = output channel c locked
};

// Bytes of each mask for a device of that many channels: 4, 8 or 0.
size_t ChannelMaskBytes(int channels);
// Bytes of the whole block for that many channels.
size_t ChannelPayloadBytes(int channels);
// Bit c of a mask (false beyond bit 63).
inline bool MaskBit(uint64_t mask, int channel) {
  return channel >= 0 && channel < 64 && ((mask >> channel) & 1u) != 0;
}

// Reads the block at the payload of work. False, with out untouched, when the
// message has no payload or one too short for the channel count.
bool ParseChannelPayload(const TAG_OPC_WORK& work, int channels, ChannelPayload& out);

// Seconds of heartbeat supervision for an 'Update configuration' whose
// SubType is interval, in the device's time unit (2 minutes, 3 hours, 4 days,
// anything else seconds), plus the tolerance. 0 (no supervision) for interval
// 0. Capped so that it fits an int.
int HeartbeatSeconds(uint16_t interval, int unit, int toleranceSeconds);

// What the tag number of a channel adds to its kind's base: 8 for the relay
// outputs (type 6), and for the relay pulses (type 7) of the models that
// number them that way.
int TagNumberOffset(uint8_t channelType, bool relayPulseOffset);

// The dotted text of a source address as stored in the header (the four
// wire bytes a.b.c.d in memory order).
std::string SourceAddressText(uint32_t dwSrcIP);

// The header's device time as a SYSTEMTIME (day of the week 0).
SYSTEMTIME WorkTimeToSystemTime(const TAG_OPC_DATETIME& time);
