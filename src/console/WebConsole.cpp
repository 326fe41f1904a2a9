/*
 * Serves the operator console over HTTPS with the cpp-httplib SSL server. Create refuses to build
 * a console when it is disabled, when its address is not an IP address or when no TLS identity
 * loads. The constructor wires the event streams, item feed, log, views, logins and command runner
 * together. Start reads the page files into memory, configures the server and its routes, binds,
 * waits until the listener runs, then starts the item listener and the once-a-second sweeper.
 * Every request passes the pre-routing body-size check, then its route's origin and login checks,
 * before a handler writes JSON, a download, an event stream or metrics text. Stop ends everything
 * that may be waiting before it stops and joins the listener and the sweeper.
 */
#include "console/WebConsole.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "commands/Actor.h"
#include "console/Json.h"
#include "console/RequestParts.h"
#include "opcua/CertificateStore.h"
#include "opcua/Crypto.h"
#include "opcua/PasswordChecks.h"
#include "opcua/SecureFile.h"
#include "opcua/Toolkit.h"
#include "platform/HostIdentity.h"
#include "platform/SettingsStore.h"

namespace console {

namespace {

// Name of the session cookie: CookieValue reads it and SessionCookie writes it, so both always
// agree on it.
constexpr const char* kSessionCookie = "corvel_session";
constexpr const char* kJson = "application/json; charset=utf-8";
// Header that must carry the session's form token when a cookie-authenticated command comes
// without an Origin header (see FromOwnPage).
constexpr const char* kFormTokenHeader = "X-CSRF-Token";
// Lines /api/log returns when the request has no "lines" parameter.
constexpr size_t kDefaultLogLines = 200;
// Read and write timeouts bound slow clients; a kept-alive connection is closed after 3 idle
// seconds or after its 100th request.
constexpr time_t kReadTimeoutSeconds = 5;
constexpr time_t kWriteTimeoutSeconds = 30;
constexpr time_t kKeepAliveSeconds = 3;
constexpr size_t kKeepAliveRequests = 100;

// Every answer: nothing but this origin's own files may run or be fetched,
// nothing may frame the page, and no answer is kept in a cache.
const httplib::Headers kSecurityHeaders = {
    {"Content-Security-Policy",
     "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
     "object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'"},
    {"Cache-Control", "no-store"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
};

// The page's files by their extension; anything else is not served.
const std::map<std::string, std::string> kPageTypes = {
    {".html", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ico", "image/x-icon"},
};

// The HTTP threads: a fixed pool of named threads ("console-http") taking
// the accepted connections in the order they came.
class HttpThreads final : public httplib::TaskQueue {
 public:
  // Starts all count threads at once; each runs Run until shutdown.
  explicit HttpThreads(size_t count) {
    for (size_t i = 0; i < count; ++i) {
      m_threads.emplace_back([this] { Run(); });
      // The name "console-http" is 12 characters, within Linux's 16-byte limit for thread names
      // (NUL included).
      pthread_setname_np(m_threads.back().native_handle(), "console-http");
    }
  }
  // Called by the listener for each accepted connection; the job is appended so connections are
  // served in arrival order.
  void enqueue(std::function<void()> job) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_jobs.push_back(std::move(job));
    }
    // Notifies after the lock is released, so the woken thread can take the lock at once.
    m_wake.notify_one();
  }
  // The connections accepted before the stop are still served (each job
  // closes its socket), then the threads end.
  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // Set under the mutex so a thread between its predicate check and its wait cannot miss it.
      m_stop = true;
    }
    m_wake.notify_all();
    // Joining waits for the queue to drain, because Run returns only when it is stopped and has no
    // job left.
    for (auto& thread : m_threads) thread.join();
  }

 private:
  void Run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate guards against spurious wakeups: a thread sleeps until there is a job or a
        // stop.
        m_wake.wait(lock, [this] { return m_stop || !m_jobs.empty(); });
        // Reached with an empty queue only when m_stop is set, so queued jobs are always run
        // before a thread ends.
        if (m_jobs.empty()) return;
        job = std::move(m_jobs.front());
        m_jobs.pop_front();
      }
      // The job runs outside the lock, so the other threads keep taking jobs while this connection
      // is served.
      job();
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<std::function<void()>> m_jobs;
  bool m_stop = false;
  std::vector<std::thread> m_threads;
};

// The peer's address as text, used in log lines and as the place of a command's actor.
std::string PeerText(const httplib::Request& req) { return opcua::AddressText(PeerOf(req.remote_addr)); }

// The cookie's value from the request's Cookie headers; "" when none.
std::string CookieValue(const httplib::Request& req, const char* name) {
  // A request may carry several Cookie headers; the first one holding a non-empty value for the
  // name wins.
  const size_t count = req.get_header_value_count("Cookie");
  for (size_t i = 0; i < count; ++i) {
    std::string value = CookieIn(req.get_header_value("Cookie", i), name);
    if (!value.empty()) return value;
  }
  return {};
}

// Wipes a text of the request that carried a password (best effort: the
// request object is the server's, not a const one).
void Wipe(const std::string& text) { opcua::crypto::Cleanse(const_cast<std::string&>(text)); }

// Cleanses every value of the header in the request's header map, so Basic credentials do not stay
// in the request's memory after the check.
void WipeHeader(const httplib::Request& req, const char* name) {
  const auto found = req.headers.equal_range(name);
  for (auto it = found.first; it != found.second; ++it) Wipe(it->second);
}

