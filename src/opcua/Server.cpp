/*
 * Runs the process-wide OPC UA server. Start builds a security configuration from the certificate
 * store and the chosen policies, then starts a TCP listener whose requests go to DispatchRequest,
 * plus a publisher thread; Stop undoes this and closes every session. m_mutex guards the address
 * space, options, identity and session table, and m_lifecycle keeps Start, Stop and
 * DisconnectClients apart, always taken before m_mutex. CloseSession, AddSession and
 * SessionsChanged take no lock and are called here with m_mutex held. EndpointUrlHost checks the
 * host a client's URL names so that discovery URLs can repeat it.
 */
#include "opcua/Server.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "opcua/Limits.h"
#include "opcua/SecureChannel.h"
#include "opcua/SecureFile.h"
#include "opcua/SecurityPolicy.h"
#include "opcua/Services.h"
#include "opcua/StatusCodes.h"
#include "opcua/UaLog.h"
#include "opcua/ValueConvert.h"
#include "platform/HomeFolder.h"
#include "platform/HostIdentity.h"
#include "platform/TimeUtil.h"

namespace opcua {

namespace {

// The host's full domain name as the resolver knows it (none when it knows
// only the host name).
std::vector<std::string> HostDomainNames(const std::string& hostName) {
  // AI_CANONNAME asks the resolver for the canonical name. It is returned only when it differs
  // from the plain host name.
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // Resolver failure yields no names rather than an error.
  if (::getaddrinfo(hostName.c_str(), nullptr, &hints, &found) != 0) return {};
  std::vector<std::string> out;
  if (found && found->ai_canonname && hostName != found->ai_canonname) out.emplace_back(found->ai_canonname);
  ::freeaddrinfo(found);
  return out;
}

bool IsHostNameLabel(std::string_view label) {
  constexpr size_t kMaxLabel = 63;
  // A label has 1 to 63 characters and neither starts nor ends with a hyphen. So "a..b" and a
  // trailing dot fail on the empty label.
  if (label.empty() || label.size() > kMaxLabel || label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// A host name of RFC 1123 labels, or an IPv4 address in dotted decimal (a
// name of digits and dots that is no address is refused).
bool IsHostName(std::string_view host) {
  constexpr size_t kMaxHostName = 253;
  if (host.empty() || host.size() > kMaxHostName) return false;
  bool numeric = true;
  for (size_t start = 0;;) {
    size_t dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!IsHostNameLabel(label)) return false;
    numeric = numeric && label.find_first_not_of("0123456789") == std::string_view::npos;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (!numeric) return true;
  in_addr address{};
  return ::inet_pton(AF_INET, std::string(host).c_str(), &address) == 1;
}

bool IsPort(std::string_view text) {
  // At most five digits, so stoul cannot overflow. "65536" is refused and "04840" accepted.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  return std::stoul(std::string(text)) <= 65535;
}

// Example: "Plant.Line1.Temp" gives "Plant.Line1". An id without a dot gives an empty path.
std::string ItemPath(const std::string& itemId) {
  size_t dot = itemId.rfind('.');
  return dot == std::string::npos ? std::string() : itemId.substr(0, dot);
}

}  // namespace

std::string EndpointUrlHost(std::string_view url) {
  constexpr std::string_view kScheme = "opc.tcp://";
  if (url.size() > kMaxEndpointUrlLength || url.size() < kScheme.size()) return {};
  for (size_t i = 0; i < kScheme.size(); ++i) {
    // The scheme is compared case-insensitively against the lowercase kScheme.
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return {};
  }
  std::string_view authority = url.substr(kScheme.size());
  // Path, query and fragment are dropped; only host and port remain.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // An IPv6 address is the one host that holds colons: it comes in brackets.
  size_t hostEnd = 0;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return {};
    in6_addr address{};
    // The text between the brackets must be an IPv6 address, so "[]" fails.
    if (::inet_pton(AF_INET6, std::string(authority.substr(1, close - 1)).c_str(), &address) != 1) return {};
    hostEnd = close + 1;
  } else {
    // std::min turns a missing colon (npos) into the whole authority.
    hostEnd = std::min(authority.find(':'), authority.size());
    if (!IsHostName(authority.substr(0, hostEnd))) return {};
  }
  std::string_view rest = authority.substr(hostEnd);
  // Anything after the host must be ":" plus a valid port.
  if (!rest.empty() && (rest.front() != ':' || !IsPort(rest.substr(1)))) return {};
  return std::string(authority.substr(0, hostEnd));
}

// A function-local static, so it is built once, on first use.
Server& Server::Instance() {
  static Server server;
  return server;
}

Server::Server() = default;

// Stop returns false without doing anything when the server is not serving.
Server::~Server() { Stop(); }

OpcItemHandle Server::CreateItem(const char* itemId, const VARIANT& value, uint16_t quality, bool writable,
                                 std::shared_ptr<const std::atomic<int64_t>> confirmed, const FILETIME* sourceTime,
                                 const ItemOwner* owner) {
  // A null id yields handle 0.
  if (!itemId) return 0;
  std::string id = ToUtf8(itemId);
  // The timestamp is converted before the lock is taken; without one, a null pointer is passed,
  // not the 0.
  const DateTime made = sourceTime ? static_cast<DateTime>(platform::FileTimeToTicks(*sourceTime)) : 0;
  ItemOwner itemOwner;
  if (owner) itemOwner = ItemOwner{owner->writerId, ToUtf8(owner->deviceName.c_str())};
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_space.CreateItem(id, value, quality, writable, std::move(confirmed), sourceTime ? &made : nullptr,
                            std::move(itemOwner));
}

bool Server::SetItemDataType(OpcItemHandle handle, VARTYPE type) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_space.SetItemDataType(handle, type);
}

bool Server::RemoveItem(OpcItemHandle handle) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_space.RemoveItem(handle);
}

