// Logins of the console: sessions in a secure cookie, refusals logged with
// the peer and never the password, the console's own origin for requests
// that change state, the ends of a session (logout, time-out, a user
// removed or given another password), HTTP Basic for scripts, and the fair,
// bounded password checks under a flood of wrong logins.

#include <set>

#include "ConsoleTestKit.h"
#include "Gate.h"

namespace corvel_test {
namespace {

using LoginTest = ConsoleTest;

TEST_F(LoginTest, ARightPasswordOpensASessionInASecureHttpOnlyStrictCookie) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto result = Client()->Post("/api/login", "{\"user\":\"anna\",\"password\":\"" + std::string(kAnnaPassword) + "\"}",
                               "application/json");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  // The session's form token, which the page sends with what it changes.
  const auto login = ParseJson(result->body);
  ASSERT_TRUE(login.IsObject() && login.HasMember("formToken")) << result->body;
  const std::string formToken = login["formToken"].GetString();
  EXPECT_EQ(formToken.size(), 64u);
  EXPECT_EQ(result->body, "{\"user\":\"anna\",\"role\":\"operator\",\"formToken\":\"" + formToken + "\"}");
  const std::string cookie = result->get_header_value("Set-Cookie");
  EXPECT_NE(cookie.find("; Secure"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("; SameSite=Strict"), std::string::npos) << cookie;
  const std::string token = cookie.substr(cookie.find('=') + 1, cookie.find(';') - cookie.find('=') - 1);
  EXPECT_EQ(token.size(), 64u) << cookie;  // 256 random bits
  auto me = Client()->Get("/api/me", {{"Cookie", cookie.substr(0, cookie.find(';'))}});
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 200);
  EXPECT_EQ(me->body, "{\"user\":\"anna\",\"role\":\"operator\",\"formToken\":\"" + formToken + "\"}");
  EXPECT_NE(log.WaitFor({"user \"anna\" logged in from 127.0.0.1 (operator)"}), "");
  // Another login of the same user is a session of its own.
  const std::string second = Login("anna", kAnnaPassword);
  EXPECT_NE(second, "");
  EXPECT_NE(second, cookie.substr(0, cookie.find(';')));
}

TEST_F(LoginTest, RefusedLoginsAreAnsweredAndLoggedWithThePeerButNeverThePassword) {
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Case {
    const char* what;
    std::string body;
    int status;
    const char* user;  // as the log line names it; null: no line
  };
  const std::string tooLong(300, 'p');
  const Case cases[] = {
      {"a wrong password", R"({"user":"anna","password":"Wr0ng-pass"})", 401, "anna"},
      {"an unknown user", R"({"user":"nobody","password":"Wr0ng-pass"})", 401, "nobody"},
      {"a name no user can have", R"({"user":"a b<i>","password":"Wr0ng-pass"})", 401, "a b<i>"},
      {"an empty password", R"({"user":"anna","password":""})", 401, "anna"},
      {"a password too long for any user", R"({"user":"anna","password":")" + tooLong + "\"}", 401, "anna"},
      {"no JSON", "user=anna&password=x", 400, nullptr},
      {"no password", R"({"user":"anna"})", 400, nullptr},
      {"a name that is no text", R"({"user":1,"password":"Wr0ng-pass"})", 400, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = log.Count("refused");
    auto result = Client()->Post("/api/login", c.body, "application/json");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    EXPECT_FALSE(result->has_header("Set-Cookie"));
    if (c.user) {
      EXPECT_NE(log.WaitFor({"login from 127.0.0.1 refused: user \"" + std::string(c.user) + "\""}), "");
      EXPECT_EQ(log.Count("refused"), before + 1);
    } else {
      EXPECT_EQ(log.Count("refused"), before);
    }
  }
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find("Wr0ng-pass"), std::string::npos) << line;
    EXPECT_EQ(line.find(tooLong), std::string::npos) << line;
  }
}

