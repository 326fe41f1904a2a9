/*
 * Reassembles the byte stream of one active-tag connection into whole messages and passes each one
 * on. SetParam appends a chunk to m_Buffer, and ClassifyFirst reads the framing and length of the
 * message at the buffer's start. A loop then calls FrameMessage for each whole message and
 * FindNextLength for the one after it, and finally moves any unframed tail to the front.
 * FrameMessage checks the length and checksum (a CRC-16 through CheckCrcAndDispatch for name-tag
 * frames), copies the message, stamps the peer address into the copy, hands it to the owner's
 * OnTCPStream and acknowledges it where required. Any failure goes through Refuse, which empties
 * the buffer and makes every later SetParam return 0.
 */
#include "activetag/SocketMsg.h"

#include <arpa/inet.h>

#include <cstring>
#include <exception>

#include "base/Crc16.h"
#include "base/Globals.h"
#include "base/Log.h"
#include "base/SharedDefs.h"
#include "base/WireBytes.h"
#include "activetag/ActiveTagFields.h"

namespace {

constexpr const char* kSourceName = "SocketMsg.cpp";
constexpr uint8_t kDacFirstByte = 0x44;  // 'D'
constexpr uint8_t kFFFirstByte = 0xFF;
constexpr uint16_t kTypeWordDac = 0x0102;
constexpr uint16_t kTypeWordDacV4 = 0x0104;
constexpr uint16_t kTypeWordNameTag = 0x0200;
constexpr int kDacHeaderLength = 8;  // "DAC?", type word, u16 length
constexpr int kFFPrefixLength = 3;   // 0xFF, u16 length
constexpr int kFFPrefixBody = 7;     // the plain body starts after 0xFF, u16 length and four bytes
constexpr uint8_t kMsgTypeHeartbeat = 2;
// Sent without a terminating zero: sizeof gives exactly these 7 bytes.
constexpr uint8_t kAcknowledgement[] = {'q', 'u', 'i', 'l', 'l', 'o', 'n'};

// Offset of the source IPv4 field the framer fills, by framing kind; -1 none.
int SourceAddressOffset(int kind) {
  // The FF offset is the plain offset moved past the 7-byte prefix (7 + 4 = 11), the same bytes
  // ParseWorkHeader reads as dwSrcIP. Name-tag frames fall to the default and are never stamped.
  switch (kind) {
    case kFramingPlain:
      return 4;
    case kFramingFF:
      return kFFPrefixBody + 4;
    case kFramingDac:
    case kFramingDacV4:
      return 10;
    default:
      return -1;
  }
}

}  // namespace

CSOCKETMSG::CSOCKETMSG(IActiveTagDispatcher* owner, std::shared_ptr<IConnectionSender> socket)
    : m_pOwner(owner), m_pSocket(std::move(socket)) {
  // The peer text is read only once, here. SetParam compares it with the socket's current remote
  // address on every chunk and refuses the connection when they differ.
  if (m_pSocket) m_strPeer = m_pSocket->RemoteAddress();
}

CSOCKETMSG::~CSOCKETMSG() {
  // Queued messages are dropped before the device is unbound, both through the owner; with no
  // owner neither call happens.
  if (m_pOwner) m_pOwner->DropSocketMessages(this);
  DetachDevice();
}

bool CSOCKETMSG::IsDacHeader(const uint8_t* bytes) {
  return bytes[0] == 'D' && bytes[1] == 'A' && bytes[2] == 'C' && bytes[3] == '?';
}

int CSOCKETMSG::StampPeerAddress(uint8_t* message, size_t length, int kind, const std::string& peer) {
  const int offset = SourceAddressOffset(kind);
  if (offset < 0) return 0;
  in_addr address{};
  // inet_pton stores the address in network order, so copying s_addr writes the bytes a, b, c, d
  // in that order. A host name or IPv6 text fails here with -1.
  if (inet_pton(AF_INET, peer.c_str(), &address) != 1) return -1;
  // The whole field must fit: a DAC frame needs at least 14 bytes for offset 10, and a plain one
  // needs 8.
  if (length < static_cast<size_t>(offset) + 4) return -1;
  std::memcpy(message + offset, &address.s_addr, 4);
  return 0;
}

bool CSOCKETMSG::DisconnectSocket() {
  try {
    if (m_pSocket && m_pSocket->IsConnected()) m_pSocket->Close();
    return true;
  } catch (const std::exception& e) {
    LogSystem(StringFormat("%s Exception in SocketMsg:DisconnectSocket", e.what()));
    return false;
  }
}

