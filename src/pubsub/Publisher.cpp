#include "pubsub/Publisher.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "opcua/StatusCodes.h"
#include "pubsub/Encoding.h"
#include "pubsub/Queue.h"
#include "pubsub/Record.h"
#include "pubsub/WriterStore.h"

namespace pubsub {

// The queue thread's parts. A named namespace: the engine, a member of
// Publisher, holds them, and a type of an unnamed one would give it
// internal parts.
namespace engine {

using Clock = std::chrono::steady_clock;

// Message ids: a queued message's is the queue's instance and its row id, so
// that it is the same each time the message is sent; the low 64 bits of the
// others carry a mark of their kind above any row id.
constexpr uint64_t kMemoryMessageMark = uint64_t{1} << 62;
constexpr uint64_t kStatusMessageMark = uint64_t{1} << 63;

// A network message holds at most this many fields; a larger batch of one
// writer goes out in several.
constexpr size_t kMaxFieldsPerMessage = 2000;
// Rows read from the queue at a time, and their bytes.
constexpr size_t kReadRows = 500;
constexpr size_t kReadBytes = 4u << 20;
// What the full queue is brought back to when it passes its limit.
constexpr uint64_t kDropToPercent = 90;
// Of the queue's limit on disk, the write-ahead log takes an eighth (within
// these bounds) and the shared-memory index of the log its 32 KB; the rows
// take the rest.
constexpr uint64_t kLeastLogBytes = 16 * 1024;
constexpr uint64_t kMostLogBytes = 4 * 1024 * 1024;
constexpr uint64_t kLogIndexBytes = 32 * 1024;
// What a row takes in the file besides its record (its id, writer, kind,
// count and index entry).
constexpr uint64_t kRowBytes = 40;
// A writer's mark in the store is raised this far past the numbers a batch
// needs, so that the store is written about once per this many messages of
// a writer; a queue lost after a kill shows a gap of at most this many
// numbers more than it lost.
constexpr uint32_t kMarkReserve = 10000;
// How many writers a line about their numbers names.
constexpr size_t kWritersNamed = 5;
// A writer whose messages the broker refuses waits this long, doubling.
constexpr std::chrono::milliseconds kFirstHold{1000};
constexpr std::chrono::milliseconds kLastHold{60000};
// How often the window's figures are brought up to date.
constexpr std::chrono::milliseconds kStatusPeriod{250};

uint64_t RandomBits() {
  std::random_device device;
  return (uint64_t{device()} << 32) ^ device();
}

std::string FileError(const char* setting, const std::string& error) { return std::string(setting) + " " + error; }

// One note of the listener.
struct ItemEvent {
  enum class Kind : uint8_t { Created, Retyped, Changed, Removed, Start };
  Kind kind = Kind::Changed;
  uint32_t handle = 0;
  uint32_t dataType = 0;
  std::string itemId;
  ItemOwner owner;
  opcua::DataValue value;
};

// One event of the broker session.
struct SessionEvent {
  enum class Kind : uint8_t { Connected, Lost, Acknowledged, Refused };
  Kind kind = Kind::Acknowledged;
  uint64_t connection = 0;
  int64_t token = 0;
  uint8_t reason = 0;
  std::string text;

  static SessionEvent Of(Kind kind, uint64_t connection, int64_t token = 0, uint8_t reason = 0, std::string text = {}) {
    SessionEvent event;
    event.kind = kind;
    event.connection = connection;
    event.token = token;
    event.reason = reason;
    event.text = std::move(text);
    return event;
  }
};

// A message made in a batch, before it has its place in the queue.
struct Made {
  QueuedKind kind = QueuedKind::Data;
  uint16_t writerId = 0;
  DataMessage data;
  MetaDataMessage meta;
  std::string clearName;
  size_t fieldCount = 0;
};

// A message the queue could not keep: it waits in memory.
struct Unsaved {
  int64_t token = 0;
  uint16_t writerId = 0;
  QueuedKind kind = QueuedKind::Data;
  uint32_t changes = 0;
  std::string body;
};

struct FieldInfo {
  uint16_t writerId = 0;
  std::string name;
  uint32_t dataType = 0;
  FieldId id;
  opcua::DataValue value;
};

// A data set writer: one per device name for good (its id, numbers and
// field ids kept in the writers' store), whether or not its device is
// there in this run.
struct DeviceWriter {
  WriterState state;  // its id, name and version, and the last number given (as the queue keeps it)
  uint32_t mark = 0;  // the store's: no number above it was ever given
  std::map<std::string, FieldId> fieldIds;  // every field it ever had
  std::set<uint32_t> handles;               // its fields in this run, in the order their items were made
  bool metaDue = false;                     // its fields changed since its metadata went out
  bool keyDue = false;                      // a key frame is due before its next change
  bool announced = false;                   // its metadata is out (this run or before) and not cleared
  bool hadItems = false;                    // it had items in this run: its metadata goes when they all go
  bool storeDue = false;                    // the store does not hold it as it stands
  // The batch's open network message of this writer (an index of the
  // batch) and the items of its open delta frame.
  int openMade = -1;
  bool deltaOpen = false;
  std::unordered_set<uint32_t> deltaHandles;
};

struct InFlight {
  uint16_t writerId = 0;
  uint32_t changes = 0;
  std::string topic;
};

// A writer whose message the broker refused: none of its messages goes out
// until then; released, it is read again from its oldest, and its wait
// doubles at each refusal until the broker takes one of its messages.
struct Hold {
  Clock::time_point until;
  std::chrono::milliseconds wait{0};
  bool released = false;
};

std::string Signature(const DeviceWriter& writer, const std::unordered_map<uint32_t, FieldInfo>& fields) {
  std::string text = writer.state.name + "\n";
  for (uint32_t handle : writer.handles) {
    const FieldInfo& f = fields.at(handle);
    text += f.name + "\t" + std::to_string(f.dataType) + "\n";
  }
  return text;
}

std::set<std::string> SignatureLines(const std::string& signature) {
  std::set<std::string> lines;
  std::istringstream in(signature);
  std::string line;
  while (std::getline(in, line)) lines.insert(line);
  return lines;
}

}  // namespace engine

using namespace engine;

// ---------------------------------------------------------------------------
// The queue thread and its state. Everything below the inbox is touched by
// that thread alone.

struct Publisher::Engine {
  Engine(const PublisherConfig& config, const PublisherIdentity& identity) : config(config), identity(identity) {}

  const PublisherConfig& config;
  const PublisherIdentity& identity;
  uint64_t limitBytes = 0;     // the queue's limit: its files on disk, and what waits in memory
  uint64_t rowLimitBytes = 0;  // what its rows may take of it