TEST_F(LoginTest, AStateChangingRequestFromAnotherOriginIsRefused) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string own = "https://127.0.0.1:" + std::to_string(Port());
  struct Case {
    const char* what;
    httplib::Headers headers;
    int status;
  };
  const Case cases[] = {
      {"the console's own page", {{"Origin", own}, {"Sec-Fetch-Site", "same-origin"}}, 200},
      {"a script, which names no origin", {}, 200},
      {"a page of another origin", {{"Origin", "https://evil.example"}}, 403},
      {"another port of the same host", {{"Origin", "https://127.0.0.1:1"}}, 403},
      {"plain HTTP of the same host", {{"Origin", "http://127.0.0.1:" + std::to_string(Port())}}, 403},
      {"a browser that says cross-site", {{"Sec-Fetch-Site", "cross-site"}}, 403},
  };
  const std::string body = R"({"user":"anna","password":")" + std::string(kAnnaPassword) + "\"}";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto login = Client()->Post("/api/login", c.headers, body, "application/json");
    ASSERT_TRUE(login);
    EXPECT_EQ(login->status, c.status) << login->body;
    // The logout of a session that is there, from the same origin.
    const std::string cookie = Login("anna", kAnnaPassword);
    httplib::Headers headers = c.headers;
    headers.emplace("Cookie", cookie);
    auto logout = Client()->Post("/api/logout", headers, "{}", "application/json");
    ASSERT_TRUE(logout);
    EXPECT_EQ(logout->status, c.status) << logout->body;
    auto me = Client()->Get("/api/me", {{"Cookie", cookie}});
    ASSERT_TRUE(me);
    EXPECT_EQ(me->status, c.status == 200 ? 401 : 200);
  }
}

TEST_F(LoginTest, LogoutEndsTheSessionAndItsEventStream) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string cookie = Login("anna", kAnnaPassword);
  ASSERT_NE(cookie, "");
  StreamReader stream(Port(), CaFile(), cookie);
  ASSERT_TRUE(stream.WaitFor("event: ready"));
  auto logout = Client()->Post("/api/logout", {{"Cookie", cookie}}, "{}", "application/json");
  ASSERT_TRUE(logout);
  EXPECT_EQ(logout->status, 200);
  EXPECT_NE(logout->get_header_value("Set-Cookie").find("Max-Age=0"), std::string::npos);
  EXPECT_TRUE(stream.WaitEnded());
  auto me = Client()->Get("/api/me", {{"Cookie", cookie}});
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 401);
  EXPECT_NE(log.WaitFor({"user \"anna\" logged out"}), "");
}

TEST_F(LoginTest, ASessionWithoutARequestForItsTimeOutEnds) {
  SteppedClock clock;
  auto config = Config();
  config.clock = [&clock] { return clock.Now(); };
  ASSERT_NO_FATAL_FAILURE(Start(config));
  const std::string idle = Login("anna", kAnnaPassword);
  const std::string busy = Login("otto", kOttoPassword);
  ASSERT_NE(idle, "");
  ASSERT_NE(busy, "");
  StreamReader stream(Port(), CaFile(), idle);
  ASSERT_TRUE(stream.WaitFor("event: ready"));
  // A request before the time-out counts as use: the time starts again.
  clock.Advance(std::chrono::minutes(29));
  EXPECT_EQ(Client()->Get("/api/me", {{"Cookie", busy}})->status, 200);
  clock.Advance(std::chrono::minutes(2));
  EXPECT_EQ(Client()->Get("/api/me", {{"Cookie", idle}})->status, 401);
  EXPECT_EQ(Client()->Get("/api/me", {{"Cookie", busy}})->status, 200);
  EXPECT_TRUE(stream.WaitEnded());
  EXPECT_NE(log.WaitFor({"the session of user \"anna\" from 127.0.0.1 ended: no request for 30 minutes"}), "");
}

