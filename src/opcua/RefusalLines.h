#pragma once

// Which refused activations get a log line of their own. A client that
// keeps guessing passwords would write a line per refusal, more than a
// thousand a minute: the first limits::kRefusalLinesPerAddress refusals of
// each address in a minute get their line (and so does the closing of a
// session that comes with one of them); the rest are counted, and the
// counts go out in one line at the end of the minute, or at the stop:
//
//   not logged one by one: 1390 refused activations (1385 from 127.0.0.2,
//   5 from 10.0.0.7), 278 sessions closed after 5 refused activations in a row
//
// Any thread; the clock is passed in, so that a test can step it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "opcua/Limits.h"
#include "opcua/PeerAddress.h"

namespace opcua {

class RefusalLines {
 public:
  using Clock = std::chrono::steady_clock;

  // The first minute begins at start. what: the refusals as the counted
  // line names them (the web console counts "refused logins").
  explicit RefusalLines(Clock::time_point start = Clock::now(), Clock::duration period = std::chrono::minutes(1),
                        size_t linesPerAddress = limits::kRefusalLinesPerAddress,
                        size_t addressesTracked = limits::kRefusalAddressesTracked,
                        std::string what = "refused activations");

  // A refused activation from address: true when it gets its line, else
  // it is counted.
  bool Take(const PeerAddress& address);
  // A session closed after refusals in a row, whose last refusal got no line.
  void CountClosed();
  // When a period has passed since the minute began: the line of what was
  // counted in it (empty when nothing was), and a new minute begins, with
  // every address's lines to come again. Empty otherwise.
  std::string TakeDue(Clock::time_point now);
  // The line of what was counted since the last one, at once, and a new
  // minute begins at now (the stop: a start after it begins afresh).
  std::string TakeAll(Clock::time_point now);

 private:
  struct Counts {
    size_t logged = 0;
    uint64_t counted = 0;
  };
  // The line of what was counted, and a new minute begins at now; locked.
  std::string TakeLine(Clock::time_point now);

  const Clock::duration m_period;
  const size_t m_linesPerAddress;
  const size_t m_addressesTracked;
  const std::string m_what;
  std::mutex m_mutex;
  Clock::time_point m_minuteBegan;
  std::map<PeerAddress, Counts> m_addresses;
  uint64_t m_untracked = 0;  // refusals of addresses beyond those tracked
  uint64_t m_closed = 0;
};

}  // namespace opcua
