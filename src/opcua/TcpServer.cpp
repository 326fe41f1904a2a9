#include "opcua/TcpServer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "opcua/StatusCodes.h"
#include "opcua/UaLog.h"
#include "platform/OpenFiles.h"

namespace opcua {

namespace {

constexpr int kHousekeepingMs = 500;
constexpr int kMaxEvents = 64;
// Connections accepted in one round before the loop serves the others: a
// flood that reconnects as fast as it is closed keeps the listener ready
// for ever, and would otherwise hold the loop in Accept.
constexpr int kMaxAcceptsPerRound = 64;

std::string PeerText(const sockaddr_storage& addr) {
  char host[INET6_ADDRSTRLEN] = "?";
  uint16_t port = 0;
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
  }
  return std::string(host) + ":" + std::to_string(port);
}

int OpenListener(const std::string& bindAddress, uint16_t port, std::string& error) {
  // All interfaces: one dual-stack socket where IPv6 exists, else IPv4.
  if (bindAddress.empty()) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      int off = 0, on = 1;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_any;
      a.sin6_port = htons(port);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, SOMAXCONN) == 0) return fd;
      ::close(fd);
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (bindAddress.empty()) {
    a.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (::inet_pton(AF_INET, bindAddress.c_str(), &a.sin_addr) != 1) {
    error = "invalid bind address " + bindAddress;
    return -1;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    error = "cannot listen on port " + std::to_string(port) + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

// A peer whose machine lost its power or its network sends no end of the
// connection: the connection would stay open, holding its sessions, until
// the channel's token expired. After seconds without a word from it the
// kernel gives it up and the connection ends with ETIMEDOUT. The two halves
// cover each other's blind spot: keep-alive probes (three, beginning well
// before) run only while nothing is outstanding, the user time-out only
// while data is: sent and unacknowledged, or held back by a receive window
// that stays shut, which also ends a live client that stopped reading.
void WatchForADeadPeer(int fd, uint32_t seconds) {
  const int interval = std::max(1, static_cast<int>(seconds / 9));
  const int idle = std::max(1, static_cast<int>(seconds) - 3 * interval);
  const int probes = 3;
  const unsigned int timeoutMs = seconds * 1000u;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeoutMs, sizeof timeoutMs);
}

// The peer's IP address, as PeerAddress says.
PeerAddress AddressOf(const sockaddr_storage& addr) {
  PeerAddress out{};
  if (addr.ss_family == AF_INET6) {
    std::memcpy(out.data(), &reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr, out.size());
  } else if (addr.ss_family == AF_INET) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr, 4);
  }
  return out;
}

}  // namespace

TcpServer::TcpServer(const TransportLimits& limits, Connection::RequestHandler handler, size_t maxConnections)
    : m_limits(limits), m_handler(std::move(handler)), m_maxConnections(maxConnections) {}

TcpServer::~TcpServer() { Stop(); }

bool TcpServer::Listen(const std::string& bindAddress, uint16_t port, std::string& error) {
  m_listenFd = OpenListener(bindAddress, port, error);
  if (m_listenFd < 0) return false;
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&bound), &len);
  m_port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  m_epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m_epollFd < 0 || m_wakeFd < 0) {
    error = std::string("epoll: ") + std::strerror(errno);
    Stop();
    return false;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = m_listenFd;
  ::epoll_ctl(m_epollFd, EPOLL_CTL_ADD, m_listenFd, &ev);
  ev.data.fd = m_wakeFd;
  ::epoll_ctl(m_epollFd, EPOLL_CTL_ADD, m_wakeFd, &ev);
  return true;
}

void TcpServer::Start() {
  m_stop = false;
  if (m_limits.security && m_limits.security->store) m_trustStamp = m_limits.security->store->TrustStamp();
  m_thread = std::thread([this] { Run(); });
}

