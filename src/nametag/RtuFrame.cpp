/*
 * Builds, checks and parses the frames of the name-tag protocol. HEADER reads and writes the
 * 12-byte header at fixed little-endian offsets, BuildFrame fills it around a payload and appends
 * the CRC, and IsWellFormedFrame checks a received layout against its length field. CByteReader
 * walks a payload with bounds checks and a failure flag that stays set, while CByteWriter appends
 * fields in the same layouts, so message classes parse and build payloads field by field. One
 * atomic sequence counter is shared by all threads, and wire times convert to FILETIME after a
 * bias shift.
 */
#include "RtuFrame.h"

#include <atomic>
#include <cstring>

#include "base/Log.h"
#include "base/SharedDefs.h"
#include "base/WireBytes.h"
#include "platform/TimeUtil.h"

namespace RTU_PROTOCOL {

namespace {

struct FunctionRow {
  uint16_t code;
  const char* name;
};

// Searched linearly; a code missing here gets an empty name and counts as unknown.
constexpr FunctionRow kFunctionTable[] = {
    {FC_DEVICE_INFO, "'Device Info(0)'"},
    {FC_HEARTBEAT, "'Heartbeat(1)'"},
    {FC_UPDATE_HEARTBEAT, "'Update Heartbeat(2)'"},
    {FC_DEVICE_INFO_TZ, "'Device Info with Timezone(1000)'"},
    {FC_WRONG_BUFFER_SIZE, "'Wrong Buffer Size(9998)'"},
    {FC_NOT_SUPPORTED, "'Non-supported Function(9999)'"},
    {FC_ACK, "'Ack(10000)'"},
    {FC_ADD_NAME_TAG, "'Add Tag(10001)'"},
    {FC_DEL_NAME_TAG, "'Delete Tag(10002)'"},
    {FC_UPDATE_NAME_TAG, "'Update Tag(10003)'"},
    {FC_UPDATE_NAME_TAG_VALUE, "'Update Tag Value(10004)'"},
    {FC_WRITE_NAME_TAG, "'Write Tag(10005)'"},
    {FC_DEL_ALL_TAGS, "'Delete All Tags(10006)'"},
    {FC_ADD_TAG, "'Add Tag(11001)'"},
    {FC_GET_SLOT_NAME, "'Get Slot Name(11002)'"},
    {FC_GET_TAG_NAME, "'Get Tag Name(11003)'"},
    {FC_START_UPDATING, "'Start Updating(11004)'"},
    {FC_UPDATE_TAG, "'Update Tag(11005)'"},
    {FC_WRITE_TAG_VALUE, "'Write Tag Value(11006)'"},
    {FC_GET_TAG_VALUE, "'Get Tag Value(11007)'"},
    {FC_UPDATE_TAG_CHANNEL_TYPE, "'Update Tag Channel Type(11008)'"},
};

// Shared by every thread; NextSequence advances it with compare-and-swap, so two callers never
// both move on from the same value.
std::atomic<uint16_t> gSequence{0};

uint16_t ReadU16(const uint8_t* p) { return ReadU16LE(p); }
uint32_t ReadU32(const uint8_t* p) { return ReadU32LE(p); }
// Low byte first, matching ReadU16LE.
void WriteU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v & 0xFF);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// A date counts as valid when the platform can turn it into a FILETIME; the converted value is
// discarded.
bool IsValidDate(const SYSTEMTIME& t) {
  FILETIME ft;
  return platform::SystemTimeToFileTime(t, ft);
}

}  // namespace

HEADER HEADER::MakeNew() {
  HEADER h;
  // The other fields keep their defaults: the magic, version 0x0200, and zero length and function
  // until BuildFrame sets them.
  h.sequence = NextSequence();
  return h;
}

HEADER HEADER::FromFrame(const uint8_t* frame) {
  HEADER h;
  // The magic is copied as it stands, not checked; IsWellFormedFrame does that.
  std::memcpy(h.magic, frame, 4);
  h.version = ReadU16(frame + 4);
  h.length = ReadU16(frame + 6);
  h.sequence = ReadU16(frame + 8);
  h.function = ReadU16(frame + 10);
  return h;
}

void HEADER::WriteTo(uint8_t* out) const {
  std::memcpy(out, magic, 4);
  WriteU16(out + 4, version);
  WriteU16(out + 6, length);
  WriteU16(out + 8, sequence);
  WriteU16(out + 10, function);
}