// All JSON answers go out through here with the UTF-8 JSON content type.
void Reply(httplib::Response& res, int status, const std::string& json) {
  res.status = status;
  res.set_content(json, kJson);
}

// The body is {"error": why}, written through the JSON writer so the text is escaped.
void ReplyError(httplib::Response& res, int status, const std::string& why) {
  JsonBuffer buffer;
  JsonWriter w(buffer);
  w.StartObject();
  WriteKeyText(w, "error", why);
  w.EndObject();
  Reply(res, status, TextOf(buffer));
}

// Secure and HttpOnly keep the token off plain HTTP and away from scripts; SameSite=Strict keeps
// other sites' requests from carrying it. With end set, an empty value and Max-Age=0 make the
// browser drop the cookie.
std::string SessionCookie(const std::string& token, bool end) {
  return std::string(kSessionCookie) + "=" + token + "; Path=/; Secure; HttpOnly; SameSite=Strict" +
         (end ? "; Max-Age=0" : "");
}

// A request that changes state must come from the console's own page (or
// from a script, which sends no Origin): a page of another origin that has
// the browser send it is refused.
bool SameOrigin(const httplib::Request& req) {
  // "same-origin", and "none" for what the user typed, pass; "cross-site" or "same-site" is
  // refused; a browser that sends no Sec-Fetch-Site falls through to the Origin check.
  const std::string site = req.get_header_value("Sec-Fetch-Site");
  if (!site.empty() && site != "same-origin" && site != "none") return false;
  // A request without Origin is accepted; the session's own checks still apply to it.
  if (!req.has_header("Origin")) return true;
  const std::string host = req.get_header_value("Host");
  return !host.empty() && req.get_header_value("Origin") == "https://" + host;
}

// Listens on every address: IPv6 and IPv4 on one socket.
void ListenerOptions(int socket) {
  // SO_REUSEADDR lets a restart bind again while old connections linger; IPV6_V6ONLY off lets the
  // "::" socket take IPv4 connections too. Results are not checked, so on an IPv4 socket, where
  // the second option does not apply, the listener is still set up.
  int yes = 1, no = 0;
  ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  ::setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
}

// One entry of the OPC UA certificate store as a JSON object, in the same shape Certificates
// writes the server's own certificate.
void WriteCertificate(JsonWriter& w, const opcua::CertificateStore::Entry& e) {
  w.StartObject();
  WriteKeyText(w, "file", e.file);
  WriteKeyText(w, "name", e.commonName);
  WriteKeyText(w, "applicationUri", e.applicationUri);
  WriteKeyText(w, "validity", e.validity);
  WriteKeyText(w, "thumbprint", e.thumbprint);
  w.EndObject();
}

}  // namespace

// Public routes need no login; Observer routes need any logged-in user; Operator routes need the
// operator role.
enum class Access { Public, Observer, Operator };

// One row of AddRoutes' table; changesState makes the request pass SameOrigin before anything
// else.
struct WebConsole::Route {
  const char* method;
  const char* path;
  Access access;
  bool changesState;
  std::function<void(const httplib::Request&, httplib::Response&, const Caller&)> handle;
};

// Returns null, never a console that cannot serve, when the console is disabled, its address is
// not an IP address, or no TLS identity loads; each reason goes to the log. An empty address means
// every address.
std::unique_ptr<WebConsole> WebConsole::Create(WebConsoleConfig config) {
  if (!config.settings.Enabled()) return nullptr;
  // Logs only when a log callback was given.
  auto say = [&](const std::string& line) {
    if (config.log) config.log(line);
  };
  if (!config.settings.address.empty() && !IsIpAddress(config.settings.address)) {
    say("Web console: " + std::string(kConsoleAddress) + " \"" + config.settings.address +
        "\" is not an IP address; the console does not run");
    return nullptr;
  }
  TlsIdentity identity;
  std::vector<std::string> lines;
  std::string error;
  // May make the console's own certificate; the lines saying what was made are logged even when
  // loading then fails.
  const bool ok =
      LoadTlsIdentity(config.settings, opcua::CertificateStore::PkiFolder(config.homeFolder), identity, lines, error);
  for (const std::string& line : lines) say(line);
  if (!ok) {
    say("Web console: " + error + "; the console does not run");
    return nullptr;
  }
  // The identity is moved in, so Start's context callback serves with what was loaded here.
  return std::unique_ptr<WebConsole>(new WebConsole(std::move(config), std::move(identity)));
}

// m_items, m_log and m_views take m_streams, and m_views asks m_items for items per device through
// the lambda. When checkThreads is 0, password checks get half the default thread count, at least
// one: a default of 8 gives 4, a default of 1 gives 1.
WebConsole::WebConsole(WebConsoleConfig config, TlsIdentity identity)
    : m_config(std::move(config)),
      m_identity(std::move(identity)),
      m_streams(m_config.maxEventStreams, m_config.streamBacklogBytes, m_config.log),
      m_items(m_streams, m_config.itemPace),
      m_log(m_config.logLines, m_streams),
      m_views(m_streams, [this] { return m_items.ItemsPerDevice(); }),
      m_logins(Logins::Options{
          opcua::UserStore::PathIn(m_config.homeFolder),
          m_config.checkThreads != 0 ? m_config.checkThreads
                                     : std::max<size_t>(1, opcua::PasswordChecks::DefaultThreads() / 2),
          m_config.checksPerAddress, m_config.idleTimeout, m_config.userRecheck, std::chrono::seconds(60), 256, 1000,
          m_config.log, m_config.clock, m_config.passwordCheckHook}),
      m_runner(m_config.commands, m_config.commandStartWait) {
  // The command groups are registered here, so TakesFile and AddRoutes in Start see all of them.
  RegisterTreeCommands(m_commandRoutes);
  RegisterAdminCommands(m_commandRoutes);
}

