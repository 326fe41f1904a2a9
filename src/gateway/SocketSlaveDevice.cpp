/*
 * Holds one device connection on the slave port. Bytes arrive on the main thread;
 * SocketReceiveData splits them into a registration frame or the answer to the request on the air.
 * It hands that answer to the talking thread through m_Response and the response event. Transact
 * is the talking side: the forwarding and probe threads call BeginRequest, send chunks through the
 * main thread, wait on the event and call EndRequest. m_responseMutex keeps the pending flag,
 * expected length and response consistent between them. Registration or the probe supplies the
 * MAC; a connection with the same MAC is closed. AddMasterCmd feeds the forwarding thread,
 * AddRWCmd the probe thread, both under m_hQueueMutex.
 */
#include "gateway/SocketSlaveDevice.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "devices/Device.h"
#include "devices/NewDeviceThread.h"
#include "base/Globals.h"
#include "base/Log.h"
#include "gateway/MonitorSocketSlaveDevice.h"
#include "tree/Node.h"
#include "base/SharedDefs.h"
#include "gateway/SlaveMap.h"
#include "gateway/SocketMasterDevice.h"
#include "gateway/SocketSlaveRWThread.h"
#include "gateway/SocketSlaveThread.h"
#include "base/WireBytes.h"
#include "devices/WorkerStop.h"
#include "platform/MainThread.h"

using namespace gateway;

std::shared_ptr<CSocketSlaveDevice> CSocketSlaveDevice::Create(std::shared_ptr<IConnectionSender> socket, int unitId,
                                                               CMonitorSocketSlaveDevice* monitor,
                                                               const ISlaveMap* slaveMap) {
  // The constructor is private, so make_shared cannot reach it; Start runs only once a shared_ptr
  // owns the object, because it calls shared_from_this.
  std::shared_ptr<CSocketSlaveDevice> slave(new CSocketSlaveDevice(std::move(socket), unitId, monitor, slaveMap));
  slave->Start();
  return slave;
}

CSocketSlaveDevice::CSocketSlaveDevice(std::shared_ptr<IConnectionSender> socket, int unitId,
                                       CMonitorSocketSlaveDevice* monitor, const ISlaveMap* slaveMap)
    : m_pMonitor(monitor),
      m_pSlaveMap(slaveMap),
      m_nUnitID(unitId),
      m_nConnectTime(ClockMs()),
      m_pSocket(std::move(socket)) {
  if (m_pSocket) {
    m_strPeerAddress = m_pSocket->RemoteAddress();
    in_addr address{};
    // Only dotted IPv4 text parses; any other address leaves m_dwPeerIPv4 at 0. s_addr holds
    // network byte order.
    if (inet_pton(AF_INET, m_strPeerAddress.c_str(), &address) == 1) m_dwPeerIPv4 = address.s_addr;
  }
}

void CSocketSlaveDevice::Start() {
  m_pThread = std::make_unique<CSocketSlaveThread>(this);
  m_pThread->Start();
  m_pRWThread = std::make_unique<CSocketSlaveRWThread>(this);
  m_pRWThread->Start();
  if (m_pMonitor != nullptr) m_pMonitor->Add(shared_from_this());
}

CSocketSlaveDevice::~CSocketSlaveDevice() { Shutdown(); }

void CSocketSlaveDevice::Shutdown() {
  // exchange makes a second call, including the destructor's, return at once.
  if (m_bShutdown.exchange(true)) return;
  try {
    if (auto device = GetDevice()) device->UnlinkSlaveDevice(this);
    {
      std::lock_guard lock(m_monitorMutex);
      // Under m_monitorMutex, so TakeRegistration and RegisterModel never reach a reaper that has
      // just been cleared.
      if (m_pMonitor != nullptr) m_pMonitor->Remove(this);
      m_pMonitor = nullptr;
    }
    if (m_pRWThread) m_pRWThread->Terminate();
    if (m_pThread) m_pThread->Terminate();
    // Every event is set so that a thread blocked in any wait wakes up and sees its termination
    // flag.
    m_hWorkEvent.Set();
    m_hResponseEvent.Set();
    m_hForwardEvent.Set();
    const WorkerStopPolicy policy;
    if (m_pThread) {
      WaitForWorkerEnd([this] { return m_pThread->IsFinished(); }, "~CSocketSlaveDevice wait fail", policy);
      m_pThread->Join();
      // Runs after the join, when the forwarding thread can no longer take entries from its queue.
      m_pThread->Complete();
    }
    if (m_pRWThread) {
      WaitForWorkerEnd([this] { return m_pRWThread->IsFinished(); }, "~CSocketSlaveDevice wait fail", policy);
      m_pRWThread->Join();
    }
  } catch (const std::exception& e) {
    LogSystem(StringFormat("~CSocketSlaveDevice Exception:%s ", e.what()));
  }
}

