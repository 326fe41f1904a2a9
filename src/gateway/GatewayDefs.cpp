/*
 * Supplies the steady millisecond clock and builds the gateway's own Modbus/TCP exception reply.
 */
#include "gateway/GatewayDefs.h"

namespace gateway {

int64_t ClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int BuildExceptionReply(uint8_t unitId, uint8_t function, uint16_t transactionId, uint8_t code, uint8_t* out) {
  WriteBe16(out, transactionId);
  WriteBe16(out + 2, 0);
  // Length 3 counts the unit id, function and code that follow the length field.
  WriteBe16(out + 4, 3);
  out[6] = unitId;
  out[7] = static_cast<uint8_t>(function | kExceptionBit);
  out[8] = code;
  return kExceptionAnswerLength;
}

}  // namespace gateway
