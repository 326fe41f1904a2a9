/*
 * Sizes and reads the channel block of the active-tag messages, and holds the small conversions
 * its two readers share: heartbeat period in seconds, tag-number offset, source address text and
 * device time. The byte count of ChannelPayloadBytes must follow the order ParseChannelPayload
 * reads in: types, enable mask, values, lock mask.
 */
#include "activetag/ChannelPayload.h"

#include <climits>
#include <cstring>

#include "base/SharedDefs.h"
#include "base/WireBytes.h"

namespace {

constexpr int kMaxMask32Channels = 32;
constexpr int kMaxMask64Channels = 64;

// Seconds of one heartbeat unit.
constexpr int64_t kSecondsPerMinute = 60;
constexpr int64_t kSecondsPerHour = 3600;
constexpr int64_t kSecondsPerDay = 86400;

// Any width other than 4 or 8, as in the 0 used above 64 channels, gives an empty mask without
// reading p.
uint64_t ReadMask(const uint8_t* p, size_t bytes) {
  if (bytes == 4) return ReadU32LE(p);
  if (bytes == 8) return static_cast<uint64_t>(ReadU32LE(p)) | static_cast<uint64_t>(ReadU32LE(p + 4)) << 32;
  return 0;
}

}  // namespace

size_t ChannelMaskBytes(int channels) {
  if (channels <= kMaxMask32Channels) return 4;
  if (channels <= kMaxMask64Channels) return 8;
  return 0;
}

size_t ChannelPayloadBytes(int channels) {
  if (channels < 0) return 0;
  const auto c = static_cast<size_t>(channels);
  // Example: 10 channels take 10 type bytes, two 4-byte masks and 40 value bytes, 58 in all; 70
  // channels have no masks, so 70 + 280 = 350.
  return c + 2 * ChannelMaskBytes(channels) + 4 * c;
}

bool ParseChannelPayload(const TAG_OPC_WORK& work, int channels, ChannelPayload& out) {
  // The length is checked before any read, so every read below stays within the payload; out is
  // assigned only at the end, so a failure leaves it as it was.
  if (work.pPayload == nullptr || channels < 0 || work.nPayloadLen < ChannelPayloadBytes(channels)) return false;
  const auto c = static_cast<size_t>(channels);
  const size_t maskBytes = ChannelMaskBytes(channels);
  const uint8_t* p = work.pPayload;
  ChannelPayload parsed;
  parsed.types.assign(p, p + c);
  p += c;
  parsed.enableMask = ReadMask(p, maskBytes);
  p += maskBytes;
  parsed.values.reserve(c);
  for (size_t i = 0; i < c; ++i) parsed.values.push_back(ReadU32LE(p + 4 * i));
  p += 4 * c;
  parsed.lockMask = ReadMask(p, maskBytes);
  out = std::move(parsed);
  return true;
}

int HeartbeatSeconds(uint16_t interval, int unit, int toleranceSeconds) {
  if (interval == 0) return 0;
  int64_t factor;
  switch (unit) {
    case 2:
      factor = kSecondsPerMinute;
      break;
    case 3:
      factor = kSecondsPerHour;
      break;
    case 4:
      factor = kSecondsPerDay;
      break;
    default:
      factor = 1;
      break;
  }
  // 65535 days do not fit an int of seconds: such a period never ends anyway.
  const int64_t seconds = static_cast<int64_t>(interval) * factor + toleranceSeconds;
  if (seconds > INT_MAX) return INT_MAX;
  // A negative tolerance can push the total below 1; it is held at 1 so that a nonzero interval
  // never turns into no supervision. Example: interval 5, unit 2, tolerance 10 gives 310.
  return seconds < 1 ? 1 : static_cast<int>(seconds);
}

int TagNumberOffset(uint8_t channelType, bool relayPulseOffset) {
  constexpr uint8_t kRelayOutput = 6;
  constexpr uint8_t kRelayPulse = 7;
  constexpr int kRelayOffset = 8;
  if (channelType == kRelayOutput || (channelType == kRelayPulse && relayPulseOffset)) return kRelayOffset;
  return 0;
}

std::string SourceAddressText(uint32_t dwSrcIP) {
  uint8_t b[4];
  // Copying the bytes in memory order, without shifting, prints them in the order they came off
  // the wire, whatever the host's byte order.
  std::memcpy(b, &dwSrcIP, 4);
  return StringFormat("%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

SYSTEMTIME WorkTimeToSystemTime(const TAG_OPC_DATETIME& time) {
  SYSTEMTIME st{};
  st.wYear = time.Year;
  st.wMonth = time.Month;
  st.wDayOfWeek = 0;
  st.wDay = time.Day;
  st.wHour = time.Hour;
  st.wMinute = time.Minute;
  st.wSecond = time.Second;
  st.wMilliseconds = time.Milliseconds;
  return st;
}