void CSocketSlaveDevice::LogSystem(const std::string& text) const {
  if (gEnableSystemLog.load() != 0) CLog::ShowLog(text, 0);
}

// ---------------------------------------------------------------------------
// Receiving (main thread)

bool CSocketSlaveDevice::SocketReceiveData(const uint8_t* bytes, int count) {
  if (bytes == nullptr || count <= 0) return true;
  bool pending;
  {
    std::lock_guard lock(m_responseMutex);
    pending = m_bRequestPending;
  }
  // A registered device speaks only when asked; anything else is noise.
  if (!pending && m_bRegistered.load()) {
    m_nRecvCount = 0;
    return true;
  }
  // Below kSlaveMinimumHeld bytes nothing is parsed yet, since a header test would read bytes not
  // yet received.
  if (m_nRecvCount + count < kSlaveMinimumHeld) {
    std::memcpy(m_RecvBuffer + m_nRecvCount, bytes, static_cast<size_t>(count));
    m_nRecvCount += count;
    return true;
  }
  // Reaching the buffer size closes the connection rather than overflowing m_RecvBuffer.
  if (m_nRecvCount + count >= kSlaveReceiveBufferSize) {
    m_nRecvCount = 0;
    return false;
  }
  std::memcpy(m_RecvBuffer + m_nRecvCount, bytes, static_cast<size_t>(count));
  m_nRecvCount += count;

  for (;;) {
    // A registration is recognised only before the connection counts as registered.
    const bool registration = !m_bRegistered.load() && IsRegisterHeader(m_RecvBuffer);
    int frameLength;
    if (registration) {
      frameLength = kRegistrationLength;
    } else {
      std::lock_guard lock(m_responseMutex);
      // An exception answer is shorter than the answer asked for.
      if (m_nRecvCount > kFunctionOffset && (m_RecvBuffer[kFunctionOffset] & kExceptionBit) != 0)
        m_nExpectLength = kExceptionAnswerLength;
      frameLength = m_nExpectLength;
    }
    // Answers never exceed a Modbus/TCP frame; no length known means the
    // bytes are neither an answer nor a registration.
    if (frameLength <= 0 || frameLength > kMaxAduLength) return false;
    // An incomplete frame waits for the next read; the loop resumes with the bytes kept.
    if (m_nRecvCount < frameLength) return true;

    if (!registration) {
      std::lock_guard lock(m_responseMutex);
      // An answer nobody waits for (a late one) is dropped.
      if (m_bRequestPending) {
        std::memcpy(m_Response, m_RecvBuffer, static_cast<size_t>(frameLength));
        m_hResponseEvent.Set();
      }
      // The whole buffer is cleared, so any bytes after the answer are discarded.
      m_nRecvCount = 0;
      return true;
    }

    if (!TakeRegistration()) return false;
    m_nRecvCount -= kRegistrationLength;
    // For example, 22 bytes held with a 19-byte registration: 3 bytes move to the front. With no
    // request pending those 3 close the connection; with one pending the loop parses them as an
    // answer.
    std::memmove(m_RecvBuffer, m_RecvBuffer + kRegistrationLength, static_cast<size_t>(m_nRecvCount));
    {
      std::lock_guard lock(m_responseMutex);
      pending = m_bRequestPending;
    }
    if (!pending) {
      if (m_nRecvCount > 0) return false;
      return true;
    }
  }
}