// Stop returns at once when it has already run, so an explicit Stop before destruction is allowed.
WebConsole::~WebConsole() { Stop(); }

// Reads the page folder into m_page once; an error of the directory walk ends the walk without a
// message.
void WebConsole::LoadPage() {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path root(m_config.pageFolder);
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Files deeper than root/a/b/ are skipped, as is anything that is not a regular file.
    if (it.depth() > 2 || !it->is_regular_file(ec)) continue;
    auto type = kPageTypes.find(it->path().extension().string());
    if (type == kPageTypes.end()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file whose read failed is skipped, and so is an empty file, so neither is ever served.
    if (!in.good() && !in.eof()) continue;
    if (content.empty()) continue;
    // Keyed by the URL path: root/js/app.js becomes "/js/app.js", with forward slashes on every
    // platform.
    m_page["/" + fs::relative(it->path(), root, ec).generic_string()] = PageFile{std::move(content), type->second};
  }
  auto index = m_page.find("/index.html");
  // "/" gets its own copy of index.html, so the bare address serves the page.
  if (index != m_page.end()) m_page["/"] = index->second;
  if (m_page.empty() && m_config.log)
    m_config.log("Web console: no page files in " + m_config.pageFolder + "; only the API is served");
}

bool WebConsole::Start() {
  // A second Start never retries: it reports whether the first got the listener running (m_port is
  // set only then).
  if (m_started) return m_port.load() != 0;
  m_started = true;
  LoadPage();
  // The callback sets up the TLS context; returning false leaves the server invalid, checked next.
  m_server = std::make_unique<httplib::SSLServer>([this](SSL_CTX& context) {
    std::string error;
    if (m_identity.ApplyTo(&context, error)) return true;
    if (m_config.log) m_config.log("Web console: " + error + "; the console does not run");
    return false;
  });
  if (!m_server->is_valid()) return false;
  // Each open event stream holds an HTTP thread for its whole life, so the pool adds one per
  // allowed stream: 4 request threads and 8 streams give 12, and 4 stay free for requests with
  // every stream open.
  const size_t threads = m_config.requestThreads + m_config.maxEventStreams;
  // The server builds its pool through this factory when it starts listening.
  m_server->new_task_queue = [threads] { return new HttpThreads(threads); };
  m_server->set_socket_options(ListenerOptions);
  m_server->set_tcp_nodelay(true);
  m_server->set_read_timeout(kReadTimeoutSeconds);
  m_server->set_write_timeout(kWriteTimeoutSeconds);
  m_server->set_keep_alive_timeout(kKeepAliveSeconds);
  m_server->set_keep_alive_max_count(kKeepAliveRequests);
  // The largest body is an import's file (a larger one is read to its end
  // and answered 413 by the library). Every other route takes at most
  // kMaxCommandBody: a request that says it sends more, or does not say how
  // much, is answered 413 before its body is read, and its connection
  // closed (a client still sending may see the close first).
  m_server->set_payload_max_length(kMaxUploadBytes);
  // File routes are left to the payload limit and ServeCommand; any other request announcing a
  // Transfer-Encoding, or a Content-Length above kMaxCommandBody, is answered here before its body
  // is read. A request with neither header, such as a plain GET, passes.
  m_server->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (TakesFile(req.path)) return httplib::Server::HandlerResponse::Unhandled;
    const std::string length = req.get_header_value("Content-Length");
    if (!req.has_header("Transfer-Encoding") &&
        (length.empty() || std::strtoull(length.c_str(), nullptr, 10) <= kMaxCommandBody))
      return httplib::Server::HandlerResponse::Unhandled;
    // The unread body is still on the connection, so the connection cannot serve a next request
    // and is closed.
    res.set_header("Connection", "close");
    ReplyError(res, 413, "the body is larger than " + std::to_string(kMaxCommandBody) + " bytes");
    return httplib::Server::HandlerResponse::Handled;
  });
  m_server->set_default_headers(kSecurityHeaders);
  // Only answers still without a body get the JSON error, so a handler's own ReplyError text is
  // kept and streams are left alone.
  m_server->set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty() || res.content_provider_) return;
    ReplyError(res, res.status,
               res.status == 404   ? "not found"
               : res.status == 413 ? "the body is larger than " + std::to_string(kMaxUploadBytes) + " bytes"
                                   : "the request cannot be served");
  });
  // The exception's text goes only to the log; the client gets a generic 500.
  m_server->set_exception_handler([this](const httplib::Request& req, httplib::Response& res, std::exception_ptr e) {
    std::string why = "unknown";
    try {
      if (e) std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      why = ex.what();
    } catch (...) {
    }
    if (m_config.log) m_config.log("Web console: " + req.method + " " + req.path + " failed: " + why);
    ReplyError(res, 500, "the request failed");
  });
  // Routes are added after the server is configured and before it binds.
  AddRoutes();

  const std::string& address = m_config.settings.address;
  bool bound = false;
  int error = 0;
  if (address.empty()) {
    // "::" with IPV6_V6ONLY off covers IPv6 and IPv4 on one socket.
    bound = m_server->bind_to_port("::", m_config.settings.port);
    // A machine without IPv6: every IPv4 address.
    if (!bound) bound = m_server->bind_to_port("0.0.0.0", m_config.settings.port);
  } else {
    bound = m_server->bind_to_port(address, m_config.settings.port);
  }
  // errno is taken right after the failed bind, before the log call can change it.
  if (!bound) error = errno;
  if (!bound) {
    if (m_config.log)
      m_config.log("Web console: cannot listen on " + (address.empty() ? std::string("port") : address + " port") +
                   " " + std::to_string(m_config.settings.port) + ": " +
                   (error != 0 ? std::strerror(error) : "the address cannot be used"));
    return false;
  }
  // Shared by Start and the listener thread, so the flag stays alive for whichever of them ends
  // last.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  m_listener = std::thread([this, ended] {
    m_server->listen_after_bind();
    *ended = true;  // a stop, or a listener that failed
  });
  pthread_setname_np(m_listener.native_handle(), "console-listen");
  // A stop before the listener runs would find nothing to stop.
  while (!m_server->is_running() && !*ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The listener ended without ever running: it is joined and Start fails.
  if (!m_server->is_running()) {
    m_listener.join();
    if (m_config.log) m_config.log("Web console: its listener ended at once; the console does not run");
    return false;
  }
  // Set only once the listener runs; a second Start, Stop and the item listener's removal all go
  // by it.
  m_port = m_config.settings.port;

  // The item listener is added only now, so Stop removes it only when m_port says it was added.
  opcua::AddItemListener(&m_items);
  m_items.Start();
  // The sweeper ends expired login sessions' streams once a second until Stop.
  m_sweeper = std::thread([this] { Sweep(); });
  pthread_setname_np(m_sweeper.native_handle(), "console-sweep");
  if (m_config.log)
    m_config.log("Web console: https://" + platform::HostName() + ":" + std::to_string(m_config.settings.port) +
                 "/ serves with " + (m_identity.own ? "its own certificate " : "the certificate ") +
                 m_identity.certificatePath + " (SHA-256 fingerprint " + m_identity.fingerprint + ")");
  return true;
}