bool Server::SetItemProperty(OpcItemHandle handle, uint32_t propertyId, const char* name, const VARIANT& value) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_space.SetProperty(handle, propertyId, name, value);
}

bool Server::UpdateItem(OpcItemHandle handle, const VARIANT& value, uint16_t quality, const FILETIME* timestamp) {
  const DateTime sourceTime = timestamp ? static_cast<DateTime>(platform::FileTimeToTicks(*timestamp)) : 0;
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_space.UpdateItem(handle, value, quality, timestamp ? &sourceTime : nullptr);
}

void Server::SetOptions(const ServerOptions& options) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_options = options;
}

ServerOptions Server::Options() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_options;
}

void Server::SetVersion(uint16_t major, uint16_t minor, uint16_t build) {
  std::lock_guard<std::mutex> lock(m_mutex);
  ServerIdentity& identity = m_space.Identity();
  // Example: (2, 5, 117) gives softwareVersion "2.5.117" and buildNumber "117".
  identity.softwareVersion = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build);
  identity.buildNumber = std::to_string(build);
}

void Server::SetVendor(const std::string& vendor) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_space.Identity().manufacturer = ToUtf8(vendor.c_str());
}

// Returns false if the server is already serving. m_lifecycle is held for the whole start, so Stop
// cannot run halfway through it.
bool Server::Start(const std::string& classId, uint32_t rateMs) {
  std::lock_guard<std::mutex> lifecycle(m_lifecycle);
  if (m_serving) return false;
  ServerOptions options;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A classId set through SetOptions wins over the argument.
    if (m_options.classId.empty()) m_options.classId = classId;
    options = m_options;
    // A rate of 0 becomes 1 ms.
    m_rateMs = std::max<uint32_t>(rateMs, 1);
    std::string host = platform::HostName();
    ServerIdentity& identity = m_space.Identity();
    // Example: host "plc7" and application "Gateway" give "urn:plc7:Gateway"; a certificate's URI
    // replaces it below.
    identity.applicationUri = "urn:" + host + ":" + options.applicationName;
    identity.productUri = "urn:" + options.applicationName;
    identity.productName = options.applicationName;
    identity.startTime = Now();
    identity.state = ServerState::Running;
    identity.minSamplingInterval = m_rateMs;
    m_publisherStop = false;
    m_publisherKick = false;
    // Each start gets a fresh event thread and password-check pool; Stop swaps both out and
    // destroys them.
    m_events = std::make_unique<JobThread>();
    m_checks = std::make_unique<PasswordChecks>(PasswordChecks::DefaultThreads());
    m_refusals.TakeAll(RefusalTime());  // a minute of its own (the stop wrote the last)
  }

  // Security: the certificate store and the users of the home folder.
  SetSecurityLogSink([](const std::string& line) { LogLine(line); });
  std::string home = options.homeFolder.empty() ? platform::HomeFolder() : options.homeFolder;
  auto store = std::make_shared<CertificateStore>(CertificateStore::PkiFolder(home));
  const std::string host = platform::HostName();
  auto lookup = options.domainNameLookup ? options.domainNameLookup : HostDomainNames;
  // Only a log line of the store waits for the full domain names, not the
  // start; once stopped, their answer is dropped (Stop does not wait for it).
  m_domainNames = std::make_shared<DomainNameLookup>([lookup, host] { return lookup(host); });
  OwnCertificateRequest own{m_space.Identity().applicationUri, options.applicationName, host, platform::HostAddresses(),
                            m_domainNames};
  std::string storeError;
  std::shared_ptr<ChannelSecurityConfig> security;
  std::vector<std::string> choiceLines;
  // The choice is parsed before the store opens, so its log lines come first.
  PolicyChoice choice = ChooseSecurityPolicies(options.securityPolicies, choiceLines);
  for (const std::string& line : choiceLines) LogLine(line);
  // The certificate serves None too: passwords travel encrypted with it.
  if (store->Open(own, storeError)) {
    security = std::make_shared<ChannelSecurityConfig>();
    security->own = store->Own();
    security->ownKey = store->OwnKey();
    security->store = store;
    security->policies = choice.secured;
    int reject = options.rejectUnknownRevocation;
    // Any value other than 0 or 1 becomes 1; 2, for example, is logged and treated as 1.
    if (reject != 0 && reject != 1) {
      LogLine("Reject Unknown Revocation " + std::to_string(reject) + " is not 0 or 1; 1 (refused) is used");
      reject = 1;
    }
    store->SetRejectUnknownRevocation(reject == 1);
  } else {
    LogLine("secured endpoints not offered: " + storeError);
  }
  std::string noEndpoint;
  // The listener still starts; NoEndpointReason reports this text so the state can be shown.
  if (!security && !choice.none) {
    noEndpoint =
        "\"OPC UA Security Policies\" leaves None out, and the secured endpoints need the certificate store (" +
        storeError + ")";
    LogLine("no endpoint offered, no client can connect: " + noEndpoint);
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // An administrator's certificate may name another application URI (the
    // store logs it): the endpoints name the certificate's, as clients
    // compare the two.
    if (security) m_space.Identity().applicationUri = store->ApplicationUri();
    m_security = security;
    m_offerNone = choice.none;
    m_noEndpointReason = noEndpoint;
    m_users = std::make_unique<UserStore>(UserStore::PathIn(home));
    int anonymous = options.anonymousAccess;
    // Out-of-range values fall back to 1, and the value is then cast straight to Role.
    if (anonymous < 0 || anonymous > 2) {
      LogLine("Anonymous Access " + std::to_string(anonymous) + " is not 0, 1 or 2; 1 (observer) is used");
      anonymous = 1;
    }
    m_anonymousRole = static_cast<Role>(anonymous);
  }

  // Set before Listen; the failure path below clears it again.
  m_serving = true;
  TransportLimits transport;
  transport.security = security;
  // Lower bounds: 2 seconds of peer silence and a 10 ms revocation check period.
  transport.deadPeerSeconds = std::max<uint32_t>(options.deadPeerSeconds, 2);
  transport.revocationCheckMs = std::max<uint32_t>(options.revocationCheckMs, 10);
  transport.revocationClock = options.revocationClock;
  auto tcp = std::make_unique<TcpServer>(
      transport, [this](const std::shared_ptr<Connection>& connection, uint32_t requestId, std::string&& message) {
        DispatchRequest(*this, connection, requestId, std::move(message));
      });
  tcp->SetRevokedHandler([this](const std::vector<std::shared_ptr<Connection>>& connections) {
    // Returns, per connection, how many of its sessions were closed.
    return CloseRevokedSessions(connections);
  });
  std::string error;
  // If Listen fails, Start undoes its own setup; the event thread and check pool are moved out
  // under the lock and destroyed at return, outside it.
  if (!tcp->Listen(options.bindAddress, options.port, error)) {
    LogLine("server not started: " + error);
    m_serving = false;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_noEndpointReason.clear();
    }
    m_domainNames->Abandon();
    m_domainNames.reset();
    std::unique_ptr<JobThread> events;
    std::unique_ptr<PasswordChecks> checks;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      events.swap(m_events);
      checks.swap(m_checks);
    }
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Application reads these to build discovery URLs.
    m_hostName = platform::HostName();
    m_endpointPort = tcp->Port();
  }
  m_port = tcp->Port();
  // m_tcp is set before the publisher thread starts and before the listener starts serving.
  m_tcp = std::move(tcp);
  m_publisher = std::thread([this] { PublisherLoop(); });
  m_tcp->Start();
  return true;
}

