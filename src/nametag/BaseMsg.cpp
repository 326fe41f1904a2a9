/*
 * Carries both halves of a name-tag exchange. A received frame goes through HandleFrame: the
 * header is copied, Process runs the size check and then Execute, and the frame is answered either
 * with the wrong-size acknowledgement or through Reply, which frames the subclass's payload with
 * the saved header. A request goes through Write: Parse builds the payload, the frame is sent, and
 * a waiting request blocks on its CAckExchange until the dispatcher delivers the acknowledgement,
 * the exchange is cancelled or the time-out passes. HandleAckFrame checks the echoed function code
 * before the subclass reads the rest of the acknowledgement.
 */
#include "BaseMsg.h"

#include <atomic>
#include <chrono>

#include "FrameDump.h"
#include "base/Globals.h"
#include "base/Log.h"
#include "base/SharedDefs.h"

namespace RTU_PROTOCOL {

namespace {
// Acknowledgement wait in milliseconds for every request; zero or less falls back to the socket
// time-out in Write.
std::atomic<int> gAckTimeoutOverride{0};
}

// ---------------------------------------------------------------------------
// CBaseMsg

bool CBaseMsg::SendFrame(const std::vector<uint8_t>& frame) const {
  if (!m_pConnection) return false;
  // A throwing Send counts as a failed send, so callers only ever see false.
  try {
    return m_pConnection->Send(frame.data(), frame.size()) == IConnectionSender::SendResult::kSent;
  } catch (...) {
    return false;
  }
}

// Empty when no device is bound, so log lines still format.
std::string CBaseMsg::DeviceDescription() const { return m_pDevice ? m_pDevice->GetDescription() : std::string(); }

// ---------------------------------------------------------------------------
// CReadMsg

CReadMsg::CReadMsg(ConnectionPtr connection, IRtuDevice* device, const uint8_t* frame, int length, LearnedAt readAt,
                   uint16_t code)
    : CBaseMsg(std::move(connection), device, code), m_pFrame(frame), m_nFrameLength(length), m_readAt(readAt) {}

CByteReader CReadMsg::PayloadReader() const { return CByteReader(GetPayload(), PayloadEnd()); }

// The payload stops before the trailing CRC: a frame of length L ends its payload at byte L -
// kCrcSize.
const uint8_t* CReadMsg::PayloadEnd() const { return m_pFrame + (m_nFrameLength - kCrcSize); }

HRESULT CReadMsg::LogReceive() {
  IRtuDevice* device = GetDevice();
  const std::string name = GetFunctionName(m_wFunctionCode);
  if (device)
    ShowLog(StringFormat("%s Receive %s message", device->GetDescription().c_str(), name.c_str()), 0);
  else
    ShowLog(StringFormat("Receive %s message", name.c_str()), 0);
  return S_OK;
}

HRESULT CReadMsg::HandleFrame() {
  // Taken before Process because IsWrongBufferSize compares against m_Header.length and every
  // acknowledgement is framed with this header.
  m_Header = HEADER::FromFrame(m_pFrame);
  const HRESULT rc = Process();
  // Any negative result dumps the frame, but only the wrong-size result changes the answer; other
  // failures still go through Reply.
  if (rc < 0) DumpReceivedFrame(m_pFrame, static_cast<size_t>(m_nFrameLength));
  if (rc == RTU_E_WRONG_SIZE)
    SendWrongBufferAck();
  else
    Reply();
  return rc;
}

HRESULT CReadMsg::Process() {
  if (CheckSize() < 0) return RTU_E_WRONG_SIZE;
  return Execute();
}

HRESULT CReadMsg::CheckSize() {
  // Both the subclass's walk of the payload and the header's length field must agree with the
  // expected size.
  if (CheckBufferSize() >= 0 && !IsWrongBufferSize(m_nExpectedSize)) return S_OK;
  ShowLog(StringFormat("The size of the %s message is wrong", GetFunctionName(m_wFunctionCode).c_str()), 1);
  return E_FAIL;
}

bool CReadMsg::IsWrongBufferSize(int expected) {
  // Without a bound device the size counts as right, unless the subclass opts in.
  if (m_pDevice == nullptr && !ChecksSizeWithoutDevice()) return false;
  // The header length counts kLengthFieldBase bytes besides the payload: an expected payload of 20
  // matches only a length of 20 + kLengthFieldBase. A negative expected size never matches.
  if (expected >= 0 && static_cast<uint32_t>(expected) + kLengthFieldBase == m_Header.length) return false;
  ShowLog("[Error][CReadMsg::IsWrongBufferSize] fail - The buffer size is wrong", 1);
  return true;
}

HRESULT CReadMsg::Reply() {
  std::vector<uint8_t> payload;
  // When the subclass cannot build the payload, no acknowledgement is sent at all.
  if (SendAck(payload) < 0) return E_FAIL;
  return SendAck(payload.data(), payload.size());
}

HRESULT CReadMsg::SendAck(const uint8_t* payload, size_t count) {
  const std::vector<uint8_t> frame = BuildFrame(m_Header, m_wAckCode, payload, count);
  if (!SendFrame(frame)) {
    DebugPrint("[CReadMsg::SendAck] fail - Can't write the buffer");
    return E_FAIL;
  }
  IRtuDevice* device = GetDevice();
  const std::string name = GetFunctionName(m_wFunctionCode);
  if (device)
    ShowLog(StringFormat("%s Send %s message ack", device->GetDescription().c_str(), name.c_str()), 0);
  else
    ShowLog(StringFormat("Send %s message ack", name.c_str()), 0);
  return S_OK;
}

HRESULT CReadMsg::SendWrongBufferAck() {
  // The ack code is changed for this message and the payload is empty. The result stays S_OK even
  // when sending fails, so HandleFrame still returns RTU_E_WRONG_SIZE.
  m_wAckCode = FC_WRONG_BUFFER_SIZE;
  if (SendAck(nullptr, 0) < 0) ShowLog("[Error][CReadMsg::SendWrongBufferAck] fail - Send ack", 1);
  return S_OK;
}

HRESULT CReadMsg::PostTreeRefresh(IRtuDevice* device) {
  if (device == nullptr) return E_FAIL;
  return device->PostTreeRefresh() ? S_OK : E_FAIL;
}

// ---------------------------------------------------------------------------
// CWriteMsg

CWriteMsg::CWriteMsg(ConnectionPtr connection, IRtuDevice* device, uint16_t code, bool wait)
    : CBaseMsg(std::move(connection), device, code), m_bWait(wait), m_Header(HEADER::MakeNew()) {
  // Keyed by the new header's sequence and the function code. It is shared because the pending
  // list and the waiting thread both hold it.
  m_exchange = std::make_shared<CAckExchange>(m_Header.sequence, code);
}

CWriteMsg::~CWriteMsg() {
  // Covers requests that never ran Write and requests that do not wait, which Write leaves on the
  // list.
  if (m_pPendingList) m_pPendingList->Remove(m_exchange.get());
}

void CWriteMsg::SetAckTimeoutOverride(int milliseconds) { gAckTimeoutOverride = milliseconds; }

void CWriteMsg::RegisterPending(CPendingWrites& list) {
  m_pPendingList = &list;
  list.Add(m_exchange);
}

HRESULT CWriteMsg::Write() {
  std::vector<uint8_t> payload;
  if (Parse(payload) < 0) {
    // Nothing was sent, so the entry is dropped at once.
    if (m_pPendingList) m_pPendingList->Remove(m_exchange.get());
    return E_FAIL;
  }
  const std::vector<uint8_t> frame = BuildFrame(m_Header, m_wFunctionCode, payload.data(), payload.size());
  if (!SendFrame(frame)) {
    DebugPrint("[CWriteMsg::Write] fail - Can't send the buffer");
    if (m_pPendingList) m_pPendingList->Remove(m_exchange.get());
    return E_FAIL;
  }
  ShowLog(StringFormat("%s Send %s request", DeviceDescription().c_str(), GetFunctionName(m_wFunctionCode).c_str()), 0);
  // A request that does not wait stays on the pending list until it is destroyed. Its
  // acknowledgement arrives through SetAckEvent and HandleAck.
  if (!m_bWait) return S_OK;

  int timeout = gAckTimeoutOverride.load();
  if (timeout <= 0) timeout = gSocketTimeout.load();
  // Order: the override, then gSocketTimeout, then 30000. With both at 0 the request waits 30 s.
  if (timeout <= 0) timeout = 30000;
  std::vector<uint8_t> ack;
  const auto outcome = m_exchange->Wait(std::chrono::milliseconds(timeout), ack);
  // Removed before the outcome is handled, on all three outcomes.
  if (m_pPendingList) m_pPendingList->Remove(m_exchange.get());
  switch (outcome) {
    case CAckExchange::Outcome::kAcknowledged:
      return HandleAckFrame(ack.data(), ack.size());
    case CAckExchange::Outcome::kCancelled:
      ShowLog(StringFormat("[Error][CWriteMsg::Write] fail - %s %s request cancelled, the connection is gone",
                           DeviceDescription().c_str(), GetFunctionName(m_wFunctionCode).c_str()),
              1);
      return E_FAIL;
    case CAckExchange::Outcome::kTimedOut:
      break;
  }
  ShowLog(StringFormat("[Error][CWriteMsg::Write] fail - %s %s request not acknowledged within %d ms",
                       DeviceDescription().c_str(), GetFunctionName(m_wFunctionCode).c_str(), timeout),
          1);
  return E_FAIL;
}

void CWriteMsg::SetAckEvent(const uint8_t* frame, size_t size) {
  if (m_bWait) {
    // A waiting request gets the frame through the exchange, which wakes Write.
    m_exchange->Deliver(frame, size);
    return;
  }
  // Only the pointer is kept, so HandleAck must run while the dispatcher's frame is still alive.
  m_pAckFrame = frame;
  m_nAckSize = size;
}

HRESULT CWriteMsg::HandleAck() {
  const uint8_t* frame = m_pAckFrame;
  const size_t size = m_nAckSize;
  // Cleared first, so a second HandleAck sees null and fails as too short.
  m_pAckFrame = nullptr;
  m_nAckSize = 0;
  return HandleAckFrame(frame, size);
}

HRESULT CWriteMsg::HandleAckFrame(const uint8_t* frame, size_t size) {
  // Header, echoed code and CRC at least.
  if (frame == nullptr || size < static_cast<size_t>(kMinFrameSize + 2)) {
    ShowLog(StringFormat("[Error][CWriteMsg::HandleAck] fail - %s acknowledgement too short",
                         GetFunctionName(m_wFunctionCode).c_str()),
            1);
    return E_FAIL;
  }
  // The echoed code is little-endian in bytes 12 and 13. The acknowledgement payload handed to
  // ReceiveAck runs from byte 14 up to the CRC.
  const uint16_t echoed = static_cast<uint16_t>(frame[12] | frame[13] << 8);
  ShowLog(
      StringFormat("%s Receive %s request ack", DeviceDescription().c_str(), GetFunctionName(m_wFunctionCode).c_str()),
      0);
  // A mismatched code fails without calling ReceiveAck.
  if (echoed != m_wFunctionCode) return E_FAIL;
  return ReceiveAck(frame + 14, frame + (size - kCrcSize));
}

}  // namespace RTU_PROTOCOL