  // ---- The inbox (any thread) ----
  std::mutex inboxMutex;
  std::condition_variable inboxSignal;
  std::vector<ItemEvent> intake;
  std::vector<SessionEvent> sessionEvents;
  // Acknowledgements only free room in flight and rows to delete: they wake
  // the queue thread once they are a quarter of what may be in flight
  // (ackWake), and otherwise wait for the next batch. Every other session
  // event wakes it at once (urgentEvent).
  size_t pendingAcks = 0;
  size_t ackWake = 1;
  bool urgentEvent = false;
  bool stopping = false;  // Stop began: commit what was handed, send nothing new
  bool flushed = false;   // the queue thread committed everything handed before stopping
  bool stop = false;      // end the thread

  void Post(ItemEvent event) {
    std::lock_guard lock(inboxMutex);
    const bool wake = intake.empty();
    intake.push_back(std::move(event));
    if (wake) inboxSignal.notify_one();
  }
  void Post(SessionEvent event) {
    std::lock_guard lock(inboxMutex);
    bool wake = false;
    if (event.kind == SessionEvent::Kind::Acknowledged) {
      wake = ++pendingAcks == ackWake;
    } else {
      wake = !urgentEvent;
      urgentEvent = true;
    }
    sessionEvents.push_back(std::move(event));
    if (wake) inboxSignal.notify_one();
  }
  bool SessionEventsDue() const { return urgentEvent || pendingAcks >= ackWake; }

  // ---- The status (any thread) ----
  mutable std::mutex statusMutex;
  PublisherStatus status;

  // ---- The session (owned by the Publisher, made by Start) ----
  std::atomic<BrokerSession*> session{nullptr};
  std::atomic<uint64_t> statusMessages{0};

  // ---- The queue thread's own ----
  std::thread thread;
  MessageQueue queue;
  bool queueOk = false;
  bool diskFailing = false;
  std::string diskError;
  uint64_t instance = 0;
  bool started = false;
  std::unordered_map<uint32_t, FieldInfo> fields;
  std::map<uint16_t, DeviceWriter> writers;  // every writer ever announced, and those of this run
  std::unordered_map<std::string, uint16_t> idOfName;
  uint16_t highestId = 0;
  bool idsSpentSaid = false;
  // The writers' store and what it should hold of the queue: its instance,
  // and whether messages went out that the queue does not hold.
  WriterStore store;
  bool storeOk = false;
  bool queueBehind = false;
  bool storeQueueDue = false;  // the store does not hold the queue's state as it stands
  bool storeFailing = false;
  bool stopped = false;  // the stop's save: every mark is its writer's last number
  std::string storeError;
  std::vector<Made> batch;
  std::deque<Unsaved> unsaved;
  uint64_t unsavedBytes = 0;
  int64_t nextMemoryToken = -1;
  std::vector<int64_t> toDelete;
  std::unordered_set<int64_t> toDeleteSet;
  std::unordered_map<int64_t, InFlight> inFlight;
  uint64_t connection = 0;
  int64_t cursor = 0;
  std::map<uint16_t, Hold> held;
  uint64_t sentChanges = 0;
  uint64_t droppedChanges = 0;
  // Counted since the last report.
  uint64_t droppedSinceReport = 0;
  uint64_t unreadableSinceReport = 0;
  Clock::time_point nextReport;
  Clock::time_point nextStatus;
  Clock::time_point lastCommit;

  void Log(const std::string& line) const {
    if (config.log) config.log(line);
  }

  // ---- Start-up ----
  std::string StorePath() const {
    if (!config.writerStorePath.empty()) return config.writerStorePath;
    const size_t slash = config.queuePath.rfind('/');
    return (slash == std::string::npos ? std::string() : config.queuePath.substr(0, slash + 1)) + "MqttWriters.db";
  }

  // The queue, then the store; each writer's numbers go on from the queue
  // where the store says the queue holds every number given, else from its
  // mark in the store.
  void OpenFiles() {
    std::string error, queueNotice;
    queueOk = queue.Open(config.queuePath, error, queueNotice);
    if (!queueOk) {
      if (!queueNotice.empty()) Log(queueNotice);
      queueNotice.clear();
      Log("MQTT queue " + config.queuePath + " cannot be used (" + error +
          "); changes are kept in memory and sent while the broker is reachable");
      diskFailing = true;
      diskError = error;
      instance = RandomBits();
    } else {
      instance = queue.InstanceId();
    }
    std::string storeNotice;
    storeOk = store.Open(StorePath(), error, storeNotice);
    if (!storeNotice.empty()) Log(storeNotice);
    if (!storeOk)
      Log("MQTT writers' store " + StorePath() + " cannot be used (" + error +
          "); the writers' ids and numbers are kept in the queue alone and may start over with a new "
          "ConfigurationVersion if it is lost");

    const std::map<uint16_t, WriterState> queued = queueOk ? queue.Writers() : std::map<uint16_t, WriterState>();
    const StoredQueue kept = storeOk ? store.Queue() : StoredQueue();
    const bool storeKnows = storeOk && !store.IsNew();
    // After a stop the marks are the last numbers given; after a kill the
    // queue holds them, if it is the queue they were given with and it
    // held every message that went out.
    const bool trustQueue = queueOk && (!storeKnows || (!kept.clean && kept.instance == instance && !kept.behind));
    bool above = false;  // some writer's numbers go on above what the queue holds
    if (storeKnows) {
      for (auto& [id, stored] : store.Writers()) {
        DeviceWriter& writer = writers[id];
        writer.state = WriterState{id, stored.name, stored.mark, stored.fieldsSignature, stored.version};
        auto q = queued.find(id);
        const bool inQueue = q != queued.end() && q->second.name == stored.name;
        const uint32_t queueLast = inQueue ? q->second.lastSequenceNumber : 0;
        writer.state.lastSequenceNumber = trustQueue && inQueue ? queueLast : std::max(stored.mark, queueLast);
        above = above || writer.state.lastSequenceNumber > queueLast;
        writer.mark = std::max(stored.mark, writer.state.lastSequenceNumber);
        writer.fieldIds = std::move(stored.fieldIds);
        writer.announced = !stored.cleared;
      }
    }
    size_t seeded = 0;
    for (const auto& [id, state] : queued) {
      if (writers.count(id)) continue;
      // Known to the queue alone: its id and numbers go on; its fields get
      // new ids, and so a new version.
      DeviceWriter& writer = writers[id];
      writer.state = state;
      writer.state.fieldsSignature.clear();
      writer.state.version.major = 0;
      writer.mark = state.lastSequenceNumber;
      writer.announced = true;
      writer.storeDue = storeOk;
      seeded++;
    }
    for (const auto& [id, writer] : writers) {
      idOfName[writer.state.name] = id;
      highestId = std::max(highestId, id);
    }
    if (storeOk && seeded > 0)
      Log("MQTT writers' store " + StorePath() + " is new: the " + std::to_string(seeded) +
          " writers the queue knows keep their ids and numbers; their fields get DataSetFieldIds and a new "
          "ConfigurationVersion");
    if (above) {
      const std::string numbers = "the SequenceNumbers of its writers go on above the marks kept in " + StorePath() +
                                  " (" + NextNumbers() + ")";
      if (!queueNotice.empty())
        queueNotice += "; " + numbers;
      else
        Log("MQTT queue " + config.queuePath + " does not hold the last numbers given: " + numbers);
    }
    if (!queueNotice.empty()) Log(queueNotice);
    queueBehind = !queueOk;
    storeQueueDue = storeOk;
  }

