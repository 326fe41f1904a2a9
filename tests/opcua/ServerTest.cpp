// The server over real TCP with the test client: sessions, services, bad
// input, and the threading promises (callbacks off the network thread,
// UpdateTag never held up by a client, nothing after UninitWTOPCsvr).

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "../support/Gate.h"
#include "ClientNetwork.h"
#include "ServerFixture.h"
#include "opcua/Limits.h"
#include "opcua/SecurityPolicy.h"
#include "opcua/Server.h"
#include "opcua/StatusCodes.h"

namespace opcua::test {
namespace {


class ServerTest : public ServerFixture {};

TEST_F(ServerTest, DiscoveryWorksWithoutASession) {
  UaClient client;
  ASSERT_TRUE(client.ConnectTcp(Port()));
  ASSERT_TRUE(client.OpenChannel());
  GetEndpointsRequest request;
  GetEndpointsResponse response;
  ASSERT_EQ(client.Call(request, response), status::Good);
  // None, then Basic256Sha256, Aes128_Sha256_RsaOaep and Aes256_Sha256_RsaPss, each in Sign and
  // SignAndEncrypt.
  ASSERT_EQ(response.endpoints.size(), 7u);
  const EndpointDescription e = response.endpoints[0];
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(e.endpointUrl, "opc.tcp://" + std::string(host) + ":" + std::to_string(Port()));
  EXPECT_EQ(e.securityPolicyUri, kSecurityPolicyNone);
  ASSERT_EQ(e.userIdentityTokens.size(), 2u);
  EXPECT_EQ(e.userIdentityTokens[0].tokenType, UserTokenType::Anonymous);
  // Passwords are encrypted with the server's certificate even on None.
  EXPECT_EQ(e.userIdentityTokens[1].tokenType, UserTokenType::UserName);
  EXPECT_EQ(e.userIdentityTokens[1].securityPolicyUri, kSecurityPolicyBasic256Sha256);
  EXPECT_FALSE(e.serverCertificate.empty());
  const std::pair<const char*, MessageSecurityMode> secured[] = {
      {kSecurityPolicyBasic256Sha256, MessageSecurityMode::Sign},
      {kSecurityPolicyBasic256Sha256, MessageSecurityMode::SignAndEncrypt},
      {kSecurityPolicyAes128Sha256RsaOaep, MessageSecurityMode::Sign},
      {kSecurityPolicyAes128Sha256RsaOaep, MessageSecurityMode::SignAndEncrypt},
      {kSecurityPolicyAes256Sha256RsaPss, MessageSecurityMode::Sign},
      {kSecurityPolicyAes256Sha256RsaPss, MessageSecurityMode::SignAndEncrypt}};
  for (size_t i = 0; i < 6; ++i) {
    const EndpointDescription& s = response.endpoints[i + 1];
    EXPECT_EQ(s.securityPolicyUri, secured[i].first);
    EXPECT_EQ(s.securityMode, secured[i].second);
    EXPECT_EQ(s.serverCertificate, e.serverCertificate);
    // A password on it is encrypted as its policy says.
    ASSERT_FALSE(s.userIdentityTokens.empty());
    EXPECT_EQ(s.userIdentityTokens.back().tokenType, UserTokenType::UserName);
    EXPECT_EQ(s.userIdentityTokens.back().securityPolicyUri, secured[i].first);
  }
  // The strongest policy ranks first, and SignAndEncrypt above Sign.
  auto level = [&](size_t i) { return response.endpoints[i].securityLevel; };
  EXPECT_LT(level(1), level(2));
  EXPECT_GT(level(5), level(1));
  EXPECT_GT(level(6), level(5));
  EXPECT_GT(level(5), level(2));

  request.profileUris = {"http://example.com/other-transport"};
  ASSERT_EQ(client.Call(request, response), status::Good);
  EXPECT_TRUE(response.endpoints.empty());

  FindServersRequest find;
  FindServersResponse found;
  ASSERT_EQ(client.Call(find, found), status::Good);
  ASSERT_EQ(found.servers.size(), 1u);
  EXPECT_EQ(found.servers[0].discoveryUrls, std::vector<std::string>{e.endpointUrl});
}

// GetEndpoints, FindServers and CreateSession name the host the client wrote
// in its request's URL, with the server's own port, and all three agree; a
// URL whose host cannot be used gives the machine's host name.
TEST_F(ServerTest, EndpointsNameTheHostTheClientUsed) {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  const std::string port = std::to_string(Port());
  struct Case {
    std::string url;
    std::string host;
  } cases[] = {
      {"opc.tcp://127.0.0.1:" + port, "127.0.0.1"},
      {"opc.tcp://[::1]:1234/some/path", "[::1]"},
      {"opc.tcp://scada-gw.plant.example", "scada-gw.plant.example"},
      {"", name},
      {"http://127.0.0.1:" + port, name},
      {"opc.tcp://no_such host:" + port, name},
  };
  UaClient client;
  ASSERT_TRUE(client.ConnectTcp(Port()));
  ASSERT_TRUE(client.OpenChannel());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string expected = "opc.tcp://" + c.host + ":" + port;
    GetEndpointsRequest get;
    get.endpointUrl = c.url;
    GetEndpointsResponse endpoints;
    ASSERT_EQ(client.Call(get, endpoints), status::Good);
    ASSERT_EQ(endpoints.endpoints.size(), 7u);
    for (const EndpointDescription& e : endpoints.endpoints) {
      EXPECT_EQ(e.endpointUrl, expected);
      EXPECT_EQ(e.server.discoveryUrls, std::vector<std::string>{expected});
    }
    FindServersRequest find;
    find.endpointUrl = c.url;
    FindServersResponse found;
    ASSERT_EQ(client.Call(find, found), status::Good);
    ASSERT_EQ(found.servers.size(), 1u);
    EXPECT_EQ(found.servers[0].discoveryUrls, std::vector<std::string>{expected});
    CreateSessionRequest create;
    create.endpointUrl = c.url;
    CreateSessionResponse created;
    ASSERT_EQ(client.Call(create, created), status::Good);
    // The list GetEndpoints gave for the same URL.
    ASSERT_EQ(created.serverEndpoints.size(), endpoints.endpoints.size());
    for (size_t i = 0; i < created.serverEndpoints.size(); ++i) {
      EXPECT_EQ(EncodeMessage(created.serverEndpoints[i]), EncodeMessage(endpoints.endpoints[i])) << i;
    }
    CloseSessionRequest close;
    client.authenticationToken = created.authenticationToken;
    CloseSessionResponse closed;
    EXPECT_EQ(client.Call(close, closed), status::Good);
    client.authenticationToken = NodeId();
  }
}

TEST_F(ServerTest, ClearPasswordsAreRefusedOnAChannelWithoutEncryption) {
  UaClient client;
  ASSERT_TRUE(client.ConnectTcp(Port()));
  ASSERT_TRUE(client.OpenChannel());
  CreateSessionRequest create;
  create.requestedSessionTimeout = 1;  // raised to the minimum
  CreateSessionResponse created;
  ASSERT_EQ(client.Call(create, created), status::Good);
  EXPECT_GE(created.revisedSessionTimeout, 10000);
  EXPECT_EQ(created.serverNonce.data.size(), 32u);
  client.authenticationToken = created.authenticationToken;

  ReadRequest read;
  read.nodesToRead.push_back(ReadValueId{NodeId(0, id::ServerStatusState), attr::Value, "", {}});
  ReadResponse readResponse;
  EXPECT_EQ(client.Call(read, readResponse), status::BadSessionNotActivated);

  ActivateSessionRequest activate;
  activate.userIdentityToken = MakeExtension(UserNameIdentityToken{"username", "admin", ByteString{"secret"}, ""});
  ActivateSessionResponse activated;
  EXPECT_EQ(client.Call(activate, activated), status::BadIdentityTokenRejected);
  EXPECT_EQ(NumbrClientConnections(), 0u);
  // The refused session waits for the client's next try.
  activate.userIdentityToken = ExtensionObject();  // no token at all counts as anonymous
  ASSERT_EQ(client.Call(activate, activated), status::Good);
  EXPECT_EQ(NumbrClientConnections(), 1u);
  EXPECT_EQ(client.Call(read, readResponse), status::Good);

  client.authenticationToken = NodeId::Opaque(0, "forged");
  EXPECT_EQ(client.Call(read, readResponse), status::BadSessionIdInvalid);
}

TEST_F(ServerTest, SessionsThatWereNeverActivatedEndWithTheirConnection) {
  // Clients that fail to log on and go away must not use up the sessions.
  for (int round = 0; round < 2; ++round) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      // A place may still be held by a client that left a moment ago and
      // that the server has not seen go yet: the next sweep frees it.
      bool connected = false;
      uint32_t result = status::BadTooManySessions;
      EXPECT_TRUE(WaitFor([&] {
        UaClient client;
        connected = client.ConnectTcp(Port()) && client.OpenChannel();
        if (!connected) return true;
        CreateSessionRequest create;
        CreateSessionResponse created;
        result = client.Call(create, created);
        return result != status::BadTooManySessions;
      }, 15000));
      ASSERT_TRUE(connected) << round << " " << attempt;
      ASSERT_EQ(result, status::Good) << round << " " << attempt;
    }
    // Every place is taken until the publisher sweeps them (once a second at least).
    UaClient probe;
    EXPECT_TRUE(WaitFor([&] { return probe.Connect(Port()); }, 15000)) << round;
    probe.Disconnect();
  }
}

