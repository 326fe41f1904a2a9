// The JSON text of the publisher's messages against whole messages written
// out by hand, the text of each kind of value, times, message ids and the
// topics with their escaping.

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "opcua/StatusCodes.h"
#include "pubsub/Encoding.h"
#include "pubsub/RapidJson.h"

namespace pubsub {
namespace {

using opcua::DataValue;
using opcua::Variant;

// The DateTime of a UTC time, by the C library's own calendar (not the
// encoder's).
opcua::DateTime Ticks(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int64_t ticks = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC rather than local time, so the result does not depend on the
  // machine's time zone.
  const int64_t unixSeconds = ::timegm(&tm);
  // Shifts Unix seconds to the 1601 epoch and scales them to 100 ns ticks, then adds the
  // sub-second ticks. The 1970 case in the DateTime test pins 0 Unix seconds to
  // 116444736000000000, and ticks of 1234567 become the fraction .1234567.
  return (unixSeconds + 11644473600LL) * 10000000LL + ticks;
}

// A document from JSON text; a parse error fails the test. The encoding is
// checked too: every text must be valid UTF-8.
rapidjson::Document Parse(const std::string& text) {
  rapidjson::Document doc;
  // Full precision keeps doubles such as 0.30000000000000004 exact for the comparison. Encoding
  // validation turns any non-UTF-8 byte in the encoder's output into a parse error.
  doc.Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseFullPrecisionFlag>(text.c_str(), text.size());
  // Reports the error but still returns the document, so the caller carries on with whatever was
  // parsed.
  EXPECT_FALSE(doc.HasParseError()) << rapidjson::GetParseError_En(doc.GetParseError()) << " at "
                                    << doc.GetErrorOffset() << " in " << text;
  return doc;
}

// The document written again without spaces, members in their order.
std::string Compact(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return buffer.GetString();
}

// The same members with the same values, and in the same order.
void ExpectSameJson(const std::string& expected, const std::string& actual) {
  const rapidjson::Document e = Parse(expected);
  const rapidjson::Document a = Parse(actual);
  // rapidjson's object equality matches members by name, so this check ignores member order; the
  // next line adds it.
  EXPECT_TRUE(e == a) << "expected " << Compact(e) << "\n  actual " << Compact(a);
  // Compact writing keeps member order, so equal values listed in another order fail only here.
  EXPECT_EQ(Compact(e), Compact(a)) << "members in another order";
}

// The first member is the publisher id and the second the topic prefix, as the topic tests show.
const PublisherIdentity kIdentity{"io-dev-17", "opcua"};
// Passed unchanged to the encoders, which write it as "MessageId".
const std::string kMessageId = "6f1c2a0e-3b7d-4c55-9a8e-0f2b7c1d9e44";

// Both helpers take the DataValue by value and return the changed copy, so they nest inside
// initializer lists.
DataValue At(DataValue dv, opcua::DateTime time) {
  dv.sourceTimestamp = time;
  return dv;
}

DataValue WithStatus(DataValue dv, opcua::StatusCode status) {
  dv.status = status;
  return dv;
}

// The fields of the examples: a Good Double, an Uncertain Boolean and a Bad
// item (not connected, so no value).
DataMessage ExampleData() {
  // The 1234567 ticks give the seven-digit fraction .1234567 to every time derived from this one.
  const opcua::DateTime made = Ticks(2026, 12, 15, 8, 30, 0, 1234567);
  DataSetMessage key;
  key.sequenceNumber = 41;
  key.keyFrame = true;
  key.timestamp = made;
  key.version = {850000000, 850000123};
  // The field order here is the member order the expected Payload must keep.
  key.fields = {
      {"AI.ch0", At(DataValue::Of(Variant::Double(12.5)), Ticks(2026, 12, 15, 8, 29, 59, 9000000))},
      {"DI.in1",
       At(WithStatus(DataValue::Of(Variant::Boolean(true)), opcua::status::Uncertain), Ticks(2026, 12, 15, 8, 29, 58))},
      {"AI.ch1", At(DataValue::Bad(opcua::status::BadNotConnected), Ticks(2026, 12, 15, 8, 0, 0, 1))},
  };
  DataSetMessage delta;
  delta.sequenceNumber = 42;
  delta.keyFrame = false;
  // 5000000 ticks is half a second, so the delta frame is stamped 08:30:00.6234567. Its field at
  // made + 4000000 reads 08:30:00.5234567.
  delta.timestamp = made + 5000000;
  delta.version = key.version;
  delta.fields = {{"AI.ch0", At(DataValue::Of(Variant::Double(-0.25)), made + 4000000)}};
  DataMessage message;
  // The writer id appears in each data set message as DataSetWriterId; the writer name appears
  // nowhere in the data message.
  message.writerId = 3;
  message.writerName = "dev1";
  message.messages = {key, delta};
  return message;
}

TEST(PubSubJson, DataMessageOfAKeyFrameAndADeltaFrame) {
  const std::string expected = R"({
    "MessageId": "6f1c2a0e-3b7d-4c55-9a8e-0f2b7c1d9e44",
    "MessageType": "ua-data",
    "PublisherId": "io-dev-17",
    "WriterGroupName": "devices",
    "Messages": [
      {
        "DataSetWriterId": 3,
        "SequenceNumber": 41,
        "MetaDataVersion": {"MajorVersion": 850000000, "MinorVersion": 850000123},
        "Timestamp": "2026-12-15T08:30:00.1234567Z",
        "MessageType": "ua-keyframe",
        "Payload": {
          "AI.ch0": {"Value": 12.5, "SourceTimestamp": "2026-12-15T08:29:59.9000000Z"},
          "DI.in1": {"Value": true, "Status": {"Code": 1073741824, "Symbol": "Uncertain"},
                     "SourceTimestamp": "2026-12-15T08:29:58.0000000Z"},
          "AI.ch1": {"Status": {"Code": 2156527616, "Symbol": "BadNotConnected"},
                     "SourceTimestamp": "2026-12-15T08:00:00.0000001Z"}
        }
      },
      {
        "DataSetWriterId": 3,
        "SequenceNumber": 42,
        "MetaDataVersion": {"MajorVersion": 850000000, "MinorVersion": 850000123},
        "Timestamp": "2026-12-15T08:30:00.6234567Z",
        "MessageType": "ua-deltaframe",
        "Payload": {
          "AI.ch0": {"Value": -0.25, "SourceTimestamp": "2026-12-15T08:30:00.5234567Z"}
        }
      }
    ]
  })";
  // The expected text shows the Good field with no Status member and the Bad field with no Value.
  // WriterGroupName is "devices", which comes from neither identity member.
  ExpectSameJson(expected, EncodeDataMessage(kIdentity, kMessageId, ExampleData()));
}