void CSOCKETMSG::DetachDevice() {
  if (m_pOwner) m_pOwner->DetachSocket(this);
}

HRESULT CSOCKETMSG::CheckCrcAndDispatch(const uint8_t* message, int length) {
  // Without room for the two CRC bytes there is nothing to check.
  if (length < 2) return E_FAIL;
  // The count is one byte wide on purpose: the devices cover only
  // (length - 2) mod 256 bytes of a longer frame.
  const uint16_t crc = Crc16Modbus(message, static_cast<uint8_t>(length - 2));
  // The CRC is little-endian in the last two bytes. A 14-byte frame is checked over bytes 0..11,
  // but a 300-byte frame only over its first 42 bytes (298 mod 256).
  if (ReadU16LE(message + length - 2) != crc) {
    ShowLog(StringFormat("(%s)CheckSum error.", m_strPeer.c_str()), 0);
    return E_FAIL;
  }
  if (!m_pOwner) return E_FAIL;
  // The dispatcher gets its own copy stamped with the chunk's arrival time, because later chunks
  // overwrite m_Buffer.
  ActiveTagMessage copy(message, message + length, m_readAt);
  return m_pOwner->OnTCPStream(std::move(copy), kFramingNameTag, this) ? S_OK : E_FAIL;
}

int CSOCKETMSG::SetParam(const uint8_t* bytes, int count, LearnedAt arrivedAt) {
  // A refused object stays refused; Refuse has already emptied the buffer.
  if (m_bRefused) return 0;
  try {
    const std::string peer = m_pSocket ? m_pSocket->RemoteAddress() : std::string();
    // A null socket gives an empty address, which matches only when none was read at construction.
    if (peer != m_strPeer) return Refuse();
  } catch (...) {
    return Refuse();
  }
  // A negative count is a failed read; nothing arrived.
  if (count < 0) return Refuse();
  // The test is >=, so the buffer never fills completely: with 35990 bytes buffered, a 10-byte
  // chunk is already refused.
  if (count >= kBufferSize - m_nBuffered) {
    LogFormatError();
    return Refuse();
  }
  if (count == 0) return 1;
  // Every message this chunk completes was learned when the chunk arrived.
  m_readAt = arrivedAt;
  std::memcpy(m_Buffer + m_nBuffered, bytes, static_cast<size_t>(count));
  m_nBuffered += count;
  // m_nPending counts the bytes not yet framed, starting at m_Buffer[0]; pos below counts the
  // consumed ones.
  m_nPending = m_nBuffered;

  int pos = 0;
  try {
    int kind = kFramingPlain;
    // Classification always reads the message at the buffer's start, so a message split over
    // chunks is re-read from its first byte on each call.
    switch (ClassifyFirst(kind)) {
      case Step::kWait:
        return 1;
      case Step::kRefuse:
        LogFormatError();
        return Refuse();
      case Step::kFrame:
        break;
    }
    // A connection keeps the framing of its first message for its whole life.
    if (m_nMsgLen < 1 || (m_MsgType != kFramingUnset && m_MsgType != kind) || !IsLengthValid(kind, m_nMsgLen)) {
      LogFormatError();
      return Refuse();
    }
    // Stored only after validation, so a refused first message never fixes the framing.
    m_MsgType = static_cast<uint16_t>(kind);

    // Example: two 30-byte FF messages plus 5 bytes of a third give m_nPending 65. Messages are
    // framed at pos 0 and 30; then FindNextLength reads the third length at pos 60, and the loop
    // stops because 30 exceeds the 5 pending bytes.
    while (m_nMsgLen <= m_nPending) {
      if (!FrameMessage(m_Buffer + pos, m_nMsgLen)) return Refuse();
      m_nPending -= m_nMsgLen;
      pos += m_nMsgLen;
      if (m_nPending > 0 && !FindNextLength(pos)) return Refuse();
    }
  } catch (const std::exception& e) {
    LogSystem(StringFormat("Exception in SetParam:%s", e.what()));
    return Refuse();
  } catch (...) {
    LogSystem("Exception in SetParam:unknown");
    return Refuse();
  }
  // The tail moves to the front so that the next SetParam and ClassifyFirst find it at
  // m_Buffer[0].
  if (pos > 0 && m_nPending > 0) std::memmove(m_Buffer, m_Buffer + pos, static_cast<size_t>(m_nPending));
  m_nBuffered = m_nPending;
  return 1;
}