  // "press1 from 10001, line/2 from 31 and 3 more": the next number of the
  // first writers.
  std::string NextNumbers() const {
    std::string text;
    size_t named = 0;
    for (const auto& [id, writer] : writers) {
      if (named == kWritersNamed) break;
      text += (named++ ? ", " : "") + writer.state.name + " from " +
              std::to_string(uint64_t{writer.state.lastSequenceNumber} + 1);
    }
    if (writers.size() > named) text += " and " + std::to_string(writers.size() - named) + " more";
    return text;
  }

  // ---- Items ----
  // The writer of a device's name: the one it always had, else a new one,
  // with the id the device asks for when no writer has it, else the next
  // id no writer ever had. 0 when every id is taken.
  uint16_t IdFor(const std::string& name, uint16_t wanted) {
    if (auto known = idOfName.find(name); known != idOfName.end()) return known->second;
    uint16_t id = 0;
    if (wanted != 0 && !writers.count(wanted)) {
      id = wanted;
    } else if (highestId < 0xFFFF) {
      id = static_cast<uint16_t>(highestId + 1);
    } else {
      // Every id was given: one of a deleted device's goes to the new one.
      for (const auto& [other, writer] : writers)
        if (!writer.announced && writer.handles.empty() && !writer.hadItems) {
          id = other;
          break;
        }
    }
    if (id == 0) {
      if (!idsSpentSaid) Log("MQTT: every DataSetWriterId is taken; the changes of " + name + " are not published");
      idsSpentSaid = true;
      return 0;
    }
    DeviceWriter& writer = writers[id];
    if (!writer.state.name.empty()) {
      // The id's numbers go on; the old device's fields and version do not.
      idOfName.erase(writer.state.name);
      writer.fieldIds.clear();
      writer.state.fieldsSignature.clear();
      writer.state.version.major = 0;
    }
    writer.state.writerId = id;
    writer.state.name = name;
    writer.storeDue = true;
    idOfName[name] = id;
    highestId = std::max(highestId, id);
    return id;
  }

  FieldId FieldIdOf(DeviceWriter& writer, const std::string& name) {
    auto known = writer.fieldIds.find(name);
    if (known != writer.fieldIds.end()) return known->second;
    const FieldId id = WriterStore::NewFieldId();
    writer.fieldIds[name] = id;
    writer.storeDue = true;
    return id;
  }

  void Apply(ItemEvent& event) {
    switch (event.kind) {
      case ItemEvent::Kind::Start:
        started = true;
        // Writers of devices not there (not loaded, not connected yet) keep
        // their metadata: only a device's deletion clears it.
        for (auto& [id, writer] : writers)
          if (!writer.handles.empty()) writer.metaDue = writer.keyDue = true;
        return;
      case ItemEvent::Kind::Created: {
        if (event.owner.writerId == 0) return;
        const std::string& device = event.owner.deviceName;
        const uint16_t id = IdFor(device, event.owner.writerId);
        if (id == 0) return;
        const bool prefixed = event.itemId.size() > device.size() &&
                              event.itemId.compare(0, device.size(), device) == 0 && event.itemId[device.size()] == '.';
        DeviceWriter& writer = writers[id];
        FieldInfo field;
        field.writerId = id;
        field.name = prefixed ? event.itemId.substr(device.size() + 1) : event.itemId;
        field.dataType = event.dataType;
        field.id = FieldIdOf(writer, field.name);
        field.value = std::move(event.value);
        writer.handles.insert(event.handle);
        writer.hadItems = true;
        writer.metaDue = writer.keyDue = true;
        fields[event.handle] = std::move(field);
        return;
      }
      case ItemEvent::Kind::Retyped: {
        auto f = fields.find(event.handle);
        if (f == fields.end()) return;
        f->second.dataType = event.dataType;
        writers[f->second.writerId].metaDue = true;
        return;
      }
      case ItemEvent::Kind::Removed: {
        auto f = fields.find(event.handle);
        if (f == fields.end()) return;
        DeviceWriter& writer = writers[f->second.writerId];
        writer.handles.erase(event.handle);
        writer.metaDue = true;
        fields.erase(f);
        return;
      }
      case ItemEvent::Kind::Changed: {
        auto f = fields.find(event.handle);
        if (f == fields.end()) return;
        if (!started) {
          f->second.value = std::move(event.value);
          return;
        }
        DeviceWriter& writer = writers[f->second.writerId];
        Describe(writer);
        f->second.value = event.value;
        DataSetMessage& delta = OpenDelta(writer, event.handle);
        delta.fields.push_back(Field{f->second.name, std::move(event.value)});
        batch[writer.openMade].fieldCount++;
        return;
      }
    }
  }

  // The writer's open network message of the batch, made when it has none.
  Made& OpenMade(DeviceWriter& writer) {
    if (writer.openMade < 0 || batch[writer.openMade].fieldCount >= kMaxFieldsPerMessage) {
      Made made;
      made.kind = QueuedKind::Data;
      made.writerId = writer.state.writerId;
      made.data.writerId = writer.state.writerId;
      made.data.writerName = writer.state.name;
      batch.push_back(std::move(made));
      writer.openMade = static_cast<int>(batch.size()) - 1;
      writer.deltaOpen = false;
    }
    return batch[writer.openMade];
  }

  DataSetMessage& OpenDelta(DeviceWriter& writer, uint32_t handle) {
    Made* made = &OpenMade(writer);
    if (!writer.deltaOpen || writer.deltaHandles.count(handle)) {
      // A second change of an item is a message of its own.
      if (writer.deltaOpen) made = &OpenMade(writer);
      DataSetMessage delta;
      delta.keyFrame = false;
      delta.timestamp = opcua::Now();
      delta.version = writer.state.version;
      made->data.messages.push_back(std::move(delta));
      writer.deltaOpen = true;
      writer.deltaHandles.clear();
    }
    writer.deltaHandles.insert(handle);
    return made->data.messages.back();
  }

