// The broker session against Debian's mosquitto and a broker stand-in that
// misbehaves: publishing and acknowledgements, refusals and what the log
// says of them, the answer to a publish by its reason code, the fall back to
// MQTT 3.1.1, the status messages (will, Operational, Disabled),
// reconnection and its back-off, and Stop.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcesses.h"
#include "Gate.h"
#include "MosquittoBroker.h"
#include "MqttFaultBroker.h"
#include "MqttSubscriber.h"
#include "pubsub/BrokerSession.h"

namespace pubsub {
namespace {

using namespace std::chrono_literals;
using corvel_test::MosquittoBroker;
using corvel_test::MosquittoOptions;
using corvel_test::MqttFaultBroker;
using corvel_test::MqttSubscriber;
using corvel_test::ReceivedMessage;
using Clock = std::chrono::steady_clock;

// Long enough only to catch a hang.
constexpr auto kPatience = std::chrono::milliseconds(std::chrono::minutes(2));
// Topic on which every test session publishes its state; subscribers listen here for Operational,
// Error and Disabled.
const std::string kStatusTopic = "test/status";

// Handed to the session as statusPayload: the state's numeric value after 'status ', so a test can
// match each state's message exactly.
std::string StatusText(PubSubState state) { return "status " + std::to_string(static_cast<int>(state)); }

// One refused publish as the refused event reports it: the message's token, the reason code and
// the text built from that code.
struct Refusal {
  int64_t token;
  uint8_t reason;
  std::string text;
};

// What the session told, in its order.
struct Seen {
  // Connection numbers, counted from 1 by the session, in the order that connected and lost fired.
  std::vector<uint64_t> connected;
  std::vector<uint64_t> lost;
  // Tokens of acknowledged messages in arrival order; tests compare the whole list to check
  // delivery order.
  std::vector<int64_t> acknowledged;
  std::vector<Refusal> refused;
  // Every log line the session wrote through the sink from Log().
  std::vector<std::string> lines;

  // Counts the lines that contain text anywhere, so callers can match a prefix or a fragment such
  // as the retry wait.
  size_t LinesWith(const std::string& text) const {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.find(text) != std::string::npos; });
  }
};

// Records the session's events and log lines for the test's thread; the
// hooks run on the session's thread after the event is recorded.
class Recorder {
 public:
  // Optional hooks that run on the session's thread, for example to hold it inside an
  // acknowledgement or to submit on each connect. Assign them before Start, because the session
  // thread reads them without a lock.
  std::function<void(uint64_t)> onConnected;
  std::function<void(uint64_t)> onLost;
  std::function<void(int64_t)> onAcknowledged;

  // Builds the callbacks for a session. Each one records under the lock and wakes the waiters
  // before it calls the test's hook, so a hook that blocks has already made its event visible to
  // WaitFor.
  BrokerSession::Events Events() {
    BrokerSession::Events events;
    events.connected = [this](uint64_t connection) {
      Add([&](Seen& seen) { seen.connected.push_back(connection); });
      if (onConnected) onConnected(connection);
    };
    events.lost = [this](uint64_t connection) {
      Add([&](Seen& seen) { seen.lost.push_back(connection); });
      if (onLost) onLost(connection);
    };
    events.acknowledged = [this](int64_t token) {
      Add([&](Seen& seen) { seen.acknowledged.push_back(token); });
      if (onAcknowledged) onAcknowledged(token);
    };
    events.refused = [this](int64_t token, uint8_t reason, const std::string& text) {
      Add([&](Seen& seen) { seen.refused.push_back({token, reason, text}); });
    };
    return events;
  }
  // A sink that only records each line; nothing is printed.
  LogSink Log() {
    return [this](const std::string& line) { Add([&](Seen& seen) { seen.lines.push_back(line); }); };
  }

  // Blocks until check holds on the recorded state or until the timeout passes, and returns false
  // on timeout. The check runs under the lock, so it must not call back into this Recorder.
  bool WaitFor(const std::function<bool(const Seen&)>& check, std::chrono::milliseconds timeout = kPatience) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return check(m_seen); });
  }
  bool WaitForLine(const std::string& text) const {
    return WaitFor([&](const Seen& seen) { return seen.LinesWith(text) > 0; });
  }
  // Copies the state under the lock, so the test can inspect it while the session goes on
  // recording.
  Seen Snapshot() const {
    std::lock_guard lock(m_mutex);
    return m_seen;
  }

 private:
  // The only writer of m_seen: applies the change and wakes every waiter.
  void Add(const std::function<void(Seen&)>& change) {
    std::lock_guard lock(m_mutex);
    change(m_seen);
    m_changed.notify_all();
  }

  // Mutable so that the const waits and snapshots can lock.
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  Seen m_seen;
};

// The int port is narrowed to 16 bits; the ports passed here come from brokers and from FreePort.
BrokerAddress Address(bool tls, const std::string& host, int port) {
  BrokerAddress address;
  address.tls = tls;
  address.host = host;
  address.port = static_cast<uint16_t>(port);
  return address;
}

std::string UrlOf(const BrokerAddress& address) {
  return std::string(address.tls ? "mqtts://" : "mqtt://") + address.host + ":" + std::to_string(address.port);
}

// Short retries and time-outs, the status on kStatusTopic.
BrokerOptions TestOptions(const BrokerAddress& address) {
  // Retries start at 10 ms and stop growing at 40 ms, so the refusal tests see several tries
  // within 200 ms. maxInFlight 100 is the Room() that a connected, idle session reports.
  BrokerOptions options;
  options.address = address;
  options.clientId = "corvel-session-test";
  options.keepAliveSeconds = 5;
  options.connectTimeout = 30s;
  options.firstRetry = 10ms;
  options.lastRetry = 40ms;
  options.statusTopic = kStatusTopic;
  options.statusPayload = StatusText;
  options.maxInFlight = 100;
  return options;
}

BrokerOptions OptionsFor(MosquittoBroker& broker) {
  // TLS is taken from the broker's URL scheme, so the same helper serves plain and TLS brokers.
  return TestOptions(Address(broker.Url().rfind("mqtts", 0) == 0, broker.Host(), broker.Port()));
}