CSOCKETMSG::Step CSOCKETMSG::ClassifyFirst(int& kind) {
  const uint8_t* p = m_Buffer;
  const int available = m_nPending;
  // The first byte picks the framing: 'D' for the "DAC?" header, 0xFF for the FF prefix, and
  // anything else for a plain message, whose length is not on the wire.
  if (p[0] == kDacFirstByte) {
    if (available < kDacHeaderLength) return Step::kWait;
    if (!IsDacHeader(p)) return Step::kRefuse;
    // The u16 at offset 6 counts the bytes after the 8-byte header: a field of 24 gives m_nMsgLen
    // 32.
    m_nMsgLen = ReadU16LE(p + 6) + kDacHeaderLength;
    switch (ReadU16LE(p + 4)) {
      case kTypeWordDac:
        kind = kFramingDac;
        break;
      case kTypeWordDacV4:
        kind = kFramingDacV4;
        break;
      case kTypeWordNameTag:
        kind = kFramingNameTag;
        break;
      default:
        return Step::kRefuse;
    }
    // The product id is taken from offset 8 of a DAC frame only while it is still unknown and once
    // 10 bytes have arrived; name-tag frames never set it.
    if (kind != kFramingNameTag && m_wModelId == 0 && available >= 10) m_wModelId = ReadU16LE(p + 8);
  } else if (p[0] == kFFFirstByte) {
    if (available < kFFPrefixLength) return Step::kWait;
    // The u16 after 0xFF counts the bytes after the 3-byte prefix: a field of 27 gives 30, the
    // shortest FF message.
    m_nMsgLen = ReadU16LE(p + 1) + kFFPrefixLength;
    kind = kFramingFF;
    // The first plain-body byte, at offset 7, is the type code used to look up the product id.
    if (m_wModelId == 0 && available >= kFFPrefixBody + 1) LearnModelId(p[kFFPrefixBody]);
  } else {
    // The high bit is masked off before use. With no owner the length becomes -1, and SetParam
    // refuses the message.
    const uint8_t typeCode = p[0] & 0x7F;
    // Learnt from the first plain message; every later one has the same length.
    if (m_nMsgLen == 0) m_nMsgLen = m_pOwner ? m_pOwner->GetModuleDataLength(typeCode) : -1;
    m_wTypeCode = typeCode;
    kind = kFramingPlain;
    if (m_wModelId == 0) LearnModelId(typeCode);
  }
  return Step::kFrame;
}

bool CSOCKETMSG::FindNextLength(int pos) {
  const uint8_t* p = m_Buffer + pos;
  switch (m_MsgType) {
    case kFramingDac:
    case kFramingDacV4:
    case kFramingNameTag:
      DebugPrint("%s:%d (m_MsgType=TAG_OPC_TYPE_12), IP:%s", kSourceName, __LINE__, m_strPeer.c_str());
      // The next message must begin with the framing's first byte; otherwise the stream is out of
      // step and refused.
      if (p[0] != kDacFirstByte) break;
      if (m_nPending >= kDacHeaderLength) {
        if (!IsDacHeader(p)) break;
        m_nMsgLen = ReadU16LE(p + 6) + kDacHeaderLength;
        if (!IsLengthValid(m_MsgType, m_nMsgLen)) break;
      }
      return true;
    case kFramingFF:
      DebugPrint("%s:%d (m_MsgType=TAG_OPC_TYPE_11), IP:%s", kSourceName, __LINE__, m_strPeer.c_str());
      if (p[0] != kFFFirstByte) break;
      if (m_nPending >= kFFPrefixLength) {
        m_nMsgLen = ReadU16LE(p + 1) + kFFPrefixLength;
        if (!IsLengthValid(m_MsgType, m_nMsgLen)) break;
      }
      return true;
    default:
      DebugPrint("%s:%d (m_MsgType=TAG_OPC_TYPE_10), IP:%s", kSourceName, __LINE__, m_strPeer.c_str());
      // Plain messages keep the length learnt from the first one, so nothing is read from the
      // bytes at pos.
      if (m_nMsgLen < 1) break;
      return true;
  }
  // While too few bytes are pending to read the next length, the previous
  // length stays; it is longer than what is pending, so framing waits.
  LogFormatError();
  return false;
}

