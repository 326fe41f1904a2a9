// The records the queue keeps on disk: each message reads back as it was
// (and gives the same JSON), a one-change message stays small, and any
// malformed record is refused without reading past its end.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "opcua/StatusCodes.h"
#include "pubsub/Encoding.h"
#include "pubsub/Record.h"

namespace pubsub {
namespace {

using opcua::BuiltinType;
using opcua::DataValue;
using opcua::Variant;

// Every message built here carries this as its timestamp; field source times default to 10000
// ticks before it, and records write a source time as a zigzag distance from it (-10000 becomes
// 19999).
constexpr opcua::DateTime kMade = 134417970001234567;  // 2026-12-15T08:30:00.1234567Z
// Major and minor differ by 600, so a record writes the major as a varint and the minor as
// Zigzag(600), which is 1200.
constexpr ConfigurationVersion kVersion{850638000, 850638600};

// Renders bytes as lowercase hex, two digits per byte (0xAC gives "ac"), so a failing assertion
// shows a record readably.
std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    // c is unsigned char, so the shift never sees a sign bit; c >> 4 is the high nibble and c & 15
    // the low one.
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Builds a present value, Good unless given, with a source time 10000 ticks (1 ms) before kMade;
// that is the distance FieldBytes writes by default, so hand-made and encoded fields agree.
Field MakeField(std::string name, Variant value, opcua::DateTime source = kMade - 10000,
                opcua::StatusCode status = opcua::status::Good) {
  DataValue dv = DataValue::Of(std::move(value));
  dv.status = status;
  dv.sourceTimestamp = source;
  return {std::move(name), dv};
}

// A field with a bad status and no value, as DataValue::Bad gives it; only its source time is set
// here.
Field BadField(std::string name, opcua::StatusCode status, opcua::DateTime source = kMade - 10000) {
  DataValue dv = DataValue::Bad(status);
  dv.sourceTimestamp = source;
  return {std::move(name), dv};
}

// One data set message with sequence 42, a key frame, kMade and kVersion, the same header
// DataRecord writes byte by byte, under writer 3 named "dev1" unless given.
DataMessage OneMessage(std::vector<Field> fields, uint16_t writerId = 3, std::string writer = "dev1") {
  DataSetMessage dsm;
  dsm.sequenceNumber = 42;
  dsm.keyFrame = true;
  dsm.timestamp = kMade;
  dsm.version = kVersion;
  dsm.fields = std::move(fields);
  DataMessage message;
  message.writerId = writerId;
  message.writerName = std::move(writer);
  message.messages = {std::move(dsm)};
  return message;
}

// Every value type a record keeps, at its limits.
std::vector<Field> EveryValueType() {
  // The integers sit at each type's minimum or maximum, the floats include a denormal, both
  // infinities and -0.0, and the strings hold quotes, a newline, non-ASCII text and a NUL, built
  // with an explicit length of 3 so the NUL is kept.
  return {
      MakeField("bool", Variant::Boolean(true)),
      MakeField("false", Variant::Boolean(false)),
      MakeField("sbyte", Variant::Of(BuiltinType::SByte, int64_t{-128})),
      MakeField("byte", Variant::Byte(255)),
      MakeField("i16", Variant::Int16(-32768)),
      MakeField("u16", Variant::UInt16(65535)),
      MakeField("i32", Variant::Int32(std::numeric_limits<int32_t>::min())),
      MakeField("u32", Variant::UInt32(4294967295u)),
      MakeField("i64", Variant::Of(BuiltinType::Int64, std::numeric_limits<int64_t>::min())),
      MakeField("u64", Variant::Of(BuiltinType::UInt64, std::numeric_limits<uint64_t>::max())),
      MakeField("float", Variant::Float(0.1f)),
      MakeField("denormal", Variant::Float(1e-45f)),
      MakeField("-inf", Variant::Float(-std::numeric_limits<float>::infinity())),
      MakeField("double", Variant::Double(0.1)),
      MakeField("big", Variant::Double(1e300)),
      MakeField("-0", Variant::Double(-0.0)),
      MakeField("inf", Variant::Double(std::numeric_limits<double>::infinity())),
      MakeField("string", Variant::String("Grüße \"x\"\n")),
      MakeField("nul", Variant::String(std::string("a\0b", 3))),
      MakeField("empty", Variant::String("")),
      MakeField("null", Variant()),
  };
}

// Each message reads back equal, and its record written again is the same
// bytes (so -0.0 keeps its sign).
TEST(PubSubRecord, DataMessagesReadBackAsTheyWere) {
  // 2000 fields make the field count a two-byte varint and the record large.
  std::vector<Field> many;
  for (int i = 0; i < 2000; ++i) many.push_back(MakeField("AI.ch" + std::to_string(i), Variant::Double(i * 0.5)));
  DataMessage twoFrames = OneMessage({MakeField("AI.ch0", Variant::Double(1.5))});
  // The copy becomes a delta frame 5000000 ticks later with the next sequence number, so one
  // message holds a key frame and a delta frame.
  DataSetMessage delta = twoFrames.messages[0];
  delta.sequenceNumber = 43;
  delta.keyFrame = false;
  delta.timestamp = kMade + 5000000;
  twoFrames.messages.push_back(delta);
  // Header values at their limits: the largest 32-bit sequence, the largest timestamp, and a minor
  // 4294967295 above a major of 0.
  DataSetMessage extremes;
  extremes.sequenceNumber = 4294967295u;
  extremes.timestamp = std::numeric_limits<int64_t>::max();
  extremes.version = {0, 4294967295u};
  // Source times of int64 minimum, 0 and -1 lie far from a message timestamp of int64 maximum; two
  // of these distances do not fit in int64, yet the case must still read back equal.
  extremes.fields = {MakeField("min", Variant::Int32(1), std::numeric_limits<int64_t>::min()),
                     MakeField("zero", Variant::Int32(2), 0), BadField("bad", opcua::status::Bad, -1)};
  DataMessage odd;
  odd.writerId = 65535;
  // A name of 70000 bytes has a length that does not fit in 16 bits.
  odd.writerName = std::string(70000, 'w');
  odd.messages = {extremes};
  odd.messages.push_back(extremes);
  // The second frame flips the extremes: the smallest timestamp, and a major above its minor so
  // the minor's difference is negative.
  odd.messages[1].timestamp = std::numeric_limits<int64_t>::min();
  odd.messages[1].version = {4294967295u, 0};

  // The last two cases are a message with no fields and an empty writer name, and a default
  // message with no data set messages at all.
  const DataMessage cases[] = {
      OneMessage({MakeField("AI.ch0", Variant::Double(12.5))}),
      OneMessage(EveryValueType()),
      OneMessage(
          {MakeField("DI.in1", Variant::Boolean(true), kMade - 20000000, opcua::status::Uncertain),
           BadField("AI.ch1", opcua::status::BadNotConnected),
           BadField("AI.ch2", opcua::status::BadWaitingForInitialData, 0),
           MakeField("AI.ch3", Variant::Double(1), kMade + 7, opcua::status::Good | opcua::status::kOverflowBits),
           MakeField(std::string(100000, 'n'), Variant::String(std::string(300000, 'v')))}),
      OneMessage(many),
      twoFrames,
      odd,
      OneMessage({}, 0, ""),
      DataMessage(),
  };
  // Each case must decode, equal the original, write the same bytes again and give the same JSON;
  // the first 64 bytes in hex go with a failure.
  for (const DataMessage& message : cases) {
    const std::string record = EncodeRecord(message);
    DataMessage back;
    ASSERT_TRUE(DecodeRecord(record, back)) << Hex(record.substr(0, 64));
    EXPECT_EQ(back, message) << Hex(record.substr(0, 64));
    // Writing the decoded message again must reproduce the record byte for byte, so decoding loses
    // nothing the writer put in.
    EXPECT_EQ(EncodeRecord(back), record);
    EXPECT_EQ(EncodeDataMessage({"p", "t"}, "id", back), EncodeDataMessage({"p", "t"}, "id", message));
  }
}

TEST(PubSubRecord, MetaDataMessagesReadBackAsTheyWere) {
  MetaDataMessage example;
  example.writerId = 3;
  example.writerName = "dev1";
  example.timestamp = kMade;
  example.version = kVersion;
  // Each field is a name, a data type and an id; 4294967295 is the largest type that fits 32 bits,
  // and an empty name with type 0 must also read back.
  example.fields = {{"AI.ch0", 11, {}}, {"DI.in1", 1, {}}, {"AI.ch1", 24, {}}, {"x", 4294967295u, {}}, {"", 0, {}}};
  MetaDataMessage many = example;
  many.fields.clear();
  for (int i = 0; i < 3000; ++i)
    many.fields.push_back({"ch" + std::to_string(i), static_cast<uint32_t>(i % 13), {uint64_t(i) << 40, ~uint64_t(i)}});
  // Ids on some fields only: the others read back without one.
  MetaDataMessage someIds = example;
  // With ids on two fields out of five, the record must still keep which fields have none.
  someIds.fields[0].id = {0x0123456789abcdefu, 0xfedcba9876543210u};
  someIds.fields[3].id = {0, 1};
  MetaDataMessage odd;
  odd.writerId = 65535;
  // 200 bytes of 0xff are not valid UTF-8, so names must read back as the bytes they are.
  odd.writerName = std::string(200, '\xff');
  odd.timestamp = std::numeric_limits<int64_t>::min();
  odd.version = {4294967295u, 0};

  // The default MetaDataMessage, with no fields, is the last case.
  for (const MetaDataMessage& message : {example, many, someIds, odd, MetaDataMessage()}) {
    const std::string record = EncodeRecord(message);
    MetaDataMessage back;
    ASSERT_TRUE(DecodeRecord(record, back)) << Hex(record.substr(0, 64));
    EXPECT_EQ(back, message);
    EXPECT_EQ(EncodeRecord(back), record);
  }
}

TEST(PubSubRecord, NaNAndValuesNoRecordKeepsGiveTheSameJson) {
  // NaN equals nothing, so the message is compared by its record and JSON.
  const DataMessage nan = OneMessage({MakeField("f", Variant::Float(std::nanf(""))),
                                      MakeField("d", Variant::Double(-std::numeric_limits<double>::quiet_NaN()))});
  DataMessage back;
  ASSERT_TRUE(DecodeRecord(EncodeRecord(nan), back));
  EXPECT_EQ(EncodeRecord(back), EncodeRecord(nan));
  // The float NaN must still be a NaN after decoding, whatever its bits.
  EXPECT_TRUE(std::isnan(opcua::ScalarDouble(back.messages[0].fields[0].value.value.scalar)));
  EXPECT_EQ(EncodeDataMessage({"p", "t"}, "id", back), EncodeDataMessage({"p", "t"}, "id", nan));

  // Arrays and types the items never have are kept as what their JSON is:
  // null. A value that is not there keeps no type.
  DataValue hidden = DataValue::Of(Variant::Double(3));
  // hasValue false with a Double inside: the record drops both the value and its type, and it
  // reads back as a default DataValue.
  hidden.hasValue = false;
  const DataMessage others = OneMessage(
      {MakeField("array", Variant::StringArray({"a"})), MakeField("time", Variant::Time(kMade)), {"hidden", hidden}});
  ASSERT_TRUE(DecodeRecord(EncodeRecord(others), back));
  DataValue null = DataValue::Of(Variant());
  null.sourceTimestamp = kMade - 10000;
  // The array and the Time value come back as a present null with their source time kept; only the
  // value itself is lost.
  EXPECT_EQ(back.messages[0].fields[0].value, null);
  EXPECT_EQ(back.messages[0].fields[1].value, null);
  EXPECT_EQ(back.messages[0].fields[2].value, DataValue());
  // The decoded message must still give the original's JSON, so nothing the JSON shows is lost.
  EXPECT_EQ(EncodeDataMessage({"p", "t"}, "id", back), EncodeDataMessage({"p", "t"}, "id", others));
}

// What keeps the queue small: one change of a Double, here with a writer id
// and a sequence number of more than one byte, a source time 1 s before the
// message and a minor version apart from the major one (a change within a
// millisecond of a small writer takes 43 bytes).
TEST(PubSubRecord, OneChangeTakesAtMost48BytesBesidesTheWriterName) {
  // A short and a 200-byte writer name; the bound is 48 bytes plus the name, so only the name may
  // make the record grow.
  for (const std::string& writer : {std::string("dev1"), std::string(200, 'd')}) {
    // Writer id 300 takes two varint bytes (0xAC 0x02), and 10000000 ticks before kMade is the 1 s
    // the test's comment names.
    DataMessage message = OneMessage({MakeField("AI.ch0", Variant::Double(1234.5678), kMade - 10000000)}, 300, writer);
    // 1000000 needs a three-byte varint; clearing keyFrame makes this a delta frame.
    message.messages[0].sequenceNumber = 1000000;
    message.messages[0].keyFrame = false;
    const std::string record = EncodeRecord(message);
    EXPECT_LE(record.size(), 48 + writer.size()) << Hex(record);
    // Stores the measured size, less the name, as a property in the test's report.
    RecordProperty("bytes_besides_the_writer_name", static_cast<int>(record.size() - writer.size()));
  }
}

// A record written byte by byte, for the layout and its malformed variants.
class Bytes {
 public:
  // Every writer ends in this, and each returns *this so calls chain.
  Bytes& Byte(uint8_t b) {
    m_out.push_back(static_cast<char>(b));
    return *this;
  }
  // Writes v seven bits at a time, low bits first, with 0x80 on every byte but the last: 300 gives
  // 0xAC 0x02 and 127 a single 0x7F, each in its shortest form, which the decoder demands.
  Bytes& Varint(uint64_t v) {
    while (v >= 0x80) {
      // The cast keeps only the low 8 bits, so this is the low seven bits of v with the
      // continuation bit set.
      Byte(static_cast<uint8_t>(v | 0x80));
      v >>= 7;
    }
    return Byte(static_cast<uint8_t>(v));
  }
  // Maps signed to unsigned so small magnitudes stay short: 0→0, -1→1, 1→2, -10000→19999; v >> 63
  // is all ones for a negative v under an arithmetic shift, flipping every bit of v << 1.
  Bytes& Zigzag(int64_t v) { return Varint((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63)); }
  // Length-prefixed text: the size as a varint, then the bytes with no terminator.
  Bytes& Text(const std::string& text) {
    Varint(text.size());
    m_out += text;
    return *this;
  }
  // Appends bytes with no length, for hand-made field bodies and values.
  Bytes& Raw(const std::string& raw) {
    m_out += raw;
    return *this;
  }
  // Converts implicitly so a builder chain can stand wherever a std::string is taken, as in the
  // case tables.
  operator std::string() const { return m_out; }  // NOLINT: used as the record it is

