/*
 * Runs the probe of one slave connection on its own thread. It first waits on the slave's work
 * event for gTimeout9500 ms. If a registration frame was seen by then, it only enables forwarding;
 * otherwise it asks the slave to start the probe and drains the probe queue. Each queued entry
 * becomes a Modbus TCP read built in m_Request and sent through the slave's Transact. A reply of
 * exactly the expected length passes the MAC bytes to the slave on the main thread; any other
 * outcome marks the probe failed and disconnects the slave on the main thread, unless a
 * registration frame arrived first. The queue and the work event are shared with the slave under
 * its queue mutex.
 */
#include "gateway/SocketSlaveRWThread.h"

#include <algorithm>
#include <thread>

#include "base/Globals.h"
#include "base/Log.h"
#include "base/SharedDefs.h"
#include "gateway/GatewayDefs.h"
#include "gateway/SocketSlaveDevice.h"
#include "platform/MainThread.h"

using namespace gateway;

namespace {
// The 12 bytes are the 7-byte MBAP header, the function code, a 2-byte start address and a 2-byte
// quantity.
constexpr int kProbeRequestLength = 12;
}  // namespace

// Alive is set before the thread exists; the thread clears it on a normal end but leaves it set
// after a failed probe.
CSocketSlaveRWThread::CSocketSlaveRWThread(CSocketSlaveDevice* slave) : m_pSlave(slave) { m_bAlive = true; }

// Terminate only sets the flag; the loops see it at their next check or when a wait times out, and
// Join waits for that.
CSocketSlaveRWThread::~CSocketSlaveRWThread() {
  Terminate();
  Join();
}

void CSocketSlaveRWThread::Start() {
  m_thread = std::thread([this] {
    try {
      Execute();
    } catch (const std::exception& e) {
      if (gEnableSystemLog.load() != 0) CLog::ShowLog(StringFormat("~CSocketSlaveRWThread Exception:%s ", e.what()), 0);
    }
    // A failed probe keeps m_bAlive true, while m_bFinished is set in every case, also after an
    // exception.
    if (!m_bFailed) m_bAlive = false;
    m_bFinished = true;
  });
}

void CSocketSlaveRWThread::Join() {
  // A thread cannot join itself, so a destructor run on the probe thread skips the join.
  if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

void CSocketSlaveRWThread::AddCmd(const ProbeEntry& entry) { m_lstCmd.push_back(entry); }

bool CSocketSlaveRWThread::PopHead(ProbeEntry& out) {
  std::lock_guard lock(m_pSlave->m_hQueueMutex);
  if (m_lstCmd.empty()) return false;
  out = m_lstCmd.front();
  m_lstCmd.pop_front();
  return true;
}

bool CSocketSlaveRWThread::QueueEmpty() {
  std::lock_guard lock(m_pSlave->m_hQueueMutex);
  return m_lstCmd.empty();
}

void CSocketSlaveRWThread::Execute() {
  if (m_bTerminated) return;
  // std::max turns a negative setting into 0 ms. The wait's result is ignored, so a time-out
  // continues just like a signal.
  m_pSlave->m_hWorkEvent.Wait(std::chrono::milliseconds(std::max(gTimeout9500.load(), 0)));
  if (m_bTerminated) return;
  if (m_bRegistered) {
    EnableForwarding();
    return;
  }
  m_pSlave->StartRWProbe();
  Probe();
}

void CSocketSlaveRWThread::Probe() {
  while (!m_bTerminated) {
    if (!m_pSlave->m_hWorkEvent.Wait(kIdleWait)) continue;
    while (!m_bTerminated && !QueueEmpty()) {
      // Checked before each entry because a registration frame may arrive mid-probe; the remaining
      // entries then stay queued.
      if (m_bRegistered) {
        EnableForwarding();
        return;
      }
      ProbeEntry entry{};
      if (!PopHead(entry)) break;
      // The end entry completes the probe and sets m_bRegistered, so a later read failure can no
      // longer fail the connection.
      if (entry.kind == kProbeKindEnd) {
        EnableForwarding();
        m_pSlave->m_hResponseEvent.Reset();
        m_bRegistered = true;
        return;
      }
      if (m_bTerminated) return;
      // The + 1 makes a register number, and ModbusRead subtracts it again, so the wire carries
      // entry.address unchanged.
      const bool ok = ModbusRead(entry.kind, entry.unitId, entry.function, entry.address + 1, entry.quantity);
      // A failed read counts only while no registration frame has arrived.
      if (!ok && !m_bRegistered) m_bFailed = true;
      if (m_bTerminated) return;
      if (m_bFailed) {
        m_pSlave->m_bProbeFailed = true;
        SyncDisconnect();
        return;
      }
      std::this_thread::sleep_for(kPauseAfterProbeRead);
    }
    std::lock_guard lock(m_pSlave->m_hQueueMutex);
    // The event is reset only while the queue is empty under the mutex, so the loop sleeps only
    // when nothing is left.
    if (m_lstCmd.empty()) m_pSlave->m_hWorkEvent.Reset();
  }
}

bool CSocketSlaveRWThread::ModbusRead(uint8_t kind, uint8_t unitId, uint8_t function, int registerNumber,
                                      uint16_t quantity) {
  (void)kind;
  int expected;
  // The expected answer is 9 bytes (MBAP header, function, byte count) plus data. For example, 3
  // registers give 2*3+9 = 15 bytes, and 10 coils give (10+7)>>3 = 2 data bytes, 11 in all.
  if (function == 1 || function == 2) {
    if (quantity < 1 || quantity > kMaxReadBits) return false;
    expected = ((quantity + 7) >> 3) + 9;
  } else if (function == 3 || function == 4) {
    if (quantity < 1 || quantity > kMaxReadRegisters) return false;
    expected = 2 * quantity + 9;
  } else {
    return false;
  }
  // These are transaction id 0 and protocol id 0, then length 6 for unit id, function, address and
  // quantity.
  WriteBe16(m_Request, 0);
  WriteBe16(m_Request + 2, 0);
  WriteBe16(m_Request + 4, 6);
  m_Request[6] = unitId;
  m_Request[7] = function;
  WriteBe16(m_Request + 8, static_cast<uint16_t>(registerNumber - 1));
  WriteBe16(m_Request + 10, quantity);
  // SlaveCommand gives -1 for any other length, so only an exact-length reply passes.
  if (SlaveCommand(kProbeRequestLength, expected) != expected) {
    m_pSlave->EndRequest();
    return false;
  }
  if (!m_bRegistered) SyncSetMac();
  return true;
}

int CSocketSlaveRWThread::SlaveCommand(int requestLength, int answerLength) {
  // Cleared first so that no leftover bytes of an earlier answer survive in a short one.
  std::fill(std::begin(m_Answer), std::end(m_Answer), 0);
  const int n = m_pSlave->Transact(m_bTerminated, m_Request, requestLength, m_Answer, answerLength,
                                   gSocketTimeout.load(), "Send Timeout");
  return n == answerLength ? n : -1;
}

void CSocketSlaveRWThread::SyncDisconnect() {
  // The disconnect runs on the main thread, not on this one.
  platform::RunOnMainThread([this] { m_pSlave->SocketDisconnect(0); });
}

void CSocketSlaveRWThread::SyncSetMac() {
  platform::RunOnMainThread([this] { m_pSlave->OnRWResult(kProbeKindReadMac, m_Answer + kProbeMacAnswerOffset); });
}

// Called directly on this thread, unlike the MAC result and the disconnect.
void CSocketSlaveRWThread::EnableForwarding() { m_pSlave->OnRWResult(kProbeKindEnd, nullptr); }