bool CSOCKETMSG::FrameMessage(const uint8_t* message, int length) {
  const int kind = m_MsgType;
  // Name-tag frames take the CRC path only: no zero-sum check, no peer stamp and no
  // acknowledgement.
  if (kind == kFramingNameTag) return CheckCrcAndDispatch(message, length) == S_OK;

  // Only a heartbeat may stop after its message type.
  if ((kind == kFramingDac || kind == kFramingDacV4) && length < kMinDacLength &&
      message[kDacMsgTypeOffset] != kMsgTypeHeartbeat) {
    LogFormatError();
    return false;
  }
  // The zero-sum test covers all length bytes of plain, FF and DAC messages.
  if (!IsZeroSum(message, static_cast<size_t>(length))) {
    ShowLog(StringFormat("(%s)CheckSum error.", m_strPeer.c_str()), 0);
    return false;
  }
  // Checked before dispatch because SendAcknowledgement below dereferences m_pSocket without a
  // test.
  if (!m_pSocket || !m_pSocket->IsConnected()) {
    LogSystem(StringFormat("%s:%d Socket Error in SetParam. IP:%s", kSourceName, __LINE__, m_strPeer.c_str()));
    return false;
  }
  // Stamping writes into the copy and leaves m_Buffer as received.
  ActiveTagMessage copy(message, message + length, m_readAt);
  if (StampPeerAddress(copy.data(), copy.size(), kind, m_strPeer) == -1) {
    LogFormatError();
    return false;
  }
  if (!m_pOwner || !m_pOwner->OnTCPStream(std::move(copy), kind, this)) {
    LogSystem("OnTCPStream fail");
    return false;
  }
  DebugPrint("%s:%d OnTCPStream OK!", kSourceName, __LINE__);

  // "DAC?" devices always wait for the acknowledgement; of the older
  // framings only the cellular devices do.
  const bool acknowledge = kind == kFramingDac || kind == kFramingDacV4 || IsPardoProductId(m_wModelId);
  // A failed acknowledgement refuses the connection even though the message was already
  // dispatched.
  return !acknowledge || SendAcknowledgement();
}

bool CSOCKETMSG::SendAcknowledgement() {
  // A busy send slot and a failed write are logged with different texts; both return false.
  switch (m_pSocket->Send(kAcknowledgement, sizeof kAcknowledgement)) {
    case IConnectionSender::SendResult::kSent:
      return true;
    case IConnectionSender::SendResult::kSlotBusy:
      LogSystem(StringFormat("(%s)Port 9900 Send socket fail.Buffer is not NULL.", m_strPeer.c_str()));
      return false;
    case IConnectionSender::SendResult::kFailed:
      break;
  }
  LogSystem(StringFormat("(%s)port 9900 Write scket data.", m_strPeer.c_str()));
  return false;
}

void CSOCKETMSG::LearnModelId(uint8_t typeCode) {
  if (!m_pOwner) return;
  uint16_t hwid = 0;
  // m_wModelId changes only when the owner knows the type code. Otherwise it stays 0, so
  // ClassifyFirst tries again with the next message.
  if (!m_pOwner->GetModuleByCode(typeCode, hwid).empty()) m_wModelId = hwid;
}

bool CSOCKETMSG::IsLengthValid(int kind, int length) const {
  switch (kind) {
    case kFramingPlain:
      return length >= kMinPlainLength;
    case kFramingFF:
      return length >= kMinFFLength;
    case kFramingDac:
    case kFramingDacV4:
      // A heartbeat is shorter than the other messages; the rest is checked
      // once the message type has arrived.
      return length >= kMinDacHeartbeatLength;
    case kFramingNameTag:
      return length >= kMinNameTagLength;
    default:
      return false;
  }
}

int CSOCKETMSG::Refuse() {
  // Nothing of a refused buffer survives; the caller closes the connection.
  m_bRefused = true;
  m_nBuffered = 0;
  m_nPending = 0;
  return 0;
}

void CSOCKETMSG::LogSystem(const std::string& text) const {
  // Read anew on every call; while the flag is zero, nothing is shown.
  if (gEnableSystemLog.load() != 0) ShowLog(text, 0);
}

void CSOCKETMSG::LogFormatError() const {
  LogSystem(StringFormat("(%s)Active tag message format error.", m_strPeer.c_str()));
}
