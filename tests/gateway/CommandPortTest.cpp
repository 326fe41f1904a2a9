// The command port's connections: the reply of each command (as tables of
// slave connections), the receive path with split, joined and refused
// frames, and the connection's thread answering in order.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "ActiveTagFakes.h"
#include "LogCapture.h"
#include "base/Globals.h"
#include "gateway/SlaveMap.h"
#include "gateway/SocketAdminCmd.h"

namespace {

using namespace admincmd;
using corvel_test::FakeSender;
using corvel_test::LogCapture;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Builds a request frame: "DAC?", the fixed bytes 0x12 0x34, the command word low byte first, the
// data length low byte first, then the data. For example, Command(1, {7}) gives D A C ? 0x12 0x34
// 1 0 1 0 7, which is 11 bytes.
Bytes Command(uint16_t command, const Bytes& data = {}) {
  Bytes frame = {'D', 'A', 'C', '?', 0x12, 0x34, static_cast<uint8_t>(command), static_cast<uint8_t>(command >> 8),
                 static_cast<uint8_t>(data.size()), static_cast<uint8_t>(data.size() >> 8)};
  frame.insert(frame.end(), data.begin(), data.end());
  return frame;
}

// Only the last MAC byte varies between slaves, so a test can tell listed records apart by that
// one byte. The default address is used wherever the record's address bytes are not checked.
SlaveInfo Slave(bool registered, uint16_t model, uint8_t lastMacByte, uint32_t ip = 0x0A01A8C0) {
  SlaveInfo info;
  info.registered = registered;
  info.modelId = model;
  info.peerIPv4 = ip;
  const uint8_t mac[6] = {0x00, 0x0D, 0xE0, 0x70, 0x00, lastMacByte};
  std::memcpy(info.mac, mac, 6);
  info.unitId = 1;
  return info;
}

TEST(CommandPortReply, ServerNameIsPaddedToThirtyTwoBytes) {
  // The reply is "DAC!", then 1 0, then command 3 and a length of 32, then the name zero-padded to
  // 32 bytes. That makes 10 + 32 = 42 bytes.
  const Bytes reply = ReplyServerAlias("HOST1");
  Bytes expected = {'D', 'A', 'C', '!', 1, 0, 3, 0, 32, 0, 'H', 'O', 'S', 'T', '1'};
  expected.resize(42, 0);
  EXPECT_EQ(reply, expected);
  // A longer name is cut at 32 bytes.
  EXPECT_EQ(ReplyServerAlias(std::string(40, 'x')).size(), 42u);
}

// Each case gives both the count reply's number and the last MAC bytes the list must carry, in
// order. The count includes only registered slaves with a non-zero model id. The listed model ids
// show that 0xD537 is counted but left out of the list.
TEST(CommandPortReply, CountAndListFollowRegistrationAndModelRanges) {
  struct Case {
    const char* name;
    std::vector<SlaveInfo> slaves;
    uint16_t count;
    std::vector<uint8_t> listedMacs;
  };
  const Case cases[] = {
      {"none", {}, 0, {}},
      {"unregistered ones count for nothing", {Slave(false, 0x9536, 1), Slave(false, 0, 2)}, 0, {}},
      {"registered without a model id is not counted", {Slave(true, 0, 3)}, 0, {}},
      {"cellular and slot series are listed",
       {Slave(true, 0x9536, 4), Slave(true, 0x0120, 5), Slave(true, 0x9FFF, 6)},
       3,
       {4, 5, 6}},
      {"another model is counted but not listed", {Slave(true, 0xD537, 7), Slave(true, 0x9000, 8)}, 2, {8}},
      {"order is the map's", {Slave(true, 0x014F, 9), Slave(false, 0x9536, 10), Slave(true, 0x0100, 11)}, 2, {9, 11}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The count reply is a bare 10-byte header. Its command word 1 sits at offset 6, and the count
    // sits in the length field at bytes 8–9, low byte first.
    const Bytes countReply = ReplySlaveCount(c.slaves);
    ASSERT_EQ(countReply.size(), 10u);
    EXPECT_EQ(countReply[6], 1);
    EXPECT_EQ(countReply[8] | countReply[9] << 8, c.count);

    // Each record is 18 bytes, so the length field equals 18 times the records listed. The last
    // MAC byte sits at offset 4 + 4 + 2 + 5 = 15 in each record.
    const Bytes list = ReplySlaveList(c.slaves, CountRegisteredSlaves(c.slaves));
    ASSERT_EQ(list.size(), 10 + 18 * c.listedMacs.size());
    EXPECT_EQ(Bytes(list.begin(), list.begin() + 8), (Bytes{'D', 'A', 'C', '!', 1, 0, 2, 0}));
    EXPECT_EQ(list[8] | list[9] << 8, static_cast<int>(18 * c.listedMacs.size()));
    for (size_t i = 0; i < c.listedMacs.size(); ++i) EXPECT_EQ(list[10 + 18 * i + 15], c.listedMacs[i]);
  }
}

TEST(CommandPortReply, SlaveRecordLayout) {
  const std::vector<SlaveInfo> slaves = {Slave(true, 0x9536, 0x42, 0x6401A8C0)};
  // With one slave and a count of 1, the list is the 10-byte header plus one 18-byte record, so 28
  // bytes.
  const Bytes list = ReplySlaveList(slaves, 1);
  ASSERT_EQ(list.size(), 28u);
  const Bytes record(list.begin() + 10, list.end());
  EXPECT_EQ(record, (Bytes{0xC0, 0xA8, 0x01, 0x64,              // peer address, network order
                           0x36, 0x95, 0x00, 0x80,              // 0x80000000 | model id
                           0x36, 0x95,                          // model id
                           0x00, 0x0D, 0xE0, 0x70, 0x00, 0x42,  // MAC
                           1, 1}));
}

TEST(CommandPortReply, ListStopsOneRecordAfterTheCount) {
  std::vector<SlaveInfo> slaves;
  for (uint8_t i = 0; i < 5; ++i) slaves.push_back(Slave(true, 0x9536, i));
  // With five registered slaves but a count of 2, three records are written. That gives 10 + 18 ×
  // 3 = 64 bytes.
  EXPECT_EQ(ReplySlaveList(slaves, 2).size(), 10u + 18 * 3);
}

// The return codes seen here: 0 means accepted, -1 a wrong magic, -2 a command outside the
// accepted set, and -3 fewer bytes than 10 plus the declared data length. Three data bytes need 13
// bytes, so 12 gives -3.
TEST(CommandPortHeader, Checks) {
  const Bytes good = Command(3);
  EXPECT_EQ(CSocketAdminCmd::CheckCmdHeader(good.data(), 10), 0);
  Bytes badMagic = good;
  badMagic[3] = '!';
  EXPECT_EQ(CSocketAdminCmd::CheckCmdHeader(badMagic.data(), 10), -1);
  for (uint16_t command : {0, 4, 0x0101}) {
    const Bytes frame = Command(command);
    EXPECT_EQ(CSocketAdminCmd::CheckCmdHeader(frame.data(), 10), -2) << command;
  }
  const Bytes withData = Command(1, {1, 2, 3});
  EXPECT_EQ(CSocketAdminCmd::CheckCmdHeader(withData.data(), 13), 0);
  EXPECT_EQ(CSocketAdminCmd::CheckCmdHeader(withData.data(), 12), -3);
}

class CommandConnectionTest : public ::testing::Test {
 protected:
  // Host name "HOST1" is set so that the server-name reply has a known first letter, 'H' at offset
  // 10. TearDown puts the old name back.
  void SetUp() override {
    oldHost = gHostName;
    gHostName = "HOST1";
    sender = std::make_shared<FakeSender>("10.1.2.3");
    connection = CSocketAdminCmd::Create(sender, &slaves);
  }
  void TearDown() override {
    connection->Shutdown();
    gHostName = oldHost;
  }
  // The replies sent so far, once count of them arrived.
  std::vector<Bytes> WaitForReplies(size_t count) {
    // The wait polls every 10 ms for up to 10 s, then returns whatever was sent even if it is
    // short. The caller's size assertion then shows any shortfall.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (sender->Sent().size() >= count) break;
      std::this_thread::sleep_for(10ms);
    }
    return sender->Sent();
  }
  // A false result means the connection refused the input. The tests below treat that as the
  // connection closing.
  bool Feed(const Bytes& bytes) { return connection->SocketReceiveData(bytes.data(), static_cast<int>(bytes.size())); }

  LogCapture log;
  std::string oldHost;
  // The slave map is declared before the connection, so it is destroyed after it. The connection
  // is given its address in SetUp.
  CSlaveMap slaves;
  std::shared_ptr<FakeSender> sender;
  std::shared_ptr<CSocketAdminCmd> connection;
};

TEST_F(CommandConnectionTest, ACommandSplitOverReadsIsAnsweredOnceComplete) {
  const Bytes frame = Command(3, {9, 9});
  // Every partial read of the 12-byte frame must be accepted. The reply can only come once the
  // 12th byte has arrived.
  for (size_t i = 0; i < frame.size(); ++i) ASSERT_TRUE(Feed(Bytes{frame[i]})) << i;
  const auto replies = WaitForReplies(1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].size(), 42u);
  EXPECT_EQ(replies[0][10], 'H');
}