// Order matters: everything a handler may be waiting on ends before the listener is joined,
// because joining the listener waits for listen_after_bind, which shuts the HttpThreads pool down
// and so joins every HTTP thread.
void WebConsole::Stop() {
  if (m_stopped) return;
  m_stopped = true;
  // The item listener and feed run only after a Start that got the listener running.
  if (m_port.load() != 0) {
    opcua::RemoveItemListener(&m_items);
    m_items.Stop();
  }
  // Whatever waits for a reader, a check or the main thread returns now.
  m_runner.Stop();
  // Ending every stream lets the event stream providers, each holding an HTTP thread, finish
  // before the pool is joined.
  m_streams.EndAll();
  m_logins.Stop();
  if (m_server) m_server->stop();
  if (m_listener.joinable()) m_listener.join();
  {
    // The flag is set under the sweeper's mutex so its wait_for cannot miss it.
    std::lock_guard<std::mutex> lock(m_sweepMutex);
    m_sweepStop = true;
  }
  m_sweepWake.notify_all();
  if (m_sweeper.joinable()) m_sweeper.join();
  // The server is released only after the listener and the HTTP threads are joined.
  m_server.reset();
  m_port = 0;
}

// Each second, Logins::Sweep gives the keys of sessions that ended, and their event streams are
// closed. The lock is released during that work, so Stop can set the flag without waiting for it;
// wait_for returns true once m_sweepStop is set, which ends the loop.
void WebConsole::Sweep() {
  std::unique_lock<std::mutex> lock(m_sweepMutex);
  while (!m_sweepWake.wait_for(lock, std::chrono::seconds(1), [this] { return m_sweepStop; })) {
    lock.unlock();
    for (const std::string& key : m_logins.Sweep()) m_streams.EndSession(key);
    lock.lock();
  }
}

// Log lines and device rows are stamped with opcua::Now when they come in.
void WebConsole::AddLogLine(const std::string& text, int level) { m_log.Add(text, level, opcua::Now()); }

void WebConsole::SetDevices(const std::vector<DeviceRow>& rows) { m_views.SetDevices(rows, opcua::Now()); }

void WebConsole::SetGateway(GatewayView view) { m_views.SetGateway(std::move(view)); }

void WebConsole::SetPublisher(std::optional<PublisherView> view) { m_views.SetPublisher(std::move(view)); }

// Tells the logins that the user store changed.
void WebConsole::UsersChanged() { m_logins.UsersChanged(); }

// ---- Routes ----

