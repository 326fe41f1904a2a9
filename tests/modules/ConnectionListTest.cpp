// Connection handles: numbering, reuse of gaps, the handle check, and the
// list shared by host threads.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "Plugin.h"
#include "SimProcess.h"

using namespace corvel_test;

namespace {

// Create only has to return a handle with DEV_OK; the tests that use it never open the address.
int Create(Plugin& plugin) {
  int h = -1;
  EXPECT_EQ(plugin.Create("127.0.0.1", 502, 1000, &h), DEV_OK);
  return h;
}

}  // namespace

// A second Init is accepted. Handles start at 20001, and the lowest free handle is handed out
// first, so removing 20002 between two live handles makes it the next one. A removed handle is
// refused at once.
TEST(ConnectionList, HandlesCountFrom20001AndGapsAreReused) {
  Plugin plugin("DorvaC");
  ASSERT_EQ(plugin.Init(), DEV_OK);
  EXPECT_EQ(plugin.Init(), DEV_OK);
  EXPECT_EQ(Create(plugin), 20001);
  EXPECT_EQ(plugin.Remove(20001), DEV_OK);
  EXPECT_EQ(Create(plugin), 20001) << "the list was empty again";
  EXPECT_EQ(Create(plugin), 20002);
  EXPECT_EQ(Create(plugin), 20003);
  EXPECT_EQ(plugin.Remove(20002), DEV_OK);
  EXPECT_EQ(plugin.StartSync(20002), DEV_HANDLE_ERROR);
  EXPECT_EQ(Create(plugin), 20002) << "the gap is filled first";
  EXPECT_EQ(plugin.Remove(20003), DEV_OK);
  EXPECT_EQ(plugin.StartSync(20003), DEV_HANDLE_ERROR);
  EXPECT_EQ(Create(plugin), 20003);
}

// The bad handles cover one below the first, values far outside, zero, negative, a removed handle,
// one never issued, and DEV_HANDLE_LAST itself.
TEST(ConnectionList, EveryHandleCheckedFunctionRefusesABadHandle) {
  Plugin plugin("JoltaE");
  int live = Create(plugin);
  int removed = Create(plugin);
  ASSERT_EQ(plugin.Remove(removed), DEV_OK);
  uint16_t words[6];
  uint8_t bits[1] = {1};
  char text[64];
  int16_t shortValue;
  for (int bad : {20000, 30000, 0, -1, removed, live + 5, DEV_HANDLE_LAST}) {
    SCOPED_TRACE("handle " + std::to_string(bad));
    const int results[] = {
        plugin.Remove(bad),
        plugin.Connect(bad),
        plugin.Disconnect(bad),
        plugin.CheckConnect(bad),
        plugin.SetSyncHandle(bad, 1),
        plugin.SetNotifyConn(bad, 1),
        plugin.StartSync(bad),
        plugin.StopSync(bad),
        plugin.SetConnectTimer(bad, 100, 1),
        plugin.SetTCPPort(bad, 1),
        plugin.SetRelayCallback(bad, nullptr),
        plugin.ReadCoils(bad, 1, 0, 1, bits),
        plugin.WriteCoils(bad, 0, 1, bits),
        plugin.ReadRegs(bad, 3, 0, 1, words),
        plugin.WriteRegs(bad, 0, 1, words),
        plugin.GetSystemTime(bad, words),
        plugin.GetServerName(bad, text),
        plugin.GetAliasText(0, bad, 0, 0, 1, text),
        plugin.GetAliasText(1, bad, 0, 0, 1, text),
        plugin.GetAliasText(2, bad, 0, 0, 1, text),
        plugin.SetCreateTagOK(bad),
        plugin.GetScaleUnitName(bad, 0, text),
        plugin.GetHeartbeatTimeUnit(bad, &shortValue),
        plugin.GetTimeZoneIndex(bad, &shortValue),
    };
    // i is the position in results, so a failure names the function by its place in the list.
    for (size_t i = 0; i < std::size(results); ++i) EXPECT_EQ(results[i], DEV_HANDLE_ERROR) << "function #" << i;
  }
  // Functions without a result ignore a bad handle and change nothing.
  const uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
  // These calls return nothing. The test then shows that the live handle still works and that the
  // removed handle is the next one created.
  plugin.SetHeaderData(removed, mac, 6);
  plugin.SetResponseEvents(-1, nullptr, nullptr);
  EXPECT_EQ(plugin.StartSync(live), DEV_OK);
  EXPECT_EQ(Create(plugin), removed) << "the bad calls left the list as it was";
}

// Six threads open, read twice, disconnect and remove 15 times each against one simulator.
// Register 0x1004 is expected to hold 30. Two requests per round give 180 logged requests, each
// with its own transaction number.
TEST(ConnectionList, ConcurrentHostThreadsGetDistinctHandlesAndTransactions) {
  Plugin plugin("JoltaE");
  SimProcess sim("JoltaE");
  constexpr int kThreads = 6;
  constexpr int kRounds = 15;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        int h = plugin.Open(sim.Port());
        uint16_t words[2];
        if (h < 0 || plugin.ReadRegs(h, 3, 0x1004, 2, words) != DEV_OK || words[0] != 30 ||
            plugin.ReadRegs(h, 4, 0, 2, words) != DEV_OK || plugin.Disconnect(h) != DEV_OK ||
            plugin.Remove(h) != DEV_OK) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::set<int> transactions;
  auto log = sim.Log();
  for (const auto& r : log) transactions.insert(r.transaction);
  EXPECT_EQ(log.size(), static_cast<size_t>(2 * kThreads * kRounds));
  EXPECT_EQ(transactions.size(), log.size()) << "transaction numbers were handed out twice";
  // All 90 handles were removed, so the list is empty and numbering starts again at 20001.
  EXPECT_EQ(Create(plugin), 20001) << "every handle was given back";
}

TEST(ConnectionList, UnloadingClosesOpenConnections) {
  SimProcess sim("DorvaC");
  Plugin plugin("DorvaC");
  for (int i = 0; i < 3; ++i) ASSERT_GE(plugin.Open(sim.Port()), DEV_HANDLE_FIRST);
  // One 20-second deadline covers both waits. The simulator is polled until it counts three
  // connections, and then, after Unload, until it counts none.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (sim.Command("connections") != "3" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(sim.Command("connections"), "3");
  plugin.Unload();
  while (sim.Command("connections") != "0" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(sim.Command("connections"), "0");
}
