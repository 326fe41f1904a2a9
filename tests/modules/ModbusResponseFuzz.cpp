// Fuzzes the checks every device answer passes, against a fixed set of
// requests: whatever arrives, the payload stays inside the answer.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ModbusFrame.h"

using namespace corvel::plugin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const uint8_t kFunctions[] = {3, 4, 1, 2, 5, 6, 15, 16, 103, 116};
  uint8_t request[kFrameBufferSize];
  ModbusRequest r;
  r.transaction = static_cast<uint16_t>(data[0] * 257);
  r.function = kFunctions[data[0] % sizeof(kFunctions)];
  r.address = 0x1000;
  r.quantity = 4;
  const uint8_t values[8] = {};
  if (r.function == 15 || r.function == 16 || r.function == 116) r.data = values;
  int length = EncodeRequest(r, request);

  std::span<const uint8_t> answer(data + 1, size - 1);
  std::span<const uint8_t> payload;
  int rc = CheckResponse({request, static_cast<size_t>(length)}, answer, payload);
  if (rc == 0 && (payload.data() < answer.data() || payload.data() + payload.size() > answer.data() + answer.size())) {
    std::abort();
  }
  return 0;
}
