/*
 * Handles the web console's logins: password checks on a bounded pool of threads, token sessions
 * from logins, and a cache of HTTP Basic credentials. Both are stored under an HMAC, taken with a
 * secret drawn at construction, of the token or the credentials. That key is what callers use to
 * tie event streams to a login. Sweep, called from outside, ends idle sessions, expired Basic
 * entries and those whose user or hash left the users file, and returns their keys so their
 * streams can end. Stop wakes every waiting check, clears both stores and makes later logins
 * return Stopping.
 */
#include "console/Logins.h"

#include <algorithm>

#include "opcua/Crypto.h"

namespace console {

namespace crypto = opcua::crypto;

namespace {
constexpr size_t kTokenBytes = 32;
}  // namespace

// One check on its way through the queue: the caller waits for done.
struct Logins::Check {
  std::mutex mutex;
  std::condition_variable wake;
  // The pool's job sets done, with role and hash; Stop sets abandoned. The caller waits for either
  // one.
  bool done = false;
  bool abandoned = false;
  opcua::Role role = opcua::Role::None;
  std::string hash;
};

// A new secret at each start means keys from an earlier run never match. The pool gets at least
// one thread even when checkThreads is 0.
Logins::Logins(Options options)
    : m_options(std::move(options)),
      m_secret(crypto::RandomBytes(32)),
      m_checks(std::max<size_t>(1, m_options.checkThreads)),
      m_refusals(Now(), std::chrono::minutes(1), opcua::limits::kRefusalLinesPerAddress,
                 opcua::limits::kRefusalAddressesTracked, "refused logins"),
      m_nextRecheck(Now() + m_options.userRecheck) {}

Logins::~Logins() { Stop(); }

Logins::Clock::time_point Logins::Now() const { return m_options.clock ? m_options.clock() : Clock::now(); }

std::string Logins::KeyOf(std::string_view text) const { return crypto::ToHex(crypto::HmacSha256(m_secret, text)); }

Logins::Outcome Logins::RunCheck(const opcua::PeerAddress& peer, std::string_view user, std::string_view password,
                                 opcua::Role& role, std::string& hash) {
  auto check = std::make_shared<Check>();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopping) return Outcome::Stopping;
    // operator[] adds a zero count for a new address, and the erase below removes it again when
    // the limit is 0. Example: with checksPerAddress 2 and two checks running for one address, a
    // third gets Busy.
    size_t& inFlight = m_inFlight[peer];
    if (inFlight >= m_options.checksPerAddress) {
      if (inFlight == 0) m_inFlight.erase(peer);
      return Outcome::Busy;
    }
    ++inFlight;
    m_waiting.insert(check);
  }
  // The check owns its copies; the password's is wiped when it goes.
  auto secret = std::make_shared<crypto::Secret>(password);
  if (m_options.checkHook) m_options.checkHook(std::string(user), false);
  // The job holds its own copies, so it can run after this call has returned. checkHook hears
  // false when a check is queued and true when it runs. A falsy ticket means the pool took
  // nothing, and the outcome stays Stopping.
  opcua::PasswordChecks::Ticket ticket = m_checks.Post(
      peer, [check, secret, name = std::string(user), file = m_options.usersFile, hook = m_options.checkHook] {
        if (hook) hook(name, true);
        std::string found;
        const opcua::Role result = opcua::UserStore(file).Check(name, secret->View(), &found);
        std::lock_guard<std::mutex> lock(check->mutex);
        check->role = result;
        check->hash = std::move(found);
        check->done = true;
        check->wake.notify_all();
      });
  Outcome outcome = Outcome::Stopping;
  if (ticket) {
    std::unique_lock<std::mutex> lock(check->mutex);
    // After Stop sets abandoned, the outcome stays Stopping even if the job later finishes.
    check->wake.wait(lock, [&] { return check->done || check->abandoned; });
    if (check->done) {
      role = check->role;
      hash = check->hash;
      outcome = role == opcua::Role::None ? Outcome::Refused : Outcome::Accepted;
    }
  }
  // A check given up before its turn is never run.
  ticket.Drop();
  std::lock_guard<std::mutex> lock(m_mutex);
  // The entry goes when its count reaches zero, so the map holds only addresses that have checks
  // running.
  m_waiting.erase(check);
  auto it = m_inFlight.find(peer);
  if (it != m_inFlight.end() && --it->second == 0) m_inFlight.erase(it);
  return outcome;
}

