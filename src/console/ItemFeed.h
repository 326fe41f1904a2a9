#pragma once

// The console's follower of every item of the OPC UA layer (a second one
// beside the publisher, opcua/ItemListener.h). The listener's calls come
// under the server's lock on the publication thread: they only queue what
// they were told. The feed's own thread applies it to the console's copy of
// the items every few milliseconds, encodes each change once as an "item"
// event and hands the batch to every event stream, in the order the changes
// were made.
//
// What the console answers for an item is what an OPC UA Read from the
// cache gives: its value, status and source time as the last change left
// them, and its server time moved on to the confirmed clock of its device
// while it is Good (see CreateTag). Each change gets a sequence number; a
// reader that takes the items (ItemsJson, with the number of the last change
// they hold) after opening its event stream applies the stream's changes
// with higher numbers, and has every change once.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console/EventStreams.h"
#include "console/Json.h"
#include "opcua/ItemListener.h"

namespace console {

class ItemFeed final : public opcua::ItemListener {
 public:
  // pace: the feed's thread takes what was queued at most this often (a
  // change waits for it up to that long: the event streams get few large
  // writes instead of many small ones).
  explicit ItemFeed(EventStreams& streams, std::chrono::milliseconds pace = std::chrono::milliseconds(40));
  ~ItemFeed();
  ItemFeed(const ItemFeed&) = delete;
  ItemFeed& operator=(const ItemFeed&) = delete;

  // The thread; Stop ends it (what was queued is applied first). Detach the
  // listener from the layer before Stop.
  void Start();
  void Stop();

  // opcua::ItemListener: take note only.
  void OnItemCreated(uint32_t handle, const std::string& itemId, const ItemOwner& owner, uint32_t dataType,
                     const opcua::DataValue& value) override;
  void OnItemAccess(uint32_t handle, bool writable, const std::shared_ptr<const ConfirmedClock>& confirmed) override;
  void OnItemRetyped(uint32_t handle, uint32_t dataType) override;
  void OnItemChanged(uint32_t handle, const opcua::DataValue& value) override;
  void OnItemRemoved(uint32_t handle) override;

  // Every item, in the order they were made, as a JSON array of objects
  // ("id", "value", "status", "sourceTimestamp", "serverTimestamp",
  // "dataType", "writable"), and the sequence number of the last change
  // the answer holds.
  std::string ItemsJson(uint64_t& sequence) const;
  // Opens an event stream that gets every change from now on; its first
  // event ("ready") carries the sequence number it starts after.
  std::shared_ptr<EventStream> OpenStream(std::string peer, std::string user, std::string sessionKey);
  size_t ItemCount() const;
  // Items by the name of their device.
  std::map<std::string, size_t> ItemsPerDevice() const;
  // Changes applied since the start (creations and removals included).
  uint64_t Sequence() const;

 private:
  struct Record {
    enum class Kind : uint8_t { Created, Access, Retyped, Changed, Removed };
    Kind kind = Kind::Changed;
    uint32_t handle = 0;
    uint32_t dataType = 0;
    bool writable = false;
    std::string itemId;
    std::string device;
    std::shared_ptr<const ConfirmedClock> confirmed;
    opcua::DataValue value;
  };
  struct Item {
    std::string id;
    std::string device;
    uint32_t dataType = 0;
    bool writable = false;
    std::shared_ptr<const ConfirmedClock> confirmed;
    opcua::DataValue value;
  };

  void Queue(Record&& record);
  void Run();
  // Applies a batch to the items and encodes its events; under m_mutex.
  void Apply(std::vector<Record>& batch, std::string& events);
  static void WriteItem(JsonWriter& w, const Item& item, const opcua::DataValue& value);

  EventStreams& m_streams;
  const std::chrono::milliseconds m_pace;

  // What the listener queued (its own lock, held only to append or swap).
  std::mutex m_queueMutex;
  std::condition_variable m_wake;  // what is queued, for a thread that waits for it
  std::condition_variable m_stopWake;
  std::vector<Record> m_queue;
  bool m_idle = false;  // the thread waits for the queue's first record
  bool m_stop = false;

  // The items as the changes applied so far left them.
  mutable std::mutex m_mutex;
  std::map<uint32_t, Item> m_items;  // by handle: the order they were made
  uint64_t m_sequence = 0;

  std::thread m_thread;
};

}  // namespace console
