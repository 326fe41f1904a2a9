// The request lines another process sends over the instance socket.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/InstanceChannel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  if (auto msg = platform::ParseInstanceRequest(line)) {
    // What parses comes back unchanged through its own text form.
    auto again = platform::ParseInstanceRequest(platform::FormatInstanceRequest(*msg));
    if (!again || again->message != msg->message || again->wParam != msg->wParam || again->lParam != msg->lParam)
      __builtin_trap();
  }
  return 0;
}