void WebConsole::AddRoutes() {
  using Req = const httplib::Request&;
  using Res = httplib::Response&;
  // One row per request the console answers. Requests that change state
  // are checked to come from the console's own origin.
  const std::vector<Route> routes = {
      {"POST", "/api/login", Access::Public, true, [this](Req q, Res s, const Caller&) { Login(q, s); }},
      {"POST", "/api/logout", Access::Public, true, [this](Req q, Res s, const Caller& c) { Logout(q, s, c); }},
      {"GET", "/api/me", Access::Observer, false, [this](Req, Res s, const Caller& c) { Me(s, c); }},
      {"GET", "/api/items", Access::Observer, false, [this](Req, Res s, const Caller&) { Items(s); }},
      {"GET", "/api/events", Access::Observer, false, [this](Req q, Res s, const Caller& c) { Events(q, s, c); }},
      {"GET", "/api/devices", Access::Observer, false,
       [this](Req, Res s, const Caller&) { Reply(s, 200, m_views.DevicesJson()); }},
      {"GET", "/api/sessions", Access::Observer, false, [this](Req, Res s, const Caller&) { Sessions(s); }},
      {"GET", "/api/log", Access::Observer, false, [this](Req q, Res s, const Caller&) { Log(q, s); }},
      {"GET", "/api/publisher", Access::Observer, false,
       [this](Req, Res s, const Caller&) { Reply(s, 200, m_views.PublisherJson()); }},
      {"GET", "/api/gateway", Access::Observer, false,
       [this](Req, Res s, const Caller&) { Reply(s, 200, m_views.GatewayJson()); }},
      {"GET", "/api/settings", Access::Observer, false, [this](Req, Res s, const Caller&) { Settings(s); }},
      {"GET", "/api/certificates", Access::Observer, false, [this](Req, Res s, const Caller&) { Certificates(s); }},
      {"GET", "/metrics", Access::Observer, false, [this](Req, Res s, const Caller&) { Metrics(s); }},
  };
  // Each route is captured by value, because the table is local and goes away when AddRoutes
  // returns.
  for (const Route& route : routes) {
    auto serve = [this, route](const httplib::Request& req, httplib::Response& res) {
      // The origin check runs before the login check, so a cross-origin login never reaches a
      // password check.
      if (route.changesState && !SameOrigin(req)) return ReplyError(res, 403, "the request comes from another origin");
      Caller caller;
      if (route.access != Access::Public) {
        bool cookie = false;
        // Only /metrics asks for Basic, so a scraper gets the WWW-Authenticate challenge while the
        // page's calls get a plain 401.
        if (!Authenticate(req, res, std::strcmp(route.path, "/metrics") == 0, caller, cookie)) return;
        if (route.access == Access::Operator && caller.role != opcua::Role::Operator)
          return ReplyError(res, 403, "operators only");
      }
      route.handle(req, res, caller);
    };
    // A row with a method other than GET, POST or DELETE is not registered.
    if (std::strcmp(route.method, "GET") == 0)
      m_server->Get(route.path, serve);
    else if (std::strcmp(route.method, "POST") == 0)
      m_server->Post(route.path, serve);
    else if (std::strcmp(route.method, "DELETE") == 0)
      m_server->Delete(route.path, serve);
  }
  // The commands (src/commands), as their groups registered them.
  for (const CommandRoutes::Route& route : m_commandRoutes.Routes()) {
    // The route is taken by reference into m_commandRoutes, which lives as long as the console and
    // is not changed after the constructor.
    auto serve = [this, &route](const httplib::Request& req, httplib::Response& res) { ServeCommand(route, req, res); };
    if (route.method == "GET")
      m_server->Get(route.path, serve);
    else if (route.method == "POST")
      m_server->Post(route.path, serve);
    else if (route.method == "PUT")
      m_server->Put(route.path, serve);
    else if (route.method == "DELETE")
      m_server->Delete(route.path, serve);
  }
  // The page's own files, from memory: nothing but them is ever read.
  for (const auto& [path, file] : m_page) {
    // Points into m_page, whose entries stay where they are because the map is not changed after
    // LoadPage.
    const PageFile* served = &file;
    m_server->Get(path, [served](const httplib::Request&, httplib::Response& res) {
      // The provider writes length bytes from offset straight out of memory, so no file is read
      // while serving.
      res.set_content_provider(served->content.size(), served->type,
                               [served](size_t offset, size_t length, httplib::DataSink& sink) {
                                 return sink.write(served->content.data() + offset, length);
                               });
    });
  }
}

// A session cookie is tried first; Basic credentials are checked only when no cookie resumes a
// session. cookie tells the caller whether a browser cookie authenticated the request, which
// ServeCommand uses for its origin check.
bool WebConsole::Authenticate(const httplib::Request& req, httplib::Response& res, bool askForBasic, Caller& caller,
                              bool& cookie) {
  const std::string token = CookieValue(req, kSessionCookie);
  bool known = !token.empty() && m_logins.Resume(token, caller);
  cookie = known;
  if (!known && req.has_header("Authorization")) {
    std::string user, password;
    // The password is cleansed on every return.
    opcua::crypto::CleanseOnExit wipe(password);
    std::string header = req.get_header_value("Authorization");
    const bool basic = BasicCredentials(header, user, password);
    // The copy of the header and the request's own values are both cleansed, whether or not they
    // parsed.
    opcua::crypto::Cleanse(header);
    WipeHeader(req, "Authorization");
    if (basic) {
      // A refused password falls through to the 401 below.
      switch (m_logins.CheckBasic(PeerOf(req.remote_addr), user, password, caller)) {
        case Logins::Outcome::Accepted:
          known = true;
          break;
        case Logins::Outcome::Busy:
          res.set_header("Retry-After", "1");
          ReplyError(res, 429, "too many logins from this address at once; try again");
          return false;
        case Logins::Outcome::Stopping:
          ReplyError(res, 503, "the console is stopping");
          return false;
        case Logins::Outcome::Refused:
          break;
      }
    }
  }
  if (!known) {
    // The Basic challenge is sent only when the client tried Authorization or the route asks for
    // it, so the page's calls on an expired cookie get no browser login dialog.
    if (req.has_header("Authorization") || askForBasic)
      res.set_header("WWW-Authenticate", "Basic realm=\"CORVELOPC\", charset=\"UTF-8\"");
    // A cookie that no longer names a session is cleared.
    if (!token.empty()) res.set_header("Set-Cookie", SessionCookie("", true));
    ReplyError(res, 401, "log in first");
    return false;
  }
  return true;
}

