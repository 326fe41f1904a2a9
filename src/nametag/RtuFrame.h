#pragma once

// The frame of the name-tag protocol and what every message class shares:
// the 12-byte header, the CRC, the process-wide sequence counter, the
// function-code table, the bounds-checked payload reader and writer, and the
// two time layouts of the wire.
//
// Frame (little-endian): "DAC?", u16 version 0x0200, u16 length (payload
// + 6), u16 sequence, u16 function code, payload, CRC low byte first. The
// whole frame is length + 8 bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/Crc16.h"
#include "devtypes.h"

namespace RTU_PROTOCOL {

constexpr uint16_t kFrameVersion = 0x0200;
constexpr int kHeaderSize = 12;
constexpr int kCrcSize = 2;
constexpr int kMinFrameSize = kHeaderSize + kCrcSize;  // empty payload
constexpr int kLengthFieldBase = 6;                    // length field = payload + 6
constexpr int kMaxPrefixedText = 255;

// Function codes.
enum FunctionCode : uint16_t {
  FC_DEVICE_INFO = 0,
  FC_HEARTBEAT = 1,
  FC_UPDATE_HEARTBEAT = 2,
  FC_DEVICE_INFO_TZ = 1000,
  FC_WRONG_BUFFER_SIZE = 9998,
  FC_NOT_SUPPORTED = 9999,
  FC_ACK = 10000,
  FC_ADD_NAME_TAG = 10001,
  FC_DEL_NAME_TAG = 10002,
  FC_UPDATE_NAME_TAG = 10003,
  FC_UPDATE_NAME_TAG_VALUE = 10004,
  FC_WRITE_NAME_TAG = 10005,
  FC_DEL_ALL_TAGS = 10006,
  FC_ADD_TAG = 11001,
  FC_GET_SLOT_NAME = 11002,
  FC_GET_TAG_NAME = 11003,
  FC_START_UPDATING = 11004,
  FC_UPDATE_TAG = 11005,
  FC_WRITE_TAG_VALUE = 11006,
  FC_GET_TAG_VALUE = 11007,
  FC_UPDATE_TAG_CHANNEL_TYPE = 11008,
};

// Per-record and per-message status bytes of the acknowledgements.
enum StatusByte : uint8_t {
  STATUS_OK = 0,
  STATUS_128 = 0x80,
  STATUS_129 = 0x81,
  STATUS_130 = 0x82,
  STATUS_131 = 0x83,
};

// Value types of the wire (u16 in name-tag records, one byte in the slot tree).
enum WireValueType : uint16_t {
  WVT_BOOL = 1,
  WVT_WORD = 2,
  WVT_INTEGER = 3,
  WVT_DWORD = 4,
  WVT_FLOAT = 5,
  WVT_STRING = 6,
};

// The first 12 bytes of a frame.
struct HEADER {
  char magic[4] = {'D', 'A', 'C', '?'};
  uint16_t version = kFrameVersion;
  uint16_t length = 0;
  uint16_t sequence = 0;
  uint16_t function = 0;

  // A new header takes the next sequence number.
  static HEADER MakeNew();
  // The first 12 bytes of frame (which must hold them).
  static HEADER FromFrame(const uint8_t* frame);
  void WriteTo(uint8_t* out) const;
};

// The next number of the process-wide sequence counter: 1 .. 10001, then 1
// again. Any thread.
uint16_t NextSequence();

// CRC-16/MODBUS (base/Crc16.h) over the first `count` bytes. The count is
// one byte wide: the devices cover only (size - 2) mod 256 bytes of a longer
// frame, and the server builds and checks frames the same way.
inline uint16_t Crc16(const uint8_t* bytes, uint8_t count) { return Crc16Modbus(bytes, count); }
// Writes the CRC of frame[0 .. size-2) by that rule into the last two
// bytes, low byte first.
void ComputeFrameCrc(uint8_t* frame, size_t size);
bool CheckFrameCrc(const uint8_t* frame, size_t size);

// "'Heartbeat(1)'" and so on; "" (and an "[Error]" line) for a code not in
// the table.
std::string GetFunctionName(uint16_t code);
// The code names a message or request of the table (not 9998/9999/10000).
bool IsKnownFunction(uint16_t code);

// Checks the frame's own layout: at least 14 bytes, the magic, the length
// field at least 6 and equal to size - 8. The CRC is the framing layer's.
bool IsWellFormedFrame(const uint8_t* frame, size_t size);

// Builds a whole frame: header (length field set), payload, CRC.
std::vector<uint8_t> BuildFrame(HEADER header, uint16_t function, const uint8_t* payload, size_t count);

// Six-byte time: year - 1900, month, day, hour, minute, second.
// DeviceTime (9 bytes): u16 year - 1900, month, day, hour, minute, second,
// two bytes ignored.
constexpr int kSixByteTimeSize = 6;
constexpr int kDeviceTimeSize = 9;

// Reads payload fields in order and never past its end: a read that would
// run past the end fails, leaves its output untouched and makes ok() false
// for good.
class CByteReader {
 public:
  CByteReader(const uint8_t* begin, const uint8_t* end) : m_pos(begin), m_end(end) {}
  bool ok() const { return m_ok; }
  size_t remaining() const { return m_ok ? static_cast<size_t>(m_end - m_pos) : 0; }
  const uint8_t* position() const { return m_pos; }

  bool U8(uint8_t& out);
  bool U16(uint16_t& out);
  bool U32(uint32_t& out);
  bool I32(int32_t& out);
  bool F32(float& out);
  bool Bytes(uint8_t* out, size_t count);
  bool Skip(size_t count);
  // Length byte n, then n bytes; a zero byte inside ends the text.
  bool Text(std::string& out);
  bool SkipText();
  bool SixByteTime(SYSTEMTIME& out);
  bool DeviceTime(SYSTEMTIME& out);

 private:
  bool Need(size_t count);
  const uint8_t* m_pos;
  const uint8_t* m_end;
  bool m_ok = true;
};

// Appends little-endian fields to a payload.
class CByteWriter {
 public:
  void U8(uint8_t v) { m_bytes.push_back(v); }
  void U16(uint16_t v);
  void U32(uint32_t v);
  void F32(float v);
  // At most 255 bytes: a longer text is refused (false, nothing written).
  bool Text(const std::string& text);
  void SixByteTime(const SYSTEMTIME& t);
  void DeviceTime(const SYSTEMTIME& t);
  std::vector<uint8_t>& bytes() { return m_bytes; }

 private:
  std::vector<uint8_t> m_bytes;
};

// A wire time plus bias minutes (UTC = local + bias) as a FILETIME; a zero
// FILETIME when the time is not a valid date.
FILETIME WireTimeToUtc(const SYSTEMTIME& wire, int biasMinutes);
// The same as a SYSTEMTIME (unchanged when it is not a valid date).
SYSTEMTIME WireTimeShift(const SYSTEMTIME& wire, int biasMinutes);

}  // namespace RTU_PROTOCOL
