/*
 * Mirrors the OPC UA layer's items for the web console and turns each change into an "item"
 * Server-Sent Event. The listener callbacks only build a Record and append it to m_queue under
 * m_queueMutex. The feed's thread swaps the whole queue out, applies it to m_items under m_mutex,
 * numbers each event from m_sequence and publishes the batch as one shared text. ItemsJson and
 * OpenStream read m_items and m_sequence under the same m_mutex, so a snapshot and a stream can be
 * matched by sequence number.
 */
#include "console/ItemFeed.h"

#include <pthread.h>

#include <algorithm>

#include "opcua/StatusCodes.h"

namespace console {

ItemFeed::ItemFeed(EventStreams& streams, std::chrono::milliseconds pace) : m_streams(streams), m_pace(pace) {}

ItemFeed::~ItemFeed() { Stop(); }

// Does nothing while a thread runs. Clearing m_stop lets a stopped feed start again, since Stop's
// join leaves the thread unjoinable.
void ItemFeed::Start() {
  if (m_thread.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_stop = false;
  }
  m_thread = std::thread([this] { Run(); });
  pthread_setname_np(m_thread.native_handle(), "console-items");
}

// Both condition variables are signalled, because the thread may be waiting for a first record
// (m_wake) or pacing between rounds (m_stopWake). Setting m_stop under the lock means neither
// predicate can miss it.
void ItemFeed::Stop() {
  {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_stop = true;
  }
  m_wake.notify_all();
  m_stopWake.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

void ItemFeed::Queue(Record&& record) {
  // Example: the thread is idle and two records arrive before it wakes. The first finds the queue
  // empty and notifies; the second does not, since that wake-up is still pending. A pacing thread
  // checks the queue itself when it waits again.
  bool wake;
  {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    // Only a thread that waits for the first record is woken; one that
    // paces takes the record at its next round.
    wake = m_idle && m_queue.empty();
    m_queue.push_back(std::move(record));
  }
  if (wake) m_wake.notify_one();
}

void ItemFeed::OnItemCreated(uint32_t handle, const std::string& itemId, const ItemOwner& owner, uint32_t dataType,
                             const opcua::DataValue& value) {
  Record r;
  r.kind = Record::Kind::Created;
  r.handle = handle;
  r.dataType = dataType;
  r.itemId = itemId;
  r.device = owner.deviceName;
  r.value = value;
  Queue(std::move(r));
}

void ItemFeed::OnItemAccess(uint32_t handle, bool writable, const std::shared_ptr<const ConfirmedClock>& confirmed) {
  {
    // It comes right after the creation, which takes it along while it waits
    // in the queue; a creation the thread took already gets it as an event
    // of its own.
    std::lock_guard<std::mutex> lock(m_queueMutex);
    // Only the last queued record is checked, so an Access queued after some other record becomes
    // a record of its own.
    if (!m_queue.empty() && m_queue.back().kind == Record::Kind::Created && m_queue.back().handle == handle) {
      m_queue.back().writable = writable;
      m_queue.back().confirmed = confirmed;
      return;
    }
  }
  Record r;
  r.kind = Record::Kind::Access;
  r.handle = handle;
  r.writable = writable;
  r.confirmed = confirmed;
  Queue(std::move(r));
}

void ItemFeed::OnItemRetyped(uint32_t handle, uint32_t dataType) {
  Record r;
  r.kind = Record::Kind::Retyped;
  r.handle = handle;
  r.dataType = dataType;
  Queue(std::move(r));
}

// No kind is set: a Record defaults to Kind::Changed.
void ItemFeed::OnItemChanged(uint32_t handle, const opcua::DataValue& value) {
  Record r;
  r.handle = handle;
  r.value = value;
  Queue(std::move(r));
}

void ItemFeed::OnItemRemoved(uint32_t handle) {
  Record r;
  r.kind = Record::Kind::Removed;
  r.handle = handle;
  Queue(std::move(r));
}

// On stop the loop keeps running rounds until a wait finds the queue empty, so everything queued
// before Stop is still published.
void ItemFeed::Run() {
  std::vector<Record> batch;
  std::string events;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(m_queueMutex);
      m_idle = true;
      m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
      m_idle = false;
      if (m_queue.empty()) return;  // stopping, with nothing left
      batch.swap(m_queue);
    }
    events.clear();
    {
      // The streams get the batch under the items' lock, so that a stream
      // opened meanwhile gets exactly the changes after its sequence number.
      std::lock_guard<std::mutex> lock(m_mutex);
      Apply(batch, events);
      // A batch whose records all name unknown handles publishes nothing. Example: with m_sequence
      // at 10 and three events, they carry ids 11 to 13. A stream opened before this block got
      // ready with 10; one opened after it gets 13.
      if (!events.empty()) m_streams.Publish(std::make_shared<const std::string>(std::move(events)));
    }
    batch.clear();
    // Changes that come meanwhile wait for the next round, so that a burst
    // goes out in a few large writes instead of many small ones.
    std::unique_lock<std::mutex> lock(m_queueMutex);
    m_stopWake.wait_for(lock, m_pace, [this] { return m_stop; });
  }
}