void TcpServer::Stop() {
  m_stop = true;
  Wake();
  if (m_thread.joinable()) m_thread.join();
  ReportClosures(ClosureReport::Clock::now(), true);  // what the last minute counted
  for (auto& [fd, connection] : m_connections) connection->Close();
  m_connections.clear();
  for (int* fd : {&m_listenFd, &m_epollFd, &m_wakeFd}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void TcpServer::CloseAll() {
  m_closeAll = true;
  Wake();
}

void TcpServer::Wake() {
  if (m_wakeFd < 0) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(m_wakeFd, &one, sizeof one);
}

void TcpServer::Run() {
  epoll_event events[kMaxEvents];
  auto nextHousekeeping = std::chrono::steady_clock::now();
  const auto revocationPeriod = std::chrono::milliseconds(m_limits.revocationCheckMs);
  auto nextRevocationCheck = RevocationNow() + revocationPeriod;
  while (!m_stop) {
    int n = ::epoll_wait(m_epollFd, events, kMaxEvents, kHousekeepingMs);
    if (n < 0 && errno != EINTR) {
      LogLine(std::string("network loop failed: ") + std::strerror(errno));
      break;
    }
    for (int i = 0; i < n && !m_stop; ++i) {
      int fd = events[i].data.fd;
      if (fd == m_listenFd) {
        Accept();
        continue;
      }
      if (fd == m_wakeFd) {
        uint64_t count;
        [[maybe_unused]] ssize_t r = ::read(m_wakeFd, &count, sizeof count);
        continue;
      }
      auto it = m_connections.find(fd);
      if (it == m_connections.end()) continue;
      std::shared_ptr<Connection> connection = it->second;
      uint32_t ev = events[i].events;
      bool ok = true;
      if (ev & (EPOLLIN | EPOLLHUP | EPOLLERR)) ok = connection->OnReadable();
      if (ok && (ev & EPOLLOUT)) ok = connection->OnWritable();
      if (!ok) Drop(fd, {});
    }
    // Connections that other threads asked to close, or that timed out.
    auto now = std::chrono::steady_clock::now();
    bool closeAll = m_closeAll.exchange(false);
    bool housekeeping = now >= nextHousekeeping;
    if (housekeeping) nextHousekeeping = now + std::chrono::milliseconds(kHousekeepingMs);
    std::vector<std::pair<int, std::string>> doomed;
    for (auto& [fd, connection] : m_connections) {
      if (closeAll) {
        doomed.emplace_back(fd, "disconnected by the server");
      } else if (connection->CloseRequested()) {
        doomed.emplace_back(fd, std::string());
      } else if (housekeeping && connection->OpeningOverdue(now)) {
        m_closures.Add(kNoChannel);
        doomed.emplace_back(fd, std::string());
      } else if (housekeeping && connection->TokenExpired(now)) {
        doomed.emplace_back(fd, "security token expired");
      }
    }
    if (housekeeping && !closeAll) {
      if (const auto at = RevocationNow(); at >= nextRevocationCheck) {
        nextRevocationCheck = at + revocationPeriod;
        CheckRevocations(doomed);
      }
    }
    for (auto& [fd, why] : doomed) Drop(fd, why);
    if (housekeeping) {
      if (m_listenerPaused) WatchListener(true);
      ReportClosures(now);
    }
  }
}

void TcpServer::Accept() {
  for (int attempt = 0; attempt < kMaxAcceptsPerRound; ++attempt) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int fd = ::accept4(m_listenFd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (error == EINTR || error == ECONNABORTED) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) return;
      if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        // Out of descriptors: one held by a connection without a session is
        // given up. Without such a connection the listener rests until the
        // next housekeeping round rather than waking this loop at once again.
        if ((error == EMFILE || error == ENFILE) && MakeRoom()) continue;
        m_closures.Add(kAcceptFailed);
        m_acceptError = std::strerror(error);
        WatchListener(false);
        return;
      }
      LogLine(std::string("accept: ") + std::strerror(error));
      return;
    }
    // A full table, or a descriptor in the process's reserve: the newcomer
    // takes the place of a connection without a session, or is refused.
    const bool tableFull = m_connections.size() >= m_maxConnections;
    if ((tableFull || platform::InDescriptorReserve(fd)) && !MakeRoom()) {
      m_closures.Add(tableFull ? kRefused : kRefusedReserve);
      ::close(fd);
      continue;
    }
    std::string peer = PeerText(addr);
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    WatchForADeadPeer(fd, m_limits.deadPeerSeconds);
    auto connection = std::make_shared<Connection>(fd, m_epollFd, m_wakeFd, peer, m_limits, m_handler, AddressOf(addr));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (::epoll_ctl(m_epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
      LogLine("cannot watch connection from " + peer);
      continue;  // the connection closes its socket
    }
    m_connections.emplace(fd, std::move(connection));
  }
}

bool TcpServer::MakeRoom() {
  std::vector<Candidate>& candidates = m_candidates;
  candidates.clear();
  for (const auto& [fd, connection] : m_connections) {
    if (!connection->HoldsSession()) candidates.push_back({connection->Address(), connection->IdleSince(), fd});
  }
  size_t held = 0;
  const Candidate* victim = FirstOfBusiestAddress(
      candidates, [](const Candidate& c) -> const PeerAddress& { return c.address; },
      [](const Candidate& a, const Candidate& b) { return a.idleSince < b.idleSince; }, held);
  if (!victim) return false;
  m_closures.Add(kMadeRoom);
  Drop(victim->fd, {});
  return true;
}

void TcpServer::WatchListener(bool watch) {
  epoll_event ev{};
  ev.events = watch ? EPOLLIN : 0u;
  ev.data.fd = m_listenFd;
  ::epoll_ctl(m_epollFd, EPOLL_CTL_MOD, m_listenFd, &ev);
  m_listenerPaused = !watch;
}