  // Metadata when the writer's fields changed, then a key frame when one is
  // due, each with the fields as they stand now.
  void Describe(DeviceWriter& writer) {
    if (writer.metaDue) {
      const ConfigurationVersion before = writer.state.version;
      NewVersion(writer);
      if (writer.state.version != before || !writer.announced) writer.storeDue = true;
      Made made;
      made.kind = QueuedKind::MetaData;
      made.writerId = writer.state.writerId;
      made.meta.writerId = writer.state.writerId;
      made.meta.writerName = writer.state.name;
      made.meta.timestamp = opcua::Now();
      made.meta.version = writer.state.version;
      for (uint32_t handle : writer.handles) {
        const FieldInfo& f = fields.at(handle);
        made.meta.fields.push_back(FieldMetaData{f.name, f.dataType, f.id});
      }
      batch.push_back(std::move(made));
      writer.openMade = -1;  // what follows goes after it
      writer.metaDue = false;
      writer.keyDue = true;
      writer.announced = true;
    }
    if (writer.keyDue) {
      DataSetMessage key;
      key.keyFrame = true;
      key.timestamp = opcua::Now();
      key.version = writer.state.version;
      for (uint32_t handle : writer.handles) {
        const FieldInfo& f = fields.at(handle);
        key.fields.push_back(Field{f.name, f.value});
      }
      Made& made = OpenMade(writer);
      made.fieldCount += key.fields.size();
      made.data.messages.push_back(std::move(key));
      writer.deltaOpen = false;
      writer.keyDue = false;
    }
  }

  // The writer's ConfigurationVersion for its fields as they stand: kept
  // when they are those it was made for; a new minor version when fields
  // were only added; a new major one otherwise.
  void NewVersion(DeviceWriter& writer) {
    const std::string signature = Signature(writer, fields);
    WriterState& state = writer.state;
    if (signature == state.fieldsSignature && state.version.major != 0) return;
    const uint32_t now = VersionTimeOf(opcua::Now());
    const std::set<std::string> before = SignatureLines(state.fieldsSignature);
    const std::set<std::string> after = SignatureLines(signature);
    const bool onlyAdded =
        state.version.major != 0 && std::includes(after.begin(), after.end(), before.begin(), before.end());
    const uint32_t minor = std::max(now, state.version.minor + 1);
    if (!onlyAdded) state.version.major = std::max(minor, state.version.major + 1);
    state.version.minor = onlyAdded ? minor : state.version.major;
    state.fieldsSignature = signature;
  }

  // The end of a batch: writers whose fields changed are described; those
  // whose items all went (their device was deleted) have their metadata
  // cleared.
  void CloseBatch() {
    for (auto& [id, writer] : writers) {
      writer.openMade = -1;
      writer.deltaOpen = false;
      if (!started) continue;
      if (writer.handles.empty()) {
        if (writer.hadItems && writer.announced) {
          Made clear;
          clear.kind = QueuedKind::ClearMetaData;
          clear.writerId = id;
          clear.clearName = writer.state.name;
          batch.push_back(std::move(clear));
          writer.announced = false;
          writer.storeDue = true;
        }
        writer.hadItems = false;
        continue;
      }
      if (writer.metaDue || writer.keyDue) {
        Describe(writer);
        writer.openMade = -1;
        writer.deltaOpen = false;
      }
    }
  }

  // ---- Storing ----
  // The record of a made message; its data set messages get their numbers.
  std::string Record(Made& made, uint32_t& changes) {
    changes = 0;
    switch (made.kind) {
      case QueuedKind::Data: {
        uint32_t& last = writers.at(made.writerId).state.lastSequenceNumber;
        for (DataSetMessage& m : made.data.messages) {
          m.sequenceNumber = ++last;
          changes += static_cast<uint32_t>(m.fields.size());
        }
        return EncodeRecord(made.data);
      }
      case QueuedKind::MetaData:
        return EncodeRecord(made.meta);
      case QueuedKind::ClearMetaData:
        return made.clearName;
    }
    return {};
  }

  // Raises the marks the batch's numbers would pass (and those a key frame
  // of a drop would), well ahead, so that the store is seldom written.
  void ReserveNumbers() {
    if (!storeOk) return;
    std::map<uint16_t, uint64_t> need;
    for (const Made& made : batch)
      if (made.kind == QueuedKind::Data) need[made.writerId] += made.data.messages.size();
    for (auto& [id, writer] : writers) {
      auto n = need.find(id);
      // One more for the key frame a drop may add in the same transaction.
      const uint64_t wanted = uint64_t{writer.state.lastSequenceNumber} + (n == need.end() ? 0 : n->second) + 1;
      if (wanted <= writer.mark) continue;
      writer.mark = static_cast<uint32_t>(std::min<uint64_t>(wanted + kMarkReserve, UINT32_MAX));
      writer.storeDue = true;
    }
  }

  StoredWriter StoredOf(const DeviceWriter& writer) const {
    StoredWriter stored;
    stored.writerId = writer.state.writerId;
    stored.name = writer.state.name;
    stored.mark = writer.mark;
    stored.fieldsSignature = writer.state.fieldsSignature;
    stored.version = writer.state.version;
    stored.cleared = !writer.announced;
    stored.fieldIds = writer.fieldIds;
    return stored;
  }

  // Saves in the store what it does not hold yet, before anything that
  // depends on it is queued or sent. false when it cannot be written: what
  // depends on it then waits. Without a store there is nothing to wait for.
  bool SaveStore() {
    if (!storeOk) return true;
    std::vector<StoredWriter> rows;
    for (const auto& [id, writer] : writers)
      if (writer.storeDue) rows.push_back(StoredOf(writer));
    if (rows.empty() && !storeQueueDue) return true;
    std::vector<const StoredWriter*> saved;
    for (const StoredWriter& row : rows) saved.push_back(&row);
    StoredQueue state;
    state.instance = queueOk ? queue.InstanceId() : 0;
    state.behind = queueBehind;
    state.clean = stopped;
    std::string error;
    if (!store.Save(saved, state, error)) {
      if (!storeFailing) Log(StoreLine(error));
      storeFailing = true;
      storeError = error;
      return false;
    }
    if (storeFailing) Log("MQTT writers' store " + store.Path() + " is written again");
    storeFailing = false;
    storeQueueDue = false;
    for (auto& [id, writer] : writers) writer.storeDue = false;
    return true;
  }

  std::string StoreLine(const std::string& error) const {
    return "MQTT writers' store " + store.Path() + " cannot be written (" + error + "); " +
           std::to_string(BatchChanges()) + " changes wait in memory until it can";
  }

  uint64_t BatchChanges() const {
    uint64_t changes = 0;
    for (const Made& made : batch) changes += made.fieldCount;
    return changes;
  }