// A record other than a creation whose handle is not in m_items is dropped with no event and no
// number. Every other record yields one event, so m_sequence counts the events published.
void ItemFeed::Apply(std::vector<Record>& batch, std::string& events) {
  JsonBuffer buffer;
  for (Record& r : batch) {
    auto it = m_items.find(r.handle);
    switch (r.kind) {
      case Record::Kind::Created: {
        // Overwrites an item whose handle is already known. writable and confirmed are what
        // OnItemAccess folded in, false and null otherwise. The item is looked up again because
        // the earlier find may have returned end().
        Item& item = m_items[r.handle];
        item.id = std::move(r.itemId);
        item.device = std::move(r.device);
        item.dataType = r.dataType;
        item.writable = r.writable;
        item.confirmed = std::move(r.confirmed);
        item.value = std::move(r.value);
        it = m_items.find(r.handle);
        break;
      }
      case Record::Kind::Access:
        if (it == m_items.end()) continue;
        it->second.writable = r.writable;
        it->second.confirmed = std::move(r.confirmed);
        break;
      case Record::Kind::Retyped:
        if (it == m_items.end()) continue;
        it->second.dataType = r.dataType;
        break;
      case Record::Kind::Changed:
        if (it == m_items.end()) continue;
        it->second.value = std::move(r.value);
        break;
      case Record::Kind::Removed: {
        if (it == m_items.end()) continue;
        buffer.Clear();
        JsonWriter w(buffer);
        w.StartObject();
        WriteKeyText(w, "id", it->second.id);
        w.Key("removed");
        w.Bool(true);
        w.EndObject();
        m_items.erase(it);
        events += EventText("item", TextOf(buffer), ++m_sequence);
        continue;
      }
    }
    // Each kind except a removal sends the item's whole current state, not only the part that
    // changed.
    buffer.Clear();
    JsonWriter w(buffer);
    WriteItem(w, it->second, it->second.value);
    events += EventText("item", TextOf(buffer), ++m_sequence);
  }
}

void ItemFeed::WriteItem(JsonWriter& w, const Item& item, const opcua::DataValue& value) {
  w.StartObject();
  WriteKeyText(w, "id", item.id);
  w.Key("value");
  WriteValue(w, value);
  WriteKeyText(w, "status", StatusText(value.status));
  w.Key("sourceTimestamp");
  WriteTime(w, value.sourceTimestamp);
  w.Key("serverTimestamp");
  WriteTime(w, value.serverTimestamp);
  w.Key("dataType");
  w.String(DataTypeName(item.dataType));
  w.Key("writable");
  w.Bool(item.writable);
  w.EndObject();
}

// The array is written and the sequence read under one hold of m_mutex, so the array holds exactly
// the changes up to the returned number.
std::string ItemFeed::ItemsJson(uint64_t& sequence) const {
  JsonBuffer buffer;
  JsonWriter w(buffer);
  std::lock_guard<std::mutex> lock(m_mutex);
  w.StartArray();
  for (const auto& [handle, item] : m_items) {
    // As a Read from the cache answers: a Good value was known to be right
    // until its device's last confirmation.
    opcua::DataValue value = item.value;
    // std::max keeps the time from moving back when the value's own server time is newer; an item
    // that is not Good keeps its stored time.
    if (item.confirmed && opcua::status::IsGood(value.status))
      value.serverTimestamp = std::max(value.serverTimestamp, item.confirmed->load(std::memory_order_relaxed));
    WriteItem(w, item, value);
  }
  w.EndArray();
  sequence = m_sequence;
  return TextOf(buffer);
}

// The ready text is built and the stream opened under m_mutex, which Run holds while it publishes,
// so no batch falls between ready's number and the stream's first event. ready carries no id line
// (id 0).
std::shared_ptr<EventStream> ItemFeed::OpenStream(std::string peer, std::string user, std::string sessionKey) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto ready =
      std::make_shared<const std::string>(EventText("ready", "{\"sequence\":" + std::to_string(m_sequence) + "}"));
  return m_streams.Open(std::move(peer), std::move(user), std::move(sessionKey), ready);
}

size_t ItemFeed::ItemCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_items.size();
}

std::map<std::string, size_t> ItemFeed::ItemsPerDevice() const {
  std::map<std::string, size_t> counts;
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const auto& [handle, item] : m_items) ++counts[item.device];
  return counts;
}

uint64_t ItemFeed::Sequence() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_sequence;
}

}  // namespace console
