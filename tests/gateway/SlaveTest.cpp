// Gateway slave connections over real TCP: registration and its
// acknowledgement, what the receive path refuses, the probe of a silent
// device, a newer connection with the same MAC, and the reaper.

#include <arpa/inet.h>

#include <chrono>

#include "GatewayFixture.h"

namespace gateway_test {
namespace {

// The probe read of a silent device: transaction 0, unit 1, read input
// registers 0x100A, 3 registers.
const Bytes kProbeRead = {0, 0, 0, 0, 0, 6, 1, 4, 0x10, 0x0A, 0, 3};

class SlaveTest : public GatewayFixture {};

TEST_F(SlaveTest, RegistrationSplitOverReadsIsAcknowledgedAndNamesTheConnection) {
  RawDevice device(server->SlavePort());
  const Bytes frame = RegistrationFrame(kDorvaId, kMacA);
  device.Send(Bytes(frame.begin(), frame.begin() + 5));
  PumpFor(50ms);
  device.Send(Bytes(frame.begin() + 5, frame.end()));
  EXPECT_EQ(Text(device.ReceivePumping(7)), "quillon");

  auto slave = server->WaitForSlave(kMacA);
  ASSERT_NE(slave, nullptr);
  EXPECT_TRUE(slave->IsRegistered());
  EXPECT_EQ(slave->GetModelId(), kDorvaId);
  EXPECT_EQ(slave->GetRegistrationRecord(), frame);
  EXPECT_EQ(slave->GetPeerAddress(), "127.0.0.1");
  EXPECT_EQ(slave->GetPeerIPv4(), htonl(INADDR_LOOPBACK));
  EXPECT_FALSE(server->Monitor().Contains(slave.get()));
  EXPECT_TRUE(PumpUntil([&] { return slave->IsForwardingEnabled(); }, 2s));

  // Forwarding works at once, without a probe in between.
  RawClient master(server->MasterPort());
  master.Send(MasterFrame(kMacA, 0x0102, 0x2A, ReadPdu(103, 0x20, 2)));
  const Bytes request = device.ReceivePumping(12);
  EXPECT_EQ(request, ModbusFrame(0x0102, 1, ReadPdu(103, 0x20, 2)));
  device.AnswerRead(request, {0x1111, 0x2222});
  EXPECT_EQ(master.ReceivePumping(13), ModbusFrame(0x0102, 0x2A, {103, 4, 0x11, 0x11, 0x22, 0x22}));
}

TEST_F(SlaveTest, ReceivePathClosesOnWhatCannotBeAnAnswerOrARegistration) {
  const Bytes good = RegistrationFrame(kPardoId, kMacA);
  Bytes withTail = good;
  withTail.insert(withTail.end(), {1, 2, 3});
  const struct {
    const char* name;
    Bytes bytes;
    bool closes;
    bool acknowledged;
    const char* logLine;
  } cases[] = {
      {"registration whose sum is not 0", RegistrationFrame(kPardoId, kMacA, true), true, false,
       "Modbus Slave Check Sum error--127.0.0.1"},
      {"registration with bytes behind it and no request pending", withTail, true, true, nullptr},
      {"bytes of an unregistered device before any request", Bytes(12, 0x42), true, false, nullptr},
      {"more than the receive buffer in one read", Bytes(1300, 0x00), true, false, nullptr},
      {"a few bytes are held", Bytes(5, 0x42), false, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawDevice device(server->SlavePort());
    device.Send(c.bytes);
    if (c.acknowledged) {
      EXPECT_EQ(Text(device.ReceivePumping(7)), "quillon");
    }
    if (c.closes) {
      EXPECT_TRUE(device.WaitClosedPumping());
    } else {
      EXPECT_FALSE(device.WaitClosedPumping(300ms));
    }
    if (c.logLine != nullptr) {
      EXPECT_TRUE(log->WaitFor(c.logLine));
    }
  }
}

TEST_F(SlaveTest, RegisteredDeviceSpeakingUnaskedIsIgnored) {
  auto device = ConnectRegistered(kMacA);
  device->Send(Bytes(40, 0x77));
  EXPECT_FALSE(device->WaitClosedPumping(300ms));
  // The noise left nothing behind that could spoil the next answer.
  RawClient master(server->MasterPort());
  master.Send(MasterFrame(kMacA, 7, 1, ReadPdu(3, 0, 1)));
  const Bytes request = device->ReceivePumping(12);
  ASSERT_EQ(request.size(), 12u);
  device->AnswerRead(request, {0xABCD});
  EXPECT_EQ(master.ReceivePumping(11), ModbusFrame(7, 1, {3, 2, 0xAB, 0xCD}));
}

TEST_F(SlaveTest, SilentDeviceIsProbedForItsMacAndThenForwardsWhileARegisteredOneIsNeverProbed) {
  const auto start = std::chrono::steady_clock::now();
  RawDevice silent(server->SlavePort());
  auto registered = ConnectRegistered(kMacB);

  const Bytes probe = silent.ReceivePumping(12, 10s);
  EXPECT_EQ(probe, kProbeRead);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(gTimeout9500.load() - 100));
  // The three registers carry the MAC in the order received.
  silent.AnswerRead(probe, {0x000D, 0xE011, 0x2233});
  auto slave = server->WaitForSlave(kMacA);
  ASSERT_NE(slave, nullptr);
  EXPECT_TRUE(PumpUntil([&] { return slave->IsForwardingEnabled(); }, 2s));
  // Probed is not registered: the reaper still watches it.
  EXPECT_FALSE(slave->IsRegistered());
  EXPECT_TRUE(server->Monitor().Contains(slave.get()));

  RawClient master(server->MasterPort());
  master.Send(MasterFrame(kMacA, 9, 3, ReadPdu(4, 0x30, 1)));
  const Bytes request = silent.ReceivePumping(12);
  EXPECT_EQ(request, ModbusFrame(9, 1, ReadPdu(4, 0x30, 1)));
  silent.AnswerRead(request, {5});
  EXPECT_EQ(master.ReceivePumping(11), ModbusFrame(9, 3, {4, 2, 0, 5}));

  // The device that registered got nothing but its acknowledgement.
  EXPECT_TRUE(registered->DrainPumping(100ms).empty());
}

TEST_F(SlaveTest, FailedProbeClosesTheConnection) {
  // One device answers the probe with an exception, the other not at all.
  RawDevice refusing(server->SlavePort());
  RawDevice mute(server->SlavePort());
  const Bytes probe = refusing.ReceivePumping(12, 10s);
  ASSERT_EQ(probe, kProbeRead);
  refusing.Send(ModbusFrame(0, 1, {0x84, 2}));
  EXPECT_EQ(mute.ReceivePumping(12, 10s), kProbeRead);
  EXPECT_TRUE(refusing.WaitClosedPumping());
  EXPECT_TRUE(mute.WaitClosedPumping());
  EXPECT_TRUE(PumpUntil([&] { return server->EndedSlaves() == 2; }));
}

TEST_F(SlaveTest, NewerConnectionWithTheSameMacClosesTheOlderOne) {
  // By registration.
  auto first = ConnectRegistered(kMacA);
  auto firstSlave = SlaveOf(kMacA);
  auto second = ConnectRegistered(kMacA);
  EXPECT_TRUE(first->WaitClosedPumping());
  EXPECT_TRUE(PumpUntil([&] { return server->Slaves().Size() == 1; }));
  EXPECT_NE(SlaveOf(kMacA), firstSlave);
  EXPECT_FALSE(second->WaitClosedPumping(200ms));

  // By the probe.
  RawDevice silent(server->SlavePort());
  const Bytes probe = silent.ReceivePumping(12, 10s);
  ASSERT_EQ(probe, kProbeRead);
  silent.AnswerRead(probe, {0x000D, 0xE011, 0x2233});
  EXPECT_TRUE(second->WaitClosedPumping());
  EXPECT_FALSE(silent.WaitClosedPumping(200ms));
}

TEST_F(SlaveTest, ReaperClosesConnectionsNeitherRegisteredNorLinkedAfterSixtySeconds) {
  auto registered = ConnectRegistered(kMacA);
  RawDevice silent(server->SlavePort());
  RawDevice linked(server->SlavePort());
  ASSERT_TRUE(PumpUntil([&] { return server->SlaveObjects().size() == 3; }));
  auto slaves = server->SlaveObjects();
  // Linking a device names the model and takes the connection off the list.
  slaves[2]->RegisterModel(kPardoId);
  EXPECT_EQ(server->Monitor().Count(), 1u);

  const int64_t now = gateway::ClockMs();
  server->Monitor().CheckTimeout(now + 59'000);
  EXPECT_FALSE(silent.WaitClosedPumping(100ms));
  server->Monitor().CheckTimeout(now + 61'000);
  EXPECT_TRUE(silent.WaitClosedPumping());
  EXPECT_EQ(server->Monitor().Count(), 0u);
  EXPECT_FALSE(registered->WaitClosedPumping(100ms));
  EXPECT_FALSE(linked.WaitClosedPumping(100ms));

  // Unlinking makes a connection unregistered again, but not listed again.
  slaves[2]->SetDevice(nullptr);
  EXPECT_FALSE(slaves[2]->IsRegistered());
  EXPECT_TRUE(slaves[2]->IsRegisterTimeout(now + 61'000));
  server->Monitor().CheckTimeout(now + 100'000);
  EXPECT_FALSE(linked.WaitClosedPumping(100ms));
}

}  // namespace
}  // namespace gateway_test