TEST_F(LoginTest, ARemovedUserOrAChangedPasswordLosesItsSessionsWithinTheRecheck) {
  auto config = Config();
  config.userRecheck = 1s;  // 30 s in the product
  ASSERT_NO_FATAL_FAILURE(Start(config));
  const std::string anna = Login("anna", kAnnaPassword);
  const std::string otto = Login("otto", kOttoPassword);
  ASSERT_NE(anna, "");
  ASSERT_NE(otto, "");
  StreamReader stream(Port(), CaFile(), anna);
  ASSERT_TRUE(stream.WaitFor("event: ready"));
  httplib::Headers ottoBasic = {httplib::make_basic_authentication_header("otto", kOttoPassword)};
  EXPECT_EQ(Client()->Get("/metrics", ottoBasic)->status, 200);
  // A script's stream, by HTTP Basic.
  StreamReader script(Port(), CaFile(), ottoBasic);
  ASSERT_TRUE(script.WaitFor("event: ready"));
  opcua::UserStore users(opcua::UserStore::PathIn(home.Path()));
  std::string error;
  ASSERT_TRUE(users.Remove("anna", error)) << error;
  ASSERT_TRUE(users.Add("otto", opcua::Role::Observer, "otto-New-Passw0rd", error)) << error;
  EXPECT_TRUE(stream.WaitEnded());
  EXPECT_TRUE(script.WaitEnded());
  EXPECT_NE(log.WaitFor({"the session of user \"anna\"", "ended: the user was removed or given another password"}), "");
  EXPECT_NE(log.WaitFor({"the session of user \"otto\"", "ended: the user was removed or given another password"}), "");
  EXPECT_EQ(Client()->Get("/api/me", {{"Cookie", anna}})->status, 401);
  EXPECT_EQ(Client()->Get("/api/me", {{"Cookie", otto}})->status, 401);
  // The script's Basic login of before is not taken for the new password's.
  EXPECT_EQ(Client()->Get("/metrics", ottoBasic)->status, 401);
  EXPECT_EQ(Client()->Get("/metrics", {httplib::make_basic_authentication_header("otto", "otto-New-Passw0rd")})->status,
            200);
}

TEST_F(LoginTest, HttpBasicLetsAScriptInAndIsCheckedOnceForAWhile) {
  std::atomic<int> checks{0};
  auto config = Config();
  config.passwordCheckHook = [&checks](const std::string&, bool began) { checks += began ? 1 : 0; };
  ASSERT_NO_FATAL_FAILURE(Start(config));
  const httplib::Headers anna = {httplib::make_basic_authentication_header("anna", kAnnaPassword)};
  for (int i = 0; i < 3; ++i) {
    auto result = Client()->Get("/metrics", anna);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
  }
  EXPECT_EQ(checks.load(), 1);
  EXPECT_EQ(Client()->Get("/api/items", anna)->status, 200);
  EXPECT_EQ(checks.load(), 1);

  struct Case {
    const char* what;
    const char* path;
    httplib::Headers headers;
    bool challenge;  // WWW-Authenticate: Basic
  };
  const Case cases[] = {
      {"a wrong password", "/metrics", {httplib::make_basic_authentication_header("anna", "Wr0ng-pass")}, true},
      {"no credentials for the metrics", "/metrics", {}, true},
      {"no credentials for the page's API", "/api/items", {}, false},
      {"no Basic credentials", "/api/items", {{"Authorization", "Bearer x"}}, true},
      {"credentials that are no base64", "/api/items", {{"Authorization", "Basic %%%%"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = Client()->Get(c.path, c.headers);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 401);
    EXPECT_EQ(result->has_header("WWW-Authenticate"), c.challenge);
  }
  EXPECT_NE(log.WaitFor({"HTTP Basic login from 127.0.0.1 refused: user \"anna\""}), "");
}

// Wrong logins from two addresses, held at the check thread: a login from a
// third address is checked after at most one check of each of them (and the
// one running), not after all they sent; an address that sends more than
// its share at once is answered busy without a check.
TEST_F(LoginTest, ALoginFromAnotherPeerPassesAFloodOfWrongLoginsAfterOneCheckOfEachAddress) {
  Gate gate;
  std::mutex mutex;
  std::vector<std::string> order;
  auto config = Config();
  config.checksPerAddress = 3;
  config.passwordCheckHook = [&](const std::string& user, bool began) {
    if (!began) return;
    {
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(user);
    }
    gate.Wait();
  };
  ASSERT_NO_FATAL_FAILURE(Start(config));
  std::vector<std::thread> logins;
  std::atomic<int> refused{0};
  auto send = [&](const std::string& user, const std::string& password, const std::string& from) {
    logins.emplace_back([&, user, password, from] {
      auto result = Client(from)->Post("/api/login", R"({"user":")" + user + R"(","password":")" + password + "\"}",
                                       "application/json");
      if (result && result->status == 401) ++refused;
    });
  };
  auto waiting = [&](size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (console->PasswordChecksWaiting() == count) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  };
  send("eve", "Wr0ng-pass", "127.0.0.2");
  ASSERT_TRUE(gate.WaitEntered());
  send("eve", "Wr0ng-pass", "127.0.0.2");
  send("eve", "Wr0ng-pass", "127.0.0.2");
  send("mallory", "Wr0ng-pass", "127.0.0.3");
  send("mallory", "Wr0ng-pass", "127.0.0.3");
  send("mallory", "Wr0ng-pass", "127.0.0.3");
  ASSERT_TRUE(waiting(5));
  // Past its share: answered at once.
  auto busy = Client("127.0.0.2")->Post("/api/login", R"({"user":"eve","password":"Wr0ng-pass"})", "application/json");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 429);
  EXPECT_EQ(busy->get_header_value("Retry-After"), "1");
  send("anna", kAnnaPassword, "127.0.0.1");
  ASSERT_TRUE(waiting(6));
  gate.Open();
  for (auto& thread : logins) thread.join();
  EXPECT_EQ(refused.load(), 6);
  const auto anna = std::find(order.begin(), order.end(), "anna") - order.begin();
  EXPECT_LE(anna, 3) << "checked after " << anna << " wrong logins";
  EXPECT_EQ(order.size(), 7u);
}

