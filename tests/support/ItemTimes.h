#pragma once

// The times an item may go out with, for tests that bound them by a clock
// reading. Times are FILETIME ticks (100 ns).

#include <algorithm>
#include <cstdint>

#include "OwnedVariant.h"
#include "platform/TimeUtil.h"
#include "tree/DeviceNode.h"
#include "tree/Tag.h"

namespace corvel_test {

// An item's next time when a change's own is not in a later millisecond:
// the start of the millisecond after ticks.
inline uint64_t NextMillisecond(uint64_t ticks) { return (ticks / 10000 + 1) * 10000; }

// The latest time a change may go out with on an item that showed
// shownBefore, the change's own time being no later than clockReading: the
// reading, or the millisecond after the item's time when the change is in no
// later a millisecond (a change goes out in a millisecond of its own). An
// item's time further ahead of the reading than small disorder is one of a
// clock since set back, and the change goes out with its own time. 0 for an
// item that showed nothing.
inline uint64_t LatestItemTime(uint64_t clockReading, uint64_t shownBefore) {
  if (shownBefore > clockReading + static_cast<uint64_t>(kClockSetBackBound)) return clockReading;
  return std::max(clockReading, NextMillisecond(shownBefore));
}

// The time the tag's item shows now; 0 when it shows nothing yet.
inline uint64_t ShownTicks(const CTAG& tag) {
  OwnedVariant value;
  uint16_t quality = 0;
  FILETIME time{0, 0};
  if (!tag.GetShown(value.v, quality, time)) return 0;
  return platform::FileTimeToTicks(time);
}

}  // namespace corvel_test