 private:
  std::string m_out;
};

// The data record of one data set message (sequence 42, a key frame at
// kMade, kVersion) with the field bytes given.
std::string DataRecord(const std::string& fieldBytes, uint64_t fieldCount = 1) {
  // Order of a data record: format byte, writer id, writer name, count of data set messages, then
  // sequence, frame flag, zigzag timestamp, major, minor as a zigzag difference from the major,
  // field count and the fields; fieldCount may disagree with the fields given, to build counts
  // that lie.
  return Bytes()
      .Byte(0x01)  // data
      .Varint(3)
      .Text("dev1")
      .Varint(1)  // data set messages
      .Varint(42)
      .Byte(0x01)  // key frame
      .Zigzag(kMade)
      .Varint(kVersion.major)
      .Zigzag(static_cast<int64_t>(kVersion.minor) - kVersion.major)
      .Varint(fieldCount)
      .Raw(fieldBytes);
}

// One field: name, flags and type, status, source time from the message's.
std::string FieldBytes(uint8_t flagsAndType, const std::string& value, uint64_t status = 0, int64_t distance = -10000) {
  // Field layout: name, one byte of flags and type (0x80 marks a value, as in 0x80 | 11 for a
  // Double), status varint, source time as a zigzag distance from the message timestamp, then the
  // value bytes.
  return Bytes().Text("AI.ch0").Byte(flagsAndType).Varint(status).Zigzag(distance).Raw(value);
}

// The IEEE 754 bits of d, least significant byte first, so the result matches a record on any host
// byte order.
std::string DoubleBytes(double d) {
  uint64_t bits = 0;
  std::memcpy(&bits, &d, sizeof bits);
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(bits >> (8 * i)));
  return out;
}

std::string MetaDataRecord(uint64_t fieldCount, const std::string& fieldBytes, uint8_t format = 0x02) {
  // Like DataRecord but with no data set messages: timestamp and version follow the name directly,
  // then the field count and fields.
  return Bytes()
      .Byte(format)  // metadata (0x03: with field ids)
      .Varint(3)
      .Text("dev1")
      .Zigzag(kMade)
      .Varint(kVersion.major)
      .Zigzag(static_cast<int64_t>(kVersion.minor) - kVersion.major)
      .Varint(fieldCount)
      .Raw(fieldBytes);
}

TEST(PubSubRecord, ReadsTheLayoutAsDocumented) {
  DataMessage data;
  // Flags 0x80 | 11 with eight little-endian bytes of 12.5 must decode to the field MakeField
  // builds, and writing it back must give the same bytes.
  ASSERT_TRUE(DecodeRecord(DataRecord(FieldBytes(0x80 | 11, DoubleBytes(12.5))), data));
  EXPECT_EQ(data, OneMessage({MakeField("AI.ch0", Variant::Double(12.5))}));
  EXPECT_EQ(EncodeRecord(data), DataRecord(FieldBytes(0x80 | 11, DoubleBytes(12.5))));

  // Flags 0x00 and no value bytes: only the status BadNotConnected and the source time, which
  // matches BadField.
  ASSERT_TRUE(DecodeRecord(DataRecord(FieldBytes(0x00, "", opcua::status::BadNotConnected)), data));
  EXPECT_EQ(data, OneMessage({BadField("AI.ch0", opcua::status::BadNotConnected)}));

  MetaDataMessage meta;
  // Without ids each metadata field is its name and a data type varint, and decoding leaves every
  // id empty.
  ASSERT_TRUE(DecodeRecord(MetaDataRecord(2, Bytes().Text("a").Varint(11).Text("b").Varint(24)), meta));
  EXPECT_EQ(meta.writerId, 3);
  EXPECT_EQ(meta.writerName, "dev1");
  EXPECT_EQ(meta.timestamp, kMade);
  EXPECT_EQ(meta.version, kVersion);
  EXPECT_EQ(meta.fields, (std::vector<FieldMetaData>{{"a", 11, {}}, {"b", 24, {}}}));

  // With field ids: each after its data type, the high 64 bits first, each
  // little-endian.
  const std::string ids = Bytes()
                              .Text("a")
                              .Varint(11)
                              .Raw(std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8))
                              .Raw(std::string("\x10\x0f\x0e\x0d\x0c\x0b\x0a\x09", 8))
                              .Text("b")
                              .Varint(24)
                              .Raw(std::string(16, '\0'));
  // Format 0x03 reads 16 more bytes after each data type, and writing the result again must
  // reproduce the format and both ids.
  ASSERT_TRUE(DecodeRecord(MetaDataRecord(2, ids, 0x03), meta));
  EXPECT_EQ(meta.fields,
            (std::vector<FieldMetaData>{{"a", 11, {0x0102030405060708u, 0x090a0b0c0d0e0f10u}}, {"b", 24, {}}}));
  EXPECT_EQ(EncodeRecord(meta), MetaDataRecord(2, ids, 0x03));
}

