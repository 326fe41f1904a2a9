#pragma once

// The one OPC UA server of the process. It holds the items from the first
// CreateTag on, serves them between Start and Stop, and owns the threads:
// the network thread (TcpServer), the publisher that runs the subscriptions'
// cycles and session time-outs, one callback thread per session that needs
// one, the threads that check passwords (PasswordChecks) and the thread that
// reports the client count.
//
// One lock (Mutex()) guards the address space, the sessions and their
// subscriptions. It is held for bounded work only: no socket ever blocks
// under it and no callback of the program runs under it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "opcua/AddressSpace.h"
#include "opcua/CertificateStore.h"
#include "opcua/Connection.h"
#include "opcua/JobThread.h"
#include "opcua/Limits.h"
#include "opcua/PasswordChecks.h"
#include "opcua/RefusalLines.h"
#include "opcua/Session.h"
#include "opcua/Structures.h"
#include "opcua/TcpServer.h"
#include "opcua/Toolkit.h"
#include "opcua/UserStore.h"

namespace opcua {

// The host of an opc.tcp URL as written (an IPv6 address in its brackets);
// empty when the URL is not opc.tcp, is malformed, has user information, or
// its host is not a host name (RFC 1123 labels), an IPv4 address or an IPv6
// address.
std::string EndpointUrlHost(std::string_view url);

class Server {
 public:
  static Server& Instance();
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Items; any thread, serving or not.
  OpcItemHandle CreateItem(const char* itemId, const VARIANT& value, uint16_t quality, bool writable,
                           std::shared_ptr<const std::atomic<int64_t>> confirmed = nullptr,
                           const FILETIME* sourceTime = nullptr, const ItemOwner* owner = nullptr);
  bool SetItemDataType(OpcItemHandle handle, VARTYPE type);
  bool RemoveItem(OpcItemHandle handle);
  bool SetItemProperty(OpcItemHandle handle, uint32_t propertyId, const char* name, const VARIANT& value);
  bool UpdateItem(OpcItemHandle handle, const VARIANT& value, uint16_t quality, const FILETIME* timestamp);

  // The program's callbacks.
  std::atomic<UnknownItemProc> unknownItemProc{nullptr};
  std::atomic<WriteNotifyProc> writeProc{nullptr};
  std::atomic<DisconnectProc> disconnectProc{nullptr};
  std::atomic<DeviceReadProc> deviceReadProc{nullptr};
  // Written values reach the write callback in the item's type (else in
  // the client's own type).
  std::atomic<bool> convertWrites{true};

  void SetOptions(const ServerOptions& options);
  ServerOptions Options() const;
  void SetVersion(uint16_t major, uint16_t minor, uint16_t build);
  void SetVendor(const std::string& vendor);

  // Serving.
  bool Start(const std::string& classId, uint32_t rateMs);
  bool Stop();
  bool Serving() const { return m_serving.load(); }
  // Why the server offers no endpoint while it serves; "" when it offers
  // one, or does not serve.
  std::string NoEndpointReason() const;
  uint16_t Port() const { return m_port.load(); }
  uint32_t ActivatedSessionCount();
  std::vector<SessionInfo> SessionSnapshot();
  void DisconnectClients();
  // How long a new session is spared when a full table makes room
  // (limits::kYoungSessionGraceMs), for the sessions created from now on;
  // tests shorten or lengthen it.
  void SetYoungSessionGrace(std::chrono::milliseconds grace);
  // The clock the minutes of the refusal lines (RefusalLines) run on: the
  // steady clock, unless a test steps one of its own (null: the steady
  // clock again).
  using RefusalClock = std::function<std::chrono::steady_clock::time_point()>;
  void SetRefusalClock(RefusalClock clock);
  // Runs on a password check's thread before each password check of an
  // ActivateSession, with the peer's address (AddressText), outside the lock
  // (none by default); tests hold a check there.
  using PasswordCheckHook = std::function<void(const std::string& address)>;
  void SetBeforePasswordCheck(PasswordCheckHook hook);
  // The threads that check passwords while serving, and the checks queued
  // for them (0 when not serving).
  size_t PasswordCheckThreads();
  size_t PasswordChecksWaiting();

