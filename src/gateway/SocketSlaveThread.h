#pragma once

// The forwarding thread of a gateway slave connection: serves the requests
// that master connections queued, one at a time and in order, once
// forwarding is enabled. Each request goes to the device with the slave's
// unit id, and the answer goes back to its master with the master's own
// unit id. A request that cannot be sent or is not answered within the
// socket time-out + 3500 ms fails the connection: the linked device goes
// offline, the connection is closed and the thread ends.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "gateway/GatewayDefs.h"
#include "gateway/SocketModbus.h"

class CSocketMasterDevice;
class CSocketSlaveDevice;

// One queued master request.
struct SlaveRequestEntry {
  std::weak_ptr<CSocketMasterDevice> master;  // empty: nobody waits for the answer
  const CSocketMasterDevice* masterKey = nullptr;
  uint64_t ticket = 0;  // the master's number of this hand-over
  std::vector<uint8_t> request;
  std::atomic<bool> cancelled{false};
  bool done = false;
  // The master's own "queued here" byte: 1 while queued, 0 once dropped unfinished.
  std::shared_ptr<std::atomic<uint8_t>> queuedFlag;

  bool Masterless() const { return masterKey == nullptr; }
};

class CSocketSlaveThread {
 public:
  explicit CSocketSlaveThread(CSocketSlaveDevice* slave);
  // Completes the entries still queued (see Complete).
  ~CSocketSlaveThread();
  CSocketSlaveThread(const CSocketSlaveThread&) = delete;
  CSocketSlaveThread& operator=(const CSocketSlaveThread&) = delete;

  void Start();
  void Terminate() { m_bTerminated = true; }
  bool IsTerminated() const { return m_bTerminated.load(); }
  bool IsAlive() const { return m_bAlive.load(); }
  bool IsFinished() const { return m_bFinished.load(); }
  bool IsFailed() const { return m_bFailed.load(); }
  // Joins the ended thread.
  void Join();
  // Every queued entry: the master's queued flag is cleared, an entry not
  // done is completed without an answer (no event: its master runs into its
  // own time-out), and the queue is emptied. After the thread has ended.
  void Complete();

  // The caller holds the slave's queue mutex. False once the queue was
  // completed (the thread has ended for good).
  bool AddCmd(std::unique_ptr<SlaveRequestEntry> entry);
  size_t QueuedCountLocked() const { return m_lstCmd.size(); }
  // Takes the slave's queue mutex.
  void MasterSendStopCmd(const CSocketMasterDevice* master);
  size_t QueuedCount();

 private:
  void Execute();
  void Serve(SlaveRequestEntry& entry);
  // Sends the request and waits for the answer; the answer's length, or -1.
  int SlaveCommand(uint8_t* request, uint8_t* answer, int requestLength, int answerLength, int timeoutMs);
  // The answer (n bytes, 0 = none) goes to the entry's master unless the
  // entry was cancelled or the master is gone; with signal the master wakes.
  void ReturnResponse(SlaveRequestEntry& entry, const uint8_t* bytes, int n, bool signal);
  void ReturnNoResponse(SlaveRequestEntry& entry, bool signal) { ReturnResponse(entry, nullptr, 0, signal); }
  void SyncDisconnect();
  SlaveRequestEntry* Head();
  void RemoveHead();

  CSocketSlaveDevice* const m_pSlave;
  std::deque<std::unique_ptr<SlaveRequestEntry>> m_lstCmd;  // under the slave's queue mutex
  CSocketModbus m_Modbus;
  uint8_t m_Answer[gateway::kSlaveReceiveBufferSize] = {};
  std::atomic<bool> m_bTerminated{false};
  std::atomic<bool> m_bAlive{false};
  std::atomic<bool> m_bFinished{false};
  std::atomic<bool> m_bFailed{false};
  bool m_bCompleted = false;  // under the slave's queue mutex
  std::thread m_thread;
};
