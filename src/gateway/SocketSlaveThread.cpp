/*
 * Serves the requests that masters queue for one slave connection, on a worker thread. Masters add
 * SlaveRequestEntry objects under the slave's queue mutex. Execute waits for the work event and
 * then the forward event, serves the head entry in place, and removes it only afterwards; for that
 * reason MasterSendStopCmd erases a master's other entries but only marks the head cancelled.
 * Serve swaps the unit id for the device, restores the master's unit id in the answer, and hands
 * the bytes to the master through its weak pointer. A failed exchange marks the thread failed and
 * disconnects the slave on the main thread. Complete, run by the destructor, closes the queue and
 * answers the leftovers without data.
 */
#include "gateway/SocketSlaveThread.h"

#include <algorithm>
#include <thread>

#include "base/Globals.h"
#include "base/Log.h"
#include "base/SharedDefs.h"
#include "gateway/SocketMasterDevice.h"
#include "gateway/SocketSlaveDevice.h"
#include "platform/MainThread.h"

using namespace gateway;

// Nothing in this class clears m_bAlive; only m_bFinished marks the end of the thread.
CSocketSlaveThread::CSocketSlaveThread(CSocketSlaveDevice* slave) : m_pSlave(slave) { m_bAlive = true; }

// Join runs before Complete so Execute no longer touches the head entry when Complete takes the
// queue away.
CSocketSlaveThread::~CSocketSlaveThread() {
  Terminate();
  Join();
  Complete();
}

void CSocketSlaveThread::Start() {
  m_thread = std::thread([this] {
    try {
      Execute();
    } catch (const std::exception& e) {
      if (gEnableSystemLog.load() != 0) CLog::ShowLog(std::string(e.what()) + " : SlaveThread Exception", 0);
    }
    m_bFinished = true;
  });
}

