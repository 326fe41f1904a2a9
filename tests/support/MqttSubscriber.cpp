#include "MqttSubscriber.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <cstdlib>

#include "MosquittoBroker.h"

namespace corvel_test {

namespace {

using Clock = std::chrono::steady_clock;

// The loop's longest wait: how soon it sees its stop flag when no wake-up
// came (libmosquitto's loop only wakes for its own socket pair).
constexpr int kLoopMs = 100;
// The pause before the next try when the broker cannot be reached.
constexpr std::chrono::milliseconds kRetry{20};

void InitialiseLibrary() {
  struct Library {
    Library() { mosquitto_lib_init(); }
    ~Library() { mosquitto_lib_cleanup(); }
  };
  static Library library;
}

std::string ReadString(const mosquitto_property* properties, int identifier) {
  char* value = nullptr;
  if (properties == nullptr || !mosquitto_property_read_string(properties, identifier, &value, false)) return "";
  std::string text = value != nullptr ? value : "";
  std::free(value);
  return text;
}

}  // namespace

std::string ReceivedMessage::UserProperty(const std::string& name) const {
  for (const auto& [key, value] : userProperties)
    if (key == name) return value;
  return "";
}

SubscriberOptions MqttSubscriber::For(MosquittoBroker& broker) {
  SubscriberOptions options;
  options.host = broker.Host();
  options.port = broker.Port();
  options.tls = broker.Url().rfind("mqtts:", 0) == 0;
  if (options.tls) options.caFile = broker.CaFile();
  return options;
}

MqttSubscriber::MqttSubscriber(SubscriberOptions options) : m_options(std::move(options)) { InitialiseLibrary(); }

MqttSubscriber::~MqttSubscriber() { Stop(); }

void MqttSubscriber::Fail(const std::string& error) {
  std::lock_guard lock(m_mutex);
  m_error = error;
  m_changed.notify_all();
}

std::string MqttSubscriber::Error() const {
  std::lock_guard lock(m_mutex);
  return m_error;
}

int MqttSubscriber::Connections() const {
  std::lock_guard lock(m_mutex);
  return m_connections;
}

bool MqttSubscriber::WaitSubscribed(int connection, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, timeout, [&] { return m_subscribedConnection >= connection; });
}