TEST_F(ServerTest, ASessionIsBoundToItsChannelUntilReactivated) {
  UaClient first;
  ASSERT_TRUE(first.Connect(Port()));
  UaClient second;
  ASSERT_TRUE(second.ConnectTcp(Port()));
  ASSERT_TRUE(second.OpenChannel());
  second.authenticationToken = first.authenticationToken;
  EXPECT_EQ(second.ReadValue(NodeId(0, id::ServerStatusState)).status, status::BadSecureChannelIdInvalid);
  // A reconnecting client activates its session on the new channel.
  ActivateSessionRequest activate;
  ActivateSessionResponse activated;
  ASSERT_EQ(second.Call(activate, activated), status::Good);
  EXPECT_EQ(second.ReadValue(NodeId(0, id::ServerStatusState)).status, status::Good);
  EXPECT_EQ(first.ReadValue(NodeId(0, id::ServerStatusState)).status, status::BadSecureChannelIdInvalid);
}

TEST_F(ServerTest, OtherServicesAndBadBodiesGetFaultsOnALiveChannel) {
  UaClient client;
  ASSERT_TRUE(client.Connect(Port()));
  // CallRequest: a real service this server does not offer.
  std::string call;
  Encoder e(call);
  Encode(e, NodeId(0, 712));
  RequestHeader header;
  header.authenticationToken = client.authenticationToken;
  header.requestHandle = 77;
  Encode(e, header);
  e.I32(0);
  std::string message;
  uint32_t id = client.SendMessage(call);
  ServiceFault fault;
  EXPECT_EQ(client.Wait(id, fault), status::BadServiceUnsupported);

  // A Read whose body stops half way.
  ReadRequest read;
  read.nodesToRead.push_back(ReadValueId{NodeId(0, id::ServerStatusState), attr::Value, "", {}});
  read.requestHeader.authenticationToken = client.authenticationToken;
  std::string truncated = EncodeMessage(read);
  truncated.resize(truncated.size() - 5);
  id = client.SendMessage(truncated);
  EXPECT_EQ(client.Wait(id, fault), status::BadDecodingError);

  // An id that is no service at all.
  id = client.SendMessage(std::string("\x01\x00\xff\xff", 4));
  EXPECT_EQ(client.Wait(id, fault), status::BadDecodingError);

  EXPECT_EQ(client.ReadValue(NodeId(0, id::ServerStatusState)).value, Variant::Int32(0)) << "the channel lives on";
}

TEST_F(ServerTest, GarbageClosesOnlyItsOwnConnection) {
  UaClient good;
  ASSERT_TRUE(good.Connect(Port()));
  UaClient bad;
  ASSERT_TRUE(bad.ConnectTcp(Port()));
  ASSERT_TRUE(bad.SendRaw(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
  EXPECT_TRUE(bad.WaitClosed(10000));
  EXPECT_EQ(bad.LastError(), status::BadTcpMessageTypeInvalid);
  EXPECT_EQ(good.ReadValue(NodeId(0, id::ServerStatusState)).status, status::Good);
  UaClient later;
  EXPECT_TRUE(later.Connect(Port()));
}

// Connections that stop taking part in the protocol are closed with a line
// that says why: one that opened no secure channel within its time (once
// the time is up, counted in the closures' line), one whose channel's
// security token ran out without renewal (at once).
TEST_F(ServerTest, ConnectionsThatStopTakingPartAreClosed) {
  CollectLogLines();
  UaClient expiring;
  expiring.requestedLifetimeMs = 1;  // the server's shortest, 1 s
  ASSERT_TRUE(expiring.ConnectTcp(Port(), "127.0.0.1", "127.0.0.2") && expiring.OpenChannel());
  UaClient silent;
  ASSERT_TRUE(silent.ConnectTcp(Port()));
  UaClient greeting;
  ASSERT_TRUE(greeting.ConnectTcp(Port()) && greeting.SayHello());
  UaClient good;
  ASSERT_TRUE(good.Connect(Port()));

  EXPECT_TRUE(expiring.WaitClosed(UaClient::kAnswerMs));
  EXPECT_TRUE(WaitForLogLine("closed connection from 127.0.0.2:"));
  EXPECT_EQ(LogLinesWith({"closed connection from 127.0.0.2:", "security token expired"}).size(), 1u);
  const int opening = static_cast<int>(limits::kHelloTimeoutMs);
  EXPECT_TRUE(silent.WaitClosed(2 * opening)) << "nothing sent";
  EXPECT_TRUE(greeting.WaitClosed(2 * opening)) << "a Hello, no OpenSecureChannel";
  EXPECT_EQ(good.ReadValue(NodeId(0, id::ServerStatusState)).status, status::Good) << "past both times";
  UninitWTOPCsvr();
  EXPECT_EQ(LogLinesWith({"closed 2 connections that opened no secure channel within 10 s"}).size(), 1u);
  StopCollectingLogLines();
}

// Secure channels (policy None) that never create a session fill the whole
// connection table; clients still get in and keep their sessions, whether
// the channels come from another address, from many or from their own.
TEST_F(ServerTest, ChannelsWithoutASessionGiveWayToClientsWhenTheTableIsFull) {
  struct Case {
    const char* what;
    size_t floodAddresses;  // 127.0.0.2 on
    const char* clientsFrom;
  };
  const Case cases[] = {
      {"from another address", 1, "127.0.0.200"},
      {"spread over a hundred addresses", 100, "127.0.0.200"},
      {"from the clients' own address", 1, "127.0.0.2"},
  };
  constexpr int kClients = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::unique_ptr<UaClient>> flood;
    for (size_t i = 0; i < limits::kMaxConnections; ++i) {
      flood.push_back(std::make_unique<UaClient>());
      const std::string from = "127.0.0." + std::to_string(2 + i % c.floodAddresses);
      ASSERT_TRUE(flood.back()->ConnectTcp(Port(), "127.0.0.1", from) && flood.back()->OpenChannel()) << i;
    }
    std::vector<std::unique_ptr<UaClient>> clients;
    int inside = 0;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(std::make_unique<UaClient>());
      UaClient& client = *clients.back();
      if (client.ConnectTcp(Port(), "127.0.0.1", c.clientsFrom) && client.OpenChannel() && client.OpenSession()) ++inside;
    }
    ASSERT_EQ(inside, kClients);
    // The later clients took the places of channels, never of a session.
    for (auto& client : clients)
      EXPECT_EQ(client->ReadValue(NodeId(0, id::ServerStatusState)).status, status::Good);
    for (auto& client : clients) client->Disconnect();
  }
}

// Sessions that a client creates and never activates, each asking for an
// hour's time-out, spread in turn over its connections from one address.
class SessionHolder {
 public:
  bool Connect(uint16_t port, size_t connections, const std::string& from = "") {
    for (size_t i = 0; i < connections; ++i) {
      m_clients.push_back(std::make_unique<UaClient>());
      if (!m_clients.back()->ConnectTcp(port, "127.0.0.1", from) || !m_clients.back()->OpenChannel()) return false;
    }
    return true;
  }
  // One connection from each of count addresses, 127.0.0.2 on.
  bool ConnectFromEach(uint16_t port, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      if (!Connect(port, 1, "127.0.0." + std::to_string(2 + i))) return false;
    }
    return true;
  }
  // A session on the next connection; with refuseLogon its one logon is
  // refused (a password in the clear on a channel without encryption), which
  // leaves the session waiting for another try.
  StatusCode Create(bool refuseLogon = false) {
    UaClient& client = *m_clients[m_tokens.size() % m_clients.size()];
    const StatusCode created = client.CreateSession("held", 3600000);
    if (created != status::Good) return created;
    m_tokens.push_back(client.authenticationToken);
    if (refuseLogon) {
      ActivateSessionRequest activate;
      activate.userIdentityToken = MakeExtension(UserNameIdentityToken{"username", "ops", ByteString{"guess"}, ""});
      ActivateSessionResponse activated;
      EXPECT_EQ(client.Call(activate, activated), status::BadIdentityTokenRejected);
    }
    return created;
  }
  // What a request in the i-th session created (the oldest first) gets:
  // BadSessionNotActivated while it is held, BadSessionIdInvalid once closed.
  StatusCode State(size_t i) {
    UaClient& client = *m_clients[i % m_clients.size()];
    client.authenticationToken = m_tokens[i];
    return client.ReadValue(NodeId(0, id::ServerStatusState)).status;
  }
  UaClient& Connection(size_t i) { return *m_clients[i]; }

 private:
  std::vector<std::unique_ptr<UaClient>> m_clients;
  std::vector<NodeId> m_tokens;
};