  // While the store cannot be written the batch waits; memory holds no
  // more than the queue's limit of it: its oldest data goes first, and each
  // writer that lost some gets a key frame once the store takes writes.
  void TrimBatch() {
    uint64_t bytes = 0;
    for (const Made& made : batch) bytes += MadeBytes(made);
    for (auto it = batch.begin(); bytes > limitBytes && it != batch.end();) {
      if (it->kind != QueuedKind::Data) {
        ++it;
        continue;
      }
      bytes -= MadeBytes(*it);
      CountDropped(it->fieldCount);
      writers.at(it->writerId).keyDue = true;
      it = batch.erase(it);
    }
  }

  // About what a made message takes in memory.
  static uint64_t MadeBytes(const Made& made) {
    uint64_t bytes = sizeof(Made);
    for (const DataSetMessage& m : made.data.messages)
      for (const Field& f : m.fields) bytes += sizeof(Field) + f.name.size();
    for (const FieldMetaData& f : made.meta.fields) bytes += sizeof(FieldMetaData) + f.name.size();
    return bytes;
  }

  // One transaction: what waits in memory (it is older), the batch, the
  // states of its writers, the deletions; then the queue back under its
  // limit. What cannot be written waits in memory. The store takes the
  // writers' marks and changes first.
  void Store() {
    if (batch.empty() && toDelete.empty() && (unsaved.empty() || !queueOk) && !storeQueueDue) return;
    ReserveNumbers();
    if (!SaveStore()) {
      TrimBatch();
      return;
    }
    std::vector<std::string> bodies;
    std::vector<uint32_t> changeCounts;
    std::set<uint16_t> touched;
    for (Made& made : batch) {
      uint32_t changes = 0;
      bodies.push_back(Record(made, changes));
      changeCounts.push_back(changes);
      touched.insert(made.writerId);
    }
    const size_t made = batch.size();
    // What the transaction brings: its rows, and about as much again of the
    // pages it changes besides them, in the log.
    uint64_t incoming = 0;
    for (const Unsaved& u : unsaved) incoming += u.body.size() + kRowBytes;
    for (const std::string& body : bodies) incoming += body.size() + kRowBytes;
    std::string error;
    DropResult dropped;
    if (queueOk) queue.MakeLogRoom(2 * incoming + kLeastLogBytes);
    bool saved = queueOk && queue.Begin(error);
    // Room for the rows first, so that the file does not grow past its
    // share for the moment they take.
    if (saved && queue.UsedBytes() + incoming > rowLimitBytes)
      saved = DropOldest(
          incoming < rowLimitBytes ? std::min(rowLimitBytes * kDropToPercent / 100, rowLimitBytes - incoming) : 0,
          dropped, error);
    for (auto u = unsaved.begin(); saved && u != unsaved.end(); ++u)
      saved = queue.Append(u->writerId, u->kind, u->changes, u->body, error) != 0;
    for (size_t i = 0; saved && i < made; ++i)
      saved = queue.Append(batch[i].writerId, batch[i].kind, changeCounts[i], bodies[i], error) != 0;
    for (auto it = touched.begin(); saved && it != touched.end(); ++it)
      saved = queue.SaveWriter(writers.at(*it).state, error);
    if (saved && !toDelete.empty()) saved = queue.Delete(toDelete, error);
    if (saved && queue.UsedBytes() > rowLimitBytes)
      saved = DropOldest(rowLimitBytes * kDropToPercent / 100, dropped, error);
    if (saved) saved = AppendKeyFrames(dropped.writers, error);
    if (saved) saved = queue.Commit(error);
    if (!saved && queue.InTransaction()) queue.Rollback();
    lastCommit = Clock::now();
    if (saved) {
      CountDropped(dropped.changes);
      unsaved.clear();
      unsavedBytes = 0;
      toDelete.clear();
      toDeleteSet.clear();
      if (diskFailing && queueOk) Log("MQTT queue " + config.queuePath + " is written again");
      diskFailing = false;
      if (queueBehind) {
        // The queue holds every number given again.
        queueBehind = false;
        storeQueueDue = true;
      }
    } else {
      if (queueOk && queue.Damaged()) SetAside();
      if (!diskFailing) Log(DiskLine(error));
      diskFailing = true;
      diskError = error.empty() ? "the queue is not open" : error;
      // The key frames made for a drop went back with it: they are due.
      for (uint16_t id : dropped.writers)
        if (auto w = writers.find(id); w != writers.end()) w->second.keyDue = true;
      for (size_t i = 0; i < made; ++i) {
        Unsaved u;
        u.token = nextMemoryToken--;
        u.writerId = batch[i].writerId;
        u.kind = batch[i].kind;
        u.changes = changeCounts[i];
        u.body = std::move(bodies[i]);
        unsavedBytes += u.body.size();
        unsaved.push_back(std::move(u));
      }
      TrimUnsaved();
      // What waits in memory goes out before the queue holds it: the store
      // says so first, so that the next start does not take the queue's
      // numbers as the last given.
      if (!unsaved.empty() && !queueBehind) {
        queueBehind = true;
        storeQueueDue = true;
        SaveStore();
      }
    }
    batch.clear();
  }
  std::string DiskLine(const std::string& error) const {
    return "MQTT queue " + config.queuePath + " cannot be written (" + error + "); " + std::to_string(unsaved.size()) +
           " messages wait in memory and are sent while the broker is reachable";
  }

  // A damaged queue file is set aside and a new queue begins; what the old
  // one held is lost, and said so.
  void SetAside() {
    const uint64_t lost = queue.Changes();
    std::string error, notice;
    queueOk = queue.SetAside(error, notice);
    if (!notice.empty())
      Log(notice + " (" + std::to_string(lost) +
          " changes it held are lost); the SequenceNumbers go on where they were" +
          (writers.empty() ? std::string() : " (" + NextNumbers() + ")"));
    if (!queueOk) Log("MQTT queue " + config.queuePath + " cannot be used (" + error + ")");
    if (queueOk) instance = queue.InstanceId();
    // The marks now go with the new queue, which holds none of the numbers.
    queueBehind = queueBehind || !queueOk;
    storeQueueDue = true;
    cursor = 0;
    toDelete.clear();
    toDeleteSet.clear();
    for (auto& [id, writer] : writers)
      if (!writer.handles.empty()) writer.metaDue = writer.keyDue = true;
  }

  // Past the limit the oldest data rows go, down to target bytes (added to
  // what dropped holds already).
  bool DropOldest(uint64_t target, DropResult& dropped, std::string& error) {
    const DropResult more = queue.DropOldest(target, error);
    if (!error.empty()) return false;
    dropped.rows += more.rows;
    dropped.changes += more.changes;
    dropped.writers.insert(more.writers.begin(), more.writers.end());
    return true;
  }

