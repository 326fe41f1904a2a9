#pragma once

// An MQTT client of the tests (libmosquitto, on a loop thread of its own):
// it subscribes to topic filters with QoS 1 and records every message it
// receives, with its retain flag, its MQTT 5 properties and when it came.
// After a lost connection (a broker stopped and started again) it connects
// and subscribes again by itself.
//
//   corvel_test::MqttSubscriber subscriber(corvel_test::MqttSubscriber::For(broker));
//   ASSERT_TRUE(subscriber.Subscribe({"opcua/json/#"})) << subscriber.Error();
//   EXPECT_TRUE(subscriber.WaitFor([](const auto& messages) { return messages.size() == 3; }));
//
// MQTT 5 by default, subscribed with "retain as published", so that a
// message's retain flag is the publisher's also when it arrives live (the
// broker sends retained messages that were there before the subscription
// with the flag set in any case).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct mosquitto;
struct mosquitto_message;
typedef struct mqtt5__property mosquitto_property;

namespace corvel_test {

class MosquittoBroker;

struct ReceivedMessage {
  std::string topic;
  std::string payload;
  bool retain = false;
  int qos = 0;
  std::chrono::steady_clock::time_point arrived;
  std::string contentType;                                          // MQTT 5
  std::vector<std::pair<std::string, std::string>> userProperties;  // MQTT 5
  // The value of a user property ("" when it is absent).
  std::string UserProperty(const std::string& name) const;
};

struct SubscriberOptions {
  std::string host = "127.0.0.1";
  int port = 0;
  bool tls = false;
  std::string caFile;
  std::string certificateFile;  // with keyFile, for a broker that asks for one
  std::string keyFile;
  std::string user;
  std::string password;
  std::string clientId;  // empty: one of its own
  bool mqtt5 = true;
  bool retainAsPublished = true;  // MQTT 5 only
  // With a client id: the broker keeps the session (its subscriptions and
  // the QoS 1 messages for it) while the subscriber is away, across a
  // restart of a broker with persistence.
  bool persistentSession = false;
};

class MqttSubscriber {
 public:
  using Messages = std::vector<ReceivedMessage>;

  // The options that reach broker (with its CA file when it has TLS).
  static SubscriberOptions For(MosquittoBroker& broker);

  explicit MqttSubscriber(SubscriberOptions options);
  ~MqttSubscriber();
  MqttSubscriber(const MqttSubscriber&) = delete;
  MqttSubscriber& operator=(const MqttSubscriber&) = delete;

  // Connects, subscribes to filters and waits for the broker's SUBACK;
  // false with Error() when that does not happen in time.
  bool Subscribe(std::vector<std::string> filters, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Publishes one message with QoS 1 and waits for its PUBACK.
  bool Publish(const std::string& topic, const std::string& payload, bool retain,
               std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Disconnects cleanly and ends the thread.
  void Stop();

  Messages Received() const;
  // Those received on one topic, in their order.
  Messages ReceivedOn(const std::string& topic) const;
  // Waits until done(received so far) holds.
  bool WaitFor(const std::function<bool(const Messages&)>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // Waits until a message with this payload arrived on topic.
  bool WaitForMessage(const std::string& topic, const std::string& payload,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // Forgets what was received.
  void Clear();
  // How many times it connected (a reconnection after a loss counts).
  int Connections() const;
  // Waits until the broker confirmed the subscriptions of the connection
  // with this number (2: the first reconnection), so that it misses no
  // message published after.
  bool WaitSubscribed(int connection, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  std::string Error() const;

 private:
  void Run();
  void Fail(const std::string& error);
  static void OnConnect(mosquitto*, void* self, int rc, int flags, const mosquitto_property* properties);
  static void OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted,
                          const mosquitto_property* properties);
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* message, const mosquitto_property* properties);
  static void OnPublish(mosquitto*, void* self, int mid, int reason, const mosquitto_property* properties);

  const SubscriberOptions m_options;
  mosquitto* m_client = nullptr;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  bool m_started = false;  // the test's thread's own

  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  std::vector<std::string> m_filters;
  bool m_connected = false;
  int m_connections = 0;
  int m_subscribedConnection = 0;  // the connection whose SUBACK came
  std::vector<int> m_answered;     // mids of PUBACKs, and of SUBACKs negated
  Messages m_received;
  std::string m_error;
};

}  // namespace corvel_test