// Exact path match against every command route that takes a file.
bool WebConsole::TakesFile(const std::string& path) const {
  for (const CommandRoutes::Route& route : m_commandRoutes.Routes())
    if (route.body == CommandRoutes::Body::File && route.path == path) return true;
  return false;
}

// Stricter than SameOrigin: "none" is refused, and without Origin the session's form token must
// come in X-CSRF-Token, compared in constant time.
bool WebConsole::FromOwnPage(const httplib::Request& req, const Caller& caller) const {
  const std::string site = req.get_header_value("Sec-Fetch-Site");
  if (!site.empty() && site != "same-origin") return false;
  if (req.has_header("Origin")) {
    const std::string host = req.get_header_value("Host");
    return !host.empty() && req.get_header_value("Origin") == "https://" + host;
  }
  const std::string token = req.get_header_value(kFormTokenHeader);
  return !token.empty() && opcua::crypto::ConstantTimeEqual(token, m_logins.FormToken(caller.sessionKey));
}

// Serves a command route: login without a Basic challenge, operator role, origin check, body
// limit, then the route's handler on a CommandRequest.
void WebConsole::ServeCommand(const CommandRoutes::Route& route, const httplib::Request& req, httplib::Response& res) {
  Caller caller;
  bool cookie = false;
  if (!Authenticate(req, res, false, caller, cookie)) return;
  const std::string peer = PeerText(req);
  auto refuse = [&](int status, const std::string& why) {
    if (m_config.log)
      m_config.log("web console: refused " + req.method + " " + req.path + " of " + caller.user + " at " + peer + ": " +
                   why);
    ReplyError(res, status, why);
  };
  if (caller.role != opcua::Role::Operator) return refuse(403, "operators only");
  // A page of another site may make a logged-in browser send a request with
  // its cookie, never with its form token, and the browser tells its origin.
  if (route.method != "GET" && cookie && !FromOwnPage(req, caller))
    return refuse(403, "the request comes from another origin");
  const size_t limit = route.body == CommandRoutes::Body::File ? kMaxUploadBytes : kMaxCommandBody;
  // The pre-routing check only saw headers; the body read is checked here against the route's own
  // limit.
  if (req.body.size() > limit)
    return ReplyError(res, 413, "the body is larger than " + std::to_string(limit) + " bytes");
  std::map<std::string, std::string> params;
  // The parameters go into a map, so a repeated one keeps its first value: ?file=a&file=b gives
  // "a".
  for (const auto& [name, value] : req.params) params.emplace(name, value);
  std::vector<std::string> parts;
  // The regex matches of the path, the whole path first.
  for (const auto& match : req.matches) parts.push_back(match.str());
  CommandRequest request(caller, commands::Actor{caller.user, peer}, m_runner, req.body, std::move(params),
                         std::move(parts));
  const commands::Result result = route.handler(request);
  if (result.IsDone() && result.download) {
    const commands::Download& file = *result.download;
    res.status = 200;
    // A file to keep has a name; JSON the page reads has none.
    if (!file.fileName.empty()) res.set_header("Content-Disposition", "attachment; filename=\"" + file.fileName + "\"");
    res.set_content(file.content, file.contentType);
    return;
  }
  Reply(res, StatusOf(result), ResultJson(result));
}

// ---- Handlers ----

void WebConsole::Login(const httplib::Request& req, httplib::Response& res) {
  std::string user, password;
  opcua::crypto::CleanseOnExit wipePassword(password);
  // The body is wiped whether or not it parsed, and the password on return.
  const bool read = LoginFields(req.body, user, password);
  Wipe(req.body);
  if (!read) return ReplyError(res, 400, "the body is {\"user\": ..., \"password\": ...}");
  std::string token;
  Caller caller;
  // Busy asks the client to retry in one second; Stopping answers 503 while the console goes down.
  switch (m_logins.LogIn(PeerOf(req.remote_addr), user, password, token, caller)) {
    case Logins::Outcome::Accepted:
      break;
    case Logins::Outcome::Refused:
      return ReplyError(res, 401, "user name or password not valid");
    case Logins::Outcome::Busy:
      res.set_header("Retry-After", "1");
      return ReplyError(res, 429, "too many logins from this address at once; try again");
    case Logins::Outcome::Stopping:
      return ReplyError(res, 503, "the console is stopping");
  }
  // The answer is the same as /api/me, so the page has the form token at once after logging in.
  res.set_header("Set-Cookie", SessionCookie(token, false));
  Me(res, caller);
}

void WebConsole::Logout(const httplib::Request& req, httplib::Response& res, const Caller&) {
  // Logout needs no login: it ends the token's session and its event streams, clears the cookie
  // only if one came, and always answers {}.
  const std::string token = CookieValue(req, kSessionCookie);
  if (!token.empty()) {
    const std::string key = m_logins.LogOut(token);
    if (!key.empty()) m_streams.EndSession(key);
    res.set_header("Set-Cookie", SessionCookie("", true));
  }
  Reply(res, 200, "{}");
}

void WebConsole::Me(httplib::Response& res, const Caller& caller) {
  JsonBuffer buffer;
  JsonWriter w(buffer);
  w.StartObject();
  WriteKeyText(w, "user", caller.user);
  WriteKeyText(w, "role", opcua::RoleName(caller.role));
  // The page sends it with what it changes (X-CSRF-Token).
  WriteKeyText(w, "formToken", m_logins.FormToken(caller.sessionKey));
  w.EndObject();
  Reply(res, 200, TextOf(buffer));
}

