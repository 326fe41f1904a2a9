// The connection protocol and secure channel, fed byte by byte without a
// socket: negotiation, chunks both ways, token renewal, and every way a peer
// can break the protocol.

#include <gtest/gtest.h>

#include <memory>

#include "opcua/Binary.h"
#include "opcua/SecureChannel.h"
#include "opcua/StatusCodes.h"
#include "opcua/Structures.h"

namespace opcua {
namespace {

// Assembles four bytes little-endian, so the bytes 01 00 00 00 give 1; the caller must keep at + 4
// within the string.
uint32_t U32At(const std::string& s, size_t at) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data() + at);
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// A chunk is the three-letter type, the chunk-type byte, then a u32 size counting the whole chunk,
// header included: a rest of 4 bytes gives a size of 12.
std::string Frame(const char* type, char chunkType, const std::string& rest) {
  std::string out(type, 3);
  out.push_back(chunkType);
  Encoder e(out);
  e.U32(static_cast<uint32_t>(8 + rest.size()));
  out += rest;
  return out;
}

// Protocol version 0 comes first, then the peer's receive and send buffer sizes and its largest
// message, where 0 leaves the message size unlimited on the peer's side.
std::string Hello(uint32_t receive = 65536, uint32_t send = 65536, uint32_t maxMessage = 0,
                  const std::string& url = "opc.tcp://host:4840") {
  std::string rest;
  Encoder e(rest);
  e.U32(0);
  e.U32(receive);
  e.U32(send);
  e.U32(maxMessage);
  e.U32(0);
  e.Text(url);
  return Frame("HEL", 'F', rest);
}

// The asymmetric header carries the channel id (0 for Issue), the policy URI and two empty byte
// strings; the sequence number is reused as the request id, and the mode and lifetime travel in
// the encoded request body.
std::string Open(uint32_t channelId, uint32_t sequence, SecurityTokenRequestType type,
                 MessageSecurityMode mode = MessageSecurityMode::None, const char* policy = kSecurityPolicyNone,
                 uint32_t lifetime = 60000) {
  OpenSecureChannelRequest request;
  request.requestType = type;
  request.securityMode = mode;
  request.requestedLifetime = lifetime;
  std::string rest;
  Encoder e(rest);
  e.U32(channelId);
  e.Text(policy);
  e.Bytes("");
  e.Bytes("");
  e.U32(sequence);
  e.U32(sequence);  // request id
  e.Raw(EncodeMessage(request));
  return Frame("OPN", 'F', rest);
}

// The symmetric header is channel id, token id, sequence number and request id, 16 bytes after the
// 8-byte frame header; the body follows unencrypted, since these tests only use policy None.
std::string Msg(uint32_t channelId, uint32_t token, uint32_t sequence, uint32_t requestId, const std::string& body,
                char chunkType = 'F', const char* type = "MSG") {
  std::string rest;
  Encoder e(rest);
  e.U32(channelId);
  e.U32(token);
  e.U32(sequence);
  e.U32(requestId);
  rest += body;
  return Frame(type, chunkType, rest);
}

// bytes holds the whole chunk, header included, so offsets such as 8 or 16 count from the chunk's
// start.
struct Chunk {
  std::string type;
  char chunkType;
  std::string bytes;
};

// Runs a SecureChannel with no socket: everything it sends is appended to m_out, and every
// complete request is recorded with its request id in requests.
class Harness {
 public:
  explicit Harness(TransportLimits limits = {}) {
    channel = std::make_unique<SecureChannel>(
        limits, [this](std::string&& b) { m_out += b; },
        [this](uint32_t id, std::string&& message) { requests.emplace_back(id, std::move(message)); });
  }
  // A false return means the channel has closed; the tests rely on every later Feed also returning
  // false.
  bool Feed(const std::string& bytes) {
    return channel->OnBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  // Hello and open; the next sequence number to use is 2.
  void Establish(uint32_t receive = 65536, uint32_t maxMessage = 0, uint32_t firstSequence = 1) {
    ASSERT_TRUE(Feed(Hello(receive, 65536, maxMessage)));
    ASSERT_TRUE(Feed(Open(0, firstSequence, SecurityTokenRequestType::Issue)));
    // The first chunk is the ACK to Hello, the second the OPN response to the open request.
    auto chunks = Take();
    ASSERT_EQ(chunks.size(), 2u);
    ASSERT_EQ(chunks[1].type, "OPN");
    // Skips the 8-byte header, reads the channel id, then passes over the three strings and two
    // u32s of the asymmetric and sequence headers to reach the response's type id and body.
    Decoder d(chunks[1].bytes);
    d.Skip(8);
    channelId = d.U32();
    std::string skip;
    d.Text(skip);
    d.Text(skip);
    d.Text(skip);
    d.U32();
    d.U32();
    NodeId typeId;
    Decode(d, typeId);
    OpenSecureChannelResponse response;
    Decode(d, response);
    ASSERT_TRUE(d.Ok());
    tokenId = response.securityToken.tokenId;
    ASSERT_EQ(response.securityToken.channelId, channelId);
  }
  // Splits the output by each chunk's size field at offset 4, stopping once fewer than 8 bytes
  // remain, and clears the output, so each call sees only what was written since the previous one.
  std::vector<Chunk> Take() {
    std::vector<Chunk> chunks;
    size_t pos = 0;
    while (pos + 8 <= m_out.size()) {
      uint32_t size = U32At(m_out, pos + 4);
      chunks.push_back({m_out.substr(pos, 3), m_out[pos + 3], m_out.substr(pos, size)});
      pos += size;
    }
    m_out.clear();
    return chunks;
  }
  // The status of the Error message that ends the output (0 if none).
  StatusCode ErrorCode() {
    // Consumes the output; the status code of an ERR chunk sits right after its 8-byte header.
    auto chunks = Take();
    if (chunks.empty() || chunks.back().type != "ERR") return 0;
    return U32At(chunks.back().bytes, 8);
  }

  std::unique_ptr<SecureChannel> channel;
  std::vector<std::pair<uint32_t, std::string>> requests;
  // Both ids stay 0 until Establish fills them from the open response.
  uint32_t channelId = 0;
  uint32_t tokenId = 0;

 private:
  std::string m_out;
};

// The peer receives 16384 and sends 32768, and the ACK mirrors them: the channel's receive size
// takes the peer's send size, and its send size the peer's receive size.
TEST(SecureChannel, HelloNegotiatesBufferSizes) {
  Harness h;
  ASSERT_TRUE(h.Feed(Hello(16384, 32768)));
  auto chunks = h.Take();
  ASSERT_EQ(chunks.size(), 1u);
  ASSERT_EQ(chunks[0].type, "ACK");
  const std::string& ack = chunks[0].bytes;
  EXPECT_EQ(U32At(ack, 8), 0u);                  // protocol version
  EXPECT_EQ(U32At(ack, 12), 32768u);             // we receive what the peer sends
  EXPECT_EQ(U32At(ack, 16), 16384u);             // we send what the peer receives
  EXPECT_EQ(U32At(ack, 20), 16u * 1024 * 1024);  // largest request
  EXPECT_EQ(U32At(ack, 24), 4096u);
}

// Partial frames are buffered across calls, so a single byte must never be treated as a malformed
// chunk.
TEST(SecureChannel, BytesMayArriveOneAtATime) {
  Harness h;
  std::string all = Hello() + Open(0, 1, SecurityTokenRequestType::Issue);
  for (char c : all) ASSERT_TRUE(h.Feed(std::string(1, c)));
  EXPECT_TRUE(h.channel->IsOpen());
}

// Every protocol violation ends the connection with the Error message that names it.
TEST(SecureChannel, ProtocolViolationsCloseWithAnError) {
  // bytes is a function because the wrong-id cases need the channel and token ids that only exist
  // once Establish has run.
  struct Case {
    const char* what;
    std::function<std::string(Harness&)> bytes;  // after Hello and Open where establish is set
    bool establish;
    StatusCode code;
  } cases[] = {
      {"message before Hello", [](Harness&) { return Msg(1, 1, 1, 1, "x"); }, false, status::BadTcpMessageTypeInvalid},
      {"oversized first chunk", [](Harness&) { return Frame("HEL", 'F', std::string(9000, 'x')); }, false,
       status::BadTcpMessageTooLarge},
      {"size below the header", [](Harness&) { return std::string("HELF\x04\x00\x00\x00", 8); }, false,
       status::BadDecodingError},
      {"truncated Hello", [](Harness&) { return Frame("HEL", 'F', "\x00\x00"); }, false, status::BadDecodingError},
      {"endpoint URL too long", [](Harness&) { return Hello(65536, 65536, 0, std::string(5000, 'u')); }, false,
       status::BadTcpEndpointUrlInvalid},
      {"tiny peer buffers", [](Harness&) { return Hello(100, 100); }, false, status::BadTcpInternalError},
      {"second Hello", [](Harness&) { return Hello(); }, true, status::BadTcpMessageTypeInvalid},
      {"unknown message type", [](Harness&) { return Frame("XYZ", 'F', "abcd"); }, true,
       status::BadTcpMessageTypeInvalid},
      {"wrong channel id", [](Harness& h) { return Msg(h.channelId + 1, h.tokenId, 2, 2, "x"); }, true,
       status::BadTcpSecureChannelUnknown},
      {"unknown token", [](Harness& h) { return Msg(h.channelId, h.tokenId + 5, 2, 2, "x"); }, true,
       status::BadSecureChannelTokenUnknown},
      {"sequence number skipped", [](Harness& h) { return Msg(h.channelId, h.tokenId, 3, 2, "x"); }, true,
       status::BadSequenceNumberInvalid},
      {"invalid chunk type", [](Harness& h) { return Msg(h.channelId, h.tokenId, 2, 2, "x", 'X'); }, true,
       status::BadTcpMessageTypeInvalid},
      {"symmetric chunk too short", [](Harness&) { return Frame("MSG", 'F', "abcd"); }, true, status::BadDecodingError},
      {"second Issue", [](Harness&) { return Open(0, 2, SecurityTokenRequestType::Issue); }, true,
       status::BadRequestTypeInvalid},
      {"renew of another channel", [](Harness& h) { return Open(h.channelId + 1, 2, SecurityTokenRequestType::Renew); },
       true, status::BadTcpSecureChannelUnknown},
  };
  // Each violation must return false, leave an ERR naming the cause, refuse any later message, and
  // never hand a request upward.
  for (auto& c : cases) {
    Harness h;
    if (c.establish) h.Establish();
    EXPECT_FALSE(h.Feed(c.bytes(h))) << c.what;
    EXPECT_EQ(h.ErrorCode(), c.code) << c.what;
    EXPECT_FALSE(h.Feed(Msg(h.channelId, h.tokenId, 9, 9, "x"))) << c.what << ": closed for good";
    EXPECT_TRUE(h.requests.empty()) << c.what;
  }
}

TEST(SecureChannel, OpenIsRefusedBeforeTheChannel) {
  struct Case {
    const char* what;
    std::string bytes;
    StatusCode code;
  } cases[] = {
      {"message before open", Msg(1, 1, 1, 1, "x"), status::BadTcpSecureChannelUnknown},
      {"policy other than None",
       Open(0, 1, SecurityTokenRequestType::Issue, MessageSecurityMode::None,
            "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256"),
       status::BadSecurityPolicyRejected},
      {"signed mode", Open(0, 1, SecurityTokenRequestType::Issue, MessageSecurityMode::Sign),
       status::BadSecurityModeRejected},
      {"renew without a channel", Open(0, 1, SecurityTokenRequestType::Renew), status::BadRequestTypeInvalid},
      {"chunked open", Frame("OPN", 'C', std::string(40, '\0')), status::BadTcpMessageTypeInvalid},
  };
  for (const Case& c : cases) {
    Harness h;
    ASSERT_TRUE(h.Feed(Hello()));
    // Discards the ACK so that ErrorCode reads only what the refusal wrote.
    h.Take();
    EXPECT_FALSE(h.Feed(c.bytes)) << c.what;
    EXPECT_EQ(h.ErrorCode(), c.code) << c.what;
  }
}

// C chunks are held until the F chunk of the same request id; an A chunk drops request 8's partial
// bytes while the channel stays open, and sequence numbers keep counting through the abort.
TEST(SecureChannel, ChunkedRequestsAreReassembledAndAbortsDropped) {
  Harness h;
  h.Establish();
  ASSERT_TRUE(h.Feed(Msg(h.channelId, h.tokenId, 2, 7, "abc", 'C')));
  ASSERT_TRUE(h.Feed(Msg(h.channelId, h.tokenId, 3, 7, "def", 'C')));
  EXPECT_TRUE(h.requests.empty());
  ASSERT_TRUE(h.Feed(Msg(h.channelId, h.tokenId, 4, 7, "g", 'F')));
  ASSERT_EQ(h.requests.size(), 1u);
  EXPECT_EQ(h.requests[0], std::make_pair(7u, std::string("abcdefg")));

  ASSERT_TRUE(h.Feed(Msg(h.channelId, h.tokenId, 5, 8, "zzz", 'C')));
  ASSERT_TRUE(h.Feed(Msg(h.channelId, h.tokenId, 6, 8, "", 'A')));
  ASSERT_TRUE(h.Feed(Msg(h.channelId, h.tokenId, 7, 9, "next", 'F')));
  ASSERT_EQ(h.requests.size(), 2u);
  EXPECT_EQ(h.requests[1], std::make_pair(9u, std::string("next")));
}

// While request 7 is still being assembled, a chunk for request 8 is a violation rather than a
// second request.
TEST(SecureChannel, InterleavedRequestsCloseTheChannel) {
  Harness h;
  h.Establish();
  ASSERT_TRUE(h.Feed(Msg(h.channelId, h.tokenId, 2, 7, "abc", 'C')));
  EXPECT_FALSE(h.Feed(Msg(h.channelId, h.tokenId, 3, 8, "def", 'F')));
  EXPECT_EQ(h.ErrorCode(), status::BadTcpMessageTypeInvalid);
}

// With a limit of 1000 bytes and 3 chunks, two 600-byte slices exceed the size (1200) and five
// 10-byte slices exceed the count (5 > 3); either way request 5 gets a fault and request 6 still
// gets through.
TEST(SecureChannel, OversizedRequestIsAnsweredAndTheChannelStays) {
  TransportLimits limits;
  limits.maxMessageSize = 1000;
  limits.maxChunkCount = 3;
  for (int chunks : {2, 5}) {  // too many bytes; too many chunks
    Harness h(limits);
    h.Establish();
    uint32_t seq = 2;
    std::string slice(chunks == 2 ? 600 : 10, 'x');
    for (int i = 0; i < chunks; ++i) {
      ASSERT_TRUE(h.Feed(Msg(h.channelId, h.tokenId, seq++, 5, slice, i + 1 == chunks ? 'F' : 'C')));
    }
    EXPECT_TRUE(h.requests.empty());
    auto out = h.Take();
    ASSERT_EQ(out.size(), 1u);
    Decoder d(out[0].bytes);
    // 24 bytes is the 8-byte frame header plus the 16-byte symmetric header.
    d.Skip(24);
    NodeId type;
    Decode(d, type);
    ServiceFault fault;
    Decode(d, fault);
    EXPECT_TRUE(type.IsNumeric(0, id::ServiceFaultEncoding));
    EXPECT_EQ(fault.responseHeader.serviceResult, status::BadRequestTooLarge);
    EXPECT_EQ(U32At(out[0].bytes, 20), 5u);  // the request id
    ASSERT_TRUE(h.Feed(Msg(h.channelId, h.tokenId, seq++, 6, "ok")));
    EXPECT_EQ(h.requests.size(), 1u);
  }
}

TEST(SecureChannel, ResponsesAreChunkedToThePeersBuffer) {
  Harness h;
  // The peer's receive buffer of 8192 leaves 8168 body bytes per chunk after the 24-byte headers,
  // so 20000 bytes split into 8168 + 8168 + 3664: three chunks.
  h.Establish(8192);
  std::string message(20000, '\0');
  // A varying byte pattern, so a slice that is lost, repeated or shifted breaks the final
  // comparison.
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 7);
  h.channel->SendResponse(3, 1, message);
  auto chunks = h.Take();
  ASSERT_EQ(chunks.size(), 3u);
  std::string joined;
  uint32_t sequence = U32At(chunks[0].bytes, 16);
  for (size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_LE(chunks[i].bytes.size(), 8192u);
    EXPECT_EQ(chunks[i].chunkType, i + 1 == chunks.size() ? 'F' : 'C');
    EXPECT_EQ(U32At(chunks[i].bytes, 8), h.channelId);
    EXPECT_EQ(U32At(chunks[i].bytes, 16), sequence + i);
    EXPECT_EQ(U32At(chunks[i].bytes, 20), 3u);
    joined += chunks[i].bytes.substr(24);
  }
  EXPECT_EQ(joined, message);
}

TEST(SecureChannel, ResponseBeyondThePeersLimitBecomesAFault) {
  Harness h;
  h.Establish(65536, 1000);
  // The peer's largest message is 1000, so the 2000-byte response is replaced by a fault that
  // keeps the request handle, 42.
  h.channel->SendResponse(3, 42, std::string(2000, 'x'));
  auto chunks = h.Take();
  ASSERT_EQ(chunks.size(), 1u);
  Decoder d(chunks[0].bytes);
  d.Skip(24);
  NodeId type;
  Decode(d, type);
  ServiceFault fault;
  Decode(d, fault);
  EXPECT_EQ(fault.responseHeader.serviceResult, status::BadResponseTooLarge);
  EXPECT_EQ(fault.responseHeader.requestHandle, 42u);
}

// After a renewal the old token is still accepted and still used for responses, until the peer
// sends with the new one; from then on responses switch to the new token and the old one is
// refused.
TEST(SecureChannel, RenewedTokenReplacesTheOldOnceThePeerUsesIt) {
  Harness h;
  h.Establish();
  uint32_t oldToken = h.tokenId;
  ASSERT_TRUE(h.Feed(Open(h.channelId, 2, SecurityTokenRequestType::Renew)));
  auto opened = h.Take();
  ASSERT_EQ(opened.size(), 1u);
  ASSERT_EQ(opened[0].type, "OPN");

  ASSERT_TRUE(h.Feed(Msg(h.channelId, oldToken, 3, 3, "old")));  // still valid
  h.channel->SendResponse(3, 0, "reply");
  // The token id sits at offset 12, after the frame header and the channel id.
  EXPECT_EQ(U32At(h.Take()[0].bytes, 12), oldToken);

  ASSERT_TRUE(h.Feed(Msg(h.channelId, oldToken + 1, 4, 4, "new")));
  h.channel->SendResponse(4, 0, "reply");
  EXPECT_EQ(U32At(h.Take()[0].bytes, 12), oldToken + 1);

  EXPECT_FALSE(h.Feed(Msg(h.channelId, oldToken, 5, 5, "old again")));
  EXPECT_EQ(h.ErrorCode(), status::BadSecureChannelTokenUnknown);
}

TEST(SecureChannel, TokenExpiresWithoutRenewal) {
  TransportLimits limits;
  // Lowering the minimum lets the open ask for a lifetime of only 100 ms.
  limits.minTokenLifetimeMs = 1;
  Harness h(limits);
  ASSERT_TRUE(h.Feed(Hello()));
  // The token is made between the two readings, however long this thread
  // is held between them: it lives a quarter longer than it was given.
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(h.Feed(Open(0, 1, SecurityTokenRequestType::Issue, MessageSecurityMode::None, kSecurityPolicyNone, 100)));
  const auto after = std::chrono::steady_clock::now();
  EXPECT_FALSE(h.channel->TokenExpired(before));
  EXPECT_FALSE(h.channel->TokenExpired(before + std::chrono::milliseconds(125)));
  EXPECT_TRUE(h.channel->TokenExpired(after + std::chrono::milliseconds(126)));
}

// After starting at 4294967000, a sequence number of 5 is taken as a wrap past the top; after
// starting at 1000, the same jump is refused.
TEST(SecureChannel, SequenceNumbersWrapOnlyNearTheTop) {
  Harness high;
  high.Establish(65536, 0, 4294967000u);
  EXPECT_TRUE(high.Feed(Msg(high.channelId, high.tokenId, 5, 2, "after the wrap")));
  Harness low;
  low.Establish(65536, 0, 1000);
  EXPECT_FALSE(low.Feed(Msg(low.channelId, low.tokenId, 5, 2, "too early to wrap")));
  EXPECT_EQ(low.ErrorCode(), status::BadSequenceNumberInvalid);
}

// CLO closes the channel, so Feed returns false, but no ERR is written and the close reason is
// Good.
TEST(SecureChannel, CloseEndsTheChannelQuietly) {
  Harness h;
  h.Establish();
  EXPECT_FALSE(h.Feed(Msg(h.channelId, h.tokenId, 2, 2, "", 'F', "CLO")));
  EXPECT_EQ(h.ErrorCode(), 0u);
  EXPECT_EQ(h.channel->CloseReason(), status::Good);
}

}  // namespace
}  // namespace opcua