void CSocketSlaveThread::Join() {
  if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

bool CSocketSlaveThread::AddCmd(std::unique_ptr<SlaveRequestEntry> entry) {
  // A refused entry is destroyed when the parameter goes out of scope.
  if (m_bCompleted) return false;
  m_lstCmd.push_back(std::move(entry));
  return true;
}

size_t CSocketSlaveThread::QueuedCount() {
  std::lock_guard lock(m_pSlave->m_hQueueMutex);
  return m_lstCmd.size();
}

SlaveRequestEntry* CSocketSlaveThread::Head() {
  std::lock_guard lock(m_pSlave->m_hQueueMutex);
  return m_lstCmd.empty() ? nullptr : m_lstCmd.front().get();
}

void CSocketSlaveThread::RemoveHead() {
  // head is declared before the lock, so the removed entry is destroyed after the mutex is
  // released.
  std::unique_ptr<SlaveRequestEntry> head;
  std::lock_guard lock(m_pSlave->m_hQueueMutex);
  if (m_lstCmd.empty()) return;
  head = std::move(m_lstCmd.front());
  m_lstCmd.pop_front();
}

void CSocketSlaveThread::MasterSendStopCmd(const CSocketMasterDevice* master) {
  try {
    std::lock_guard lock(m_pSlave->m_hQueueMutex);
    if (m_lstCmd.empty()) return;
    // The head may be on the air: it stays, marked, for the thread to drop.
    for (auto it = m_lstCmd.begin() + 1; it != m_lstCmd.end();) {
      // Entries match a master by address. For example, queue [A,B,A,C] stopped for master A
      // becomes [A (cancelled),B,C].
      if ((*it)->masterKey == master)
        it = m_lstCmd.erase(it);
      else
        ++it;
    }
    if (m_lstCmd.front()->masterKey == master) m_lstCmd.front()->cancelled = true;
  } catch (...) {
    if (gDebugView.load() != 0) CLog::ShowLog("MasterSendStopCmd-Exception", 0);
  }
}

void CSocketSlaveThread::Complete() {
  std::deque<std::unique_ptr<SlaveRequestEntry>> left;
  {
    std::lock_guard lock(m_pSlave->m_hQueueMutex);
    m_bCompleted = true;
    // Swapping under the lock leaves the queue empty and closed, and the leftovers are answered
    // outside the mutex.
    left.swap(m_lstCmd);
  }
  try {
    for (auto& entry : left) {
      // Cancelled and masterless entries get nothing, not even a cleared queued flag.
      if (entry->cancelled || entry->Masterless()) continue;
      if (entry->queuedFlag) entry->queuedFlag->store(0);
      // No wake-up: the master answers its client at its own time-out.
      if (!entry->done) ReturnNoResponse(*entry, false);
    }
  } catch (const std::exception& e) {
    if (gEnableSystemLog.load() != 0) CLog::ShowLog(StringFormat("~CSocketSlaveThread Exception:%s ", e.what()), 0);
  }
}

void CSocketSlaveThread::Execute() {
  while (!m_bTerminated) {
    // The wait is timed so the loop sees m_bTerminated at least once per kIdleWait.
    if (!m_pSlave->m_hWorkEvent.Wait(kIdleWait)) continue;
    if (m_bTerminated) return;
    // Requests wait until the probe (or a registration) enabled forwarding.
    if (!m_pSlave->m_hForwardEvent.Wait(kForwardingEnableWait)) continue;
    while (!m_bTerminated) {
      // The entry stays queued while it is served, and only this thread removes the head.
      SlaveRequestEntry* entry = Head();
      if (entry == nullptr) break;
      // skipped is decided once, before serving, and also decides whether the pause follows.
      const bool skipped = entry->cancelled || entry->Masterless();
      if (!skipped) {
        try {
          Serve(*entry);
        } catch (const std::exception& e) {
          if (gEnableSystemLog.load() != 0) CLog::ShowLog(std::string(e.what()) + " : SlaveThread Exception", 0);
          // After an exception the master still gets an empty answer with a wake-up, unless it
          // cancelled meanwhile.
          if (!entry->cancelled && !entry->Masterless()) {
            ReturnNoResponse(*entry, true);
            entry->done = true;
          }
        }
      }
      if (m_bTerminated) return;
      // The failed entry stays queued, already answered with 0 bytes and marked done, so Complete
      // won't answer it again.
      if (m_bFailed) {
        // The queue is completed when the connection shuts down.
        m_pSlave->m_bForwardFailed = true;
        SyncDisconnect();
        return;
      }
      RemoveHead();
      // Skipped entries get no pause.
      if (!skipped) std::this_thread::sleep_for(kPauseAfterRequest);
    }
    std::lock_guard lock(m_pSlave->m_hQueueMutex);
    if (m_lstCmd.empty()) m_pSlave->m_hWorkEvent.Reset();
  }
}

void CSocketSlaveThread::Serve(SlaveRequestEntry& entry) {
  uint8_t* request = entry.request.data();
  const int length = static_cast<int>(entry.request.size());
  int n = 0;
  // A request that fails to parse is answered with 0 bytes and does not fail the connection.
  if (m_Modbus.ParseRequest(request, entry.request.size())) {
    const uint8_t masterUnit = request[kUnitIdOffset];
    // The master's unit id is saved first and written back into the answer at the same offset.
    CSocketModbus::SetUnitID(request, static_cast<uint8_t>(m_pSlave->GetUnitId()));
    if (!m_bTerminated) {
      std::fill(std::begin(m_Answer), std::end(m_Answer), 0);
      n = SlaveCommand(request, m_Answer, length, m_Modbus.m_nResponseLength,
                       gSocketTimeout.load() + kSlaveTimeoutExtraMs);
      // Returning here leaves done false, so Complete still answers the entry later.
      if (m_bTerminated) return;
      if (n > 0) {
        m_Answer[kUnitIdOffset] = masterUnit;
        m_pSlave->Trace("Rx:", m_Answer, n);
      } else {
        // A zero or negative result becomes an empty answer and fails the connection.
        n = 0;
        m_bFailed = true;
      }
    }
  }
  if (entry.cancelled || entry.Masterless()) return;
  ReturnResponse(entry, m_Answer, n, true);
  entry.done = true;
}

int CSocketSlaveThread::SlaveCommand(uint8_t* request, uint8_t* answer, int requestLength, int answerLength,
                                     int timeoutMs) {
  return m_pSlave->Transact(m_bTerminated, request, requestLength, answer, answerLength, timeoutMs, "Modbus Timeout");
}

void CSocketSlaveThread::ReturnResponse(SlaveRequestEntry& entry, const uint8_t* bytes, int n, bool signal) {
  if (entry.cancelled || entry.Masterless()) return;
  // A master already destroyed yields null from lock(), and the answer is dropped.
  if (auto master = entry.master.lock()) master->DeliverResponse(entry.ticket, bytes, n, signal);
}

void CSocketSlaveThread::SyncDisconnect() {
  platform::RunOnMainThread([this] {
    // Checked again on the main thread: once termination began, no disconnect is issued.
    if (!m_bTerminated) m_pSlave->SocketDisconnect(1);
  });
}
