// The parts of ActivateSession's password checks on their own: the
// scheduler (its threads, the order of its checks, their tickets and its
// stop), the address at which a full table makes room, and which refusals
// get a log line of their own as the minutes pass (the clock stepped by the
// test).

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/Gate.h"
#include "opcua/PasswordChecks.h"
#include "opcua/RefusalLines.h"

namespace opcua {
namespace {

PeerAddress V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return PeerAddress{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}

bool WaitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The stop lets the check in progress finish, drops the queued ones unrun
// (with what they hold) and refuses new ones.
TEST(PasswordChecksTest, StopFinishesTheCheckInProgressAndDropsTheQueued) {
  PasswordChecks checks(1);
  corvel_test::Gate gate;
  std::atomic<int> ran{0};
  auto held = std::make_shared<int>(0);
  std::vector<PasswordChecks::Ticket> tickets;
  tickets.push_back(checks.Post(V4(127, 0, 0, 2), [&] {
    gate.Wait();
    ++ran;
  }));
  ASSERT_TRUE(tickets.back());
  ASSERT_TRUE(gate.WaitEntered());
  for (int i = 0; i < 3; ++i) {
    tickets.push_back(checks.Post(V4(127, 0, 0, 3), [&ran, held] { ++ran; }));
    ASSERT_TRUE(tickets.back());
  }
  EXPECT_EQ(checks.Waiting(), 3u);
  EXPECT_EQ(held.use_count(), 4);

  std::thread stopping([&] { checks.Stop(); });
  // Stopping once it refuses new checks (those it took meanwhile go with the queued).
  for (;;) {
    PasswordChecks::Ticket ticket = checks.Post(V4(127, 0, 0, 4), [] {});
    if (!ticket) break;
    tickets.push_back(std::move(ticket));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  gate.Open();
  stopping.join();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(held.use_count(), 1) << "the queued checks are gone";
  EXPECT_FALSE(checks.Post(V4(127, 0, 0, 2), [&] { ++ran; }));
  EXPECT_EQ(ran.load(), 1);
  for (PasswordChecks::Ticket& ticket : tickets) EXPECT_FALSE(ticket.Drop()) << "none is queued any more";
}

// A check lives as long as its ticket: dropping the ticket of a check that
// has not begun drops the check unrun, with what it holds; a check that has
// begun runs on; moving a ticket keeps its check, and a ticket that takes
// another's place drops the check it held.
TEST(PasswordChecksTest, DroppingATicketDropsItsCheckUnlessItHasBegun) {
  PasswordChecks checks(1);
  corvel_test::Gate gate;
  std::mutex mutex;
  std::vector<std::string> ran;
  auto note = [&](const std::string& what) {
    std::lock_guard lock(mutex);
    ran.push_back(what);
  };
  auto heldByQueued = std::make_shared<int>(0);
  PasswordChecks::Ticket running = checks.Post(V4(127, 0, 0, 2), [&] {
    gate.Wait();
    note("running");
  });
  ASSERT_TRUE(gate.WaitEntered());
  PasswordChecks::Ticket dropped = checks.Post(V4(127, 0, 0, 3), [&, heldByQueued] { note("dropped"); });
  PasswordChecks::Ticket moved = checks.Post(V4(127, 0, 0, 4), [&] { note("moved"); });
  PasswordChecks::Ticket replaced = checks.Post(V4(127, 0, 0, 5), [&, heldByQueued] { note("replaced"); });
  ASSERT_EQ(checks.Waiting(), 3u);
  ASSERT_EQ(heldByQueued.use_count(), 3);

  EXPECT_TRUE(dropped.Drop());
  EXPECT_FALSE(dropped.Held());
  EXPECT_FALSE(dropped.Drop()) << "dropped once";
  EXPECT_EQ(checks.Waiting(), 2u);
  EXPECT_EQ(heldByQueued.use_count(), 2) << "what the dropped check held is gone";

  PasswordChecks::Ticket taken(std::move(moved));
  EXPECT_FALSE(moved.Held());
  EXPECT_TRUE(taken.Held());
  replaced = std::move(taken);
  EXPECT_EQ(checks.Waiting(), 1u) << "the check the ticket held before is dropped";
  EXPECT_EQ(heldByQueued.use_count(), 1);

  EXPECT_FALSE(running.Drop()) << "it has begun";
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mutex);
    return ran.size() == 2;
  }));
  EXPECT_FALSE(replaced.Drop()) << "it ran";
  std::lock_guard lock(mutex);
  EXPECT_EQ(ran, (std::vector<std::string>{"running", "moved"}));
}

TEST(PasswordChecksTest, ATicketOutlivingItsChecksIsHarmless) {
  auto checks = std::make_unique<PasswordChecks>(1);
  corvel_test::Gate gate;
  PasswordChecks::Ticket running = checks->Post(V4(127, 0, 0, 2), [&] { gate.Wait(); });
  ASSERT_TRUE(gate.WaitEntered());
  PasswordChecks::Ticket queued = checks->Post(V4(127, 0, 0, 3), [] {});
  std::thread stopping([&] { checks.reset(); });
  gate.Open();
  stopping.join();
  EXPECT_FALSE(queued.Drop());
  EXPECT_FALSE(running.Drop());
}

