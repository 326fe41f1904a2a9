#include "pubsub/BrokerSession.h"

#include <errno.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "pubsub/Settings.h"

namespace pubsub {

// Everything of the session lives in its Impl, helpers too: the pubsub
// sources are compiled together in batches.
struct BrokerSession::Impl {
  using Clock = std::chrono::steady_clock;
  using milliseconds = std::chrono::milliseconds;

  // libmosquitto refuses a keep-alive of 1 to 4 s.
  static constexpr int kMinKeepAliveSeconds = 5;
  // The loop wakes at least this often while connected, for libmosquitto's
  // keep-alive (it counts whole seconds).
  static constexpr milliseconds kHousekeeping{1000};
  // While a TLS connection is being made the loop wakes this often to drive
  // the handshake: libmosquitto's wish to write is not reliable until it ends.
  static constexpr milliseconds kHandshakeStep{50};
  // How long the clean end (the DISCONNECT after the last messages) may take
  // to go out once the grace is over.
  static constexpr milliseconds kDisconnectFlush{1000};
  // MOSQ_LOG_ERR lines kept of one attempt, for the reason of a TLS failure.
  static constexpr size_t kErrorLinesKept = 8;
  // Where Debian keeps the system's authorities, for libmosquitto, which
  // wants a CA file or folder beside a client certificate.
  static constexpr const char* kSystemCaFolder = "/etc/ssl/certs";

  static constexpr const char* kClosedByBroker = "the broker closed the connection";
  static constexpr const char* kContentType = "application/json";
  static constexpr const char* kMessageTypeProperty = "UAMessageType";
  static constexpr const char* kStatusMessageType = "ua-status";

  // The names of the MQTT 5 reason codes of a refusal (CONNACK, PUBACK,
  // DISCONNECT), as the log says them.
  struct ReasonName {
    int code;
    const char* name;
  };
  static constexpr ReasonName kMqtt5Reasons[] = {
      {0x80, "unspecified error"},
      {0x81, "malformed packet"},
      {0x82, "protocol error"},
      {0x83, "implementation specific error"},
      {0x84, "unsupported protocol version"},
      {0x85, "client identifier not valid"},
      {0x86, "bad user name or password"},
      {0x87, "not authorised"},
      {0x88, "server unavailable"},
      {0x89, "server busy"},
      {0x8A, "banned"},
      {0x8B, "server shutting down"},
      {0x8C, "bad authentication method"},
      {0x8D, "keep alive timeout"},
      {0x8E, "session taken over"},
      {0x8F, "topic filter invalid"},
      {0x90, "topic name invalid"},
      {0x91, "packet identifier in use"},
      {0x92, "packet identifier not found"},
      {0x93, "receive maximum exceeded"},
      {0x94, "topic alias invalid"},
      {0x95, "packet too large"},
      {0x96, "message rate too high"},
      {0x97, "quota exceeded"},
      {0x98, "administrative action"},
      {0x99, "payload format invalid"},
      {0x9A, "retain not supported"},
      {0x9B, "QoS not supported"},
      {0x9C, "use another server"},
      {0x9D, "server moved"},
      {0x9E, "shared subscriptions not supported"},
      {0x9F, "connection rate exceeded"},
      {0xA0, "maximum connect time"},
      {0xA1, "subscription identifiers not supported"},
      {0xA2, "wildcard subscriptions not supported"},
  };
  // The return codes of an MQTT 3.1.1 CONNACK.
  static constexpr ReasonName kMqtt311Refusals[] = {
      {1, "unacceptable protocol version"}, {2, "identifier rejected"}, {3, "server unavailable"},
      {4, "bad user name or password"},     {5, "not authorised"},
  };

  static std::string Hex(int code) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", code & 0xFF);
    return text;
  }

  // The name of a reason code, or "" when it has none.
  static std::string NameOf(int code, bool mqtt5) {
    if (mqtt5) {
      for (const auto& row : kMqtt5Reasons)
        if (row.code == code) return row.name;
    } else {
      for (const auto& row : kMqtt311Refusals)
        if (row.code == code) return row.name;
    }
    return "";
  }