TEST(PubSubRecord, EveryCutRecordIsRefused) {
  // Every prefix of a complete record, from empty to one byte short, must be refused;
  // EveryValueType covers each value encoding, and the metadata has ids so its 16-byte ids get cut
  // too.
  const std::string data = EncodeRecord(OneMessage(EveryValueType()));
  MetaDataMessage metaMessage;
  metaMessage.writerName = "dev1";
  metaMessage.timestamp = kMade;
  metaMessage.version = kVersion;
  metaMessage.fields = {{"AI.ch0", 11, {1, 2}}, {"s", 12, {3, 4}}};
  const std::string meta = EncodeRecord(metaMessage);
  // n stays below the size, so the whole record is never tried here; n is printed with a failure.
  for (size_t n = 0; n < data.size(); ++n) {
    DataMessage out;
    EXPECT_FALSE(DecodeRecord(std::string_view(data).substr(0, n), out)) << n;
  }
  for (size_t n = 0; n < meta.size(); ++n) {
    MetaDataMessage out;
    EXPECT_FALSE(DecodeRecord(std::string_view(meta).substr(0, n), out)) << n;
  }
}

TEST(PubSubRecord, MalformedRecordsAreRefused) {
  // A well-formed Double field; most cases below break one part of an otherwise good record built
  // on it.
  const std::string good = FieldBytes(0x80 | 11, DoubleBytes(12.5));
  const uint64_t huge = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* what;
    std::string bytes;
  } dataCases[] = {
      {"empty", ""},
      {"unknown format", "\x03" + DataRecord(good).substr(1)},
      {"format 0", std::string(1, '\0') + DataRecord(good).substr(1)},
      {"a metadata record", MetaDataRecord(0, "")},
      {"trailing byte", DataRecord(good) + "x"},
      {"trailing zero", DataRecord(good) + std::string(1, '\0')},
      {"huge field count", DataRecord(good, huge)},
      {"one field too many", DataRecord(good, 2)},
      {"field count past what the bytes can hold", DataRecord(good + good, 1000000)},
      {"huge message count", Bytes().Byte(0x01).Varint(3).Text("dev1").Varint(huge)},
      {"name longer than the record", Bytes().Byte(0x01).Varint(3).Varint(1000).Raw("dev1").Varint(0)},
      {"name length huge", Bytes().Byte(0x01).Varint(3).Varint(huge).Raw("dev1")},
      {"writer id over 65535", Bytes().Byte(0x01).Varint(65536).Text("w").Varint(0)},
      {"DateTime value", DataRecord(FieldBytes(0x80 | 13, DoubleBytes(0)))},
      {"Variant value", DataRecord(FieldBytes(0x80 | 24, ""))},
      {"type 31", DataRecord(FieldBytes(0x80 | 31, ""))},
      {"unknown flag bit", DataRecord(FieldBytes(0x80 | 0x20 | 11, DoubleBytes(1)))},
      {"type without a value", DataRecord(FieldBytes(11, DoubleBytes(1)))},
      {"Boolean 2", DataRecord(FieldBytes(0x80 | 1, "\x02"))},
      {"Int16 out of range", DataRecord(FieldBytes(0x80 | 4, Bytes().Zigzag(32768)))},
      {"SByte out of range", DataRecord(FieldBytes(0x80 | 2, Bytes().Zigzag(-129)))},
      {"UInt32 out of range", DataRecord(FieldBytes(0x80 | 7, Bytes().Varint(4294967296u)))},
      {"status over 32 bits", DataRecord(FieldBytes(0x80 | 11, DoubleBytes(1), 4294967296u))},
      {"string past the end", DataRecord(FieldBytes(0x80 | 12, Bytes().Varint(10).Raw("abc")))},
      {"float cut", DataRecord(FieldBytes(0x80 | 10, "\x01\x02\x03"))},
      {"varint of 11 bytes", DataRecord(FieldBytes(0x80 | 9, std::string(10, '\x80') + '\x01'))},
      {"varint over 64 bits", DataRecord(FieldBytes(0x80 | 9, std::string(9, '\xff') + '\x02'))},
      {"varint not in its shortest form", DataRecord(FieldBytes(0x80 | 7, "\x81\x00"))},
      {"unknown frame flag", Bytes()
                                 .Byte(0x01)
                                 .Varint(3)
                                 .Text("dev1")
                                 .Varint(1)
                                 .Varint(42)
                                 .Byte(0x02)
                                 .Zigzag(kMade)
                                 .Varint(1)
                                 .Zigzag(0)
                                 .Varint(0)},
      {"sequence over 32 bits", Bytes()
                                    .Byte(0x01)
                                    .Varint(3)
                                    .Text("dev1")
                                    .Varint(1)
                                    .Varint(4294967296u)
                                    .Byte(0)
                                    .Zigzag(kMade)
                                    .Varint(1)
                                    .Zigzag(0)
                                    .Varint(0)},
      {"minor version below 0",
       Bytes().Byte(0x01).Varint(3).Text("dev1").Varint(1).Varint(1).Byte(0).Zigzag(kMade).Varint(5).Zigzag(-6).Varint(
           0)},
      {"minor version far past 32 bits", Bytes()
                                             .Byte(0x01)
                                             .Varint(3)
                                             .Text("dev1")
                                             .Varint(1)
                                             .Varint(1)
                                             .Byte(0)
                                             .Zigzag(kMade)
                                             .Varint(5)
                                             .Zigzag(std::numeric_limits<int64_t>::max())
                                             .Varint(0)},
      {"minor version far below 0", Bytes()
                                        .Byte(0x01)
                                        .Varint(3)
                                        .Text("dev1")
                                        .Varint(1)
                                        .Varint(1)
                                        .Byte(0)
                                        .Zigzag(kMade)
                                        .Varint(5)
                                        .Zigzag(std::numeric_limits<int64_t>::min())
                                        .Varint(0)},
      {"minor version over 32 bits", Bytes()
                                         .Byte(0x01)
                                         .Varint(3)
                                         .Text("dev1")
                                         .Varint(1)
                                         .Varint(1)
                                         .Byte(0)
                                         .Zigzag(kMade)
                                         .Varint(4294967295u)
                                         .Zigzag(1)
                                         .Varint(0)},
  };
  // Each case must be refused; its description is printed if one is taken.
  for (const Case& c : dataCases) {
    DataMessage out;
    EXPECT_FALSE(DecodeRecord(c.bytes, out)) << c.what;
  }
  // The same bytes less the fault are taken (the cases fail for their fault).
  DataMessage out;
  EXPECT_TRUE(DecodeRecord(DataRecord(good), out));
  // 32767 is Int16's maximum, taken where 32768 was refused.
  EXPECT_TRUE(DecodeRecord(DataRecord(FieldBytes(0x80 | 4, Bytes().Zigzag(32767))), out));
  // Nine 0xff bytes carry 63 bits and 0x01 sets bit 63, the last a ten-byte varint may hold; the
  // refused case's 0x02 needed a 65th bit.
  EXPECT_TRUE(DecodeRecord(DataRecord(FieldBytes(0x80 | 9, std::string(9, '\xff') + '\x01')), out));

  Case metaCases[] = {
      {"empty", ""},
      {"a data record", DataRecord(good)},
      {"trailing byte", MetaDataRecord(1, Bytes().Text("a").Varint(11)) + std::string(1, '\0')},
      {"huge field count", MetaDataRecord(huge, Bytes().Text("a").Varint(11))},
      {"one field too many", MetaDataRecord(2, Bytes().Text("a").Varint(11))},
      {"data type over 32 bits", MetaDataRecord(1, Bytes().Text("a").Varint(4294967296u))},
      {"name past the end", MetaDataRecord(1, Bytes().Varint(5).Raw("ab"))},
      {"field id cut short", MetaDataRecord(1, Bytes().Text("a").Varint(11).Raw(std::string(15, '\x01')), 0x03)},
      // Metadata whose fields have no id is written without ids.
      {"field ids all null", MetaDataRecord(1, Bytes().Text("a").Varint(11).Raw(std::string(16, '\0')), 0x03)},
      {"unknown metadata format", MetaDataRecord(1, Bytes().Text("a").Varint(11), 0x04)},
  };
  // Each metadata case must be refused; its description is printed if one is taken.
  for (const Case& c : metaCases) {
    MetaDataMessage meta;
    EXPECT_FALSE(DecodeRecord(c.bytes, meta)) << c.what;
  }
  MetaDataMessage meta;
  // The one-field record without ids that several cases above alter is taken.
  EXPECT_TRUE(DecodeRecord(MetaDataRecord(1, Bytes().Text("a").Varint(11)), meta));
}

