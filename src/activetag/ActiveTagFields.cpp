/*
 * Reads, for each framing kind, the routing fields of a framed active-tag message, and decides
 * which type codes mean a device reached through the gateway. Both functions only read the bytes
 * they are given and keep no state.
 */
#include "activetag/ActiveTagFields.h"

#include <cstring>

#include "base/WireBytes.h"

namespace {

constexpr size_t kFFHeaderOffset = 7;  // the plain header follows 0xFF, u16 length and four bytes
constexpr size_t kPlainMacOffset = 8;
constexpr size_t kDacMacOffset = 14;
constexpr size_t kDacTypeWordOffset = 4;

}  // namespace

bool ReadActiveTagRouting(const ActiveTagMessage& message, int kind, ActiveTagRouting& out) {
  switch (kind) {
    case kFramingPlain:
    case kFramingFF: {
      // One branch serves both framings because the 0xFF framing carries the plain header 7 bytes
      // in: there the type code is byte 7 and the MAC bytes 15 to 20, so the length check asks for
      // 21 bytes instead of 14.
      const size_t header = kind == kFramingFF ? kFFHeaderOffset : 0;
      if (message.size() < header + kPlainMacOffset + 6) return false;
      out.typeCode = message[header] & 0x7F;
      out.msgType = message[header + 1];
      std::memcpy(out.mac, message.data() + header + kPlainMacOffset, 6);
      out.protocolWord = kind == kFramingFF ? 0x10100 : 0x10000;
      return true;
    }
    case kFramingDac:
    case kFramingDacV4:
      // Only the message-type offset is checked: the MAC at bytes 14 to 19 and the type word at
      // bytes 4 and 5 lie before it, so 21 bytes cover all three.
      if (message.size() < kDacMsgTypeOffset + 1) return false;
      out.typeCode = 0;
      out.msgType = message[kDacMsgTypeOffset];
      std::memcpy(out.mac, message.data() + kDacMacOffset, 6);
      // Type word 0x0102 gives 0x10200, and 0x0104 gives 0x10400.
      out.protocolWord = static_cast<uint32_t>(ReadU16LE(message.data() + kDacTypeWordOffset)) << 8;
      return true;
    default:
      return false;
  }
}

bool NeedsGatewaySlave(int kind, uint8_t typeCode) {
  constexpr uint8_t kFirstDirectTypeCode = 1;
  constexpr uint8_t kLastDirectTypeCode = 7;
  constexpr uint8_t kDirectFFTypeCode = 0x15;
  switch (kind) {
    case kFramingPlain:
      // Only codes 1 to 7 are answered directly; 0 and every code from 8 up need the gateway.
      return typeCode < kFirstDirectTypeCode || typeCode > kLastDirectTypeCode;
    case kFramingFF:
      return typeCode != kDirectFFTypeCode;
    default:
      return true;
  }
}