BrokerOptions OptionsFor(const MqttFaultBroker& fault) {
  return TestOptions(Address(false, "127.0.0.1", fault.Port()));
}

// The token is what the acknowledged and refused events report back. Under MQTT 5, messageType
// reaches subscribers as the UAMessageType user property.
Outgoing Message(int64_t token, const std::string& topic, const std::string& payload, bool retain = false,
                 const std::string& messageType = "ua-data") {
  Outgoing message;
  message.token = token;
  message.topic = topic;
  message.payload = payload;
  message.retain = retain;
  message.messageType = messageType;
  return message;
}

// True if any message received on the status topic carries the given state's payload.
bool HasStatus(const MqttSubscriber::Messages& messages, PubSubState state) {
  return std::any_of(messages.begin(), messages.end(), [&](const ReceivedMessage& m) {
    return m.topic == kStatusTopic && m.payload == StatusText(state);
  });
}

class BrokerSessionTest : public ::testing::Test {
 protected:
  // Every session reports to the fixture's single recorder. A test that makes several sessions
  // therefore sees their lines together, which is why the Stop test counts lines from a mark.
  std::unique_ptr<BrokerSession> MakeSession(BrokerOptions options) {
    return std::make_unique<BrokerSession>(std::move(options), recorder.Events(), recorder.Log());
  }
  // The count adds up over the whole test: 2 means the first reconnection has happened.
  bool WaitConnected(size_t count) {
    return recorder.WaitFor([&](const Seen& seen) { return seen.connected.size() >= count; });
  }

  Recorder recorder;  // outlives the sessions of the tests
};

TEST_F(BrokerSessionTest, PublishesInOrderAndTellsEachAcknowledgement) {
  SKIP_WITHOUT_MOSQUITTO();
  MosquittoBroker broker;
  ASSERT_TRUE(broker.Start()) << broker.Error();
  MqttSubscriber subscriber(MqttSubscriber::For(broker));
  ASSERT_TRUE(subscriber.Subscribe({"data/#", kStatusTopic})) << subscriber.Error();

  auto session = MakeSession(OptionsFor(broker));
  // Before Start there is no connection, and so no room for messages.
  EXPECT_EQ(session->Room(), 0u);
  // The session's thread waits in the first acknowledgement until the test
  // has looked at what is still in flight.
  corvel_test::Gate firstAcknowledgement;
  // Only token 1 waits at the gate; the other tokens pass straight through.
  recorder.onAcknowledged = [&](int64_t token) {
    if (token == 1) firstAcknowledgement.Wait();
  };
  session->Start();
  ASSERT_TRUE(WaitConnected(1));
  EXPECT_EQ(recorder.Snapshot().connected, std::vector<uint64_t>{1});
  // The log names the URL and the protocol version once per connection.
  EXPECT_EQ(recorder.Snapshot().LinesWith("MQTT: connected to " + broker.Url() + " (MQTT 5)"), 1u);
  SessionStatus status = session->Status();
  EXPECT_EQ(status.state, SessionState::Connected);
  EXPECT_EQ(status.protocolVersion, 5);
  EXPECT_EQ(status.reason, "");
  // Room equals maxInFlight once connected with nothing in flight.
  EXPECT_EQ(session->Room(), 100u);

  std::vector<Outgoing> messages;
  // Topics cycle over data/0 to data/2, even tokens are retained and token 10 is metadata, so each
  // field can be checked on arrival.
  for (int i = 1; i <= 10; ++i)
    messages.push_back(Message(i, "data/" + std::to_string(i % 3), "payload " + std::to_string(i), i % 2 == 0,
                               i == 10 ? "ua-metadata" : "ua-data"));
  // The first argument is the connection the batch is meant for; the reconnect test shows a batch
  // for an older connection is dropped.
  session->Submit(1, messages);
  ASSERT_TRUE(firstAcknowledgement.WaitEntered());
  // Token 1 is acknowledged, but its callback is still running, and 9 are still in flight: room is
  // 100 - 9 = 91.
  EXPECT_EQ(session->Room(), 91u);
  EXPECT_EQ(session->Status().inFlight, 9u);
  firstAcknowledgement.Open();

  // Acknowledgements are told in submission order, as the list 1 to 10 shows.
  ASSERT_TRUE(recorder.WaitFor([](const Seen& seen) { return seen.acknowledged.size() == 10; }));
  EXPECT_EQ(recorder.Snapshot().acknowledged, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_TRUE(recorder.Snapshot().refused.empty());
  status = session->Status();
  EXPECT_EQ(status.acknowledged, 10u);
  EXPECT_EQ(status.inFlight, 0u);
  EXPECT_EQ(session->Room(), 100u);

  // Keeps only the data topics and drops the status messages that share the subscription.
  auto dataMessages = [](const MqttSubscriber::Messages& all) {
    MqttSubscriber::Messages data;
    for (const auto& m : all)
      if (m.topic.rfind("data/", 0) == 0) data.push_back(m);
    return data;
  };
  ASSERT_TRUE(subscriber.WaitFor([&](const auto& all) { return dataMessages(all).size() == 10; }));
  const auto received = dataMessages(subscriber.Received());
  for (int i = 1; i <= 10; ++i) {
    const ReceivedMessage& m = received[i - 1];
    SCOPED_TRACE("message " + std::to_string(i));
    EXPECT_EQ(m.topic, "data/" + std::to_string(i % 3));
    EXPECT_EQ(m.payload, "payload " + std::to_string(i));
    EXPECT_EQ(m.retain, i % 2 == 0);
    // Every data message goes out at QoS 1 with a JSON content type.
    EXPECT_EQ(m.qos, 1);
    EXPECT_EQ(m.contentType, "application/json");
    EXPECT_EQ(m.UserProperty("UAMessageType"), i == 10 ? "ua-metadata" : "ua-data");
  }
  // Operational went out retained before anything else.
  const auto all = subscriber.Received();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front().topic, kStatusTopic);
  EXPECT_EQ(all.front().payload, StatusText(PubSubState::Operational));
  EXPECT_TRUE(all.front().retain);
  EXPECT_EQ(all.front().UserProperty("UAMessageType"), "ua-status");
  EXPECT_EQ(session->Status().acknowledged, 10u);  // the status is not the caller's
}

