// The gateway between real peers: simulated cellular devices (devsim.cellular)
// that connect out to the slave port and answer from their register tables,
// a libmodbus master, mbpoll through a MAC-prefixing relay, and the device
// plug-ins, which reach a device through the gateway as the server's own
// masters.

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include "GatewayFixture.h"
#include "Plugin.h"
#include "SimPeers.h"
#include "SimProcess.h"

namespace gateway_test {
namespace {

using corvel_test::SimProcess;

// Hex forms of the two MACs that the simulators report. The first test reads input registers from
// 0x100A and expects the words 0x000D and 0x2233 from kMacAHex, so each string must match the
// Bytes constant it is paired with (kMacA or kMacB).
constexpr const char* kMacAHex = "000DE0112233";
constexpr const char* kMacBHex = "000DE0445566";

class GatewaySimTest : public GatewayFixture {
 protected:
  // gSocketTimeout is set after the fixture's own SetUp, so this value overrides any value the
  // fixture set.
  void SetUp() override {
    GatewayFixture::SetUp();
    gSocketTimeout = kSimSocketTimeoutMs;
  }

  // A simulated device that registered and may be forwarded to.
  std::unique_ptr<SimProcess> Cellular(const std::string& model, const char* macHex, const Bytes& mac, uint16_t modelId,
                                       bool silent = false) {
    // Starts a simulator that dials the fixture's slave port. It then pumps events for up to 20 s
    // until the gateway lists a slave under the MAC, and again until that slave has forwarding
    // enabled. A silent device only gets there after the gateway's probe, which is function 4, as
    // the silent-device test checks.
    auto sim = SimProcess::Cellular(model, macHex, server->SlavePort(), modelId, silent);
    auto slave = server->WaitForSlave(mac, 20s);
    EXPECT_NE(slave, nullptr);
    if (slave) {
      EXPECT_TRUE(PumpUntil([&] { return slave->IsForwardingEnabled(); }));
    }
    return sim;
  }
};

// Lists the function codes in the order the simulator logged the requests, so a test can check a
// whole request sequence in one comparison.
std::vector<int> Functions(SimProcess& sim) {
  std::vector<int> out;
  for (const auto& r : sim.Log()) out.push_back(r.function);
  return out;
}

TEST_F(GatewaySimTest, LibmodbusMasterReadsAndWritesARegisteredDeviceWithStandardCodes) {
  auto sim = Cellular("PardoA", kMacAHex, kMacA, 0x9535);
  ASSERT_NE(SlaveOf(kMacA), nullptr);
  EXPECT_EQ(SlaveOf(kMacA)->GetModelId(), 0x9535);
  // 48879 and 4660 are 0xBEEF and 0x1234, the two words the read of registers 16 and 17 must
  // return.
  sim->Command("set holding 16 48879 4660");
  sim->Command("set coils 5 1 0 1");
  // Clears the log so that only the five requests below are counted.
  sim->ClearLog();

  struct Result {
    int read = -1, readBits = -1, write = -1, writeMany = -1, readMac = -1;
    uint16_t registers[2] = {};
    uint8_t bits[3] = {};
    uint16_t mac[3] = {};
  };
  const Result r = RunPumping([&] {
    Result out;
    // The master uses unit 7, but the device must see its own unit 1, which shows that the gateway
    // rewrites the unit id.
    LibmodbusMaster master(server->MasterPort(), 7);
    if (!master.Connected()) return out;
    modbus_t* ctx = master.Context();
    // The MAC has to come before each request, so Prefix is repeated before every libmodbus call.
    master.Prefix(kMacA);
    out.read = modbus_read_registers(ctx, 16, 2, out.registers);
    master.Prefix(kMacA);
    out.readBits = modbus_read_bits(ctx, 5, 3, out.bits);
    master.Prefix(kMacA);
    out.write = modbus_write_register(ctx, 20, 777);
    const uint16_t many[3] = {1, 2, 3};
    master.Prefix(kMacA);
    out.writeMany = modbus_write_registers(ctx, 30, 3, many);
    master.Prefix(kMacA);
    // Input registers from 0x100A hold the device's MAC as three big-endian words, for example
    // 000D E011 2233 for kMacAHex.
    out.readMac = modbus_read_input_registers(ctx, 0x100A, 3, out.mac);
    return out;
  });
  // libmodbus checks each answer against its request: transaction, unit 7, code, count.
  EXPECT_EQ(r.read, 2);
  EXPECT_EQ(r.registers[0], 0xBEEF);
  EXPECT_EQ(r.registers[1], 0x1234);
  EXPECT_EQ(r.readBits, 3);
  EXPECT_EQ(std::vector<int>(r.bits, r.bits + 3), (std::vector<int>{1, 0, 1}));
  EXPECT_EQ(r.write, 1);
  EXPECT_EQ(r.writeMany, 3);
  EXPECT_EQ(r.readMac, 3);
  EXPECT_EQ(r.mac[0], 0x000D);
  EXPECT_EQ(r.mac[2], 0x2233);
  EXPECT_EQ(sim->Command("get holding 20 1"), "777");
  EXPECT_EQ(sim->Command("get holding 30 3"), "1 2 3");
  // The device saw the requests without the MAC and with its own unit id.
  const auto log = sim->Log();
  // There must be exactly one logged request per call above; a retry or an extra probe would
  // change the count.
  ASSERT_EQ(log.size(), 5u);
  for (const auto& request : log) {
    EXPECT_EQ(request.unit, 1);
    EXPECT_TRUE(request.prefix.empty());
  }
  EXPECT_EQ(Functions(*sim), (std::vector<int>{3, 1, 6, 16, 4}));
}

TEST_F(GatewaySimTest, RaisedCodesReachASilentDeviceOnceItsProbeNamedIt) {
  // A silent device never sends a registration, so the gateway only learns its model from the
  // probe. IsRegistered therefore stays false even though forwarding works.
  auto sim = Cellular("DorvaC", kMacBHex, kMacB, kDorvaId, /*silent=*/true);
  auto slave = SlaveOf(kMacB);
  ASSERT_NE(slave, nullptr);
  EXPECT_FALSE(slave->IsRegistered());
  EXPECT_EQ(Functions(*sim), (std::vector<int>{4}));  // the probe
  // The register values are 0x1234 and 0x5678 at 0x1000 and 0x1001, the words expected in the raw
  // read reply below.
  sim->Command("set holding 4096 4660 22136");
  sim->ClearLog();

  struct Result {
    Bytes read, write, standard;
    bool closedAfterException = false;
  };
  const Result r = RunPumping([&] {
    Result out;
    LibmodbusMaster master(server->MasterPort());
    if (!master.Connected()) return out;
    // Unit 9, raised read code 103, address 0x1000, two registers. The expected length of 13 bytes
    // is the 7-byte MBAP header plus the function code, the byte count and 4 data bytes.
    out.read = master.RawRequest(kMacB, {0x09, 103, 0x10, 0x00, 0x00, 0x02}, 13);
    // Raised write code 106 writes 0x029A (666) to 0x1005 (4101). The reply echoes the request,
    // which gives 12 bytes; the get command below confirms the value.
    out.write = master.RawRequest(kMacB, {0x09, 106, 0x10, 0x05, 0x02, 0x9A}, 12);
    // The old generation does not take the standard codes.
    out.standard = master.RawRequest(kMacB, {0x09, 3, 0x10, 0x00, 0x00, 0x01}, 9);
    // libmodbus's socket does not block: wait for the end of the stream.
    pollfd p{modbus_get_socket(master.Context()), POLLIN, 0};
    uint8_t byte;
    // Waits up to 10 s for the socket to become readable. A recv that returns 0 proves that the
    // gateway closed the stream rather than sending more bytes.
    out.closedAfterException = ::poll(&p, 1, 10000) == 1 && ::recv(p.fd, &byte, 1, 0) == 0;
    return out;
  });
  EXPECT_EQ(r.read, Unhex("0000 0000 0007 09 67 04 1234 5678"));
  EXPECT_EQ(r.write, Unhex("0000 0000 0006 09 6A 1005 029A"));
  EXPECT_EQ(r.standard, Unhex("0000 0000 0003 09 83 01"));
  EXPECT_TRUE(r.closedAfterException);
  EXPECT_EQ(sim->Command("get holding 4101 1"), "666");
  EXPECT_EQ(Functions(*sim), (std::vector<int>{103, 106, 3}));
}

TEST_F(GatewaySimTest, MbpollReachesTheDeviceThroughAMacPrefixingRelay) {
  auto sim = Cellular("PardoB", kMacAHex, kMacA, kPardoId);
  // Puts 7, 65535 and 4660 in holding registers 100 to 102, so both ends of the 16-bit range pass
  // through mbpoll unchanged.
  sim->Command("set holding 100 7 65535 4660");
  MacPrefixRelay relay(server->MasterPort(), kMacA);
  // mbpoll options: unit 1, zero-based references (-0), a single poll (-1), a 5 s timeout. It
  // talks to the relay, which adds kMacA before each frame it passes to the master port.
  const std::string base = "mbpoll -m tcp -p " + std::to_string(relay.Port()) + " -a 1 -0 -1 -o 5 ";
  const CommandResult read = RunPumping([&] { return RunCommand(base + "-t 4 -r 100 -c 3 127.0.0.1"); });
  EXPECT_EQ(read.exitCode, 0) << read.output;
  // mbpoll prints one "[address]: value" line per register.
  std::map<int, int> values;
  std::istringstream lines(read.output);
  for (std::string line; std::getline(lines, line);) {
    int address, value;
    if (std::sscanf(line.c_str(), "[%d]: %d", &address, &value) == 2) values[address] = value;
  }
  EXPECT_EQ(values, (std::map<int, int>{{100, 7}, {101, 65535}, {102, 4660}})) << read.output;

  // In write mode mbpoll takes the values after "--" and writes them to registers 110 to 112.
  const CommandResult write = RunPumping([&] { return RunCommand(base + "-t 4 -r 110 127.0.0.1 -- 11 22 33"); });
  EXPECT_EQ(write.exitCode, 0) << write.output;
  EXPECT_EQ(sim->Command("get holding 110 3"), "11 22 33");

  // The device answers the next request with exception 2, which mbpoll prints as "Illegal data
  // address" and reports through a non-zero exit code.
  sim->Command("fault exception 2");
  const CommandResult refused = RunPumping([&] { return RunCommand(base + "-t 4 -r 0 127.0.0.1"); });
  EXPECT_NE(refused.exitCode, 0);
  EXPECT_NE(refused.output.find("Illegal data address"), std::string::npos) << refused.output;
}

TEST_F(GatewaySimTest, DelaysAndDropsOfTheDeviceAndItsReconnection) {
  // The first read must still be answered after the 500 ms delay; the request that is dropped gets
  // no device answer at all.
  auto sim = Cellular("PardoA", kMacAHex, kMacA, 0x9535);
  sim->Command("set holding 16 42");
  sim->Command("fault delay 500");
  sim->Command("fault drop");
  struct Result {
    int delayed = -1, dropped = -1, droppedErrno = 0;
    uint16_t value = 0;
  };
  const Result r = RunPumping([&] {
    Result out;
    LibmodbusMaster master(server->MasterPort());
    master.Prefix(kMacA);
    out.delayed = modbus_read_registers(master.Context(), 16, 1, &out.value);
    master.Prefix(kMacA);
    out.dropped = modbus_read_registers(master.Context(), 16, 1, &out.value);
    // errno is saved at once, before any other call can overwrite it. EMBXSFAIL is libmodbus's
    // name for exception 4.
    out.droppedErrno = errno;
    return out;
  });
  EXPECT_EQ(r.delayed, 1);
  EXPECT_EQ(r.value, 42);
  // The gateway answers a dropped request with exception 4 ...
  EXPECT_EQ(r.dropped, -1);
  EXPECT_EQ(r.droppedErrno, EMBXSFAIL);
  // ... and the slave gives the device up: its link is closed.
  EXPECT_TRUE(PumpUntil([&] { return sim->Command("link").rfind("down", 0) == 0; }));
  // Losing the device also removes its slave entry, so no master can reach the MAC until it
  // registers again.
  EXPECT_TRUE(PumpUntil([&] { return server->Slaves().Size() == 0; }));

  // The device comes back and registers again.
  sim->Command("connect");
  ASSERT_NE(server->WaitForSlave(kMacA), nullptr);
  // The read must wait until forwarding is enabled again, not just until the slave reappears.
  ASSERT_TRUE(PumpUntil([&] { return SlaveOf(kMacA) && SlaveOf(kMacA)->IsForwardingEnabled(); }));
  const int again = RunPumping([&] {
    LibmodbusMaster master(server->MasterPort());
    uint16_t value = 0;
    master.Prefix(kMacA);
    return modbus_read_registers(master.Context(), 16, 1, &value) == 1 ? value : -1;
  });
  EXPECT_EQ(again, 42);
  // "up connects=" shows the simulator's link is up again after its reconnect.
  EXPECT_EQ(sim->Command("link").substr(0, 12), "up connects=");
}

TEST_F(GatewaySimTest, PluginsReachCellularDevicesThroughTheGateway) {
  auto pardo = Cellular("PardoA", kMacAHex, kMacA, 0x9535);
  auto dorva = Cellular("DorvaC", kMacBHex, kMacB, kDorvaId);
  pardo->Command("set holding 500 11 22 33");
  dorva->Command("set holding 500 44 55 66");
  pardo->ClearLog();
  dorva->ClearLog();
  struct Result {
    int connect = -1, read = -1, write = -1, name = -1;
    uint16_t words[3] = {};
    char serverName[64] = {};
  };
  // Runs one plug-in against the master port with the device's MAC as its 6-byte header data. The
  // handle is always disconnected and removed before the result is returned.
  const auto run = [&](const char* model, const Bytes& mac) {
    return RunPumping([&] {
      Result out;
      corvel_test::Plugin plugin(model);
      int h = -1;
      plugin.Init();
      // A Create failure returns the defaults (-1), which fail every DEV_OK check below.
      if (plugin.Create("127.0.0.1", static_cast<uint16_t>(server->MasterPort()), 5000, &h) != DEV_OK) return out;
      plugin.SetHeaderData(h, mac.data(), 6);
      out.connect = plugin.Connect(h);
      out.read = plugin.ReadRegs(h, 3, 500, 3, out.words);
      const uint16_t value[1] = {999};
      out.write = plugin.WriteRegs(h, 510, 1, value);
      out.name = plugin.GetServerName(h, out.serverName);
      plugin.Disconnect(h);
      plugin.Remove(h);
      return out;
    });
  };
  const Result p = run("PardoA", kMacA);
  const Result d = run("DorvaC", kMacB);
  // Each case holds the result, the model and the first word it must read back: 11 for the Pardo
  // table and 44 for the Dorva table.
  for (const auto& [result, model, first] : {std::tuple{p, "PardoA", 11}, std::tuple{d, "DorvaC", 44}}) {
    SCOPED_TRACE(model);
    EXPECT_EQ(result.connect, DEV_OK);
    EXPECT_EQ(result.read, DEV_OK);
    EXPECT_EQ(result.words[0], first);
    EXPECT_EQ(result.write, DEV_OK);
    EXPECT_EQ(result.name, DEV_OK);
    // The name the plug-in reports is the device's own, "SIM-" plus the model, read through the
    // gateway.
    EXPECT_EQ(std::string(result.serverName), std::string("SIM-") + model);
  }
  EXPECT_EQ(pardo->Command("get holding 510 1"), "999");
  EXPECT_EQ(dorva->Command("get holding 510 1"), "999");
  // Each device got its model's codes, without the MAC.
  for (const auto& request : pardo->Log()) EXPECT_LT(request.function, 100);
  for (const auto& request : dorva->Log()) EXPECT_GT(request.function, 100);
  // The gateway strips the MAC before forwarding, so the device sees no prefix.
  for (const auto& request : dorva->Log()) EXPECT_TRUE(request.prefix.empty());
}

}  // namespace
}  // namespace gateway_test
