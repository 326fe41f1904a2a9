#pragma once

// The writers' store of the publisher: an SQLite file beside the queue
// ("MqttWriters.db") that keeps every data set writer the publisher ever
// announced, whatever becomes of the queue and of the configuration: the
// device's name, its DataSetWriterId, a mark that no SequenceNumber it was
// given passes, its metadata's version and the fields it was made for, each
// field's DataSetFieldId, and whether its metadata was cleared (its device
// deleted). It also names the queue whose numbers go with the marks, and
// whether numbers were given that the queue may not hold (while it could
// not be written), and whether the last run stopped with every mark at its
// last number. A device of the same name is the same writer at every start;
// a queue that is lost, set aside, replaced or older than the marks
// continues each writer's numbers above its mark.
//
// Every save is one transaction made durable before it returns
// (synchronous FULL: a power cut keeps it), so that the publisher saves
// here before its queue holds, or the broker is given, anything that
// depends on it. Saves are rare: a writer's first appearance, its new
// fields or version, and a mark raised well ahead of the numbers given.
//
// One thread owns a WriterStore (it is not thread-safe).

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pubsub/Messages.h"

struct sqlite3;

namespace pubsub {

namespace sqlite {
enum class Opened : int;
}

// What the store keeps of a writer.
struct StoredWriter {
  uint16_t writerId = 0;
  std::string name;
  uint32_t mark = 0;            // no SequenceNumber above it was ever given
  std::string fieldsSignature;  // of its fields when its version was made
  ConfigurationVersion version;
  bool cleared = false;                     // its device was deleted and its retained metadata cleared
  std::map<std::string, FieldId> fieldIds;  // every field it ever had, by name
  bool operator==(const StoredWriter&) const = default;
};

// The queue the marks go with.
struct StoredQueue {
  uint64_t instance = 0;  // its InstanceId; 0: none yet
  // Numbers were given (sent from memory) that the queue may not hold: its
  // own numbers cannot be trusted at the next start.
  bool behind = false;
  // The last run stopped with each mark at the last number it gave.
  bool clean = false;
  bool operator==(const StoredQueue&) const = default;
};

class WriterStore {
 public:
  WriterStore();
  ~WriterStore();
  WriterStore(const WriterStore&) = delete;
  WriterStore& operator=(const WriterStore&) = delete;

  // Opens the store at path, making it when it is missing. A file that is
  // not a readable store is set aside as "<path>.unreadable-<stamp>" and a
  // new store begins; notice then says so in one line. false, with the
  // reason, only when no store can be had (the folder cannot be written).
  bool Open(const std::string& path, std::string& error, std::string& notice);
  bool IsOpen() const { return m_db != nullptr; }
  // Made by the last Open (no store was there, or it was set aside).
  bool IsNew() const { return m_new; }
  void Close();
  const std::string& Path() const { return m_path; }

  std::map<uint16_t, StoredWriter> Writers();
  StoredQueue Queue();

  // Saves the writers given (whole: a writer's row and its field ids; ids
  // already kept stay as they are) and the queue, in one durable
  // transaction. false, with the reason (nothing of it kept), when it
  // cannot be written.
  bool Save(const std::vector<const StoredWriter*>& writers, const StoredQueue& queue, std::string& error);

  // A new DataSetFieldId: random (a version 4 Guid).
  static FieldId NewFieldId();

 private:
  sqlite3* m_db = nullptr;
  std::string m_path;
  bool m_new = false;

  sqlite::Opened OpenFile(std::string& error, std::string& reason);
};

}  // namespace pubsub