TEST_F(BrokerSessionTest, ARetainedEmptyMessageClearsItsTopic) {
  SKIP_WITHOUT_MOSQUITTO();
  MosquittoBroker broker;
  ASSERT_TRUE(broker.Start()) << broker.Error();
  auto session = MakeSession(OptionsFor(broker));
  session->Start();
  ASSERT_TRUE(WaitConnected(1));
  // Token 3 is an empty retained payload on the topic that token 2 filled, which clears the
  // retained message there.
  session->Submit(1, {Message(1, "data/kept", "kept", true), Message(2, "data/cleared", "old", true),
                      Message(3, "data/cleared", "", true)});
  ASSERT_TRUE(recorder.WaitFor([](const Seen& seen) { return seen.acknowledged.size() == 3; }));

  // A subscriber that comes later gets what is retained; its own message
  // after the subscription comes after all of them.
  MqttSubscriber later(MqttSubscriber::For(broker));
  ASSERT_TRUE(later.Subscribe({"data/#", kStatusTopic})) << later.Error();
  ASSERT_TRUE(later.Publish("data/end", "end", false));
  ASSERT_TRUE(later.WaitForMessage("data/end", "end"));
  std::vector<std::string> retained;
  for (const auto& m : later.Received())
    if (m.retain) retained.push_back(m.topic + "=" + m.payload);
  // Sorted, because the order of retained messages across topics is not what is being checked.
  std::sort(retained.begin(), retained.end());
  EXPECT_EQ(retained,
            (std::vector<std::string>{"data/kept=kept", kStatusTopic + "=" + StatusText(PubSubState::Operational)}));
}

TEST_F(BrokerSessionTest, ConnectsOverTlsWithUserAndClientCertificate) {
  SKIP_WITHOUT_MOSQUITTO();
  MosquittoOptions brokerOptions;
  brokerOptions.tls = true;
  brokerOptions.requireClientCertificate = true;
  brokerOptions.allowAnonymous = false;
  brokerOptions.users = {{"alice", "s3cret-word"}};
  MosquittoBroker broker(brokerOptions);
  ASSERT_TRUE(broker.Start()) << broker.Error();

  BrokerOptions options = OptionsFor(broker);
  // The CA of the broker's own chain; the broker also requires the client certificate and key set
  // below.
  options.caFile = broker.CaFile();
  options.certificateFile = broker.ClientCertificateFile();
  options.keyFile = broker.ClientKeyFile();
  options.user = "alice";
  options.password = "s3cret-word";
  auto session = MakeSession(options);
  session->Start();
  ASSERT_TRUE(WaitConnected(1)) << ::testing::PrintToString(recorder.Snapshot().lines);
  EXPECT_EQ(recorder.Snapshot().LinesWith("MQTT: connected to " + broker.Url() + " (MQTT 5)"), 1u);
  session->Submit(1, {Message(1, "data/tls", "over TLS")});
  ASSERT_TRUE(recorder.WaitFor([](const Seen& seen) { return seen.acknowledged.size() == 1; }));
  session->Stop(10s);
  // The password must not appear in any log line, even as a fragment.
  EXPECT_EQ(recorder.Snapshot().LinesWith("s3cret"), 0u);
}

// One way a connection cannot be made, and the one line it gets.
struct RefusalCase {
  // Also gives the name suffix of the instantiated test.
  const char* name;
  // Fills a Stage: starts the brokers the case needs and sets the session's options.
  std::function<void(struct Stage&)> setUp;
  bool refused;        // "refused the connection", else "cannot reach"
  std::string reason;  // what the line and Status().reason say
};

// Lets gtest print a case by its name, since the std::function member cannot be printed.
void PrintTo(const RefusalCase& refusal, std::ostream* out) { *out << refusal.name; }

// The brokers of a case, and how many times the session tried (none when
// nothing can count them).
struct Stage {
  std::unique_ptr<MosquittoBroker> broker;
  std::unique_ptr<MqttFaultBroker> fault;
  BrokerOptions options;
  // Left empty when the case has no broker that counts connections; the test then just waits a
  // while.
  std::function<size_t()> tries;

  // An ASSERT here returns only from this method, so the test checks HasFatalFailure after setUp.
  void Mosquitto(MosquittoOptions brokerOptions) {
    broker = std::make_unique<MosquittoBroker>(std::move(brokerOptions));
    ASSERT_TRUE(broker->Start()) << broker->Error();
    options = OptionsFor(*broker);
    // Counts the connections the broker saw, so the test can wait for a fourth try.
    tries = [this] { return broker->Connections(); };
  }
  void Fault(MqttFaultBroker::Mode mode, uint8_t code = 0) {
    fault = std::make_unique<MqttFaultBroker>(mode, 0, code);
    ASSERT_NE(fault->Port(), 0) << fault->Error();
    options = OptionsFor(*fault);
    tries = [this] { return fault->Accepted(); };
  }
};

// A broker that refuses anonymous clients and knows one user with one password.
MosquittoOptions WithUsers() {
  MosquittoOptions options;
  options.allowAnonymous = false;
  options.users = {{"alice", "secret"}};
  return options;
}

// certificateHost is the name the server certificate is made for; a name other than the host
// connected to gives a host name mismatch.
MosquittoOptions WithTls(const std::string& certificateHost = "localhost") {
  MosquittoOptions options;
  options.tls = true;
  options.certificateHost = certificateHost;
  return options;
}