void WebConsole::Items(httplib::Response& res) {
  uint64_t sequence = 0;
  // ItemsJson fills in the sequence its snapshot belongs to, sent as X-Item-Sequence.
  std::string json = m_items.ItemsJson(sequence);
  res.set_header("X-Item-Sequence", std::to_string(sequence));
  Reply(res, 200, json);
}

void WebConsole::Events(const httplib::Request& req, httplib::Response& res, const Caller& caller) {
  auto stream = m_items.OpenStream(PeerText(req), caller.user, caller.sessionKey);
  // OpenStream gives none once the stream limit is reached.
  if (!stream) return ReplyError(res, 503, "too many event streams are open");
  // Paired with the Release in the stream's done callback.
  m_logins.Hold(caller.sessionKey);
  // -1 when the request has no TLS object.
  const int socket = req.ssl ? SSL_get_fd(req.ssl) : -1;
  const auto heartbeat = std::chrono::duration_cast<std::chrono::milliseconds>(m_config.streamHeartbeat);
  // Asks a proxy in front not to buffer the stream.
  res.set_header("X-Accel-Buffering", "no");
  res.set_chunked_content_provider(
      "text/event-stream",
      [stream, socket, heartbeat, started = false](size_t, httplib::DataSink& sink) mutable {
        if (!started) {
          stream->Attach(socket);
          started = true;
        }
        std::vector<EventStream::Text> texts;
        // A false Take ends the stream: the provider returns false, the connection ends and the
        // done callback runs.
        if (!stream->Take(texts, heartbeat)) return false;
        // A comment now and then tells a reader gone without a word.
        if (texts.empty()) return sink.write(":\n\n", 3);
        if (texts.size() == 1) return sink.write(texts[0]->data(), texts[0]->size());
        // What waited goes out in one write.
        std::string joined;
        for (const auto& text : texts) joined += *text;
        return sink.write(joined.data(), joined.size());
      },
      [this, stream](bool) {
        stream->Detach();
        m_streams.Close(stream);
        m_logins.Release(stream->SessionKey());
      });
}

void WebConsole::Sessions(httplib::Response& res) {
  // A snapshot of the OPC UA sessions, written as it was taken.
  const std::vector<opcua::SessionInfo> sessions = opcua::SessionSnapshot();
  JsonBuffer buffer;
  JsonWriter w(buffer);
  w.StartObject();
  w.Key("clients");
  // The client count comes from NumbrClientConnections, separately from the session list.
  w.Uint(NumbrClientConnections());
  w.Key("sessions");
  w.StartArray();
  for (const auto& s : sessions) {
    w.StartObject();
    WriteKeyText(w, "peer", s.peer);
    WriteKeyText(w, "user", s.user);
    WriteKeyText(w, "role", s.role);
    WriteKeyText(w, "securityPolicy", s.securityPolicy);
    WriteKeyText(w, "securityMode", s.securityMode);
    w.Key("since");
    WriteTime(w, s.created);
    w.Key("activated");
    w.Bool(s.activated);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  Reply(res, 200, TextOf(buffer));
}

void WebConsole::Log(const httplib::Request& req, httplib::Response& res) {
  // lines must be digits only and at least 1, else 400; it is capped to the log's capacity: 5000
  // with a capacity of 1000 gives 1000.
  size_t lines = kDefaultLogLines;
  if (req.has_param("lines")) {
    const std::string text = req.get_param_value("lines");
    char* end = nullptr;
    const unsigned long long asked = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || asked == 0) return ReplyError(res, 400, "lines is a number of 1 or more");
    lines = static_cast<size_t>(std::min<unsigned long long>(asked, m_log.Capacity()));
  }
  // search is "" when the request has none.
  Reply(res, 200, m_log.LinesJson(lines, req.get_param_value("search")));
}

