// Decodes arbitrary messages into the channel block of the active-tag series
// for any channel count and checks that what comes out has the announced
// size and was read inside the message.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "activetag/ChannelPayload.h"
#include "activetag/TagOpcWork.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static const int kVersions[] = {0, 1, 2, 4};
  const int version = kVersions[data[0] % 4];
  const int channels = data[1] | (data[2] & 0x01) << 8;  // 0 .. 511
  // The message in a buffer of its exact size, so that any read past its
  // end is caught.
  std::vector<uint8_t> message(data + 3, data + size);
  TAG_OPC_WORK work;
  if (ParseWorkHeader(&work, version, message.data(), message.size()) != 1) return 0;
  ChannelPayload payload;
  if (!ParseChannelPayload(work, channels, payload)) return 0;
  if (payload.types.size() != static_cast<size_t>(channels) || payload.values.size() != payload.types.size())
    std::abort();
  if (channels > 64 && (payload.enableMask != 0 || payload.lockMask != 0)) std::abort();
  if (channels <= 32 && (payload.enableMask >> 32 != 0 || payload.lockMask >> 32 != 0)) std::abort();
  return 0;
}
