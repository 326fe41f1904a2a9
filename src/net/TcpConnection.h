#pragma once

// One accepted TCP connection of a listener. It owns the socket descriptor
// and the connection's one-slot send buffer; the main thread reads it when
// its read notifier fires. Senders on any thread fill the slot under the
// connection's lock and send at once; a tail the kernel did not take stays in
// the slot and goes out from the main thread when the socket is writable, and
// until then the slot is busy.
//
// The descriptor is closed only by Release (main thread), under the lock, so
// a sender that still holds the connection never writes to a reused number.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/LearnedAt.h"
#include "net/IConnectionSender.h"

class QObject;
class QSocketNotifier;
class CTcpConnection;

// The listener side of a connection.
class ITcpConnectionEvents {
 public:
  virtual ~ITcpConnectionEvents() = default;
  // Bytes, the end or an error wait to be read. Main thread.
  virtual void OnConnectionReadable(const std::shared_ptr<CTcpConnection>& connection) = 0;
  // A send failed with errno code; peer and localPort as the connection
  // reported them. On the sending thread, under the connection's lock: only
  // log, and do not call back into the connection.
  virtual void OnConnectionSendError(const CTcpConnection& connection, const std::string& peer, int localPort,
                                     int code) = 0;
};

class CTcpConnection : public IConnectionSender, public std::enable_shared_from_this<CTcpConnection> {
 public:
  // Takes over an accepted descriptor (made non-blocking here).
  static std::shared_ptr<CTcpConnection> Adopt(int descriptor, ITcpConnectionEvents* events);
  ~CTcpConnection() override;
  CTcpConnection(const CTcpConnection&) = delete;
  CTcpConnection& operator=(const CTcpConnection&) = delete;

  // Starts the read notifier. Main thread.
  void Start();

  // The socket number at accept: the key of the listener's map and the
  // "Handle" of the log lines. Kept after the descriptor is closed.
  int Handle() const { return m_nHandle; }

  // IConnectionSender.
  std::string RemoteAddress() const override;
  bool IsConnected() const override;
  SendResult Send(const uint8_t* bytes, size_t count) override;
  // Shuts the connection down; the read notifier then reports its end.
  void Close() override;

  // The local port of the connection, 0 when unknown.
  int LocalPort() const;

  // One non-blocking read of at most max bytes (main thread): the count, 0
  // at the end of the stream, -1 with errno otherwise (EAGAIN: nothing yet).
  // arrivedAt: when the last of the bytes read reached this machine, however
  // long they waited in the socket for the main thread (the time of the read
  // where the kernel does not say).
  long Receive(uint8_t* buffer, size_t max, LearnedAt& arrivedAt);

  // Closes the descriptor and drops the notifiers; senders fail from now on.
  // Main thread. Idempotent.
  void Release();
  // Forgets the descriptor without closing it: its number now belongs to
  // another connection. Main thread.
  void Abandon();

  bool IsReleased() const;
  // Bytes still waiting in the send slot.
  size_t PendingSendBytes() const;

 private:
  CTcpConnection(int descriptor, ITcpConnectionEvents* events);

  enum class Flush { kDone, kTail, kFailed };
  Flush FlushLocked();
  void WantWriteLocked();
  void OnWritable();
  void DropNotifiersLocked();
  std::string RemoteAddressLocked() const;
  int LocalPortLocked() const;

  const int m_nHandle;
  ITcpConnectionEvents* const m_pEvents;

  mutable std::mutex m_mutex;
  int m_fd;
  bool m_bClosing = false;
  bool m_bBroken = false;  // a send failed for good
  std::vector<uint8_t> m_slot;
  size_t m_nSlotSent = 0;
  // Main thread objects: the notifiers and their owner; created by Start,
  // deleted by Release.
  QObject* m_pContext = nullptr;
  QSocketNotifier* m_pReadNotifier = nullptr;
  QSocketNotifier* m_pWriteNotifier = nullptr;
};
