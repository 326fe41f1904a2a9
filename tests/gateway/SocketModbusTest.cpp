// The gateway's request parser: which requests are forwarded, how long they
// are and how long their answers will be, and which reply a refused one gets.

#include <gtest/gtest.h>

#include "gateway/GatewayDefs.h"
#include "gateway/SocketModbus.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a Modbus/TCP frame with protocol id 0 and a big-endian length field that counts the unit
// id and function code as well as the data. For example, four data bytes give n = 6 and a 12-byte
// frame.
Bytes Frame(uint8_t function, const Bytes& data, uint8_t unit = 0x11, uint16_t transaction = 0xA1B2) {
  const size_t n = data.size() + 2;
  Bytes frame = {static_cast<uint8_t>(transaction >> 8), static_cast<uint8_t>(transaction), 0,    0,
                 static_cast<uint8_t>(n >> 8),           static_cast<uint8_t>(n),           unit, function};
  frame.insert(frame.end(), data.begin(), data.end());
  return frame;
}

// Every read starts at address 0x0010 and carries four data bytes, so its frame is always 12 bytes
// long.
Bytes Read(uint8_t function, uint16_t quantity) {
  return Frame(function, {0x00, 0x10, static_cast<uint8_t>(quantity >> 8), static_cast<uint8_t>(quantity)});
}

// The byte count is passed apart from dataBytes so that a test can build a frame whose count
// disagrees with the bytes that follow. MultipleWrite(16, 2, 4, 4) gives 6 + 2 + 5 + 4 = 17 bytes.
Bytes MultipleWrite(uint8_t function, uint16_t quantity, uint8_t byteCount, size_t dataBytes) {
  Bytes data = {0x00, 0x20, static_cast<uint8_t>(quantity >> 8), static_cast<uint8_t>(quantity), byteCount};
  data.insert(data.end(), dataBytes, 0x5A);
  return Frame(function, data);
}

// requestLength and responseLength are checked only for accepted cases, and exceptionCode only for
// refused ones.
struct ParseCase {
  const char* name;
  Bytes frame;
  bool accepted;
  int requestLength;   // when accepted
  int responseLength;  // when accepted
  int exceptionCode;   // when refused
};

// Answer lengths are 6 (MBAP) + unit + function + byte count + data. Ten coils need 2 bytes, so
// 11. 2000 inputs need 250 bytes, so 259, and 2001 would need 251, so they are refused with code
// 3. Ten registers give 29, and 125 give 259. Codes raised by 100 follow the rules of their
// standard code. Single writes and diagnostics echo 12 bytes, and multiple writes answer with 12.
TEST(SocketModbusTest, LengthRulesOfEveryFunctionCodeStandardAndRaised) {
  const ParseCase cases[] = {
      {"read coils 10", Read(1, 10), true, 12, 11, 0},
      {"read discrete inputs 2000", Read(2, 2000), true, 12, 259, 0},
      {"read coils 2001 cannot fit", Read(1, 2001), false, 0, 0, 3},
      {"read holding 10", Read(3, 10), true, 12, 29, 0},
      {"read holding raised 103", Read(103, 10), true, 12, 29, 0},
      {"read input 125 fits", Read(4, 125), true, 12, 259, 0},
      {"read input raised 104, 124", Read(104, 124), true, 12, 257, 0},
      {"read holding 126 cannot fit", Read(3, 126), false, 0, 0, 3},
      {"raised read of 200 registers", Read(103, 200), false, 0, 0, 3},
      {"write coil", Frame(5, {0, 1, 0xFF, 0}), true, 12, 12, 0},
      {"write register raised 106", Frame(106, {0, 1, 0x12, 0x34}), true, 12, 12, 0},
      {"diagnostics", Frame(8, {0, 0, 0xAB, 0xCD}), true, 12, 12, 0},
      {"write registers 2", MultipleWrite(16, 2, 4, 4), true, 17, 12, 0},
      {"write registers raised 116", MultipleWrite(116, 2, 4, 4), true, 17, 12, 0},
      {"write coils 10", MultipleWrite(15, 10, 2, 2), true, 15, 12, 0},
      {"read exception status 7", Frame(7, {}), false, 0, 0, 4},
      {"raised 107", Frame(107, {}), false, 0, 0, 4},
      {"code 0", Frame(0, {0, 0, 0, 1}), false, 0, 0, 4},
      {"code 17", Frame(17, {}), false, 0, 0, 4},
      {"raised 117", Frame(117, {0, 0, 0, 1}), false, 0, 0, 4},
      {"code with the exception bit", Frame(0x83, {0, 0, 0, 1}), false, 0, 0, 4},
  };
  // Each case gets a fresh parser so that no field is left over from an earlier case. Transaction,
  // unit and function code are expected to be stored even when the request is refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CSocketModbus parser;
    EXPECT_EQ(parser.ParseRequest(c.frame.data(), c.frame.size()), c.accepted);
    EXPECT_EQ(parser.m_nTransactionID, 0xA1B2);
    EXPECT_EQ(parser.m_nUnitID, 0x11);
    EXPECT_EQ(parser.m_nFunctionCode, c.frame[7]);
    if (c.accepted) {
      EXPECT_EQ(parser.m_nRequestLength, c.requestLength);
      EXPECT_EQ(parser.m_nResponseLength, c.responseLength);
      // An accepted request must span the whole frame, so its length can be used to take exactly
      // one request off the stream.
      EXPECT_EQ(static_cast<size_t>(parser.m_nRequestLength), c.frame.size());
    } else {
      EXPECT_EQ(parser.m_nExceptionCode, c.exceptionCode);
    }
  }
}

