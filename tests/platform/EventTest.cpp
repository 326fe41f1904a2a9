/*
 * Checks that the manual-reset event times out while clear, releases both waiting threads once
 * set, stays set afterwards and clears on Reset.
 */
#include "platform/Event.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;

TEST(Event, ManualResetWakesEveryWaiterAndStaysSet) {
  platform::Event ev;
  EXPECT_FALSE(ev.Wait(1ms));
  std::atomic<int> woken{0};
  std::thread a([&] { if (ev.Wait(5s)) ++woken; });
  std::thread b([&] { if (ev.Wait(5s)) ++woken; });
  ev.Set();
  a.join();
  b.join();
  EXPECT_EQ(woken, 2);
  EXPECT_TRUE(ev.Wait(0ms));  // still set
  ev.Reset();
  EXPECT_FALSE(ev.IsSet());
}
