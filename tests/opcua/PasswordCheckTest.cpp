// The password checks of ActivateSession on the running server: how many
// run at once, in which order the checks of several addresses are taken, and
// which refusals get a log line of their own. The checks are held at their
// start (the server's hook) by a turnstile that the test lets them through
// one at a time, so the order is the server's, not the machine's.

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ServerFixture.h"
#include "opcua/Limits.h"
#include "opcua/Server.h"
#include "opcua/StatusCodes.h"
#include "opcua/UserStore.h"

namespace opcua::test {
namespace {

// Holds every password check at its start until the test lets it through,
// and notes the address of each that came, in the order they came.
class Turnstile {
 public:
  void Pass(const std::string& address) {
    std::unique_lock lock(m_mutex);
    m_arrived.push_back(address);
    m_maxInside = std::max(m_maxInside, ++m_inside);
    m_cond.notify_all();
    m_cond.wait(lock, [this] { return m_open || m_permits > 0; });
    if (!m_open) --m_permits;
    --m_inside;
  }
  // Lets one held check through.
  void LetOne() {
    std::lock_guard lock(m_mutex);
    ++m_permits;
    m_cond.notify_all();
  }
  void Open() {
    std::lock_guard lock(m_mutex);
    m_open = true;
    m_cond.notify_all();
  }
  bool WaitArrived(size_t count) {
    std::unique_lock lock(m_mutex);
    return m_cond.wait_for(lock, std::chrono::seconds(60), [&] { return m_arrived.size() >= count; });
  }
  std::vector<std::string> Arrived() {
    std::lock_guard lock(m_mutex);
    return m_arrived;
  }
  size_t MaxInside() {
    std::lock_guard lock(m_mutex);
    return m_maxInside;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  std::vector<std::string> m_arrived;
  size_t m_inside = 0;
  size_t m_maxInside = 0;
  size_t m_permits = 0;
  bool m_open = false;
};

// Logons, each on a connection and session of its own, whose ActivateSession
// goes out on a thread of its own and is answered whenever its check is done.
class Logons {
 public:
  explicit Logons(uint16_t port) : m_port(port) {}
  ~Logons() { Join(); }
  // A session from address, then its ActivateSession as the user, sent.
  bool Start(const std::string& address, const std::string& user, const std::string& password) {
    auto client = std::make_unique<UaClient>();
    if (!client->ConnectTcp(m_port, "127.0.0.1", address) || !client->OpenChannel() ||
        client->CreateSession("logon", 3600000) != status::Good) {
      return false;
    }
    m_results.push_back(std::make_unique<std::atomic<StatusCode>>(status::BadTimeout));
    UaClient* raw = client.get();
    std::atomic<StatusCode>* result = m_results.back().get();
    m_clients.push_back(std::move(client));
    m_threads.emplace_back([raw, result, user, password] { *result = raw->ActivateSession(user, password); });
    return true;
  }
  void Join() {
    for (std::thread& t : m_threads) {
      if (t.joinable()) t.join();
    }
  }
  StatusCode Result(size_t i) const { return m_results[i]->load(); }
  size_t Count() const { return m_results.size(); }

 private:
  uint16_t m_port;
  std::vector<std::unique_ptr<UaClient>> m_clients;
  std::vector<std::unique_ptr<std::atomic<StatusCode>>> m_results;
  std::vector<std::thread> m_threads;
};

class PasswordCheckTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    AddUsers();
    Server::Instance().SetBeforePasswordCheck([this](const std::string& address) { m_turnstile.Pass(address); });
  }
  void TearDown() override {
    m_turnstile.Open();  // however the test ends, the checks go on
    if (m_logons) m_logons->Join();
    Server::Instance().SetBeforePasswordCheck(nullptr);
    m_logons.reset();
    StopCollectingLogLines();
    ServerFixture::TearDown();
  }
  Logons& Logon() {
    if (!m_logons) m_logons = std::make_unique<Logons>(Port());
    return *m_logons;
  }
  static size_t Threads() { return Server::Instance().PasswordCheckThreads(); }
  static size_t Waiting() { return Server::Instance().PasswordChecksWaiting(); }
  // Every thread holds a check and waiting more are queued.
  bool WaitHeldAndQueued(size_t waiting) {
    return m_turnstile.WaitArrived(Threads()) && WaitFor([&] { return Waiting() == waiting; }, 60000);
  }

