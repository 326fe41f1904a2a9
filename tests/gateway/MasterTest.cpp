// Gateway master connections over real TCP: forwarding by MAC with the
// device's unit id and the master's own unit id back, several frames per
// read, refusals and the gateway's exception reply, time-outs and late
// answers, several masters on one slave, and slaves that go and come back.

#include <chrono>

#include "GatewayFixture.h"

namespace gateway_test {
namespace {

class MasterTest : public GatewayFixture {};

Bytes Pdu(std::initializer_list<uint8_t> bytes) { return Bytes(bytes); }

// The device's answer to a forwarded request, as the test device sends it
// (its unit id is the one the gateway gave the request).
Bytes Answer(const Bytes& request, const Bytes& pdu) {
  // Rebuilds a reply from the forwarded request: the transaction id comes from bytes 0 and 1,
  // big-endian, and the unit from byte 6. For example, a request starting 30 01 00 00 00 06 01
  // gives transaction 0x3001 and unit 1.
  return ModbusFrame(static_cast<uint16_t>(request[0] << 8 | request[1]), request[6], pdu);
}

// The master always sends unit 0x2A. The device must see the same transaction with unit 1 and the
// MAC removed, and the master must get the device's PDU back under 0x2A. This covers both standard
// and raised (100 + n) function codes.
TEST_F(MasterTest, ForwardsStandardAndRaisedCodesAndGivesTheMasterItsUnitBack) {
  auto device = ConnectRegistered(kMacA);
  const struct {
    const char* name;
    Bytes requestPdu;
    Bytes answerPdu;
  } cases[] = {
      {"read holding", ReadPdu(3, 0x100, 2), Pdu({3, 4, 1, 2, 3, 4})},
      {"raised read holding", ReadPdu(103, 0x100, 1), Pdu({103, 2, 9, 9})},
      {"read coils", ReadPdu(1, 0, 10), Pdu({1, 2, 0xFF, 0x03})},
      {"raised read discrete", ReadPdu(102, 0, 3), Pdu({102, 1, 0x05})},
      {"write coil", Pdu({5, 0, 7, 0xFF, 0}), Pdu({5, 0, 7, 0xFF, 0})},
      {"raised write register", Pdu({106, 0, 8, 0x12, 0x34}), Pdu({106, 0, 8, 0x12, 0x34})},
      {"write registers", Pdu({16, 0, 9, 0, 2, 4, 0xA, 0xB, 0xC, 0xD}), Pdu({16, 0, 9, 0, 2})},
      {"raised write coils", Pdu({115, 0, 1, 0, 9, 2, 0xFF, 0x01}), Pdu({115, 0, 1, 0, 9})},
      {"diagnostics", Pdu({8, 0, 0, 0xAB, 0xCD}), Pdu({8, 0, 0, 0xAB, 0xCD})},
  };
  RawClient master(server->MasterPort());
  uint16_t transaction = 0x3000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++transaction;
    master.Send(MasterFrame(kMacA, transaction, 0x2A, c.requestPdu));
    // Each case gets a fresh transaction, so a reply left over from a mismatched earlier case
    // cannot pass for this one.
    const Bytes expected = ModbusFrame(transaction, 1, c.requestPdu);
    const Bytes request = device->ReceivePumping(expected.size());
    EXPECT_EQ(request, expected);
    device->Send(Answer(request, c.answerPdu));
    // An answer is 7 header bytes plus the PDU. For "read holding" that is 7 + 6 = 13 bytes.
    EXPECT_EQ(master.ReceivePumping(7 + c.answerPdu.size()), ModbusFrame(transaction, 0x2A, c.answerPdu));
  }
  // Successful answers leave the master connection open, so the short wait must end without a
  // close.
  EXPECT_FALSE(master.WaitClosedPumping(100ms));
}

TEST_F(MasterTest, DeviceExceptionReachesTheMasterWhichIsThenClosed) {
  auto device = ConnectRegistered(kMacA);
  RawClient master(server->MasterPort());
  // Function 103 is a raised read. ReadPdu gives 5 bytes, so the forwarded frame is 7 + 5 = 12
  // bytes.
  master.Send(MasterFrame(kMacA, 0x0405, 0x11, ReadPdu(103, 0xFFF0, 2)));
  const Bytes request = device->ReceivePumping(12);
  // The device's exception PDU is the function with the high bit set (0x80 | 103 = 231), followed
  // by exception code 2.
  device->Send(Answer(request, {0x80 | 103, 2}));
  // 9 bytes are the 7-byte header plus function and code. After a device exception the gateway
  // closes this master.
  EXPECT_EQ(master.ReceivePumping(9), ExceptionReply(0x0405, 0x11, 103, 2));
  EXPECT_TRUE(master.WaitClosedPumping());
  // The slave is fine: another master gets through.
  RawClient next(server->MasterPort());
  next.Send(MasterFrame(kMacA, 1, 1, ReadPdu(3, 0, 1)));
  // One register in the answer makes 7 + function + byte count + 2 = 11 bytes back at the master.
  device->AnswerRead(device->ReceivePumping(12), {42});
  EXPECT_EQ(next.ReceivePumping(11), ModbusFrame(1, 1, {3, 2, 0, 42}));
}

TEST_F(MasterTest, SeveralFramesInOneReadAreAnsweredInOrder) {
  auto device = ConnectRegistered(kMacA);
  RawClient master(server->MasterPort());
  // Frames 1 and 2 go in one write. The master must get them back in order, each with its own unit
  // (5, 6, 7).
  Bytes both = MasterFrame(kMacA, 1, 5, ReadPdu(3, 10, 1));
  const Bytes second = MasterFrame(kMacA, 2, 6, ReadPdu(3, 20, 1));
  both.insert(both.end(), second.begin(), second.end());
  // A third frame split over two reads.
  const Bytes third = MasterFrame(kMacA, 3, 7, ReadPdu(4, 30, 1));
  // Only the first 4 bytes of the third frame are sent, still inside its 6-byte MAC prefix. The
  // gateway must keep this partial frame until the rest arrives.
  both.insert(both.end(), third.begin(), third.begin() + 4);
  master.Send(both);
  // Lets the gateway consume the first chunk before the remainder is written, so the split really
  // falls across two reads.
  PumpFor(20ms);
  master.Send(Bytes(third.begin() + 4, third.end()));
  for (uint16_t tid = 1; tid <= 3; ++tid) {
    const Bytes request = device->ReceivePumping(12);
    ASSERT_EQ(request.size(), 12u);
    // Byte 1 is the low byte of the transaction id. It equals tid because every tid here is below
    // 256.
    EXPECT_EQ(request[1], tid);
    device->AnswerRead(request, {static_cast<uint16_t>(100 + tid)});
    const uint8_t function = tid == 3 ? 4 : 3;
    EXPECT_EQ(master.ReceivePumping(11),
              ModbusFrame(tid, static_cast<uint8_t>(4 + tid), {function, 2, 0, static_cast<uint8_t>(100 + tid)}));
  }
}

TEST_F(MasterTest, RefusedRequestsGetTheGatewayExceptionReplyWithoutReachingTheDevice) {
  auto device = ConnectRegistered(kMacA);
  // Write registers with quantity 2 but byte count 40, while only 4 data bytes follow.
  Bytes inconsistent = MasterFrame(kMacA, 0x0B0C, 3, {16, 0, 1, 0, 2, 40, 1, 2, 3, 4});
  // An empty PDU gives a frame with a unit and no function, so the reply carries function 0.
  Bytes unitOnly = MasterFrame(kMacA, 0x0D0E, 3, {});
  const struct {
    const char* name;
    Bytes frame;
    Bytes reply;
  } cases[] = {
      {"no slave with the MAC", MasterFrame(kMacUnknown, 0x0102, 9, ReadPdu(3, 0, 1)), ExceptionReply(0x0102, 9, 3, 4)},
      {"function code 7", MasterFrame(kMacA, 0x0304, 9, {7}), ExceptionReply(0x0304, 9, 7, 4)},
      {"raised code 107", MasterFrame(kMacA, 0x0304, 9, {107}), ExceptionReply(0x0304, 9, 107, 4)},
      {"byte count disagrees with the length", inconsistent, ExceptionReply(0x0B0C, 3, 16, 4)},
      {"no function code", unitOnly, ExceptionReply(0x0D0E, 3, 0, 4)},
      {"126 registers cannot fit an answer", MasterFrame(kMacA, 0x0506, 9, ReadPdu(3, 0, 126)),
       ExceptionReply(0x0506, 9, 3, 3)},
      {"raised read of 2001 coils", MasterFrame(kMacA, 0x0708, 9, ReadPdu(101, 0, 2001)),
       ExceptionReply(0x0708, 9, 101, 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets its own connection, because the gateway closes the master after each refusal
    // reply.
    RawClient master(server->MasterPort());
    master.Send(c.frame);
    EXPECT_EQ(master.ReceivePumping(9), c.reply);
    EXPECT_TRUE(master.WaitClosedPumping());
  }
  EXPECT_TRUE(log->WaitFor("Not found Slave Device : 000DE0999999"));
  // None of them went to the device, which stays connected and serving.
  EXPECT_TRUE(device->DrainPumping(100ms).empty());
  // A refusal must not mark the slave as failed.
  EXPECT_FALSE(SlaveOf(kMacA)->IsForwardingFailed());
  RawClient master(server->MasterPort());
  master.Send(MasterFrame(kMacA, 1, 1, ReadPdu(3, 0, 125)));
  const Bytes request = device->ReceivePumping(12);
  // The largest answer a Modbus/TCP frame holds passes whole.
  device->AnswerRead(request, std::vector<uint16_t>(125, 0x0A0B));
  const Bytes answer = master.ReceivePumping(259);
  ASSERT_EQ(answer.size(), 259u);
  EXPECT_EQ(answer[6], 1);
  EXPECT_EQ(answer[8], 250);
  EXPECT_EQ(answer[258], 0x0B);
}

TEST_F(MasterTest, MalformedStreamsCloseTheConnectionWithoutReply) {
  Bytes tooLong = MasterFrame(kMacA, 1, 1, Bytes(250, 0x10));  // 6 + 7 + 250 = 263 bytes
  Bytes badProtocol = MasterFrame(kMacA, 1, 1, ReadPdu(3, 0, 1));
  // Byte 9 is the 6 MAC bytes plus 3: the low byte of the Modbus protocol id.
  badProtocol[9] = 1;
  const struct {
    const char* name;
    Bytes bytes;
    const char* logLine;
  } cases[] = {
      {"a frame longer than 262 bytes", tooLong, "Modbus command length error. IP:127.0.0.1"},
      {"protocol id other than 0", badProtocol, "Modbus command format error. IP:127.0.0.1"},
      {"2400 bytes held", Bytes(2400, 0x00), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient master(server->MasterPort());
    master.Send(c.bytes);
    EXPECT_TRUE(master.WaitClosedPumping());
    if (c.logLine != nullptr) {
      EXPECT_TRUE(log->WaitFor(c.logLine));
    }
  }
  // The longest allowed frame (262 bytes) is taken and answered.
  auto device = ConnectRegistered(kMacA);
  RawClient master(server->MasterPort());
  // Write multiple coils with quantity 0x0798 = 1944 coils, which pack into 1944 / 8 = 243 bytes.
  // The PDU is 6 + 243 = 249 bytes, the Modbus frame 7 + 249 = 256, and 262 bytes with the MAC.
  Bytes pdu = {15, 0, 0, 0x07, 0x98, 243};  // 1944 coils
  pdu.insert(pdu.end(), 243, 0x01);
  master.Send(MasterFrame(kMacA, 5, 1, pdu));
  // The device gets the 256-byte Modbus frame without the MAC.
  const Bytes request = device->ReceivePumping(256);
  ASSERT_EQ(request.size(), 256u);
  device->Send(Answer(request, {15, 0, 0, 0x07, 0x98}));
  EXPECT_EQ(master.ReceivePumping(12), ModbusFrame(5, 1, {15, 0, 0, 0x07, 0x98}));
}

TEST_F(MasterTest, UnansweredRequestTimesOutAtTheMasterAndFailsTheSlave) {
  auto device = ConnectRegistered(kMacA);
  RawClient master(server->MasterPort());
  const auto start = std::chrono::steady_clock::now();
  master.Send(MasterFrame(kMacA, 0x0A0B, 4, ReadPdu(3, 0, 1)));
  ASSERT_EQ(device->ReceivePumping(12).size(), 12u);
  // The master gives up first (socket time-out + 2 s) ...
  EXPECT_EQ(master.ReceivePumping(9, 10s), ExceptionReply(0x0A0B, 4, 3, 4));
  const auto masterWait = std::chrono::steady_clock::now() - start;
  // The 50 ms slack allows for timer granularity. The master must not get its reply before the
  // socket time-out plus 2 s.
  EXPECT_GE(masterWait, std::chrono::milliseconds(kTestSocketTimeoutMs + 2000 - 50));
  EXPECT_TRUE(master.WaitClosedPumping());
  // ... then the slave (socket time-out + 3.5 s) closes the device connection.
  EXPECT_TRUE(device->WaitClosedPumping(10s));
  // The slave's own limit is later than the master's, so the device connection is closed only
  // after the master has had its reply.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kTestSocketTimeoutMs + 3500 - 50));
  EXPECT_TRUE(PumpUntil([&] { return server->EndedSlaves() == 1; }));
}

TEST_F(MasterTest, AnswerAfterTheMasterGaveUpGoesNowhere) {
  auto device = ConnectRegistered(kMacA);
  auto slave = SlaveOf(kMacA);
  {
    RawClient master(server->MasterPort());
    master.Send(MasterFrame(kMacA, 0x0101, 4, ReadPdu(3, 0, 1)));
    const Bytes request = device->ReceivePumping(12);
    EXPECT_EQ(master.ReceivePumping(9, 10s), ExceptionReply(0x0101, 4, 3, 4));
    EXPECT_TRUE(master.WaitClosedPumping());
    // The master connection is gone and deleted; its request is still on
    // the air at the slave, now cancelled.
    EXPECT_TRUE(PumpUntil([&] { return server->EndedMasters() == 1; }));
    // Gives the ended master's deletion time to cancel its request at the slave before the answer
    // comes.
    PumpFor(200ms);
    device->AnswerRead(request, {0xDEAD});
  }
  // The slave took the late answer and is still serving.
  EXPECT_FALSE(device->WaitClosedPumping(300ms));
  EXPECT_FALSE(slave->IsForwardingFailed());
  RawClient next(server->MasterPort());
  next.Send(MasterFrame(kMacA, 0x0202, 5, ReadPdu(3, 1, 1)));
  const Bytes request = device->ReceivePumping(12);
  // The next request is forwarded with its own transaction and unit 1, which shows the cancelled
  // one left no state behind.
  EXPECT_EQ(request, ModbusFrame(0x0202, 1, ReadPdu(3, 1, 1)));
  device->AnswerRead(request, {0xBEEF});
  EXPECT_EQ(next.ReceivePumping(11), ModbusFrame(0x0202, 5, {3, 2, 0xBE, 0xEF}));
}

TEST_F(MasterTest, TwoMastersOnOneSlaveAreServedOneAtATimeInOrder) {
  auto device = ConnectRegistered(kMacA);
  RawClient first(server->MasterPort());
  RawClient second(server->MasterPort());
  first.Send(MasterFrame(kMacA, 1, 1, ReadPdu(3, 100, 1)));
  const Bytes firstRequest = device->ReceivePumping(12);
  // Byte 9 of the 12-byte request is the low byte of the start address, so 100 identifies the
  // first master.
  EXPECT_EQ(firstRequest[9], 100);
  second.Send(MasterFrame(kMacA, 2, 2, ReadPdu(3, 200, 1)));
  // One request on the air at a time: the second waits for the first answer.
  EXPECT_TRUE(device->DrainPumping(300ms).empty());
  device->AnswerRead(firstRequest, {1});
  EXPECT_EQ(first.ReceivePumping(11), ModbusFrame(1, 1, {3, 2, 0, 1}));
  const Bytes secondRequest = device->ReceivePumping(12);
  EXPECT_EQ(secondRequest[9], 200);
  device->AnswerRead(secondRequest, {2});
  EXPECT_EQ(second.ReceivePumping(11), ModbusFrame(2, 2, {3, 2, 0, 2}));
}

TEST_F(MasterTest, MasterThatLeavesWhileQueuedIsWithdrawnFromTheSlave) {
  auto device = ConnectRegistered(kMacA);
  RawClient first(server->MasterPort());
  first.Send(MasterFrame(kMacA, 1, 1, ReadPdu(3, 100, 1)));
  const Bytes firstRequest = device->ReceivePumping(12);
  auto slave = SlaveOf(kMacA);
  {
    RawClient leaving(server->MasterPort());
    leaving.Send(MasterFrame(kMacA, 2, 2, ReadPdu(3, 200, 1)));
    // 2 counts the request on the air plus the one just queued.
    EXPECT_TRUE(PumpUntil([&] { return slave->GetQueuedCount() == 2; }));
  }
  // Its deletion on the deferred-delete thread withdraws the request.
  EXPECT_TRUE(PumpUntil([&] { return slave->GetQueuedCount() == 1; }));
  device->AnswerRead(firstRequest, {1});
  EXPECT_EQ(first.ReceivePumping(11), ModbusFrame(1, 1, {3, 2, 0, 1}));
  // Once the first answer is delivered, nothing from the withdrawn master may reach the device.
  EXPECT_TRUE(device->DrainPumping(300ms).empty());
}

TEST_F(MasterTest, BusySendSlotClosesTheConnectionThatCannotSend) {
  // The acknowledgement of a registration.
  {
    RawDevice device(server->SlavePort());
    // Waiting for the slave object makes sure the connection was accepted, so NewestConnection is
    // this device's connection.
    ASSERT_TRUE(PumpUntil([&] { return server->SlaveObjects().size() == 1; }));
    // Makes the next Send on this connection report a busy slot. Here that is the registration
    // acknowledgement.
    server->NewestConnection()->busySends = 1;
    device.Send(RegistrationFrame(kPardoId, kMacA));
    EXPECT_TRUE(device.WaitClosedPumping());
    EXPECT_TRUE(log->WaitFor("(127.0.0.1)Port 9500 Send socket fail.Buffer is not NULL."));
  }
  // An answer to a master.
  auto device = ConnectRegistered(kMacA);
  {
    RawClient master(server->MasterPort());
    // The master's connection must be accepted first, so NewestConnection refers to it rather than
    // the device.
    ASSERT_TRUE(PumpUntil([&] { return server->MasterCount() == 1; }));
    server->NewestConnection()->busySends = 1;
    master.Send(MasterFrame(kMacA, 1, 1, ReadPdu(3, 0, 1)));
    device->AnswerRead(device->ReceivePumping(12), {1});
    EXPECT_TRUE(master.WaitClosedPumping());
    EXPECT_TRUE(log->WaitFor("(127.0.0.1)Port 502 Send Socket data fail,Buffer is not NULL."));
  }
  // A request forwarded to the device: the slave fails and closes.
  RawDevice busy(server->SlavePort());
  ASSERT_TRUE(busy.Register(kMacB));
  // Waiting for forwarding to be enabled ensures the master's request is really sent to this
  // device, where the busy slot fails.
  ASSERT_TRUE(PumpUntil([&] { return SlaveOf(kMacB) && SlaveOf(kMacB)->IsForwardingEnabled(); }));
  server->NewestConnection()->busySends = 1;
  RawClient master(server->MasterPort());
  master.Send(MasterFrame(kMacB, 2, 1, ReadPdu(3, 0, 1)));
  EXPECT_TRUE(busy.WaitClosedPumping());
  EXPECT_TRUE(log->WaitFor("(127.0.0.1)Port 9500 Send Socket data fail,Buffer is not NULL."));
  // Its master gets the exception reply at once.
  EXPECT_EQ(master.ReceivePumping(9), ExceptionReply(2, 1, 3, 4));
}

TEST_F(MasterTest, SlaveThatDropsAndReconnectsServesAgain) {
  auto device = ConnectRegistered(kMacA);
  RawClient master(server->MasterPort());
  master.Send(MasterFrame(kMacA, 1, 1, ReadPdu(3, 0, 1)));
  ASSERT_EQ(device->ReceivePumping(12).size(), 12u);
  // The device goes while its request is on the air: the master gets the
  // exception reply at its own time-out.
  device.reset();
  EXPECT_EQ(master.ReceivePumping(9, 10s), ExceptionReply(1, 1, 3, 4));
  EXPECT_TRUE(master.WaitClosedPumping());
  // The ended slave must leave the map before the next request is tried.
  EXPECT_TRUE(PumpUntil([&] { return server->Slaves().Size() == 0; }));

  RawClient early(server->MasterPort());
  early.Send(MasterFrame(kMacA, 2, 1, ReadPdu(3, 0, 1)));
  // With no slave for the MAC, the refusal comes at once.
  EXPECT_EQ(early.ReceivePumping(9), ExceptionReply(2, 1, 3, 4));

  // Registering again under the same MAC must put a new slave in the map that serves requests.
  device = ConnectRegistered(kMacA);
  RawClient again(server->MasterPort());
  again.Send(MasterFrame(kMacA, 3, 1, ReadPdu(3, 0, 1)));
  device->AnswerRead(device->ReceivePumping(12), {77});
  EXPECT_EQ(again.ReceivePumping(11), ModbusFrame(3, 1, {3, 2, 0, 77}));
}

}  // namespace
}  // namespace gateway_test