TEST(PubSubJson, MetaDataMessageOfTheExampleFields) {
  MetaDataMessage message;
  message.writerId = 3;
  message.writerName = "dev1";
  message.timestamp = Ticks(2026, 12, 15, 8, 0, 0);
  message.version = {850000000, 850000123};
  // Each field is a name, a data type number and two 64-bit words for its id. The empty id of
  // AI.ch2 leaves out DataSetFieldId, and its type 13 is written with BuiltInType 24.
  message.fields = {{"AI.ch0", 11, {0x0f8c5a2b7d3e4a91u, 0x8b6c0d1e2f3a4b5cu}},
                    {"DI.in1", 1, {0x1c2d3e4f50614a72u, 0x9384a5b6c7d8e9f0u}},
                    {"AI.ch1", 24, {0x00000000000040a0u, 0x8000000000000001u}},
                    {"AI.ch2", 13, {}}};
  const std::string expected = R"({
    "MessageId": "6f1c2a0e-3b7d-4c55-9a8e-0f2b7c1d9e44",
    "MessageType": "ua-metadata",
    "PublisherId": "io-dev-17",
    "DataSetWriterId": 3,
    "WriterGroupName": "devices",
    "DataSetWriterName": "dev1",
    "Timestamp": "2026-12-15T08:00:00.0000000Z",
    "MetaData": {
      "Name": "dev1",
      "Fields": [
        {"Name": "AI.ch0", "BuiltInType": 11, "DataType": "i=11", "ValueRank": -1,
         "DataSetFieldId": "0f8c5a2b-7d3e-4a91-8b6c-0d1e2f3a4b5c"},
        {"Name": "DI.in1", "BuiltInType": 1, "DataType": "i=1", "ValueRank": -1,
         "DataSetFieldId": "1c2d3e4f-5061-4a72-9384-a5b6c7d8e9f0"},
        {"Name": "AI.ch1", "BuiltInType": 24, "DataType": "i=24", "ValueRank": -1,
         "DataSetFieldId": "00000000-0000-40a0-8000-000000000001"},
        {"Name": "AI.ch2", "BuiltInType": 24, "DataType": "i=13", "ValueRank": -1}
      ],
      "ConfigurationVersion": {"MajorVersion": 850000000, "MinorVersion": 850000123}
    }
  })";
  // The writer name is used both as DataSetWriterName and as the MetaData Name, and the version
  // becomes ConfigurationVersion.
  ExpectSameJson(expected, EncodeMetaDataMessage(kIdentity, kMessageId, message));
}