// Threads for the cores the process may run on: one core is left to the
// rest where there are several, and a few threads at most.
TEST(PasswordChecksTest, TheThreadsAreTheCoresLessOneAndAFewAtMost) {
  static_assert(limits::kMaxPasswordCheckThreads == 4);
  const std::vector<std::pair<size_t, size_t>> coresAndThreads = {{0, 1}, {1, 1}, {2, 1}, {3, 2},
                                                                  {4, 3}, {5, 4}, {6, 4}, {64, 4}};
  for (const auto& [cores, threads] : coresAndThreads) EXPECT_EQ(PasswordChecks::ThreadsFor(cores), threads) << cores;
}

// The cores are those the process may run on, not all of the machine's:
// the test restricts a thread of its own to one core, and to three where it
// may use more, as a service's CPU affinity or taskset would.
TEST(PasswordChecksTest, TheCoresAreThoseTheProcessMayRunOn) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cores;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &allowed)) cores.push_back(c);
  }
  ASSERT_FALSE(cores.empty());
  EXPECT_EQ(PasswordChecks::AllowedCores(), cores.size());

  std::vector<size_t> restrictions = {1};
  if (cores.size() > 3) restrictions.push_back(3);
  for (size_t count : restrictions) {
    SCOPED_TRACE(count);
    size_t seen = 0, threads = 0;
    std::thread restricted([&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (size_t i = 0; i < count; ++i) CPU_SET(cores[i], &set);
      if (::sched_setaffinity(0, sizeof set, &set) != 0) return;
      seen = PasswordChecks::AllowedCores();
      threads = PasswordChecks::DefaultThreads();
    });
    restricted.join();
    EXPECT_EQ(seen, count);
    EXPECT_EQ(threads, PasswordChecks::ThreadsFor(count));
  }
}

// Checks that note their address (a letter) when they begin, then wait
// until the test ends them; the order of their beginnings is the
// scheduler's, whatever the machine. A script of steps, each separated by
// a blank: "a" queues a check from address a, "-a" ends a's oldest running
// check, "!a" drops the ticket of a's oldest check that has not begun.
// After each step every thread free for a check has taken one; at the end
// the running checks are ended one at a time, the oldest first, until all
// have run.
class HeldChecks {
 public:
  explicit HeldChecks(size_t threads) : m_checks(threads) {}
  ~HeldChecks() {
    {
      std::lock_guard lock(m_mutex);
      for (Entry& entry : m_entries) entry.ended = true;
    }
    m_cond.notify_all();
    m_checks.Stop();
  }

  // The addresses in the order their checks began.
  std::string Run(const std::string& script) {
    std::istringstream steps(script);
    for (std::string step; steps >> step;) {
      if (step.size() == 1) {
        Post(step[0]);
      } else if (step[0] == '-') {
        End(step[1]);
      } else {
        Drop(step[1]);
      }
      if (!Settle()) return "unsettled after " + step + ": " + Begun();
    }
    for (;;) {
      std::unique_lock lock(m_mutex);
      auto oldest = std::find_if(m_order.begin(), m_order.end(), [&](size_t i) { return !m_entries[i].ended; });
      if (oldest == m_order.end()) break;
      m_entries[*oldest].ended = true;
      m_cond.notify_all();
      lock.unlock();
      if (!Settle()) return "unsettled at the end: " + Begun();
    }
    return Begun();
  }

 private:
  struct Entry {
    char address;
    PasswordChecks::Ticket ticket;
    bool begun = false;
    bool ended = false;
    bool dropped = false;
  };

  void Post(char address) {
    std::lock_guard lock(m_mutex);
    const size_t index = m_entries.size();
    m_entries.push_back(Entry{address, {}});
    m_entries.back().ticket =
        m_checks.Post(V4(10, 0, 0, static_cast<uint8_t>(address)), [this, index] { Hold(index); });
  }
  void Hold(size_t index) {
    std::unique_lock lock(m_mutex);
    m_entries[index].begun = true;
    m_order.push_back(index);
    m_cond.notify_all();
    m_cond.wait(lock, [&] { return m_entries[index].ended; });
  }
  void End(char address) {
    std::lock_guard lock(m_mutex);
    for (size_t i : m_order) {
      if (m_entries[i].address == address && !m_entries[i].ended) {
        m_entries[i].ended = true;
        break;
      }
    }
    m_cond.notify_all();
  }
  void Drop(char address) {
    PasswordChecks::Ticket ticket;
    {
      std::lock_guard lock(m_mutex);
      for (Entry& entry : m_entries) {
        if (entry.address == address && !entry.begun && !entry.dropped) {
          entry.dropped = true;
          ticket = std::move(entry.ticket);
          break;
        }
      }
    }
    EXPECT_TRUE(ticket.Drop()) << address;
  }
  // Every check not dropped has begun, or waits while every thread holds one.
  bool Settle() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::unique_lock lock(m_mutex);
    for (;;) {
      size_t live = 0, ended = 0;
      for (const Entry& entry : m_entries) {
        live += entry.dropped ? 0 : 1;
        ended += entry.ended ? 1 : 0;
      }
      const size_t begun = m_order.size();
      if (begun == std::min(live, ended + m_checks.Threads()) && m_checks.Waiting() == live - begun) return true;
      if (m_cond.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                         std::chrono::milliseconds(5))) == std::cv_status::timeout &&
          std::chrono::steady_clock::now() >= deadline) {
        return false;
      }
    }
  }
  std::string Begun() {
    std::lock_guard lock(m_mutex);
    std::string out;
    for (size_t i : m_order) out += m_entries[i].address;
    return out;
  }

  std::mutex m_mutex;
  std::condition_variable m_cond;
  std::deque<Entry> m_entries;  // in the order they were queued; stable while checks refer to them
  std::vector<size_t> m_order;  // of the entries, in the order they began
  PasswordChecks m_checks;      // last: its threads end before the entries go
};