// A full session table. The time a new session is spared is set per test,
// for the sessions created after it; the closures' log line is collected.
class SessionTableTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    CollectLogLines();
  }
  void TearDown() override {
    StopCollectingLogLines();
    Spare(std::chrono::milliseconds(limits::kYoungSessionGraceMs));
    Server::Instance().SetBeforePasswordCheck(nullptr);
    ServerTest::TearDown();
  }
  // Sessions created from now on are spared for this long.
  static void Spare(std::chrono::milliseconds grace) { Server::Instance().SetYoungSessionGrace(grace); }
  static constexpr std::chrono::hours kLong{1};
  static constexpr std::chrono::milliseconds kNone{0};
};

// The three ways of holding every session never activated; new clients still
// get theirs, each in the place of the session that has waited longest.
struct HeldWay {
  const char* what;
  size_t connections;
  bool refuseLogon;
};

void PrintTo(const HeldWay& way, std::ostream* out) { *out << way.what; }

class HeldSessionsTest : public SessionTableTest, public ::testing::WithParamInterface<HeldWay> {};

TEST_P(HeldSessionsTest, NewClientsGetTheirSessionsInThePlaceOfTheLongestWaiting) {
  const HeldWay& way = GetParam();
  Spare(kNone);
  SessionHolder holder;
  ASSERT_TRUE(holder.Connect(Port(), way.connections));
  for (uint32_t i = 0; i < limits::kMaxSessions; ++i) ASSERT_EQ(holder.Create(way.refuseLogon), status::Good) << i;

  constexpr size_t kNewcomers = 3;
  std::vector<std::unique_ptr<UaClient>> newcomers;
  for (size_t i = 0; i < kNewcomers; ++i) {
    SCOPED_TRACE(i);
    newcomers.push_back(std::make_unique<UaClient>());
    UaClient& client = *newcomers.back();
    ASSERT_TRUE(client.ConnectTcp(Port()) && client.OpenChannel());
    ASSERT_EQ(client.CreateAndActivate("newcomer"), status::Good);
    EXPECT_EQ(client.ReadValue(NodeId(0, id::ServerStatusState)).status, status::Good);
    if (i == 0) EXPECT_TRUE(WaitForLogLine("closed 1 sessions never activated to make room for new ones"));
  }
  for (size_t i = 0; i < kNewcomers; ++i) EXPECT_EQ(holder.State(i), status::BadSessionIdInvalid) << i;
  EXPECT_EQ(holder.State(kNewcomers), status::BadSessionNotActivated) << "the next one waits on";
  EXPECT_EQ(NumbrClientConnections(), kNewcomers);
}

INSTANTIATE_TEST_SUITE_P(Ways, HeldSessionsTest,
                         ::testing::Values(HeldWay{"all on one connection", 1, false},
                                           HeldWay{"one on each of 100 connections", limits::kMaxSessions, false},
                                           HeldWay{"each after a refused logon", limits::kMaxSessions, true}),
                         [](const ::testing::TestParamInfo<HeldWay>& info) {
                           return std::string(info.param.connections == 1 ? "OneConnection"
                                              : info.param.refuseLogon    ? "ConnectionEachAfterARefusedLogon"
                                                                          : "ConnectionEach");
                         });

// A client between its CreateSession and its ActivateSession while others
// fill the table with sessions never activated and go on creating them. From
// one address, that address's oldest make room, however young. From as many
// addresses as there are places, one each, the oldest makes room but the
// young ones are passed over, the client's though it waited longest, and
// once only young ones are left a CreateSession is refused. Either way the
// client keeps its session.
struct Filling {
  const char* what;
  size_t addresses;
};

void PrintTo(const Filling& f, std::ostream* out) { *out << f.what; }

class BetweenCreateAndActivateTest : public SessionTableTest, public ::testing::WithParamInterface<Filling> {};

TEST_P(BetweenCreateAndActivateTest, AClientKeepsItsSessionWhileTheTableFills) {
  const Filling& filling = GetParam();
  UaClient client;
  ASSERT_TRUE(client.ConnectTcp(Port()) && client.OpenChannel());
  Spare(kLong);
  ASSERT_EQ(client.CreateSession("between"), status::Good);

  Spare(kNone);
  SessionHolder holder;
  ASSERT_TRUE(filling.addresses == 1 ? holder.Connect(Port(), 1, "127.0.0.2")
                                     : holder.ConnectFromEach(Port(), filling.addresses));
  for (uint32_t i = 1; i < limits::kMaxSessions; ++i) ASSERT_EQ(holder.Create(), status::Good) << i;
  ASSERT_EQ(holder.Create(), status::Good) << "the holder's oldest makes room";
  EXPECT_EQ(holder.State(0), status::BadSessionIdInvalid);
  EXPECT_TRUE(WaitForLogLine("closed 1 sessions never activated to make room for new ones"));
  Spare(kLong);
  for (uint32_t i = 1; i < limits::kMaxSessions; ++i) ASSERT_EQ(holder.Create(), status::Good) << i;
  const StatusCode young = filling.addresses == 1 ? status::Good : status::BadTooManySessions;
  EXPECT_EQ(holder.Create(), young) << "every session never activated is young; one address's make room";

  ASSERT_EQ(client.ActivateSession(), status::Good);
  EXPECT_EQ(client.ReadValue(NodeId(0, id::ServerStatusState)).status, status::Good);
  EXPECT_EQ(holder.Create(), young) << "the rest are young";
}

INSTANTIATE_TEST_SUITE_P(Fillings, BetweenCreateAndActivateTest,
                         ::testing::Values(Filling{"from one address", 1},
                                           Filling{"one from each address", limits::kMaxSessions}),
                         [](const ::testing::TestParamInfo<Filling>& info) {
                           return std::string(info.param.addresses == 1 ? "FromOneAddress" : "OneFromEachAddress");
                         });

// The closures of the minute before a stop are logged at the stop: the
// first closure's line comes at once, the second waits for the minute's end,
// which the stop does not wait for.
TEST_F(SessionTableTest, TheStopLogsTheClosuresCountedSinceTheLastLine) {
  Spare(kNone);
  SessionHolder holder;
  ASSERT_TRUE(holder.Connect(Port(), 1, "127.0.0.2"));
  for (uint32_t i = 0; i < limits::kMaxSessions; ++i) ASSERT_EQ(holder.Create(), status::Good) << i;
  const std::string line = "closed 1 sessions never activated to make room for new ones";
  UaClient newcomer;
  ASSERT_TRUE(newcomer.ConnectTcp(Port(), "127.0.0.1", "127.0.0.3") && newcomer.OpenChannel());
  ASSERT_EQ(newcomer.CreateSession("first"), status::Good);
  ASSERT_TRUE(WaitForLogLine(line));
  ASSERT_EQ(newcomer.CreateSession("second"), status::Good);
  EXPECT_EQ(holder.State(1), status::BadSessionIdInvalid) << "the second made room too";
  EXPECT_EQ(LogLinesWith({line}).size(), 1u) << "not before the minute ends";
  UninitWTOPCsvr();
  EXPECT_EQ(LogLinesWith({line}).size(), 2u);
}

// The connection table full: connections whose sessions were never
// activated give way to a newcomer as channels without a session do, from
// the address that holds the most of them.
TEST_F(SessionTableTest, ConnectionsWhoseSessionsWereNeverActivatedGiveWayToNewcomers) {
  Spare(kNone);
  SessionHolder holder;
  ASSERT_TRUE(holder.Connect(Port(), limits::kMaxSessions, "127.0.0.2"));
  for (uint32_t i = 0; i < limits::kMaxSessions; ++i) ASSERT_EQ(holder.Create(), status::Good) << i;
  std::vector<std::unique_ptr<UaClient>> channels;  // one from each of as many other addresses
  for (size_t i = limits::kMaxSessions; i < limits::kMaxConnections; ++i) {
    channels.push_back(std::make_unique<UaClient>());
    const std::string from = "127.0.0." + std::to_string(3 + channels.size() - 1);
    ASSERT_TRUE(channels.back()->ConnectTcp(Port(), "127.0.0.1", from) && channels.back()->OpenChannel()) << i;
  }

  UaClient newcomer;
  ASSERT_TRUE(newcomer.ConnectTcp(Port(), "127.0.0.1", "127.0.0.200") && newcomer.OpenChannel());
  EXPECT_TRUE(holder.Connection(0).WaitClosed(10000)) << "the holder's idlest connection made room";
  for (size_t i = 1; i < limits::kMaxSessions; ++i) EXPECT_FALSE(holder.Connection(i).WaitClosed(0)) << i;
  for (size_t i = 0; i < channels.size(); ++i) EXPECT_FALSE(channels[i]->WaitClosed(0)) << i;
  ASSERT_EQ(newcomer.CreateAndActivate("newcomer"), status::Good);
  EXPECT_EQ(newcomer.ReadValue(NodeId(0, id::ServerStatusState)).status, status::Good);
}

// A flood of CreateSession requests from one address, as fast as the server
// answers, on one connection or on a connection for each session: a client
// from another address logs on and reads every time, anonymous and as a
// user in turn. The flood's own sessions make room, however young.
class SessionFloodTest : public SessionTableTest, public ::testing::WithParamInterface<SessionFlood::Way> {};