uint16_t NextSequence() {
  uint16_t cur = gSequence.load();
  uint16_t next;
  do {
    // Example: from 10000 the next is 10001; from 10001 it wraps to 0 + 1 = 1, so 0 is never
    // returned. A failed exchange reloads cur and the step repeats.
    next = static_cast<uint16_t>((cur > 10000 ? 0 : cur) + 1);
  } while (!gSequence.compare_exchange_weak(cur, next));
  return next;
}

void ComputeFrameCrc(uint8_t* frame, size_t size) {
  if (size < kCrcSize) return;
  // The count is narrowed to a byte: for a 300-byte frame the CRC covers 298 mod 256 = 42 bytes.
  const uint16_t crc = Crc16(frame, static_cast<uint8_t>(size - kCrcSize));
  frame[size - 2] = static_cast<uint8_t>(crc & 0xFF);
  frame[size - 1] = static_cast<uint8_t>(crc >> 8);
}

bool CheckFrameCrc(const uint8_t* frame, size_t size) {
  if (size < kCrcSize) return false;
  const uint16_t crc = Crc16(frame, static_cast<uint8_t>(size - kCrcSize));
  // The stored CRC is compared low byte first; a frame under 2 bytes fails.
  return frame[size - 2] == (crc & 0xFF) && frame[size - 1] == (crc >> 8);
}

std::string GetFunctionName(uint16_t code) {
  for (const auto& row : kFunctionTable)
    if (row.code == code) return row.name;
  ShowLog("[Error][GetFunctionName] fail", 1);
  return std::string();
}

bool IsKnownFunction(uint16_t code) {
  // The error and acknowledgement codes are in the table only for their names; they are not
  // messages or requests.
  if (code == FC_WRONG_BUFFER_SIZE || code == FC_NOT_SUPPORTED || code == FC_ACK) return false;
  for (const auto& row : kFunctionTable)
    if (row.code == code) return true;
  return false;
}

bool IsWellFormedFrame(const uint8_t* frame, size_t size) {
  // The size is checked before the magic, so the memcmp and the length read stay inside the frame.
  if (frame == nullptr || size < static_cast<size_t>(kMinFrameSize)) return false;
  if (std::memcmp(frame, "DAC?", 4) != 0) return false;
  const uint16_t length = ReadU16(frame + 6);
  // Example: a 4-byte payload gives length field 10 and an 18-byte frame; any other size is
  // refused.
  return length >= kLengthFieldBase && static_cast<size_t>(length) + 8 == size;
}

std::vector<uint8_t> BuildFrame(HEADER header, uint16_t function, const uint8_t* payload, size_t count) {
  // Sized for header, payload and CRC: count 4 gives 18 bytes, and count 0 gives a 14-byte frame
  // of header and CRC only.
  std::vector<uint8_t> frame(count + kMinFrameSize);
  // Overwrites the passed header's length and function, so a header read from a received frame can
  // be reused for a reply.
  header.length = static_cast<uint16_t>(count + kLengthFieldBase);
  header.function = function;
  header.WriteTo(frame.data());
  if (count > 0) std::memcpy(frame.data() + kHeaderSize, payload, count);
  ComputeFrameCrc(frame.data(), frame.size());
  return frame;
}

// ---------------------------------------------------------------------------
// CByteReader

bool CByteReader::Need(size_t count) {
  // Once a read has failed m_ok stays false and every later read fails too, so a caller can chain
  // reads and test once.
  if (!m_ok || static_cast<size_t>(m_end - m_pos) < count) {
    m_ok = false;
    return false;
  }
  return true;
}

bool CByteReader::U8(uint8_t& out) {
  if (!Need(1)) return false;
  out = *m_pos++;
  return true;
}

bool CByteReader::U16(uint16_t& out) {
  if (!Need(2)) return false;
  out = ReadU16(m_pos);
  m_pos += 2;
  return true;
}

bool CByteReader::U32(uint32_t& out) {
  if (!Need(4)) return false;
  out = ReadU32(m_pos);
  m_pos += 4;
  return true;
}

bool CByteReader::I32(int32_t& out) {
  uint32_t v;
  if (!U32(v)) return false;
  out = static_cast<int32_t>(v);
  return true;
}

bool CByteReader::F32(float& out) {
  uint32_t v;
  if (!U32(v)) return false;
  std::memcpy(&out, &v, sizeof out);
  return true;
}

bool CByteReader::Bytes(uint8_t* out, size_t count) {
  if (!Need(count)) return false;
  if (count > 0) std::memcpy(out, m_pos, count);
  m_pos += count;
  return true;
}