  Turnstile m_turnstile;
  std::unique_ptr<Logons> m_logons;
};

// More checks than threads, each from an address of its own: as many run at
// once as there are threads, no more than the cores the process may run on,
// and the rest wait their turn.
TEST_F(PasswordCheckTest, NoMoreChecksRunAtOnceThanThereAreThreadsForThem) {
  const size_t threads = Threads();
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_GE(threads, 1u);
  EXPECT_LE(threads, static_cast<size_t>(CPU_COUNT(&set)));
  EXPECT_LE(threads, limits::kMaxPasswordCheckThreads);

  constexpr size_t kMore = 2;
  for (size_t i = 0; i < threads + kMore; ++i)
    ASSERT_TRUE(Logon().Start("127.0.0." + std::to_string(10 + i), "ops", "op-pass")) << i;
  ASSERT_TRUE(WaitHeldAndQueued(kMore));
  EXPECT_EQ(m_turnstile.Arrived().size(), threads);
  for (size_t i = 0; i < kMore; ++i) {
    m_turnstile.LetOne();
    ASSERT_TRUE(m_turnstile.WaitArrived(threads + i + 1)) << i;
  }
  m_turnstile.Open();
  Logon().Join();
  EXPECT_EQ(m_turnstile.MaxInside(), threads);
  for (size_t i = 0; i < Logon().Count(); ++i) EXPECT_EQ(Logon().Result(i), status::Good) << i;
}

// Two addresses keep wrong passwords coming, one far more than the other,
// while every thread holds one of the first's checks; then a client from a
// third address logs on. Its check waits behind at most one check of each
// busy address, not behind all they queued.
TEST_F(PasswordCheckTest, ACheckFromAnotherAddressWaitsBehindOneCheckOfEachBusyAddress) {
  const size_t threads = Threads();
  const std::string busy = "127.0.0.2", alsoBusy = "127.0.0.3", client = "127.0.0.4";
  constexpr size_t kQueued = 4;  // of the busiest, beyond those held
  for (size_t i = 0; i < threads + kQueued; ++i) ASSERT_TRUE(Logon().Start(busy, "ops", "guess")) << i;
  ASSERT_TRUE(WaitHeldAndQueued(kQueued));
  for (size_t i = 0; i < 2; ++i) ASSERT_TRUE(Logon().Start(alsoBusy, "ops", "guess")) << i;
  ASSERT_TRUE(WaitFor([&] { return Waiting() == kQueued + 2; }, 60000)) << "the client's comes last";
  ASSERT_TRUE(Logon().Start(client, "ops", "op-pass"));
  const size_t clientLogon = Logon().Count() - 1;
  ASSERT_TRUE(WaitFor([&] { return Waiting() == kQueued + 3; }, 60000));

  // One check at a time: each thread that is let through takes the next,
  // until the client's comes.
  std::vector<std::string> before;  // the checks taken before the client's
  for (size_t i = 0;; ++i) {
    m_turnstile.LetOne();
    ASSERT_TRUE(m_turnstile.WaitArrived(threads + i + 1)) << i;
    const std::string next = m_turnstile.Arrived()[threads + i];
    if (next == client) break;
    before.push_back(next);
    ASSERT_LT(before.size(), 3u) << "waits behind more than one check of each busy address";
  }
  // The busiest address's next check goes first or not, as its checks in
  // progress came one by one or together; the other's came before the
  // client's.
  EXPECT_LE(std::count(before.begin(), before.end(), busy), 1);
  EXPECT_EQ(std::count(before.begin(), before.end(), alsoBusy), 1);

  m_turnstile.Open();
  Logon().Join();
  EXPECT_EQ(Logon().Result(clientLogon), status::Good);
  for (size_t i = 0; i < clientLogon; ++i) EXPECT_EQ(Logon().Result(i), status::BadUserAccessDenied) << i;
}

// A password longer than any user's may be is refused before its check
// (no hash is spent on it); one as long as a password may be is checked.
TEST_F(PasswordCheckTest, APasswordLongerThanAnyUsersMayBeIsRefusedBeforeItsCheck) {
  UaClient client;
  ASSERT_TRUE(client.ConnectTcp(Port(), "127.0.0.1", "127.0.0.11") && client.OpenChannel());
  ASSERT_EQ(client.CreateSession("long", 3600000), status::Good);
  const std::string longest(UserStore::kMaxPasswordLength, 'p');
  const uint32_t tooLong = client.SendActivateSession("ops", longest + "p");
  EXPECT_EQ(client.WaitActivateSession(tooLong, UaClient::kAnswerMs), status::BadUserAccessDenied);
  EXPECT_TRUE(m_turnstile.Arrived().empty()) << "no check";

  const uint32_t longestAllowed = client.SendActivateSession("ops", longest);
  ASSERT_TRUE(m_turnstile.WaitArrived(1)) << "checked";
  m_turnstile.Open();
  EXPECT_EQ(client.WaitActivateSession(longestAllowed), status::BadUserAccessDenied);
}

// Refused logons of a session that is activated (as another user, or
// anonymous) leave it as it was, however many come in a row: only a
// session never activated is closed after five.
TEST_F(PasswordCheckTest, RefusedLogonsDoNotCloseAnActivatedSession) {
  m_turnstile.Open();
  UaClient client;
  ASSERT_TRUE(client.ConnectTcp(Port()) && client.OpenChannel());
  ASSERT_EQ(client.CreateAndActivate("activated"), status::Good);
  for (uint32_t i = 0; i <= limits::kMaxFailedActivations; ++i)
    EXPECT_EQ(client.ActivateSession("ops", "guess"), status::BadUserAccessDenied) << i;
  EXPECT_EQ(client.ReadValue(NodeId(0, id::ServerStatusState)).status, status::Good);
  EXPECT_EQ(client.ActivateSession("ops", "op-pass"), status::Good);
}

// A session has one activation at a time: a second ActivateSession while
// the first one's check waits for its turn or runs is answered at once
// BadTooManyOperations, however often the client tries, and the first is
// answered when its check is done. A busy answer is no refusal: it writes
// no refusal line and does not count toward the refusals in a row that
// close a session never activated (here the first's own refusal is its
// only one, and the session stays).
struct SecondActivation {
  const char* what;
  bool checkBegun;  // else it waits for its turn behind others held
};

void PrintTo(const SecondActivation& c, std::ostream* out) { *out << c.what; }

class SecondActivationTest : public PasswordCheckTest, public ::testing::WithParamInterface<SecondActivation> {};

TEST_P(SecondActivationTest, IsRefusedWhileTheFirstIsChecked) {
  const SecondActivation& c = GetParam();
  const size_t threads = Threads();
  CollectLogLines();
  if (!c.checkBegun) {
    for (size_t i = 0; i < threads; ++i) ASSERT_TRUE(Logon().Start("127.0.0.2", "ops", "guess")) << i;
    ASSERT_TRUE(WaitHeldAndQueued(0));
  }
  UaClient client;
  ASSERT_TRUE(client.ConnectTcp(Port(), "127.0.0.1", "127.0.0.6") && client.OpenChannel());
  ASSERT_EQ(client.CreateSession("twice", 3600000), status::Good);
  const uint32_t first = client.SendActivateSession("ops", "guess");
  ASSERT_NE(first, 0u);
  if (c.checkBegun) {
    ASSERT_TRUE(m_turnstile.WaitArrived(1));
  } else {
    ASSERT_TRUE(WaitFor([&] { return Waiting() == 1; }, 60000));
  }

  // As many tries as refusals in a row would close the session.
  for (uint32_t i = 0; i < limits::kMaxFailedActivations; ++i) {
    const uint32_t second = client.SendActivateSession("watch", "obs-pass");
    EXPECT_EQ(client.WaitActivateSession(second, UaClient::kAnswerMs), status::BadTooManyOperations) << i;
  }
  EXPECT_EQ(Waiting(), c.checkBegun ? 0u : 1u) << "no second check";

  m_turnstile.Open();
  EXPECT_EQ(client.WaitActivateSession(first), status::BadUserAccessDenied) << "the answer of its own check";
  EXPECT_EQ(client.ActivateSession("watch", "obs-pass"), status::Good)
      << "the session is still there, and once the check is done the next may come";
  const std::vector<std::string> refused = LogLinesWith({"from 127.0.0.6:", " refused: "});
  ASSERT_EQ(refused.size(), 1u) << "only the first's refusal has a line:\n" << ::testing::PrintToString(refused);
  EXPECT_NE(refused[0].find("wrong user name or password"), std::string::npos) << refused[0];
}

INSTANTIATE_TEST_SUITE_P(Checks, SecondActivationTest,
                         ::testing::Values(SecondActivation{"while its check runs", true},
                                           SecondActivation{"while its check waits for its turn", false}),
                         [](const ::testing::TestParamInfo<SecondActivation>& info) {
                           return std::string(info.param.checkBegun ? "CheckRuns" : "CheckWaits");
                         });

// A session that goes while its logon's check waits for its turn takes the
// check with it: the check never runs, its place in the queue is free at
// once, and a client that is still there is answered BadSessionClosed.
// (A session whose check waits is never closed to make room, and its
// refusals in a row cannot grow meanwhile: it has no other activation.)
enum class SessionGoes { ItsClientClosesIt, ItsClientGoesAway, TheServerDisconnectsItsClients };

void PrintTo(SessionGoes way, std::ostream* out) {
  *out << (way == SessionGoes::ItsClientClosesIt   ? "its client closes it"
           : way == SessionGoes::ItsClientGoesAway ? "its client goes away"
                                                   : "the server disconnects its clients");
}

class GoneSessionTest : public PasswordCheckTest, public ::testing::WithParamInterface<SessionGoes> {};

TEST_P(GoneSessionTest, TheCheckOfASessionThatWentBeforeItsTurnNeverRuns) {
  const size_t threads = Threads();
  for (size_t i = 0; i < threads; ++i) ASSERT_TRUE(Logon().Start("127.0.0.2", "ops", "guess")) << i;
  ASSERT_TRUE(WaitHeldAndQueued(0));
  const std::string address = "127.0.0.7";
  UaClient client;
  ASSERT_TRUE(client.ConnectTcp(Port(), "127.0.0.1", address) && client.OpenChannel());
  ASSERT_EQ(client.CreateSession("going", 3600000), status::Good);
  const uint32_t activation = client.SendActivateSession("ops", "op-pass");
  ASSERT_NE(activation, 0u);
  ASSERT_TRUE(WaitFor([&] { return Waiting() == 1; }, 60000));

  switch (GetParam()) {
    case SessionGoes::ItsClientClosesIt: {
      CloseSessionRequest close;
      CloseSessionResponse closed;
      ASSERT_EQ(client.Call(close, closed), status::Good);
      EXPECT_EQ(client.WaitActivateSession(activation, UaClient::kAnswerMs), status::BadSessionClosed)
          << "answered without its check";
      break;
    }
    case SessionGoes::ItsClientGoesAway:  // its session was never activated: it goes with its connection
      client.CloseChannel();
      ASSERT_TRUE(client.WaitClosed(UaClient::kAnswerMs));
      break;
    case SessionGoes::TheServerDisconnectsItsClients:
      Server::Instance().DisconnectClients();
      break;
  }
  EXPECT_TRUE(WaitFor([&] { return Waiting() == 0; }, 60000)) << "the check is dropped with its session";

  m_turnstile.Open();
  Logon().Join();
  const std::vector<std::string> arrived = m_turnstile.Arrived();
  EXPECT_EQ(arrived.size(), threads);
  EXPECT_EQ(std::count(arrived.begin(), arrived.end(), address), 0) << "the check never ran";
}

INSTANTIATE_TEST_SUITE_P(Ways, GoneSessionTest,
                         ::testing::Values(SessionGoes::ItsClientClosesIt, SessionGoes::ItsClientGoesAway,
                                           SessionGoes::TheServerDisconnectsItsClients),
                         [](const ::testing::TestParamInfo<SessionGoes>& info) {
                           return std::string(info.param == SessionGoes::ItsClientClosesIt   ? "ItsClientClosesIt"
                                              : info.param == SessionGoes::ItsClientGoesAway ? "ItsClientGoesAway"
                                                                                             : "ServerDisconnects");
                         });

// Clients that send a logon and go away at once, far more of them than the
// session table holds, while every thread holds a check: the checks waiting
// never outnumber the sessions the table holds, and none of theirs runs.
TEST_F(PasswordCheckTest, NoMoreChecksWaitThanTheSessionTableHolds) {
  const size_t threads = Threads();
  for (size_t i = 0; i < threads; ++i) ASSERT_TRUE(Logon().Start("127.0.0.2", "ops", "guess")) << i;
  ASSERT_TRUE(WaitHeldAndQueued(0));
  const std::string address = "127.0.0.8";
  constexpr size_t kClients = limits::kMaxSessions * 3 / 2;
  for (size_t i = 0; i < kClients; ++i) {
    UaClient client;
    ASSERT_TRUE(client.ConnectTcp(Port(), "127.0.0.1", address) && client.OpenChannel()) << i;
    // A table full of sessions whose checks wait refuses a newcomer until
    // the sessions of clients gone are closed, their checks with them.
    StatusCode created = status::BadTimeout;
    ASSERT_TRUE(WaitFor(
        [&] {
          created = client.CreateSession("gone", 3600000);
          return created != status::BadTooManySessions;
        },
        60000))
        << i;
    ASSERT_EQ(created, status::Good) << i;
    ASSERT_NE(client.SendActivateSession("ops", "op-pass"), 0u) << i;
    ASSERT_LE(Waiting(), limits::kMaxSessions) << i;
  }  // each client's socket closes here
  EXPECT_TRUE(WaitFor([&] { return Waiting() == 0; }, 60000)) << "every check went with its session";

  m_turnstile.Open();
  Logon().Join();
  const std::vector<std::string> arrived = m_turnstile.Arrived();
  EXPECT_EQ(std::count(arrived.begin(), arrived.end(), address), 0) << "none of their checks ran";
}

// An activated session logs on again (as a user), and its client goes away
// while the check waits for its turn. The session stays, as an activated
// session does without its connection, but nobody waits for the answer:
// the check is not run when its turn comes, the next one is, and the
// session may be activated again when its client comes back.
TEST_F(PasswordCheckTest, TheCheckOfAClientThatWentAwayIsNotRun) {
  const size_t threads = Threads();
  for (size_t i = 0; i < threads; ++i) ASSERT_TRUE(Logon().Start("127.0.0.2", "ops", "guess")) << i;
  ASSERT_TRUE(WaitHeldAndQueued(0));
  const std::string address = "127.0.0.9", next = "127.0.0.10";
  UaClient client;
  ASSERT_TRUE(client.ConnectTcp(Port(), "127.0.0.1", address) && client.OpenChannel());
  ASSERT_EQ(client.CreateSession("again", 3600000), status::Good);
  ASSERT_EQ(client.ActivateSession(), status::Good);
  ASSERT_NE(client.SendActivateSession("ops", "op-pass"), 0u);
  ASSERT_TRUE(WaitFor([&] { return Waiting() == 1; }, 60000));
  client.CloseChannel();
  ASSERT_TRUE(client.WaitClosed(UaClient::kAnswerMs)) << "the server closed the connection";
  ASSERT_TRUE(Logon().Start(next, "ops", "op-pass"));
  ASSERT_TRUE(WaitFor([&] { return Waiting() == 2; }, 60000));

  m_turnstile.LetOne();
  ASSERT_TRUE(m_turnstile.WaitArrived(threads + 1));
  EXPECT_EQ(m_turnstile.Arrived()[threads], next) << "the turn of the client that went away passed";
  EXPECT_EQ(Waiting(), 0u);

  m_turnstile.Open();
  ASSERT_TRUE(client.ConnectTcp(Port(), "127.0.0.1", address) && client.OpenChannel());
  EXPECT_EQ(client.ActivateSession("ops", "op-pass"), status::Good);
  Logon().Join();
  const std::vector<std::string> arrived = m_turnstile.Arrived();
  EXPECT_EQ(std::count(arrived.begin(), arrived.end(), address), 1) << "only the check of its client's return";
}

// A few refusals of each address get their line; the rest of the minute's
// are counted, and the stop writes the count. The session closed after its
// refusals in a row is logged with its last refusal's line, else counted.
class RefusalLogTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    CollectLogLines();
    // The minutes run on a clock the test steps.
    Server::Instance().SetRefusalClock([this] { return std::chrono::steady_clock::now() + m_stepped.load(); });
  }
  void TearDown() override {
    StopCollectingLogLines();
    ServerFixture::TearDown();
    Server::Instance().SetRefusalClock(nullptr);
  }
  void Step(std::chrono::seconds by) { m_stepped = m_stepped.load() + by; }
  // A session from address whose logons are refused, count times (a
  // password in the clear on a channel without encryption).
  void Refuse(const std::string& address, uint32_t count) {
    UaClient client;
    client.passwordForm = UaClient::PasswordForm::InTheClear;
    ASSERT_TRUE(client.ConnectTcp(Port(), "127.0.0.1", address) && client.OpenChannel());
    ASSERT_EQ(client.CreateSession("guessing", 3600000), status::Good);
    for (uint32_t i = 0; i < count; ++i)
      ASSERT_EQ(client.ActivateSession("ops", "guess"), status::BadIdentityTokenRejected) << i;
  }
  static size_t Lines(const std::vector<std::string>& parts) { return LogLinesWith(parts).size(); }

  std::atomic<std::chrono::steady_clock::duration> m_stepped{std::chrono::steady_clock::duration::zero()};
};