// libmosquitto is never called with m_mutex held: its callbacks take
// m_mutex under libmosquitto's own lock.
bool MqttSubscriber::Subscribe(std::vector<std::string> filters, std::chrono::milliseconds timeout) {
  const int options = m_options.mqtt5 && m_options.retainAsPublished ? MQTT_SUB_OPT_RETAIN_AS_PUBLISHED : 0;
  if (!m_started) {
    // A persistent session needs a name of its own to be found again by.
    const bool clean = !(m_options.persistentSession && !m_options.clientId.empty());
    m_client = mosquitto_new(m_options.clientId.empty() ? nullptr : m_options.clientId.c_str(), clean, this);
    if (m_client == nullptr) {
      Fail("mosquitto_new failed");
      return false;
    }
    mosquitto_int_option(m_client, MOSQ_OPT_PROTOCOL_VERSION, m_options.mqtt5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    // Calls from the test's thread only queue; the loop thread writes.
    mosquitto_threaded_set(m_client, true);
    mosquitto_connect_v5_callback_set(m_client, &MqttSubscriber::OnConnect);
    mosquitto_subscribe_v5_callback_set(m_client, &MqttSubscriber::OnSubscribe);
    mosquitto_message_v5_callback_set(m_client, &MqttSubscriber::OnMessage);
    mosquitto_publish_v5_callback_set(m_client, &MqttSubscriber::OnPublish);
    if (!m_options.user.empty())
      mosquitto_username_pw_set(m_client, m_options.user.c_str(),
                                m_options.password.empty() ? nullptr : m_options.password.c_str());
    if (m_options.tls &&
        mosquitto_tls_set(m_client, m_options.caFile.c_str(), nullptr,
                          m_options.certificateFile.empty() ? nullptr : m_options.certificateFile.c_str(),
                          m_options.keyFile.empty() ? nullptr : m_options.keyFile.c_str(),
                          nullptr) != MOSQ_ERR_SUCCESS) {
      Fail("the TLS files cannot be read");
      return false;
    }
    {
      std::lock_guard lock(m_mutex);
      m_filters = std::move(filters);
    }
    m_started = true;
    m_thread = std::thread([this] { Run(); });
    std::unique_lock lock(m_mutex);
    const bool done = m_changed.wait_for(lock, timeout, [&] { return m_subscribedConnection > 0; });
    if (!done && m_error.empty()) m_error = "no SUBACK in time";
    return done;
  }
  // More filters on the running connection (the next ones take them all).
  int connection;
  {
    std::lock_guard lock(m_mutex);
    for (const auto& filter : filters) m_filters.push_back(filter);
    connection = m_subscribedConnection;
  }
  std::vector<char*> names;
  for (auto& filter : filters) names.push_back(filter.data());
  int mid = 0;
  if (mosquitto_subscribe_multiple(m_client, &mid, static_cast<int>(names.size()), names.data(), 1, options, nullptr) !=
      MOSQ_ERR_SUCCESS) {
    Fail("cannot subscribe");
    return false;
  }
  std::unique_lock lock(m_mutex);
  const bool done = m_changed.wait_for(lock, timeout, [&] {
    return m_subscribedConnection > connection ||
           std::find(m_answered.begin(), m_answered.end(), -mid) != m_answered.end();
  });
  if (!done && m_error.empty()) m_error = "no SUBACK in time";
  return done;
}

bool MqttSubscriber::Publish(const std::string& topic, const std::string& payload, bool retain,
                             std::chrono::milliseconds timeout) {
  if (!m_started) {
    Fail("Publish before Subscribe");
    return false;
  }
  int mid = 0;
  if (mosquitto_publish_v5(m_client, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, retain,
                           nullptr) != MOSQ_ERR_SUCCESS) {
    Fail("cannot publish on " + topic);
    return false;
  }
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, timeout,
                            [&] { return std::find(m_answered.begin(), m_answered.end(), mid) != m_answered.end(); });
}

void MqttSubscriber::Stop() {
  if (!m_thread.joinable()) {
    if (m_client != nullptr) mosquitto_destroy(m_client);
    m_client = nullptr;
    return;
  }
  m_stop = true;
  // Queues the DISCONNECT and wakes the loop through libmosquitto's pair.
  mosquitto_disconnect(m_client);
  m_changed.notify_all();
  m_thread.join();
  mosquitto_destroy(m_client);
  m_client = nullptr;
}

void MqttSubscriber::Run() {
  bool up = false;
  while (!m_stop) {
    if (!up) {
      mosquitto_property* properties = nullptr;
      // MQTT 5 keeps a session only as long as its expiry interval says.
      if (m_options.persistentSession && m_options.mqtt5)
        mosquitto_property_add_int32(&properties, MQTT_PROP_SESSION_EXPIRY_INTERVAL, 3600);
      const int rc =
          mosquitto_connect_bind_v5(m_client, m_options.host.c_str(), m_options.port, 60, nullptr, properties);
      mosquitto_property_free_all(&properties);
      if (rc != MOSQ_ERR_SUCCESS) {
        Fail(std::string("cannot connect: ") + mosquitto_strerror(rc));
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, kRetry, [this] { return m_stop.load(); });
        continue;
      }
      up = true;
    }
    if (mosquitto_loop(m_client, kLoopMs, 1) != MOSQ_ERR_SUCCESS) {
      up = false;
      std::unique_lock lock(m_mutex);
      m_connected = false;
      m_changed.wait_for(lock, kRetry, [this] { return m_stop.load(); });
    }
  }
  // The DISCONNECT Stop queued goes out.
  for (int round = 0; round < 10 && up && mosquitto_socket(m_client) >= 0; ++round) mosquitto_loop(m_client, 20, 1);
}