TEST_F(CommandConnectionTest, SeveralCommandsInOneReadAreAllAnsweredInOrder) {
  Bytes joined = Command(1);
  for (const Bytes& more : {Command(3), Command(2), Command(1, {7})}) joined.insert(joined.end(), more.begin(), more.end());
  // The read also carries the start of a fifth command.
  const Bytes fifth = Command(3);
  // The one read holds 10 + 10 + 10 + 11 + 4 = 45 bytes. Its last 4 bytes are "DAC?", which must
  // be held until the second read brings the remaining 6.
  joined.insert(joined.end(), fifth.begin(), fifth.begin() + 4);
  ASSERT_TRUE(Feed(joined));
  ASSERT_TRUE(Feed(Bytes(fifth.begin() + 4, fifth.end())));
  const auto replies = WaitForReplies(5);
  ASSERT_EQ(replies.size(), 5u);
  const int expectedCommands[] = {1, 3, 2, 1, 3};
  // Byte 6 of each reply is the command it answers. This shows the replies keep the order of the
  // requests.
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(replies[i][6], expectedCommands[i]) << i;
  EXPECT_EQ(replies[0].size(), 10u);
  EXPECT_EQ(replies[2].size(), 10u);  // no slaves: no records
}

// Bytes left behind a command in its own read are dropped with a log line;
// the next command that comes is answered and the connection stays. What
// begins a command ("DAC?" or its start) is kept as one.
TEST_F(CommandConnectionTest, LeftoverBytesAfterACommandAreDroppedAndTheNextOneIsAnswered) {
  struct Case {
    const char* name;
    std::vector<Bytes> reads;  // the first behind a complete command of its own
    size_t replies;
    const char* logged;  // nullptr: nothing dropped
  };
  const Bytes junk = {'\r', '\n'};
  const Bytes longJunk(30, 0x55);
  // The first argument is taken by value, so each call returns a new vector and leaves its inputs
  // unchanged.
  auto join = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Bytes next = Command(3);
  // In the first case only the 2 junk bytes are dropped. In the second, the 30 junk bytes and the
  // 10-byte command behind them make the 40 dropped bytes. In the third, "DA" behind the command
  // is held and joined with the next read.
  const Case cases[] = {
      {"short junk in the command's read", {junk, next}, 2, "(10.1.2.3)AdminCmd: 2 bytes after a command dropped"},
      {"a command behind junk in the same read goes with the junk",
       {join(longJunk, next)},
       1,
       "(10.1.2.3)AdminCmd: 40 bytes after a command dropped"},
      {"the start of the next command is kept",
       {Bytes(next.begin(), next.begin() + 2), Bytes(next.begin() + 2, next.end())},
       2,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sender and connection per case keep the sent list and close count from carrying
    // over. The log and slave map are shared.
    auto other = std::make_shared<FakeSender>("10.1.2.3");
    auto cmd = CSocketAdminCmd::Create(other, &slaves);
    // The first read: a command and whatever the case puts behind it.
    std::vector<Bytes> reads = c.reads;
    reads[0] = join(Command(1), reads[0]);
    for (const Bytes& read : reads) {
      ASSERT_TRUE(cmd->SocketReceiveData(read.data(), static_cast<int>(read.size())));
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (other->Sent().size() < c.replies && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    if (c.logged != nullptr) {
      EXPECT_TRUE(log.WaitForLine(c.logged));
    }
    const auto replies = other->Sent();
    ASSERT_EQ(replies.size(), c.replies);
    EXPECT_EQ(replies[0][6], 1);
    if (replies.size() > 1) {
      EXPECT_EQ(replies[1][6], 3);
    }
    // Dropping leftover bytes must not close the connection.
    EXPECT_EQ(other->closeCount, 0);
    cmd->Shutdown();
  }
}

// Once a read's command is taken, the next read starts afresh: bytes that
// do not begin "DAC?" are refused input, however many commands came before.
TEST_F(CommandConnectionTest, ALaterReadWithoutTheMagicClosesTheConnection) {
  struct Case {
    const char* name;
    Bytes behindFirst;  // in the first command's read
    Bytes later;        // the refused read
  };
  Bytes badMagic = Command(1);
  badMagic[3] = '!';
  // In the last case the held "DA" is joined with "XY", and "DAXY" fails the magic check.
  const Case cases[] = {
      {"junk", {}, Bytes(30, 0x55)},
      {"a line end", {}, {'\r', '\n'}},
      {"a frame with the reply's magic", {}, badMagic},
      {"a command's start left behind, then junk", {'D', 'A'}, {'X', 'Y', 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  // The log is shared across the cases, so format-error lines build up. After the nth case,
  // exactly n are expected.
  size_t refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto other = std::make_shared<FakeSender>("10.1.2.3");
    auto cmd = CSocketAdminCmd::Create(other, &slaves);
    Bytes first = Command(1);
    first.insert(first.end(), c.behindFirst.begin(), c.behindFirst.end());
    ASSERT_TRUE(cmd->SocketReceiveData(first.data(), static_cast<int>(first.size())));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (other->Sent().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(other->Sent().size(), 1u);
    EXPECT_FALSE(cmd->SocketReceiveData(c.later.data(), static_cast<int>(c.later.size())));
    ++refused;
    size_t formatErrors = 0;
    for (const auto& line : log.Lines()) {
      // None of these first reads carries bytes to drop: they have nothing behind the command, or
      // a held command start.
      EXPECT_EQ(line.text.find("after a command dropped"), std::string::npos) << line.text;
      if (line.text == "Modbus command format error. IP:10.1.2.3") ++formatErrors;
    }
    EXPECT_EQ(formatErrors, refused);
    cmd->Shutdown();
  }
}

TEST_F(CommandConnectionTest, RefusedFramesCloseTheConnection) {
  // Command 4 fails the header check like the -2 cases above. The refusal is logged with the
  // peer's address.
  EXPECT_FALSE(Feed(Command(4)));
  EXPECT_TRUE(log.WaitForLine("Modbus command format error. IP:10.1.2.3"));
  Bytes noMagic = Command(1);
  noMagic[0] = 'X';
  // The second connection uses a sender built without an address. Only the refusal is checked, not
  // a log line.
  auto other = CSocketAdminCmd::Create(std::make_shared<FakeSender>(), &slaves);
  EXPECT_FALSE(other->SocketReceiveData(noMagic.data(), static_cast<int>(noMagic.size())));
  other->Shutdown();
}

TEST_F(CommandConnectionTest, ADeclaredLengthPastTheBufferEndsWithTheOverrun) {
  // 10 + 0xFFFF bytes can never be held: the connection waits, then closes
  // once more than 2400 bytes would be held.
  Bytes huge = Command(1);
  huge[8] = 0xFF;
  huge[9] = 0xFF;
  // The first 10 bytes are held while waiting for 65535 data bytes. With 1010 and then 2010 bytes
  // held the reads are accepted; a third filler would make 3010, over 2400, so it is refused. No
  // reply is sent, since the frame never completes.
  EXPECT_TRUE(Feed(huge));
  const Bytes filler(1000, 0);
  EXPECT_TRUE(Feed(filler));
  EXPECT_TRUE(Feed(filler));
  EXPECT_FALSE(Feed(filler));
  EXPECT_TRUE(sender->Sent().empty());
}

TEST_F(CommandConnectionTest, AReplyTheSlotRefusesClosesTheConnection) {
  // The sender refuses every send while slotBusy is set, so the reply to command 1 fails on the
  // connection's thread.
  sender->slotBusy = true;
  ASSERT_TRUE(Feed(Command(1)));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The thread marks the connection failed, then has it closed.
  while (!(connection->IsFailed() && sender->closeCount == 1) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  // The loop waited for both signs together, so both can be asserted without a race.
  EXPECT_TRUE(connection->IsFailed());
  EXPECT_EQ(sender->closeCount, 1);
  EXPECT_TRUE(log.WaitForLine("(10.1.2.3)Port 9300 Send Socket data fail,Buffer is not NULL."));
  // A failed connection takes no more commands.
  EXPECT_FALSE(Feed(Command(1)));
}

}  // namespace