// What mosquitto 2.0 answers: a wrong password, an unknown user and no user
// at all are all "not authorised" (0x87); "bad user name or password" (0x86)
// only when the user is to be the client certificate's name and there is
// none.
const RefusalCase kRefusals[] = {
    {"WrongPassword",
     [](Stage& stage) {
       stage.Mosquitto(WithUsers());
       stage.options.user = "alice";
       stage.options.password = "wrong";
     },
     true, "not authorised"},
    {"UnknownUser",
     [](Stage& stage) {
       stage.Mosquitto(WithUsers());
       stage.options.user = "mallory";
       stage.options.password = "secret";
     },
     true, "not authorised"},
    {"NoUserWhereOneIsNeeded", [](Stage& stage) { stage.Mosquitto(WithUsers()); }, true, "not authorised"},
    {"NoCertificateWhereItNamesTheUser",
     [](Stage& stage) {
       MosquittoOptions options = WithTls();
       // The broker takes the client certificate's name as the user, and the session sets no
       // client certificate.
       options.useIdentityAsUsername = true;
       stage.Mosquitto(options);
       // Trusting the broker's CA lets the TLS handshake succeed, so the refusal comes from
       // CONNECT.
       stage.options.caFile = stage.broker->CaFile();
     },
     true, "bad user name or password"},
    {"AnotherReason", [](Stage& stage) { stage.Fault(MqttFaultBroker::Mode::RefuseConnect, 0x89); }, true,
     "server busy (0x89)"},
    {"UnknownHost", [](Stage& stage) { stage.options = TestOptions(Address(false, "broker.invalid", 1883)); }, false,
     "unknown host"},
    {"ClosedPort",
     [](Stage& stage) { stage.options = TestOptions(Address(false, "127.0.0.1", corvel_test::FreePort())); }, false,
     "connection refused"},
    {"ClosedPortOverTls",
     [](Stage& stage) { stage.options = TestOptions(Address(true, "127.0.0.1", corvel_test::FreePort())); }, false,
     "connection refused"},
    {"TlsToAPlainBroker",
     [](Stage& stage) {
       // A plain broker that the session will still speak TLS to.
       stage.Mosquitto({});
       stage.options.address.tls = true;
     },
     false, "the broker closed the connection"},
    {"UntrustedCertificate",
     [](Stage& stage) {
       stage.Mosquitto(WithTls());
       // A CA that did not sign the broker's certificate.
       stage.options.caFile = stage.broker->OtherCaFile();
     },
     false, "the broker's certificate is not trusted (certificate verify failed)"},
    {"HostNameMismatch",
     [](Stage& stage) {
       // The certificate is made for a name other than the host the session connects to.
       stage.Mosquitto(WithTls("wrong.example"));
       stage.options.caFile = stage.broker->CaFile();
     },
     false, "the broker's certificate is not trusted (host name mismatch)"},
    {"SilentBroker",
     [](Stage& stage) {
       stage.Fault(MqttFaultBroker::Mode::AcceptAndStaySilent);
       stage.options.connectTimeout = 100ms;
     },
     false, "no answer to CONNECT within 0.1 s"},
};