bool Server::Stop() {
  std::lock_guard<std::mutex> lifecycle(m_lifecycle);
  if (!m_serving) return false;
  // Clearing m_serving first makes SessionsChanged post nothing during the teardown below.
  m_serving = false;  // no callback starts from now on
  m_domainNames->Abandon();
  m_domainNames.reset();
  // Stopping the network first means no new request arrives while sessions are closed.
  m_tcp->Stop();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Set under m_mutex so the publisher's wait predicate sees it.
    m_publisherStop = true;
    m_publisherWake.notify_all();
  }
  // Join before closing sessions, so the publisher no longer touches the session table.
  m_publisher.join();

  std::vector<std::unique_ptr<JobThread>> workers;
  std::unique_ptr<JobThread> events;
  std::unique_ptr<PasswordChecks> checks;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Outgoing> unsent;
    while (!m_sessions.empty()) CloseSession(m_sessions.begin()->second.get(), unsent);
    workers.swap(m_retiredWorkers);
    events.swap(m_events);
    checks.swap(m_checks);
    m_space.Identity().state = ServerState::Shutdown;
    // A reset count lets the next Start notify again from zero sessions.
    m_notifiedCount = 0;
    m_noEndpointReason.clear();
  }
  // Callbacks and password checks in progress finish before Stop returns
  // (a check's answer finds its session closed); queued ones are dropped.
  checks.reset();
  for (auto& worker : workers) worker->Stop(false);
  workers.clear();
  events.reset();
  // What was counted instead of logged since the last line.
  std::chrono::steady_clock::time_point now;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Read under m_mutex, where SetRefusalClock writes the clock.
    now = RefusalTime();
  }
  if (std::string line = m_refusals.TakeAll(now); !line.empty()) LogLine(line);
  m_tcp.reset();
  // m_port is cleared only after m_tcp has been destroyed.
  m_port = 0;
  return true;
}