  // "not authorised", "server busy (0x89)": the two a user can fix by himself
  // go without their number.
  static std::string RefusalText(int code, bool mqtt5, const std::string& brokerReason) {
    std::string name = NameOf(code, mqtt5);
    const bool plain = mqtt5 ? (code == 0x86 || code == 0x87) : (code == 4 || code == 5);
    std::string text = name.empty() ? "reason " + Hex(code) : plain ? name : name + " (" + Hex(code) + ")";
    if (!brokerReason.empty()) text += ": " + brokerReason;
    return text;
  }

  // strerror's text as the log's lines go on: "connection refused".
  static std::string LowerFirst(std::string text) {
    if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
        std::islower(static_cast<unsigned char>(text[1])))
      text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
  }
  static std::string ErrnoText(int error) {
    char buffer[256];
    return LowerFirst(::strerror_r(error, buffer, sizeof buffer));
  }

  // 20 ms: "0.02"; 1500 ms: "1.5"; 60000 ms: "60".
  static std::string Seconds(milliseconds duration) {
    const long long ms = std::max<long long>(0, duration.count());
    std::string text = std::to_string(ms / 1000);
    if (ms % 1000 != 0) {
      char fraction[8];
      std::snprintf(fraction, sizeof fraction, "%03lld", ms % 1000);
      std::string digits = fraction;
      digits.erase(digits.find_last_not_of('0') + 1);
      text += "." + digits;
    }
    return text;
  }

  // The last field of an OpenSSL error line ("OpenSSL Error[0]:
  // error:0A000086:SSL routines::certificate verify failed"), or of
  // libmosquitto's own ("Error: Unable to load CA certificates, ...").
  static std::string ErrorReason(const std::string& line) {
    std::string reason = line;
    if (line.rfind("OpenSSL Error", 0) == 0) {
      reason = line.substr(line.rfind(':') + 1);
    } else if (line.rfind("Error: ", 0) == 0) {
      reason = line.substr(7);
    }
    const auto first = reason.find_first_not_of(' ');
    if (first == std::string::npos) return "";
    reason = reason.substr(first);
    while (!reason.empty() && (reason.back() == '.' || reason.back() == ' ' || reason.back() == '\n'))
      reason.pop_back();
    return reason;
  }

  // Holds libmosquitto initialised from the first session of the process to
  // its exit (its count of users is not guarded against threads).
  static void InitialiseLibrary() {
    struct Library {
      Library() { mosquitto_lib_init(); }
      ~Library() { mosquitto_lib_cleanup(); }
    };
    static Library library;
  }

  struct PropertyList {
    mosquitto_property* list = nullptr;
    PropertyList() = default;
    PropertyList(const PropertyList&) = delete;
    PropertyList& operator=(const PropertyList&) = delete;
    ~PropertyList() { mosquitto_property_free_all(&list); }
    // Hands the list to libmosquitto, which frees it.
    mosquitto_property* Release() { return std::exchange(list, nullptr); }
  };

  // Content type and message type of a JSON message (MQTT 5 only).
  static bool AddMessageProperties(PropertyList& properties, const std::string& messageType) {
    if (mosquitto_property_add_string(&properties.list, MQTT_PROP_CONTENT_TYPE, kContentType) != MOSQ_ERR_SUCCESS)
      return false;
    if (messageType.empty()) return true;
    return mosquitto_property_add_string_pair(&properties.list, MQTT_PROP_USER_PROPERTY, kMessageTypeProperty,
                                              messageType.c_str()) == MOSQ_ERR_SUCCESS;
  }

  static std::string ReasonStringOf(const mosquitto_property* properties) {
    char* value = nullptr;
    if (properties == nullptr || !mosquitto_property_read_string(properties, MQTT_PROP_REASON_STRING, &value, false))
      return "";
    std::string text = value != nullptr ? value : "";
    std::free(value);
    return text;
  }

  // What mosquitto_publish_v5 refused to send, as the broker would have
  // refused it.
  static int LocalRefusal(int rc) {
    switch (rc) {
      case MOSQ_ERR_INVAL:
      case MOSQ_ERR_MALFORMED_UTF8:
        return 0x90;
      case MOSQ_ERR_PAYLOAD_SIZE:
      case MOSQ_ERR_OVERSIZE_PACKET:
        return 0x95;
      case MOSQ_ERR_QOS_NOT_SUPPORTED:
        return 0x9B;
      default:
        return 0x80;
    }
  }

  // How one connection attempt, with the connection it made, ended.
  enum class Ending { Stopped, RetryNow, Unreachable, Refused, Lost };
  struct Outcome {
    Ending ending;
    std::string reason;
  };
  struct Ack {
    int mid;
    int reason;
    std::string brokerReason;
  };

  Impl(BrokerOptions options, Events events, LogSink log)
      : options(std::move(options)), events(std::move(events)), log(std::move(log)), url(this->options.address.Url()) {
    connectTimeout = this->options.connectTimeout.count() > 0
                         ? this->options.connectTimeout
                         : milliseconds(1000 * std::max<int>(this->options.keepAliveSeconds, kMinKeepAliveSeconds));
    firstRetry = std::max(this->options.firstRetry, milliseconds(1));
    lastRetry = std::max(this->options.lastRetry, firstRetry);
    retryDelay = firstRetry;
  }

  const BrokerOptions options;
  const Events events;
  const LogSink log;
  const std::string url;
  milliseconds connectTimeout;
  milliseconds firstRetry;
  milliseconds lastRetry;

  // Shared with the callers' threads.
  mutable std::mutex mutex;
  SessionState state = SessionState::Stopped;
  std::string reason;
  int protocolVersion = 0;
  uint64_t acknowledged = 0;
  uint64_t connection = 0;  // the current (or last) connection's number
  bool stopping = false;    // Stop was asked: nothing more is taken
  milliseconds grace{0};
  size_t unacknowledged = 0;    // handed on the current connection, not yet answered
  std::deque<Outgoing> handed;  // handed, not yet given to libmosquitto
  int wakeFd = -1;
  std::thread thread;

  // The session thread's own.
  mosquitto* client = nullptr;
  bool mqtt5 = true;
  milliseconds retryDelay;
  std::string lastFailureLine;
  std::unordered_map<int, int64_t> tokens;  // mid -> token, on this connection
  int operationalMid = -1;
  int disabledMid = -1;
  bool disabledAnswered = false;
  // What libmosquitto's callbacks told during the last loop call.
  bool connackArrived = false;
  int connackCode = 0;
  std::string connackReason;
  bool disconnectArrived = false;
  int disconnectCode = 0;
  std::vector<Ack> acks;
  std::vector<std::string> errorLines;

  void Run();
  Outcome Attempt();
  bool CreateClient(std::string& error);
  void DestroyClient();
  void OnConnected();
  void EndConnection();
  void PublishHanded();
  bool PublishStatus(PubSubState state, int& mid);
  void TakeAcks();
  bool WaitForRetry(milliseconds delay);
  bool StopAsked();
  void Drain();
  void Wake();
  void SetState(SessionState next, const std::string& why);
  void Log(const std::string& line) {
    if (log) log(line);
  }
  std::string FailureText(int rc, int error) const;
  std::string TlsText() const;
  bool StatusEnabled() const { return !options.statusTopic.empty() && options.statusPayload != nullptr; }

  static void OnConnect(mosquitto*, void* self, int rc, int, const mosquitto_property* properties) {
    const int saved = errno;
    auto* impl = static_cast<Impl*>(self);
    impl->connackArrived = true;
    impl->connackCode = rc;
    impl->connackReason = ReasonStringOf(properties);
    errno = saved;
  }
  static void OnPublish(mosquitto*, void* self, int mid, int reason, const mosquitto_property* properties) {
    const int saved = errno;
    static_cast<Impl*>(self)->acks.push_back({mid, reason, reason >= 0x80 ? ReasonStringOf(properties) : ""});
    errno = saved;
  }
  static void OnDisconnect(mosquitto*, void* self, int rc, const mosquitto_property*) {
    auto* impl = static_cast<Impl*>(self);
    impl->disconnectArrived = true;
    impl->disconnectCode = rc;
  }
  static void OnLog(mosquitto*, void* self, int level, const char* text) {
    if (level != MOSQ_LOG_ERR || text == nullptr) return;
    const int saved = errno;
    auto& lines = static_cast<Impl*>(self)->errorLines;
    if (lines.size() == kErrorLinesKept) lines.erase(lines.begin());
    lines.emplace_back(text);
    errno = saved;
  }
};

