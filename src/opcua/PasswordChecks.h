#pragma once

// The password checks of ActivateSession requests. Each check hashes the
// password for tens of milliseconds of a core, refused or not, so that a
// guess costs its full time. A few threads run them, never more than the
// cores the process may run on (one core is left to the network thread and
// the program where there are several), and take them from one queue per
// peer address in turn (start-time fair queuing): each check gets a turn
// number, its address's next one, or, for an address with none queued, the
// turn of the check last taken when it has none queued or running; the smallest turn goes first, the earlier
// between equal ones. So a check from an address waits behind at most one
// queued check of each other address, and none of an address that has just
// had its turn, besides those running, however many one address sent: a
// client that keeps refused logons coming slows the logons of others by
// about one check at most, and cannot take every core.
//
// What bounds the queues: a session has at most one check at a time (a
// second ActivateSession meanwhile is refused), and the session table holds
// limits::kMaxSessions, so no more checks than that wait in all.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "opcua/PeerAddress.h"

namespace opcua {

class PasswordChecks {
 public:
  using Check = std::function<void()>;

  // threads: at least 1.
  explicit PasswordChecks(size_t threads);
  ~PasswordChecks();  // Stop()
  PasswordChecks(const PasswordChecks&) = delete;
  PasswordChecks& operator=(const PasswordChecks&) = delete;

  // The cores this process may run on, less one where there are several,
  // and no more than limits::kMaxPasswordCheckThreads.
  static size_t DefaultThreads();

  // Queues a check of a request from address; false once stopping (the
  // check is then dropped).
  bool Post(const PeerAddress& address, Check check);
  // Checks in progress finish, the queued ones are dropped unrun, and the
  // threads end. The caller holds no lock a check takes.
  void Stop();

  size_t Threads() const { return m_threadCount; }
  // Checks queued and not yet taken by a thread.
  size_t Waiting() const;

 private:
  void Run();

  const size_t m_threadCount;
  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  struct Queued {
    uint64_t turn;
    uint64_t arrival;
    Check check;
  };
  struct AddressQueue {
    std::deque<Queued> checks;  // in the order they came
    uint64_t nextTurn = 0;
    size_t running = 0;
  };
  std::map<PeerAddress, AddressQueue> m_queues;  // addresses with checks queued or running
  uint64_t m_turn = 0;                           // of the check last taken
  uint64_t m_arrivals = 0;
  size_t m_waiting = 0;
  bool m_stop = false;
  std::vector<std::thread> m_threads;
};

}  // namespace opcua