std::string Server::NoEndpointReason() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_noEndpointReason;
}

uint32_t Server::ActivatedSessionCount() {
  std::lock_guard<std::mutex> lock(m_mutex);
  uint32_t count = 0;
  // Counts only activated sessions.
  for (auto& [token, session] : m_sessions) count += session->activated ? 1 : 0;
  return count;
}

std::vector<SessionInfo> Server::SessionSnapshot() {
  std::vector<std::pair<Session::Clock::time_point, SessionInfo>> sessions;
  const DateTime wallNow = Now();
  const auto now = Session::Clock::now();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& [token, session] : m_sessions) {
      SessionInfo info;
      auto connection = session->channel.lock();
      // Once the connection is gone, the address stored on the channel is shown instead.
      info.peer = connection ? connection->Peer() : AddressText(session->channel.Address());
      info.activated = session->activated;
      // User, role and security details are reported only after activation.
      if (session->activated) {
        info.user = session->userName;
        info.role = RoleName(session->role);
        info.securityPolicy = session->securityPolicy;
        info.securityMode = session->securityMode;
      }
      const auto age = std::chrono::duration_cast<std::chrono::microseconds>(now - session->Created());
      // The steady-clock age is turned into wall time in 100-ns ticks: a session 2 s old gives
      // 2,000,000 µs × 10 = 20,000,000 ticks before wallNow.
      info.created = wallNow - static_cast<DateTime>(age.count()) * 10;
      sessions.emplace_back(session->Created(), std::move(info));
    }
  }
  // Oldest session first.
  std::sort(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<SessionInfo> out;
  out.reserve(sessions.size());
  for (auto& entry : sessions) out.push_back(std::move(entry.second));
  return out;
}