void WebConsole::Settings(httplib::Response& res) {
  // The store is opened on each request, so the answer shows its values as they are now.
  const platform::SettingsStore store(m_config.settingsStorePath.empty() ? platform::SettingsStore::DefaultPath()
                                                                         : m_config.settingsStorePath);
  JsonBuffer buffer;
  JsonWriter w(buffer);
  w.StartObject();
  WriteKeyText(w, "key", m_config.settingsKey);
  w.Key("values");
  w.StartArray();
  // Secrets are never values of the store, only the names of their files.
  for (const auto& entry : store.Values(m_config.settingsKey)) {
    w.StartObject();
    WriteKeyText(w, "name", entry.name);
    w.Key("value");
    // DWord values go out as JSON numbers, all others as text.
    if (entry.value.kind == platform::SettingsStore::Value::Kind::DWord)
      w.Uint(entry.value.dword);
    else
      WriteText(w, entry.value.text);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  Reply(res, 200, TextOf(buffer));
}

void WebConsole::Certificates(httplib::Response& res) {
  using List = opcua::CertificateStore::List;
  // The server's own OPC UA certificate comes from own/cert.der; "own" is null when it is missing
  // or not valid.
  const std::string pki = opcua::CertificateStore::PkiFolder(m_config.homeFolder);
  const opcua::CertificateStore store(pki);
  JsonBuffer buffer;
  JsonWriter w(buffer);
  w.StartObject();
  w.Key("own");
  const opcua::crypto::Certificate own = opcua::crypto::Certificate::FromFile(opcua::JoinPath(pki, "own/cert.der"));
  if (own.Valid()) {
    w.StartObject();
    WriteKeyText(w, "file", "own/cert.der");
    WriteKeyText(w, "name", own.CommonName());
    WriteKeyText(w, "applicationUri", own.ApplicationUri());
    WriteKeyText(w, "validity", own.ValidityText());
    WriteKeyText(w, "thumbprint", own.ThumbprintHex());
    w.EndObject();
  } else {
    w.Null();
  }
  // "trusted" merges two folders of the store; entries of the certs folder get "certs/" in front
  // of their file name.
  const std::pair<const char*, std::vector<List>> lists[] = {
      {"trusted", {List::Trusted, List::TrustedCerts}}, {"issuers", {List::Issuers}}, {"rejected", {List::Rejected}}};
  for (const auto& [name, folders] : lists) {
    w.Key(name);
    w.StartArray();
    for (List folder : folders) {
      // Each entry is a copy, so the prefix changes only what is written.
      for (auto entry : store.Entries(folder)) {
        if (folder == List::TrustedCerts) entry.file = "certs/" + entry.file;
        WriteCertificate(w, entry);
      }
    }
    w.EndArray();
  }
  w.Key("revocationLists");
  w.StartArray();
  for (const auto& list : store.RevocationLists()) {
    w.StartObject();
    WriteKeyText(w, "file", list.file);
    WriteKeyText(w, "authority", list.authority);
    WriteKeyText(w, "nextUpdate", list.nextUpdate);
    w.Key("entries");
    w.Uint64(list.entries);
    WriteKeyText(w, "state", list.state);
    w.EndObject();
  }
  w.EndArray();
  // The console's own TLS identity, the one its HTTPS serves with.
  w.Key("console");
  w.StartObject();
  WriteKeyText(w, "file", m_identity.certificatePath);
  w.Key("own");
  w.Bool(m_identity.own);
  WriteKeyText(w, "sha256", m_identity.fingerprint);
  w.EndObject();
  w.EndObject();
  Reply(res, 200, TextOf(buffer));
}

// Prometheus text format 0.0.4: metric writes a HELP and TYPE pair, sample writes one line, e.g.
// an item count of 42 gives the metric name, a space and "42".
void WebConsole::Metrics(httplib::Response& res) {
  std::string text;
  auto metric = [&](const char* name, const char* type, const char* help) {
    text += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  };
  auto sample = [&](const std::string& name, uint64_t value) { text += name + " " + std::to_string(value) + "\n"; };
  const ShellViews::DeviceCounts devices = m_views.CountDevices();
  metric("corvelopc_devices", "gauge", "Devices of the device list, by state.");
  sample("corvelopc_devices{state=\"connected\"}", devices.connected);
  sample("corvelopc_devices{state=\"lost\"}", devices.lost);
  metric("corvelopc_items", "gauge", "Items the OPC UA server serves.");
  sample("corvelopc_items", m_items.ItemCount());
  metric("corvelopc_opcua_sessions", "gauge", "OPC UA client sessions (activated: the client count).");
  size_t activated = 0, waiting = 0;
  // Each session is counted once, activated or waiting.
  for (const auto& s : opcua::SessionSnapshot()) ++(s.activated ? activated : waiting);
  sample("corvelopc_opcua_sessions{state=\"activated\"}", activated);
  sample("corvelopc_opcua_sessions{state=\"not_activated\"}", waiting);
  metric("corvelopc_opcua_notifications_sent_total", "counter",
         "Data change notifications sent to OPC UA clients since the start.");
  sample("corvelopc_opcua_notifications_sent_total", opcua::NotificationsSent());
  // The MQTT metrics appear only while the views hold a publisher.
  if (const auto publisher = m_views.Publisher()) {
    metric("corvelopc_mqtt_connected", "gauge", "1 while the publisher is connected to its MQTT broker.");
    sample("corvelopc_mqtt_connected", publisher->state == pubsub::SessionState::Connected ? 1 : 0);
    metric("corvelopc_mqtt_queue_changes", "gauge", "Item changes waiting for the MQTT broker.");
    sample("corvelopc_mqtt_queue_changes", publisher->waitingChanges);
    metric("corvelopc_mqtt_queue_bytes", "gauge", "Size of the publisher's queue on disk.");
    sample("corvelopc_mqtt_queue_bytes", publisher->queueBytes);
    metric("corvelopc_mqtt_sent_changes_total", "counter", "Item changes the MQTT broker took since the start.");
    sample("corvelopc_mqtt_sent_changes_total", publisher->sentChanges);
    metric("corvelopc_mqtt_dropped_changes_total", "counter", "Item changes a full queue dropped since the start.");
    sample("corvelopc_mqtt_dropped_changes_total", publisher->droppedChanges);
  }
  metric("corvelopc_log_lines_total", "counter", "Log lines since the start, by level (0: shown with Show Log).");
  sample("corvelopc_log_lines_total{level=\"0\"}", m_log.Count(0));
  sample("corvelopc_log_lines_total{level=\"1\"}", m_log.Count(1));
  metric("corvelopc_console_event_streams", "gauge", "Event streams of the web console open now.");
  sample("corvelopc_console_event_streams", m_streams.Count());
  metric("corvelopc_console_sessions", "gauge", "Login sessions of the web console.");
  sample("corvelopc_console_sessions", m_logins.SessionCount());
  res.status = 200;
  res.set_content(text, "text/plain; version=0.0.4; charset=utf-8");
}

}  // namespace console
