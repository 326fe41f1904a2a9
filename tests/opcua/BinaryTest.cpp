// The binary encoding of the built-in types and structures, and the
// decoder's behaviour on malformed input.

#include <gtest/gtest.h>

#include <limits>

#include "opcua/Binary.h"
#include "opcua/Structures.h"

namespace opcua {
namespace {

// Two lowercase digits per byte, high nibble first: byte 0xAB gives "ab".
std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Reverses Hex; a lone trailing digit is dropped, since the loop needs i + 1 < size, so "abc"
// gives one byte.
std::string Bytes(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

template <typename T>
std::string Encoded(const T& value) {
  std::string out;
  Encoder e(out);
  Encode(e, value);
  return out;
}

// Decoding must succeed and use up every byte, so trailing bytes fail the test even when the value
// matches.
template <typename T>
T DecodedOk(const std::string& bytes) {
  Decoder d(bytes);
  T value{};
  Decode(d, value);
  EXPECT_TRUE(d.Ok());
  EXPECT_EQ(d.Remaining(), 0u);
  return value;
}

// Each id must take the smallest form its namespace and number allow, checked both ways: encoding
// against the hex, and decoding back to the id.
TEST(BinaryEncoding, NodeIdUsesTheSmallestForm) {
  struct Case {
    NodeId id;
    const char* hex;
  } cases[] = {
      {NodeId(0, 85), "0055"},
      {NodeId(0, 256), "01000001"},
      {NodeId(2, 65535), "0102ffff"},
      {NodeId(256, 1), "02000101000000"},
      {NodeId(0, 70000),
       "020000701101"
       "00"},
      {NodeId::String(1, "ab"),
       "0301000200000061"
       "62"},
      {NodeId::Opaque(3, "\x01\x02"), "050300020000000102"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(Encoded(c.id)), c.hex) << c.id.ToString();
    EXPECT_EQ(DecodedOk<NodeId>(Bytes(c.hex)), c.id) << c.id.ToString();
  }
}

TEST(BinaryEncoding, ExpandedNodeIdCarriesUriAndServerIndex) {
  ExpandedNodeId x(NodeId(0, 1));
  x.namespaceUri = "u";
  x.serverIndex = 7;
  EXPECT_EQ(Hex(Encoded(x)),
            "c0010100000075"
            "07000000");
  // The round trip brings back the uri and server index along with the id.
  EXPECT_EQ(DecodedOk<ExpandedNodeId>(Encoded(x)), x);
  // A plain NodeId must not carry those flags.
  std::string flagged = Bytes("c001");
  // Decoding the bytes of an ExpandedNodeId as a plain NodeId must leave the decoder failed.
  Decoder d(flagged);
  NodeId n;
  Decode(d, n);
  EXPECT_FALSE(d.Ok());
}

TEST(BinaryEncoding, StringsAndByteStrings) {
  EXPECT_EQ(Hex(Encoded(std::string("hi"))), "020000006869");
  EXPECT_EQ(Hex(Encoded(std::string())), "00000000");
  // An empty string and a default ByteString encode differently, and the ByteString's form decodes
  // to an empty std::string.
  EXPECT_EQ(Hex(Encoded(ByteString{})), "ffffffff");
  EXPECT_EQ(DecodedOk<std::string>(Bytes("ffffffff")), "");
}

TEST(BinaryEncoding, LocalizedTextAndDataValueMasks) {
  EXPECT_EQ(Hex(Encoded(LocalizedText{"", "x"})), "020100000078");
  EXPECT_EQ(Hex(Encoded(LocalizedText{})), "00");
  // Setting every optional field makes the mask name all five, so the order of every part is
  // checked.
  DataValue dv = DataValue::Of(Variant::Int32(5));
  dv.status = 0x80340000;
  dv.sourceTimestamp = 1;
  dv.serverTimestamp = 2;
  dv.serverPicoseconds = 3;
  // value, status, source time, server time, server picoseconds - in that order
  EXPECT_EQ(Hex(Encoded(dv)),
            "2f"
            "0605000000"
            "00003480"
            "0100000000000000"
            "0200000000000000"
            "0300");
  // The round trip keeps the status code, both timestamps and the picoseconds.
  EXPECT_EQ(DecodedOk<DataValue>(Encoded(dv)), dv);
}

TEST(BinaryEncoding, VariantRoundTripsEveryScalarType) {
  std::vector<Variant> values = {
      Variant::Boolean(true),
      Variant::Of(BuiltinType::SByte, int64_t{-5}),
      Variant::Byte(200),
      Variant::Int16(-1234),
      Variant::UInt16(65000),
      Variant::Int32(std::numeric_limits<int32_t>::min()),
      Variant::UInt32(4000000000u),
      Variant::Of(BuiltinType::Int64, int64_t{-1} << 40),
      Variant::Of(BuiltinType::UInt64, uint64_t{1} << 63),
      Variant::Float(1.5f),
      Variant::Double(-2.25),
      Variant::String("text"),
      Variant::Time(132000000000000000),
      Variant::Of(BuiltinType::Guid, Guid{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}),
      Variant::Of(BuiltinType::ByteString, std::string("\x00\x01", 2)),
      Variant::Node(NodeId::String(1, "dev1.AI.ch0")),
      Variant::Of(BuiltinType::ExpandedNodeId, ExpandedNodeId(NodeId(0, 2253))),
      Variant::Status(0x80740000),
      Variant::Qualified(QualifiedName{1, "ch0"}),
      Variant::Text(LocalizedText{"en", "Value"}),
      Variant::Extension(MakeExtension(BuildInfo{"p", "m", "n", "1.0", "7", 9})),
      Variant::Of(BuiltinType::DataValue, std::make_shared<DataValue>(DataValue::Of(Variant::Int16(3)))),
  };
  for (const Variant& v : values) {
    // One type of each kind goes through encode then decode; the type number is printed when a
    // case fails.
    EXPECT_EQ(DecodedOk<Variant>(Encoded(v)), v) << static_cast<int>(v.type);
  }
}

TEST(BinaryEncoding, VariantArraysWithDimensions) {
  Variant matrix =
      Variant::Array(BuiltinType::Int32, {int64_t{1}, int64_t{2}, int64_t{3}, int64_t{4}, int64_t{5}, int64_t{6}});
  // Dimensions 2 by 3 cover exactly six elements, and the round trip must keep them.
  matrix.dimensions = {2, 3};
  EXPECT_EQ(DecodedOk<Variant>(Encoded(matrix)), matrix);
  EXPECT_EQ(Hex(Encoded(Variant::StringArray({"a"}))),
            "8c01000000"
            "0100000061");
}

TEST(BinaryEncoding, StructureFieldsGoInLayoutOrder) {
  ReadRequest request;
  request.requestHeader.requestHandle = 9;
  request.maxAge = 0;
  request.timestampsToReturn = TimestampsToReturn::Neither;
  request.nodesToRead.push_back(ReadValueId{NodeId(0, 2258), attr::Value, "", {}});
  // EncodeMessage puts the type's encoding NodeId before the body, so decoding reads that NodeId
  // first, then the request.
  std::string bytes = EncodeMessage(request);
  // encoding id 631, header, maxAge, timestamps, one node
  EXPECT_EQ(Hex(bytes.substr(0, 4)), "01007702");
  Decoder d(bytes);
  NodeId type;
  Decode(d, type);
  ReadRequest back;
  Decode(d, back);
  ASSERT_TRUE(d.Ok());
  EXPECT_EQ(back.requestHeader.requestHandle, 9u);
  EXPECT_EQ(back.timestampsToReturn, TimestampsToReturn::Neither);
  ASSERT_EQ(back.nodesToRead.size(), 1u);
  EXPECT_EQ(back.nodesToRead[0].nodeId, NodeId(0, 2258));
}

TEST(BinaryEncoding, ExtensionObjectsDecodeOnlyAsTheirOwnType) {
  ExtensionObject x = MakeExtension(AnonymousIdentityToken{"anonymous"});
  AnonymousIdentityToken anonymous;
  EXPECT_TRUE(DecodeExtension(x, anonymous));
  EXPECT_EQ(anonymous.policyId, "anonymous");
  UserNameIdentityToken user;
  // The token's encoding id does not match UserNameIdentityToken, so that decode fails.
  EXPECT_FALSE(DecodeExtension(x, user));
}

// Each malformed input leaves the decoder failed, never reads past the end.
TEST(BinaryDecoding, RejectsMalformedInput) {
  struct Case {
    const char* what;
    std::string hex;
  } cases[] = {
      {"truncated numeric node id", "0200"},
      {"unknown node id encoding", "0701"},
      {"string longer than the input", "0301000a00000061"},
      {"negative string length", "03010000feffffff"},
      {"variant type beyond DiagnosticInfo", "1a"},
      {"dimensions without array", "46"},
      {"array of null", "80"},
      {"array longer than the input", "86ff000000"},
      {"dimensions that do not match",
       "c602000000010000000200000001000000"
       "03000000"},
      {"negative dimension",
       "c600000000"
       "01000000"
       "ffffffff"},
      {"extension object encoding 3",
       "0000"
       "03"},
  };
  // The case name picks the decoder: node id and string length cases go through NodeId, the
  // extension case through ExtensionObject, and the rest through Variant, which must stay null
  // after failing.
  for (const Case& c : cases) {
    std::string bytes = Bytes(c.hex);
    Decoder d(bytes);
    if (std::string(c.what).find("node id") != std::string::npos ||
        std::string(c.what) == "string longer than the input" || std::string(c.what) == "negative string length") {
      NodeId n;
      Decode(d, n);
    } else if (std::string(c.what).find("extension") != std::string::npos) {
      ExtensionObject x;
      Decode(d, x);
    } else {
      Variant v;
      Decode(d, v);
      EXPECT_TRUE(v.IsNull()) << c.what;
    }
    EXPECT_FALSE(d.Ok()) << c.what;
  }
}

TEST(BinaryDecoding, NestingIsBounded) {
  // A variant holding a variant holding a variant ... deeper than allowed.
  std::string bytes;
  // 100 nested levels, each an array of one Variant, end in one null byte.
  for (int i = 0; i < 100; ++i) bytes += Bytes("9801000000");  // array of one Variant
  bytes += "\x00";
  Decoder d(bytes);
  Variant v;
  Decode(d, v);
  EXPECT_FALSE(d.Ok());
  // Depth is refused with its own status, BadEncodingLimitsExceeded, not just a failure.
  EXPECT_EQ(d.Error(), status::BadEncodingLimitsExceeded);
}

TEST(BinaryDecoding, ArrayMemoryIsBudgeted) {
  // 100000 booleans cost far more memory as Variants than as bytes.
  std::string bytes = Bytes("81a0860100") + std::string(100000, '\x01');
  // The second argument is a memory budget of 1 MiB, which this array exceeds once decoded as
  // Variants; the roomy decoder, made without one, accepts it.
  Decoder tight(bytes, 1024 * 1024);
  Variant v;
  Decode(tight, v);
  EXPECT_EQ(tight.Error(), status::BadEncodingLimitsExceeded);
  Decoder roomy(bytes);
  Decode(roomy, v);
  EXPECT_TRUE(roomy.Ok());
  EXPECT_EQ(v.array.size(), 100000u);
}

TEST(BinaryDecoding, DiagnosticInfoIsReadAndDropped) {
  // symbolic id, additional info and an inner diagnostic info
  std::string bytes = Bytes(
                          "51"
                          "05000000"
                          "0200000068"
                          "69"
                          "01"
                          "07000000") +
                      "x";
  Decoder d(bytes);
  DiagnosticInfo info;
  Decode(d, info);
  EXPECT_TRUE(d.Ok());
  // The trailing "x" is left over, so the decoder read exactly the diagnostic info and dropped it.
  EXPECT_EQ(d.Remaining(), 1u);
}

}  // namespace
}  // namespace opcua
