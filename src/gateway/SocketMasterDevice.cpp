/*
 * Handles the main-thread side of a master-port connection. SocketReceiveData cuts each
 * MAC-prefixed Modbus/TCP request out of the stream and queues it with the connection's thread,
 * and sends and closes go through the socket shared under m_socketMutex. An answer is handed over
 * by ticket: the thread calls BeginWait, a slave's thread calls DeliverResponse with that ticket,
 * and EndWait copies the answer out and clears the ticket. A delivery for an older or ended wait
 * is therefore ignored. Shutdown stops the thread before it withdraws queued requests at slaves
 * and frees the queue.
 */
#include "gateway/SocketMasterDevice.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "base/Globals.h"
#include "base/Log.h"
#include "base/SharedDefs.h"
#include "gateway/GatewaySocket.h"
#include "gateway/SocketMasterThread.h"
#include "devices/WorkerStop.h"

using namespace gateway;

std::shared_ptr<CSocketMasterDevice> CSocketMasterDevice::Create(std::shared_ptr<IConnectionSender> socket,
                                                                 const ISlaveMap* slaveMap) {
  std::shared_ptr<CSocketMasterDevice> master(new CSocketMasterDevice(std::move(socket), slaveMap));
  master->Start();
  return master;
}

CSocketMasterDevice::CSocketMasterDevice(std::shared_ptr<IConnectionSender> socket, const ISlaveMap* slaveMap)
    : m_pSlaveMap(slaveMap), m_pSocket(std::move(socket)) {
  if (m_pSocket) {
    m_strPeerAddress = m_pSocket->RemoteAddress();
    in_addr address{};
    // s_addr keeps network byte order. A peer address that is not IPv4 leaves m_dwPeerIPv4 at 0.
    if (inet_pton(AF_INET, m_strPeerAddress.c_str(), &address) == 1) m_dwPeerIPv4 = address.s_addr;
  }
}

void CSocketMasterDevice::Start() {
  // The thread is made here, after Create has put the object into a shared_ptr.
  m_pThread = std::make_unique<CSocketMasterThread>(this, m_pSlaveMap);
  m_pThread->Start();
}

CSocketMasterDevice::~CSocketMasterDevice() { Shutdown(); }

void CSocketMasterDevice::Shutdown() {
  if (m_bShutdown.exchange(true)) return;
  try {
    if (!m_pThread) return;
    m_pThread->Terminate();
    // Both events are set, so the thread wakes whether it waits for work or for an answer.
    m_hQueuedEvent.Set();
    m_hResponseEvent.Set();
    WaitForWorkerEnd([this] { return m_pThread->IsFinished(); }, "~CSocketMasterDevice wait fail", WorkerStopPolicy{});
    m_pThread->Join();
    // Requests are withdrawn only after the join, so the thread cannot begin another hand-over
    // meanwhile.
    m_pThread->SendStopCmd2Slave();
    m_pThread->FreeQueue();
  } catch (const std::exception& e) {
    if (gEnableSystemLog.load() != 0) CLog::ShowLog(StringFormat("~CSocketMasterDevice Exception:%s ", e.what()), 0);
  }
}

// ---------------------------------------------------------------------------
// Receiving (main thread)

bool CSocketMasterDevice::FrameLengthOk(int length) const {
  if (length <= kMacPrefixLength + kMaxRequestLength) return true;
  CLog::ShowLog(StringFormat("Modbus command length error. IP:%s", m_strPeerAddress.c_str()), 0);
  return false;
}