// The same, as it runs: peers that send wrong logins as fast as they are
// answered, on several connections each, hold another peer's login for a
// few checks, not for their flood (the checks waiting are bounded: at most
// 4 of an address), and the flood's surplus is answered at once.
TEST_F(LoginTest, AFloodOfWrongLoginsHoldsAnotherPeersLoginForAFewChecksOnly) {
  std::mutex mutex;
  std::vector<std::string> checks;  // "queued <user>" and "<user>" as each begins
  auto config = Config();
  config.checkThreads = 2;
  config.passwordCheckHook = [&](const std::string& user, bool began) {
    std::lock_guard<std::mutex> lock(mutex);
    checks.push_back(began ? user : "queued " + user);
  };
  ASSERT_NO_FATAL_FAILURE(Start(config));
  std::atomic<bool> flooding{true};
  std::atomic<int> refused{0}, busy{0};
  std::vector<std::thread> flood;
  for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
    for (int connection = 0; connection < 6; ++connection) {
      flood.emplace_back([&, from] {
        auto client = Client(from);
        client->set_keep_alive(true);
        while (flooding) {
          auto result = client->Post("/api/login", R"({"user":"eve","password":"Wr0ng-pass"})", "application/json");
          if (result && result->status == 401) ++refused;
          if (result && result->status == 429) ++busy;
        }
      });
    }
  }
  while (refused.load() < 10) std::this_thread::sleep_for(5ms);
  const std::string cookie = Login("anna", kAnnaPassword, "127.0.0.1");
  flooding = false;
  for (auto& thread : flood) thread.join();
  EXPECT_NE(cookie, "");
  std::lock_guard<std::mutex> lock(mutex);
  const auto queued = std::find(checks.begin(), checks.end(), "queued anna");
  const auto began = std::find(queued, checks.end(), "anna");
  ASSERT_NE(began, checks.end());
  // Checks of the flood that began between the login's queueing and its
  // own: at most one of each address besides the two running (the queue
  // takes its record of a check a moment after the check was posted, so one
  // more of each may be counted).
  const auto between = std::count_if(queued, began, [](const std::string& c) { return c == "eve"; });
  EXPECT_LE(between, 6) << "the flood sent " << refused.load() << " wrong logins";
  EXPECT_GT(busy.load(), 0);
  EXPECT_NE(log.WaitFor({"login from 127.0.0.2 refused"}), "");
}

}  // namespace
}  // namespace corvel_test