// Frames whose bytes disagree with their own length field are refused
// before anything is read past their end.
TEST(SocketModbusTest, FramesThatDisagreeWithTheirLengthFieldAreRefused) {
  // This 14-byte read agrees with its own length field (6 + 8), but a read has a fixed length of
  // 12 bytes, so it is still refused.
  Bytes longRead = Read(3, 2);
  longRead[5] = 8;  // says 8 bytes follow the length field
  longRead.insert(longRead.end(), {0, 0});
  // The frame is cut to 10 bytes and its length field is lowered to match, so only the read's own
  // length rule can refuse it.
  Bytes shortRead = Read(3, 2);
  shortRead.resize(10);
  shortRead[5] = 4;
  Bytes countTooBig = MultipleWrite(16, 2, 40, 4);  // byte count 40, 4 bytes there
  Bytes countTooSmall = MultipleWrite(16, 2, 2, 4);
  Bytes noByteCount = Frame(16, {0x00, 0x20, 0x00, 0x02});
  // The length field is 1 and covers the unit id alone, so there is no function code.
  Bytes unitOnly = {0, 1, 0, 0, 0, 1, 0x11};
  Bytes headerOnly = {0, 1, 0, 0, 0, 0};
  Bytes lengthFieldLies = Read(3, 2);
  // The field claims 200 bytes while only 6 follow it; the parser must refuse the frame without
  // reading past the buffer.
  lengthFieldLies[5] = 200;
  const struct {
    const char* name;
    Bytes frame;
  } cases[] = {
      {"fixed-length request longer than 12 bytes", longRead},
      {"read cut short", shortRead},
      {"byte count beyond the frame", countTooBig},
      {"byte count short of the frame", countTooSmall},
      {"multiple write without byte count", noByteCount},
      {"unit id only", unitOnly},
      {"MBAP header only", headerOnly},
      {"length field larger than the frame", lengthFieldLies},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CSocketModbus parser;
    EXPECT_FALSE(parser.ParseRequest(c.frame.data(), c.frame.size()));
    // Every malformed frame gets the same exception code, and its request length stays 0.
    EXPECT_EQ(parser.m_nExceptionCode, gateway::kExceptionDeviceFailure);
    EXPECT_EQ(parser.m_nRequestLength, 0);
  }
}

// The good parse first fills the fields. The frame with protocol id 1 (bad[3] is its low byte)
// then must leave them as they were, not set them to 0x0102, 0x22 and 4.
TEST(SocketModbusTest, ProtocolIdOtherThanZeroStoresNothing) {
  CSocketModbus parser;
  Bytes good = Read(3, 1);
  ASSERT_TRUE(parser.ParseRequest(good.data(), good.size()));
  Bytes bad = Frame(4, {0, 0, 0, 1}, 0x22, 0x0102);
  bad[3] = 1;
  EXPECT_FALSE(parser.ParseRequest(bad.data(), bad.size()));
  EXPECT_EQ(parser.m_nTransactionID, 0xA1B2);
  EXPECT_EQ(parser.m_nUnitID, 0x11);
  EXPECT_EQ(parser.m_nFunctionCode, 3);
}

// The reply is transaction, protocol 0, length 3, unit, function code with 0x80 set, and the
// exception code. For example, 103 = 0x67 becomes 0xE7, and 3 becomes 0x83.
TEST(SocketModbusTest, ExceptionReplyCarriesTransactionUnitAndFlaggedCode) {
  uint8_t out[9];
  ASSERT_EQ(gateway::BuildExceptionReply(0x07, 103, 0xBEEF, 4, out), 9);
  EXPECT_EQ(Bytes(out, out + 9), (Bytes{0xBE, 0xEF, 0, 0, 0, 3, 0x07, 0xE7, 4}));
  gateway::BuildExceptionReply(0xFF, 3, 0x0001, 3, out);
  EXPECT_EQ(Bytes(out, out + 9), (Bytes{0x00, 0x01, 0, 0, 0, 3, 0xFF, 0x83, 3}));
}

}  // namespace