struct Order {
  const char* what;
  size_t threads;
  const char* script;
  const char* begun;
};

void PrintTo(const Order& order, std::ostream* out) { *out << order.what << ": " << order.script; }

class PasswordCheckOrderTest : public ::testing::TestWithParam<Order> {};

TEST_P(PasswordCheckOrderTest, ChecksBeginInTheirTurns) {
  const Order& order = GetParam();
  HeldChecks checks(order.threads);
  EXPECT_EQ(checks.Run(order.script), order.begun);
}

INSTANTIATE_TEST_SUITE_P(Orders, PasswordCheckOrderTest,
                         ::testing::Values(
                             // A newcomer waits behind one queued check of each busy address.
                             Order{"Newcomer", 1, "x a a a b b c", "xabcaba"},
                             // Addresses with checks queued take turns, one check each.
                             Order{"Turns", 1, "x a a a b b b", "xababab"},
                             // A newcomer goes before the next check of the address whose check
                             // is in progress: that address has had its turn.
                             Order{"BeforeTheNextOfTheOneInProgress", 1, "x a a -x c", "xaca"},
                             // An address with none queued, its last check just begun, queues
                             // again: it comes after a newcomer that came first.
                             Order{"AgainAfterItsTurn", 1, "x a -x c a", "xaca"},
                             // The same once its check has begun while another address's waits
                             // and queues more: it waits behind one of them, not two.
                             Order{"OneOfEachAlways", 1, "x c b -x b c", "xcbcb"},
                             // A newcomer takes the turn in progress, not the first turn: b's
                             // second check, queued at that turn before it came, still waits
                             // and goes first.
                             Order{"BehindOneQueuedEarlierAtTheTurnInProgress", 1, "x a a b b -x -a -b c", "xababc"},
                             // An address whose check ran long while another's turns went by
                             // queues three: a newcomer waits behind one of them, not all.
                             Order{"LaggingAddress", 2, "a b b b b b -b -b -b -b a a a c", "abbbbbacaa"},
                             // The turn taken never moves back: once the lagging address's check
                             // begins, a newcomer still goes after one that came before it.
                             Order{"TurnNeverMovesBack", 2, "a b b b b b -b -b -b -b a a c -a d", "abbbbbacda"},
                             // A dropped check leaves its place to the others.
                             Order{"Dropped", 1, "x a b !a c", "xbc"},
                             Order{"DroppedOneOfTwo", 1, "x a a b !a", "xba"}),
                         [](const ::testing::TestParamInfo<Order>& info) { return std::string(info.param.what); });

// A full table (of connections, of sessions) makes room at the address that
// holds the most candidates, with the first of them by the table's order;
// between addresses that hold as many, at the one whose first comes first
// of all.
TEST(PeerAddressTest, RoomIsMadeAtTheBusiestAddressAndATieGoesToTheFirstOfAll) {
  struct Candidate {
    PeerAddress address;
    int age;  // the oldest comes first
  };
  const PeerAddress a = V4(10, 0, 0, 1), b = V4(10, 0, 0, 2), c = V4(10, 0, 0, 3);
  const struct {
    const char* what;
    std::vector<Candidate> candidates;
    int chosenAge;
    size_t held;
  } kCases[] = {
      {"the busiest address, its oldest", {{a, 5}, {b, 9}, {a, 3}, {a, 1}}, 5, 3},
      {"as many at two addresses", {{a, 5}, {b, 7}, {a, 4}, {b, 2}}, 7, 2},
      {"one at each address", {{b, 4}, {a, 6}, {c, 1}}, 6, 1},
      {"none", {}, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<Candidate> candidates = c.candidates;
    size_t held = 99;
    const Candidate* chosen = FirstOfBusiestAddress(
        candidates, [](const Candidate& x) -> const PeerAddress& { return x.address; },
        [](const Candidate& x, const Candidate& y) { return x.age > y.age; }, held);
    EXPECT_EQ(chosen ? chosen->age : 0, c.chosenAge);
    EXPECT_EQ(held, c.held);
  }
  EXPECT_EQ(AddressText(V4(192, 168, 1, 7)), "192.168.1.7");
  EXPECT_EQ(AddressText(PeerAddress{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), "2001:db8::1");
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
