/*
 * Runs one subscription's publishing cycle and builds its Publish messages. The caller calls Cycle
 * at each NextCycle time: it samples the items that are due, then uses the keep-alive and lifetime
 * counters to choose between publishing, waiting late, or expiring. TakeMessage drains the ready
 * items into one data change message and resets the counters. Messages that carry notifications
 * stay in m_sent for Republish until Acknowledge removes them. m_items owns the items, while
 * m_sampled and m_ready hold raw pointers into it.
 */
#include "opcua/Subscription.h"

#include <algorithm>
#include <atomic>

#include "opcua/Limits.h"
#include "opcua/StatusCodes.h"

namespace opcua {

namespace {

// Converts fractional milliseconds to clock ticks, truncating toward zero.
Subscription::Clock::duration Interval(double ms) {
  return std::chrono::duration_cast<Subscription::Clock::duration>(std::chrono::duration<double, std::milli>(ms));
}

}  // namespace

Subscription::Subscription(uint32_t id, const Settings& settings, bool enabled, Clock::time_point now)
    : m_id(id),
      m_settings(settings),
      m_enabled(enabled),
      m_nextCycle(now + Interval(settings.publishingInterval)),
      // The first cycle answers with a keep-alive when it has nothing else,
      // so that the client learns the subscription works.
      m_keepAliveCounter(settings.maxKeepAliveCount ? settings.maxKeepAliveCount - 1 : 0) {}

// The next cycle can move earlier but never later. For example, a cycle due at now+1000 ms with a
// new 200 ms interval moves to now+200 ms.
void Subscription::Modify(const Settings& settings, Clock::time_point now) {
  m_settings = settings;
  m_nextCycle = std::min(m_nextCycle, now + Interval(settings.publishingInterval));
  m_lifetimeCounter = 0;
}

// The returned pointer stays valid while the item remains in m_items.
MonitoredItem* Subscription::Add(std::unique_ptr<MonitoredItem> item) {
  MonitoredItem* raw = item.get();
  m_items.emplace(raw->Id(), std::move(item));
  if (raw->Sampled()) m_sampled.push_back(raw);
  if (raw->Reportable()) MarkReady(raw);
  return raw;
}

MonitoredItem* Subscription::Find(uint32_t itemId) {
  auto it = m_items.find(itemId);
  return it == m_items.end() ? nullptr : it->second.get();
}

std::unique_ptr<MonitoredItem> Subscription::Remove(uint32_t itemId) {
  auto it = m_items.find(itemId);
  if (it == m_items.end()) return nullptr;
  std::unique_ptr<MonitoredItem> item = std::move(it->second);
  m_items.erase(it);
  // Clears both raw-pointer lists so that neither one points at the detached item.
  m_sampled.erase(std::remove(m_sampled.begin(), m_sampled.end(), item.get()), m_sampled.end());
  m_ready.erase(std::remove(m_ready.begin(), m_ready.end(), item.get()), m_ready.end());
  return item;
}

void Subscription::MarkReady(MonitoredItem* item) {
  // inReadyList keeps each item in m_ready at most once.
  if (item->inReadyList) return;
  item->inReadyList = true;
  m_ready.push_back(item);
}

Subscription::Action Subscription::Cycle(Clock::time_point now, bool requestAvailable, AddressSpace& space) {
  auto interval = Interval(m_settings.publishingInterval);
  // Advancing from the planned time keeps cycles on a fixed grid. With a 100 ms interval, a cycle
  // planned at 1000 and run at 1030 schedules 1100. If it runs at 1250, the next cycle is 1350.
  m_nextCycle += interval;
  if (m_nextCycle <= now) m_nextCycle = now + interval;  // fell behind: skip the missed cycles

  for (MonitoredItem* item : m_sampled) {
    if (item->Mode() == MonitoringMode::Disabled || now < item->nextSample) continue;
    item->nextSample = now + Interval(item->Params().samplingInterval);
    item->OnValue(space.Read(item->Target()));
  }

  // With the counter starting at maxKeepAliveCount-1, for example 9 of 10, the first idle cycle
  // reaches 10 and asks for a keep-alive. Without a waiting request, the subscription turns late
  // instead.
  if (!m_late) {
    bool notify = HasNotifications();
    bool keepAlive = false;
    if (!notify) keepAlive = ++m_keepAliveCounter >= m_settings.maxKeepAliveCount;
    if ((notify || keepAlive) && requestAvailable) return Action::Publish;
    if (notify || keepAlive) m_late = true;
  } else if (requestAvailable) {
    // A late subscription publishes as soon as any request is available.
    return Action::Publish;
  }
  // Only cycles without a request count. With lifetimeCount 30, the 30th such cycle since the last
  // reset expires the subscription.
  if (!requestAvailable && ++m_lifetimeCounter >= m_settings.lifetimeCount) return Action::Expired;
  return Action::None;
}

bool Subscription::HasNotifications() {
  // While disabled, the items stay in m_ready but report nothing.
  if (!m_enabled) return false;
  for (MonitoredItem* item : m_ready) {
    if (item->Reportable()) return true;
  }
  return false;
}

namespace {
// A process-wide total; relaxed ordering suffices because only the sum is read.
std::atomic<uint64_t> gNotificationsSent{0};
}  // namespace

uint64_t Subscription::NotificationsSent() { return gNotificationsSent.load(std::memory_order_relaxed); }

NotificationMessage Subscription::TakeMessage(bool& moreNotifications) {
  std::vector<MonitoredItemNotification> notes;
  if (m_enabled) {
    size_t max = limits::kMaxNotificationsPerMessage;
    if (m_settings.maxNotifications) max = std::min<size_t>(max, m_settings.maxNotifications);
    size_t bytes = 0;
    std::vector<MonitoredItem*> ready;
    // Emptying m_ready first lets MarkReady re-add items that still hold notifications after Take
    // stops at the count or byte limit.
    ready.swap(m_ready);
    for (MonitoredItem* item : ready) item->inReadyList = false;
    for (MonitoredItem* item : ready) {
      if (item->Reportable()) item->Take(notes, max, bytes, limits::kMaxMessageBytesEstimate);
      if (item->Reportable()) MarkReady(item);
    }
  }
  NotificationMessage message;
  message.publishTime = Now();
  message.sequenceNumber = m_nextSequence;
  // A keep-alive carries the sequence number that the next data message will use. It neither
  // advances that number nor is kept.
  if (!notes.empty()) {
    gNotificationsSent.fetch_add(notes.size(), std::memory_order_relaxed);
    // Wraps from UINT32_MAX to 1, skipping 0.
    m_nextSequence = m_nextSequence == UINT32_MAX ? 1 : m_nextSequence + 1;
    DataChangeNotification change;
    change.monitoredItems = std::move(notes);
    message.notificationData.push_back(MakeExtension(change));
    m_sent.push_back(message);
    // Beyond the retransmission limit, the oldest message is dropped.
    if (m_sent.size() > limits::kRetransmissionQueue) m_sent.pop_front();
  }
  moreNotifications = HasNotifications();
  m_keepAliveCounter = 0;
  m_lifetimeCounter = 0;
  // Staying late makes the next cycle publish again if a request is waiting.
  m_late = moreNotifications;
  return message;
}

StatusCode Subscription::Acknowledge(uint32_t sequenceNumber) {
  for (auto it = m_sent.begin(); it != m_sent.end(); ++it) {
    if (it->sequenceNumber == sequenceNumber) {
      m_sent.erase(it);
      return status::Good;
    }
  }
  return status::BadSequenceNumberUnknown;
}

// Oldest first, in the order the messages were sent.
std::vector<uint32_t> Subscription::AvailableSequenceNumbers() const {
  std::vector<uint32_t> numbers;
  numbers.reserve(m_sent.size());
  for (const NotificationMessage& m : m_sent) numbers.push_back(m.sequenceNumber);
  return numbers;
}

const NotificationMessage* Subscription::FindSent(uint32_t sequenceNumber) const {
  for (const NotificationMessage& m : m_sent) {
    if (m.sequenceNumber == sequenceNumber) return &m;
  }
  return nullptr;
}

}  // namespace opcua
