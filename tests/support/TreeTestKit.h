#pragma once

// Helpers for tests that publish tags or log lines (LogCapture). FlushPublication reads
// the recording layer and comes with corvel_fake_toolkit.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FakeToolkit.h"
#include "LogCapture.h"
#include "base/Log.h"

namespace corvel_test {

// Handles from here on are the probe's own markers.
constexpr OpcItemHandle kMarkerHandleBase = 0xFFF00000u;

// Waits until every publication job queued before the call has reached the
// layer, and returns the updates (UpdateTag and UpdateTagWithTimeStamp) the
// fake recorded since its last reset, without the markers. Throws when the
// queue does not drain within the time-out.
std::vector<ToolkitCall> FlushPublication(std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace corvel_test
