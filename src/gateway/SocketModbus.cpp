#include "gateway/SocketModbus.h"

#include "gateway/GatewayDefs.h"

namespace {

using namespace gateway;

// How a request of a function code is laid out.
enum class Shape {
  kBitRead,       // address, quantity of bits: ((Q + 7) >> 3) + 9 bytes back
  kRegisterRead,  // address, quantity of registers: 2 Q + 9 bytes back
  kFixed,         // address and value (or sub-function and data): echoed, 12 bytes
  kMultipleWrite  // address, quantity, byte count B, B bytes: 12 bytes back
};

struct FunctionRule {
  uint8_t code;
  Shape shape;
};

// The standard codes the gateway forwards; any other is refused.
constexpr FunctionRule kFunctionRules[] = {
    {1, Shape::kBitRead},         // read coils
    {2, Shape::kBitRead},         // read discrete inputs
    {3, Shape::kRegisterRead},    // read holding registers
    {4, Shape::kRegisterRead},    // read input registers
    {5, Shape::kFixed},           // write single coil
    {6, Shape::kFixed},           // write single register
    {8, Shape::kFixed},           // diagnostics
    {15, Shape::kMultipleWrite},  // write multiple coils
    {16, Shape::kMultipleWrite},  // write multiple registers
};

constexpr int kRaisedCodeOffset = 100;
constexpr int kFixedRequestLength = 12;
constexpr int kWriteAnswerLength = 12;
constexpr int kMultipleWriteHeader = 13;  // up to and with the byte count

const FunctionRule* FindRule(int code) {
  if (code > kRaisedCodeOffset) code -= kRaisedCodeOffset;
  for (const FunctionRule& rule : kFunctionRules)
    if (rule.code == code) return &rule;
  return nullptr;
}

}  // namespace

bool CSocketModbus::ParseRequest(const uint8_t* frame, size_t length) {
  if (length < static_cast<size_t>(kMbapHeaderLength) || frame[2] != 0 || frame[3] != 0) return false;
  m_nTransactionID = ReadBe16(frame);
  m_nUnitID = length > static_cast<size_t>(kUnitIdOffset) ? frame[kUnitIdOffset] : 0;
  m_nFunctionCode = length > static_cast<size_t>(kFunctionOffset) ? frame[kFunctionOffset] : 0;
  m_nRequestLength = 0;
  m_nResponseLength = 0;
  m_nExceptionCode = kExceptionDeviceFailure;

  // The frame must be exactly what its own length field says, with at least
  // the unit id and the function code.
  const int n = ReadBe16(frame + kMbapLengthOffset);
  if (n < 2 || length != static_cast<size_t>(kMbapHeaderLength + n)) return false;

  const FunctionRule* rule = FindRule(m_nFunctionCode);
  if (rule == nullptr) return false;

  int requestLength = kFixedRequestLength;
  int responseLength = kWriteAnswerLength;
  if (rule->shape == Shape::kMultipleWrite) {
    if (length < static_cast<size_t>(kMultipleWriteHeader)) return false;
    requestLength = frame[kMultipleWriteHeader - 1] + kMultipleWriteHeader;
  } else if (rule->shape == Shape::kBitRead || rule->shape == Shape::kRegisterRead) {
    if (length < static_cast<size_t>(kFixedRequestLength)) return false;
    const int quantity = ReadBe16(frame + 10);
    const bool bits = rule->shape == Shape::kBitRead;
    if (quantity > (bits ? kMaxReadBits : kMaxReadRegisters)) {
      m_nExceptionCode = kExceptionIllegalDataValue;
      return false;
    }
    responseLength = bits ? ((quantity + 7) >> 3) + 9 : 2 * quantity + 9;
  }
  if (static_cast<size_t>(requestLength) != length) return false;
  m_nRequestLength = requestLength;
  m_nResponseLength = responseLength;
  m_nExceptionCode = 0;
  return true;
}