// The fuzzer's seeds (tests/fuzz/corpus/pubsub_record_fuzzer) are records of
// the current layout. CORVEL_WRITE_FUZZ_SEEDS=1 writes them again.
TEST(PubSubRecord, FuzzSeedsAreCurrentRecords) {
  // CTest sets this to the source tree; without it the test stops at once instead of looking in
  // the wrong folder.
  const char* source = std::getenv("CORVEL_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "CTest sets CORVEL_SOURCE_DIR";
  const std::filesystem::path folder = std::filesystem::path(source) / "tests/fuzz/corpus/pubsub_record_fuzzer";
  MetaDataMessage meta;
  meta.writerId = 3;
  meta.writerName = "dev1";
  meta.timestamp = kMade;
  meta.version = kVersion;
  meta.fields = {{"AI.ch0", 11, {}}, {"DI.in1", 1, {}}, {"AI.ch1", 24, {}}};
  MetaDataMessage metaWithIds = meta;
  for (size_t i = 0; i < metaWithIds.fields.size(); ++i)
    metaWithIds.fields[i].id = {0x4a3c2e1f00004000u + i, 0x8f1e2d3c4b5a6978u};
  DataMessage frames = OneMessage({MakeField("AI.ch0", Variant::Double(12.5)),
                                   MakeField("DI.in1", Variant::Boolean(true), kMade, opcua::status::Uncertain),
                                   BadField("AI.ch1", opcua::status::BadNotConnected)});
  // The copy becomes a delta frame and keeps only its first field, so the seed holds a key frame
  // and a shorter delta.
  frames.messages.push_back(frames.messages[0]);
  frames.messages[1].keyFrame = false;
  frames.messages[1].fields.resize(1);
  const struct {
    const char* name;
    std::string record;
  } seeds[] = {
      {"one_double", EncodeRecord(OneMessage({MakeField("AI.ch0", Variant::Double(12.5))}))},
      {"every_type", EncodeRecord(OneMessage(EveryValueType()))},
      {"key_and_delta", EncodeRecord(frames)},
      {"metadata", EncodeRecord(meta)},
      {"metadata_with_field_ids", EncodeRecord(metaWithIds)},
  };
  // Only whether the variable is set counts; any value, even empty, turns on writing.
  const bool write = std::getenv("CORVEL_WRITE_FUZZ_SEEDS") != nullptr;
  if (write) std::filesystem::create_directories(folder);
  for (const auto& seed : seeds) {
    const std::filesystem::path file = folder / seed.name;
    // The temporary ofstream is flushed and closed at the end of this statement, before the file
    // is read back below.
    if (write) std::ofstream(file, std::ios::binary) << seed.record;
    std::ifstream in(file, std::ios::binary);
    // A missing file reads as an empty string, so the comparison fails with the path and the hint.
    const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Hex on both sides makes a mismatch readable.
    EXPECT_EQ(Hex(stored), Hex(seed.record)) << file << " (CORVEL_WRITE_FUZZ_SEEDS=1 writes it again)";
  }
}

}  // namespace
}  // namespace pubsub