void Logins::Refused(const opcua::PeerAddress& peer, std::string_view user, const char* what) {
  // A line is written only when m_refusals.Take lets this address through. Sweep and Stop log
  // whatever m_refusals returns as due.
  if (!m_refusals.Take(peer) || !m_options.log) return;
  // The name as the client sent it, but one line: no control characters.
  std::string name(user.substr(0, 64));
  for (char& c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  m_options.log("Web console: " + std::string(what) + " from " + opcua::AddressText(peer) + " refused: user \"" + name +
                "\": user name or password not valid");
}

Logins::Outcome Logins::LogIn(const opcua::PeerAddress& peer, std::string_view user, std::string_view password,
                              std::string& token, Caller& caller) {
  opcua::Role role = opcua::Role::None;
  std::string hash;
  Outcome outcome = Outcome::Refused;
  // A name that no user can have, or a password no user can have, costs no
  // hash: what a name may hold is no secret.
  if (opcua::UserStore::ValidName(user) && !password.empty() && password.size() <= opcua::UserStore::kMaxPasswordLength)
    outcome = RunCheck(peer, user, password, role, hash);
  // Busy and Stopping are not logged as refusals. Only a failed check, or a name or password
  // rejected before any check, is logged.
  if (outcome == Outcome::Refused) Refused(peer, user, "login");
  if (outcome != Outcome::Accepted) return outcome;

  token = crypto::ToHex(crypto::RandomBytes(kTokenBytes));
  // 32 random bytes give 64 hex characters; anything shorter means no random bytes were produced.
  if (token.size() != 2 * kTokenBytes) return Outcome::Stopping;  // no random numbers
  const std::string key = KeyOf(token);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopping) return Outcome::Stopping;
    // Example: with maxSessions 3, a fourth login removes whichever of the three has the oldest
    // lastUse.
    if (m_sessions.size() >= m_options.maxSessions) {
      // The one used longest ago makes room.
      auto oldest = std::min_element(m_sessions.begin(), m_sessions.end(),
                                     [](const auto& a, const auto& b) { return a.second.lastUse < b.second.lastUse; });
      m_sessions.erase(oldest);
    }
    m_sessions[key] = Session{std::string(user), role, hash, opcua::AddressText(peer), Now()};
  }
  // The caller gets the key, not the token. Resume and LogOut turn the client's token into the key
  // again.
  caller = Caller{std::string(user), role, key};
  if (m_options.log)
    m_options.log("Web console: user \"" + std::string(user) + "\" logged in from " + opcua::AddressText(peer) + " (" +
                  opcua::RoleName(role) + ")");
  return Outcome::Accepted;
}

Logins::Outcome Logins::CheckBasic(const opcua::PeerAddress& peer, std::string_view user, std::string_view password,
                                   Caller& caller) {
  // The NUL keeps user "ab" with password "c" apart from user "a" with password "bc". The buffer
  // is wiped once it is hashed.
  std::string material(user);
  material.push_back('\0');
  crypto::AppendCleansing(material, password);
  const std::string key = KeyOf(material);
  crypto::Cleanse(material);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopping) return Outcome::Stopping;
    auto it = m_kept.find(key);
    // A cached entry still within its time is accepted without a password check.
    if (it != m_kept.end() && Now() < it->second.until) {
      caller = Caller{it->second.user, it->second.role, key};
      return Outcome::Accepted;
    }
  }
  opcua::Role role = opcua::Role::None;
  std::string hash;
  Outcome outcome = Outcome::Refused;
  if (opcua::UserStore::ValidName(user) && !password.empty() && password.size() <= opcua::UserStore::kMaxPasswordLength)
    outcome = RunCheck(peer, user, password, role, hash);
  if (outcome == Outcome::Refused) Refused(peer, user, "HTTP Basic login");
  if (outcome != Outcome::Accepted) return outcome;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only a new key needs room. When every entry is held by a stream, none is removed and the
    // cache grows past basicEntries.
    if (m_kept.size() >= m_options.basicEntries && !m_kept.count(key)) {
      // The one that ends soonest makes room, unless a stream holds it.
      auto soonest = m_kept.end();
      for (auto it = m_kept.begin(); it != m_kept.end(); ++it)
        if (it->second.streams == 0 && (soonest == m_kept.end() || it->second.until < soonest->second.until))
          soonest = it;
      if (soonest != m_kept.end()) m_kept.erase(soonest);
    }
    // Refreshing an existing entry keeps its stream count and moves until forward by basicKept.
    Kept& kept = m_kept[key];
    kept.user = std::string(user);
    kept.role = role;
    kept.hash = hash;
    kept.until = Now() + m_options.basicKept;
  }
  caller = Caller{std::string(user), role, key};
  return Outcome::Accepted;
}