TEST_P(SessionFloodTest, AClientFromAnotherAddressLogsOnAndReadsEveryTime) {
  AddUsers();
  SessionFlood flood(Port(), GetParam(), "127.0.0.2");
  ASSERT_TRUE(WaitFor([&] { return flood.Created() >= limits::kMaxSessions; })) << "the flood fills the table";
  constexpr int kRounds = 6;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const bool asUser = round % 2 == 1;
    UaClient client;
    ASSERT_TRUE(client.ConnectTcp(Port()) && client.OpenChannel());
    ASSERT_EQ(client.CreateAndActivate("client", asUser ? "ops" : "", asUser ? "op-pass" : ""), status::Good);
    EXPECT_EQ(client.ReadValue(NodeId(0, id::ServerStatusState)).status, status::Good);
    client.Disconnect();
  }
  EXPECT_GT(flood.Created(), limits::kMaxSessions);
}

INSTANTIATE_TEST_SUITE_P(Ways, SessionFloodTest,
                         ::testing::Values(SessionFlood::Way::OneConnection, SessionFlood::Way::ConnectionEach),
                         [](const ::testing::TestParamInfo<SessionFlood::Way>& info) {
                           return std::string(info.param == SessionFlood::Way::OneConnection ? "OneConnection"
                                                                                             : "ConnectionEach");
                         });

// A client whose password check is held while the table is full and a
// newcomer asks for a session: the rule that would pick the client's session
// passes it over, however long the check is held, and the client gets in
// once the check ends.
struct HeldCheck {
  const char* what;
  // The other sessions: activated on live connections, else never activated
  // and from the client's own address (created after the client's).
  bool othersActivated;
  // The client's session was activated before, and its connection closed:
  // the held check is that of its activation on a new connection.
  bool reactivation;
};

void PrintTo(const HeldCheck& c, std::ostream* out) { *out << c.what; }

class HeldPasswordCheckTest : public SessionTableTest, public ::testing::WithParamInterface<HeldCheck> {};

TEST_P(HeldPasswordCheckTest, TheSessionIsNotClosedToMakeRoom) {
  const HeldCheck& c = GetParam();
  AddUsers();
  Spare(kNone);
  const std::string clientAddress = "127.0.0.3";
  UaClient client;
  ASSERT_TRUE(client.ConnectTcp(Port(), "127.0.0.1", clientAddress) && client.OpenChannel());
  ASSERT_EQ(client.CreateSession("held", 3600000), status::Good);
  if (c.reactivation) {
    ASSERT_EQ(client.ActivateSession(), status::Good);
    client.CloseChannel();
    ASSERT_TRUE(client.WaitClosed(UaClient::kAnswerMs)) << "the server closed the connection";
    ASSERT_TRUE(client.ConnectTcp(Port(), "127.0.0.1", clientAddress) && client.OpenChannel());
  }
  corvel_test::Gate gate;
  Server::Instance().SetBeforePasswordCheck([&gate](const std::string&) { gate.Wait(); });
  StatusCode activated = status::BadTimeout;
  std::thread activation([&] { activated = client.ActivateSession("ops", "op-pass"); });
  struct Release {  // however the test ends, the check goes on
    corvel_test::Gate& gate;
    std::thread& thread;
    ~Release() {
      gate.Open();
      if (thread.joinable()) thread.join();
    }
  } release{gate, activation};
  ASSERT_TRUE(gate.WaitEntered());

  std::vector<std::unique_ptr<UaClient>> others;
  SessionHolder holder;
  if (c.othersActivated) {
    for (uint32_t i = 1; i < limits::kMaxSessions; ++i) {
      others.push_back(std::make_unique<UaClient>());
      UaClient& other = *others.back();
      ASSERT_TRUE(other.ConnectTcp(Port(), "127.0.0.1", "127.0.0.4") && other.OpenChannel()) << i;
      ASSERT_EQ(other.CreateAndActivate("other"), status::Good) << i;
    }
  } else {
    ASSERT_TRUE(holder.Connect(Port(), 1, clientAddress));
    for (uint32_t i = 1; i < limits::kMaxSessions; ++i) ASSERT_EQ(holder.Create(), status::Good) << i;
  }
  UaClient newcomer;
  ASSERT_TRUE(newcomer.ConnectTcp(Port(), "127.0.0.1", "127.0.0.5") && newcomer.OpenChannel());
  if (c.othersActivated) {
    EXPECT_EQ(newcomer.CreateSession("newcomer"), status::BadTooManySessions) << "no session may make room";
  } else {
    EXPECT_EQ(newcomer.CreateSession("newcomer"), status::Good);
    EXPECT_EQ(holder.State(0), status::BadSessionIdInvalid) << "the address's oldest but the client's made room";
  }

  gate.Open();
  activation.join();
  EXPECT_EQ(activated, status::Good);
  EXPECT_EQ(client.ReadValue(NodeId(0, id::ServerStatusState)).status, status::Good);
}

INSTANTIATE_TEST_SUITE_P(Rules, HeldPasswordCheckTest,
                         ::testing::Values(HeldCheck{"first logon, the others activated", true, false},
                                           HeldCheck{"first logon, the others from its address", false, false},
                                           HeldCheck{"logon again after its connection closed", true, true}),
                         [](const ::testing::TestParamInfo<HeldCheck>& info) {
                           return std::string(info.param.reactivation      ? "Reactivation"
                                              : info.param.othersActivated ? "OthersActivated"
                                                                           : "OthersFromItsAddress");
                         });

// 100 activated sessions, each asking for an hour's time-out, whose clients
// went away without closing them: the first closed its channel, the others
// were killed. A new client gets in, in the place of the session left
// without its connection longest; that client, coming back, finds its
// session closed and creates a new one, in the place of a killed client's.
// A session on a live connection is never closed for a newcomer.
TEST_F(SessionTableTest, SessionsLeftWithoutTheirConnectionMakeRoomTheLongestLeftFirst) {
  std::vector<std::unique_ptr<UaClient>> left;
  for (uint32_t i = 0; i < limits::kMaxSessions; ++i) {
    left.push_back(std::make_unique<UaClient>());
    UaClient& client = *left.back();
    ASSERT_TRUE(client.ConnectTcp(Port()) && client.OpenChannel()) << i;
    ASSERT_EQ(client.CreateSession("left", 3600000), status::Good) << i;
    ASSERT_EQ(client.ActivateSession(), status::Good) << i;
  }
  UaClient& first = *left[0];
  first.CloseChannel();
  ASSERT_TRUE(first.WaitClosed(UaClient::kAnswerMs)) << "the server closed the connection";
  for (size_t i = 1; i < left.size(); ++i) left[i]->CloseSocket();

  UaClient newcomer;
  ASSERT_TRUE(newcomer.ConnectTcp(Port()) && newcomer.OpenChannel());
  ASSERT_EQ(newcomer.CreateAndActivate("newcomer"), status::Good);
  EXPECT_TRUE(WaitForLogLine("closed 1 activated sessions left without a connection to make room for new ones"));
  // The program hears of the session closed, then of the newcomer's.
  std::vector<uint32_t> counts;
  for (uint32_t i = 1; i <= limits::kMaxSessions; ++i) counts.push_back(i);
  counts.push_back(limits::kMaxSessions - 1);
  counts.push_back(limits::kMaxSessions);
  EXPECT_TRUE(WaitFor([&] { return Callbacks().With([&](CallbackLog& log) { return log.clientCounts == counts; }); }));

  ASSERT_TRUE(first.ConnectTcp(Port()) && first.OpenChannel());
  EXPECT_EQ(first.ActivateSession(), status::BadSessionIdInvalid);
  // A killed client's session makes room once the server has seen its connection end.
  EXPECT_TRUE(WaitFor([&] { return first.CreateAndActivate("back") == status::Good; }));
  for (UaClient* client : {&newcomer, &first})
    EXPECT_EQ(client->ReadValue(NodeId(0, id::ServerStatusState)).status, status::Good);
  EXPECT_EQ(NumbrClientConnections(), limits::kMaxSessions);
}

// A client machine on a network of its own (ClientNetwork), joined to the
// server's by a cable the test can pull. The server runs in a namespace of
// the test's own and gives a silent peer up after 3 s.
class PulledCableTest : public SessionTableTest {
 protected:
  void SetUp() override {
    std::string why;
    if (!m_network.Make("corvel-cable", why)) GTEST_SKIP() << why;
    m_bindAddress = "";
    m_deadPeerSeconds = 3;
    m_serving = true;
    SessionTableTest::SetUp();
  }
  void TearDown() override {
    if (m_serving) SessionTableTest::TearDown();
    m_network.Remove();
  }

  static constexpr const char* kServerAddress = ClientNetwork::kServerAddress;
  ClientNetwork m_network;
  bool m_serving = false;
};