bool CSocketSlaveDevice::TakeRegistration() {
  {
    std::lock_guard lock(m_macMutex);
    // Stored before the checksum test, so GetRegistrationRecord also shows a rejected frame.
    std::memcpy(m_Register, m_RecvBuffer, kRegistrationLength);
  }
  // The frame's bytes must sum to zero; otherwise the connection is closed.
  if (!IsZeroSum(m_RecvBuffer, kRegistrationLength)) {
    CLog::ShowLog("Modbus Slave Check Sum error--" + m_strPeerAddress, 0);
    return false;
  }
  m_wModelId = ReadU16LE(m_RecvBuffer + kRegistrationModelOffset);
  SetMac(m_RecvBuffer + kRegistrationMacOffset);
  // The MAC is set first, so the lookup finds another connection that claims it; that older one is
  // closed.
  if (auto older = FindSlaveByMac(GetMacValue())) older->SocketDisconnect(0);
  m_bRegistered = true;
  {
    std::lock_guard lock(m_monitorMutex);
    // Registered connections leave the reaper's list and are no longer closed for silence.
    if (m_pMonitor != nullptr) m_pMonitor->Remove(this);
  }
  if (m_pRWThread) m_pRWThread->SetRegisteredByFrame();

  auto socket = GetSocket();
  if (!socket) return false;
  switch (socket->Send(reinterpret_cast<const uint8_t*>(kRegistrationAck), kRegistrationAckLength)) {
    case IConnectionSender::SendResult::kSent:
      break;
    // A send slot still occupied means the acknowledgement cannot go out; the connection is
    // closed.
    case IConnectionSender::SendResult::kSlotBusy:
      LogSystem(StringFormat("(%s)Port 9500 Send socket fail.Buffer is not NULL.", m_strPeerAddress.c_str()));
      return false;
    case IConnectionSender::SendResult::kFailed:
      return false;
  }
  // Wakes the forwarding thread, which may now start serving.
  m_hWorkEvent.Set();
  // A configuration of this device may already wait for the connection.
  COBJDEVLSTThread::NotifySlaveConnected(m_RecvBuffer + kRegistrationMacOffset);
  return true;
}

// ---------------------------------------------------------------------------
// Sending and closing (main thread)

int CSocketSlaveDevice::SocketSendData(const uint8_t* bytes, int count) {
  auto socket = GetSocket();
  // Also -1 for a missing or closed socket and empty input, so callers see one failure value.
  if (!socket || !socket->IsConnected() || bytes == nullptr || count <= 0) return -1;
  try {
    switch (socket->Send(bytes, static_cast<size_t>(count))) {
      case IConnectionSender::SendResult::kSent:
        // The whole count is reported sent when the slot accepts it.
        return count;
      case IConnectionSender::SendResult::kSlotBusy:
        LogSystem(StringFormat("(%s)Port 9500 Send Socket data fail,Buffer is not NULL.", m_strPeerAddress.c_str()));
        return -1;
      case IConnectionSender::SendResult::kFailed:
        return -1;
    }
  } catch (const std::exception& e) {
    LogSystem(StringFormat("(%s)Execption in SlaveDevcie:SocketSendData:%s.", m_strPeerAddress.c_str(), e.what()));
  }
  return -1;
}

void CSocketSlaveDevice::SocketDisconnect(int flag) {
  auto socket = GetSocket();
  if (!socket || !socket->IsConnected()) return;
  try {
    if (flag == 1) {
      // Flag 1 takes the heartbeat-timeout path on the linked device before the socket closes.
      if (auto device = GetDevice()) device->OnHeartbeatTimeout(0);
    }
    socket->Close();
  } catch (const std::exception& e) {
    LogSystem(StringFormat("(%s)Execption in SlaveDevcie:SocketDisconnect:%s.", m_strPeerAddress.c_str(), e.what()));
  }
}

void CSocketSlaveDevice::ClearSocket() {
  std::lock_guard lock(m_socketMutex);
  m_pSocket.reset();
}

std::shared_ptr<IConnectionSender> CSocketSlaveDevice::GetSocket() const {
  std::lock_guard lock(m_socketMutex);
  // Returns a copy, so the socket stays alive for the caller even if ClearSocket runs meanwhile.
  return m_pSocket;
}

// ---------------------------------------------------------------------------
// Master requests