// Locked: Stop closes the descriptor.
void BrokerSession::Impl::Wake() {
  if (wakeFd < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
}

void BrokerSession::Impl::Drain() {
  uint64_t count;
  while (::read(wakeFd, &count, sizeof count) > 0) {
  }
}

bool BrokerSession::Impl::StopAsked() {
  std::lock_guard lock(mutex);
  return stopping;
}

void BrokerSession::Impl::SetState(SessionState next, const std::string& why) {
  std::lock_guard lock(mutex);
  state = next;
  reason = why;
  if (next != SessionState::Connected) {
    unacknowledged = 0;
    handed.clear();
  }
}

void BrokerSession::Impl::Run() {
  while (!StopAsked()) {
    Outcome outcome = Attempt();
    DestroyClient();
    if (outcome.ending == Ending::Stopped) break;
    if (outcome.ending == Ending::RetryNow) continue;
    // Over TLS one end of the connection by the broker in the handshake
    // shows as an end of the stream, a reset or OpenSSL's "unexpected eof",
    // whichever comes first: one reason for all, so that it is told once.
    if (outcome.ending == Ending::Unreachable && options.address.tls &&
        (outcome.reason == ErrnoText(ECONNRESET) || outcome.reason.find("unexpected eof") != std::string::npos))
      outcome.reason = kClosedByBroker;
    std::string line;
    if (outcome.ending == Ending::Unreachable) {
      line = "MQTT: cannot reach " + url + ": " + outcome.reason;
    } else if (outcome.ending == Ending::Refused) {
      line = "MQTT: " + url + " refused the connection: " + outcome.reason;
    } else {
      line = "MQTT: connection to " + url + " lost: " + outcome.reason + "; next try in " + Seconds(retryDelay) + " s";
    }
    SetState(SessionState::Waiting, outcome.reason);
    // A broker that refuses in the same way at every try is told once.
    if (line != lastFailureLine) Log(line);
    lastFailureLine = line;
    const milliseconds delay = retryDelay;
    retryDelay = std::min(retryDelay * 2, lastRetry);
    if (!WaitForRetry(delay)) break;
  }
  std::lock_guard lock(mutex);
  state = SessionState::Stopped;
  unacknowledged = 0;
  handed.clear();
}

bool BrokerSession::Impl::WaitForRetry(milliseconds delay) {
  const auto until = Clock::now() + delay;
  for (;;) {
    if (StopAsked()) return false;
    const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
    if (left.count() <= 0) return true;
    pollfd wake{wakeFd, POLLIN, 0};
    // Rounded up, so that the wait does not end a little early and spin.
    if (::poll(&wake, 1, static_cast<int>(std::min<long long>(left.count(), 60000)) + 1) > 0) Drain();
  }
}

bool BrokerSession::Impl::CreateClient(std::string& error) {
  client = mosquitto_new(options.clientId.empty() ? nullptr : options.clientId.c_str(), true, this);
  if (client == nullptr) {
    error = "cannot make an MQTT client: " + ErrnoText(errno);
    return false;
  }
  mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, mqtt5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
  mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_connect_v5_callback_set(client, &Impl::OnConnect);
  mosquitto_publish_v5_callback_set(client, &Impl::OnPublish);
  mosquitto_disconnect_v5_callback_set(client, &Impl::OnDisconnect);
  mosquitto_log_callback_set(client, &Impl::OnLog);
  if (!options.user.empty() &&
      mosquitto_username_pw_set(client, options.user.c_str(),
                                options.password.empty() ? nullptr : options.password.c_str()) != MOSQ_ERR_SUCCESS) {
    error = "the user name is not valid UTF-8";
    return false;
  }
  if (StatusEnabled()) {
    const std::string payload = options.statusPayload(PubSubState::Error);
    PropertyList properties;
    if (mqtt5 && !AddMessageProperties(properties, kStatusMessageType)) {
      error = "out of memory";
      return false;
    }
    const int rc = mosquitto_will_set_v5(client, options.statusTopic.c_str(), static_cast<int>(payload.size()),
                                         payload.data(), 1, true, properties.list);
    if (rc != MOSQ_ERR_SUCCESS) {
      error = "the status topic " + options.statusTopic + " cannot be used: " + mosquitto_strerror(rc);
      return false;
    }
    properties.Release();
  }
  if (options.address.tls) {
    const char* cert = options.certificateFile.empty() ? nullptr : options.certificateFile.c_str();
    const char* key = options.keyFile.empty() ? nullptr : options.keyFile.c_str();
    int rc = MOSQ_ERR_SUCCESS;
    if (options.caFile.empty()) {
      rc = mosquitto_int_option(client, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
      // libmosquitto takes a client certificate only beside a CA file or
      // folder: the system's folder, which it reads anyway.
      if (rc == MOSQ_ERR_SUCCESS && cert != nullptr)
        rc = mosquitto_tls_set(client, nullptr, kSystemCaFolder, cert, key, nullptr);
    } else {
      rc = mosquitto_tls_set(client, options.caFile.c_str(), nullptr, cert, key, nullptr);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
      error = "cannot read the CA file, the certificate or the key for TLS";
      return false;
    }
  }
  return true;
}

void BrokerSession::Impl::DestroyClient() {
  if (client != nullptr) mosquitto_destroy(client);
  client = nullptr;
}

std::string BrokerSession::Impl::TlsText() const {
  for (const auto& line : errorLines)
    if (line.find("host name verification failed") != std::string::npos)
      return "the broker's certificate is not trusted (host name mismatch)";
  std::string last;
  for (const auto& line : errorLines) {
    const std::string reason = ErrorReason(line);
    if (reason.empty()) continue;
    if (reason.find("certificate verify failed") != std::string::npos)
      return "the broker's certificate is not trusted (" + reason + ")";
    last = reason;
  }
  return last.empty() ? "TLS failed" : "TLS failed (" + last + ")";
}

std::string BrokerSession::Impl::FailureText(int rc, int error) const {
  // An OpenSSL error says more than the errno it leaves (EPROTO).
  if (rc == MOSQ_ERR_TLS || (options.address.tls && !errorLines.empty() && rc != MOSQ_ERR_EAI)) return TlsText();
  switch (rc) {
    case MOSQ_ERR_EAI:
      return "unknown host";
    case MOSQ_ERR_ERRNO:
      return error != 0 ? ErrnoText(error) : kClosedByBroker;
    case MOSQ_ERR_CONN_LOST:
      // libmosquitto says so of a reset too; errno tells them apart.
      return error == ECONNRESET ? ErrnoText(error) : kClosedByBroker;
    case MOSQ_ERR_KEEPALIVE:
      return "no answer within the keep-alive";
    case MOSQ_ERR_PROTOCOL:
    case MOSQ_ERR_MALFORMED_PACKET:
      return "the broker broke the protocol";
    default: {
      std::string text = mosquitto_strerror(rc);
      while (!text.empty() && text.back() == '.') text.pop_back();
      return LowerFirst(text);
    }
  }
}

BrokerSession::Impl::Outcome BrokerSession::Impl::Attempt() {
  connackArrived = disconnectArrived = false;
  acks.clear();
  errorLines.clear();
  tokens.clear();
  operationalMid = disabledMid = -1;
  disabledAnswered = false;
  {
    std::lock_guard lock(mutex);
    state = SessionState::Connecting;
  }
  std::string setupError;
  if (!CreateClient(setupError)) return {Ending::Unreachable, setupError};

  const auto connectDeadline = Clock::now() + connectTimeout;
  const int keepAlive =
      options.keepAliveSeconds == 0 ? 0 : std::max<int>(options.keepAliveSeconds, kMinKeepAliveSeconds);
  // Only the host name's lookup may hold the thread here; the TCP
  // connection is made in the loop below.
  int rc = mosquitto_connect_bind_async(client, options.address.host.c_str(), options.address.port, keepAlive, nullptr);
  if (rc != MOSQ_ERR_SUCCESS) return {Ending::Unreachable, FailureText(rc, errno)};
  // Over TLS libmosquitto begins the handshake at once; a write of it to a
  // connection refused meanwhile takes the socket's error and leaves it
  // only here.
  const int connectErrno = errno;

  bool connected = false;
  bool tcpUp = false;
  bool leaving = false;  // Stop: Disabled is out, the answers are awaited
  Clock::time_point leaveDeadline{};
  for (;;) {
    if (!leaving && StopAsked()) {
      if (!connected) return {Ending::Stopped, ""};
      PublishHanded();
      if (StatusEnabled()) PublishStatus(PubSubState::Disabled, disabledMid);
      std::lock_guard lock(mutex);
      leaving = true;
      leaveDeadline = Clock::now() + grace;
    }
    if (connected && !leaving) PublishHanded();
    if (leaving && ((tokens.empty() && (disabledMid < 0 || disabledAnswered)) || Clock::now() >= leaveDeadline)) {
      // A clean end: the broker drops the will.
      mosquitto_disconnect(client);
      const auto flushUntil = Clock::now() + kDisconnectFlush;
      while (mosquitto_socket(client) >= 0 && Clock::now() < flushUntil) {
        pollfd out{mosquitto_socket(client), POLLOUT, 0};
        ::poll(&out, 1, 50);
        if (mosquitto_loop_write(client, 1) != MOSQ_ERR_SUCCESS) break;
      }
      EndConnection();
      return {Ending::Stopped, ""};
    }

    const int fd = mosquitto_socket(client);
    const bool handshaking = options.address.tls && !connected && tcpUp;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (!tcpUp || (!handshaking && mosquitto_want_write(client))) fds[0].events |= POLLOUT;
    auto until = Clock::now() + kHousekeeping;
    if (!connected) until = std::min(until, connectDeadline);
    if (handshaking) until = std::min(until, Clock::now() + kHandshakeStep);
    if (leaving) until = std::min(until, leaveDeadline);
    const auto wait = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count() + 1;
    if (::poll(fds, 2, static_cast<int>(std::max<long long>(wait, 0))) < 0 && errno != EINTR)
      return {Ending::Unreachable, "poll: " + ErrnoText(errno)};
    if (fds[1].revents != 0) Drain();

    const short revents = fds[0].revents;
    if (!tcpUp && (revents & (POLLOUT | POLLERR | POLLHUP))) {
      // The TCP connection is made or failed. Over TLS libmosquitto would
      // go on with the handshake on a failed one for ever.
      tcpUp = true;
      int failure = 0;
      socklen_t length = sizeof failure;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) == 0 && failure != 0)
        return {Ending::Unreachable, ErrnoText(failure)};
      sockaddr_storage peer;
      length = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        const bool refused = connectErrno == ECONNREFUSED || connectErrno == ENETUNREACH ||
                             connectErrno == EHOSTUNREACH || connectErrno == ETIMEDOUT;
        return {Ending::Unreachable, refused ? ErrnoText(connectErrno) : kClosedByBroker};
      }
    }
    // While connecting every wake drives libmosquitto both ways: the TCP
    // connection's end, the TLS handshake and the CONNECT.
    const bool connecting = !connected && (revents != 0 || handshaking);
    rc = MOSQ_ERR_SUCCESS;
    int error = 0;
    if (connecting || (revents & (POLLIN | POLLERR | POLLHUP))) {
      errno = 0;
      rc = mosquitto_loop_read(client, 1);
      error = errno;
    }
    if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(client) >= 0 && (connecting || (revents & POLLOUT))) {
      errno = 0;
      rc = mosquitto_loop_write(client, 1);
      error = errno;
    }
    if (rc == MOSQ_ERR_SUCCESS && connected && mosquitto_socket(client) >= 0) {
      errno = 0;
      rc = mosquitto_loop_misc(client);
      error = errno;
    }
    TakeAcks();

    if (connackArrived && !connected) {
      connackArrived = false;
      if (connackCode == 0) {
        connected = true;
        OnConnected();
        continue;
      }
      // A broker of MQTT 3.1.1 answers an MQTT 5 CONNECT so (libmosquitto
      // reports its 3.1.1 answer as 0x84).
      if (mqtt5 && (connackCode == 0x84 || connackCode == 1)) {
        mqtt5 = false;
        Log("MQTT: " + url + " does not speak MQTT 5; MQTT 3.1.1 is used");
        return {Ending::RetryNow, ""};
      }
      return {Ending::Refused, RefusalText(connackCode, mqtt5, connackReason)};
    }
    const bool closed = mosquitto_socket(client) < 0;
    if (rc != MOSQ_ERR_SUCCESS || closed) {
      std::string why;
      if (rc == MOSQ_ERR_SUCCESS && disconnectArrived && disconnectCode != 0) {
        why = "the broker ended the connection: " + RefusalText(disconnectCode, true, "");
      } else if (rc == MOSQ_ERR_SUCCESS) {
        why = kClosedByBroker;
      } else {
        why = FailureText(rc, error);
      }
      if (!connected) return {Ending::Unreachable, why};
      EndConnection();
      return {leaving ? Ending::Stopped : Ending::Lost, why};
    }
    if (!connected) {
      // libmosquitto waits for ever on a TLS peer that closed in the
      // handshake: an end of the stream is seen here.
      char byte;
      if (options.address.tls && (revents & (POLLIN | POLLHUP | POLLERR))) {
        const ssize_t peeked = ::recv(mosquitto_socket(client), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (peeked == 0) return {Ending::Unreachable, kClosedByBroker};
        if (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
          return {Ending::Unreachable, ErrnoText(errno)};
      }
      if (Clock::now() >= connectDeadline)
        return {Ending::Unreachable, "no answer to CONNECT within " + Seconds(connectTimeout) + " s"};
    }
  }
}