// Clients that logged on with an hour's time-out, then lost their network
// (a pulled cable, a machine without power): no end of their connections
// ever reaches the server. Once the server has given the silent peers up,
// their sessions count as left without their connection, and a new client
// gets in.
TEST_F(PulledCableTest, SessionsOfClientsThatLostTheirNetworkMakeRoom) {
  std::vector<std::unique_ptr<UaClient>> cut;
  m_network.Run([&] {
    for (uint32_t i = 0; i < limits::kMaxSessions; ++i) {
      auto client = std::make_unique<UaClient>();
      if (!client->ConnectTcp(Port(), kServerAddress) || !client->OpenChannel() ||
          client->CreateSession("cut", 3600000) != status::Good || client->ActivateSession() != status::Good)
        return;
      cut.push_back(std::move(client));
    }
  });
  ASSERT_EQ(cut.size(), limits::kMaxSessions) << "the client's network reaches the server";
  ASSERT_TRUE(m_network.Pull());

  UaClient newcomer;
  ASSERT_TRUE(newcomer.ConnectTcp(Port()) && newcomer.OpenChannel());
  EXPECT_TRUE(WaitFor([&] { return newcomer.CreateAndActivate("newcomer") == status::Good; }, 30000));
  EXPECT_EQ(newcomer.ReadValue(NodeId(0, id::ServerStatusState)).status, status::Good);
  EXPECT_TRUE(WaitForLogLine("closed 1 activated sessions left without a connection to make room for new ones"));
}

TEST_F(ServerTest, BrowseAndBrowseNextPageThroughManyItems) {
  for (int i = 0; i < 1500; ++i) MakeItem("big.ch" + std::to_string(i), MakeI4(i));
  UaClient client;
  ASSERT_TRUE(client.Connect(Port()));
  BrowseRequest request;
  request.requestedMaxReferencesPerNode = 0;  // the server's own limit applies
  BrowseDescription what;
  what.nodeId = Item("big");
  what.referenceTypeId = NodeId(0, id::Organizes);
  request.nodesToBrowse.push_back(what);
  BrowseResponse response;
  ASSERT_EQ(client.Call(request, response), status::Good);
  ASSERT_EQ(response.results[0].references.size(), 1000u);
  EXPECT_EQ(response.results[0].references[0].nodeId.nodeId, Item("big.ch0"));
  ByteString point = response.results[0].continuationPoint;
  ASSERT_FALSE(point.empty());

  BrowseNextRequest next;
  next.continuationPoints = {point};
  BrowseNextResponse more;
  ASSERT_EQ(client.Call(next, more), status::Good);
  ASSERT_EQ(more.results[0].references.size(), 500u);
  EXPECT_EQ(more.results[0].references.back().nodeId.nodeId, Item("big.ch1499"));
  EXPECT_TRUE(more.results[0].continuationPoint.empty());
  ASSERT_EQ(client.Call(next, more), status::Good);
  EXPECT_EQ(more.results[0].statusCode, status::BadContinuationPointInvalid) << "used up";

  std::vector<ReferenceDescription> all;
  ASSERT_EQ(client.BrowseNode(Item("big"), all, 100), status::Good);
  EXPECT_EQ(all.size(), 1500u);
}

TEST_F(ServerTest, UnknownItemsAreReportedToTheProgram) {
  MakeItem("dev1.AI.ch0", MakeI4(1));
  UaClient client;
  ASSERT_TRUE(client.Connect(Port()));
  EXPECT_EQ(client.ReadValue(Item("dev1.AI.nothing")).status, status::BadNodeIdUnknown);
  EXPECT_EQ(client.ReadValue(Item("dev1.AI.ch0")).status, status::Good);
  EXPECT_EQ(client.ReadValue(NodeId(1, 12345)).status, status::BadNodeIdUnknown);  // not an item name

  TranslateBrowsePathsRequest translate;
  BrowsePath path;
  path.startingNode = NodeId(0, id::ObjectsFolder);
  for (const char* name : {"dev1", "AI", "missing"}) {
    path.relativePath.elements.push_back(
        RelativePathElement{NodeId(0, id::HierarchicalReferences), false, true, QualifiedName{1, name}});
  }
  translate.browsePaths.push_back(path);
  TranslateBrowsePathsResponse translated;
  ASSERT_EQ(client.Call(translate, translated), status::Good);
  EXPECT_EQ(translated.results[0].statusCode, status::BadNoMatch);

  CreateSubscriptionRequest subscribe;
  CreateSubscriptionResponse subscribed;
  ASSERT_EQ(client.Call(subscribe, subscribed), status::Good);
  CreateMonitoredItemsRequest monitor;
  monitor.subscriptionId = subscribed.subscriptionId;
  MonitoredItemCreateRequest item;
  item.itemToMonitor.nodeId = Item("dev2.x");
  monitor.itemsToCreate.push_back(item);
  CreateMonitoredItemsResponse monitored;
  ASSERT_EQ(client.Call(monitor, monitored), status::Good);
  EXPECT_EQ(monitored.results[0].statusCode, status::BadNodeIdUnknown);

  ASSERT_TRUE(WaitFor([] { return Callbacks().With([](CallbackLog& log) { return log.unknownItems.size() >= 3; }); }));
  Callbacks().With([](CallbackLog& log) {
    ASSERT_EQ(log.unknownItems.size(), 3u);
    EXPECT_EQ(log.unknownItems[0], std::make_pair(std::string("dev1.AI"), std::string("dev1.AI.nothing")));
    EXPECT_EQ(log.unknownItems[1], std::make_pair(std::string("dev1.AI"), std::string("dev1.AI.missing")));
    EXPECT_EQ(log.unknownItems[2], std::make_pair(std::string("dev2"), std::string("dev2.x")));
  });
}

TEST_F(ServerTest, MaxAgeZeroReadsThroughTheDeviceOtherwiseFromTheCache) {
  OpcItemHandle h = MakeItem("dev.r", MakeI4(5));
  Callbacks().With([](CallbackLog& log) {
    log.deviceAnswers = true;
    log.deviceValue = 99;
    log.deviceQuality = 0;  // the device could not be read
  });
  UaClient client;
  ASSERT_TRUE(client.Connect(Port()));
  DataValue cached = client.ReadValue(Item("dev.r"), attr::Value, 1000);
  EXPECT_EQ(cached.value, Variant::Int32(5));
  EXPECT_TRUE(Callbacks().With([](CallbackLog& log) { return log.deviceReads.empty(); }));
  DataValue device = client.ReadValue(Item("dev.r"), attr::Value, 0);
  EXPECT_EQ(device.status, status::Bad);
  EXPECT_FALSE(device.hasValue) << "a Bad status carries no value";
  Callbacks().With([](CallbackLog& log) { log.deviceQuality = 0x40; });
  device = client.ReadValue(Item("dev.r"), attr::Value, 0);
  EXPECT_EQ(device.status, status::Uncertain);
  EXPECT_EQ(device.value, Variant::Int32(99));
  Callbacks().With([&](CallbackLog& log) { EXPECT_EQ(log.deviceReads, (std::vector<OpcItemHandle>{h, h})); });
  // Other attributes and standard nodes never reach the device.
  EXPECT_EQ(client.ReadValue(Item("dev.r"), attr::DataType, 0).status, status::Good);
  EXPECT_EQ(client.ReadValue(NodeId(0, id::ServerStatusState), attr::Value, 0).status, status::Good);
  EXPECT_EQ(Callbacks().With([](CallbackLog& log) { return log.deviceReads.size(); }), 2u);
}

// On the wire: the DataValue of a Bad item has no value field, in a Read, in
// a notification and in the notification sent again.
TEST_F(ServerTest, BadValuesGoOutWithoutAValue) {
  OpcItemHandle h = MakeItem("dev.off", MakeR8(2.5), false, 0x08);
  UaClient client;
  ASSERT_TRUE(client.Connect(Port()));
  DataValue read = client.ReadValue(Item("dev.off"));
  EXPECT_EQ(read.status, status::BadNotConnected);
  EXPECT_FALSE(read.hasValue);
  EXPECT_NE(read.sourceTimestamp, 0) << "the time stamps stay";

  CreateSubscriptionRequest subscribe;
  CreateSubscriptionResponse subscribed;
  ASSERT_EQ(client.Call(subscribe, subscribed), status::Good);
  CreateMonitoredItemsRequest monitor;
  monitor.subscriptionId = subscribed.subscriptionId;
  MonitoredItemCreateRequest m;
  m.itemToMonitor.nodeId = Item("dev.off");
  m.requestedParameters.queueSize = 10;
  monitor.itemsToCreate.push_back(m);
  CreateMonitoredItemsResponse monitored;
  ASSERT_EQ(client.Call(monitor, monitored), status::Good);
  ASSERT_EQ(monitored.results[0].statusCode, status::Good);
  auto next = [&](std::vector<DataValue>& values) {
    PublishRequest publish;
    PublishResponse published;
    EXPECT_EQ(client.Call(publish, published), status::Good);
    for (const ExtensionObject& x : published.notificationMessage.notificationData) {
      DataChangeNotification change;
      EXPECT_TRUE(DecodeExtension(x, change));
      for (const auto& n : change.monitoredItems) values.push_back(n.value);
    }
    return published.notificationMessage.sequenceNumber;
  };
  std::vector<DataValue> values;
  uint32_t first = next(values);  // the Bad value as it stands
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].status, status::BadNotConnected);
  EXPECT_FALSE(values[0].hasValue);
  RepublishRequest again;
  again.subscriptionId = subscribed.subscriptionId;
  again.retransmitSequenceNumber = first;
  RepublishResponse republished;
  ASSERT_EQ(client.Call(again, republished), status::Good);
  DataChangeNotification resent;
  ASSERT_EQ(republished.notificationMessage.notificationData.size(), 1u);
  ASSERT_TRUE(DecodeExtension(republished.notificationMessage.notificationData[0], resent));
  ASSERT_EQ(resent.monitoredItems.size(), 1u);
  EXPECT_EQ(resent.monitoredItems[0].value, values[0]);

  // Good again with the value it had: reported, with the value.
  UpdateTag(h, MakeR8(2.5), 0xC0);
  for (int round = 0; round < 20 && values.size() < 2; ++round) next(values);
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[1].status, status::Good);
  EXPECT_EQ(values[1].value, Variant::Double(2.5));
}