void TcpServer::ReportClosures(ClosureReport::Clock::time_point now, bool atStop) {
  ClosureReport::Counts counts{};
  if (!(atStop ? m_closures.TakeAll(now, counts) : m_closures.TakeDue(now, counts))) return;
  std::string line;
  auto add = [&](Closure kind, const std::string& before, const std::string& after) {
    if (counts[kind] == 0) return;
    line += (line.empty() ? "" : ", ") + before + std::to_string(counts[kind]) + after;
  };
  add(kMadeRoom, "closed ", " connections without a session to make room for new ones");
  add(kSessionMadeRoom, "closed ", " sessions never activated to make room for new ones");
  add(kLeftSessionMadeRoom, "closed ", " activated sessions left without a connection to make room for new ones");
  add(kRefused, "refused ", " connections: all " + std::to_string(m_maxConnections) + " in use");
  add(kRefusedReserve, "refused ", " connections: the process is nearly out of descriptors");
  add(kNoChannel, "closed ",
      " connections that opened no secure channel within " + std::to_string(limits::kHelloTimeoutMs / 1000) + " s");
  add(kAcceptFailed, "could not accept ", " times (" + m_acceptError + ")");
  LogLine(line);
}

std::chrono::steady_clock::time_point TcpServer::RevocationNow() const {
  return m_limits.revocationClock ? m_limits.revocationClock() : std::chrono::steady_clock::now();
}

void TcpServer::CheckRevocations(std::vector<std::pair<int, std::string>>& doomed) {
  const std::shared_ptr<const ChannelSecurityConfig>& security = m_limits.security;
  if (!security || !security->store) return;
  std::string stamp = security->store->TrustStamp();
  if (stamp == m_trustStamp) return;
  m_trustStamp = std::move(stamp);
  CertificateStore& store = *security->store;
  std::unique_ptr<TrustList> trust = store.ReadTrust();
  struct Revoked {
    int fd;
    std::shared_ptr<Connection> connection;
    StatusCode code;
    std::string why;
  };
  std::vector<Revoked> revoked;
  std::set<uint32_t> withoutList;
  std::string newlyWithoutList;
  for (auto& [fd, connection] : m_connections) {
    SecureChannel& channel = connection->Channel();
    if (!channel.IsOpen() || !channel.Policy() || connection->CloseRequested()) continue;
    const int at = fd;
    const bool doomedAlready = std::any_of(doomed.begin(), doomed.end(), [at](const auto& d) { return d.first == at; });
    if (doomedAlready) continue;
    std::string why;
    StatusCode code = store.Revoked(*trust, channel.ClientCertificate(), channel.ClientChain(), why);
    if (code != status::Good) {
      revoked.push_back({fd, connection, code, std::move(why)});
    } else if (store.RefusedForWantOfList(*trust, channel.ClientCertificate(), channel.ClientChain(), why)) {
      withoutList.insert(channel.ChannelId());
      if (m_channelsWithoutList.count(channel.ChannelId()) == 0)
        newlyWithoutList += "; " + connection->Peer() + ": " + why;
    }
  }
  m_channelsWithoutList = std::move(withoutList);
  if (!newlyWithoutList.empty()) {
    LogLine(
        "a revocation list that open channels depend on was removed (Reject Unknown Revocation 1): they stay "
        "open, as an open channel is judged again only when a list revokes it, while a new connection with their "
        "certificates is refused" +
        newlyWithoutList);
  }
  if (revoked.empty()) return;
  // Every revoked connection hears its Error before any session ends: the
  // sessions of one connection's certificate may sit on another connection,
  // and a channel sends nothing after its Error, so no answer to what a
  // session held reaches any of them, before its Error or after it.
  std::vector<std::shared_ptr<Connection>> connections;
  for (const Revoked& r : revoked) {
    r.connection->Channel().SendError(
        r.code, r.code == status::BadCertificateRevoked ? "certificate revoked" : "issuer revoked");
    connections.push_back(r.connection);
  }
  const std::vector<size_t> sessions = m_revoked ? m_revoked(connections) : std::vector<size_t>();
  for (size_t i = 0; i < revoked.size(); ++i) {
    const size_t closed = i < sessions.size() ? sessions[i] : 0;
    doomed.emplace_back(revoked[i].fd, status::Name(revoked[i].code) + " (" + revoked[i].why + ")" +
                                           (closed == 0 ? std::string()
                                                        : "; " + std::to_string(closed) +
                                                              (closed == 1 ? " session" : " sessions") + " closed"));
  }
}

void TcpServer::Drop(int fd, const std::string& why) {
  auto it = m_connections.find(fd);
  if (it == m_connections.end()) return;
  std::shared_ptr<Connection> connection = std::move(it->second);
  m_connections.erase(it);
  StatusCode reason = connection->CloseReason();
  const std::string trouble = !why.empty() ? std::string() : connection->SocketTrouble();
  if (!why.empty()) {
    LogLine("closed connection from " + connection->Peer() + ": " + why);
  } else if (!trouble.empty()) {
    LogLine("closed connection from " + connection->Peer() + ": " + trouble);
  } else if (status::IsBad(reason)) {
    std::string detail = connection->CloseDetail();
    LogLine("closed connection from " + connection->Peer() + ": " + status::Name(reason) +
            (detail.empty() ? std::string() : " (" + detail + ")"));
  }
  connection->Close();
}

}  // namespace opcua