void MqttSubscriber::OnConnect(mosquitto* client, void* self, int rc, int, const mosquitto_property*) {
  auto* me = static_cast<MqttSubscriber*>(self);
  std::vector<std::string> filters;
  {
    std::lock_guard lock(me->m_mutex);
    if (rc != 0) {
      me->m_error = std::string("the broker refused the connection: ") + mosquitto_reason_string(rc);
      me->m_changed.notify_all();
      return;
    }
    me->m_connected = true;
    me->m_error.clear();
    ++me->m_connections;
    if (me->m_filters.empty()) me->m_subscribedConnection = me->m_connections;
    filters = me->m_filters;
    me->m_changed.notify_all();
  }
  std::vector<char*> names;
  for (auto& filter : filters) names.push_back(filter.data());
  const int options = me->m_options.mqtt5 && me->m_options.retainAsPublished ? MQTT_SUB_OPT_RETAIN_AS_PUBLISHED : 0;
  if (!names.empty() && mosquitto_subscribe_multiple(client, nullptr, static_cast<int>(names.size()), names.data(), 1,
                                                     options, nullptr) != MOSQ_ERR_SUCCESS)
    me->Fail("cannot subscribe");
}

void MqttSubscriber::OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted,
                                 const mosquitto_property*) {
  auto* me = static_cast<MqttSubscriber*>(self);
  std::lock_guard lock(me->m_mutex);
  for (int i = 0; i < count; ++i)
    if (granted[i] >= 0x80) me->m_error = "the broker refused a subscription: " + std::to_string(granted[i]);
  me->m_subscribedConnection = me->m_connections;
  // A SUBACK's mid, apart from those of PUBACKs.
  me->m_answered.push_back(-mid);
  me->m_changed.notify_all();
}

void MqttSubscriber::OnPublish(mosquitto*, void* self, int mid, int, const mosquitto_property*) {
  auto* me = static_cast<MqttSubscriber*>(self);
  std::lock_guard lock(me->m_mutex);
  me->m_answered.push_back(mid);
  me->m_changed.notify_all();
}

void MqttSubscriber::OnMessage(mosquitto*, void* self, const mosquitto_message* message,
                               const mosquitto_property* properties) {
  auto* me = static_cast<MqttSubscriber*>(self);
  ReceivedMessage received;
  received.topic = message->topic != nullptr ? message->topic : "";
  if (message->payload != nullptr && message->payloadlen > 0)
    received.payload.assign(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
  received.retain = message->retain;
  received.qos = message->qos;
  received.arrived = Clock::now();
  received.contentType = ReadString(properties, MQTT_PROP_CONTENT_TYPE);
  char* name = nullptr;
  char* value = nullptr;
  for (const mosquitto_property* p =
           mosquitto_property_read_string_pair(properties, MQTT_PROP_USER_PROPERTY, &name, &value, false);
       p != nullptr; p = mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &name, &value, true)) {
    received.userProperties.emplace_back(name != nullptr ? name : "", value != nullptr ? value : "");
    std::free(name);
    std::free(value);
    name = value = nullptr;
  }
  std::lock_guard lock(me->m_mutex);
  me->m_received.push_back(std::move(received));
  me->m_changed.notify_all();
}

MqttSubscriber::Messages MqttSubscriber::Received() const {
  std::lock_guard lock(m_mutex);
  return m_received;
}

MqttSubscriber::Messages MqttSubscriber::ReceivedOn(const std::string& topic) const {
  std::lock_guard lock(m_mutex);
  Messages on;
  for (const auto& message : m_received)
    if (message.topic == topic) on.push_back(message);
  return on;
}

bool MqttSubscriber::WaitFor(const std::function<bool(const Messages&)>& done,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, timeout, [&] { return done(m_received); });
}

bool MqttSubscriber::WaitForMessage(const std::string& topic, const std::string& payload,
                                    std::chrono::milliseconds timeout) const {
  return WaitFor(
      [&](const Messages& messages) {
        return std::any_of(messages.begin(), messages.end(),
                           [&](const ReceivedMessage& m) { return m.topic == topic && m.payload == payload; });
      },
      timeout);
}

void MqttSubscriber::Clear() {
  std::lock_guard lock(m_mutex);
  m_received.clear();
}

}  // namespace corvel_test