TEST_F(ServerTest, ReadRespectsTimestampsToReturnAndRefusesBadArguments) {
  MakeItem("dev.t", MakeI4(5));
  UaClient client;
  ASSERT_TRUE(client.Connect(Port()));
  ReadRequest read;
  read.maxAge = 1000;
  read.nodesToRead.push_back(ReadValueId{Item("dev.t"), attr::Value, "", {}});
  ReadResponse response;
  struct Case {
    TimestampsToReturn which;
    bool source, server;
  } cases[] = {{TimestampsToReturn::Source, true, false},
               {TimestampsToReturn::Server, false, true},
               {TimestampsToReturn::Both, true, true},
               {TimestampsToReturn::Neither, false, false}};
  for (const Case& c : cases) {
    read.timestampsToReturn = c.which;
    ASSERT_EQ(client.Call(read, response), status::Good);
    EXPECT_EQ(response.results[0].sourceTimestamp != 0, c.source) << static_cast<int>(c.which);
    EXPECT_EQ(response.results[0].serverTimestamp != 0, c.server) << static_cast<int>(c.which);
  }
  read.timestampsToReturn = TimestampsToReturn::Invalid;
  EXPECT_EQ(client.Call(read, response), status::BadTimestampsToReturnInvalid);
  read.timestampsToReturn = TimestampsToReturn::Both;
  read.maxAge = -1;
  EXPECT_EQ(client.Call(read, response), status::BadMaxAgeInvalid);
  read.nodesToRead.clear();
  read.maxAge = 0;
  EXPECT_EQ(client.Call(read, response), status::BadNothingToDo);
  read.nodesToRead.assign(10001, ReadValueId{Item("dev.t"), attr::Value, "", {}});
  EXPECT_EQ(client.Call(read, response), status::BadTooManyOperations);
}

// A registered id is the id given, so it serves wherever that id does; the
// limit the server publishes is the one it applies.
TEST_F(ServerTest, RegisteredNodesAreTheIdsGivenWithinThePublishedLimit) {
  MakeItem("dev.reg", MakeI4(41), true);
  UaClient client;
  ASSERT_TRUE(client.Connect(Port()));
  const std::vector<NodeId> nodes = {Item("dev.reg"), NodeId(0, id::ServerStatusState), Item("dev.none"),
                                     NodeId::Opaque(3, "x")};
  RegisterNodesRequest reg;
  reg.nodesToRegister = nodes;
  RegisterNodesResponse registered;
  ASSERT_EQ(client.Call(reg, registered), status::Good);
  EXPECT_EQ(registered.registeredNodeIds, nodes);
  EXPECT_EQ(client.ReadValue(registered.registeredNodeIds[0]).value, Variant::Int32(41));
  EXPECT_EQ(client.WriteValue(registered.registeredNodeIds[0], Variant::Int32(42)), status::Good);
  EXPECT_EQ(client.ReadValue(registered.registeredNodeIds[1]).value, Variant::Int32(0));
  EXPECT_EQ(client.ReadValue(registered.registeredNodeIds[2]).status, status::BadNodeIdUnknown);

  DataValue limit = client.ReadValue(NodeId(0, id::MaxNodesPerRegisterNodes));
  ASSERT_EQ(limit.status, status::Good);
  ASSERT_EQ(limit.value.type, BuiltinType::UInt32);
  const auto max = static_cast<size_t>(ScalarUInt(limit.value.scalar));
  ASSERT_GT(max, 0u);
  UnregisterNodesRequest unreg;
  UnregisterNodesResponse unregistered;
  struct Case {
    const char* what;
    std::vector<NodeId> nodes;
    StatusCode expected;
  } cases[] = {
      {"none", {}, status::BadNothingToDo},
      {"as many as published", std::vector<NodeId>(max, Item("dev.reg")), status::Good},
      {"one more", std::vector<NodeId>(max + 1, Item("dev.reg")), status::BadTooManyOperations},
  };
  for (const Case& c : cases) {
    reg.nodesToRegister = c.nodes;
    EXPECT_EQ(client.Call(reg, registered), c.expected) << "register " << c.what;
    if (c.expected == status::Good) EXPECT_EQ(registered.registeredNodeIds.size(), max);
    unreg.nodesToUnregister = c.nodes;
    EXPECT_EQ(client.Call(unreg, unregistered), c.expected) << "unregister " << c.what;
  }
  // An identifier longer than any node id may be (4096 characters of a
  // string, 4096 bytes of an opaque one) fails the whole request.
  std::string twoByteCharacters;
  for (int i = 0; i < 4096; ++i) twoByteCharacters += "\xC3\xA9";  // U+00E9
  const struct {
    const char* what;
    NodeId id;
    StatusCode expected;
  } kIds[] = {
      {"4096 characters", Item(std::string(4096, 'x')), status::Good},
      {"4097 characters", Item(std::string(4097, 'x')), status::BadNodeIdInvalid},
      {"4096 characters of two bytes each", Item(twoByteCharacters), status::Good},
      {"4097 characters of two bytes each", Item(twoByteCharacters + "\xC3\xA9"), status::BadNodeIdInvalid},
      {"4096 opaque bytes", NodeId::Opaque(1, std::string(4096, 'o')), status::Good},
      {"4097 opaque bytes", NodeId::Opaque(1, std::string(4097, 'o')), status::BadNodeIdInvalid},
  };
  for (const auto& c : kIds) {
    reg.nodesToRegister = {Item("dev.reg"), c.id};
    EXPECT_EQ(client.Call(reg, registered), c.expected) << c.what;
  }
  // Ids unregistered twice, or never registered, are simply accepted.
  unreg.nodesToUnregister = nodes;
  EXPECT_EQ(client.Call(unreg, unregistered), status::Good);
  EXPECT_EQ(client.Call(unreg, unregistered), status::Good);
  EXPECT_EQ(client.ReadValue(Item("dev.reg")).status, status::Good) << "the node itself stays";

  // Both need an activated session like every service of the session.
  client.authenticationToken = NodeId::Opaque(0, "forged");
  reg.nodesToRegister = nodes;
  EXPECT_EQ(client.Call(reg, registered), status::BadSessionIdInvalid);
  EXPECT_EQ(client.Call(unreg, unregistered), status::BadSessionIdInvalid);
}

TEST_F(ServerTest, WritesReachTheProgramOnlyWhenTheyMayAndAreAnsweredByIt) {
  OpcItemHandle rw = MakeItem("dev.rw", MakeI4(1), true);
  MakeItem("dev.ro", MakeI4(1), false);
  OpcItemHandle gone = MakeItem("dev.gone", MakeI4(1), true);
  Callbacks().With([&](CallbackLog& log) { log.failHandle = gone; });
  UaClient client;
  ASSERT_TRUE(client.Connect(Port()));
  struct Case {
    const char* what;
    NodeId node;
    Variant value;
    StatusCode expected;
  } cases[] = {
      {"accepted", Item("dev.rw"), Variant::Int16(12), status::Good},
      {"read-only", Item("dev.ro"), Variant::Int32(3), status::BadNotWritable},
      {"not convertible", Item("dev.rw"), Variant::String("x"), status::BadTypeMismatch},
      {"refused by the device", Item("dev.gone"), Variant::Int32(3), status::BadDeviceFailure},
      {"unknown item", Item("dev.none"), Variant::Int32(3), status::BadNodeIdUnknown},
      {"a folder", Item("dev"), Variant::Int32(3), status::BadNotWritable},
      {"a standard node", NodeId(0, id::ServerStatusState), Variant::Int32(3), status::BadNotWritable},
  };
  for (const Case& c : cases) EXPECT_EQ(client.WriteValue(c.node, c.value), c.expected) << c.what;
  Callbacks().With([&](CallbackLog& log) {
    ASSERT_EQ(log.writes.size(), 2u);
    EXPECT_EQ(log.writes[0].handle, rw);
    EXPECT_EQ(log.writes[0].vt, VT_I4);
    EXPECT_EQ(log.writes[0].number, 12);
  });
  Callbacks().With([](CallbackLog& log) { log.writeError = OPC_E_INVALIDHANDLE; });
  EXPECT_EQ(client.WriteValue(Item("dev.rw"), Variant::Int32(4)), status::BadNodeIdUnknown);
  // Writes change nothing by themselves: the program publishes what it wrote.
  EXPECT_EQ(client.ReadValue(Item("dev.rw")).value, Variant::Int32(1));
}

