#pragma once

// The web console of the headless server: an HTTPS server (cpp-httplib over
// OpenSSL, on threads of its own) of the page and of the API the page uses,
// which scripts and monitoring use too. It follows the OPC UA layer's items
// as a second follower beside the publisher (ItemFeed), keeps its own copy
// of the recent log (LogRing), takes what only the shell reaches from the
// snapshots the shell hands it (ShellViews), and reads the rest (the OPC UA
// sessions, the settings store, the certificate stores) itself. Logins are
// the users of the server's own store (Logins).
//
// Made after the settings are read; Start once the OPC UA server serves;
// Stop in the teardown before the device list goes and before the log ends
// (sessions end with it). Every thread it starts ends in Stop.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/Context.h"
#include "console/CommandRoutes.h"
#include "console/ConsoleSettings.h"
#include "console/EventStreams.h"
#include "console/ItemFeed.h"
#include "console/LogRing.h"
#include "console/Logins.h"
#include "console/ShellViews.h"
#include "console/TlsIdentity.h"

namespace httplib {
class Server;
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

namespace console {

struct WebConsoleConfig {
  ConsoleSettings settings;
  // The home folder: the users file and the certificate stores (pki/).
  std::string homeFolder;
  // The page's files (index.html, its style and modules).
  std::string pageFolder;
  // The settings store and the key whose values the settings view shows.
  std::string settingsStorePath;
  std::string settingsKey;
  LogSink log;
  // The commands the console's operators may run (src/commands), on the
  // main thread; null: every command answers 503.
  commands::Context* commands = nullptr;
  // How long a command waits for its turn on the main thread.
  std::chrono::milliseconds commandStartWait{10000};

  // Limits; the defaults are the product's, tests take less.
  size_t requestThreads = 24;
  size_t maxEventStreams = 32;
  size_t streamBacklogBytes = 4 * 1024 * 1024;
  size_t logLines = 5000;
  std::chrono::seconds idleTimeout{1800};
  std::chrono::seconds userRecheck{30};
  std::chrono::milliseconds itemPace{40};
  std::chrono::seconds streamHeartbeat{15};
  size_t checksPerAddress = 4;
  // The password check threads; 0: half the OPC UA door's (at least 1).
  size_t checkThreads = 0;
  // The clock login sessions age by; empty: the steady clock.
  std::function<Logins::Clock::time_point()> clock;
  // Runs when a password check is queued and before it runs, with the user
  // name (see Logins::Options::checkHook).
  std::function<void(const std::string& user, bool began)> passwordCheckHook;
};

class WebConsole {
 public:
  // The console the settings ask for; null when "Web Console Port" is 0.
  // Settings that cannot be used (an address that is no IP address, a
  // certificate or key that cannot be read, a key others may read) are
  // logged with their reason: the console then does not run (null).
  static std::unique_ptr<WebConsole> Create(WebConsoleConfig config);
  ~WebConsole();
  WebConsole(const WebConsole&) = delete;
  WebConsole& operator=(const WebConsole&) = delete;

  // Follows the items and serves; false (logged) when it cannot listen.
  bool Start();
  // Ends every stream, session and thread. Idempotent.
  void Stop();

  // From the shell, on its main thread.
  void AddLogLine(const std::string& text, int level);
  void SetDevices(const std::vector<DeviceRow>& rows);
  void SetGateway(GatewayView view);
  void SetPublisher(std::optional<PublisherView> view);
  // The users file changed (the console's own commands): sessions of users
  // gone or given another password end now.
  void UsersChanged();

  // The port it listens on while it serves (0 otherwise).
  uint16_t Port() const { return m_port.load(); }
  const TlsIdentity& Identity() const { return m_identity; }
  // The number of event streams open, and of login sessions.
  size_t StreamCount() const { return m_streams.Count(); }
  size_t SessionCount() const { return m_logins.SessionCount(); }
  // Password checks queued and not yet begun.
  size_t PasswordChecksWaiting() const { return m_logins.ChecksWaiting(); }
  // Commands that waited for another one on the main thread (tests).
  size_t CommandsPutOff() const { return m_runner.PutOff(); }
  // What the views answer, for the shell's tests.
  ShellViews& Views() { return m_views; }

 private:
  struct Route;
  struct PageFile {
    std::string content;
    std::string type;
  };

  WebConsole(WebConsoleConfig config, TlsIdentity identity);
  void LoadPage();
  void AddRoutes();
  void Sweep();
  // A session's cookie or HTTP Basic; false when answered (401, 429, 503).
  // cookie: the caller came with the session's cookie.
  bool Authenticate(const httplib::Request& req, httplib::Response& res, bool askForBasic, Caller& caller,
                    bool& cookie);
  // A cookie session's request that changes state comes from the console's
  // own page: its Origin is the console's, or (a browser that sends none)
  // it carries the session's form token.
  bool FromOwnPage(const httplib::Request& req, const Caller& caller) const;
  bool TakesFile(const std::string& path) const;
  void ServeCommand(const CommandRoutes::Route& route, const httplib::Request& req, httplib::Response& res);

  // Handlers.
  void Login(const httplib::Request& req, httplib::Response& res);
  void Logout(const httplib::Request& req, httplib::Response& res, const Caller& caller);
  void Me(httplib::Response& res, const Caller& caller);
  void Items(httplib::Response& res);
  void Events(const httplib::Request& req, httplib::Response& res, const Caller& caller);
  void Sessions(httplib::Response& res);
  void Log(const httplib::Request& req, httplib::Response& res);
  void Settings(httplib::Response& res);
  void Certificates(httplib::Response& res);
  void Metrics(httplib::Response& res);

  const WebConsoleConfig m_config;
  const TlsIdentity m_identity;
  EventStreams m_streams;
  ItemFeed m_items;
  LogRing m_log;
  ShellViews m_views;
  Logins m_logins;
  CommandRunner m_runner;
  CommandRoutes m_commandRoutes;
  std::map<std::string, PageFile> m_page;  // by path

  std::unique_ptr<httplib::SSLServer> m_server;
  std::thread m_listener;
  std::atomic<uint16_t> m_port{0};
  bool m_started = false;
  bool m_stopped = false;

  std::thread m_sweeper;
  std::mutex m_sweepMutex;
  std::condition_variable m_sweepWake;
  bool m_sweepStop = false;
};

}  // namespace console
