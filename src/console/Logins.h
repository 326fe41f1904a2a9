#pragma once

// Who may use the console: the users of the server's own store
// (opcua/UserStore.h, read afresh at every check), by a login that opens a
// session (its opaque token travels in a cookie) or by HTTP Basic for
// scripts. Every password check goes through the same bounded, fair queue
// as the OPC UA logons (opcua/PasswordChecks.h, threads of the console's
// own): the checks of each peer address wait in a queue of their own and
// the queues take turns, and an address has at most a few checks waiting or
// running at once (more are refused at once, "busy"), so that a flood of
// wrong logins from some peers holds a login from another peer for about
// one check of each. A refused login is logged with the peer's address,
// never with the password: the first 5 of an address in a minute one by
// one, the rest counted in one line a minute (opcua/RefusalLines.h).
//
// A session ends at logout, after a time without a request, at the stop of
// the console, and when its user is removed from the store or given another
// password: the store is read again at most every userRecheck (at once
// after UsersChanged). A script's successful Basic check is kept for a
// short time (bounded, by a keyed digest of its name and password, never
// the password), so that its next requests cost no hash; it goes with its
// user too.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "console/EventStreams.h"
#include "opcua/PasswordChecks.h"
#include "opcua/PeerAddress.h"
#include "opcua/RefusalLines.h"
#include "opcua/UserStore.h"

namespace console {

// Who a request comes from.
struct Caller {
  std::string user;
  opcua::Role role = opcua::Role::None;
  // The key of its login session (not the token), or of its HTTP Basic
  // credentials as they are kept; its event streams end with it.
  std::string sessionKey;
};

class Logins {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    std::string usersFile;
    size_t checkThreads = 1;
    // Checks of one peer address waiting or running at once.
    size_t checksPerAddress = 4;
    std::chrono::seconds idleTimeout{1800};
    std::chrono::seconds userRecheck{30};
    std::chrono::seconds basicKept{60};
    size_t basicEntries = 256;
    size_t maxSessions = 1000;
    LogSink log;
    // The clock sessions age by; empty: the steady clock (tests step one).
    std::function<Clock::time_point()> clock;
    // Runs when a password check is queued (began false, on the request's
    // thread) and before it runs (began true, on the check's thread), with
    // the user name; tests follow the queue, and hold a check there.
    std::function<void(const std::string& user, bool began)> checkHook;
  };

  enum class Outcome { Accepted, Refused, Busy, Stopping };

  explicit Logins(Options options);
  ~Logins();
  Logins(const Logins&) = delete;
  Logins& operator=(const Logins&) = delete;

  // A login by name and password; when accepted, token is the new
  // session's token and caller its user.
  Outcome LogIn(const opcua::PeerAddress& peer, std::string_view user, std::string_view password, std::string& token,
                Caller& caller);
  // An HTTP Basic login of a request.
  Outcome CheckBasic(const opcua::PeerAddress& peer, std::string_view user, std::string_view password, Caller& caller);
  // The session of a token, which counts as used now; false when there is
  // none (unknown, ended, idle for too long).
  bool Resume(std::string_view token, Caller& caller);
  // Ends the token's session; its key (empty when there was none).
  std::string LogOut(std::string_view token);
  // Ends the sessions idle for too long and, when due, those of users gone
  // from the store or whose password changed; logs what was counted of the
  // refusals once a minute. The keys of the sessions ended.
  std::vector<std::string> Sweep();
  // The store changed: the next Sweep reads it.
  void UsersChanged();
  // An event stream of the caller's key is open: HTTP Basic credentials it
  // was opened with stay known while it is (so that it ends with its user,
  // also after their 60 s), though no request is let in by them after that.
  void Hold(const std::string& key);
  void Release(const std::string& key);
  // Waiting checks are answered Stopping, sessions end, nothing is let in
  // from now on; the check threads end.
  void Stop();

  // The form token of a session (by its key): a keyed digest the page sends
  // with each request that changes state.
  std::string FormToken(const std::string& sessionKey) const { return KeyOf("form token " + sessionKey); }

  size_t SessionCount() const;
  size_t ChecksWaiting() const { return m_checks.Waiting(); }

 private:
  struct Check;
  struct Session {
    std::string user;
    opcua::Role role = opcua::Role::None;
    std::string hash;  // the user's hash field at the login
    std::string peer;
    Clock::time_point lastUse;
  };
  struct Kept {
    std::string user;
    opcua::Role role = opcua::Role::None;
    std::string hash;
    Clock::time_point until;
    size_t streams = 0;  // event streams open with them
  };

  Clock::time_point Now() const;
  // Runs one password check through the queue; Accepted with the role and
  // hash field, or why not.
  Outcome RunCheck(const opcua::PeerAddress& peer, std::string_view user, std::string_view password, opcua::Role& role,
                   std::string& hash);
  void Refused(const opcua::PeerAddress& peer, std::string_view user, const char* what);
  std::string KeyOf(std::string_view text) const;

  const Options m_options;
  const std::string m_secret;  // keys the digests of tokens and Basic logins
  opcua::PasswordChecks m_checks;
  opcua::RefusalLines m_refusals;

  mutable std::mutex m_mutex;
  bool m_stopping = false;
  std::map<opcua::PeerAddress, size_t> m_inFlight;
  std::set<std::shared_ptr<Check>> m_waiting;
  std::map<std::string, Session> m_sessions;  // by key
  std::map<std::string, Kept> m_kept;         // Basic logins, by key
  Clock::time_point m_nextRecheck;
};

}  // namespace console
