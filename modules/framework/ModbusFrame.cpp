/*
 * Builds Modbus/TCP request frames and checks each response against the request that produced it.
 * EncodeRequest writes the 7-byte MBAP header, then the function code, the address and the
 * quantity, plus a byte count and data for multiple writes. CheckResponse compares the response's
 * header bytes with the stored request and checks its declared length. It then either hands back
 * the bytes after the function code or turns an exception reply into a numeric code.
 */
#include "ModbusFrame.h"

#include <cstring>

#include "devplugin.h"

namespace corvel::plugin {

int EncodeRequest(const ModbusRequest& request, uint8_t* out) {
  const bool multiple = !request.data.empty();
  // The MBAP length counts unit, function, address and quantity (6 bytes), plus the byte count and
  // data for a multiple write; e.g. 4 data bytes give 6 + 1 + 4 = 11.
  const int pduLength = multiple ? 6 + 1 + static_cast<int>(request.data.size()) : 6;
  out[0] = static_cast<uint8_t>(request.transaction);
  out[1] = static_cast<uint8_t>(request.transaction >> 8);
  out[2] = 0;
  out[3] = 0;
  WriteBigEndian16(out + 4, static_cast<uint16_t>(pduLength));
  out[6] = request.unit;
  out[7] = request.function;
  WriteBigEndian16(out + 8, request.address);
  WriteBigEndian16(out + 10, request.quantity);
  if (!multiple) return kFixedRequestLength;
  out[12] = static_cast<uint8_t>(request.data.size());
  std::memcpy(out + 13, request.data.data(), request.data.size());
  return kFixedRequestLength + 1 + static_cast<int>(request.data.size());
}

int CheckResponse(std::span<const uint8_t> q, std::span<const uint8_t> r, std::span<const uint8_t>& payload) {
  // At least 9 bytes are needed because an exception reply's code sits at offset 8.
  if (r.size() <= 8 || q.size() < kFixedRequestLength) return DEV_EIO_RESPONSE_BAD;
  // The protocol's high byte is not compared (devices in the field send junk there).
  if (r[0] != q[0] || r[1] != q[1] || r[3] != q[3] || r[6] != q[6]) return DEV_EIO_RESPONSE_BAD;
  // The length field counts the bytes from offset 6 on, so a 11-byte response must declare 5.
  if (ReadBigEndian16(r.data() + kMbapLengthField) + 6u != r.size()) return DEV_EIO_RESPONSE_BAD;
  if (r[7] == q[7]) {
    payload = r.subspan(8);
    return DEV_OK;
  }
  // An exception reply echoes the function with 0x80 set; exception 2 returns 1002.
  if (r[7] == (q[7] | kExceptionBit)) return 1000 + r[8];
  return DEV_EIO_RESPONSE_BAD;
}

}  // namespace corvel::plugin