TEST(PubSubJson, MetaDataBuiltInTypeOfEachItemType) {
  struct Case {
    uint32_t dataType;
    unsigned builtInType;
  } cases[] = {{1, 1},   {4, 4},   {5, 5},   {6, 6},  {7, 7},  {10, 10},
               {11, 11}, {12, 12}, {24, 24}, {3, 24}, {0, 24}, {4294967295u, 24}};
  // DataType always echoes the number as "i=<n>". BuiltInType copies it only for the first nine
  // listed types and is 24 for 3, 0 and 4294967295.
  for (const Case& c : cases) {
    MetaDataMessage message;
    message.fields = {{"f", c.dataType, {}}};
    const rapidjson::Document doc = Parse(EncodeMetaDataMessage(kIdentity, kMessageId, message));
    // The message has one field, so that field is the first entry of Fields.
    const rapidjson::Value& field = doc["MetaData"]["Fields"][0];
    EXPECT_EQ(field["BuiltInType"].GetUint(), c.builtInType) << c.dataType;
    EXPECT_EQ(std::string(field["DataType"].GetString()), "i=" + std::to_string(c.dataType));
  }
}

TEST(PubSubJson, StatusMessageIsNotCyclicAndCarriesTheStateNumber) {
  // Operational is written as 2.
  ExpectSameJson(R"({"MessageId": "6f1c2a0e-3b7d-4c55-9a8e-0f2b7c1d9e44", "MessageType": "ua-status",
                     "PublisherId": "io-dev-17", "IsCyclic": false, "Status": 2})",
                 EncodeStatusMessage(kIdentity, kMessageId, PubSubState::Operational));
  struct Case {
    PubSubState state;
    int number;
  } cases[] = {
      {PubSubState::Disabled, 0}, {PubSubState::Paused, 1}, {PubSubState::Error, 3}, {PubSubState::PreOperational, 4}};
  // Disabled 0, Paused 1, Error 3 and PreOperational 4 complete the numbering around Operational's
  // 2.
  for (const Case& c : cases) {
    EXPECT_EQ(Parse(EncodeStatusMessage(kIdentity, kMessageId, c.state))["Status"].GetInt(), c.number);
  }
}

// The payload text of one field named "f".
std::string PayloadOf(const DataValue& dv) {
  // One data set message with one field named "f"; every other member keeps its default.
  DataSetMessage dsm;
  dsm.fields = {{"f", dv}};
  DataMessage message;
  message.messages = {dsm};
  const std::string json = EncodeDataMessage(kIdentity, kMessageId, message);
  // Parsing first fails the test on invalid JSON before the text is cut apart.
  Parse(json);
  // The search only matches compact output with no spaces, where Payload directly opens the field.
  const std::string start = "\"Payload\":{\"f\":";
  const size_t at = json.find(start);
  if (at == std::string::npos) return "<no payload in " + json + ">";
  // This assumes Payload is the last member of its data set message, and that message the last in
  // Messages and in the network message. Then these four closing characters are all that follow
  // the field's value.
  const size_t end = std::string("}}]}").size();  // Payload, data set message, Messages, network message
  // For the field {"Value":1}, the substring starts after "Payload":{"f": and stops before }}]},
  // leaving {"Value":1}.
  return json.substr(at + start.size(), json.size() - at - start.size() - end);
}

