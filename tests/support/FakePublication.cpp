// FlushPublication of TreeTestKit.h: it reads what the recording layer saw,
// so it lives with the fake.

#include <atomic>
#include <stdexcept>

#include "tree/TagProcessThread.h"
#include "TreeTestKit.h"

namespace corvel_test {

// Posts a marker update and waits until the fake has recorded it, then returns every UpdateTag or
// UpdateTagWithTimeStamp call recorded since the last Reset, with the markers left out. The marker
// is kMarkerHandleBase plus a 20-bit counter, so it stays between the base and the base plus
// 0xFFFFF. Each call gets its own marker, so an earlier one cannot satisfy the wait. Throws when
// the timeout passes first.
std::vector<ToolkitCall> FlushPublication(std::chrono::milliseconds timeout) {
  static std::atomic<uint32_t> counter{0};
  OpcItemHandle marker = kMarkerHandleBase + (counter++ & 0xFFFFF);
  VARIANT empty;
  VariantInit(&empty);
  PostTagUpdate(marker, empty, 0);
  auto& fake = FakeToolkit::Instance();
  bool drained = fake.WaitUntil(
      [marker](const std::vector<ToolkitCall>& calls) {
        for (const auto& call : calls)
          if (call.handle == marker) return true;
        return false;
      },
      timeout);
  if (!drained) throw std::runtime_error("the publication queue did not drain");
  std::vector<ToolkitCall> updates;
  for (auto& call : fake.Calls()) {
    if (call.function != "UpdateTag" && call.function != "UpdateTagWithTimeStamp") continue;
    if (call.handle >= kMarkerHandleBase) continue;
    updates.push_back(std::move(call));
  }
  return updates;
}

}  // namespace corvel_test