  // Each writer that lost rows gets a key frame at the end, in the same
  // transaction, so that its items' newest values stay queued.
  bool AppendKeyFrames(const std::set<uint16_t>& ids, std::string& error) {
    for (uint16_t id : ids) {
      auto w = writers.find(id);
      if (!started || w == writers.end() || w->second.handles.empty()) continue;
      DeviceWriter& writer = w->second;
      writer.keyDue = true;
      writer.openMade = -1;
      Describe(writer);
      writer.openMade = -1;
      uint32_t changes = 0;
      const std::string body = Record(batch.back(), changes);
      if (queue.Append(id, QueuedKind::Data, changes, body, error) == 0) return false;
      if (!queue.SaveWriter(writer.state, error)) return false;
    }
    return true;
  }

  void CountDropped(uint64_t changes) {
    droppedChanges += changes;
    droppedSinceReport += changes;
  }

  // Memory holds no more than the queue's limit: the oldest data that is
  // not in flight goes first.
  void TrimUnsaved() {
    for (auto it = unsaved.begin(); unsavedBytes > limitBytes && it != unsaved.end();) {
      if (it->kind != QueuedKind::Data || inFlight.count(it->token)) {
        ++it;
        continue;
      }
      unsavedBytes -= it->body.size();
      CountDropped(it->changes);
      if (auto w = writers.find(it->writerId); w != writers.end()) w->second.keyDue = true;
      it = unsaved.erase(it);
    }
  }

  // ---- Sending ----
  // The message a queued record is: its topic and JSON text. false for
  // bytes that are no record.
  bool MakeOutgoing(int64_t token, QueuedKind kind, const std::string& body, Outgoing& out) const {
    const uint64_t low = token > 0 ? static_cast<uint64_t>(token) : kMemoryMessageMark | static_cast<uint64_t>(-token);
    const std::string messageId = MessageIdText(instance, low);
    out.token = token;
    switch (kind) {
      case QueuedKind::Data: {
        DataMessage message;
        if (!DecodeRecord(body, message)) return false;
        out.topic = DataTopic(identity, message.writerName);
        out.payload = EncodeDataMessage(identity, messageId, message);
        out.retain = false;
        out.messageType = "ua-data";
        return true;
      }
      case QueuedKind::MetaData: {
        MetaDataMessage message;
        if (!DecodeRecord(body, message)) return false;
        out.topic = MetaDataTopic(identity, message.writerName);
        out.payload = EncodeMetaDataMessage(identity, messageId, message);
        out.retain = true;
        out.messageType = "ua-metadata";
        return true;
      }
      case QueuedKind::ClearMetaData:
        out.topic = MetaDataTopic(identity, body);
        out.payload.clear();
        out.retain = true;
        out.messageType = "ua-metadata";
        return true;
    }
    return false;
  }

  std::set<uint16_t> HeldWriters() const {
    std::set<uint16_t> ids;
    for (const auto& [id, hold] : held)
      if (!hold.released) ids.insert(id);
    return ids;
  }

  // Hands the session the oldest messages it has room for: the queue's, then
  // those waiting in memory (they are newer).
  void Feed() {
    BrokerSession* broker = session.load();
    if (!broker || connection == 0) return;
    const size_t room = broker->Room();
    if (room == 0) return;
    const std::set<uint16_t> heldWriters = HeldWriters();
    auto skip = [this](int64_t id) { return inFlight.count(id) != 0 || toDeleteSet.count(id) != 0; };
    std::vector<Outgoing> out;
    bool more = queueOk;
    while (more && out.size() < room) {
      std::vector<QueuedRow> rows =
          queue.ReadAfter(cursor, std::min(room - out.size(), kReadRows), kReadBytes, heldWriters, skip);
      more = !rows.empty();
      for (QueuedRow& row : rows) {
        cursor = std::max(cursor, row.id);
        Outgoing message;
        if (!MakeOutgoing(row.id, row.kind, row.body, message)) {
          // Bytes that are no message go, counted.
          unreadableSinceReport++;
          if (toDeleteSet.insert(row.id).second) toDelete.push_back(row.id);
          continue;
        }
        inFlight[row.id] = InFlight{row.writerId, row.changes, message.topic};
        out.push_back(std::move(message));
      }
    }
    if (queueOk && queue.Damaged()) return SetAside();
    // What waits in memory goes out once the store knows that the queue does
    // not hold it (without a store nothing is kept to know it).
    const bool memoryMayGo = !storeOk || (queueBehind && !storeQueueDue);
    for (const Unsaved& u : unsaved) {
      if (out.size() >= room || !memoryMayGo) break;
      if (inFlight.count(u.token) || heldWriters.count(u.writerId)) continue;
      Outgoing message;
      if (!MakeOutgoing(u.token, u.kind, u.body, message)) continue;
      inFlight[u.token] = InFlight{u.writerId, u.changes, message.topic};
      out.push_back(std::move(message));
    }
    if (!out.empty()) broker->Submit(connection, std::move(out));
  }

  void OnSession(SessionEvent& event) {
    switch (event.kind) {
      case SessionEvent::Kind::Connected:
        connection = event.connection;
        cursor = 0;
        inFlight.clear();
        return;
      case SessionEvent::Kind::Lost:
        if (event.connection == connection) connection = 0;
        cursor = 0;
        inFlight.clear();
        return;
      case SessionEvent::Kind::Acknowledged: {
        auto it = inFlight.find(event.token);
        if (it == inFlight.end()) return;
        sentChanges += it->second.changes;
        held.erase(it->second.writerId);
        inFlight.erase(it);
        if (event.token > 0) {
          if (toDeleteSet.insert(event.token).second) toDelete.push_back(event.token);
          return;
        }
        auto u = std::find_if(unsaved.begin(), unsaved.end(), [&](const Unsaved& x) { return x.token == event.token; });
        if (u != unsaved.end()) {
          unsavedBytes -= u->body.size();
          unsaved.erase(u);
        }
        return;
      }
      case SessionEvent::Kind::Refused: {
        auto it = inFlight.find(event.token);
        if (it == inFlight.end()) return;
        const uint16_t writer = it->second.writerId;
        const std::string topic = it->second.topic;
        inFlight.erase(it);
        const auto now = Clock::now();
        Hold& hold = held[writer];
        if (!hold.released && hold.wait.count() != 0) return;  // another of its messages, refused as well
        const bool first = hold.wait.count() == 0;
        hold.wait = first ? kFirstHold : std::min(hold.wait * 2, kLastHold);
        hold.until = now + hold.wait;
        hold.released = false;
        if (first)
          Log("MQTT: " + config.settings.broker + " refused a publish on " + topic + ": " + event.text +
              "; the device's messages wait in the queue and are offered again, first in " +
              std::to_string(hold.wait.count() / 1000) + " s");
        return;
      }
    }
  }

