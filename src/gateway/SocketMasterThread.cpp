/*
 * Relays a master connection's queued Modbus/TCP requests one at a time, each to the slave
 * connection whose MAC it names. The reply goes back to the master, either the slave's answer or
 * an exception reply built here. The queue lives in this object but is guarded by the master's
 * mutex and signalled by its queued event. Execute always serves the head entry and pops it only
 * after its reply went out. A failed send or an exception reply flags the master and disconnects
 * it. After termination, SendStopCmd2Slave withdraws a request the slave still holds, and
 * FreeQueue frees the rest.
 */
#include "gateway/SocketMasterThread.h"

#include <algorithm>
#include <thread>

#include "base/Globals.h"
#include "base/Log.h"
#include "base/SharedDefs.h"
#include "gateway/SlaveMap.h"
#include "gateway/SocketMasterDevice.h"
#include "gateway/SocketSlaveDevice.h"
#include "platform/MainThread.h"

using namespace gateway;

CSocketMasterThread::CSocketMasterThread(CSocketMasterDevice* master, const ISlaveMap* slaveMap)
    : m_pMaster(master), m_pSlaveMap(slaveMap) {
  // Alive is true from construction, before Start has run the thread.
  m_bAlive = true;
}

// Terminate comes first so Execute leaves its wait; Join then blocks, and the queue is freed only
// once the thread no longer reads it.
CSocketMasterThread::~CSocketMasterThread() {
  Terminate();
  Join();
  FreeQueue();
}

void CSocketMasterThread::Start() {
  m_thread = std::thread([this] {
    try {
      Execute();
    } catch (const std::exception& e) {
      if (gEnableSystemLog.load() != 0) CLog::ShowLog(StringFormat("~CSocketMasterThread Exception:%s ", e.what()), 0);
    }
    // Set whether Execute returned or threw, so a caller polling IsFinished sees the end either
    // way.
    m_bFinished = true;
  });
}