TEST(PubSubJson, EachValueAsItsJsonText) {
  // NaN and the infinities have no JSON number form, so the cases expect them as quoted strings,
  // as they do the 64-bit integers.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Variant value;
    std::string text;
  } cases[] = {
      {Variant::Boolean(true), "true"},
      {Variant::Boolean(false), "false"},
      {Variant::Int16(-32768), "-32768"},
      {Variant::UInt16(65535), "65535"},
      {Variant::Int32(std::numeric_limits<int32_t>::min()), "-2147483648"},
      {Variant::UInt32(4294967295u), "4294967295"},
      {Variant::Of(opcua::BuiltinType::SByte, int64_t{-128}), "-128"},
      {Variant::Byte(255), "255"},
      {Variant::Of(opcua::BuiltinType::Int64, std::numeric_limits<int64_t>::min()), "\"-9223372036854775808\""},
      {Variant::Of(opcua::BuiltinType::UInt64, std::numeric_limits<uint64_t>::max()), "\"18446744073709551615\""},
      // Float: the shortest text of the float, not of the double it is held in.
      {Variant::Float(0.1f), "0.1"},
      {Variant::Float(1e-45f), "1e-45"},
      {Variant::Float(3.4028235e38f), "3.4028235e+38"},
      {Variant::Float(-2.5f), "-2.5"},
      {Variant::Float(16777216.0f), "16777216"},
      {Variant::Float(static_cast<float>(nan)), "\"NaN\""},
      {Variant::Float(static_cast<float>(-inf)), "\"-Infinity\""},
      {Variant::Double(0.1), "0.1"},
      {Variant::Double(1e300), "1e+300"},
      {Variant::Double(-0.0), "-0"},
      {Variant::Double(12.5), "12.5"},
      {Variant::Double(5e-324), "5e-324"},
      {Variant::Double(0.30000000000000004), "0.30000000000000004"},
      {Variant::Double(nan), "\"NaN\""},
      {Variant::Double(-nan), "\"NaN\""},
      {Variant::Double(inf), "\"Infinity\""},
      {Variant::Double(-inf), "\"-Infinity\""},
      {Variant::String("say \"hi\""), R"("say \"hi\"")"},
      {Variant::String("C:\\dev\\ch0"), R"("C:\\dev\\ch0")"},
      {Variant::String("a\nb\tc\x01\x1f"), R"("a\nb\tc\u0001\u001F")"},
      {Variant::String(std::string("a\0b", 3)), R"("a\u0000b")"},
      {Variant::String("Grüße 温度 °C"), "\"Grüße 温度 °C\""},
      {Variant::String(""), "\"\""},
      // Bytes that are no UTF-8 become U+FFFD; the rest stays.
      {Variant::String("a\xff"
                       "b\xc3"),
       "\"a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\""},
      {Variant::String("\xed\xa0\x80"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate
      // Not produced by the server's items: null rather than anything odd.
      {Variant(), "null"},
      {Variant::Time(Ticks(2026, 1, 1)), "null"},
      {Variant::StringArray({"a", "b"}), "null"},
  };
  // Each value has Good status and no source timestamp, so the field text holds only Value.
  for (const Case& c : cases) {
    EXPECT_EQ(PayloadOf(DataValue::Of(c.value)), "{\"Value\":" + c.text + "}") << c.text;
  }
}

TEST(PubSubJson, StatusOnlyWhenNotGoodAndItsSymbolOnlyWhenKnown) {
  struct Case {
    opcua::StatusCode status;
    std::string text;
  } cases[] = {
      {opcua::status::Good, "{\"Value\":1}"},
      {opcua::status::Uncertain, R"({"Value":1,"Status":{"Code":1073741824,"Symbol":"Uncertain"}})"},
      {opcua::status::BadWaitingForInitialData,
       R"({"Value":1,"Status":{"Code":2150760448,"Symbol":"BadWaitingForInitialData"}})"},
      // The info bits (here a queue overflow) do not hide the name.
      {opcua::status::BadNotConnected | opcua::status::kOverflowBits,
       R"({"Value":1,"Status":{"Code":2156528768,"Symbol":"BadNotConnected"}})"},
      {0x80FF0000u, R"({"Value":1,"Status":{"Code":2164195328}})"},
  };
  // The symbol is found with the info bits ignored, but Code keeps them: BadNotConnected with the
  // overflow bits reads 2156528768, which is 1152 above its plain 2156527616.
  for (const Case& c : cases) {
    EXPECT_EQ(PayloadOf(WithStatus(DataValue::Of(Variant::Int32(1)), c.status)), c.text) << c.status;
  }
  // A default DataValue gives an empty object, with neither a Value nor a Status member.
  EXPECT_EQ(PayloadOf(DataValue()), "{}");
  EXPECT_EQ(StatusSymbol(opcua::status::BadNotConnected), "BadNotConnected");
  // An unknown code gives an empty symbol, and a field with that code then has no Symbol member,
  // as the 0x80FF0000 case shows.
  EXPECT_EQ(StatusSymbol(0x80FF0000u), "");
}

TEST(PubSubJson, OddNamesStayValidJson) {
  // The publisher id holds a quote, a backslash and the byte 0xff, which is not UTF-8.
  PublisherIdentity identity{"pub\"\\\xff", "p"};
  DataMessage message = ExampleData();
  message.writerName = std::string("w\0\n", 3);
  message.messages[0].fields[0].name = "\"}{";
  message.messages[0].fields[1].name = "";
  // Parsing with encoding validation fails here if any odd name is written unescaped or as raw
  // invalid bytes.
  const rapidjson::Document doc = Parse(EncodeDataMessage(identity, "id", message));
  // The quote and backslash come back unchanged after escaping, and only the invalid byte becomes
  // U+FFFD.
  EXPECT_EQ(std::string(doc["PublisherId"].GetString()), "pub\"\\\xEF\xBF\xBD");
  EXPECT_TRUE(doc["Messages"][0]["Payload"].HasMember("\"}{"));
  // An empty field name still becomes a member, with the empty string as its key.
  EXPECT_TRUE(doc["Messages"][0]["Payload"].HasMember(""));

  MetaDataMessage meta;
  // A lone continuation byte is not UTF-8 either.
  meta.writerName = "\x80";
  meta.fields = {{"\t", 11, {}}};
  const rapidjson::Document metaDoc = Parse(EncodeMetaDataMessage(identity, "id", meta));
  EXPECT_EQ(std::string(metaDoc["DataSetWriterName"].GetString()), "\xEF\xBF\xBD");
}

TEST(PubSubJson, DateTimeTextToTheTickAndClamped) {
  // The last tick before year 10000, the highest time the four-digit year can show.
  const opcua::DateTime last = Ticks(10000, 1, 1) - 1;
  struct Case {
    opcua::DateTime time;
    const char* text;
  } cases[] = {
      {0, "1601-01-01T00:00:00.0000000Z"},
      {1, "1601-01-01T00:00:00.0000001Z"},
      {Ticks(1601, 3, 1, 23, 59, 59, 9999999), "1601-03-01T23:59:59.9999999Z"},
      {116444736000000000, "1970-01-01T00:00:00.0000000Z"},
      {Ticks(1900, 3, 1), "1900-03-01T00:00:00.0000000Z"},  // 1900 is no leap year
      {Ticks(2000, 2, 29, 12, 0, 0), "2000-02-29T12:00:00.0000000Z"},
      {Ticks(2000, 3, 1), "2000-03-01T00:00:00.0000000Z"},
      {Ticks(2024, 12, 31, 23, 59, 59, 5), "2024-12-31T23:59:59.0000005Z"},
      {Ticks(2026, 12, 15, 8, 30, 0, 1234567), "2026-12-15T08:30:00.1234567Z"},
      {last, "9999-12-31T23:59:59.9999999Z"},
      // Clamped.
      {-1, "1601-01-01T00:00:00.0000000Z"},
      {std::numeric_limits<int64_t>::min(), "1601-01-01T00:00:00.0000000Z"},
      {last + 1, "9999-12-31T23:59:59.9999999Z"},
      {std::numeric_limits<int64_t>::max(), "9999-12-31T23:59:59.9999999Z"},
  };
  // Times below zero print as the 1601 epoch, and times past the last tick print as that tick, so
  // int64 min and max stay within four-digit years.
  for (const Case& c : cases) EXPECT_EQ(DateTimeText(c.time), c.text) << c.time;
}

TEST(PubSubJson, VersionTimeIsWholeSecondsSince2000) {
  const opcua::DateTime y2000 = Ticks(2000, 1, 1);
  struct Case {
    opcua::DateTime time;
    uint32_t version;
  } cases[] = {
      {std::numeric_limits<int64_t>::min(), 0},
      {0, 0},
      {y2000 - 1, 0},
      {y2000, 0},
      {y2000 + 9999999, 0},
      {y2000 + 10000000, 1},
      {Ticks(2026, 12, 15, 8, 30, 0, 1234567), 850638600},
      {Ticks(2136, 2, 7, 6, 28, 15), 4294967295u},
      {Ticks(2136, 2, 7, 6, 28, 16), 4294967295u},
      {std::numeric_limits<int64_t>::max(), 4294967295u},
  };
  // Counts whole seconds since 2000-01-01, rounded down, so 9999999 ticks past it is still 0. The
  // count is clamped to 0 before 2000 and to 4294967295 from 2136-02-07 06:28:15 on.
  for (const Case& c : cases) EXPECT_EQ(VersionTimeOf(c.time), c.version) << c.time;
}

TEST(PubSubJson, MessageIdIsTheBitsAsALowerCaseGuid) {
  // The first word fills the first three groups (8, 4 and 4 hex digits) and the second word the
  // last two (4 and 12), in lower case.
  EXPECT_EQ(MessageIdText(0x0123456789ABCDEFull, 0xFEDCBA9876543210ull), "01234567-89ab-cdef-fedc-ba9876543210");
  EXPECT_EQ(MessageIdText(0, 0), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(MessageIdText(~0ull, ~0ull), "ffffffff-ffff-ffff-ffff-ffffffffffff");
  // The 1 lands as the last digit of the third group, and 1 << 48 as the first digit of the
  // fourth.
  EXPECT_EQ(MessageIdText(1, 1ull << 48), "00000000-0000-0001-0001-000000000000");
}

TEST(PubSubTopics, EachNameIsOneLevelAndNamesStayApart) {
  struct Case {
    std::string name;
    std::string level;
  } cases[] = {
      {"dev1", "dev1"},
      {"", ""},
      {"io-dev.17_A", "io-dev.17_A"},
      {"a/b", "a%2Fb"},
      {"ch+1", "ch%2B1"},
      {"#", "%23"},
      {std::string("%/+#\0", 5), "%25%2F%2B%23%00"},
      {"50%", "50%25"},
      {"a%2Fb", "a%252Fb"},  // not the same level as "a/b"
      {"Grüße $ & * ?", "Grüße $ & * ?"},
  };
  // Percent, slash, plus, hash and NUL become % with two upper-case hex digits, while the other
  // bytes shown, spaces and UTF-8 included, stay as they are. Escaping % as well keeps "a%2Fb"
  // apart from "a/b".
  for (const Case& c : cases) EXPECT_EQ(TopicLevel(c.name), c.level) << c.name;
}

TEST(PubSubTopics, DataMetaDataAndStatusTopics) {
  const PublisherIdentity plain{"io-dev-17", "opcua"};
  // Data and metadata topics are prefix/json/<kind>/<publisher>/devices/<writer>, and the status
  // topic ends at the publisher.
  EXPECT_EQ(DataTopic(plain, "dev1"), "opcua/json/data/io-dev-17/devices/dev1");
  EXPECT_EQ(MetaDataTopic(plain, "dev1"), "opcua/json/metadata/io-dev-17/devices/dev1");
  EXPECT_EQ(StatusTopic(plain), "opcua/json/status/io-dev-17");

  // The prefix keeps its levels; the names are escaped.
  const PublisherIdentity odd{"site/1#", "plant/a/opcua"};
  // The slashes of the prefix stay level separators, while those in the publisher id and writer
  // name are escaped.
  EXPECT_EQ(DataTopic(odd, "AI+DI/%"), "plant/a/opcua/json/data/site%2F1%23/devices/AI%2BDI%2F%25");
  EXPECT_EQ(MetaDataTopic(odd, "AI+DI/%"), "plant/a/opcua/json/metadata/site%2F1%23/devices/AI%2BDI%2F%25");
  EXPECT_EQ(StatusTopic(odd), "plant/a/opcua/json/status/site%2F1%23");
}

}  // namespace
}  // namespace pubsub
