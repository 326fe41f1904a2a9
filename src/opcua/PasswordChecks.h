#pragma once

// The password checks of ActivateSession requests. Each check hashes the
// password for tens of milliseconds of a core, refused or not, so that a
// guess costs its full time. A few threads run them, never more than the
// cores the process may run on (one core is left to the network thread and
// the program where there are several), and take them from one queue per
// peer address in turn (start-time fair queuing): each check gets a turn
// number, the next after its address's last queued check, or, for an
// address with none queued, the turn of the check last taken, whatever its
// address's checks that are running; the smallest turn goes first, the
// earlier between equal ones. Every queued check's turn is at least the
// one taken last, so the turn taken never moves backwards. So a check that
// comes when its address has none queued waits behind at most one queued
// check of each other address, besides those running, however many one
// address sent and however long its own address's checks ran: a client
// that keeps refused logons coming slows the logons of others by about one
// check at most, and cannot take every core.
//
// A check lives as long as its ticket: dropping the ticket of a check that
// has not begun drops the check unrun. The server keeps each ticket in the
// session it checks for, one at a time, so the checks waiting never outnumber
// the sessions (limits::kMaxSessions), and the check of a session that
// closed before its turn is never run.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "opcua/PeerAddress.h"

namespace opcua {

class PasswordChecks {
 public:
  using Check = std::function<void()>;

 private:
  struct Queues;

 public:
  // A queued or running check, until the ticket is dropped or released.
  // Dropping a held ticket (destruction, assignment, Drop) drops the check
  // if it has not begun; a check already running finishes. Harmless once
  // the checks are gone.
  class Ticket {
   public:
    Ticket() = default;
    ~Ticket() { Drop(); }
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

    bool Held() const { return m_id != 0; }
    explicit operator bool() const { return Held(); }
    // True when the check was still queued: it never runs.
    bool Drop();

   private:
    friend class PasswordChecks;
    Ticket(std::weak_ptr<Queues> queues, uint64_t id) : m_queues(std::move(queues)), m_id(id) {}

    std::weak_ptr<Queues> m_queues;
    uint64_t m_id = 0;
  };

  // threads: at least 1.
  explicit PasswordChecks(size_t threads);
  ~PasswordChecks();  // Stop()
  PasswordChecks(const PasswordChecks&) = delete;
  PasswordChecks& operator=(const PasswordChecks&) = delete;

  // Threads for as many cores: less one where there are several, and no
  // more than limits::kMaxPasswordCheckThreads.
  static size_t ThreadsFor(size_t cores);
  // The cores this process may run on (its affinity; else the machine's).
  static size_t AllowedCores();
  // ThreadsFor(AllowedCores()).
  static size_t DefaultThreads();

  // Queues a check of a request from address. Its ticket, or none once
  // stopping (the check is then dropped).
  [[nodiscard]] Ticket Post(const PeerAddress& address, Check check);
  // Checks in progress finish, the queued ones are dropped unrun, and the
  // threads end. The caller holds no lock a check takes.
  void Stop();

  size_t Threads() const { return m_threadCount; }
  // Checks queued and not yet taken by a thread.
  size_t Waiting() const;

 private:
  struct Queued {
    uint64_t id;
    uint64_t turn;
    uint64_t arrival;
    Check check;
  };
  struct AddressQueue {
    std::deque<Queued> checks;  // in the order they came
    uint64_t lastTurn = 0;      // of the last one queued
  };
  struct Queues {
    // Takes the check out of its queue; false when it is not queued.
    bool Remove(uint64_t id, Check& removed);

    std::mutex mutex;
    std::condition_variable wake;
    std::map<PeerAddress, AddressQueue> byAddress;  // addresses with checks queued
    uint64_t turn = 0;                              // of the check last taken
    uint64_t arrivals = 0;
    uint64_t lastId = 0;
    size_t waiting = 0;
    bool stop = false;
  };

  void Run();

  const size_t m_threadCount;
  const std::shared_ptr<Queues> m_queues;
  std::vector<std::thread> m_threads;
};

}  // namespace opcua
