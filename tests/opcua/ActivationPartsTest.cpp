// The parts of ActivateSession's password checks on their own: the
// scheduler's stop, and which refusals get a log line of their own as the
// minutes pass (the clock stepped by the test).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "../support/Gate.h"
#include "opcua/PasswordChecks.h"
#include "opcua/RefusalLines.h"

namespace opcua {
namespace {

PeerAddress V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return PeerAddress{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}

// The stop lets the check in progress finish, drops the queued ones unrun
// (with what they hold) and refuses new ones.
TEST(PasswordChecksTest, StopFinishesTheCheckInProgressAndDropsTheQueued) {
  PasswordChecks checks(1);
  corvel_test::Gate gate;
  std::atomic<int> ran{0};
  auto held = std::make_shared<int>(0);
  ASSERT_TRUE(checks.Post(V4(127, 0, 0, 2), [&] {
    gate.Wait();
    ++ran;
  }));
  ASSERT_TRUE(gate.WaitEntered());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(checks.Post(V4(127, 0, 0, 3), [&ran, held] { ++ran; }));
  EXPECT_EQ(checks.Waiting(), 3u);
  EXPECT_EQ(held.use_count(), 4);

  std::thread stopping([&] { checks.Stop(); });
  // Stopping once it refuses new checks (those it took meanwhile go with the queued).
  while (checks.Post(V4(127, 0, 0, 4), [] {})) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  gate.Open();
  stopping.join();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(held.use_count(), 1) << "the queued checks are gone";
  EXPECT_FALSE(checks.Post(V4(127, 0, 0, 2), [&] { ++ran; }));
  EXPECT_EQ(ran.load(), 1);
}

TEST(PasswordChecksTest, TheThreadsAreFewerThanTheCoresWhereThereAreSeveral) {
  const size_t threads = PasswordChecks::DefaultThreads();
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  EXPECT_GE(threads, 1u);
  EXPECT_LE(threads, limits::kMaxPasswordCheckThreads);
  if (cores > 1) EXPECT_LT(threads, cores);
}

using Clock = RefusalLines::Clock;
constexpr auto kMinute = std::chrono::minutes(1);

// Takes count refusals of address; how many got their line.
size_t Take(RefusalLines& lines, const PeerAddress& address, size_t count) {
  size_t logged = 0;
  for (size_t i = 0; i < count; ++i) logged += lines.Take(address) ? 1 : 0;
  return logged;
}

TEST(RefusalLinesTest, EachAddressHasAFewLinesAMinuteAndTheRestGoInTheMinutesLine) {
  const Clock::time_point start = Clock::now();
  RefusalLines lines(start, kMinute, 3);
  EXPECT_EQ(Take(lines, V4(10, 0, 0, 1), 10), 3u);
  EXPECT_EQ(Take(lines, V4(10, 0, 0, 2), 4), 3u);
  lines.CountClosed();
  EXPECT_EQ(Take(lines, V4(10, 0, 0, 3), 1), 1u);
  EXPECT_EQ(lines.TakeDue(start + kMinute - std::chrono::seconds(1)), "") << "the minute is not over";
  EXPECT_EQ(lines.TakeDue(start + kMinute),
            "not logged one by one: 8 refused activations (7 from 10.0.0.1, 1 from 10.0.0.2), 1 sessions closed "
            "after 5 refused activations in a row");

  // A new minute: every address has its lines again.
  EXPECT_EQ(Take(lines, V4(10, 0, 0, 1), 3), 3u);
  EXPECT_EQ(lines.TakeDue(start + 2 * kMinute), "") << "nothing counted";
  EXPECT_EQ(Take(lines, V4(10, 0, 0, 1), 4), 3u);
  EXPECT_EQ(lines.TakeAll(start + 2 * kMinute + std::chrono::seconds(5)),
            "not logged one by one: 1 refused activations (1 from 10.0.0.1)")
      << "the stop takes what was counted at once";
  EXPECT_EQ(lines.TakeAll(start + 2 * kMinute + std::chrono::seconds(6)), "");
  EXPECT_EQ(Take(lines, V4(10, 0, 0, 1), 3), 3u) << "after the stop, a minute of its own";
}

TEST(RefusalLinesTest, TheLineNamesTheBusiestAddressesAndCountsTheOthers) {
  const Clock::time_point start = Clock::now();
  RefusalLines lines(start, kMinute, 1, 6);
  for (uint8_t i = 1; i <= 5; ++i) Take(lines, V4(10, 0, 0, i), 1u + i);
  Take(lines, PeerAddress{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 2);
  EXPECT_EQ(lines.TakeDue(start + kMinute),
            "not logged one by one: 16 refused activations (5 from 10.0.0.5, 4 from 10.0.0.4, 3 from 10.0.0.3, 4 "
            "from 3 other addresses)");
  // Past the addresses told apart, the others' refusals get no line.
  for (uint8_t i = 1; i <= 6; ++i) EXPECT_EQ(Take(lines, V4(10, 0, 1, i), 1), 1u) << int(i);
  EXPECT_EQ(Take(lines, V4(10, 0, 2, 1), 2), 0u);
  EXPECT_EQ(lines.TakeDue(start + 2 * kMinute),
            "not logged one by one: 2 refused activations (2 from other addresses)");
}

}  // namespace
}  // namespace opcua