bool CSocketMasterDevice::SocketReceiveData(const uint8_t* bytes, int count) {
  if (bytes == nullptr || count <= 0) return true;
  constexpr int P = kMacPrefixLength;
  int held = m_nRecvCount;
  // Until the MAC and the MBAP header have arrived, the length field cannot be read, so the bytes
  // are only collected.
  if (held + count < P + kMbapHeaderLength) {
    std::memcpy(m_RecvBuffer + held, bytes, static_cast<size_t>(count));
    m_nRecvCount = held + count;
    return true;
  }
  // >= keeps the buffer from ever filling completely. An overrun empties it and closes the
  // connection.
  if (held + count >= kMasterReceiveBufferSize) {
    m_nRecvCount = 0;
    return false;
  }
  std::memcpy(m_RecvBuffer + held, bytes, static_cast<size_t>(count));
  held += count;
  m_nRecvCount = held;
  // The MBAP length is big-endian. The frame is the MAC, the header and that many further bytes.
  m_nFrameLength = P + ReadBe16(m_RecvBuffer + P + kMbapLengthOffset) + kMbapHeaderLength;
  if (!FrameLengthOk(m_nFrameLength)) return false;

  int offset = 0;
  // Every complete frame held is queued, so several requests in one read are all served.
  while (held >= m_nFrameLength) {
    const uint8_t* frame = m_RecvBuffer + offset;
    auto record = std::make_unique<MasterRequestRecord>();
    std::memcpy(record->mac, frame, P);
    record->macValue = MacToInt64(record->mac);
    record->frame.assign(frame + P, frame + m_nFrameLength);
    Trace("Rx:", frame, m_nFrameLength);
    // The MAC is already cut off here, so bytes 2-3 of the frame are the Modbus protocol id, which
    // must be 0.
    if (CheckModbusHeader(record->frame.data()) < 0) {
      CLog::ShowLog(StringFormat("Modbus command format error. IP:%s", m_strPeerAddress.c_str()), 0);
      return false;
    }
    // The length passed on excludes the 6-byte MAC.
    if (!AddCmd(std::move(record), m_nFrameLength - P)) return false;
    held -= m_nFrameLength;
    offset += m_nFrameLength;
    // With less than a MAC and header left, the partial frame waits for the next read.
    if (held < P + kMbapHeaderLength) break;
    m_nFrameLength = P + ReadBe16(m_RecvBuffer + offset + P + kMbapLengthOffset) + kMbapHeaderLength;
    if (!FrameLengthOk(m_nFrameLength)) return false;
  }
  std::memmove(m_RecvBuffer, m_RecvBuffer + offset, static_cast<size_t>(held));
  m_nRecvCount = held;
  return true;
}

int CSocketMasterDevice::CheckModbusHeader(const uint8_t* frame) { return frame[2] != 0 || frame[3] != 0 ? -1 : 0; }

bool CSocketMasterDevice::AddCmd(std::unique_ptr<MasterRequestRecord> record, int length) {
  if (!m_pThread || !m_pThread->IsAlive() || m_pThread->IsTerminated() || m_bFailed.load()) return false;
  auto entry = std::make_unique<MasterQueueEntry>();
  entry->record = std::move(record);
  entry->length = length;
  // The queue lives in the thread object but is guarded by this connection's mutex.
  std::lock_guard lock(m_hMutex);
  m_pThread->AddCmd(std::move(entry));
  m_hQueuedEvent.Set();
  return true;
}

size_t CSocketMasterDevice::QueuedCount() { return m_pThread ? m_pThread->QueuedCount() : 0; }

// ---------------------------------------------------------------------------
// Sending and closing (main thread)

int CSocketMasterDevice::SocketSendData(const uint8_t* bytes, int count) {
  return gateway::SendOnSocket(GetSocket(), bytes, count, m_strPeerAddress, gMasterPort.load(), "MasterDevcie :");
}

void CSocketMasterDevice::SocketDisconnect(int /*flag*/) {
  gateway::CloseSocket(GetSocket(), m_strPeerAddress, "MasterDevcie :");
}

void CSocketMasterDevice::ClearSocket() {
  std::lock_guard lock(m_socketMutex);
  m_pSocket.reset();
}

std::shared_ptr<IConnectionSender> CSocketMasterDevice::GetSocket() const {
  std::lock_guard lock(m_socketMutex);
  return m_pSocket;
}

// ---------------------------------------------------------------------------
// The answer of a hand-over

uint64_t CSocketMasterDevice::BeginWait() {
  std::lock_guard lock(m_responseMutex);
  // Tickets count up from 1, so the idle value 0 never matches and each wait gets a number of its
  // own.
  m_nWaitingTicket = ++m_nNextTicket;
  m_nResponseLength = 0;
  // The reset keeps a signal left over from an earlier hand-over from waking this wait.
  m_hResponseEvent.Reset();
  return m_nWaitingTicket;
}

int CSocketMasterDevice::EndWait(uint8_t* out) {
  std::lock_guard lock(m_responseMutex);
  const int n = m_nResponseLength;
  if (n > 0) std::memcpy(out, m_Response, static_cast<size_t>(n));
  // Clearing the ticket makes any later delivery for this hand-over be ignored.
  m_nWaitingTicket = 0;
  m_nResponseLength = 0;
  return n;
}

void CSocketMasterDevice::DeliverResponse(uint64_t ticket, const uint8_t* bytes, int n, bool signal) {
  std::lock_guard lock(m_responseMutex);
  if (ticket == 0 || ticket != m_nWaitingTicket) return;
  // The length is kept within the buffer. A negative n becomes 0, and anything above kMaxAduLength
  // is cut to it.
  n = std::clamp(n, 0, kMaxAduLength);
  if (n > 0 && bytes != nullptr) std::memcpy(m_Response, bytes, static_cast<size_t>(n));
  // Null bytes record no answer, length 0, even when n is positive.
  m_nResponseLength = bytes != nullptr ? n : 0;
  // Without signal the answer is stored, but the waiting thread is not woken.
  if (signal) m_hResponseEvent.Set();
}
