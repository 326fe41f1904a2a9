#pragma once

// The store-and-forward queue of the publisher: an SQLite file in the home
// folder that holds every message from the moment it is handed over until
// the broker has acknowledged it, and the state of each writer (its last
// sequence number and its metadata version), so that both survive a stop,
// a start and a kill.
//
// One thread owns a MessageQueue (it is not thread-safe). Writes happen in
// transactions: Begin, any number of Append, SaveWriter, ForgetWriter and
// Delete, then Commit. A commit is durable once it returns true (WAL mode;
// a kill of the process loses nothing committed, a loss of power may lose
// the last commits but leaves a consistent queue); a kill before it loses
// the whole transaction and nothing else. The caller batches: one
// transaction every few milliseconds, never one per message. A write that
// fails rolls the whole transaction back at once: the writes after it fail
// with the same error, and so does Commit.
//
// Rows are read back in the order they were appended (their id), which
// never repeats within one queue file, not even after the queue emptied.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pubsub/Messages.h"

struct sqlite3;
struct sqlite3_stmt;

namespace pubsub {

namespace sqlite {
enum class Opened : int;
}

// What a row holds.
enum class QueuedKind : uint8_t {
  Data = 0,           // a DataMessage record
  MetaData = 1,       // a MetaDataMessage record
  ClearMetaData = 2,  // the writer is gone: its retained metadata is cleared (body: its name)
};

struct QueuedRow {
  int64_t id = 0;
  uint16_t writerId = 0;
  QueuedKind kind = QueuedKind::Data;
  uint32_t changes = 0;  // item changes the message carries (0 but for data)
  std::string body;      // the record (Record.h)
};

// What the queue keeps of a writer between runs.
struct WriterState {
  uint16_t writerId = 0;
  std::string name;                 // its last name
  uint32_t lastSequenceNumber = 0;  // 0: none given yet
  std::string fieldsSignature;      // of its fields when its version was made
  ConfigurationVersion version;
  bool operator==(const WriterState&) const = default;
};

// What DropOldest took out.
struct DropResult {
  uint64_t rows = 0;
  uint64_t changes = 0;        // item changes of the data rows dropped
  std::set<uint16_t> writers;  // writers whose data rows were dropped
};

class MessageQueue {
 public:
  MessageQueue();
  ~MessageQueue();
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  // Opens the queue file at path, making it when it is missing. A file that
  // is not a readable queue (cut short, written over, another kind of file,
  // a damaged database) is set aside under a new name beside it,
  // "<path>.unreadable-<yyyymmddhhmmss>" (a number added when that exists),
  // and a new queue begins; notice then says so in one line that names both
  // files and the reason. false, with the reason in error, only when no
  // queue can be had at all (the folder cannot be written, the disk is
  // full).
  bool Open(const std::string& path, std::string& error, std::string& notice);
  bool IsOpen() const { return m_db != nullptr; }
  void Close();
  const std::string& Path() const { return m_path; }

  // A call met a damaged file after it was opened (SQLite found the
  // database malformed, or a row no queue writes): a write failed with that
  // error, a read returned what it had read before. The queue should then be
  // set aside: SetAside closes the file, renames it as Open does and opens a
  // new queue at the same path, notice naming both files and the damage;
  // false (error) as for Open.
  bool Damaged() const { return !m_damage.empty(); }
  bool SetAside(std::string& error, std::string& notice);

  // A random 64-bit number made with the file: with a row's id it makes a
  // message id that no other message of any queue file has.
  uint64_t InstanceId() const { return m_instance; }

  // ---- Transactions ----
  bool Begin(std::string& error);
  // The new row's id; 0 (with error) when it could not be written.
  int64_t Append(uint16_t writerId, QueuedKind kind, uint32_t changes, std::string_view body, std::string& error);
  bool SaveWriter(const WriterState& state, std::string& error);
  // Drops what is kept of the writer (its rows stay until deleted).
  bool ForgetWriter(uint16_t writerId, std::string& error);
  bool Delete(const std::vector<int64_t>& ids, std::string& error);
  // Makes the transaction's work durable; false (the transaction rolled
  // back, nothing of it kept) with the reason, such as a full disk.
  bool Commit(std::string& error);
  void Rollback();
  bool InTransaction() const { return m_inTransaction; }

