#pragma once

// One connection of the active-tag port. The main thread hands it every chunk
// of received bytes; it cuts them into whole device messages by the framing
// of the connection's first message, verifies each, writes the peer's IPv4
// address into it, hands a private copy to the device list's dispatcher and
// acknowledges it with "quillon" where the framing expects that.
// Main thread only: no lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "activetag/IActiveTagDispatcher.h"
#include "net/IConnectionSender.h"
#include "devtypes.h"

class CSOCKETMSG {
 public:
  // Bytes the reassembly buffer holds; a connection that would reach it is
  // closed.
  static constexpr int kBufferSize = 36000;

  // Shortest whole message of each framing: the header that the records and
  // the dispatcher read, so that nothing is stamped or read past its end.
  static constexpr int kMinPlainLength = 23;
  static constexpr int kMinFFLength = 30;
  static constexpr int kMinDacHeartbeatLength = 21;
  static constexpr int kMinDacLength = 32;
  static constexpr int kMinNameTagLength = 14;

  // Reads the peer address from the socket now. owner and socket may be null
  // (then every message is refused).
  CSOCKETMSG(IActiveTagDispatcher* owner, std::shared_ptr<IConnectionSender> socket);
  // Has the device list drop this connection's queued messages and unbind
  // its device.
  virtual ~CSOCKETMSG();

  CSOCKETMSG(const CSOCKETMSG&) = delete;
  CSOCKETMSG& operator=(const CSOCKETMSG&) = delete;

  // Takes one received chunk. 1: keep the connection (every complete message
  // consumed, any tail kept); 0: close it. After a 0 the object refuses
  // everything. arrivedAt: when the chunk reached this machine; the
  // messages it completes were learned then.
  int SetParam(const uint8_t* bytes, int count, LearnedAt arrivedAt = LearnedNow());

  static bool IsDacHeader(const uint8_t* bytes);

  // Writes the IPv4 address of peer (network order, a.b.c.d in that order)
  // into the source-address field of the framing kind; nothing for other
  // kinds. -1 when the text is not an IPv4 address or the message is too
  // short for the field, else 0.
  static int StampPeerAddress(uint8_t* message, size_t length, int kind, const std::string& peer);

  // Closes the connection when it is open. false after an exception (logged).
  bool DisconnectSocket();

  // Unbinds the device bound to this connection and sets it offline.
  void DetachDevice();

  // Name-tag frame, read with the last chunk: S_OK when its CRC matches and
  // the dispatcher took it, else E_FAIL.
  HRESULT CheckCrcAndDispatch(const uint8_t* message, int length);

  // The listener clears the reference when the connection ends.
  void ClearSocket() { m_pSocket.reset(); }
  // The connection, for senders on other threads (name-tag replies).
  std::shared_ptr<IConnectionSender> GetSocket() const { return m_pSocket; }

  const std::string& GetPeerAddress() const { return m_strPeer; }
  // kFramingUnset until the first message was classified.
  uint16_t GetMsgType() const { return m_MsgType; }
  // Product id of the sending device; 0 while not learnt.
  uint16_t GetModelId() const { return m_wModelId; }
  int GetBufferedCount() const { return m_nBuffered; }

 private:
  enum class Step { kWait, kRefuse, kFrame };

  // Classifies the message at the start of the buffer and learns its length.
  Step ClassifyFirst(int& kind);
  // Learns the length of the next message at pos by the connection's kind.
  bool FindNextLength(int pos);
  // Verifies, dispatches and acknowledges one whole message.
  bool FrameMessage(const uint8_t* message, int length);
  bool SendAcknowledgement();
  void LearnModelId(uint8_t typeCode);
  bool IsLengthValid(int kind, int length) const;
  int Refuse();
  void LogSystem(const std::string& text) const;
  void LogFormatError() const;

  IActiveTagDispatcher* m_pOwner;
  int m_nBuffered = 0;
  int m_nPending = 0;
  int m_nMsgLen = 0;
  uint16_t m_wTypeCode = 0xEFEF;
  uint16_t m_wModelId = 0;
  uint16_t m_MsgType = kFramingUnset;
  bool m_bRefused = false;
  std::string m_strPeer;
  // When the chunk that completes the messages in work was read.
  LearnedAt m_readAt = LearnedNow();
  std::shared_ptr<IConnectionSender> m_pSocket;
  // Unframed bytes always start at the first byte.
  uint8_t m_Buffer[kBufferSize];
};
