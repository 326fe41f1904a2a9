#pragma once

// The opc.tcp listener and the network thread: one epoll loop that accepts
// clients, reads their bytes into their secure channels and flushes their
// output. Requests are handed to the server on this thread; whatever may
// block (the program's callbacks) is passed on to other threads.
//
// A flood of connections that never open a secure channel, or that open
// one and never activate a session on it, does not lock clients out: when
// the connection table is full, or the process is out of descriptors or
// down to its reserve (platform/OpenFiles.h), a new connection takes the
// place of one that holds no activated session (one whose sessions were
// never activated holds none). The place is taken from the peer address
// that holds the most connections without an activated session, and there
// (and between addresses holding as many) the one idle longest, its last
// message or, if it sent none, its accept the furthest back. The newcomer
// itself is never the one closed, and a client that has just sent its
// Hello, opened its channel or asked for its session is the least idle of
// all. So a flood from an address holding more connections than a client's
// own pays with its own; a flood from many addresses holding one each is
// weighed by idleness alone, and when it turns the table over faster than
// a client pauses between its messages, the pausing client is the one
// closed. Such closures, and the sessions that the server closes to make
// room for new ones (Server::AddSession), are counted and logged once a
// minute, not one line each, and what was counted since at the stop.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "opcua/Connection.h"
#include "opcua/Limits.h"
#include "platform/CountReport.h"

namespace opcua {

class TcpServer {
 public:
  // maxConnections: the size of the connection table.
  TcpServer(const TransportLimits& limits, Connection::RequestHandler handler,
            size_t maxConnections = limits::kMaxConnections);
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // Binds (all interfaces when bindAddress is empty; port 0 takes a free
  // port); Start then begins to serve on the network thread.
  bool Listen(const std::string& bindAddress, uint16_t port, std::string& error);
  void Start();
  // Ends the network thread and closes every connection.
  void Stop();
  uint16_t Port() const { return m_port; }
  // Any thread: closes every client connection.
  void CloseAll();
  // Runs on the network thread for the connections closed because a new
  // revocation list revokes their certificates (or an authority of their
  // chains), once every one of them has been sent its Error and before they
  // are closed; it closes their sessions and any other of their
  // certificates, and says how many of each connection's own it closed (in
  // the order given). Set before Start.
  using RevokedHandler =
      std::function<std::vector<size_t>(const std::vector<std::shared_ptr<Connection>>& connections)>;
  void SetRevokedHandler(RevokedHandler handler) { m_revoked = std::move(handler); }
  // Any thread: counts a session closed to make room for a new one (one
  // never activated, or an activated one left without its connection), in
  // the closures' log line.
  void CountSessionMadeRoom(bool activated) { m_closures.Add(activated ? kLeftSessionMadeRoom : kSessionMadeRoom); }

 private:
  // What the network thread closed or refused without a line each.
  enum Closure : size_t {
    kMadeRoom,
    kSessionMadeRoom,
    kLeftSessionMadeRoom,
    kRefused,
    kRefusedReserve,
    kNoChannel,
    kAcceptFailed,
    kClosureKinds
  };
  using ClosureReport = TCountReport<kClosureKinds>;

  void Run();
  void Accept();
  // Closes a connection that holds no session, chosen as the header says;
  // false when there is none.
  bool MakeRoom();
  void WatchListener(bool watch);
  // Judges the certificates of the open secured channels again when the
  // store's trust folders changed since the last look; those a list now
  // revokes are told so and added to doomed. With "Reject Unknown
  // Revocation" 1, a channel whose chain has lost a list stays open, said
  // once.
  void CheckRevocations(std::vector<std::pair<int, std::string>>& doomed);
  // The clock the revocation checks run on (TransportLimits).
  std::chrono::steady_clock::time_point RevocationNow() const;
  // Closes a connection; why says why in the log ("": the channel's reason).
  void Drop(int fd, const std::string& why);
  void Wake();
  // The closures' line once a minute, or at once at the stop.
  void ReportClosures(ClosureReport::Clock::time_point now, bool atStop = false);

  TransportLimits m_limits;
  Connection::RequestHandler m_handler;
  const size_t m_maxConnections;
  ClosureReport m_closures;
  std::string m_acceptError;  // the last reason accept failed (network thread)
  bool m_listenerPaused = false;
  int m_listenFd = -1;
  int m_epollFd = -1;
  int m_wakeFd = -1;
  uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_closeAll{false};
  RevokedHandler m_revoked;
  std::string m_trustStamp;  // of the trust folders at the last look (network thread)
  // The channels that would now be refused for want of a revocation list,
  // at the last look (network thread).
  std::set<uint32_t> m_channelsWithoutList;
  std::thread m_thread;
  // A connection without a session, as MakeRoom weighs it.
  struct Candidate {
    PeerAddress address;
    std::chrono::steady_clock::time_point idleSince;
    int fd;
  };
  std::unordered_map<int, std::shared_ptr<Connection>> m_connections;  // network thread only
  std::vector<Candidate> m_candidates;  // MakeRoom's, kept to spare an allocation per call
};

}  // namespace opcua
