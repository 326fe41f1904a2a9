/*
 * Unit tests for the active-tag decoders: ParseWorkHeader on its three message forms,
 * ParseTagSetting on status payloads, the DEV_OPCSLOTPARDO slot table, the
 * DEV_OPCSLOTPARDO_ALIASNAME text table, and the debug dumps. Payloads are built byte by byte with
 * little-endian helpers and wrapped by WorkOver, so the body decoders are tested without a header.
 * Many tests first parse a good input, then feed a bad one, and check both the 0 return and that
 * the state decoded earlier survives.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ActiveTagFakes.h"
#include "base/Globals.h"
#include "activetag/SlotPardo.h"
#include "activetag/TagOpcWork.h"
#include "activetag/TagSetting.h"

using namespace corvel_test;
using Bytes = std::vector<uint8_t>;

namespace {

void AppendU16(Bytes& b, uint16_t v) {
  // Little-endian, low byte first: 0x1234 appends 34 then 12.
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

void AppendU32(Bytes& b, uint32_t v) {
  // Same low-byte-first order over four bytes.
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A work record pointing at a payload, as ParseWorkHeader leaves it.
TAG_OPC_WORK WorkOver(const Bytes& payload, int version) {
  TAG_OPC_WORK work;
  // Only the version and payload are set; every other field keeps its default-constructed value.
  work.VexoType = version;
  work.pPayload = payload.data();
  work.nPayloadLen = payload.size();
  return work;
}

// ---- Header ----

// A plain body with every header field distinct, and a 5-byte payload.
Bytes PlainBody() {
  // Fields in the order the decoder reads them: two leading bytes (the second becomes MsgType),
  // SubType, address, MAC, year, month to second, and milliseconds. That is 2+2+4+6+2+5+2 = 23
  // bytes, so the payload starts at offset 23.
  Bytes m = {0x83, 4};
  AppendU16(m, 0x1234);                                     // SubType
  m.insert(m.end(), {10, 0, 0, 9});                         // source address
  m.insert(m.end(), {0x00, 0x0D, 0xE0, 0xAA, 0xBB, 0xCC});  // MAC
  AppendU16(m, 2023);
  m.insert(m.end(), {12, 31, 23, 59, 58});
  AppendU16(m, 999);
  m.insert(m.end(), {1, 2, 3, 4, 5});
  return m;
}

void ExpectPlainHeader(const TAG_OPC_WORK& w, const uint8_t* payload) {
  EXPECT_EQ(w.MsgType, 4);
  EXPECT_EQ(w.SubType, 0x1234);
  const uint8_t address[4] = {10, 0, 0, 9};
  // The address is compared as raw bytes in message order, so the test does not depend on how
  // dwSrcIP packs them.
  EXPECT_EQ(std::memcmp(&w.dwSrcIP, address, 4), 0);
  const uint8_t mac[6] = {0x00, 0x0D, 0xE0, 0xAA, 0xBB, 0xCC};
  EXPECT_EQ(std::memcmp(w.szSrcMAC, mac, 6), 0);
  EXPECT_EQ(w.Date_Time.Year, 2023);
  EXPECT_EQ(w.Date_Time.Month, 12);
  EXPECT_EQ(w.Date_Time.Day, 31);
  EXPECT_EQ(w.Date_Time.Hour, 23);
  EXPECT_EQ(w.Date_Time.Minute, 59);
  EXPECT_EQ(w.Date_Time.Second, 58);
  EXPECT_EQ(w.Date_Time.Milliseconds, 999);
  EXPECT_EQ(w.pPayload, payload);
  EXPECT_EQ(w.nPayloadLen, 5u);
}

TEST(ParseWorkHeaderTest, FFFramingDecodesTheSameHeaderAsThePlainBodyAfterItsPrefix) {
  const Bytes plain = PlainBody();
  TAG_OPC_WORK w0;
  ASSERT_EQ(ParseWorkHeader(&w0, 0, plain.data(), plain.size()), 1);
  EXPECT_EQ(w0.VexoType, 0);
  ExpectPlainHeader(w0, plain.data() + 23);

  // A 7-byte prefix with a 16-bit length at offset 1 holding the body size plus 4. The body's
  // payload then sits at 7 + 23 = 30.
  Bytes ff = {0xFF, 0, 0, 0x11, 0x22, 0x33, 0x44};
  PutU16(ff, 1, static_cast<uint16_t>(plain.size() + 4));
  ff.insert(ff.end(), plain.begin(), plain.end());
  TAG_OPC_WORK w1;
  ASSERT_EQ(ParseWorkHeader(&w1, 1, ff.data(), ff.size()), 1);
  EXPECT_EQ(w1.VexoType, 1);
  ExpectPlainHeader(w1, ff.data() + 30);
}

TEST(ParseWorkHeaderTest, DacHeaderFieldsOfBothVersions) {
  for (uint16_t typeWord : {uint16_t{0x0102}, uint16_t{0x0104}}) {
    Bytes m = MakeDac(typeWord, 0x9536, 3, {7, 8, 9});
    // Bytes 10 to 13 are overwritten with a distinct address, to show exactly where it is read
    // from.
    m[10] = 172;
    m[11] = 16;
    m[12] = 0;
    m[13] = 1;
    const int version = typeWord == 0x0102 ? 2 : 4;
    TAG_OPC_WORK w;
    ASSERT_EQ(ParseWorkHeader(&w, version, m.data(), m.size()), 1);
    EXPECT_EQ(w.VexoType, version);
    EXPECT_EQ(w.MsgType, 3);
    // SubType 60 and the date below come from the fixed fields MakeDac writes, not from anything
    // set here.
    EXPECT_EQ(w.SubType, 60);
    const uint8_t address[4] = {172, 16, 0, 1};
    EXPECT_EQ(std::memcmp(&w.dwSrcIP, address, 4), 0);
    const uint8_t mac[6] = {0x00, 0x0D, 0xE0, 0x12, 0x34, 0x56};
    EXPECT_EQ(std::memcmp(w.szSrcMAC, mac, 6), 0);
    EXPECT_EQ(w.Date_Time.Year, 2024);
    EXPECT_EQ(w.Date_Time.Month, 5);
    EXPECT_EQ(w.Date_Time.Day, 17);
    EXPECT_EQ(w.Date_Time.Hour, 13);
    EXPECT_EQ(w.Date_Time.Minute, 45);
    EXPECT_EQ(w.Date_Time.Second, 30);
    EXPECT_EQ(w.Date_Time.Milliseconds, 250);
    EXPECT_EQ(w.pPayload, m.data() + 32);
    EXPECT_EQ(w.nPayloadLen, 4u);  // three payload bytes and the sum byte
  }
}

// With message type 2 the parse still returns 1 and fills MsgType and the MAC. The preset
// sentinels show that payload, SubType and time are not written.
TEST(ParseWorkHeaderTest, DacHeartbeatLeavesPayloadSubTypeAndTimeAsTheCallerSetThem) {
  const Bytes m = MakeDac(0x0102, 0x0777, 2);
  const uint8_t marker = 0;
  TAG_OPC_WORK w;
  w.pPayload = &marker;
  w.nPayloadLen = 99;
  w.SubType = 77;
  w.Date_Time.Year = 1999;
  w.Date_Time.Milliseconds = 5;
  ASSERT_EQ(ParseWorkHeader(&w, 2, m.data(), m.size()), 1);
  EXPECT_EQ(w.MsgType, 2);
  EXPECT_EQ(w.szSrcMAC[5], 0x56);
  EXPECT_EQ(w.pPayload, &marker);
  EXPECT_EQ(w.nPayloadLen, 99u);
  EXPECT_EQ(w.SubType, 77);
  EXPECT_EQ(w.Date_Time.Year, 1999);
  EXPECT_EQ(w.Date_Time.Milliseconds, 5);
}

TEST(ParseWorkHeaderTest, MessagesShorterThanTheirHeaderAndOtherVersionsAreRefusedUntouched) {
  struct Case {
    int version;
    Bytes message;
  };
  // Each input is cut short of its form's minimum: the plain body to 22 bytes (header 23), the FF
  // prefix to 29 (payload at 30), a DAC message to 31 (payload at 32), and a heartbeat to 20.
  // Versions 3 and 5 are refused whatever their length.
  Bytes dacShort = MakeDac(0x0102, 1, 4);
  dacShort.resize(31);
  Bytes heartbeatShort = MakeDac(0x0102, 1, 2);
  heartbeatShort.resize(20);
  Bytes plain = PlainBody();
  const std::vector<Case> cases = {
      {0, Bytes(plain.begin(), plain.begin() + 22)},
      {1, Bytes(29, 0xFF)},
      {2, dacShort},
      {4, dacShort},
      {2, heartbeatShort},
      {3, MakeDac(0x0102, 1, 4, Bytes(8))},
      {5, MakeDac(0x0102, 1, 4, Bytes(8))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + "/" + std::to_string(c.message.size()));
    TAG_OPC_WORK w;
    // The preset 9s show that a refused parse writes nothing before failing.
    w.VexoType = 9;
    w.MsgType = 9;
    EXPECT_EQ(ParseWorkHeader(&w, c.version, c.message.data(), c.message.size()), 0);
    EXPECT_EQ(w.VexoType, 9);
    EXPECT_EQ(w.MsgType, 9);
    EXPECT_EQ(w.pPayload, nullptr);
  }
}

// ---- Status payload ----

Bytes StatusPayload(uint8_t slot, const Bytes& changed, const Bytes& digital, const std::vector<uint32_t>& values,
                    const Bytes& types) {
  // Status payload layout: slot index, value count, change bitmap, digital bitmap, the values as
  // 32-bit little-endian, then one type byte per channel.
  Bytes p = {slot, static_cast<uint8_t>(values.size())};
  p.insert(p.end(), changed.begin(), changed.end());
  p.insert(p.end(), digital.begin(), digital.end());
  for (uint32_t v : values) AppendU32(p, v);
  p.insert(p.end(), types.begin(), types.end());
  return p;
}

TEST(ParseTagSettingTest, BitmapLengthFollowsVersionAndChannelCount) {
  struct Case {
    int version;
    int channels;
    int length;
  };
  // Version 4 uses ceil(channels / 8) bytes, so 17 channels take 3 and 0 take none. Version 2 uses
  // 6 bytes up to 48 channels and 8 above, even for 0.
  for (const Case& c : {Case{4, 12, 2}, Case{4, 16, 2}, Case{4, 17, 3}, Case{4, 0, 0}, Case{4, 1, 1}, Case{2, 48, 6},
                        Case{2, 49, 8}, Case{2, 0, 6}, Case{2, 64, 8}}) {
    SCOPED_TRACE(std::to_string(c.version) + "/" + std::to_string(c.channels));
    EXPECT_EQ(StatusBitmapLength(c.version, c.channels), c.length);
    // The digital bitmap starts right after a change bitmap of that length.
    const size_t L = static_cast<size_t>(c.length);
    Bytes changed(L, 0), digital(L, 0);
    if (L > 0) {
      // The last change bit and the first digital bit are set. A wrong length would read the
      // digital map from the wrong offset, and these bits would land elsewhere.
      changed[L - 1] = 0x80;
      digital[0] = 0x01;
    }
    // Only version 4 payloads carry channel types.
    const Bytes types = c.version == 4 ? Bytes(static_cast<size_t>(c.channels), 1) : Bytes{};
    const Bytes payload = StatusPayload(0, changed, digital, {}, types);
    const TAG_OPC_WORK work = WorkOver(payload, c.version);
    QUILLON_TAG_SETTING s;
    ASSERT_EQ(ParseTagSetting(&s, &work, c.channels), 1);
    EXPECT_EQ(s.GetBitmapLength(), L);
    const int lastBit = static_cast<int>(8 * L) - 1;
    EXPECT_EQ(s.IsChannelChanged(lastBit) != 0, L > 0);
    EXPECT_EQ(s.GetDigitalValue(0) != 0, L > 0);
    EXPECT_EQ(s.IsChannelChanged(lastBit + 1), 0);
  }
  // Versions 0 and 1, and negative channel counts, give -1.
  EXPECT_EQ(StatusBitmapLength(0, 8), -1);
  EXPECT_EQ(StatusBitmapLength(1, 8), -1);
  EXPECT_EQ(StatusBitmapLength(4, -1), -1);
}

TEST(ParseTagSettingTest, Version4StatusDecodesEveryField) {
  const Bytes types = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21};
  // Change bytes 0x21,0x08 set bits 0, 5 and 11; digital bytes 0x02,0x02 set bits 1 and 9.
  const Bytes payload = StatusPayload(3, {0x21, 0x08}, {0x02, 0x02}, {0x01020304, 0xFFFFFFFE}, types);
  const TAG_OPC_WORK work = WorkOver(payload, 4);
  QUILLON_TAG_SETTING s;
  ASSERT_EQ(ParseTagSetting(&s, &work, 12), 1);
  EXPECT_EQ(s.GetSlotIndex(), 3);
  EXPECT_EQ(s.GetChangeCount(), 2);
  for (int c = 0; c < 16; ++c) {
    EXPECT_EQ(s.IsChannelChanged(c) != 0, c == 0 || c == 5 || c == 11) << c;
    EXPECT_EQ(s.GetDigitalValue(c) != 0, c == 1 || c == 9) << c;
  }
  EXPECT_EQ(s.IsChannelChanged(-1), 0);
  EXPECT_EQ(s.GetModifiedValue(0), 0x01020304u);
  EXPECT_EQ(s.GetModifiedValue(1), 0xFFFFFFFEu);
  // Value reads past the two carried values, or at a negative index, give 0xFFFFFFFF. Type reads
  // outside 0..11 give 255.
  EXPECT_EQ(s.GetModifiedValue(2), 0xFFFFFFFFu);
  EXPECT_EQ(s.GetModifiedValue(-1), 0xFFFFFFFFu);
  ASSERT_TRUE(s.HasChannelTypes());
  for (int c = 0; c < 12; ++c) EXPECT_EQ(s.GetChannelType(c), 10 + c);
  EXPECT_EQ(s.GetChannelType(12), 255);
  EXPECT_EQ(s.GetChannelType(-1), 255);
}

TEST(ParseTagSettingTest, Version2StatusAfterAVersion4OneCarriesNoTypesAndNoOldValues) {
  QUILLON_TAG_SETTING s;
  const Bytes v4 = StatusPayload(1, {0xFF}, {0x00}, {7, 8}, Bytes(8, 33));
  const TAG_OPC_WORK w4 = WorkOver(v4, 4);
  ASSERT_EQ(ParseTagSetting(&s, &w4, 8), 1);
  ASSERT_TRUE(s.HasChannelTypes());

  // The version 2 parse clears the types and values left by version 4. Six 0xFF digital bytes
  // cover 48 channels, so channel 47 reads set even though only 20 are announced.
  const Bytes v2 = StatusPayload(0, Bytes(6, 0), Bytes(6, 0xFF), {}, {});
  const TAG_OPC_WORK w2 = WorkOver(v2, 2);
  ASSERT_EQ(ParseTagSetting(&s, &w2, 20), 1);
  EXPECT_FALSE(s.HasChannelTypes());
  for (int c = 0; c < 20; ++c) EXPECT_EQ(s.GetChannelType(c), 255);
  EXPECT_EQ(s.GetChangeCount(), 0);
  EXPECT_EQ(s.GetModifiedValue(0), 0xFFFFFFFFu);
  EXPECT_EQ(s.IsChannelChanged(0), 0);
  EXPECT_NE(s.GetDigitalValue(47), 0);
}

TEST(ParseTagSettingTest, PayloadsShorterThanTheirCountsAreRefusedAndTheSettingKept) {
  const Bytes good = StatusPayload(5, {0x01, 0x00}, {0x00, 0x00}, {42}, Bytes(12, 1));
  struct Case {
    const char* name;
    Bytes payload;
    int version;
    int channels;
  };
  Bytes missingValue = StatusPayload(0, {0x01, 0x00}, {0, 0}, {1, 2, 3}, Bytes(12, 1));
  missingValue[1] = 4;  // announces four values, carries three and the types
  // This grows the 30 built bytes with zeros to one byte less than 2 + 4 + 16 + 12, so the payload
  // falls short of the four announced values by exactly one byte.
  missingValue.resize(2 + 4 + 16 + 12 - 1);
  const std::vector<Case> cases = {
      {"TypesCutShort", Bytes(good.begin(), good.end() - 1), 4, 12},
      {"ValuesCutShort", missingValue, 4, 12},
      {"BitmapsCutShort", Bytes(7, 0), 2, 16},
      {"NoCounts", Bytes(1, 0), 4, 0},
      {"PlainVersion", good, 0, 12},
      {"NegativeChannels", good, 4, -3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case first parses the good payload (slot 5, value 42, with types), then checks that the
    // refused parse kept all three.
    const TAG_OPC_WORK before = WorkOver(good, 4);
    QUILLON_TAG_SETTING s;
    ASSERT_EQ(ParseTagSetting(&s, &before, 12), 1);
    const TAG_OPC_WORK work = WorkOver(c.payload, c.version);
    EXPECT_EQ(ParseTagSetting(&s, &work, c.channels), 0);
    EXPECT_EQ(s.GetSlotIndex(), 5);
    EXPECT_EQ(s.GetModifiedValue(0), 42u);
    EXPECT_TRUE(s.HasChannelTypes());
  }
  // A heartbeat has no payload at all.
  TAG_OPC_WORK heartbeat;
  heartbeat.VexoType = 4;
  QUILLON_TAG_SETTING s;
  // A default TAG_OPC_WORK has a null payload, which is refused.
  EXPECT_EQ(ParseTagSetting(&s, &heartbeat, 8), 0);
}

// ---- Slot table ----

struct SlotTableBytes {
  Bytes payload;
  int slots;
  int channels;
  int bitmapBytes;
};

// Every cell distinct, so that an offset error in any table shows.
SlotTableBytes SlotPayload(int slots, int channels, bool withCounts, const std::vector<uint16_t>& ids) {
  // bitmapBytes rounds up, so 37 channels need 5 bytes.
  SlotTableBytes t{{}, slots, channels, (channels + 7) / 8};
  Bytes& p = t.payload;
  // Only version 4 payloads start with the two counts. Version 2 tables get their shape from the
  // product id, as the product 257 test shows.
  if (withCounts) {
    AppendU16(p, static_cast<uint16_t>(slots));
    AppendU16(p, static_cast<uint16_t>(channels));
  }
  // After the counts come a type byte per cell, a 16-bit id per slot, the enable bitmaps, a 32-bit
  // value per cell, then the lock bitmaps.
  for (int i = 0; i < slots * channels; ++i) p.push_back(static_cast<uint8_t>(i * 3 + 1));
  for (int s = 0; s < slots; ++s) AppendU16(p, ids[static_cast<size_t>(s)]);
  for (int i = 0; i < slots * t.bitmapBytes; ++i) p.push_back(static_cast<uint8_t>(0x50 + i));
  for (int i = 0; i < slots * channels; ++i) AppendU32(p, 0x10000000u + static_cast<uint32_t>(i) * 0x101);
  for (int i = 0; i < slots * t.bitmapBytes; ++i) p.push_back(static_cast<uint8_t>(0xA0 + i));
  return t;
}

void ExpectSlotTable(const DEV_OPCSLOTPARDO& table, const SlotTableBytes& t, const std::vector<uint16_t>& ids) {
  ASSERT_EQ(table.GetSlotCount(), t.slots);
  ASSERT_EQ(table.GetChannelCount(), t.channels);
  ASSERT_EQ(table.GetBitmapBytes(), t.bitmapBytes);
  for (int s = 0; s < t.slots; ++s) {
    EXPECT_EQ(table.GetSlotId(s), ids[static_cast<size_t>(s)]);
    for (int c = 0; c < t.channels; ++c) {
      const int i = s * t.channels + c;
      ASSERT_EQ(table.GetChannelType(s, c), static_cast<uint8_t>(i * 3 + 1)) << s << "/" << c;
      ASSERT_EQ(table.GetChannelValue(s, c), 0x10000000u + static_cast<uint32_t>(i) * 0x101) << s << "/" << c;
      // The bitmap for channel c is bit c % 8 of byte c / 8 in the slot's row. For slot 1, channel
      // 9 with 2 bitmap bytes, that is bit 1 of byte 3.
      const int byte = s * t.bitmapBytes + c / 8;
      ASSERT_EQ(table.IsChannelEnabled(s, c), ((0x50 + byte) >> (c % 8)) & 1) << s << "/" << c;
      ASSERT_EQ(table.IsChannelLocked(s, c), ((0xA0 + byte) >> (c % 8)) & 1) << s << "/" << c;
    }
  }
}

TEST(SlotTableTest, Version2PayloadOfProduct257HasFourSlotsOf37Channels) {
  const std::vector<uint16_t> ids = {0x0101, kSlotIdSerial, 0x0203, 0x0304};
  const SlotTableBytes t = SlotPayload(4, 37, false, ids);
  const TAG_OPC_WORK work = WorkOver(t.payload, 2);
  DEV_OPCSLOTPARDO table;
  ASSERT_EQ(table.Parse(&work, 257), 1);
  EXPECT_EQ(table.GetBitmapBytes(), 5);
  ExpectSlotTable(table, t, ids);
  // Only slot 1 carries kSlotIdSerial, and only it reads as empty.
  for (int s = 0; s < 4; ++s) EXPECT_EQ(table.IsSlotEmpty(s), s == 1) << s;
}

TEST(SlotTableTest, Version4PayloadCarriesItsOwnCounts) {
  const std::vector<uint16_t> ids = {0x0E10, 0x0E11, kSlotIdSerial};
  const SlotTableBytes t = SlotPayload(3, 10, true, ids);
  const TAG_OPC_WORK work = WorkOver(t.payload, 4);
  DEV_OPCSLOTPARDO parsed;
  ASSERT_EQ(parsed.ParseV4(&work), 1);
  ExpectSlotTable(parsed, t, ids);
  // Parse takes the same road for version 4, whatever the product id.
  DEV_OPCSLOTPARDO viaParse;
  ASSERT_EQ(viaParse.Parse(&work, 0), 1);
  ExpectSlotTable(viaParse, t, ids);
  // ParseV4 takes nothing else.
  const TAG_OPC_WORK v2 = WorkOver(t.payload, 2);
  EXPECT_EQ(DEV_OPCSLOTPARDO().ParseV4(&v2), 0);
}

TEST(SlotTableTest, PayloadsThatDoNotFitTheirCountsAreRefusedAndTheTableKept) {
  const std::vector<uint16_t> ids = {1, 2};
  const SlotTableBytes good = SlotPayload(2, 10, true, ids);
  // huge announces 65535 slots of 65535 channels over a payload of only a few hundred bytes.
  Bytes huge = good.payload;
  PutU16(huge, 0, 0xFFFF);
  PutU16(huge, 2, 0xFFFF);
  Bytes zeroSlots = good.payload;
  PutU16(zeroSlots, 0, 0);
  const SlotTableBytes v2 = SlotPayload(4, 37, false, {1, 2, 3, 4});
  struct Case {
    const char* name;
    Bytes payload;
    int version;
    uint16_t productId;
  };
  const std::vector<Case> cases = {
      {"CutByOneByte", Bytes(good.payload.begin(), good.payload.end() - 1), 4, 0},
      {"CountsFarBeyondThePayload", huge, 4, 0},
      {"ZeroSlots", zeroSlots, 4, 0},
      {"NoCounts", Bytes(3, 1), 4, 0},
      {"Version2CutByOneByte", Bytes(v2.payload.begin(), v2.payload.end() - 1), 2, 257},
      {"Version2WithoutSlotChannels267", v2.payload, 2, 267},
      {"Version2ProductBelowRange", v2.payload, 2, 255},
      {"Version2ProductAboveRange", v2.payload, 2, 276},
      {"PlainVersion", good.payload, 0, 257},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DEV_OPCSLOTPARDO table;
    const TAG_OPC_WORK before = WorkOver(good.payload, 4);
    ASSERT_EQ(table.ParseV4(&before), 1);
    const TAG_OPC_WORK work = WorkOver(c.payload, c.version);
    EXPECT_EQ(table.Parse(&work, c.productId), 0);
    // Every refused parse leaves the earlier two-slot table intact.
    ExpectSlotTable(table, good, ids);
  }
}

TEST(SlotTableTest, AccessorsGiveSentinelsOutsideTheTableAndIgnoreWritesThere) {
  DEV_OPCSLOTPARDO empty;
  DEV_OPCSLOTPARDO table;
  ASSERT_EQ(table.Allocate(2, 10), 1);
  ASSERT_TRUE(table.SetSlotId(0, kSlotIdSerial));
  struct Cell {
    int slot;
    int channel;
  };
  for (DEV_OPCSLOTPARDO* t : {&empty, &table}) {
    // Both the never-allocated table and the 2×10 one answer out-of-range cells with 255,
    // 0xFFFFFFFF and 0, and refuse writes.
    for (const Cell& c : {Cell{-1, 0}, Cell{2, 0}, Cell{0, -1}, Cell{0, 10}, Cell{1000, 1000}}) {
      SCOPED_TRACE(std::to_string(c.slot) + "/" + std::to_string(c.channel));
      EXPECT_EQ(t->GetChannelType(c.slot, c.channel), 255);
      EXPECT_EQ(t->GetChannelValue(c.slot, c.channel), 0xFFFFFFFFu);
      EXPECT_EQ(t->IsChannelEnabled(c.slot, c.channel), 0);
      EXPECT_EQ(t->IsChannelLocked(c.slot, c.channel), 0);
      EXPECT_FALSE(t->SetChannelType(c.slot, c.channel, 1));
      EXPECT_FALSE(t->SetChannelValue(c.slot, c.channel, 1));
      EXPECT_FALSE(t->SetChannelEnable(c.slot, c.channel, true));
      EXPECT_FALSE(t->SetChannelLock(c.slot, c.channel, true));
    }
    // 70000 checks a slot index beyond 16 bits.
    for (int slot : {-1, 2, 70000}) {
      EXPECT_EQ(t->GetSlotId(slot), 0xFFFF);
      EXPECT_FALSE(t->IsSlotEmpty(slot));
      EXPECT_FALSE(t->SetSlotId(slot, 1));
      EXPECT_FALSE(t->ClearSlot(slot));
    }
    EXPECT_FALSE(t->SetValueAt(-1, 1));
    // SetValueAt takes the flat index slot × channels + channel, so 20 is one past a 2×10 table.
    EXPECT_FALSE(t->SetValueAt(20, 1));
  }
  // Allocate leaves ids at 0, which does not count as empty; kSlotIdSerial does.
  EXPECT_TRUE(table.IsSlotEmpty(0));
  EXPECT_FALSE(table.IsSlotEmpty(1));
}

TEST(SlotTableTest, WritesReachTheirCellAndClearSlotOnlyItsRow) {
  DEV_OPCSLOTPARDO table;
  ASSERT_EQ(table.Allocate(2, 10), 1);
  for (int s = 0; s < 2; ++s) {
    ASSERT_TRUE(table.SetChannelEnable(s, 9, true));
    ASSERT_TRUE(table.SetChannelLock(s, 8, true));
    ASSERT_TRUE(table.SetChannelValue(s, 3, 100u + static_cast<uint32_t>(s)));
    ASSERT_TRUE(table.SetChannelType(s, 4, 7));
  }
  ASSERT_TRUE(table.SetValueAt(1 * 10 + 9, 555));  // slot 1, channel 9
  EXPECT_EQ(table.GetChannelValue(1, 9), 555u);
  ASSERT_TRUE(table.SetChannelEnable(0, 9, false));
  EXPECT_EQ(table.IsChannelEnabled(0, 9), 0);
  // Channel 8 shares a bitmap byte with channel 9 and was only locked, never enabled; writing bit
  // 9 did not touch it.
  EXPECT_EQ(table.IsChannelEnabled(0, 8), 0);

  ASSERT_TRUE(table.ClearSlot(1));
  EXPECT_EQ(table.IsChannelEnabled(1, 9), 0);
  EXPECT_EQ(table.IsChannelLocked(1, 8), 0);
  EXPECT_EQ(table.GetChannelValue(1, 3), 0u);
  EXPECT_EQ(table.GetChannelValue(1, 9), 0u);
  EXPECT_EQ(table.GetChannelType(1, 4), 7);  // types are not cleared
  // Clearing slot 1 leaves slot 0's row untouched.
  EXPECT_EQ(table.IsChannelLocked(0, 8), 1);
  EXPECT_EQ(table.GetChannelValue(0, 3), 100u);
}

TEST(SlotTableTest, GetSlotIdsFillsWhatTheTableDoesNotHaveWith0xFFFF) {
  DEV_OPCSLOTPARDO table;
  uint16_t out[5] = {1, 1, 1, 1, 1};
  // The range is inclusive: 0 to 3 writes four entries and leaves out[4] alone. An unallocated
  // table fills all four with 0xFFFF and returns 0.
  EXPECT_EQ(table.GetSlotIds(0, 3, out), 0);
  EXPECT_EQ(std::vector<uint16_t>(out, out + 5), (std::vector<uint16_t>{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 1}));

  ASSERT_EQ(table.Allocate(2, 4), 1);
  table.SetSlotId(0, 0x0101);
  table.SetSlotId(1, kSlotIdSerial);
  std::fill(out, out + 5, 1);
  // Once the table exists this returns 1, even when part of the range lies past its two slots.
  EXPECT_EQ(table.GetSlotIds(0, 3, out), 1);
  EXPECT_EQ(std::vector<uint16_t>(out, out + 5), (std::vector<uint16_t>{0x0101, kSlotIdSerial, 0xFFFF, 0xFFFF, 1}));
  EXPECT_EQ(table.GetSlotIds(1, 1, out), 1);
  EXPECT_EQ(out[0], kSlotIdSerial);
}

TEST(SlotTableTest, AllocateRefusesZeroCountsAndCopyFromCopiesEverything) {
  DEV_OPCSLOTPARDO table;
  EXPECT_EQ(table.Allocate(0, 5), 0);
  EXPECT_EQ(table.Allocate(3, 0), 0);
  // A refused Allocate leaves every count at -1.
  EXPECT_EQ(table.GetSlotCount(), -1);
  EXPECT_EQ(table.GetChannelCount(), -1);
  EXPECT_EQ(table.GetBitmapBytes(), -1);

  const std::vector<uint16_t> ids = {7, 8};
  const SlotTableBytes t = SlotPayload(2, 9, true, ids);
  const TAG_OPC_WORK work = WorkOver(t.payload, 4);
  DEV_OPCSLOTPARDO source;
  ASSERT_EQ(source.ParseV4(&work), 1);
  ASSERT_EQ(table.Allocate(5, 40), 1);
  // CopyFrom replaces the 5×40 shape with the source's 2×9.
  EXPECT_EQ(table.CopyFrom(source), 1);
  ExpectSlotTable(table, t, ids);
  // Allocate starts over with zeroes.
  ASSERT_EQ(table.Allocate(2, 9), 1);
  EXPECT_EQ(table.GetChannelValue(1, 8), 0u);
  EXPECT_EQ(table.GetSlotId(1), 0);
  // A copy of a table never allocated is one too.
  EXPECT_EQ(table.CopyFrom(DEV_OPCSLOTPARDO()), 1);
  EXPECT_EQ(table.GetSlotCount(), -1);
  EXPECT_EQ(table.GetChannelValue(0, 0), 0xFFFFFFFFu);
}

// ---- Channel texts ----

TEST(SlotAliasNameTest, CellsHoldAtMost16CharactersAndExistOnlyInsideTheTable) {
  DEV_OPCSLOTPARDO_ALIASNAME names(2, 3);
  EXPECT_STREQ(names.GetAliasName(1, 2), "");
  ASSERT_TRUE(names.SetAliasName(1, 2, "Boiler feed pump 2 outlet"));
  // The 25-character text is cut to its first 16 characters.
  EXPECT_STREQ(names.GetAliasName(1, 2), "Boiler feed pump");
  ASSERT_TRUE(names.SetAliasName(1, 2, "Valve"));
  EXPECT_STREQ(names.GetAliasName(1, 2), "Valve");
  EXPECT_STREQ(names.GetAliasName(1, 1), "");
  EXPECT_STREQ(names.GetLogicOn(1, 2), "");

  EXPECT_FALSE(names.SetAliasName(2, 0, "x"));
  EXPECT_FALSE(names.SetAliasName(0, 3, "x"));
  // Out-of-range cells give nullptr rather than an empty string, for all three texts.
  EXPECT_EQ(names.GetAliasName(2, 0), nullptr);
  EXPECT_EQ(names.GetLogicOff(0, 3), nullptr);
  EXPECT_EQ(names.GetLogicOn(5, 5), nullptr);
}

TEST(SlotAliasNameTest, CopyFromCopiesEveryCellBothTablesHave) {
  DEV_OPCSLOTPARDO_ALIASNAME source(3, 2);
  for (uint32_t s = 0; s < 3; ++s)
    for (uint32_t c = 0; c < 2; ++c) {
      const std::string text = std::to_string(s) + "." + std::to_string(c);
      source.SetAliasName(s, c, text.c_str());
      // GetLogicOff and GetLogicOn return writable buffers, which strcpy fills here with short
      // texts.
      std::strcpy(source.GetLogicOff(s, c), ("off" + text).c_str());
      std::strcpy(source.GetLogicOn(s, c), ("on" + text).c_str());
    }

  DEV_OPCSLOTPARDO_ALIASNAME same(3, 2);
  same.CopyFrom(source);
  EXPECT_STREQ(same.GetAliasName(2, 1), "2.1");
  EXPECT_STREQ(same.GetLogicOff(0, 1), "off0.1");
  EXPECT_STREQ(same.GetLogicOn(1, 0), "on1.0");

  // Another shape: each cell lands at its own slot and channel.
  DEV_OPCSLOTPARDO_ALIASNAME other(2, 3);
  other.SetAliasName(0, 2, "keep");
  other.CopyFrom(source);
  EXPECT_STREQ(other.GetAliasName(1, 1), "1.1");
  EXPECT_STREQ(other.GetLogicOn(1, 0), "on1.0");
  // Channel 2 exists only in the target, so its earlier text stays. Source slot 2 has no place in
  // a two-slot target.
  EXPECT_STREQ(other.GetAliasName(0, 2), "keep");
}

}  // namespace

namespace {

// ---- Trace dumps ----

TEST(RecordDumpTest, DumpsWriteTheirTraceOnlyWhileDebugViewIsSet) {
  // The same inputs are parsed twice; only gDebugView differs between the runs.
  const Bytes m = MakeDac(0x0104, 1, 4, StatusPayload(2, {0x01}, {0x00}, {77}, Bytes(8, 3)));
  const std::vector<uint16_t> ids = {0x0101, kSlotIdSerial};
  const SlotTableBytes t = SlotPayload(2, 3, true, ids);
  auto parseAll = [&] {
    TAG_OPC_WORK work;
    ASSERT_EQ(ParseWorkHeader(&work, 4, m.data(), m.size()), 1);
    QUILLON_TAG_SETTING s;
    ASSERT_EQ(ParseTagSetting(&s, &work, 8), 1);
    const TAG_OPC_WORK config = WorkOver(t.payload, 4);
    DEV_OPCSLOTPARDO table;
    ASSERT_EQ(table.ParseV4(&config), 1);
  };

  testing::internal::CaptureStderr();
  parseAll();
  // With gDebugView at 0, the parses write nothing to stderr.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  gDebugView = 1;
  testing::internal::CaptureStderr();
  parseAll();
  const std::string trace = testing::internal::GetCapturedStderr();
  // The flag is reset before the checks, so a failed expectation cannot leave debug output on for
  // later tests.
  gDebugView = 0;
  // Each line is searched anywhere in the trace, so neither order nor extra output is checked.
  for (const char* line :
       {"[TAG_OPC_WORK::DumpDebugInfo] begin", "VexoType=4, MsgType=4, SubType=60\r\n",
        "Date_Time=2024-5-17 13:45:30.250", "[QUILLON_TAG_SETTING::DumpDebugInfo] begin", "Slot index: 2",
        "Modified channel value 0: 77", "Channel type 7: 3", "[DEV_OPCSLOTPARDO::DumpDebugInfo] begin",
        "Slot ID 1:58624", "Channel locked 0:a1", "[DEV_OPCSLOTPARDO::DumpDebugInfo] end"})
    EXPECT_NE(trace.find(line), std::string::npos) << line;
}

}  // namespace