TEST_F(RefusalLogTest, PastAFewRefusalsOfAnAddressTheyAreCountedAndTheStopWritesTheCount) {
  static_assert(limits::kRefusalLinesPerAddress == limits::kMaxFailedActivations, "the first session's are logged");
  const uint32_t perSession = limits::kMaxFailedActivations;
  Refuse("127.0.0.2", perSession);
  Refuse("127.0.0.2", perSession);
  Refuse("127.0.0.2", 2);
  Refuse("127.0.0.3", 1);

  EXPECT_EQ(Lines({"from 127.0.0.2:", " refused: "}), limits::kRefusalLinesPerAddress);
  EXPECT_EQ(Lines({"from 127.0.0.2:", "closed after 5 refused activations in a row"}), 1u);
  EXPECT_EQ(Lines({"from 127.0.0.3:", " refused: "}), 1u) << "another address has lines of its own";
  EXPECT_EQ(Lines({"not logged one by one"}), 0u) << "not before the minute ends";

  UninitWTOPCsvr();
  EXPECT_EQ(LogLinesWith({"not logged one by one"}),
            std::vector<std::string>{"not logged one by one: 7 refused activations (7 from 127.0.0.2), 1 sessions "
                                     "closed after 5 refused activations in a row"});
}

// The minute's count is written when the minute ends, by the server itself
// (when exactly: RefusalLinesTest), and the next minute every address has
// its lines again.
TEST_F(RefusalLogTest, TheCountIsWrittenWhenTheMinuteEnds) {
  Refuse("127.0.0.2", limits::kMaxFailedActivations);
  Refuse("127.0.0.2", 2);
  EXPECT_EQ(Lines({"from 127.0.0.2:", " refused: "}), limits::kRefusalLinesPerAddress);
  Step(std::chrono::minutes(1));
  EXPECT_TRUE(WaitForLogLine("not logged one by one: 2 refused activations (2 from 127.0.0.2)"));
  Refuse("127.0.0.2", 1);
  EXPECT_EQ(Lines({"from 127.0.0.2:", " refused: "}), limits::kRefusalLinesPerAddress + 1) << "a new minute";
  EXPECT_EQ(Lines({"not logged one by one"}), 1u);
}

}  // namespace
}  // namespace opcua::test