bool CSocketSlaveDevice::AddMasterCmd(CSocketMasterDevice* master, const uint8_t* request, int length,
                                      std::shared_ptr<std::atomic<uint8_t>> queuedFlag, uint64_t ticket) {
  if (!m_pThread || request == nullptr || length <= 0) return false;
  auto entry = std::make_unique<SlaveRequestEntry>();
  // The raw pointer serves only as the master's identity; the weak reference is what may be used
  // to reach it.
  entry->masterKey = master;
  if (master != nullptr) entry->master = master->weak_from_this();
  entry->ticket = ticket;
  entry->request.assign(request, request + length);
  entry->queuedFlag = std::move(queuedFlag);
  std::lock_guard lock(m_hQueueMutex);
  // Checked under the queue mutex, so no entry joins a thread that has already stopped or failed.
  if (!m_pThread->IsAlive() || m_pThread->IsTerminated() || m_pThread->IsFailed()) return false;
  // Set before the entry is queued, so the forwarding thread never finds it at 0 while the request
  // waits.
  if (entry->queuedFlag) entry->queuedFlag->store(1);
  if (!m_pThread->AddCmd(std::move(entry))) return false;
  m_hWorkEvent.Set();
  return true;
}

size_t CSocketSlaveDevice::GetQueuedCount() { return m_pThread ? m_pThread->QueuedCount() : 0; }

void CSocketSlaveDevice::MasterSendStopCmd(const CSocketMasterDevice* master) {
  try {
    if (m_pThread && m_pThread->IsAlive() && !m_pThread->IsFailed()) m_pThread->MasterSendStopCmd(master);
  } catch (...) {
  }
}

// ---------------------------------------------------------------------------
// Device links

bool CSocketSlaveDevice::MacEquals(const uint8_t mac[6]) const {
  const int64_t value = MacToInt64(mac);
  // A zero value never matches, so a connection with no MAC yet matches no device.
  return value != 0 && value == GetMacValue();
}

void CSocketSlaveDevice::SetDevice(CDEVICE* device) {
  std::lock_guard lock(m_deviceMutex);
  if (device != nullptr) {
    m_pDeviceKey = device;
    m_pDevice = PinNode(device);
    m_bRegistered = true;
  } else {
    m_pDeviceKey = nullptr;
    m_pDevice.reset();
    // Unlinking also clears the registered flag; a registration frame would then be accepted
    // again.
    m_bRegistered = false;
  }
}

bool CSocketSlaveDevice::IsLinkedTo(const CDEVICE* device) const {
  std::lock_guard lock(m_deviceMutex);
  // Compares the stored key only, so it answers even after the device itself has gone.
  return device != nullptr && m_pDeviceKey == device;
}

std::shared_ptr<CDEVICE> CSocketSlaveDevice::GetDevice() const {
  std::lock_guard lock(m_deviceMutex);
  return m_pDevice.lock();
}

void CSocketSlaveDevice::RegisterModel(uint16_t modelId) {
  m_wModelId = modelId;
  m_bRegistered = true;
  std::lock_guard lock(m_monitorMutex);
  if (m_pMonitor != nullptr) m_pMonitor->Remove(this);
}

// ---------------------------------------------------------------------------
// Registration and probe

bool CSocketSlaveDevice::IsRegisterHeader(const uint8_t* bytes) {
  return std::memcmp(bytes, kRegistrationHeader, sizeof kRegistrationHeader) == 0;
}

bool CSocketSlaveDevice::IsRegisterTimeout() const { return IsRegisterTimeout(ClockMs()); }

bool CSocketSlaveDevice::IsRegisterTimeout(int64_t nowMs) const {
  if (m_bRegistered.load()) return false;
  // Milliseconds become seconds: 61000 ms elapsed counts as 61.0 before the comparison. A
  // registered connection never times out.
  return static_cast<double>(nowMs - m_nConnectTime) * 0.001 > kRegisterTimeoutSeconds;
}

void CSocketSlaveDevice::AddRWCmd(uint8_t kind, uint8_t unitId, uint8_t function, int address, uint16_t quantity) {
  std::lock_guard lock(m_hQueueMutex);
  // m_hQueueMutex also guards the forwarding queue, so both queues change under one lock.
  if (m_pRWThread) m_pRWThread->AddCmd({kind, unitId, function, address, quantity});
}

void CSocketSlaveDevice::StartRWProbe() {
  const auto unit = static_cast<uint8_t>(m_nUnitID);
  // The MAC read goes first; the end marker reaching OnRWResult afterwards is what enables
  // forwarding.
  AddRWCmd(kProbeKindReadMac, unit, kProbeFunction, kProbeMacRegister, kProbeMacQuantity);
  // The end marker; its code, address and quantity are not used.
  AddRWCmd(kProbeKindEnd, unit, 3, 4096, 2);
  m_hWorkEvent.Set();
}

