#pragma once

// One subscription: its monitored items, its publishing cycle (keep-alive
// and lifetime counters, the late state) and the notification messages it
// keeps for Republish until they are acknowledged.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "opcua/AddressSpace.h"
#include "opcua/MonitoredItem.h"
#include "opcua/Structures.h"

namespace opcua {

class Subscription {
 public:
  using Clock = std::chrono::steady_clock;

  struct Settings {
    double publishingInterval = 100;  // ms
    uint32_t lifetimeCount = 30;
    uint32_t maxKeepAliveCount = 10;
    uint32_t maxNotifications = 0;  // per message; 0: no limit of the client's
    uint8_t priority = 0;
  };
  enum class Action { None, Publish, Expired };

  Subscription(uint32_t id, const Settings& settings, bool enabled, Clock::time_point now);
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  uint32_t Id() const { return m_id; }
  const Settings& GetSettings() const { return m_settings; }
  // The data change notifications every subscription of the process has
  // taken into messages for its clients.
  static uint64_t NotificationsSent();
  void Modify(const Settings& settings, Clock::time_point now);
  bool Enabled() const { return m_enabled; }
  void SetEnabled(bool enabled) { m_enabled = enabled; }

  // Monitored items (the caller attaches and detaches them from the address space).
  uint32_t NextMonitoredItemId() { return m_nextItemId++; }
  MonitoredItem* Add(std::unique_ptr<MonitoredItem> item);
  MonitoredItem* Find(uint32_t itemId);
  std::unique_ptr<MonitoredItem> Remove(uint32_t itemId);
  const std::map<uint32_t, std::unique_ptr<MonitoredItem>>& Items() const { return m_items; }
  void MarkReady(MonitoredItem* item);

  // Publishing.
  Clock::time_point NextCycle() const { return m_nextCycle; }
  // One publishing cycle: samples what is due, then says whether a message
  // goes out now (a request is waiting), or the subscription waits late,
  // or its lifetime ran out.
  Action Cycle(Clock::time_point now, bool requestAvailable, AddressSpace& space);
  bool Late() const { return m_late; }
  void ResetLifetime() { m_lifetimeCounter = 0; }
  bool HasNotifications();
  // The message of one Publish response: the queued notifications under a
  // new sequence number, or a keep-alive when there are none.
  NotificationMessage TakeMessage(bool& moreNotifications);
  StatusCode Acknowledge(uint32_t sequenceNumber);
  std::vector<uint32_t> AvailableSequenceNumbers() const;
  const NotificationMessage* FindSent(uint32_t sequenceNumber) const;
  uint32_t NextSequenceNumber() const { return m_nextSequence; }

 private:
  uint32_t m_id;
  Settings m_settings;
  bool m_enabled;
  Clock::time_point m_nextCycle;
  uint32_t m_keepAliveCounter;
  uint32_t m_lifetimeCounter = 0;
  bool m_late = false;
  uint32_t m_nextSequence = 1;
  uint32_t m_nextItemId = 1;
  std::map<uint32_t, std::unique_ptr<MonitoredItem>> m_items;
  std::vector<MonitoredItem*> m_sampled;
  std::vector<MonitoredItem*> m_ready;
  std::deque<NotificationMessage> m_sent;
};

}  // namespace opcua