void BrokerSession::Impl::OnConnected() {
  uint64_t number;
  {
    std::lock_guard lock(mutex);
    state = SessionState::Connected;
    reason.clear();
    protocolVersion = mqtt5 ? 5 : 4;
    number = ++connection;
    unacknowledged = 0;
    handed.clear();
  }
  lastFailureLine.clear();
  errorLines.clear();
  if (StatusEnabled()) PublishStatus(PubSubState::Operational, operationalMid);
  Log("MQTT: connected to " + url + (mqtt5 ? " (MQTT 5)" : " (MQTT 3.1.1)"));
  if (events.connected) events.connected(number);
}

void BrokerSession::Impl::EndConnection() {
  uint64_t number;
  {
    std::lock_guard lock(mutex);
    state = stopping ? SessionState::Stopped : SessionState::Waiting;
    number = connection;
    unacknowledged = 0;
    handed.clear();
  }
  tokens.clear();
  if (events.lost) events.lost(number);
}

bool BrokerSession::Impl::PublishStatus(PubSubState status, int& mid) {
  const std::string payload = options.statusPayload(status);
  PropertyList properties;
  if (mqtt5) AddMessageProperties(properties, kStatusMessageType);
  const int rc = mosquitto_publish_v5(client, &mid, options.statusTopic.c_str(), static_cast<int>(payload.size()),
                                      payload.data(), 1, true, properties.list);
  if (rc != MOSQ_ERR_SUCCESS) mid = -1;
  return rc == MOSQ_ERR_SUCCESS;
}