  // ---- Reading ----
  // Rows with an id above after, in order, skipping those of the writers in
  // held and those skip says to skip; at most maxRows of them and, past the
  // first, at most maxBytes of bodies.
  std::vector<QueuedRow> ReadAfter(int64_t after, size_t maxRows, size_t maxBytes, const std::set<uint16_t>& held = {},
                                   const std::function<bool(int64_t id)>& skip = {});
  // The oldest row of a writer at or above from; false when there is none.
  bool FirstOfWriter(uint16_t writerId, int64_t from, int64_t& id);
  std::map<uint16_t, WriterState> Writers();

  // ---- Size ----
  // Rows and item changes waiting (counted as rows come and go; inside a
  // transaction they include its work, and a rollback takes it back).
  uint64_t Rows() const { return m_rows; }
  uint64_t Changes() const { return m_changes; }
  // Bytes of the file that hold rows (its pages in use).
  uint64_t UsedBytes();
  // Bytes the file takes on disk (with its write-ahead log; the log's
  // shared-memory index beside it takes 32 KB more).
  uint64_t FileBytes();
  // The most the write-ahead log may take (4 MB unless set; kept across
  // SetAside and Open): it is copied into the file once it holds half of
  // it, and cut back to half whenever it starts over, so that the other half
  // is room for a transaction larger than those before it.
  void SetLogLimit(uint64_t bytes);
  // Outside a transaction: copies the log into the file and empties it when
  // a transaction of about bytes would take it past its limit, so that the
  // log stays within it unless one transaction alone is larger.
  void MakeLogRoom(uint64_t bytes);
  // Inside a transaction: deletes the oldest data rows (never metadata)
  // until the rows left take at most targetBytes (UsedBytes after the
  // commit), and says what went. It deletes in rounds sized from the
  // average row and checks after each, so it may take a round's last rows
  // more than needed; when only metadata is left it stops above the target.
  DropResult DropOldest(uint64_t targetBytes, std::string& error);
  // Gives pages no row uses back to the file system, at most 256 (1 MB) a
  // call (outside a transaction; nothing inside one).
  void Shrink();

 private:
  sqlite3* m_db = nullptr;
  std::string m_path;
  uint64_t m_instance = 0;
  bool m_inTransaction = false;
  uint64_t m_rows = 0;
  uint64_t m_changes = 0;
  // The counts as the open transaction found them, for a rollback.
  uint64_t m_rowsAtBegin = 0;
  uint64_t m_changesAtBegin = 0;
  // Why a write of the open transaction failed (it was rolled back then);
  // empty while all went well.
  std::string m_failure;
  std::string m_damage;  // why the file was found damaged, empty while it is not
  uint64_t m_pageSize = 0;
  uint64_t m_logLimit = 4u << 20;
  uint64_t m_logFrames = 0;  // pages the log holds since it last started over
  uint64_t m_lastTransactionFrames = 0;
  // Prepared statements, kept for the file's life.
  struct Statements;
  std::unique_ptr<Statements> m_statements;

  sqlite::Opened OpenFile(std::string& error, std::string& reason);
  bool CreateQueue(std::string& error);
  bool SetAsideAndReopen(const std::string& reason, std::string& error, std::string& notice);
  void CloseFile(bool checkpoint);
  std::string Fail(int code);
  bool CanWrite(std::string& error) const;
  bool ApplyLogLimit();
  static int OnLogWritten(void* self, sqlite3* db, const char* schema, int frames);
  uint64_t LogBytes(uint64_t frames) const;
  bool WriteFailed(int code, std::string& error);
};

}  // namespace pubsub