TEST_F(ServerTest, ASlowWriteHoldsUpNoOtherClient) {
  MakeItem("dev.slow", MakeI4(1), true);
  Callbacks().With([](CallbackLog& log) { log.writeDelayMs = 3000; });
  UaClient writer;
  ASSERT_TRUE(writer.Connect(Port()));
  UaClient reader;
  ASSERT_TRUE(reader.Connect(Port()));
  WriteRequest write;
  opcua::WriteValue wv;
  wv.nodeId = Item("dev.slow");
  wv.value = DataValue::Of(Variant::Int32(2));
  write.nodesToWrite.push_back(wv);
  uint32_t pending = writer.Send(write);
  ASSERT_TRUE(WaitFor([] { return Callbacks().With([](CallbackLog& log) { return log.writesStarted == 1; }); }));
  // While the device is busy, the other session is served...
  for (int i = 0; i < 5; ++i) EXPECT_EQ(reader.ReadValue(Item("dev.slow")).value, Variant::Int32(1));
  std::vector<ReferenceDescription> refs;
  EXPECT_EQ(reader.BrowseNode(Item("dev"), refs), status::Good);
  bool writeStillPending = Callbacks().With([](CallbackLog& log) { return log.writes.empty(); });
  EXPECT_TRUE(writeStillPending) << "the reads were answered before the write finished";
  // ... and so is the writer's own session for what needs no callback.
  EXPECT_EQ(writer.ReadValue(NodeId(0, id::ServerStatusState)).status, status::Good);
  WriteResponse written;
  ASSERT_EQ(writer.Wait(pending, written), status::Good);
  EXPECT_EQ(written.results[0], status::Good);
}

TEST_F(ServerTest, UpdateTagIsNeverHeldUpByAClientThatStopsReading) {
  std::vector<OpcItemHandle> items;
  for (int i = 0; i < 200; ++i) items.push_back(MakeItem("slow.ch" + std::to_string(i), MakeI4(0)));
  UaClient client;
  ASSERT_TRUE(client.Connect(Port()));
  CreateSubscriptionRequest subscribe;
  subscribe.requestedPublishingInterval = 20;
  CreateSubscriptionResponse subscribed;
  ASSERT_EQ(client.Call(subscribe, subscribed), status::Good);
  CreateMonitoredItemsRequest monitor;
  monitor.subscriptionId = subscribed.subscriptionId;
  for (int i = 0; i < 200; ++i) {
    MonitoredItemCreateRequest m;
    m.itemToMonitor.nodeId = Item("slow.ch" + std::to_string(i));
    m.requestedParameters.clientHandle = i;
    m.requestedParameters.queueSize = 1000;
    monitor.itemsToCreate.push_back(m);
  }
  CreateMonitoredItemsResponse monitored;
  ASSERT_EQ(client.Call(monitor, monitored), status::Good);
  // Many publish requests, then the client never reads again.
  for (int i = 0; i < 64; ++i) {
    PublishRequest publish;
    client.Send(publish);
  }
  constexpr int kRounds = 300;
  std::atomic<int> rounds{0};
  std::thread updater([&] {
    VARIANT text;
    VariantInit(&text);
    VariantSetString(&text, std::string(2000, 'x').c_str());
    for (int round = 0; round < kRounds; ++round) {
      text.bstrVal[0] = static_cast<char>('a' + round % 26);
      for (OpcItemHandle h : items) UpdateTag(h, text, 0xC0);
      ++rounds;
    }
    VariantClear(&text);
  });
  // Held up means stuck: every round must end within a minute of the one
  // before, however slow the machine makes the whole run.
  bool stuck = false;
  for (int seen = 0; seen < kRounds && !stuck; seen = rounds.load())
    stuck = !WaitFor([&] { return rounds.load() != seen; }, 60000);
  EXPECT_FALSE(stuck) << "UpdateTag stopped after round " << rounds.load();
  client.CloseSocket();  // a held-up updater is set free before the join
  updater.join();
}

TEST_F(ServerTest, ItemsChangeFromManyThreadsWhileAClientWatches) {
  MakeItem("stress.anchor", MakeI4(0));
  UaClient client;
  ASSERT_TRUE(client.Connect(Port()));
  CreateSubscriptionRequest subscribe;
  CreateSubscriptionResponse subscribed;
  ASSERT_EQ(client.Call(subscribe, subscribed), status::Good);
  std::atomic<bool> stop{false};
  std::atomic<int> watched{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([t, &watched] {
      VARIANT text;
      VariantInit(&text);
      VariantSetString(&text, "unit");
      // Until the client has looked often enough while items come and go.
      for (int round = 0; round < 300 || watched < 20; ++round) {
        std::string id = "stress.t" + std::to_string(t) + ".i" + std::to_string(round % 10);
        OpcItemHandle h = CreateTag(id.c_str(), MakeI4(round), 0xC0, round % 2 == 0);
        SetTagProperties(h, 100, "EU Units", text);
        for (int v = 0; v < 5; ++v) UpdateTag(h, MakeI4(v), 0xC0);
        RemoveTag(h);
        UpdateTag(h, MakeI4(1), 0xC0);  // a removed handle: ignored
      }
      VariantClear(&text);
    });
  }
  std::thread watcher([&] {
    while (!stop) {
      std::vector<ReferenceDescription> refs;
      client.BrowseNode(Item("stress"), refs);
      CreateMonitoredItemsRequest monitor;
      monitor.subscriptionId = subscribed.subscriptionId;
      for (int i = 0; i < 10; ++i) {
        MonitoredItemCreateRequest m;
        m.itemToMonitor.nodeId = Item("stress.t0.i" + std::to_string(i));
        monitor.itemsToCreate.push_back(m);
      }
      CreateMonitoredItemsResponse monitored;
      client.Call(monitor, monitored);
      PublishRequest publish;
      PublishResponse published;
      client.Call(publish, published);
      client.ReadValue(Item("stress.t1.i3"));
      ++watched;
    }
  });
  for (auto& w : workers) w.join();
  stop = true;
  watcher.join();
  std::vector<ReferenceDescription> refs;
  ASSERT_EQ(client.BrowseNode(Item("stress"), refs), status::Good);
  ASSERT_EQ(refs.size(), 1u) << "only the anchor is left";
  EXPECT_EQ(refs[0].browseName.name, "anchor");
}

TEST_F(ServerTest, ClientCountAndRequestDisconnect) {
  UaClient a, b;
  ASSERT_TRUE(a.Connect(Port()));
  ASSERT_TRUE(b.Connect(Port()));
  EXPECT_EQ(NumbrClientConnections(), 2u);
  a.Disconnect();
  EXPECT_TRUE(WaitFor([] { return NumbrClientConnections() == 1; }));
  RequestDisconnect();
  EXPECT_EQ(NumbrClientConnections(), 0u);
  EXPECT_TRUE(b.WaitClosed(10000));
  ASSERT_TRUE(WaitFor([] {
    return Callbacks().With([](CallbackLog& log) { return !log.clientCounts.empty() && log.clientCounts.back() == 0; });
  }));
  Callbacks().With([](CallbackLog& log) { EXPECT_EQ(log.clientCounts, (std::vector<uint32_t>{1, 2, 1, 0})); });
  UaClient c;
  EXPECT_TRUE(c.Connect(Port())) << "the server still serves";
}

TEST_F(ServerTest, SubscriptionsDeliverChangesWithTheirSourceTime) {
  OpcItemHandle h = MakeItem("dev.sub", MakeI4(0));
  UaClient client;
  ASSERT_TRUE(client.Connect(Port()));
  CreateSubscriptionRequest subscribe;
  subscribe.requestedPublishingInterval = 1;  // below the server's rate
  CreateSubscriptionResponse subscribed;
  ASSERT_EQ(client.Call(subscribe, subscribed), status::Good);
  EXPECT_EQ(subscribed.revisedPublishingInterval, m_rateMs);
  CreateMonitoredItemsRequest monitor;
  monitor.subscriptionId = subscribed.subscriptionId;
  MonitoredItemCreateRequest m;
  m.itemToMonitor.nodeId = Item("dev.sub");
  m.requestedParameters.clientHandle = 5;
  m.requestedParameters.queueSize = 100;
  monitor.itemsToCreate.push_back(m);
  CreateMonitoredItemsResponse monitored;
  ASSERT_EQ(client.Call(monitor, monitored), status::Good);
  ASSERT_EQ(monitored.results[0].statusCode, status::Good);

  for (int v = 1; v <= 20; ++v) {
    FILETIME stamp{static_cast<uint32_t>(v), 0x01D00000};
    UpdateTagWithTimeStamp(h, MakeI4(v), 0xC0, stamp);
  }
  std::vector<int64_t> values;
  std::vector<SubscriptionAcknowledgement> acks;
  for (int round = 0; round < 20 && (values.empty() || values.back() != 20); ++round) {
    PublishRequest publish;
    publish.subscriptionAcknowledgements = acks;
    PublishResponse published;
    ASSERT_EQ(client.Call(publish, published), status::Good);
    acks.clear();
    if (!published.notificationMessage.notificationData.empty()) {
      acks.push_back({published.subscriptionId, published.notificationMessage.sequenceNumber});
    }
    for (const ExtensionObject& x : published.notificationMessage.notificationData) {
      DataChangeNotification change;
      ASSERT_TRUE(DecodeExtension(x, change));
      for (const auto& n : change.monitoredItems) {
        EXPECT_EQ(n.clientHandle, 5u);
        int64_t v = ScalarInt(n.value.value.scalar);
        if (v > 0) {
          EXPECT_EQ(n.value.sourceTimestamp, (int64_t{0x01D00000} << 32) | v);
        }
        values.push_back(v);
      }
    }
  }
  std::vector<int64_t> expected;
  for (int v = 0; v <= 20; ++v) expected.push_back(v);
  EXPECT_EQ(values, expected);
}