// Parameterised on RefusalCase; shares the recorder and MakeSession of BrokerSessionTest.
class BrokerSessionRefusalTest : public BrokerSessionTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(BrokerSessionRefusalTest, LogsTheReasonOnceAcrossRetries) {
  SKIP_WITHOUT_MOSQUITTO();
  const RefusalCase& refusal = GetParam();
  Stage stage;
  refusal.setUp(stage);
  // setUp's ASSERTs end only the lambda, so stop here if a broker did not start.
  if (HasFatalFailure()) return;
  const std::string url = UrlOf(stage.options.address);
  // Two forms: the broker answered and refused, or no MQTT answer came at all.
  const std::string line = refusal.refused ? "MQTT: " + url + " refused the connection: " + refusal.reason
                                           : "MQTT: cannot reach " + url + ": " + refusal.reason;
  auto session = MakeSession(stage.options);
  session->Start();
  ASSERT_TRUE(recorder.WaitForLine(line)) << ::testing::PrintToString(recorder.Snapshot().lines);
  if (stage.tries) {
    // The fourth try began: three ended as the first did.
    const auto deadline = Clock::now() + kPatience;
    while (stage.tries() < 4 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_GE(stage.tries(), 4u);
  } else {
    // Nothing counts the tries here: time for several of them (at 10 to
    // 40 ms); the line must stay single however many there were.
    std::this_thread::sleep_for(200ms);
  }
  // The reason stays in Status while the retries go on, and nothing may be submitted: room is 0.
  EXPECT_EQ(session->Status().reason, refusal.reason);
  EXPECT_NE(session->Status().state, SessionState::Connected);
  EXPECT_EQ(session->Room(), 0u);
  session->Stop(10s);
  const Seen seen = recorder.Snapshot();
  // Exactly one line in all, across every retry and the Stop.
  EXPECT_EQ(seen.lines, std::vector<std::string>{line});
  EXPECT_TRUE(seen.connected.empty());
  EXPECT_EQ(session->Status().state, SessionState::Stopped);
}

// Test names come from the case names.
INSTANTIATE_TEST_SUITE_P(Refusals, BrokerSessionRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BrokerSessionTest, FallsBackToMqtt311AndKeepsItForTheRun) {
  SKIP_WITHOUT_MOSQUITTO();
  MosquittoBroker broker;
  ASSERT_TRUE(broker.Start()) << broker.Error();
  MqttFaultBroker fault(MqttFaultBroker::Mode::RefuseMqtt5, broker.Port());
  ASSERT_NE(fault.Port(), 0) << fault.Error();
  MqttSubscriber subscriber(MqttSubscriber::For(broker));
  ASSERT_TRUE(subscriber.Subscribe({"data/#"})) << subscriber.Error();

  auto session = MakeSession(OptionsFor(fault));
  session->Start();
  ASSERT_TRUE(WaitConnected(1));
  // Expected log: one fallback line, then the connected line naming 3.1.1.
  const std::string fallback = "MQTT: " + fault.Url() + " does not speak MQTT 5; MQTT 3.1.1 is used";
  const std::string connected = "MQTT: connected to " + fault.Url() + " (MQTT 3.1.1)";
  EXPECT_EQ(recorder.Snapshot().lines, (std::vector<std::string>{fallback, connected}));
  // Status gives the protocol level: 4 for 3.1.1 and 5 for MQTT 5.
  EXPECT_EQ(session->Status().protocolVersion, 4);
  session->Submit(1, {Message(1, "data/a", "one", true), Message(2, "data/b", "two")});
  ASSERT_TRUE(recorder.WaitFor([](const Seen& seen) { return seen.acknowledged.size() == 2; }));
  ASSERT_TRUE(subscriber.WaitForMessage("data/b", "two"));
  EXPECT_TRUE(subscriber.ReceivedOn("data/a").at(0).retain);
  EXPECT_EQ(subscriber.ReceivedOn("data/a").at(0).contentType, "");  // no properties in 3.1.1

  // The next connection asks in 3.1.1 at once.
  fault.CutConnections();
  ASSERT_TRUE(WaitConnected(2));
  // CONNECTs counted by protocol level: one MQTT 5 try in all and two in 3.1.1, so after the cut
  // the session did not try 5 again.
  EXPECT_EQ(fault.Connects(5), 1u);
  EXPECT_EQ(fault.Connects(4), 2u);
  const Seen seen = recorder.Snapshot();
  EXPECT_EQ(seen.LinesWith(fallback), 1u);
  EXPECT_EQ(seen.LinesWith(connected), 2u);
}

TEST_F(BrokerSessionTest, TellsAPublishTheBrokerRefusesAndStaysConnected) {
  SKIP_WITHOUT_MOSQUITTO();
  MosquittoOptions brokerOptions = WithUsers();
  // The ACL lets the user write only under allowed/ and to the status topic, so denied/b reaches
  // the broker and is refused there.
  brokerOptions.acl = "user alice\ntopic readwrite allowed/#\ntopic readwrite " + kStatusTopic;
  MosquittoBroker broker(brokerOptions);
  ASSERT_TRUE(broker.Start()) << broker.Error();
  BrokerOptions options = OptionsFor(broker);
  options.user = "alice";
  options.password = "secret";
  auto session = MakeSession(options);
  session->Start();
  ASSERT_TRUE(WaitConnected(1));
  // 'bad/+/topic' holds a wildcard, which a topic name may not contain.
  session->Submit(1, {Message(1, "allowed/a", "a"), Message(2, "denied/b", "b"), Message(3, "bad/+/topic", "c"),
                      Message(4, "allowed/d", "d")});
  ASSERT_TRUE(recorder.WaitFor([](const Seen& seen) { return seen.acknowledged.size() + seen.refused.size() == 4; }));
  const Seen seen = recorder.Snapshot();
  // Tokens 1 and 4, on either side of the refusals, are still acknowledged.
  EXPECT_EQ(seen.acknowledged, (std::vector<int64_t>{1, 4}));
  // Token 3 is refused locally before the broker's answer for token 2 arrives, so the refused list
  // is not in token order.
  ASSERT_EQ(seen.refused.size(), 2u);
  // A topic no broker would take does not leave: refused at once.
  EXPECT_EQ(seen.refused[0].token, 3);
  EXPECT_EQ(seen.refused[0].reason, 0x90);
  EXPECT_EQ(seen.refused[0].text, "topic name invalid (0x90)");
  // mosquitto's PUBACK for a topic its ACL denies.
  EXPECT_EQ(seen.refused[1].token, 2);
  EXPECT_EQ(seen.refused[1].reason, 0x87);
  EXPECT_EQ(seen.refused[1].text, "not authorised");
  // Refusals do not end the connection: in flight falls back to 0 and room to 100.
  EXPECT_TRUE(seen.lost.empty());
  const SessionStatus status = session->Status();
  EXPECT_EQ(status.state, SessionState::Connected);
  EXPECT_EQ(status.acknowledged, 2u);
  EXPECT_EQ(status.inFlight, 0u);
  EXPECT_EQ(session->Room(), 100u);
}

// A broker's answer to a publish by its reason code: below 0x80 the message
// was taken (0x10: no one subscribes to its topic yet), from 0x80 on it was
// not, and is told refused with the reason's name and the broker's own words.
struct PubackCase {
  const char* name;
  uint8_t code;
  std::string refusal;  // the refusal's text; empty: an acknowledgement
};

void PrintTo(const PubackCase& answer, std::ostream* out) { *out << answer.name; }

const std::string kBrokerWords = MqttFaultBroker::kPubackReasonString;
// Texts name the reason with its hex code, except for 0x87, which reads only 'not authorised',
// like the connection refusal.
const PubackCase kPubackAnswers[] = {
    {"Success", 0x00, ""},
    {"NoMatchingSubscribers", 0x10, ""},
    {"UnspecifiedError", 0x80, "unspecified error (0x80): " + kBrokerWords},
    {"ImplementationSpecificError", 0x83, "implementation specific error (0x83): " + kBrokerWords},
    {"NotAuthorised", 0x87, "not authorised: " + kBrokerWords},
    {"QuotaExceeded", 0x97, "quota exceeded (0x97): " + kBrokerWords},
    {"PayloadFormatInvalid", 0x99, "payload format invalid (0x99): " + kBrokerWords},
};

class BrokerSessionPubackTest : public BrokerSessionTest, public ::testing::WithParamInterface<PubackCase> {};

TEST_P(BrokerSessionPubackTest, TellsEachMessageAcknowledgedOrRefusedByTheReasonCode) {
  const PubackCase& answer = GetParam();
  MqttFaultBroker fault(MqttFaultBroker::Mode::AnswerPublishes, 0, answer.code);
  ASSERT_NE(fault.Port(), 0) << fault.Error();
  auto session = MakeSession(OptionsFor(fault));
  session->Start();
  ASSERT_TRUE(WaitConnected(1));
  session->Submit(1, {Message(1, "data/a", "a"), Message(2, "data/b", "b")});
  ASSERT_TRUE(recorder.WaitFor([](const Seen& seen) { return seen.acknowledged.size() + seen.refused.size() == 2; }));

  const Seen seen = recorder.Snapshot();
  const bool refused = !answer.refusal.empty();
  // Both tokens are acknowledged or both are refused. The failure message shows the code in hex,
  // for example 0x97.
  EXPECT_EQ(seen.acknowledged, refused ? std::vector<int64_t>{} : (std::vector<int64_t>{1, 2}))
      << "told acknowledged on a PUBACK of reason " << std::hex << std::showbase << int{answer.code};
  ASSERT_EQ(seen.refused.size(), refused ? 2u : 0u)
      << "told refused on a PUBACK of reason " << std::hex << std::showbase << int{answer.code};
  for (size_t i = 0; i < seen.refused.size(); ++i) {
    EXPECT_EQ(seen.refused[i].token, static_cast<int64_t>(i + 1));
    EXPECT_EQ(seen.refused[i].reason, answer.code);
    EXPECT_EQ(seen.refused[i].text, answer.refusal);
  }
  // A refusal is the message's answer, not the connection's end.
  EXPECT_TRUE(seen.lost.empty());
  const SessionStatus status = session->Status();
  EXPECT_EQ(status.state, SessionState::Connected);
  // acknowledged counts only acknowledgements, never refusals.
  EXPECT_EQ(status.acknowledged, refused ? 0u : 2u);
  EXPECT_EQ(status.inFlight, 0u);
  EXPECT_EQ(session->Room(), 100u);
}

INSTANTIATE_TEST_SUITE_P(PubackReasons, BrokerSessionPubackTest, ::testing::ValuesIn(kPubackAnswers),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BrokerSessionTest, ReconnectsWhenTheBrokerComesBackAndDropsTheOldConnectionsMessages) {
  SKIP_WITHOUT_MOSQUITTO();
  MosquittoBroker broker;
  ASSERT_TRUE(broker.Start()) << broker.Error();
  MqttSubscriber subscriber(MqttSubscriber::For(broker));
  ASSERT_TRUE(subscriber.Subscribe({"data/#", kStatusTopic})) << subscriber.Error();
  auto session = MakeSession(OptionsFor(broker));
  session->Start();
  ASSERT_TRUE(WaitConnected(1));
  session->Submit(1, {Message(1, "data/x", "before")});
  ASSERT_TRUE(recorder.WaitFor([](const Seen& seen) { return seen.acknowledged.size() == 1; }));

  broker.Stop();
  // The stopped broker ends the connection: lost reports connection 1, and room falls to 0.
  ASSERT_TRUE(recorder.WaitFor([](const Seen& seen) { return seen.lost.size() == 1; }));
  EXPECT_EQ(recorder.Snapshot().lost, std::vector<uint64_t>{1});
  EXPECT_EQ(session->Room(), 0u);
  // Submitted while disconnected, token 2 is never acknowledged, as the final list {1, 4} shows.
  session->Submit(1, {Message(2, "data/x", "while away")});
  const std::string unreachable = "MQTT: cannot reach " + broker.Url() + ": connection refused";
  ASSERT_TRUE(recorder.WaitForLine(unreachable));
  EXPECT_EQ(session->Status().reason, "connection refused");

  ASSERT_TRUE(broker.Start()) << broker.Error();
  ASSERT_TRUE(WaitConnected(2));
  // Waits for the subscriber's second subscription too, so it cannot miss the next message.
  ASSERT_TRUE(subscriber.WaitSubscribed(2));
  EXPECT_EQ(recorder.Snapshot().connected, (std::vector<uint64_t>{1, 2}));
  // Meant for connection 1 while connection 2 is current: dropped, not sent.
  session->Submit(1, {Message(3, "data/x", "for the old connection")});
  session->Submit(2, {Message(4, "data/x", "after")});
  ASSERT_TRUE(recorder.WaitFor([](const Seen& seen) { return seen.acknowledged.size() == 2; }));
  ASSERT_TRUE(subscriber.WaitForMessage("data/x", "after"));

  const Seen seen = recorder.Snapshot();
  // In order: the one of the old connection would have come before.
  EXPECT_EQ(seen.acknowledged, (std::vector<int64_t>{1, 4}));
  // Four lines: connected, lost with its wait, a single unreachable line however many tries
  // failed, then connected again.
  ASSERT_EQ(seen.lines.size(), 4u) << ::testing::PrintToString(seen.lines);
  EXPECT_EQ(seen.lines[0], "MQTT: connected to " + broker.Url() + " (MQTT 5)");
  // The Operational of the first connection was acknowledged: the first
  // retry comes soon again.
  EXPECT_EQ(seen.lines[1].rfind("MQTT: connection to " + broker.Url() + " lost: ", 0), 0u) << seen.lines[1];
  // 10 ms is printed as 0.01 s.
  EXPECT_NE(seen.lines[1].find("; next try in 0.01 s"), std::string::npos) << seen.lines[1];
  EXPECT_EQ(seen.lines[2], unreachable);
  EXPECT_EQ(seen.lines[3], seen.lines[0]);
  // The dropped message never reached the broker.
  for (const auto& m : subscriber.ReceivedOn("data/x")) EXPECT_NE(m.payload, "for the old connection");
  EXPECT_EQ(session->Status().acknowledged, 2u);
}

TEST_F(BrokerSessionTest, TheWillTellsErrorWhenTheConnectionIsCut) {
  SKIP_WITHOUT_MOSQUITTO();
  MosquittoBroker broker;
  ASSERT_TRUE(broker.Start()) << broker.Error();
  MqttFaultBroker fault(MqttFaultBroker::Mode::Forward, broker.Port());
  ASSERT_NE(fault.Port(), 0) << fault.Error();
  MqttSubscriber subscriber(MqttSubscriber::For(broker));
  ASSERT_TRUE(subscriber.Subscribe({kStatusTopic})) << subscriber.Error();
  auto session = MakeSession(OptionsFor(fault));
  session->Start();
  ASSERT_TRUE(WaitConnected(1));
  ASSERT_TRUE(subscriber.WaitForMessage(kStatusTopic, StatusText(PubSubState::Operational)));

  // Cleared, so that the Operational awaited next is the one sent after reconnecting.
  subscriber.Clear();
  fault.CutConnections();
  // The broker publishes the session's will on a cut connection: Error, retained.
  ASSERT_TRUE(subscriber.WaitForMessage(kStatusTopic, StatusText(PubSubState::Error)));
  EXPECT_TRUE(subscriber.ReceivedOn(kStatusTopic).at(0).retain);
  ASSERT_TRUE(WaitConnected(2));
  ASSERT_TRUE(subscriber.WaitForMessage(kStatusTopic, StatusText(PubSubState::Operational)));
  const Seen seen = recorder.Snapshot();
  EXPECT_EQ(seen.lost, std::vector<uint64_t>{1});
  // Exactly one lost line naming the reset, whatever the wait.
  EXPECT_EQ(seen.LinesWith("MQTT: connection to " + fault.Url() + " lost: connection reset by peer; next try in "), 1u)
      << ::testing::PrintToString(seen.lines);
}

TEST_F(BrokerSessionTest, StopSendsDisabledAndEndsCleanlyAfterTheAcknowledgements) {
  SKIP_WITHOUT_MOSQUITTO();
  MosquittoBroker broker;
  ASSERT_TRUE(broker.Start()) << broker.Error();
  MqttSubscriber subscriber(MqttSubscriber::For(broker));
  ASSERT_TRUE(subscriber.Subscribe({kStatusTopic})) << subscriber.Error();
  BrokerOptions options = OptionsFor(broker);
  // A distinct client id, so that the broker's log line can be matched.
  options.clientId = "corvel-stopping";
  auto session = MakeSession(options);
  session->Start();
  ASSERT_TRUE(WaitConnected(1));
  std::vector<Outgoing> messages;
  for (int i = 1; i <= 50; ++i) messages.push_back(Message(i, "data/" + std::to_string(i), "x"));
  session->Submit(1, messages);
  // Called right after Submit, Stop must wait for all 50 acknowledgements before it disconnects.
  session->Stop(60s);

  // Stop waited for every acknowledgement.
  Seen seen = recorder.Snapshot();
  EXPECT_EQ(seen.acknowledged.size(), 50u);
  // Stop also reports the connection as lost.
  EXPECT_EQ(seen.lost, std::vector<uint64_t>{1});
  EXPECT_EQ(session->Status().state, SessionState::Stopped);
  EXPECT_EQ(session->Room(), 0u);
  ASSERT_TRUE(subscriber.WaitForMessage(kStatusTopic, StatusText(PubSubState::Disabled)));
  // A clean end: the broker dropped the will.
  ASSERT_TRUE(broker.WaitForLog("Received DISCONNECT from corvel-stopping"));
  // A clean DISCONNECT makes the broker drop the will, so no Error status appears.
  EXPECT_FALSE(HasStatus(subscriber.Received(), PubSubState::Error));
  EXPECT_EQ(subscriber.ReceivedOn(kStatusTopic).back().payload, StatusText(PubSubState::Disabled));
  EXPECT_TRUE(subscriber.ReceivedOn(kStatusTopic).back().retain);
  // After Stop, a submitted message is not acknowledged.
  session->Submit(1, {Message(51, "data/late", "late")});
  EXPECT_EQ(recorder.Snapshot().acknowledged.size(), 50u);
}

// The client library numbers the messages of a connection with 16 bits and
// starts again after 65,535: the numbers of the status messages come back as
// the numbers of data messages, whose acknowledgements must still be told.
TEST_F(BrokerSessionTest, EveryMessageIsToldAcknowledgedAfterTheMessageNumbersStartAgain) {
  SKIP_WITHOUT_MOSQUITTO();
  MosquittoBroker broker;
  ASSERT_TRUE(broker.Start()) << broker.Error();
  BrokerOptions options = OptionsFor(broker);
  // Allows up to 1000 in flight at once.
  options.maxInFlight = 1000;
  auto session = MakeSession(options);
  session->Start();
  ASSERT_TRUE(WaitConnected(1));

  // 66,000 is more than 65,535, so the message numbers start again at least once.
  constexpr int64_t kCount = 66000;
  int64_t handed = 0;
  while (handed < kCount) {
    // Before each batch, keeps fewer than 1000 messages unacknowledged, then sends no more than
    // Room() allows.
    ASSERT_TRUE(recorder.WaitFor(
        [&](const Seen& seen) { return handed - static_cast<int64_t>(seen.acknowledged.size()) < 1000; }, 60s))
        << "acknowledged " << recorder.Snapshot().acknowledged.size() << " of " << handed;
    const size_t room = session->Room();
    std::vector<Outgoing> messages;
    // Tokens run from 1 to 66,000 in order, and each payload is its own token.
    for (size_t i = 0; i < room && handed < kCount; ++i) {
      ++handed;
      messages.push_back(Message(handed, "data/wrap", std::to_string(handed)));
    }
    session->Submit(1, std::move(messages));
  }
  // Every one of the 66,000 tokens must be told acknowledged, with no refusals.
  ASSERT_TRUE(recorder.WaitFor([&](const Seen& seen) { return seen.acknowledged.size() == kCount; }, 60s))
      << "acknowledged " << recorder.Snapshot().acknowledged.size() << " of " << kCount;
  EXPECT_TRUE(recorder.Snapshot().refused.empty());
  EXPECT_EQ(session->Status().inFlight, 0u);
  session->Stop(60s);
}

TEST_F(BrokerSessionTest, BacksOffWhileEveryPublishEndsTheConnection) {
  SKIP_WITHOUT_MOSQUITTO();
  MosquittoBroker broker;
  ASSERT_TRUE(broker.Start()) << broker.Error();
  MqttFaultBroker fault(MqttFaultBroker::Mode::CloseAtEveryPublish, broker.Port());
  ASSERT_NE(fault.Port(), 0) << fault.Error();
  BrokerOptions options = OptionsFor(fault);
  options.firstRetry = 10ms;
  options.lastRetry = 80ms;
  auto session = MakeSession(options);
  std::vector<size_t> roomWhenLost;  // the session's thread only, until it ends
  recorder.onConnected = [&](uint64_t connection) {
    // One message per connection, tagged with that connection's number, submitted from the
    // session's thread inside the connected event.
    session->Submit(connection, {Message(static_cast<int64_t>(connection), "data/x", "x")});
  };
  // Room must already be 0 when lost fires.
  recorder.onLost = [&](uint64_t) { roomWhenLost.push_back(session->Room()); };
  session->Start();
  ASSERT_TRUE(recorder.WaitFor([](const Seen& seen) { return seen.lost.size() >= 6; }));
  session->Stop(10s);

  const Seen seen = recorder.Snapshot();
  std::vector<std::string> waits;
  for (const auto& line : seen.lines) {
    const auto at = line.find("; next try in ");
    // 14 is the length of '; next try in ', which leaves text such as '0.02 s'.
    if (at != std::string::npos) waits.push_back(line.substr(at + 14));
  }
  ASSERT_GE(waits.size(), 6u);
  // With nothing acknowledged the wait doubles from 10 ms and stops growing at lastRetry: 10, 20,
  // 40, 80, then 80 ms.
  EXPECT_EQ(std::vector<std::string>(waits.begin(), waits.begin() + 6),
            (std::vector<std::string>{"0.01 s", "0.02 s", "0.04 s", "0.08 s", "0.08 s", "0.08 s"}));
  EXPECT_TRUE(seen.acknowledged.empty());
  EXPECT_EQ(session->Status().acknowledged, 0u);
  // Connections are numbered 1, 2, 3 and so on, with no gap.
  for (size_t i = 0; i < seen.connected.size(); ++i) EXPECT_EQ(seen.connected[i], i + 1);
  EXPECT_EQ(roomWhenLost, std::vector<size_t>(roomWhenLost.size(), 0u));
  EXPECT_GE(fault.Cuts(), 6u);
}

// A broker away for a while lets the wait between tries grow to the last
// retry; once it answers again the wait starts over at the first retry, so a
// short cut later is not waited out for the longest time.
TEST_F(BrokerSessionTest, TheBackOffStartsOverAtTheFirstRetryOnceTheBrokerAnswers) {
  SKIP_WITHOUT_MOSQUITTO();
  MosquittoBroker broker;
  ASSERT_TRUE(broker.Start()) << broker.Error();
  MqttFaultBroker fault(MqttFaultBroker::Mode::Forward, broker.Port());
  ASSERT_NE(fault.Port(), 0) << fault.Error();
  BrokerOptions options = OptionsFor(fault);
  options.firstRetry = 10ms;
  options.lastRetry = 80ms;
  auto session = MakeSession(options);
  session->Start();
  ASSERT_TRUE(WaitConnected(1));

  // The stand-in takes each try and closes it while its broker is away: the
  // fourth try began, so three ended and the wait is the last retry's.
  broker.Stop();
  ASSERT_TRUE(recorder.WaitFor([](const Seen& seen) { return seen.lost.size() == 1; }));
  const size_t accepted = fault.Accepted();
  ASSERT_TRUE(fault.WaitForAccepted(accepted + 4));
  ASSERT_TRUE(broker.Start()) << broker.Error();
  ASSERT_TRUE(WaitConnected(2));
  // Confirms that connection 2 carries publishes before it is cut.
  session->Submit(2, {Message(1, "data/x", "answered")});
  ASSERT_TRUE(recorder.WaitFor([](const Seen& seen) { return seen.acknowledged.size() == 1; }));

  fault.CutConnections();
  // Only the two lost lines carry a wait; the growing waits while the broker was away are not
  // logged as such.
  ASSERT_TRUE(recorder.WaitFor([](const Seen& seen) { return seen.LinesWith("; next try in ") == 2; }));
  const Seen seen = recorder.Snapshot();
  std::vector<std::string> waits;
  for (const auto& line : seen.lines) {
    const auto at = line.find("; next try in ");
    if (at != std::string::npos) waits.push_back(line.substr(at + 14));
  }
  // Both waits are 0.01 s, because each followed a connection the broker had answered.
  EXPECT_EQ(waits, (std::vector<std::string>{"0.01 s", "0.01 s"})) << ::testing::PrintToString(seen.lines);
  session->Stop(10s);
}

TEST_F(BrokerSessionTest, StopEndsPromptlyWhileConnectingOrWaiting) {
  MqttFaultBroker silent(MqttFaultBroker::Mode::AcceptAndStaySilent);
  ASSERT_NE(silent.Port(), 0) << silent.Error();
  BrokerOptions connecting = OptionsFor(silent);
  // Ten-minute connect timeout and ten-minute retries: Stop must cut them short instead of waiting
  // them out.
  connecting.connectTimeout = std::chrono::minutes(10);
  // Nothing listens on this port, so the first try fails and the session moves on to Waiting.
  BrokerOptions waiting = TestOptions(Address(false, "127.0.0.1", corvel_test::FreePort()));
  waiting.firstRetry = waiting.lastRetry = std::chrono::minutes(10);

  struct Case {
    const char* name;
    BrokerOptions options;
    SessionState state;
  };
  for (const Case& stopped :
       {Case{"connecting", connecting, SessionState::Connecting}, Case{"waiting", waiting, SessionState::Waiting}}) {
    SCOPED_TRACE(stopped.name);
    // The recorder is shared by both cases, so new lines are counted from this mark.
    const size_t linesBefore = recorder.Snapshot().lines.size();
    auto session = MakeSession(stopped.options);
    session->Start();
    if (stopped.state == SessionState::Connecting) {
      ASSERT_TRUE(silent.WaitForAccepted(1));
    } else {
      // Waiting: the failed first try has been logged.
      ASSERT_TRUE(recorder.WaitFor([&](const Seen& seen) { return seen.lines.size() > linesBefore; }));
    }
    EXPECT_EQ(session->Status().state, stopped.state);
    const auto began = Clock::now();
    session->Stop(60s);
    // Far below the time-out or the retry it was in.
    EXPECT_LT(Clock::now() - began, 30s);
    EXPECT_EQ(session->Status().state, SessionState::Stopped);
  }
  // Neither case ever connected, so there are no connected or lost events.
  EXPECT_TRUE(recorder.Snapshot().connected.empty());
  EXPECT_TRUE(recorder.Snapshot().lost.empty());
}

}  // namespace
}  // namespace pubsub