  // For the services; the caller holds Mutex() where it says so.
  std::mutex& Mutex() { return m_mutex; }
  AddressSpace& Space() { return m_space; }
  uint32_t RateMs() const { return m_rateMs; }
  // Every endpoint offered: None, then each policy in Sign and
  // SignAndEncrypt, as "OPC UA Security Policies" says. Their
  // URLs (and the discovery URL of the application) name the host of the URL
  // the client says it used, with this server's port; the machine's host
  // name where that URL names none that can be used (see EndpointUrlHost).
  std::vector<EndpointDescription> Endpoints(const std::string& clientUrl) const;
  ApplicationDescription Application(const std::string& clientUrl) const;
  // Security, fixed while serving (null config: None only).
  const std::shared_ptr<const ChannelSecurityConfig>& Security() const { return m_security; }
  // Whether the endpoint without security is offered ("OPC UA Security
  // Policies"); fixed while serving.
  bool OffersNone() const { return m_offerNone; }
  Role AnonymousRole() const { return m_anonymousRole; }
  const UserStore* Users() const { return m_users.get(); }
  Session* FindSession(const NodeId& authenticationToken);          // locked
  // Locked. A full table makes room as limits::kMaxSessions says (the
  // closed session's last answers go to out); null when it cannot.
  Session* AddSession(std::unique_ptr<Session> session, std::vector<Outgoing>& out);
  const PasswordCheckHook& BeforePasswordCheck() const { return m_beforePasswordCheck; }  // locked
  // Queues a password check of a request from address (locked); its
  // ticket, none when not serving. The session checked for keeps the ticket
  // (Session::BeginActivation): closing the session drops the check.
  PasswordChecks::Ticket PostPasswordCheck(const PeerAddress& address, std::function<void()> check);
  // Which refused activations get a line of their own (any thread).
  RefusalLines& Refusals() { return m_refusals; }
  void CloseSession(Session* session, std::vector<Outgoing>& out);  // locked
  // Closes the sessions of the connections whose certificates were revoked,
  // and any other of those certificates (not locked; network thread); how
  // many of each connection's own, in the order given.
  std::vector<size_t> CloseRevokedSessions(const std::vector<std::shared_ptr<Connection>>& connections);
  void SessionsChanged();                                           // locked
  uint32_t NextSubscriptionId() { return m_nextSubscriptionId++; }  // locked
  uint32_t NextSessionNumber() { return m_nextSessionNumber++; }    // locked
  void WakePublisher();                                             // locked
  // Runs job on the session's callback thread (locked).
  void PostToSession(Session& session, std::function<void()> job);
  // Tells the program of a request for an item that does not exist
  // (locked); only an operator's request reaches the program.
  void ReportUnknownItem(Session& session, const std::string& itemId);
  // True while callbacks may still be made.
  bool CallbacksAllowed() const { return m_serving.load(); }

 private:
  void PublisherLoop();
  // Closes a session as limits::kMaxSessions says, young ones judged at
  // now; false when none may be closed.
  bool MakeRoomForSession(std::chrono::steady_clock::time_point now, std::vector<Outgoing>& out);
  std::chrono::steady_clock::time_point RefusalTime();  // locked

  mutable std::mutex m_mutex;
  AddressSpace m_space;
  std::unordered_map<NodeId, std::unique_ptr<Session>, NodeIdHash> m_sessions;
  std::vector<std::unique_ptr<JobThread>> m_retiredWorkers;
  uint32_t m_notifiedCount = 0;
  uint32_t m_nextSubscriptionId = 1;
  uint32_t m_nextSessionNumber = 1;
  std::chrono::milliseconds m_youngSessionGrace{limits::kYoungSessionGraceMs};
  PasswordCheckHook m_beforePasswordCheck;
  std::unique_ptr<PasswordChecks> m_checks;  // while serving
  RefusalLines m_refusals;
  RefusalClock m_refusalClock;  // locked; null: the steady clock

  // Identity, set before serving.
  ServerOptions m_options;
  std::string m_hostName;  // of the endpoint URLs, unless the client names another host
  uint16_t m_endpointPort = 0;
  uint32_t m_rateMs = 100;
  std::shared_ptr<const ChannelSecurityConfig> m_security;
  std::unique_ptr<UserStore> m_users;
  Role m_anonymousRole = Role::Observer;
  bool m_offerNone = true;
  std::string m_noEndpointReason;

  std::mutex m_lifecycle;  // Start and Stop
  std::atomic<bool> m_serving{false};
  std::atomic<uint16_t> m_port{0};
  std::unique_ptr<TcpServer> m_tcp;
  std::unique_ptr<JobThread> m_events;
  std::shared_ptr<DomainNameLookup> m_domainNames;  // of the start, for the store's log line
  std::thread m_publisher;
  std::condition_variable m_publisherWake;
  bool m_publisherStop = false;
  bool m_publisherKick = false;
};

}  // namespace opcua