void Server::DisconnectClients() {
  {
    std::lock_guard<std::mutex> lifecycle(m_lifecycle);
    // Does nothing when not serving. Locks m_lifecycle, then m_mutex, as Start and Stop do.
    if (!m_serving) return;
    std::vector<Outgoing> unsent;
    std::lock_guard<std::mutex> lock(m_mutex);
    while (!m_sessions.empty()) CloseSession(m_sessions.begin()->second.get(), unsent);
    SessionsChanged();
    // Unlike Stop, the server keeps listening and clients may reconnect.
    m_tcp->CloseAll();
  }
}

std::vector<EndpointDescription> Server::Endpoints(const std::string& clientUrl) const {
  std::vector<EndpointDescription> out;
  ApplicationDescription application = Application(clientUrl);
  // For each endpoint, a user token policy is added for anonymous access unless that role is None,
  // and one for user names whenever a certificate exists.
  auto make = [&](const SecurityPolicy* policy, MessageSecurityMode mode, uint8_t level) {
    EndpointDescription e;
    // Application pushes exactly one discovery URL, so front() is that URL.
    e.endpointUrl = application.discoveryUrls.front();
    e.server = application;
    if (m_security) e.serverCertificate.data = m_security->own.Der();
    e.securityMode = mode;
    e.securityPolicyUri = policy ? policy->uri : kSecurityPolicyNone;
    if (m_anonymousRole != Role::None) {
      UserTokenPolicy anonymous;
      anonymous.policyId = "anonymous";
      anonymous.tokenType = UserTokenType::Anonymous;
      e.userIdentityTokens.push_back(anonymous);
    }
    if (m_security) {
      // Passwords travel encrypted with the server's certificate, on the
      // None endpoint too.
      UserTokenPolicy user;
      user.policyId = "username";
      user.tokenType = UserTokenType::UserName;
      // On the None endpoint the password is encrypted under Basic256Sha256.
      user.securityPolicyUri = policy ? policy->uri : kSecurityPolicyBasic256Sha256;
      e.userIdentityTokens.push_back(user);
    }
    e.transportProfileUri = kTransportProfileBinary;
    e.securityLevel = level;
    out.push_back(std::move(e));
  };
  // The None endpoint comes first, at level 0; each secured policy then gives Sign and
  // SignAndEncrypt, e.g. Basic256Sha256 at levels 20 and 25.
  if (m_offerNone) make(nullptr, MessageSecurityMode::None, 0);
  if (m_security) {
    for (const SecurityPolicy* policy : m_security->policies) {
      make(policy, MessageSecurityMode::Sign, policy->securityLevel);
      make(policy, MessageSecurityMode::SignAndEncrypt, static_cast<uint8_t>(policy->securityLevel + 5));
    }
  }
  return out;
}

ApplicationDescription Server::Application(const std::string& clientUrl) const {
  const ServerIdentity& identity = m_space.Identity();
  ApplicationDescription a;
  a.applicationUri = identity.applicationUri;
  a.productUri = identity.productUri;
  a.applicationName = LocalizedText{"", identity.productName};
  a.applicationType = ApplicationType::Server;
  std::string host = EndpointUrlHost(clientUrl);
  a.discoveryUrls.push_back("opc.tcp://" + (host.empty() ? m_hostName : host) + ":" + std::to_string(m_endpointPort));
  return a;
}

Session* Server::FindSession(const NodeId& authenticationToken) {
  // Returns null for an unknown token.
  auto it = m_sessions.find(authenticationToken);
  return it == m_sessions.end() ? nullptr : it->second.get();
}

Session* Server::AddSession(std::unique_ptr<Session> session, std::vector<Outgoing>& out) {
  // At the cap, when no session can be closed, the new session is destroyed with its unique_ptr
  // and null is returned.
  if (m_sessions.size() >= limits::kMaxSessions && !MakeRoomForSession(session->Created(), out)) return nullptr;
  // Until youngUntil, a never-activated session is not picked as the oldest to close.
  session->youngUntil = session->Created() + m_youngSessionGrace;
  Session* raw = session.get();
  m_sessions.emplace(raw->AuthenticationToken(), std::move(session));
  return raw;
}