void BrokerSession::Impl::PublishHanded() {
  std::deque<Outgoing> batch;
  {
    std::lock_guard lock(mutex);
    batch.swap(handed);
  }
  for (const Outgoing& message : batch) {
    PropertyList properties;
    if (mqtt5) AddMessageProperties(properties, message.messageType);
    int mid = 0;
    const int rc = mosquitto_publish_v5(client, &mid, message.topic.c_str(), static_cast<int>(message.payload.size()),
                                        message.payload.data(), 1, message.retain, properties.list);
    if (rc == MOSQ_ERR_SUCCESS) {
      tokens[mid] = message.token;
    } else if (rc != MOSQ_ERR_NO_CONN && rc != MOSQ_ERR_CONN_LOST) {
      // Refused before it left, for what the broker would refuse it: the
      // caller drops it as it drops one the broker refuses.
      const int code = LocalRefusal(rc);
      {
        std::lock_guard lock(mutex);
        if (unacknowledged > 0) --unacknowledged;
      }
      if (events.refused) events.refused(message.token, static_cast<uint8_t>(code), RefusalText(code, true, ""));
    }
    // A lost connection leaves the rest unsent; its end tells the caller.
  }
}

void BrokerSession::Impl::TakeAcks() {
  if (acks.empty()) return;
  std::vector<Ack> answered;
  answered.swap(acks);
  for (const Ack& ack : answered) {
    // The broker answers: the connection works, the next loss is retried soon.
    retryDelay = firstRetry;
    // A status message's number is forgotten once answered: the library
    // numbers with 16 bits and gives the same number to a data message
    // 65,535 messages later.
    if (ack.mid == operationalMid) {
      operationalMid = -1;
      continue;
    }
    if (ack.mid == disabledMid) {
      disabledAnswered = true;
      disabledMid = -1;
      continue;
    }
    const auto found = tokens.find(ack.mid);
    if (found == tokens.end()) continue;
    const int64_t token = found->second;
    tokens.erase(found);
    {
      std::lock_guard lock(mutex);
      if (unacknowledged > 0) --unacknowledged;
      if (ack.reason < 0x80) ++acknowledged;
    }
    if (ack.reason < 0x80) {
      if (events.acknowledged) events.acknowledged(token);
    } else if (events.refused) {
      events.refused(token, static_cast<uint8_t>(ack.reason), RefusalText(ack.reason, true, ack.brokerReason));
    }
  }
}