  // Writers whose wait is over are read again from their oldest message.
  void ReleaseHolds(Clock::time_point now) {
    for (auto& [id, hold] : held) {
      if (hold.released || hold.until > now) continue;
      hold.released = true;
      int64_t first = 0;
      if (queueOk && queue.FirstOfWriter(id, 0, first)) cursor = std::min(cursor, first - 1);
    }
  }

  // ---- Reports ----
  void Report(Clock::time_point now, bool force) {
    if (!force && now < nextReport) return;
    nextReport = now + config.reportPeriod;
    if (droppedSinceReport) {
      Log("MQTT queue full (" + std::string(kMqttQueueLimitMB) + " " + std::to_string(config.settings.queueLimitMB) +
          "): " + std::to_string(droppedSinceReport) +
          " changes dropped, the oldest first; a key frame of each of their devices follows");
      droppedSinceReport = 0;
    }
    if (unreadableSinceReport) {
      Log("MQTT queue: " + std::to_string(unreadableSinceReport) + " unreadable messages dropped");
      unreadableSinceReport = 0;
    }
    if (!queueOk && !force) {
      // The queue's folder may be writable again.
      std::string error, notice;
      queueOk = queue.Open(config.queuePath, error, notice);
      if (!notice.empty()) Log(notice);
      if (queueOk) {
        instance = queue.InstanceId();
        storeQueueDue = true;
      }
    }
    if (diskFailing && !force) Log(DiskLine(diskError));
  }

  void PublishStatus(Clock::time_point now, bool force) {
    if (!force && now < nextStatus) return;
    nextStatus = now + kStatusPeriod;
    PublisherStatus s;
    if (BrokerSession* broker = session.load()) {
      SessionStatus ss = broker->Status();
      s.state = ss.state;
      s.reason = ss.reason;
      s.protocolVersion = ss.protocolVersion;
    }
    uint64_t waiting = queueOk ? queue.Changes() : 0, messages = queueOk ? queue.Rows() : 0;
    for (const Unsaved& u : unsaved) {
      waiting += u.changes;
      messages++;
    }
    for (const Made& made : batch) {
      waiting += made.fieldCount;
      messages++;
    }
    s.waitingChanges = waiting;
    s.waitingMessages = messages;
    s.inFlightMessages = inFlight.size();
    s.queueBytes = queueOk ? queue.FileBytes() : 0;
    s.sentChanges = sentChanges;
    s.droppedChanges = droppedChanges;
    s.diskFailing = diskFailing;
    std::lock_guard lock(statusMutex);
    s.broker = status.broker;
    if (s.state == SessionState::Stopped) s.reason = status.reason;
    status = s;
  }

  // ---- The loop ----
  // Waits for the next thing to do: a stop, a connection's news and a
  // quarter of the window acknowledged at once; item changes and other
  // acknowledgements gathered for a batch interval after the last commit.
  void Wait(std::unique_lock<std::mutex>& lock, bool flushDone) {
    for (;;) {
      const auto now = Clock::now();
      if (stop || (stopping && !flushDone) || SessionEventsDue()) return;
      const bool pending =
          !intake.empty() || !sessionEvents.empty() || !batch.empty() || !toDelete.empty() || storeQueueDue;
      const auto due = lastCommit + config.batchInterval;
      if (pending && now >= due) return;
      Clock::time_point wake = std::min(nextReport, nextStatus);
      if (pending) wake = std::min(wake, due);
      for (const auto& [id, hold] : held)
        if (!hold.released) wake = std::min(wake, hold.until);
      if (now >= wake) return;
      inboxSignal.wait_until(lock, wake);
    }
  }

  void Run() {
    nextReport = Clock::now() + config.reportPeriod;
    lastCommit = Clock::now() - config.batchInterval;
    bool flushDone = false;
    for (;;) {
      std::vector<ItemEvent> items;
      std::vector<SessionEvent> events;
      bool stopNow = false, stoppingNow = false;
      if (config.beforeBatch) config.beforeBatch();
      {
        std::unique_lock lock(inboxMutex);
        Wait(lock, flushDone);
        items.swap(intake);
        events.swap(sessionEvents);
        pendingAcks = 0;
        urgentEvent = false;
        stopNow = stop;
        stoppingNow = stopping;
      }
      for (SessionEvent& event : events) OnSession(event);
      for (ItemEvent& event : items) Apply(event);
      const auto now = Clock::now();
      if (stoppingNow || now >= lastCommit + config.batchInterval) {
        CloseBatch();
        Store();
      }
      ReleaseHolds(now);
      if (!stoppingNow) Feed();
      Report(now, false);
      PublishStatus(now, stoppingNow);
      if (stoppingNow && !flushDone) {
        flushDone = true;
        std::lock_guard lock(inboxMutex);
        flushed = true;
        inboxSignal.notify_all();
      }
      if (stopNow) break;
    }
    CloseBatch();
    Store();
    SaveExactMarks();
    Report(Clock::now(), true);
    PublishStatus(Clock::now(), true);
    if (queueOk) {
      queue.Shrink();
      queue.Close();
    }
    store.Close();
  }