bool Server::MakeRoomForSession(std::chrono::steady_clock::time_point now, std::vector<Outgoing>& out) {
  // A session whose ActivateSession is being handled is never closed.
  std::vector<Session*> waiting;  // never activated
  // ClosedSince of max means the connection is still open, so such sessions are never picked.
  Session* left = nullptr;        // activated, the longest without its connection
  for (auto& [token, session] : m_sessions) {
    if (session->Activating()) continue;
    if (!session->activated) {
      waiting.push_back(session.get());
    } else if (session->channel.ClosedSince() != std::chrono::steady_clock::time_point::max() &&
               (!left || session->channel.ClosedSince() < left->channel.ClosedSince())) {
      left = session.get();
    }
  }
  auto older = [](const Session* a, const Session* b) { return a->Created() < b->Created(); };
  size_t held = 0;
  const auto* busiest = FirstOfBusiestAddress(
      waiting, [](const Session* s) -> const PeerAddress& { return s->channel.Address(); }, older, held);
  // First choice: a peer address holding more than one never-activated session.
  Session* closed = held > 1 ? *busiest : nullptr;
  if (!closed) {
    for (Session* session : waiting) {
      // Second choice: the oldest never-activated session past its grace period.
      if (session->youngUntil <= now && (!closed || older(session, closed))) closed = session;
    }
  }
  if (!closed) closed = left;
  if (!closed) return false;
  const bool activated = closed->activated;
  CloseSession(closed, out);
  // Only closing an activated session changes the count that SessionsChanged reports.
  if (activated) SessionsChanged();
  // CreateSession runs on the network thread, which m_tcp outlives.
  if (m_tcp) m_tcp->CountSessionMadeRoom(activated);
  return true;
}

void Server::SetYoungSessionGrace(std::chrono::milliseconds grace) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_youngSessionGrace = grace;
}

void Server::SetRefusalClock(RefusalClock clock) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_refusalClock = std::move(clock);
}

std::chrono::steady_clock::time_point Server::RefusalTime() {
  // A clock set through SetRefusalClock replaces the steady clock.
  return m_refusalClock ? m_refusalClock() : std::chrono::steady_clock::now();
}

void Server::SetBeforePasswordCheck(PasswordCheckHook hook) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_beforePasswordCheck = std::move(hook);
}

size_t Server::PasswordCheckThreads() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_checks ? m_checks->Threads() : 0;
}

size_t Server::PasswordChecksWaiting() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_checks ? m_checks->Waiting() : 0;
}

PasswordChecks::Ticket Server::PostPasswordCheck(const PeerAddress& address, std::function<void()> check) {
  // Before Start, or after Stop, there is no pool, and an empty ticket is returned.
  if (!m_checks) return {};
  return m_checks->Post(address, std::move(check));
}

// Replies produced by closing the session go into out, for the caller to send or drop.
void Server::CloseSession(Session* session, std::vector<Outgoing>& out) {
  session->DropActivation(out);
  session->FailPendingPublishes(status::BadSessionClosed, out);
  session->RemoveAllSubscriptions();
  if (auto worker = session->TakeWorker()) {
    // The retired worker is kept in m_retiredWorkers until the publisher reaps it as finished, or
    // until Stop.
    worker->Stop(true);  // let it finish what the session asked for
    m_retiredWorkers.push_back(std::move(worker));
  }
  // Copied first: erase destroys the Session, so the key must not refer into it.
  NodeId token = session->AuthenticationToken();
  m_sessions.erase(token);
}

// Sessions bound to a revoked connection are counted under that connection's index. Sessions
// elsewhere that carry a revoked client certificate are closed without being counted. Example: two
// sessions on B, plus one elsewhere with A's certificate, give {0, 2} for [A, B], and three
// sessions closed.
std::vector<size_t> Server::CloseRevokedSessions(const std::vector<std::shared_ptr<Connection>>& connections) {
  std::vector<Outgoing> out;
  std::vector<size_t> closed(connections.size(), 0);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> certificates;
    for (const auto& connection : connections) {
      const std::string& der = connection->Channel().ClientCertificate().Der();
      if (!der.empty()) certificates.push_back(der);
    }
    std::vector<Session*> doomed;
    for (auto& [token, session] : m_sessions) {
      const std::shared_ptr<Connection> bound = session->channel.lock();
      const auto own = bound ? std::find(connections.begin(), connections.end(), bound) : connections.end();
      if (own != connections.end()) {
        ++closed[static_cast<size_t>(own - connections.begin())];
        doomed.push_back(session.get());
      } else if (!session->clientCertificate.empty() && std::find(certificates.begin(), certificates.end(),
                                                                  session->clientCertificate) != certificates.end()) {
        doomed.push_back(session.get());
      }
    }
    for (Session* session : doomed) CloseSession(session, out);
    if (!doomed.empty()) SessionsChanged();
  }
  // The revoked connections had their Error, after which their channels
  // send nothing: what their sessions held goes unanswered.
  SendAll(out);
  return closed;
}

