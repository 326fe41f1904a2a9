#pragma once

// The thread of a gateway master connection: serves the master's requests
// strictly one after another (see CSocketMasterDevice).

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
class ISlaveMap;

// One received request: its Modbus/TCP frame and the MAC it was sent to.
struct MasterRequestRecord {
  std::vector<uint8_t> frame;
  uint8_t mac[6] = {0, 0, 0, 0, 0, 0};
  int64_t macValue = 0;
};

struct MasterQueueEntry {
  std::unique_ptr<MasterRequestRecord> record;
  int length = 0;  // of the Modbus/TCP frame
  // Set to 1 by the slave connection that queued the request, to 0 when it
  // dropped it unfinished.
  std::shared_ptr<std::atomic<uint8_t>> queuedAtSlave = std::make_shared<std::atomic<uint8_t>>(0);
};

class CSocketMasterThread {
 public:
  CSocketMasterThread(CSocketMasterDevice* master, const ISlaveMap* slaveMap);
  // Frees the entries still queued.
  ~CSocketMasterThread();
  CSocketMasterThread(const CSocketMasterThread&) = delete;
  CSocketMasterThread& operator=(const CSocketMasterThread&) = delete;

  void Start();
  void Terminate() { m_bTerminated = true; }
  bool IsTerminated() const { return m_bTerminated.load(); }
  bool IsAlive() const { return m_bAlive.load(); }
  bool IsFinished() const { return m_bFinished.load(); }
  bool IsFailed() const { return m_bFailed.load(); }
  void Join();

  // Under the master's mutex.
  void AddCmd(std::unique_ptr<MasterQueueEntry> entry);
  size_t QueuedCount();

  // After the thread has ended: a request still queued at a slave is
  // withdrawn there.
  void SendStopCmd2Slave();
  // After the thread has ended: frees every entry left.
  void FreeQueue();

  static bool IsExceptionReply(const uint8_t* answer) { return (answer[gateway::kFunctionOffset] & 0x80) != 0; }

 private:
  void Execute();
  // Serves the head entry; false ends the thread.
  bool Serve(MasterQueueEntry& entry);
  std::shared_ptr<CSocketSlaveDevice> FindSlaveByMac(int64_t macValue) const;
  int WResponseModbus(const uint8_t* answer, int length);
  int SyncSendData(const uint8_t* chunk, int length);
  void SyncDisconnect();
  MasterQueueEntry* Head();
  void RemoveCmd();

  CSocketMasterDevice* const m_pMaster;
  const ISlaveMap* const m_pSlaveMap;
  std::deque<std::unique_ptr<MasterQueueEntry>> m_lstCmd;  // under the master's mutex
  CSocketModbus m_Modbus;
  std::shared_ptr<CSocketSlaveDevice> m_pSlave;  // the slave the current request went to
  bool m_bOutstanding = false;                   // that request is still queued there
  uint8_t m_Answer[gateway::kMaxAduLength] = {};
  std::atomic<bool> m_bTerminated{false};
  std::atomic<bool> m_bAlive{false};
  std::atomic<bool> m_bFinished{false};
  std::atomic<bool> m_bFailed{false};
  std::thread m_thread;
};
