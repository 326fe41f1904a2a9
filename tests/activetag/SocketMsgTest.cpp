/*
 * Tests the per-connection framer CSOCKETMSG by handing it byte reads through SetParam and
 * watching what reaches a FakeDispatcher and a FakeSender. A read returns 1 while the stream is
 * accepted and 0 once the connection refuses it. Each complete message is handed on once with its
 * framing kind, with the peer's IPv4 address written at a framing-specific offset. Some framings
 * then get "quillon" sent back. The tests also cover refusals and their log lines, the buffer
 * limit, learning the model id and message length, and what the destructor and DisconnectSocket
 * do. The fixture fills the module table before the connection exists, and Feed mimics a listener
 * that stops reading at the first refusal.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ActiveTagFakes.h"
#include "LogCapture.h"
#include "activetag/SocketMsg.h"

using namespace corvel_test;
using Bytes = std::vector<uint8_t>;

namespace {

// Address the fake socket reports as its peer; refusal log lines start with it in parentheses.
const std::string kPeer = "192.168.10.77";
// The same address as four raw bytes, the form Stamped expects in a message's address field.
const Bytes kPeerBytes = {192, 168, 10, 77};
// Acknowledgement bytes; tests compare Sent() with one copy per acknowledged message.
const Bytes kAck = {'q', 'u', 'i', 'l', 'l', 'o', 'n'};

// Module table of the fake device list: type code -> message length, product id.
constexpr uint8_t kCellularCode = 0x03;  // plain, 40 bytes, cellular product
// Same length as kCellularCode but product 0x1234; the kind cases expect its messages to go
// unacknowledged while kCellularCode's are acknowledged.
constexpr uint8_t kWiredCode = 0x05;     // plain, 40 bytes, wired product
// Used by PlainShorterThanHeader: a table length of 22 makes the connection refuse the message as
// a format error.
constexpr uint8_t kShortCode = 0x07;     // plain, 22 bytes: shorter than the header
// FF codes have length 0 in the table because an FF message carries its own length (see
// ResizedFF). Product 0x9536 matches kCellularCode, and FFCellular is the only FF case expected to
// be acknowledged.
constexpr uint8_t kFFCellularCode = 0x15;
constexpr uint8_t kFFWiredCode = 0x16;

// A "DAC?"-type message resized to length bytes, length field and sum fixed.
Bytes ResizedDac(Bytes m, size_t length) {
  // The 16-bit length field at offset 6 counts the bytes after the first 8. For example, resizing
  // to 31 writes 23, and SealZeroSum then re-seals the sum so only the length is wrong.
  m.resize(length);
  PutU16(m, 6, static_cast<uint16_t>(length - 8));
  SealZeroSum(m);
  return m;
}

// The FF length field at offset 1 counts the bytes after the first 3. Resizing to 29 writes 26, so
// the checksum still holds while the message is too short.
Bytes ResizedFF(Bytes m, size_t length) {
  m.resize(length);
  PutU16(m, 1, static_cast<uint16_t>(length - 3));
  SealZeroSum(m);
  return m;
}

// Flips one bit of the last byte, which breaks the sum (or a name tag's check) but leaves every
// length field intact.
Bytes WithBadSum(Bytes m) {
  m.back() ^= 0x01;
  return m;
}

// m with the peer's address written at offset (what the dispatcher must get).
Bytes Stamped(Bytes m, int offset) {
  // An offset of -1 leaves m as it is, matching framings that are handed on without an address.
  if (offset >= 0) std::copy(kPeerBytes.begin(), kPeerBytes.end(), m.begin() + offset);
  return m;
}

// Fixture: one dispatcher, one fake socket and one connection shared by most tests.
class SocketMsgTest : public ::testing::Test {
 protected:
  SocketMsgTest() {
    // Type code -> {message length, product id}; the connection asks the dispatcher for these
    // while framing.
    dispatcher.modules = {
        {kCellularCode, {40, 0x9536}},  {kWiredCode, {40, 0x1234}},  {kShortCode, {22, 0x1234}},
        {kFFCellularCode, {0, 0x9536}}, {kFFWiredCode, {0, 0x0777}},
    };
    // Members are declared dispatcher, sender, conn, so conn is built last and destroyed first,
    // while the dispatcher its destructor reports to still exists.
    conn = std::make_unique<CSOCKETMSG>(&dispatcher, sender);
  }

  // Feeds bytes in reads of at most chunk bytes; the result of the last read
  // made (reading stops at the first refusal, as the listener closes then).
  int Feed(const Bytes& bytes, size_t chunk = 2400) {
    // Starting at 1 makes an empty input count as accepted without calling SetParam.
    int result = 1;
    // Reading stops as soon as a result is not 1, so bytes after a refusal are never offered.
    for (size_t at = 0; at < bytes.size() && result == 1; at += chunk) {
      const size_t n = std::min(chunk, bytes.size() - at);
      result = conn->SetParam(bytes.data() + at, static_cast<int>(n));
    }
    return result;
  }

  FakeDispatcher dispatcher;
  std::shared_ptr<FakeSender> sender = std::make_shared<FakeSender>(kPeer);
  std::unique_ptr<CSOCKETMSG> conn;
};

// Every chunk size gets a fresh connection, so each split (1, 3 and 7 to 9 bytes, up to one short
// of the whole) starts from an empty buffer.
TEST_F(SocketMsgTest, DacMessageSplitAnywhereIsFramedOnceAllItsBytesArrived) {
  const Bytes message = MakeDac(0x0102, 0x0777, 4, Bytes(20, 0x5A));
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{7}, size_t{8}, size_t{9}, size_t{31}, message.size() - 1}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    FakeDispatcher list;
    auto socket = std::make_shared<FakeSender>(kPeer);
    CSOCKETMSG c(&list, socket);
    for (size_t at = 0; at < message.size(); at += chunk) {
      const size_t n = std::min(chunk, message.size() - at);
      ASSERT_EQ(c.SetParam(message.data() + at, static_cast<int>(n)), 1);
      // A dispatch appears only in the read that supplies the last byte, never earlier.
      EXPECT_EQ(list.received.size(), at + n == message.size() ? 1u : 0u);
    }
    ASSERT_EQ(list.received.size(), 1u);
    // DAC framing carries the peer address at offset 10.
    EXPECT_EQ(list.received[0].message, Stamped(message, 10));
    EXPECT_EQ(list.received[0].kind, kFramingDac);
    EXPECT_EQ(list.received[0].connection, &c);
    EXPECT_EQ(socket->Sent(), std::vector<Bytes>{kAck});
    // Once the message is handed on, nothing stays buffered.
    EXPECT_EQ(c.GetBufferedCount(), 0);
  }
}

// One read holds three whole messages and part of a fourth; the three are handed on and
// acknowledged in stream order.
TEST_F(SocketMsgTest, ThreeMessagesInOneReadGiveThreeDispatchesAndAcknowledgementsInOrder) {
  const Bytes a = MakeDac(0x0102, 0x0777, 4, Bytes(5, 1));
  const Bytes b = MakeDac(0x0102, 0x0777, 2);
  const Bytes c = MakeDac(0x0102, 0x0777, 3, Bytes(40, 3));
  const Bytes d = MakeDac(0x0102, 0x0777, 4, Bytes(9, 4));
  // Three whole messages and the first 5 bytes of a fourth in one read.
  Bytes read = Concat({a, b, c});
  // These 5 bytes must stay buffered (GetBufferedCount 5) until the rest of d arrives.
  read.insert(read.end(), d.begin(), d.begin() + 5);
  ASSERT_EQ(Feed(read), 1);
  ASSERT_EQ(dispatcher.received.size(), 3u);
  EXPECT_EQ(dispatcher.received[0].message, Stamped(a, 10));
  EXPECT_EQ(dispatcher.received[1].message, Stamped(b, 10));
  EXPECT_EQ(dispatcher.received[2].message, Stamped(c, 10));
  EXPECT_EQ(sender->Sent().size(), 3u);
  EXPECT_EQ(conn->GetBufferedCount(), 5);

  // The remainder alone completes d, proving the earlier 5 bytes were kept.
  ASSERT_EQ(Feed(Bytes(d.begin() + 5, d.end())), 1);
  ASSERT_EQ(dispatcher.received.size(), 4u);
  EXPECT_EQ(dispatcher.received[3].message, Stamped(d, 10));
  EXPECT_EQ(sender->Sent().size(), 4u);
}

// A message carries when the server read it: the read that brought its last
// bytes, not the one that started it. Workers order a device's reports and
// a client's writes by it.
TEST_F(SocketMsgTest, AMessageCarriesTheTimeOfTheReadThatCompletedIt) {
  // Run for both DAC messages and name-tag frames, each on its own connection.
  for (const bool nameTag : {false, true}) {
    SCOPED_TRACE(nameTag ? "name-tag frames" : "\"DAC?\" messages");
    const Bytes a = nameTag ? MakeNameTag(40) : MakeDac(0x0102, 0x0777, 4, Bytes(5, 1));
    const Bytes b = nameTag ? MakeNameTag(60) : MakeDac(0x0102, 0x0777, 3, Bytes(40, 3));
    FakeDispatcher list;
    CSOCKETMSG c(&list, sender);
    Bytes first = a;
    first.insert(first.end(), b.begin(), b.begin() + 5);
    // Before/after readings bracket each read, so readAt can be checked against the read it came
    // from.
    const LearnedAt beforeFirst = LearnedNow();
    ASSERT_EQ(c.SetParam(first.data(), static_cast<int>(first.size())), 1);
    const LearnedAt afterFirst = LearnedNow();
    const LearnedAt beforeSecond = LearnedNow();
    ASSERT_EQ(c.SetParam(b.data() + 5, static_cast<int>(b.size() - 5)), 1);
    const LearnedAt afterSecond = LearnedNow();

    ASSERT_EQ(list.received.size(), 2u);
    EXPECT_GE(list.received[0].message.readAt, beforeFirst);
    EXPECT_LE(list.received[0].message.readAt, afterFirst);
    // b began in the first read, yet it must carry a time from the second read's window.
    EXPECT_GE(list.received[1].message.readAt, beforeSecond);
    EXPECT_LE(list.received[1].message.readAt, afterSecond);
  }
}

// Every framing: the kind handed on, where the peer's address goes, and
// whether the device gets "quillon" back. Each stream holds two messages, so
// the follow-up path of each framing is taken too.
struct KindCase {
  // Test name shown by PrintTo and used as the gtest parameter name.
  const char* name;
  std::function<Bytes()> make;
  int kind;
  // Offset where the peer address is written.
  int addressOffset;  // -1: the message is handed on unchanged
  // Whether each message gets a kAck back.
  bool acknowledged;
};

// Lets gtest print a case by its name instead of dumping its bytes.
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

class SocketMsgKindTest : public SocketMsgTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(SocketMsgKindTest, MessagesAreHandedOnStampedAndAcknowledgedByFraming) {
  const KindCase& k = GetParam();
  const Bytes message = k.make();
  // Two copies in one read: the first fixes the framing, the second goes through the follow-up
  // path.
  ASSERT_EQ(Feed(Concat({message, message})), 1);
  ASSERT_EQ(dispatcher.received.size(), 2u);
  for (const auto& r : dispatcher.received) {
    EXPECT_EQ(r.kind, k.kind);
    EXPECT_EQ(r.message, Stamped(message, k.addressOffset));
  }
  const std::vector<Bytes> acks = k.acknowledged ? std::vector<Bytes>{kAck, kAck} : std::vector<Bytes>{};
  EXPECT_EQ(sender->Sent(), acks);
  // The framing learned from the stream stays reported after both messages.
  EXPECT_EQ(conn->GetMsgType(), k.kind);
}

// Offsets are 4 for plain, 11 for FF and 10 for DAC. A set top bit (0x80) still selects the
// cellular entry, and type word 0x0104 selects kFramingDacV4.
INSTANTIATE_TEST_SUITE_P(
    Framings, SocketMsgKindTest,
    ::testing::Values(
        KindCase{"PlainCellular", [] { return MakePlain(kCellularCode, 4, 40); }, kFramingPlain, 4, true},
        KindCase{"PlainBit7Ignored", [] { return MakePlain(kCellularCode | 0x80, 4, 40); }, kFramingPlain, 4, true},
        KindCase{"PlainWired", [] { return MakePlain(kWiredCode, 4, 40); }, kFramingPlain, 4, false},
        KindCase{"FFCellular", [] { return MakeFF(kFFCellularCode, 4, 30); }, kFramingFF, 11, true},
        KindCase{"FFWired", [] { return MakeFF(kFFWiredCode, 4, 30); }, kFramingFF, 11, false},
        KindCase{"FFUnknownModule", [] { return MakeFF(0x40, 4, 30); }, kFramingFF, 11, false},
        KindCase{"Dac0102", [] { return MakeDac(0x0102, 0x0777, 4, Bytes(12, 9)); }, kFramingDac, 10, true},
        KindCase{"Dac0104", [] { return MakeDac(0x0104, 0x0777, 3, Bytes(12, 9)); }, kFramingDacV4, 10, true},
        KindCase{"DacHeartbeat", [] { return MakeDac(0x0102, 0x0777, 2); }, kFramingDac, 10, true},
        KindCase{"NameTag", [] { return MakeNameTag(60); }, kFramingNameTag, -1, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Streams the connection refuses: the dispatches made before the refusal, and
// the log line that says why.
struct RefusalCase {
  const char* name;
  std::function<std::vector<Bytes>()> reads;
  // Number of messages handed on before the refusal.
  size_t dispatchedBefore;
  // Line the log must contain.
  const char* logLine;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class SocketMsgRefusalTest : public SocketMsgTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SocketMsgRefusalTest, RefusedStreamsCloseTheConnectionWithALogLine) {
  LogCapture log;
  const RefusalCase& r = GetParam();
  const auto reads = r.reads();
  int result = 1;
  // Reads are fed one by one; every read but the last must be accepted.
  for (size_t i = 0; i < reads.size(); ++i) {
    result = Feed(reads[i]);
    if (i + 1 < reads.size()) {
      ASSERT_EQ(result, 1) << "read " << i;
    }
  }
  EXPECT_EQ(result, 0);
  EXPECT_EQ(dispatcher.received.size(), r.dispatchedBefore);
  // Acknowledgements can only follow dispatches, so there are never more of them than dispatches.
  EXPECT_LE(sender->Sent().size(), r.dispatchedBefore);
  EXPECT_TRUE(log.WaitForLine(r.logLine)) << r.logLine;
  // Nothing more is taken on a refused connection.
  EXPECT_EQ(conn->SetParam(MakeDac(0x0102, 1, 2).data(), 22), 0);
  EXPECT_EQ(dispatcher.received.size(), r.dispatchedBefore);
}

// Both refusal lines are prefixed with the peer address in parentheses.
const char* const kFormatError = "(192.168.10.77)Active tag message format error.";
const char* const kChecksumError = "(192.168.10.77)CheckSum error.";

// Covers an unknown type word or module code, a broken mark, a framing change after the first
// message, a bad sum in any message, and messages shorter than their framing's header.
INSTANTIATE_TEST_SUITE_P(
    Refusals, SocketMsgRefusalTest,
    ::testing::Values(
        RefusalCase{"TypeWord0103", [] { return std::vector<Bytes>{MakeDac(0x0103, 1, 4, Bytes(4))}; }, 0,
                    kFormatError},
        RefusalCase{"DWithoutDacMark",
                    [] {
                      Bytes m = MakeDac(0x0102, 1, 4, Bytes(4));
                      // Keeps the leading 'D' but breaks the mark after it, which must also be
                      // refused.
                      m[3] = '!';
                      return std::vector<Bytes>{m};
                    },
                    0, kFormatError},
        RefusalCase{"PlainCodeNotInModuleTable", [] { return std::vector<Bytes>{MakePlain(0x09, 4, 40)}; }, 0,
                    kFormatError},
        RefusalCase{"DacAfterPlain",
                    [] {
                      // The framing fixed by the first (plain) message refuses a later DAC
                      // message, after one dispatch.
                      return std::vector<Bytes>{MakePlain(kWiredCode, 4, 40), MakeDac(0x0102, 1, 4, Bytes(4))};
                    },
                    1, kFormatError},
        RefusalCase{"Dac0104AfterDac0102",
                    [] {
                      return std::vector<Bytes>{MakeDac(0x0102, 1, 4, Bytes(4)), MakeDac(0x0104, 1, 4, Bytes(4))};
                    },
                    1, kFormatError},
        RefusalCase{"NameTagAfterDac",
                    [] {
                      return std::vector<Bytes>{MakeDac(0x0102, 1, 4, Bytes(4)), MakeNameTag(40)};
                    },
                    1, kFormatError},
        RefusalCase{"BadSumDac0102", [] { return std::vector<Bytes>{WithBadSum(MakeDac(0x0102, 1, 4, Bytes(4)))}; }, 0,
                    kChecksumError},
        RefusalCase{"BadSumDac0104", [] { return std::vector<Bytes>{WithBadSum(MakeDac(0x0104, 1, 4, Bytes(4)))}; }, 0,
                    kChecksumError},
        RefusalCase{"BadSumPlain", [] { return std::vector<Bytes>{WithBadSum(MakePlain(kWiredCode, 4, 40))}; }, 0,
                    kChecksumError},
        RefusalCase{"BadSumFF", [] { return std::vector<Bytes>{WithBadSum(MakeFF(kFFWiredCode, 4, 30))}; }, 0,
                    kChecksumError},
        RefusalCase{"BadSumOfSecondMessageInRead",
                    [] {
                      return std::vector<Bytes>{
                          Concat({MakeDac(0x0102, 1, 4, Bytes(4)), WithBadSum(MakeDac(0x0102, 1, 4, Bytes(4)))})};
                    },
                    1, kChecksumError},
        RefusalCase{"BadCrcNameTag", [] { return std::vector<Bytes>{WithBadSum(MakeNameTag(40))}; }, 0, kChecksumError},
        RefusalCase{"FollowerOfDacNotStartingWithD",
                    [] {
                      return std::vector<Bytes>{Concat({MakeDac(0x0102, 1, 4, Bytes(4)), MakeFF(0x16, 4, 30)})};
                    },
                    1, kFormatError},
        RefusalCase{"FollowerOfDacWithoutMark",
                    [] {
                      Bytes next = MakeDac(0x0102, 1, 4, Bytes(4));
                      // The follower still starts with 'D', but its mark is broken.
                      next[2] = 'X';
                      return std::vector<Bytes>{Concat({MakeDac(0x0102, 1, 4, Bytes(4)), next})};
                    },
                    1, kFormatError},
        RefusalCase{"FollowerOfFFNotStartingWithFF",
                    [] {
                      return std::vector<Bytes>{Concat({MakeFF(kFFWiredCode, 4, 30), MakePlain(kWiredCode, 4, 40)})};
                    },
                    1, kFormatError},
        // Messages shorter than the header their framing promises.
        RefusalCase{"PlainShorterThanHeader", [] { return std::vector<Bytes>{MakePlain(kShortCode, 4, 22)}; }, 0,
                    kFormatError},
        RefusalCase{"FFShorterThanHeader", [] { return std::vector<Bytes>{ResizedFF(MakeFF(0x16, 4, 30), 29)}; }, 0,
                    kFormatError},
        RefusalCase{"DacShorterThanHeader", [] { return std::vector<Bytes>{ResizedDac(MakeDac(0x0102, 1, 4), 31)}; }, 0,
                    kFormatError},
        RefusalCase{"DacShorterThanHeartbeat", [] { return std::vector<Bytes>{ResizedDac(MakeDac(0x0102, 1, 2), 20)}; },
                    0, kFormatError},
        RefusalCase{"NameTagShorterThanHeader", [] { return std::vector<Bytes>{ResizedDac(MakeNameTag(20), 13)}; }, 0,
                    kFormatError},
        RefusalCase{"ShortFollowerInSameRead",
                    [] {
                      return std::vector<Bytes>{
                          Concat({MakeDac(0x0102, 1, 4, Bytes(4)), ResizedDac(MakeDac(0x0102, 1, 4), 12)})};
                    },
                    1, kFormatError}),
    [](const auto& info) { return std::string(info.param.name); });

// Capacity is 35999 bytes: a buffer that full refuses one more byte, and a 35999-byte message
// still frames.
TEST_F(SocketMsgTest, BufferHoldsAtMost35999Bytes) {
  // A header that announces more than the buffer can hold never completes.
  Bytes stream = MakeDac(0x0102, 1, 4);
  // An announced length of 60000 exceeds capacity, so this message never completes.
  PutU16(stream, 6, 60000);
  stream.resize(35999, 0x11);
  ASSERT_EQ(Feed(stream), 1);
  EXPECT_EQ(conn->GetBufferedCount(), 35999);
  const uint8_t one = 0x11;
  // One byte past capacity is refused without any dispatch.
  EXPECT_EQ(conn->SetParam(&one, 1), 0);
  EXPECT_TRUE(dispatcher.received.empty());

  // The longest message that fits is framed.
  FakeDispatcher list;
  CSOCKETMSG c(&list, sender);
  const Bytes longest = ResizedDac(MakeDac(0x0102, 1, 4), 35999);
  // 2400-byte reads: 14 full reads plus one of 2399 bytes.
  for (size_t at = 0; at < longest.size(); at += 2400)
    ASSERT_EQ(c.SetParam(longest.data() + at, static_cast<int>(std::min<size_t>(2400, longest.size() - at))), 1);
  ASSERT_EQ(list.received.size(), 1u);
  EXPECT_EQ(list.received[0].message.size(), 35999u);
}

TEST_F(SocketMsgTest, AFailedAcknowledgementClosesTheConnection) {
  struct Case {
    bool busy;
    const char* line;
  };
  // The log texts are matched verbatim, spelling included.
  for (const Case& c : {Case{true, "(192.168.10.77)Port 9900 Send socket fail.Buffer is not NULL."},
                        Case{false, "(192.168.10.77)port 9900 Write scket data."}}) {
    SCOPED_TRACE(c.line);
    LogCapture log;
    FakeDispatcher list;
    auto socket = std::make_shared<FakeSender>(kPeer);
    socket->slotBusy = c.busy;
    // Each case has exactly one failure: a busy send slot or a failing send.
    socket->failSend = !c.busy;
    CSOCKETMSG conn2(&list, socket);
    const Bytes two = Concat({MakeDac(0x0102, 1, 4, Bytes(4)), MakeDac(0x0102, 1, 4, Bytes(4))});
    // The first message is dispatched and then its acknowledgement fails, so the second is never
    // framed.
    EXPECT_EQ(conn2.SetParam(two.data(), static_cast<int>(two.size())), 0);
    // The first message was already handed on; the second is not.
    EXPECT_EQ(list.received.size(), 1u);
    EXPECT_TRUE(socket->Sent().empty());
    EXPECT_TRUE(log.WaitForLine(c.line));
  }
}

TEST_F(SocketMsgTest, NameTagFrameLongerThan255BytesIsCheckedOverLengthMinus2Mod256Bytes) {
  // For a 300-byte frame the check covers (300 - 2) mod 256 = 42 bytes.
  Bytes frame = MakeNameTag(300);
  // Bytes past the first (300 - 2) mod 256 = 42 are not covered.
  frame[100] ^= 0xFF;
  ASSERT_EQ(Feed(frame), 1);
  ASSERT_EQ(dispatcher.received.size(), 1u);
  // The frame is handed on unchanged, because name tags get no address stamp.
  EXPECT_EQ(dispatcher.received[0].message, frame);
  EXPECT_EQ(dispatcher.received[0].kind, kFramingNameTag);
  EXPECT_TRUE(sender->Sent().empty());

  // A byte inside the covered range is.
  Bytes broken = MakeNameTag(300);
  // Byte 41 is the last covered byte, so changing it is refused.
  broken[41] ^= 0x01;
  FakeDispatcher list;
  CSOCKETMSG c(&list, sender);
  EXPECT_EQ(c.SetParam(broken.data(), static_cast<int>(broken.size())), 0);
  EXPECT_TRUE(list.received.empty());
}

TEST_F(SocketMsgTest, DispatcherRefusalOrFailureClosesTheConnection) {
  {
    LogCapture log;
    dispatcher.accept = false;
    EXPECT_EQ(Feed(MakeDac(0x0102, 1, 4, Bytes(4))), 0);
    // One dispatch happened and Sent() stays empty: a refused message is not acknowledged.
    EXPECT_EQ(dispatcher.dispatchCount, 1u);
    EXPECT_TRUE(sender->Sent().empty());
    EXPECT_TRUE(log.WaitForLine("OnTCPStream fail"));
  }
  {
    LogCapture log;
    FakeDispatcher list;
    // The dispatcher throws; SetParam catches it, logs its text and returns 0.
    list.throwOnDispatch = true;
    CSOCKETMSG c(&list, sender);
    const Bytes m = MakeDac(0x0102, 1, 4, Bytes(4));
    EXPECT_EQ(c.SetParam(m.data(), static_cast<int>(m.size())), 0);
    EXPECT_TRUE(log.WaitForLine("Exception in SetParam:dispatcher broke"));
  }
  {
    // A refused name-tag frame closes the connection as well.
    FakeDispatcher list;
    list.accept = false;
    CSOCKETMSG c(&list, sender);
    const Bytes m = MakeNameTag(40);
    EXPECT_EQ(c.SetParam(m.data(), static_cast<int>(m.size())), 0);
  }
}

TEST_F(SocketMsgTest, ConnectionStateIsCheckedBeforeAMessageIsHandedOn) {
  const Bytes m = MakeDac(0x0102, 1, 4, Bytes(4));
  {
    // The peer went away: its address can no longer be read.
    sender->peer = "";
    EXPECT_EQ(Feed(m), 0);
    EXPECT_TRUE(dispatcher.received.empty());
  }
  {
    LogCapture log;
    auto socket = std::make_shared<FakeSender>(kPeer);
    // With the socket reported disconnected, the read is refused and logged with the peer address.
    socket->connected = false;
    FakeDispatcher list;
    CSOCKETMSG c(&list, socket);
    EXPECT_EQ(c.SetParam(m.data(), static_cast<int>(m.size())), 0);
    EXPECT_TRUE(list.received.empty());
    EXPECT_TRUE(log.WaitForLine("Socket Error in SetParam. IP:192.168.10.77"));
  }
  {
    // An address that is not IPv4 text cannot be stamped.
    LogCapture log;
    auto socket = std::make_shared<FakeSender>("");
    FakeDispatcher list;
    CSOCKETMSG c(&list, socket);
    EXPECT_EQ(c.SetParam(m.data(), static_cast<int>(m.size())), 0);
    EXPECT_TRUE(list.received.empty());
    // The log prefix holds the empty address.
    EXPECT_TRUE(log.WaitForLine("()Active tag message format error."));
  }
  {
    // Without a socket nothing is handed on.
    FakeDispatcher list;
    // A null socket makes the read fail without a dispatch.
    CSOCKETMSG c(&list, nullptr);
    EXPECT_EQ(c.SetParam(m.data(), static_cast<int>(m.size())), 0);
    EXPECT_TRUE(list.received.empty());
  }
}

TEST_F(SocketMsgTest, ReadCountsOfZeroAndBelow) {
  const uint8_t byte = 'D';
  // A zero-byte read is accepted and changes nothing, not even the framing.
  EXPECT_EQ(conn->SetParam(&byte, 0), 1);
  EXPECT_EQ(conn->GetBufferedCount(), 0);
  EXPECT_EQ(conn->GetMsgType(), kFramingUnset);
  // A negative count is refused.
  EXPECT_EQ(conn->SetParam(&byte, -1), 0);
}

TEST_F(SocketMsgTest, PlainFramingLearnsItsLengthOnceAndKeepsATailAcrossReads) {
  const Bytes a = MakePlain(kWiredCode, 4, 40, 1);
  const Bytes b = MakePlain(kWiredCode, 3, 40, 2);
  const Bytes c = MakePlain(kWiredCode, 4, 40, 3);
  Bytes read = Concat({a, b});
  // 17 bytes of c stay buffered across the read boundary.
  read.insert(read.end(), c.begin(), c.begin() + 17);
  ASSERT_EQ(Feed(read), 1);
  ASSERT_EQ(Feed(Bytes(c.begin() + 17, c.end())), 1);
  ASSERT_EQ(dispatcher.received.size(), 3u);
  EXPECT_EQ(dispatcher.received[0].message, Stamped(a, 4));
  EXPECT_EQ(dispatcher.received[1].message, Stamped(b, 4));
  EXPECT_EQ(dispatcher.received[2].message, Stamped(c, 4));
  // The plain length is looked up once, from the first message, and reused for the rest.
  EXPECT_EQ(dispatcher.lengthLookups, 1);
  // 0x1234 is the product id of the kWiredCode table entry.
  EXPECT_EQ(conn->GetModelId(), 0x1234);
}

TEST_F(SocketMsgTest, ModelIdIsLearntFromTheFirstMessageOnly) {
  // The second message's 0x1234 does not replace the 0x9536 taken from the first.
  ASSERT_EQ(Feed(Concat({MakeDac(0x0102, 0x9536, 4, Bytes(4)), MakeDac(0x0102, 0x1234, 4, Bytes(4))})), 1);
  EXPECT_EQ(conn->GetModelId(), 0x9536);

  FakeDispatcher list;
  list.modules = dispatcher.modules;
  CSOCKETMSG c(&list, sender);
  const Bytes m = MakeFF(kFFCellularCode, 4, 30);
  // Seven bytes do not reach the type code yet.
  ASSERT_EQ(c.SetParam(m.data(), 7), 1);
  // Until the type code arrives the model id stays 0.
  EXPECT_EQ(c.GetModelId(), 0);
  ASSERT_EQ(c.SetParam(m.data() + 7, static_cast<int>(m.size() - 7)), 1);
  // 0x9536 comes from the table entry for kFFCellularCode.
  EXPECT_EQ(c.GetModelId(), 0x9536);
}

TEST_F(SocketMsgTest, EndOfConnectionDropsItsQueuedMessagesAndUnbindsItsDevice) {
  CSOCKETMSG* raw = conn.get();
  // Destroying the connection must drop its queued messages and detach it, once each.
  conn.reset();
  EXPECT_EQ(dispatcher.dropped, std::vector<CSOCKETMSG*>{raw});
  EXPECT_EQ(dispatcher.detached, std::vector<CSOCKETMSG*>{raw});
}

TEST_F(SocketMsgTest, DisconnectSocketClosesAnOpenConnectionOnly) {
  // A second call still returns true but must not close the socket again (closeCount 1).
  EXPECT_TRUE(conn->DisconnectSocket());
  EXPECT_TRUE(conn->DisconnectSocket());
  EXPECT_EQ(sender->closeCount, 1);

  LogCapture log;
  auto socket = std::make_shared<FakeSender>(kPeer);
  socket->throwOnClose = true;
  CSOCKETMSG c(&dispatcher, socket);
  // A throwing close is caught and logged, and the call returns false.
  EXPECT_FALSE(c.DisconnectSocket());
  EXPECT_TRUE(log.WaitForLine("close broke Exception in SocketMsg:DisconnectSocket"));

  // After ClearSocket there is no socket to close, so the call succeeds.
  c.ClearSocket();
  EXPECT_TRUE(c.DisconnectSocket());
}

// Checks the static stamp alone: the address lands only in the four bytes at each framing's
// offset.
TEST(StampPeerAddressTest, WritesTheAddressIntoTheFieldOfEachFraming) {
  struct Case {
    int kind;
    int offset;
  };
  for (const Case& c : {Case{kFramingPlain, 4}, Case{kFramingFF, 11}, Case{kFramingDac, 10}, Case{kFramingDacV4, 10},
                        Case{kFramingNameTag, -1}}) {
    SCOPED_TRACE(c.kind);
    Bytes m(40, 0xEE);
    ASSERT_EQ(CSOCKETMSG::StampPeerAddress(m.data(), m.size(), c.kind, "10.1.2.254"), 0);
    Bytes expected(40, 0xEE);
    if (c.offset >= 0) {
      const Bytes address = {10, 1, 2, 254};
      std::copy(address.begin(), address.end(), expected.begin() + c.offset);
    }
    EXPECT_EQ(m, expected);
  }
  Bytes m(40, 0);
  // Text that is not IPv4 returns -1, and so does IPv6 "::1".
  EXPECT_EQ(CSOCKETMSG::StampPeerAddress(m.data(), m.size(), kFramingDac, "not an address"), -1);
  EXPECT_EQ(CSOCKETMSG::StampPeerAddress(m.data(), m.size(), kFramingDac, "::1"), -1);
  // A DAC address needs bytes 10..13, so a 13-byte buffer returns -1.
  EXPECT_EQ(CSOCKETMSG::StampPeerAddress(m.data(), 13, kFramingDac, "10.1.2.3"), -1);
  // Failed calls write nothing.
  EXPECT_EQ(m, Bytes(40, 0));
}

}  // namespace