void CSocketSlaveDevice::OnRWResult(int kind, const uint8_t* data) {
  if (kind == kProbeKindReadMac && data != nullptr) {
    // SetMac first, so the lookup uses the new value.
    SetMac(data);
    if (auto older = FindSlaveByMac(GetMacValue())) older->SocketDisconnect(0);
    COBJDEVLSTThread::NotifySlaveConnected(data);
  } else if (kind == kProbeKindEnd) {
    EnableForwarding();
  }
}

void CSocketSlaveDevice::EnableForwarding() {
  std::lock_guard lock(m_hQueueMutex);
  // Requests queued while the probe ran must not lose their wake-up.
  if (!m_pThread || m_pThread->QueuedCountLocked() == 0) m_hWorkEvent.Reset();
  m_hForwardEvent.Set();
}

std::shared_ptr<CSocketSlaveDevice> CSocketSlaveDevice::FindSlaveByMac(int64_t macValue) const {
  return FindSlaveInMap(m_pSlaveMap, macValue, this);
}

void CSocketSlaveDevice::SetMac(const uint8_t mac[6]) {
  std::lock_guard lock(m_macMutex);
  std::memcpy(m_MAC, mac, 6);
  m_nMacValue = MacToInt64(mac);
}

void CSocketSlaveDevice::GetMac(uint8_t out[6]) const {
  std::lock_guard lock(m_macMutex);
  std::memcpy(out, m_MAC, 6);
}

std::vector<uint8_t> CSocketSlaveDevice::GetRegistrationRecord() const {
  std::lock_guard lock(m_macMutex);
  return std::vector<uint8_t>(m_Register, m_Register + kRegistrationLength);
}

// ---------------------------------------------------------------------------
// The request on the air

void CSocketSlaveDevice::BeginRequest(int expectedLength) {
  std::lock_guard lock(m_responseMutex);
  m_nExpectLength = expectedLength;
  m_bRequestPending = true;
  // Cleared here so an earlier set cannot satisfy this request's wait.
  m_hResponseEvent.Reset();
}

void CSocketSlaveDevice::EndRequest() {
  std::lock_guard lock(m_responseMutex);
  // With the flag cleared, a late answer is dropped by SocketReceiveData.
  m_bRequestPending = false;
  m_hResponseEvent.Reset();
}

int CSocketSlaveDevice::GetResponse(uint8_t* out) {
  std::lock_guard lock(m_responseMutex);
  // A negative expected length copies nothing; one above kMaxAduLength is cut to that size.
  const int n = std::clamp(m_nExpectLength, 0, kMaxAduLength);
  std::memcpy(out, m_Response, static_cast<size_t>(n));
  return n;
}

int CSocketSlaveDevice::Transact(const std::atomic<bool>& terminated, const uint8_t* request, int requestLength,
                                 uint8_t* answer, int answerLength, int timeoutMs, const char* timeoutText) {
  Trace("Tx:", request, requestLength);
  const int64_t start = ClockMs();
  int sent = 0;
  bool announced = false;
  while (!terminated.load()) {
    auto socket = GetSocket();
    if (!socket || !socket->IsConnected()) break;
    if (!announced) {
      // Announced before the first chunk, so an answer arriving before sending ends is still
      // captured.
      BeginRequest(answerLength);
      announced = true;
    }
    const int chunk = std::min(kSendChunk, requestLength - sent);
    int result = -1;
    platform::RunOnMainThread([&] { result = SocketSendData(request + sent, chunk); });
    if (result < 0) {
      EndRequest();
      return -1;
    }
    sent += result;
    const int64_t elapsed = ClockMs() - start;
    // A zero result stops the loop; sent is then short and the call fails below.
    if (sent >= requestLength || result == 0) break;
    if (elapsed >= timeoutMs) {
      LogSystem(timeoutText);
      EndRequest();
      return -1;
    }
    std::this_thread::sleep_for(kPauseBetweenChunks);
  }
  if (sent < requestLength) {
    if (announced) EndRequest();
    return -1;
  }
  // The wait gets what sending left of the budget: timeoutMs 1000 with 300 ms spent sending waits
  // at most 700 ms.
  const int64_t left = timeoutMs - (ClockMs() - start);
  if (left <= 0 || !m_hResponseEvent.Wait(std::chrono::milliseconds(left)) || terminated.load()) {
    EndRequest();
    return -1;
  }
  const int n = GetResponse(answer);
  EndRequest();
  if (n > 0) Trace("Rx:", answer, n);
  return n;
}
