#pragma once

// The Modbus/TCP request and response layout shared by every transport:
// request building and the checks every response must pass.

#include <cstddef>
#include <cstdint>
#include <span>

namespace corvel::plugin {

// Standard function codes; the old generation sends them raised by 100.
enum ModbusFunction : uint8_t {
  kFnReadCoils = 1,
  kFnReadDiscreteInputs = 2,
  kFnReadHoldingRegisters = 3,
  kFnReadInputRegisters = 4,
  kFnWriteSingleCoil = 5,
  kFnWriteSingleRegister = 6,
  kFnWriteMultipleCoils = 15,
  kFnWriteMultipleRegisters = 16,
};
constexpr uint8_t kRaisedCodeOffset = 100;
constexpr uint8_t kExceptionBit = 0x80;

constexpr int kMbapLength = 7;           // transaction, protocol, length, unit
constexpr int kMbapLengthField = 4;      // offset of the big-endian length
constexpr int kFixedRequestLength = 12;  // MBAP + function + address + count/value
constexpr int kFrameBufferSize = 512;    // request and response buffers

// Quantity limits of the standard.
constexpr int kMaxReadBits = 2000;
constexpr int kMaxReadRegisters = 125;
constexpr int kMaxWriteBits = 1968;
constexpr int kMaxWriteRegisters = 123;

constexpr uint16_t kCoilOn = 0xFF00;
constexpr uint16_t kCoilOff = 0x0000;

// One request (without prefix). For multiple writes data holds the N bytes
// after the byte count.
struct ModbusRequest {
  uint16_t transaction = 0;
  uint8_t unit = 1;
  uint8_t function = 0;
  uint16_t address = 0;   // as sent (0-based)
  uint16_t quantity = 0;  // count, or the value of a single write
  std::span<const uint8_t> data;
};

// Writes the request at out (which must hold at least 13 + data bytes) and
// returns its length.
int EncodeRequest(const ModbusRequest& request, uint8_t* out);

// Checks a response against the request it answers (both without prefix).
// On success returns 0 and sets payload to the bytes after the function
// code; otherwise the error code (exception n gives 1000 + n).
int CheckResponse(std::span<const uint8_t> request, std::span<const uint8_t> response,
                  std::span<const uint8_t>& payload);

inline uint16_t ReadBigEndian16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline void WriteBigEndian16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

}  // namespace corvel::plugin
