#pragma once

// One accepted opc.tcp socket: its secure channel and its output queue. The
// network thread reads and flushes; any thread may send a response, which
// goes out at once where the socket takes it and otherwise waits in the
// queue, so a sender never blocks on a slow client.

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "opcua/PeerAddress.h"
#include "opcua/SecureChannel.h"

namespace opcua {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using RequestHandler =
      std::function<void(const std::shared_ptr<Connection>& connection, uint32_t requestId, std::string&& message)>;

  using Clock = std::chrono::steady_clock;

  // fd: a connected non-blocking socket, owned from now on; epollFd and
  // wakeFd belong to the network thread's loop (-1 where there is none);
  // peer: the peer's address and port as text, address: its IP address.
  Connection(int fd, int epollFd, int wakeFd, std::string peer, const TransportLimits& limits, RequestHandler handler,
             const PeerAddress& address = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Network thread: reads what the socket has; false when it must close.
  bool OnReadable();
  // Network thread: sends queued output; false when the socket failed.
  bool OnWritable();
  // Network thread: the peer has not opened its secure channel yet (no
  // Hello, or no OpenSecureChannel after it).
  bool Opening() const { return m_channel.Opening(); }
  // Network thread: idle since then (its last message, else its accept).
  std::chrono::steady_clock::time_point IdleSince() const { return m_channel.LastMessage(); }
  // Any thread: an activated session is bound to this connection's channel.
  bool HoldsSession() const { return m_sessions.load() != 0; }
  // Network thread: the channel is still not open the Hello time-out after
  // the connection was accepted.
  bool OpeningOverdue(std::chrono::steady_clock::time_point now) const;
  // Network thread: the channel's security token ran out without renewal.
  bool TokenExpired(std::chrono::steady_clock::time_point now) const { return m_channel.TokenExpired(now); }
  // Network thread: sends what can still go out and closes the socket.
  void Close();

  // Any thread.
  void SendResponse(uint32_t requestId, uint32_t requestHandle, const std::string& message) {
    m_channel.SendResponse(requestId, requestHandle, message);
  }
  uint32_t ChannelId() const { return m_channel.ChannelId(); }
  void RequestClose();
  bool CloseRequested() const { return m_closeRequested.load(); }
  // False once the socket is closed (responses to it are dropped).
  bool IsOpen() const { return !m_closed.load(); }
  const std::string& Peer() const { return m_peer; }
  const PeerAddress& Address() const { return m_address; }
  // Why the channel ended from our side (0: the peer closed it).
  StatusCode CloseReason() const { return m_channel.CloseReason(); }
  const std::string& CloseDetail() const { return m_channel.CloseDetail(); }
  // Any thread: why the server gave the peer up, for the log: the kernel
  // timed it out (no answer to the keep-alive probes, data unacknowledged,
  // or a receive window shut, for the dead-peer time; see TcpServer.cpp),
  // or more output waited for it than limits::kMaxPendingOutput. Empty
  // otherwise (the peer closed or reset the connection, or all went well).
  std::string SocketTrouble() const;
  SecureChannel& Channel() { return m_channel; }

 private:
  friend class BoundChannel;

  void Write(std::string&& bytes);  // the channel's writer, with its send lock held
  void MarkClosedLocked();          // with m_outMutex held
  // The closing time shared with a bound session (made for the first).
  std::shared_ptr<const std::atomic<Clock::time_point>> ClosedAt();
  bool FlushLocked();
  void NoteSocketErrorLocked(int error);  // with m_outMutex held

  int m_fd;
  uint32_t m_deadPeerSeconds;
  int m_epollFd;
  int m_wakeFd;
  std::string m_peer;
  PeerAddress m_address;
  RequestHandler m_handler;
  SecureChannel m_channel;
  std::atomic<bool> m_closeRequested{false};
  std::atomic<bool> m_closed{false};
  std::atomic<uint32_t> m_sessions{0};  // activated sessions bound to the channel (BoundChannel)

  mutable std::mutex m_outMutex;
  std::deque<std::string> m_out;
  size_t m_outOffset = 0;  // bytes of m_out.front() already sent
  size_t m_outBytes = 0;
  bool m_wantWrite = false;
  bool m_broken = false;
  std::string m_socketTrouble;  // SocketTrouble, under m_outMutex
  // When the socket was closed (max while open), and the same for the
  // sessions bound to the connection, which outlive it (ClosedAt).
  Clock::time_point m_closedTime = Clock::time_point::max();
  std::shared_ptr<std::atomic<Clock::time_point>> m_closedAt;
};

// The connection a session is bound to. A connection holding an activated
// session counts it and is never closed to make room for a newcomer (see
// TcpServer.h); one whose sessions were never activated holds none. Binding
// anew moves the session (to another channel, the client reconnected, or to
// held once activated); destruction lets go. The peer address and the time
// the connection closed stay known after the connection is gone.
class BoundChannel {
 public:
  BoundChannel() = default;
  ~BoundChannel() { Bind(nullptr, false); }
  BoundChannel(const BoundChannel&) = delete;
  BoundChannel& operator=(const BoundChannel&) = delete;
  // held: the connection counts the session (it is activated).
  void Bind(const std::shared_ptr<Connection>& connection, bool held);
  std::shared_ptr<Connection> lock() const { return m_connection.lock(); }
  // The peer address of the connection last bound.
  const PeerAddress& Address() const { return m_address; }
  // When the connection last bound closed; time_point::max() while it is
  // open (or while none was bound).
  Connection::Clock::time_point ClosedSince() const {
    return m_closedAt ? m_closedAt->load() : Connection::Clock::time_point::max();
  }

 private:
  std::weak_ptr<Connection> m_connection;
  bool m_held = false;
  PeerAddress m_address{};
  std::shared_ptr<const std::atomic<Connection::Clock::time_point>> m_closedAt;
};

// A response built under the server's lock and sent after it is released.
struct Outgoing {
  std::weak_ptr<Connection> connection;
  uint32_t requestId = 0;
  uint32_t requestHandle = 0;
  std::string message;
};

void SendAll(std::vector<Outgoing>& responses);

}  // namespace opcua
