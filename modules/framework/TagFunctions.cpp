/*
 * Sends a tag read or write to the function of the block whose id range holds the tag. Ids below
 * 1000 search only the vendor-name table, and all other ids search the caller's system table, in
 * table order. The function gets the id's offset in its block as its index. A nonzero return is
 * raised inside Guarded. The DO and pulse setters write a single channel on the module itself.
 */
#include "TagFunctions.h"

#include "DevError.h"
#include "ModuleList.h"
#include "VariantValue.h"

namespace corvel::plugin {

const TAGFUNC kVendorNameTags[1] = {
    {"Vender Name", 1, 1, nullptr, nullptr},
};

int DispatchTag(std::span<const TAGFUNC> systemFunctions, TagAccess access, int hConnection, int nSlot, uint16_t wTagID,
                VARIANT* value) {
  std::span<const TAGFUNC> table = wTagID < 1000 ? std::span<const TAGFUNC>(kVendorNameTags) : systemFunctions;
  for (const TAGFUNC& block : table) {
    // Ranges are half-open: with kSlotSystemFunctions, id 6003 falls in AO (6000 to 6498) and
    // reaches SetAO with index 3, while 6499 matches no block.
    if (block.wFirstID <= wTagID && wTagID < block.wFirstID + block.wCount) {
      TagFunction function = access == TagAccess::kGet ? block.pTAGGETFUNC : block.pTAGSETFUNC;
      // The first matching block decides: a get on DI, which has no getter, returns not supported
      // without searching further.
      if (function == nullptr) return DEV_FUNCTION_NOT_SUPPORT;
      return Guarded([&] {
        int rc = function(hConnection, nSlot, wTagID - block.wFirstID, value);
        if (rc != DEV_OK) Raise(rc);
      });
    }
  }
  return DEV_FUNCTION_NOT_SUPPORT;
}

int SetDOTag(int hConnection, int, int index, VARIANT* value) {
  bool on = VariantToBool(value);
  // Only the low 8 bits of the index are kept, so index 257 writes channel 1; the slot argument is
  // ignored.
  WithModule(hConnection, [&](CMODULE& module) { module.SetDOValue(static_cast<uint8_t>(index), on ? 1 : 0); });
  return DEV_OK;
}

int SetPulseTag(int hConnection, int, int index, VARIANT* value) {
  bool on = VariantToBool(value);
  WithModule(hConnection, [&](CMODULE& module) { module.SetPulseValue(static_cast<uint8_t>(index), on ? 1 : 0); });
  return DEV_OK;
}

std::span<const DEV_SYSTEMTAG> PlainSystemTags() {
  static const DEV_SYSTEMTAG kTags[1] = {
      {"Vender Name", {0x01, 0x00, 0x01, 0x00, 0x03, 0x10, 0x01, 0x05, 0x14, 0x00, 0x00, 0x08, 0x01, 0x00, 0x00, 0x00}},
  };
  return kTags;
}

}  // namespace corvel::plugin