BrokerSession::BrokerSession(BrokerOptions options, Events events, LogSink log)
    : m_impl(std::make_unique<Impl>(std::move(options), std::move(events), std::move(log))) {
  Impl::InitialiseLibrary();
}

BrokerSession::~BrokerSession() { Stop(std::chrono::milliseconds(0)); }

void BrokerSession::Start() {
  Impl& impl = *m_impl;
  std::lock_guard lock(impl.mutex);
  if (impl.thread.joinable()) return;
  if (impl.wakeFd < 0) impl.wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl.wakeFd < 0) {
    impl.reason = "cannot start: " + Impl::ErrnoText(errno);
    impl.Log("MQTT: " + impl.reason);
    return;
  }
  impl.stopping = false;
  impl.acknowledged = 0;
  impl.state = SessionState::Connecting;
  impl.thread = std::thread([&impl] { impl.Run(); });
}

void BrokerSession::Stop(std::chrono::milliseconds grace) {
  Impl& impl = *m_impl;
  {
    std::lock_guard lock(impl.mutex);
    if (!impl.thread.joinable()) return;
    if (!impl.stopping) impl.grace = std::max(grace, std::chrono::milliseconds(0));
    impl.stopping = true;
    impl.Wake();
  }
  // From an event the thread cannot wait for itself: it ends after the
  // event, and the destructor waits.
  if (impl.thread.get_id() == std::this_thread::get_id()) return;
  impl.thread.join();
  std::lock_guard lock(impl.mutex);
  ::close(impl.wakeFd);
  impl.wakeFd = -1;
}

void BrokerSession::Submit(uint64_t connection, std::vector<Outgoing> messages) {
  Impl& impl = *m_impl;
  {
    std::lock_guard lock(impl.mutex);
    if (impl.state != SessionState::Connected || impl.stopping || connection != impl.connection) return;
    impl.unacknowledged += messages.size();
    for (auto& message : messages) impl.handed.push_back(std::move(message));
    impl.Wake();
  }
}

size_t BrokerSession::Room() const {
  const Impl& impl = *m_impl;
  std::lock_guard lock(impl.mutex);
  if (impl.state != SessionState::Connected || impl.stopping) return 0;
  return impl.options.maxInFlight > impl.unacknowledged ? impl.options.maxInFlight - impl.unacknowledged : 0;
}

SessionStatus BrokerSession::Status() const {
  const Impl& impl = *m_impl;
  std::lock_guard lock(impl.mutex);
  SessionStatus status;
  status.state = impl.state;
  status.reason = impl.reason;
  status.protocolVersion = impl.protocolVersion;
  status.acknowledged = impl.acknowledged;
  status.inFlight = impl.unacknowledged;
  return status;
}

}  // namespace pubsub