bool CByteReader::Skip(size_t count) {
  if (!Need(count)) return false;
  m_pos += count;
  return true;
}

bool CByteReader::Text(std::string& out) {
  const uint8_t* start = m_pos;
  uint8_t n;
  if (!U8(n)) return false;
  // On a short text the position goes back to the length byte, but the reader stays failed.
  if (!Need(n)) {
    m_pos = start;
    return false;
  }
  const char* text = reinterpret_cast<const char*>(m_pos);
  // strnlen stops at a zero byte, yet the position still moves past all n bytes: with n = 5 and
  // bytes 'a', 'b', 0, ... the text is "ab".
  out.assign(text, strnlen(text, n));
  m_pos += n;
  return true;
}

bool CByteReader::SkipText() {
  uint8_t n;
  return U8(n) && Skip(n);
}

bool CByteReader::SixByteTime(SYSTEMTIME& out) {
  uint8_t b[6];
  if (!Bytes(b, sizeof b)) return false;
  out = SYSTEMTIME{};
  // The year is one byte plus 1900, so 1900 through 2155.
  out.wYear = static_cast<uint16_t>(b[0] + 1900);
  out.wMonth = b[1];
  out.wDay = b[2];
  out.wHour = b[3];
  out.wMinute = b[4];
  out.wSecond = b[5];
  return true;
}

bool CByteReader::DeviceTime(SYSTEMTIME& out) {
  uint8_t b[kDeviceTimeSize];
  if (!Bytes(b, sizeof b)) return false;
  out = SYSTEMTIME{};
  // The last two of the nine bytes are read but not used.
  out.wYear = static_cast<uint16_t>(ReadU16(b) + 1900);
  out.wMonth = b[2];
  out.wDay = b[3];
  out.wHour = b[4];
  out.wMinute = b[5];
  out.wSecond = b[6];
  return true;
}

// ---------------------------------------------------------------------------
// CByteWriter

void CByteWriter::U16(uint16_t v) {
  m_bytes.push_back(static_cast<uint8_t>(v & 0xFF));
  m_bytes.push_back(static_cast<uint8_t>(v >> 8));
}

void CByteWriter::U32(uint32_t v) {
  for (int i = 0; i < 4; ++i) m_bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void CByteWriter::F32(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  U32(bits);
}

bool CByteWriter::Text(const std::string& text) {
  // The length byte holds 0 to 255, so a longer text is refused before anything is appended.
  if (text.size() > kMaxPrefixedText) return false;
  m_bytes.push_back(static_cast<uint8_t>(text.size()));
  m_bytes.insert(m_bytes.end(), text.begin(), text.end());
  return true;
}

void CByteWriter::SixByteTime(const SYSTEMTIME& t) {
  // The year is cut to one byte: 2024 becomes 124.
  U8(static_cast<uint8_t>(t.wYear - 1900));
  U8(static_cast<uint8_t>(t.wMonth));
  U8(static_cast<uint8_t>(t.wDay));
  U8(static_cast<uint8_t>(t.wHour));
  U8(static_cast<uint8_t>(t.wMinute));
  U8(static_cast<uint8_t>(t.wSecond));
}

void CByteWriter::DeviceTime(const SYSTEMTIME& t) {
  U16(static_cast<uint16_t>(t.wYear - 1900));
  U8(static_cast<uint8_t>(t.wMonth));
  U8(static_cast<uint8_t>(t.wDay));
  U8(static_cast<uint8_t>(t.wHour));
  U8(static_cast<uint8_t>(t.wMinute));
  U8(static_cast<uint8_t>(t.wSecond));
  // Two zero bytes complete the nine-byte layout.
  U16(0);
}

SYSTEMTIME WireTimeShift(const SYSTEMTIME& wire, int biasMinutes) {
  SYSTEMTIME t = wire;
  // An invalid date or a zero bias returns the time unchanged.
  if (IsValidDate(t) && biasMinutes != 0) AddMinutesToSystemTime(t, biasMinutes);
  return t;
}

FILETIME WireTimeToUtc(const SYSTEMTIME& wire, int biasMinutes) {
  FILETIME ft{};
  const SYSTEMTIME t = WireTimeShift(wire, biasMinutes);
  // A failed conversion leaves a zero FILETIME.
  if (!platform::SystemTimeToFileTime(t, ft)) ft = FILETIME{};
  return ft;
}

}  // namespace RTU_PROTOCOL