  // A stop brings each mark down to the last number given, so that a queue
  // lost before the next start costs a gap of just what it held unsent.
  void SaveExactMarks() {
    if (!storeOk || !batch.empty()) return;  // the batch is held: the marks stay ahead of it
    for (auto& [id, writer] : writers) {
      if (writer.mark == writer.state.lastSequenceNumber) continue;
      writer.mark = writer.state.lastSequenceNumber;
      writer.storeDue = true;
    }
    // What waited in memory is lost now: the next start may not trust the
    // queue's numbers.
    if (!unsaved.empty() || !queueOk) queueBehind = true;
    storeQueueDue = true;
    stopped = true;
    SaveStore();
  }
};

// ---------------------------------------------------------------------------

std::unique_ptr<Publisher> Publisher::Create(PublisherConfig config) {
  if (!config.settings.Enabled()) return nullptr;
  return std::unique_ptr<Publisher>(new Publisher(std::move(config)));
}

Publisher::Publisher(PublisherConfig config) : m_config(std::move(config)) {
  const PublisherSettings& s = m_config.settings;
  m_identity.publisherId = s.publisherId.empty() ? m_config.hostName : s.publisherId;
  m_identity.topicPrefix = s.topicPrefix.empty() ? "opcua" : s.topicPrefix;
  m_engine = std::make_unique<Engine>(m_config, m_identity);
  Engine& engine = *m_engine;
  engine.ackWake = std::max<size_t>(1, m_config.maxInFlight / 4);
  engine.limitBytes =
      m_config.queueLimitBytes != 0 ? m_config.queueLimitBytes : uint64_t{std::max<uint32_t>(s.queueLimitMB, 1)} << 20;
  // The log and its index take their share of the limit on disk.
  const uint64_t logBytes = std::clamp(engine.limitBytes / 8, kLeastLogBytes, kMostLogBytes);
  engine.rowLimitBytes = engine.limitBytes > logBytes + kLogIndexBytes + kLeastLogBytes
                             ? engine.limitBytes - logBytes - kLogIndexBytes
                             : kLeastLogBytes;
  engine.queue.SetLogLimit(logBytes);
  engine.status.broker = s.broker;
  engine.OpenFiles();
  engine.thread = std::thread([&engine] { engine.Run(); });
}

Publisher::~Publisher() { Stop(); }

void Publisher::Start() {
  Engine& engine = *m_engine;
  if (m_started) return;
  m_started = true;
  ItemEvent start;
  start.kind = ItemEvent::Kind::Start;
  engine.Post(std::move(start));
  BrokerOptions options;
  const std::string refusal = SessionOptions(options);
  if (!refusal.empty()) {
    m_config.log("MQTT: " + refusal + "; the publisher does not connect and its queue keeps every change");
    std::lock_guard lock(engine.statusMutex);
    engine.status.reason = refusal;
    return;
  }
  BrokerSession::Events events;
  events.connected = [&engine](uint64_t n) { engine.Post(SessionEvent::Of(SessionEvent::Kind::Connected, n)); };
  events.lost = [&engine](uint64_t n) { engine.Post(SessionEvent::Of(SessionEvent::Kind::Lost, n)); };
  events.acknowledged = [&engine](int64_t token) {
    engine.Post(SessionEvent::Of(SessionEvent::Kind::Acknowledged, 0, token));
  };
  events.refused = [&engine](int64_t token, uint8_t reason, const std::string& text) {
    engine.Post(SessionEvent::Of(SessionEvent::Kind::Refused, 0, token, reason, text));
  };
  m_session = std::make_unique<BrokerSession>(std::move(options), std::move(events), m_config.log);
  engine.session = m_session.get();
  m_session->Start();
}

std::string Publisher::SessionOptions(BrokerOptions& options) const {
  const PublisherSettings& s = m_config.settings;
  std::string error;
  if (!ParseBrokerUrl(s.broker, options.address, error)) return error;
  options.clientId = s.clientId.empty() ? m_identity.publisherId : s.clientId;
  options.user = s.user;
  if (!s.passwordFile.empty() && !ReadSecretFile(s.passwordFile, options.password, error))
    return FileError(kMqttPasswordFile, error);
  if (!s.caFile.empty() && !CheckReadableFile(s.caFile, error)) return FileError(kMqttCaFile, error);
  if (s.certificateFile.empty() != s.keyFile.empty())
    return std::string(kMqttCertificateFile) + " and " + kMqttKeyFile + " go together: one of them is empty";
  if (!s.certificateFile.empty() && !CheckReadableFile(s.certificateFile, error))
    return FileError(kMqttCertificateFile, error);
  if (!s.keyFile.empty() && !CheckPrivateFile(s.keyFile, error)) return FileError(kMqttKeyFile, error);
  if (!options.address.tls && !(s.caFile.empty() && s.certificateFile.empty()))
    m_config.log("MQTT: " + options.address.Url() + " is not mqtts://: " + kMqttCaFile + ", " + kMqttCertificateFile +
                 " and " + kMqttKeyFile + " are not used");
  if (!s.passwordFile.empty() && s.user.empty())
    m_config.log(std::string("MQTT: ") + kMqttPasswordFile + " is set without " + kMqttUser + "; no password is sent");
  options.caFile = s.caFile;
  options.certificateFile = s.certificateFile;
  options.keyFile = s.keyFile;
  options.keepAliveSeconds = m_config.keepAliveSeconds;
  options.connectTimeout = m_config.connectTimeout;
  options.firstRetry = m_config.firstRetry;
  options.lastRetry = m_config.lastRetry;
  options.maxInFlight = m_config.maxInFlight;
  options.statusTopic = StatusTopic(m_identity);
  Engine* engine = m_engine.get();
  const PublisherIdentity* identity = &m_identity;
  const uint64_t instance = RandomBits();
  options.statusPayload = [engine, identity, instance](PubSubState state) {
    const uint64_t n = engine->statusMessages.fetch_add(1) + 1;
    return EncodeStatusMessage(*identity, MessageIdText(instance, kStatusMessageMark | n), state);
  };
  return {};
}

void Publisher::Stop() {
  Engine& engine = *m_engine;
  if (!engine.thread.joinable()) return;
  {
    std::unique_lock lock(engine.inboxMutex);
    engine.stopping = true;
    engine.inboxSignal.notify_all();
    engine.inboxSignal.wait(lock, [&] { return engine.flushed; });
  }
  // The acknowledgements that come while the session ends still reach the
  // queue thread, which deletes their rows before it ends.
  if (m_session) m_session->Stop(m_config.stopGrace);
  {
    std::lock_guard lock(engine.inboxMutex);
    engine.stop = true;
    engine.inboxSignal.notify_all();
  }
  engine.thread.join();
  engine.session = nullptr;
  m_session.reset();
}

PublisherStatus Publisher::Status() const {
  std::lock_guard lock(m_engine->statusMutex);
  return m_engine->status;
}

void Publisher::OnItemCreated(uint32_t handle, const std::string& itemId, const ItemOwner& owner, uint32_t dataType,
                              const opcua::DataValue& value) {
  ItemEvent event;
  event.kind = ItemEvent::Kind::Created;
  event.handle = handle;
  event.dataType = dataType;
  event.itemId = itemId;
  event.owner = owner;
  event.value = value;
  m_engine->Post(std::move(event));
}

void Publisher::OnItemRetyped(uint32_t handle, uint32_t dataType) {
  ItemEvent event;
  event.kind = ItemEvent::Kind::Retyped;
  event.handle = handle;
  event.dataType = dataType;
  m_engine->Post(std::move(event));
}

void Publisher::OnItemChanged(uint32_t handle, const opcua::DataValue& value) {
  ItemEvent event;
  event.kind = ItemEvent::Kind::Changed;
  event.handle = handle;
  event.value = value;
  m_engine->Post(std::move(event));
}

void Publisher::OnItemRemoved(uint32_t handle) {
  ItemEvent event;
  event.kind = ItemEvent::Kind::Removed;
  event.handle = handle;
  m_engine->Post(std::move(event));
}

}  // namespace pubsub