void CSocketMasterThread::Join() {
  // Joining from the thread itself would deadlock, so that case is skipped and left to the owner.
  if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

void CSocketMasterThread::AddCmd(std::unique_ptr<MasterQueueEntry> entry) { m_lstCmd.push_back(std::move(entry)); }

size_t CSocketMasterThread::QueuedCount() {
  std::lock_guard lock(m_pMaster->m_hMutex);
  return m_lstCmd.size();
}

MasterQueueEntry* CSocketMasterThread::Head() {
  std::lock_guard lock(m_pMaster->m_hMutex);
  return m_lstCmd.empty() ? nullptr : m_lstCmd.front().get();
}

void CSocketMasterThread::RemoveCmd() {
  // head is declared before the lock, so the popped entry is destroyed after the mutex has been
  // released.
  std::unique_ptr<MasterQueueEntry> head;
  std::lock_guard lock(m_pMaster->m_hMutex);
  if (m_lstCmd.empty()) return;
  head = std::move(m_lstCmd.front());
  m_lstCmd.pop_front();
}

void CSocketMasterThread::FreeQueue() {
  std::deque<std::unique_ptr<MasterQueueEntry>> left;
  std::lock_guard lock(m_pMaster->m_hMutex);
  // The swap empties the queue under the mutex; the entries die with left, after the lock is gone.
  left.swap(m_lstCmd);
}

std::shared_ptr<CSocketSlaveDevice> CSocketMasterThread::FindSlaveByMac(int64_t macValue) const {
  return FindSlaveInMap(m_pSlaveMap, macValue);
}

void CSocketMasterThread::SendStopCmd2Slave() {
  // Only a request the slave still holds is withdrawn, as recorded from queuedAtSlave when Serve
  // ended early; the slave reference is dropped in every case.
  if (m_bOutstanding && m_pSlave) {
    try {
      m_pSlave->MasterSendStopCmd(m_pMaster);
      if (gDebugView.load() != 0) CLog::ShowLog("SendStopCmd2Slave-MasterSendStopCmd", 0);
    } catch (...) {
      if (gDebugView.load() != 0) CLog::ShowLog("SendStopCmd2Slave-MasterSendStopCmd-Exception", 0);
    }
  }
  m_bOutstanding = false;
  m_pSlave.reset();
}

void CSocketMasterThread::Execute() {
  while (!m_bTerminated) {
    // A timed-out wait loops back only to recheck m_bTerminated.
    if (!m_pMaster->m_hQueuedEvent.Wait(kIdleWait)) continue;
    while (!m_bTerminated) {
      MasterQueueEntry* entry = Head();
      if (entry == nullptr) break;
      if (!Serve(*entry)) return;
    }
    std::lock_guard lock(m_pMaster->m_hMutex);
    // Emptiness is checked under the mutex that AddCmd's callers hold, so the event is reset only
    // when nothing was queued at that moment.
    if (m_lstCmd.empty()) m_pMaster->m_hQueuedEvent.Reset();
  }
}

// Returns false and leaves the entry queued on termination or failure; only a fully sent reply
// pops the head and returns true.
bool CSocketMasterThread::Serve(MasterQueueEntry& entry) {
  MasterRequestRecord& record = *entry.record;
  int n = 0;
  bool handedOver = false;
  const bool parsed = m_Modbus.ParseRequest(record.frame.data(), record.frame.size());
  if (parsed) {
    m_pSlave = FindSlaveByMac(record.macValue);
    if (m_pSlave) {
      // The ticket pairs this request with the answer its slave delivers; when the hand-over
      // fails, EndWait closes the ticket at once.
      const uint64_t ticket = m_pMaster->BeginWait();
      handedOver = m_pSlave->AddMasterCmd(m_pMaster, record.frame.data(), entry.length, entry.queuedAtSlave, ticket);
      if (!handedOver) m_pMaster->EndWait(m_Answer);
    }
  }
  const auto exceptionReply = [&] {
    // Uses what ParseRequest left: its exception code, or device failure when it stored none.
    const uint8_t code =
        m_Modbus.m_nExceptionCode != 0 ? static_cast<uint8_t>(m_Modbus.m_nExceptionCode) : kExceptionDeviceFailure;
    return BuildExceptionReply(static_cast<uint8_t>(m_Modbus.m_nUnitID), static_cast<uint8_t>(m_Modbus.m_nFunctionCode),
                               static_cast<uint16_t>(m_Modbus.m_nTransactionID), code, m_Answer);
  };
  if (!handedOver) {
    n = exceptionReply();
    if (gEnableSystemLog.load() != 0) CLog::ShowLog("Not found Slave Device : " + MacToText(record.mac), 0);
  } else {
    // Waits up to gSocketTimeout plus kMasterTimeoutExtraMs; EndWait then gives the answer's
    // length, or 0 or less when none came.
    m_pMaster->m_hResponseEvent.Wait(std::chrono::milliseconds(gSocketTimeout.load() + kMasterTimeoutExtraMs));
    // An answer that came in time is taken; after that a late one is refused.
    n = m_pMaster->EndWait(m_Answer);
    if (m_bTerminated) {
      // Records whether the slave still holds the request, so SendStopCmd2Slave can withdraw it.
      m_bOutstanding = entry.queuedAtSlave->load() != 0;
      return false;
    }
    if (n <= 0) n = exceptionReply();
  }
  m_pMaster->Trace("Tx:", m_Answer, n);
  if (m_bTerminated) {
    m_bOutstanding = entry.queuedAtSlave->load() != 0;
    return false;
  }
  // A refused send or any exception reply, including one built here, counts as failure: the master
  // is flagged, disconnected on the main thread and this thread ends.
  if (WResponseModbus(m_Answer, n) == -99 || IsExceptionReply(m_Answer)) m_bFailed = true;
  m_pMaster->m_hResponseEvent.Reset();
  if (m_bTerminated) {
    m_bOutstanding = entry.queuedAtSlave->load() != 0;
    return false;
  }
  if (m_bFailed) {
    m_bOutstanding = entry.queuedAtSlave->load() != 0;
    m_pMaster->m_bFailed = true;
    SyncDisconnect();
    return false;
  }
  // Only this thread pops, so the head is still the entry just served.
  RemoveCmd();
  m_pSlave.reset();
  m_bOutstanding = false;
  std::this_thread::sleep_for(kPauseAfterRequest);
  return true;
}

// Sends in chunks of at most kSendChunk bytes through the main thread. Returns length once every
// byte went out. Returns -99 on a refused or throwing send, or when a zero result or a closed
// socket stops it short.
int CSocketMasterThread::WResponseModbus(const uint8_t* answer, int length) {
  int sent = 0;
  try {
    while (!m_bTerminated) {
      auto socket = m_pMaster->GetSocket();
      if (!socket || !socket->IsConnected()) break;
      const int chunk = std::min(kSendChunk, length - sent);
      const int result = SyncSendData(answer + sent, chunk);
      if (result < 0) return -99;
      sent += result;
      if (sent >= length || result == 0) break;
      std::this_thread::sleep_for(kPauseBetweenChunks);
    }
  } catch (const std::exception& e) {
    CLog::ShowLog(std::string(e.what()) + " : WResponseModbus-Send data:", 0);
    return -99;
  }
  return sent >= length ? length : -99;
}

int CSocketMasterThread::SyncSendData(const uint8_t* chunk, int length) {
  int result = -1;
  // Blocks until the main thread has run the send; the result comes back through the captured
  // reference.
  platform::RunOnMainThread([&] { result = chunk != nullptr ? m_pMaster->SocketSendData(chunk, length) : -1; });
  return result;
}

void CSocketMasterThread::SyncDisconnect() {
  platform::RunOnMainThread([this] {
    // Rechecked on the main thread, so no disconnect is issued once the thread is being
    // terminated.
    if (!m_bTerminated) m_pMaster->SocketDisconnect(0);
  });
}