// The subscription and monitored item services a client uses after creating them.
TEST_F(ServerTest, SubscriptionServicesChangeWhatIsPublished) {
  OpcItemHandle h = MakeItem("dev.mod", MakeI4(0));
  UaClient client;
  ASSERT_TRUE(client.Connect(Port()));
  CreateSubscriptionRequest subscribe;
  subscribe.requestedPublishingInterval = 50;
  subscribe.requestedMaxKeepAliveCount = 1000;
  CreateSubscriptionResponse subscribed;
  ASSERT_EQ(client.Call(subscribe, subscribed), status::Good);
  uint32_t sub = subscribed.subscriptionId;
  CreateMonitoredItemsRequest monitor;
  monitor.subscriptionId = sub;
  MonitoredItemCreateRequest m;
  m.itemToMonitor.nodeId = Item("dev.mod");
  m.requestedParameters.clientHandle = 1;
  m.requestedParameters.queueSize = 5;
  monitor.itemsToCreate.push_back(m);
  CreateMonitoredItemsResponse monitored;
  ASSERT_EQ(client.Call(monitor, monitored), status::Good);
  uint32_t item = monitored.results[0].monitoredItemId;

  auto publish = [&](std::vector<SubscriptionAcknowledgement> acks = {}) {
    PublishRequest request;
    request.subscriptionAcknowledgements = std::move(acks);
    PublishResponse response;
    EXPECT_EQ(client.Call(request, response), status::Good);
    return response;
  };
  PublishResponse first = publish();  // the initial value
  ASSERT_EQ(first.notificationMessage.notificationData.size(), 1u);

  // Republish: the message stays until acknowledged.
  RepublishRequest again;
  again.subscriptionId = sub;
  again.retransmitSequenceNumber = first.notificationMessage.sequenceNumber;
  RepublishResponse republished;
  ASSERT_EQ(client.Call(again, republished), status::Good);
  EXPECT_EQ(republished.notificationMessage.sequenceNumber, first.notificationMessage.sequenceNumber);
  again.retransmitSequenceNumber += 100;
  EXPECT_EQ(client.Call(again, republished), status::BadMessageNotAvailable);
  again.subscriptionId = sub + 100;
  EXPECT_EQ(client.Call(again, republished), status::BadSubscriptionIdInvalid);

  // Modify: a slower cycle, a bigger queue.
  ModifySubscriptionRequest modify;
  modify.subscriptionId = sub;
  modify.requestedPublishingInterval = 60;
  modify.requestedMaxKeepAliveCount = 3;
  ModifySubscriptionResponse modified;
  ASSERT_EQ(client.Call(modify, modified), status::Good);
  EXPECT_EQ(modified.revisedPublishingInterval, 60);
  EXPECT_EQ(modified.revisedMaxKeepAliveCount, 3u);
  EXPECT_GE(modified.revisedLifetimeCount, 9u);
  ModifyMonitoredItemsRequest modifyItems;
  modifyItems.subscriptionId = sub;
  MonitoredItemModifyRequest change;
  change.monitoredItemId = item;
  change.requestedParameters.clientHandle = 2;
  change.requestedParameters.queueSize = 0;  // raised to 1
  change.requestedParameters.filter = MakeExtension(DataChangeFilter{DataChangeTrigger::StatusValue,
                                                                     DeadbandType::Percent, 5});
  modifyItems.itemsToModify.push_back(change);
  ModifyMonitoredItemsResponse itemsModified;
  ASSERT_EQ(client.Call(modifyItems, itemsModified), status::Good);
  EXPECT_EQ(itemsModified.results[0].statusCode, status::BadMonitoredItemFilterUnsupported) << "no EU range";
  modifyItems.itemsToModify[0].requestedParameters.filter = ExtensionObject();
  ASSERT_EQ(client.Call(modifyItems, itemsModified), status::Good);
  EXPECT_EQ(itemsModified.results[0].statusCode, status::Good);
  EXPECT_EQ(itemsModified.results[0].revisedQueueSize, 1u);

  // Monitoring disabled: changes are not reported; enabled again: the current value is.
  SetMonitoringModeRequest mode;
  mode.subscriptionId = sub;
  mode.monitoringMode = MonitoringMode::Disabled;
  mode.monitoredItemIds = {item, item + 100};
  SetMonitoringModeResponse moded;
  ASSERT_EQ(client.Call(mode, moded), status::Good);
  EXPECT_EQ(moded.results, (std::vector<StatusCode>{status::Good, status::BadMonitoredItemIdInvalid}));
  UpdateTag(h, MakeI4(7), 0xC0);
  PublishResponse quiet = publish({{sub, first.notificationMessage.sequenceNumber}});
  EXPECT_TRUE(quiet.notificationMessage.notificationData.empty()) << "a keep-alive";
  EXPECT_EQ(quiet.results, std::vector<StatusCode>{status::Good});
  mode.monitoringMode = MonitoringMode::Reporting;
  mode.monitoredItemIds = {item};
  ASSERT_EQ(client.Call(mode, moded), status::Good);
  PublishResponse current = publish();
  ASSERT_EQ(current.notificationMessage.notificationData.size(), 1u);
  DataChangeNotification change7;
  ASSERT_TRUE(DecodeExtension(current.notificationMessage.notificationData[0], change7));
  EXPECT_EQ(change7.monitoredItems[0].clientHandle, 2u);
  EXPECT_EQ(change7.monitoredItems[0].value.value, Variant::Int32(7));

  // Publishing off: keep-alives only.
  SetPublishingModeRequest publishing;
  publishing.publishingEnabled = false;
  publishing.subscriptionIds = {sub};
  SetPublishingModeResponse published;
  ASSERT_EQ(client.Call(publishing, published), status::Good);
  UpdateTag(h, MakeI4(8), 0xC0);
  EXPECT_TRUE(publish().notificationMessage.notificationData.empty());

  DeleteMonitoredItemsRequest removeItems;
  removeItems.subscriptionId = sub;
  removeItems.monitoredItemIds = {item, item};
  DeleteMonitoredItemsResponse removed;
  ASSERT_EQ(client.Call(removeItems, removed), status::Good);
  EXPECT_EQ(removed.results, (std::vector<StatusCode>{status::Good, status::BadMonitoredItemIdInvalid}));
  DeleteSubscriptionsRequest drop;
  drop.subscriptionIds = {sub, sub};
  DeleteSubscriptionsResponse dropped;
  ASSERT_EQ(client.Call(drop, dropped), status::Good);
  EXPECT_EQ(dropped.results, (std::vector<StatusCode>{status::Good, status::BadSubscriptionIdInvalid}));
  PublishRequest lonely;
  PublishResponse none;
  EXPECT_EQ(client.Call(lonely, none), status::BadNoSubscription);
}

TEST_F(ServerTest, UninitWaitsForCallbacksInProgressAndStopsThem) {
  MakeItem("dev.last", MakeI4(1), true);
  Callbacks().With([](CallbackLog& log) { log.writeDelayMs = 300; });
  UaClient client;
  ASSERT_TRUE(client.Connect(Port()));
  WriteRequest write;
  opcua::WriteValue wv;
  wv.nodeId = Item("dev.last");
  wv.value = DataValue::Of(Variant::Int32(2));
  write.nodesToWrite.push_back(wv);
  client.Send(write);
  client.Send(write);  // queued behind the first: never made
  ASSERT_TRUE(WaitFor([] { return Callbacks().With([](CallbackLog& log) { return log.writesStarted == 1; }); }));
  EXPECT_TRUE(UninitWTOPCsvr());
  // The write in progress finished before Uninit returned; the queued one never started.
  size_t writes = Callbacks().With([](CallbackLog& log) { return log.writes.size(); });
  EXPECT_EQ(writes, 1u);
  EXPECT_FALSE(UninitWTOPCsvr()) << "already stopped";
  // Serving again works, and the items are still there.
  ASSERT_TRUE(InitWTOPCsvr("{00000000-0000-0000-0000-000000000001}", m_rateMs));
  UaClient again;
  ASSERT_TRUE(again.Connect(Port()));
  EXPECT_EQ(again.ReadValue(Item("dev.last")).value, Variant::Int32(1));
  EXPECT_EQ(Callbacks().With([](CallbackLog& log) { return log.writesStarted; }), 1);
}

}  // namespace
}  // namespace opcua::test
