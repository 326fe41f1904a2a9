#pragma once

// Helpers for tests that publish tags, reach them through their items or log lines
// (LogCapture). FlushPublication reads the recording layer and comes with corvel_fake_toolkit.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FakeToolkit.h"
#include "ItemTimes.h"
#include "LogCapture.h"
#include "base/Log.h"
#include "tree/ItemMap.h"

namespace corvel_test {

// Handles from here on are the probe's own markers.
constexpr OpcItemHandle kMarkerHandleBase = 0xFFF00000u;

// Waits until every publication job queued before the call has reached the
// layer, and returns the updates (UpdateTag and UpdateTagWithTimeStamp) the
// fake recorded since its last reset, without the markers. Throws when the
// queue does not drain within the time-out.
std::vector<ToolkitCall> FlushPublication(std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The handle of the item with that id once the item map holds it, 0 when it
// does not within the time-out. The layer makes an item before its tag puts
// the handle in the map, and a client's write or device read finds the tag
// only through the map: one sent between the two is refused.
inline OpcItemHandle WaitForMappedItem(const COPCItemMap& map, const std::string& itemId,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const OpcItemHandle handle = FakeToolkit::Instance().FindItem(itemId);
    if (handle != 0 && map.Contains(handle)) return handle;
    if (std::chrono::steady_clock::now() > deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace corvel_test
