#pragma once

// What the slot-tree parsers share while one Add Tag or Update Tag is parsed
// and applied: the device, the follow-up requests that collect missing
// names (add form), the current slot and group, the message's time and the
// catalogue.

#include <cstdint>
#include <vector>

#include "RtuDevice.h"

namespace RTU_PROTOCOL {

class CGetSlotNameMsg;
class CGetTagNameMsg;
class CChannelInfoMgr;

enum OpMode : uint8_t { OP_ADD = 0, OP_UPDATE = 1 };

struct CTreeContext {
  IRtuDevice* device = nullptr;
  CChannelInfoMgr* catalogue = nullptr;
  CGetSlotNameMsg* slotNames = nullptr;  // add form: slots whose name is asked for
  CGetTagNameMsg* tagNames = nullptr;    // add form: channels whose texts are asked for
  int slotNumber = -1;                   // current slot, -1 while none
  uint8_t channelType = 0;               // current group's channel type
  FILETIME time{};                       // the message's time, UTC
  LearnedAt readAt = kLearnedNever;      // when the server read the message
  int timeZoneBias = 0;
  // The tags that kept a newer word than the message's: nothing else changes
  // from the message's word about them.
  std::vector<RtuTag> refused;

  // The slot node: the device for slot 0, else its group of that slot (null
  // when there is none).
  RtuNode SlotNode(int slot) const;
};

}  // namespace RTU_PROTOCOL
