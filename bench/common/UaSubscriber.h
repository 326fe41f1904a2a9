#pragma once

// A client subscribed to every item of a server (the OPC UA layer's test
// client, tests/opcua/client): one subscription, every item monitored,
// Publish requests kept in flight. The items' values are counters: it counts
// what arrives while counting, the changes lost (gaps in a counter) and the
// time from each change's source time to its arrival.

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "UaClient.h"
#include "opcua/StatusCodes.h"

namespace bench {

// What the client subscribes to: items 0 to items-1, by their ids.
struct SubscribedItems {
  int items = 5000;
  double interval = 10;  // requested publishing interval, ms
  uint32_t queue = 10;
  std::function<std::string(int)> itemId;
  opcua::test::ClientSecurity security;
};

using namespace opcua;

constexpr int kPublishAhead = 8;

class UaSubscriber {
 public:
  UaSubscriber(SubscribedItems items, uint16_t port)
      : m_options(std::move(items)), m_port(port), m_last(m_options.items, -1) {}

  bool Start(double& revisedInterval, std::string& error) {
    m_client.security = m_options.security;
    if (!m_client.ConnectTcp(m_port) || !m_client.OpenChannel()) {
      error = "cannot connect";
      return false;
    }
    if (StatusCode code = m_client.CreateAndActivate("bench"); code != 0) {
      error = "cannot open a session: " + status::Name(code);
      return false;
    }
    CreateSubscriptionRequest subscribe;
    subscribe.requestedPublishingInterval = m_options.interval;
    subscribe.requestedLifetimeCount = 3000;
    subscribe.requestedMaxKeepAliveCount = 100;
    CreateSubscriptionResponse subscribed;
    if (StatusCode code = m_client.Call(subscribe, subscribed); code != 0) {
      error = "CreateSubscription failed: " + status::Name(code) + " (" + status::Name(m_client.LastError()) + ")";
      return false;
    }
    revisedInterval = subscribed.revisedPublishingInterval;
    for (int first = 0; first < m_options.items; first += 1000) {
      CreateMonitoredItemsRequest monitor;
      monitor.subscriptionId = subscribed.subscriptionId;
      monitor.timestampsToReturn = TimestampsToReturn::Both;
      for (int i = first; i < std::min(m_options.items, first + 1000); ++i) {
        MonitoredItemCreateRequest m;
        m.itemToMonitor.nodeId = NodeId::String(1, m_options.itemId(i));
        m.requestedParameters.clientHandle = static_cast<uint32_t>(i);
        m.requestedParameters.samplingInterval = 0;
        m.requestedParameters.queueSize = m_options.queue;
        monitor.itemsToCreate.push_back(m);
      }
      CreateMonitoredItemsResponse monitored;
      if (m_client.Call(monitor, monitored, 60000) != 0) {
        error = "CreateMonitoredItems failed";
        return false;
      }
      for (auto& r : monitored.results) {
        if (r.statusCode != 0) {
          error = "monitored item refused: " + status::Name(r.statusCode);
          return false;
        }
      }
    }
    m_thread = std::thread([this] { Run(); });
    return true;
  }

  void BeginCounting() { m_counting = true; }
  void EndCounting() { m_counting = false; }
  void Stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    m_client.Disconnect();
  }

  std::vector<float> latencies;
  int64_t received = 0;
  int64_t lost = 0;

 private:
  void Run() {
    std::vector<SubscriptionAcknowledgement> acks;
    for (int i = 0; i < kPublishAhead; ++i) {
      PublishRequest publish;
      m_client.Send(publish, 60000);
    }
    while (!m_stop) {
      uint32_t requestId = 0;
      std::string message;
      if (!m_client.ReceiveAny(requestId, message, 200)) continue;
      PublishResponse response;
      if (test::UaClient::DecodeResponse(message, response) != 0) continue;
      DateTime now = Now();
      for (const ExtensionObject& x : response.notificationMessage.notificationData) {
        DataChangeNotification change;
        if (!DecodeExtension(x, change)) continue;
        for (const MonitoredItemNotification& n : change.monitoredItems) {
          int64_t value = ScalarInt(n.value.value.scalar);
          int64_t& last = m_last[n.clientHandle % m_last.size()];
          if (m_counting) {
            ++received;
            latencies.push_back(static_cast<float>(static_cast<double>(now - n.value.sourceTimestamp) / 10000.0));
            if (last >= 0 && value > last + 1) lost += value - last - 1;
          }
          last = value;
        }
      }
      PublishRequest publish;
      if (!response.notificationMessage.notificationData.empty()) {
        publish.subscriptionAcknowledgements.push_back(
            {response.subscriptionId, response.notificationMessage.sequenceNumber});
      }
      m_client.Send(publish, 60000);
    }
  }

  const SubscribedItems m_options;
  uint16_t m_port;
  test::UaClient m_client;
  std::vector<int64_t> m_last;
  std::atomic<bool> m_counting{false};
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

}  // namespace bench
