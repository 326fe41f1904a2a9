// Decodes arbitrary messages into the active-tag records and reads every
// accessor around the decoded counts.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "activetag/SlotPardo.h"
#include "activetag/TagOpcWork.h"
#include "activetag/TagSetting.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  static const int kVersions[] = {0, 1, 2, 4, 3};
  // Version 3 is included here; ParseWorkHeader refuses it, so the early return is fed as well.
  const int version = kVersions[data[0] % 5];
  const int channels = data[1] | (data[2] & 0x01) << 8;  // 0 .. 511
  // productId spans 250 to 281. This covers ids that version 2 slot parsing accepts (257) and
  // refuses (255, 267, 276), so both sides of its limits are fuzzed.
  const uint16_t productId = static_cast<uint16_t>(250 + data[3] % 32);
  // The message in a buffer of its exact size, so that any read past its
  // end is caught.
  std::vector<uint8_t> message(data + 4, data + size);

  TAG_OPC_WORK work;
  if (ParseWorkHeader(&work, version, message.data(), message.size()) != 1) return 0;

  QUILLON_TAG_SETTING setting;
  if (ParseTagSetting(&setting, &work, channels) == 1) {
    volatile uint32_t sink = 0;
    // Indexes from -1 to channels+64 probe both ends past the decoded bitmaps. The volatile sink
    // keeps the reads from being optimised away.
    for (int c = -1; c <= channels + 64; ++c)
      sink = sink + static_cast<uint32_t>(setting.IsChannelChanged(c) + setting.GetDigitalValue(c) +
                                          setting.GetChannelType(c) + setting.GetModifiedValue(c));
  }

  DEV_OPCSLOTPARDO table;
  if (table.Parse(&work, productId) == 1) {
    DEV_OPCSLOTPARDO copy;
    // The accessors run on the copy, so CopyFrom is fuzzed along with the parse.
    copy.CopyFrom(table);
    const int slots = copy.GetSlotCount();
    const int perSlot = copy.GetChannelCount();
    std::vector<uint16_t> ids(static_cast<size_t>(slots) + 2);
    // GetSlotIds takes an inclusive range (0 to 3 fills four entries), so 0 to slots+1 writes
    // slots+2 ids, exactly the vector's size.
    copy.GetSlotIds(0, slots + 1, ids.data());
    volatile uint32_t sink = 0;
    for (int s = -1; s <= slots; ++s) {
      sink = sink + copy.GetSlotId(s) + copy.IsSlotEmpty(s);
      for (int c = -1; c <= perSlot; ++c)
        sink = sink + copy.GetChannelType(s, c) + copy.GetChannelValue(s, c) +
               static_cast<uint32_t>(copy.IsChannelEnabled(s, c)) + static_cast<uint32_t>(copy.IsChannelLocked(s, c));
      // ClearSlot is also called on the out-of-range indexes -1 and slots.
      copy.ClearSlot(s);
    }
    DEV_OPCSLOTPARDO_ALIASNAME names(static_cast<uint32_t>(slots), static_cast<uint32_t>(perSlot));
    // The second table has a shape derived from the counts, so CopyFrom copies between tables of
    // different sizes.
    DEV_OPCSLOTPARDO_ALIASNAME other(static_cast<uint32_t>(perSlot % 5), static_cast<uint32_t>(slots));
    const std::string text(message.begin(), message.end());
    // The raw message used as text exercises the 16-character cut with any length and any bytes;
    // an embedded zero just ends it early.
    names.SetAliasName(0, 0, text.c_str());
    other.CopyFrom(names);
  }
  return 0;
}