bool Logins::Resume(std::string_view token, Caller& caller) {
  if (token.size() != 2 * kTokenBytes) return false;
  const std::string key = KeyOf(token);
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_sessions.find(key);
  if (it == m_sessions.end()) return false;
  const auto now = Now();
  // An idle session is refused but left in place, so that Sweep ends it, logs it and returns its
  // key.
  if (now - it->second.lastUse > m_options.idleTimeout) return false;  // Sweep ends it
  it->second.lastUse = now;
  caller = Caller{it->second.user, it->second.role, key};
  return true;
}

// Returns the session's key, or empty for a malformed or unknown token, so the caller can end that
// session's streams.
std::string Logins::LogOut(std::string_view token) {
  if (token.size() != 2 * kTokenBytes) return {};
  const std::string key = KeyOf(token);
  std::string user;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_sessions.find(key);
    if (it == m_sessions.end()) return {};
    user = it->second.user;
    m_sessions.erase(it);
  }
  if (m_options.log) m_options.log("Web console: user \"" + user + "\" logged out");
  return key;
}

std::vector<std::string> Logins::Sweep() {
  std::vector<std::string> ended;
  // Log lines are gathered under the lock and written after it, so m_options.log never runs under
  // m_mutex.
  std::vector<std::string> lines;
  const auto now = Now();
  bool recheck = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopping) return ended;
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
      if (now - it->second.lastUse > m_options.idleTimeout) {
        lines.push_back("Web console: the session of user \"" + it->second.user + "\" from " + it->second.peer +
                        " ended: no request for " + std::to_string(m_options.idleTimeout.count() / 60) + " minutes");
        ended.push_back(it->first);
        it = m_sessions.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = m_kept.begin(); it != m_kept.end();)
      it = now >= it->second.until && it->second.streams == 0 ? m_kept.erase(it) : std::next(it);
    recheck = now >= m_nextRecheck;
    if (recheck) m_nextRecheck = now + m_options.userRecheck;
  }
  if (recheck) {
    // Read outside the lock: logins go on meanwhile. A store that cannot
    // be read holds no user anyone may act as.
    std::vector<opcua::UserStore::User> users;
    std::string error;
    if (!opcua::UserStore(m_options.usersFile).Load(users, error)) users.clear();
    auto current = [&](const std::string& name, const std::string& hash) {
      return std::any_of(users.begin(), users.end(),
                         [&](const opcua::UserStore::User& u) { return u.name == name && u.hash == hash; });
    };
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
      // A session stays only if both its user name and its stored hash match an entry of the file.
      // A changed password changes the hash and ends the session.
      if (current(it->second.user, it->second.hash)) {
        ++it;
        continue;
      }
      lines.push_back("Web console: the session of user \"" + it->second.user + "\" from " + it->second.peer +
                      " ended: the user was removed or given another password");
      ended.push_back(it->first);
      it = m_sessions.erase(it);
    }
    for (auto it = m_kept.begin(); it != m_kept.end();) {
      if (current(it->second.user, it->second.hash)) {
        ++it;
        continue;
      }
      // A script's event stream goes with its user too.
      ended.push_back(it->first);
      it = m_kept.erase(it);
    }
  }
  const std::string counted = m_refusals.TakeDue(now);
  if (!counted.empty()) lines.push_back("Web console: " + counted);
  if (m_options.log)
    for (const std::string& line : lines) m_options.log(line);
  return ended;
}

void Logins::Hold(const std::string& key) {
  // Keeps a Basic entry from expiring or being evicted while a stream uses it. Keys of login
  // sessions are not in m_kept, so they are ignored.
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_kept.find(key);
  if (it != m_kept.end()) ++it->second.streams;
}

void Logins::Release(const std::string& key) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_kept.find(key);
  if (it != m_kept.end() && it->second.streams > 0) --it->second.streams;
}

void Logins::UsersChanged() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // The next Sweep rereads the users file, however long remains until the regular recheck.
  m_nextRecheck = Clock::time_point::min();
}

void Logins::Stop() {
  std::set<std::shared_ptr<Check>> waiting;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A second Stop, including the one from the destructor, returns here.
    if (m_stopping) return;
    m_stopping = true;
    // Copied, so each check is woken under its own mutex alone, after m_mutex is released.
    waiting = m_waiting;
    m_sessions.clear();
    m_kept.clear();
  }
  for (const auto& check : waiting) {
    std::lock_guard<std::mutex> lock(check->mutex);
    check->abandoned = true;
    check->wake.notify_all();
  }
  m_checks.Stop();
  const std::string counted = m_refusals.TakeAll(Now());
  if (!counted.empty() && m_options.log) m_options.log("Web console: " + counted);
}

// Counts login sessions only, not Basic entries.
size_t Logins::SessionCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_sessions.size();
}

}  // namespace console