void Server::SessionsChanged() {
  // Example: when the activated count drops from 3 to 2, the callback receives 2 once; a repeat
  // with 2 posts nothing.
  uint32_t count = 0;
  for (auto& [token, session] : m_sessions) count += session->activated ? 1 : 0;
  if (count == m_notifiedCount) return;
  m_notifiedCount = count;
  if (m_events && m_serving) {
    // The callback runs on the event thread, not under m_mutex.
    m_events->Post([this, count] {
      DisconnectProc proc = disconnectProc.load();
      if (proc && CallbacksAllowed()) proc(count);
    });
  }
}

void Server::WakePublisher() {
  // The kick makes the wait predicate true, so the loop runs a cycle at once instead of waiting up
  // to a second.
  m_publisherKick = true;
  m_publisherWake.notify_all();
}

void Server::PostToSession(Session& session, std::function<void()> job) { session.Worker().Post(std::move(job)); }

void Server::ReportUnknownItem(Session& session, const std::string& itemId) {
  if (!unknownItemProc.load()) return;
  if (session.role != Role::Operator) {
    // Unknown item ids carry the data-logging commands: an operator's right.
    LogLine("request for unknown item \"" + itemId.substr(0, 256) + "\" by " + session.UserText() + " (" +
            RoleName(session.role) + ") not passed on: operators only");
    return;
  }
  PostToSession(session, [this, itemId] {
    UnknownItemProc proc = unknownItemProc.load();
    // The path is the id up to its last dot.
    if (proc && CallbacksAllowed()) proc(ItemPath(itemId).c_str(), itemId.c_str());
  });
}

void Server::PublisherLoop() {
  std::unique_lock<std::mutex> lock(m_mutex);
  // m_mutex is held for each cycle, and released only while sending and while waiting.
  while (!m_publisherStop) {
    auto now = std::chrono::steady_clock::now();
    std::vector<Outgoing> out;
    std::vector<Session*> expired;
    // The publisher wakes at least once a second, or sooner if a session's NextWakeup is earlier.
    auto next = now + std::chrono::seconds(1);
    for (auto& [token, session] : m_sessions) {
      session->RunCycles(now, m_space, out);
      if (session->TimedOut(now)) {
        LogLine("session \"" + session->Name() + "\" timed out");
        expired.push_back(session.get());
      } else if (!session->activated && !session->ChannelOpen()) {
        // A client whose activation failed and that went away: its session
        // would otherwise hold a place until its time-out.
        expired.push_back(session.get());
      }
    }
    if (!expired.empty()) {
      for (Session* session : expired) CloseSession(session, out);
      SessionsChanged();
    }
    for (auto& [token, session] : m_sessions) next = std::min(next, session->NextWakeup());
    if (std::string line = m_refusals.TakeDue(RefusalTime()); !line.empty()) LogLine(line);
    std::vector<std::unique_ptr<JobThread>> finished;
    // Finished workers are moved out here and destroyed once the lock is released.
    for (auto it = m_retiredWorkers.begin(); it != m_retiredWorkers.end();) {
      if ((*it)->Finished()) {
        finished.push_back(std::move(*it));
        it = m_retiredWorkers.erase(it);
      } else {
        ++it;
      }
    }
    lock.unlock();
    SendAll(out);
    finished.clear();  // their threads have ended: joining is immediate
    lock.lock();
    m_publisherWake.wait_until(lock, next, [this] { return m_publisherStop || m_publisherKick; });
    // Cleared after waking, so one kick causes only one early cycle.
    m_publisherKick = false;
  }
}

}  // namespace opcua
