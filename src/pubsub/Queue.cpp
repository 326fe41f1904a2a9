#include "pubsub/Queue.h"

#include <sqlite3.h>

#include <algorithm>
#include <random>

#include "pubsub/SqliteFile.h"

namespace pubsub {

using namespace sqlite;

namespace {

// The meta table's marker: a database without it is not a queue.
constexpr const char* kQueueFormat = "MQTT queue";
constexpr int64_t kQueueFormatVersion = 1;
constexpr FileKind kQueueKind{kQueueFormat, kQueueFormatVersion, "an MQTT queue", "queue"};

// Another program that holds the file (a look with the sqlite3 shell) is
// waited for this long before a call gives up.
constexpr int kQueueBusyMs = 1000;
// Pages one Shrink gives back: a bounded step, so that a call stays short.
constexpr const char* kShrinkSql = "PRAGMA incremental_vacuum(256)";
// Rows DropOldest deletes at least and at most in one round.
constexpr int64_t kDropChunkMin = 16;
constexpr int64_t kDropChunkMax = 10000;

// Rows carry their writer and kind as small integers and the record as a
// blob, so that a message of one change takes little more than its record.
// AUTOINCREMENT keeps ids from repeating after the newest rows went.
// rows_by_writer (writer, then the row id it holds) lets FirstOfWriter seek
// instead of scanning a queue of millions of rows; it costs about 11 bytes
// a row (54 without it, 65 with it for a record of 40 bytes, measured with
// 100,000 rows appended, and the same as they come and go).
constexpr const char* kQueueSchema =
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value) WITHOUT ROWID;"
    "CREATE TABLE writers(writer INTEGER PRIMARY KEY, name TEXT NOT NULL, sequence INTEGER NOT NULL,"
    " signature BLOB NOT NULL, major INTEGER NOT NULL, minor INTEGER NOT NULL);"
    "CREATE TABLE rows(id INTEGER PRIMARY KEY AUTOINCREMENT, writer INTEGER NOT NULL, kind INTEGER NOT NULL,"
    " changes INTEGER NOT NULL, body BLOB NOT NULL);"
    "CREATE INDEX rows_by_writer ON rows(writer);";

// The statements kept for the file's life, in the order of kKeptSql.
enum class Kept {
  Begin,
  Commit,
  Rollback,
  Append,
  SaveWriter,
  ForgetWriter,
  ChangesOf,
  DeleteRow,
  ReadAfter,
  FirstOfWriter,
  Writers,
  DropOldest,
  PageCount,
  FreePages,
  Shrink,
  Count
};
constexpr const char* kKeptSql[] = {
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "INSERT INTO rows(writer, kind, changes, body) VALUES(?1, ?2, ?3, ?4)",
    "INSERT OR REPLACE INTO writers(writer, name, sequence, signature, major, minor) VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
    "DELETE FROM writers WHERE writer = ?1",
    "SELECT changes FROM rows WHERE id = ?1",
    "DELETE FROM rows WHERE id = ?1",
    "SELECT id, writer, kind, changes, body FROM rows WHERE id > ?1 ORDER BY id",
    "SELECT id FROM rows WHERE writer = ?1 AND id >= ?2 ORDER BY id LIMIT 1",
    "SELECT writer, name, sequence, signature, major, minor FROM writers",
    "DELETE FROM rows WHERE id IN (SELECT id FROM rows WHERE kind = 0 ORDER BY id LIMIT ?1) RETURNING writer, changes",
    "PRAGMA page_count",
    "PRAGMA freelist_count",
    kShrinkSql,
};
static_assert(std::size(kKeptSql) == static_cast<size_t>(Kept::Count));

uint64_t NewInstanceId() {
  std::random_device random;
  uint64_t id = 0;
  while (id == 0) id = (static_cast<uint64_t>(random()) << 32) ^ random();
  return id;
}

}  // namespace

struct MessageQueue::Statements {
  sqlite3_stmt* kept[static_cast<size_t>(Kept::Count)] = {};
  ~Statements() {
    for (sqlite3_stmt* statement : kept) sqlite3_finalize(statement);
  }
  sqlite3_stmt* operator[](Kept which) const { return kept[static_cast<size_t>(which)]; }
};

MessageQueue::MessageQueue() = default;
MessageQueue::~MessageQueue() { Close(); }

bool MessageQueue::Open(const std::string& path, std::string& error, std::string& notice) {
  Close();
  error.clear();
  notice.clear();
  m_path = path;
  std::string reason;
  switch (OpenFile(error, reason)) {
    case Opened::Yes:
      return true;
    case Opened::Unreadable:
      return SetAsideAndReopen(reason, error, notice);
    case Opened::Failed:
      break;
  }
  CloseFile(true);
  return false;
}

bool MessageQueue::SetAside(std::string& error, std::string& notice) {
  error.clear();
  notice.clear();
  if (m_path.empty()) {
    error = "no queue file to set aside";
    return false;
  }
  const std::string reason = m_damage.empty() ? "set aside on request" : m_damage;
  return SetAsideAndReopen(reason, error, notice);
}

bool MessageQueue::SetAsideAndReopen(const std::string& reason, std::string& error, std::string& notice) {
  // A damaged file is left as it was found: no checkpoint writes into it.
  CloseFile(false);
  std::string aside;
  if (!MoveAside(m_path, aside, error)) return false;
  notice = "MQTT queue " + m_path + " could not be read (" + reason + "); it was set aside as " + aside +
           " and a new queue begins";
  std::string again;
  switch (OpenFile(error, again)) {
    case Opened::Yes:
      return true;
    case Opened::Unreadable:
      error = again;
      break;
    case Opened::Failed:
      break;
  }
  CloseFile(false);
  return false;
}

void MessageQueue::Close() {
  Rollback();
  CloseFile(true);
}

void MessageQueue::CloseFile(bool checkpoint) {
  m_statements.reset();
  if (m_db) {
    // The last connection to close copies the log into the file and removes
    // it; a damaged file keeps its log as it is instead.
    if (!checkpoint) sqlite3_db_config(m_db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_close_v2(m_db);
    m_db = nullptr;
  }
  m_instance = 0;
  m_inTransaction = false;
  m_rows = m_changes = m_rowsAtBegin = m_changesAtBegin = 0;
  m_failure.clear();
  m_damage.clear();
  m_pageSize = 0;
}

Opened MessageQueue::OpenFile(std::string& error, std::string& reason) {
  if (OpenConnection(m_path, kQueueBusyMs, m_db, error) != Opened::Yes) return Opened::Failed;
  int rc;
  const auto failed = [&](int code) { return FailedOpening(m_db, code, error, reason); };
  const auto unreadable = [&](std::string why) {
    reason = std::move(why);
    return Opened::Unreadable;
  };

  // synchronous=NORMAL: in WAL mode a commit is in the log (in the system's
  // page cache) when COMMIT returns, so a kill of the process loses nothing
  // committed; a loss of power may lose the last commits, never the file's
  // consistency. FULL adds an fsync of the log to every commit. Measured
  // with commits of 10 rows on a virtual disk whose fsync is cheap: NORMAL
  // 4,100-5,700 commits/s, FULL 2,200-3,800; on an SD card, eMMC or a
  // spinning disk one fsync takes milliseconds, about the caller's whole
  // interval between commits.
  // Deleted rows hold nothing secret: freed space is not zeroed (which the
  // Debian build does by default, at the cost of writing every freed page).
  if ((rc = sqlite3_exec(m_db, "PRAGMA synchronous=NORMAL; PRAGMA secure_delete=OFF;", nullptr, nullptr, nullptr)) !=
      SQLITE_OK)
    return failed(rc);

  int64_t tables = 0;
  if ((rc = QueryFirstValue(m_db, "SELECT count(*) FROM sqlite_schema", &tables)) != SQLITE_OK) return failed(rc);
  if (tables == 0) {
    // A new file, an empty one, or one whose making was cut short before
    // its tables were committed: nothing in it to keep.
    if (!CreateQueue(error)) return Opened::Failed;
  } else if (const Opened known = CheckKnownFile(m_db, kQueueKind, error, reason); known != Opened::Yes) {
    return known;
  }

  if (const Opened logged = UseWriteAheadLog(m_db, error, reason); logged != Opened::Yes) return logged;
  int64_t value = 0;
  if ((rc = QueryFirstValue(m_db, "PRAGMA page_size", &value)) != SQLITE_OK) return failed(rc);
  m_pageSize = static_cast<uint64_t>(value);
  if (!ApplyLogLimit()) return failed(sqlite3_errcode(m_db));
  value = 0;
  if ((rc = QueryFirstValue(m_db, "SELECT value FROM meta WHERE key = 'instance'", &value)) != SQLITE_OK)
    return failed(rc);
  if (value == 0) return unreadable("it has no instance id");
  m_instance = static_cast<uint64_t>(value);

  m_statements = std::make_unique<Statements>();
  for (size_t i = 0; i < std::size(kKeptSql); ++i) {
    rc = sqlite3_prepare_v3(m_db, kKeptSql[i], -1, SQLITE_PREPARE_PERSISTENT, &m_statements->kept[i], nullptr);
    // The marker is there but a table or column is not: not a queue of ours.
    if ((rc & 0xff) == SQLITE_ERROR) return unreadable(sqlite3_errmsg(m_db));
    if (rc != SQLITE_OK) return failed(rc);
  }

  sqlite3_stmt* count = nullptr;
  rc = sqlite3_prepare_v2(m_db, "SELECT count(*), coalesce(sum(changes), 0) FROM rows", -1, &count, nullptr);
  if (rc == SQLITE_OK && (rc = sqlite3_step(count)) == SQLITE_ROW) {
    m_rows = static_cast<uint64_t>(sqlite3_column_int64(count, 0));
    m_changes = static_cast<uint64_t>(sqlite3_column_int64(count, 1));
    rc = SQLITE_OK;
  }
  sqlite3_finalize(count);
  if (rc != SQLITE_OK) return failed(rc);
  return Opened::Yes;
}

bool MessageQueue::CreateQueue(std::string& error) {
  // Pages freed by deletes stay in the file until Shrink gives them back a
  // few at a time (a full vacuum would rewrite the whole file at once).
  int64_t autoVacuum = 0;
  int rc = sqlite3_exec(m_db, "PRAGMA auto_vacuum=INCREMENTAL", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) rc = QueryFirstValue(m_db, "PRAGMA auto_vacuum", &autoVacuum);
  // A file whose making was cut short has its first page already, and the
  // mode then takes effect only through a vacuum (of an empty file).
  if (rc == SQLITE_OK && autoVacuum != 2) rc = sqlite3_exec(m_db, "VACUUM", nullptr, nullptr, nullptr);
  std::string mode;
  if (rc == SQLITE_OK) rc = QueryFirstValue(m_db, "PRAGMA journal_mode=WAL", nullptr, &mode);
  if (rc != SQLITE_OK) {
    error = sqlite3_errmsg(m_db);
    return false;
  }
  const std::string made = std::string("BEGIN IMMEDIATE;") + kQueueSchema +
                           "INSERT INTO meta(key, value) VALUES('format', '" + kQueueFormat + "'), ('version', " +
                           std::to_string(kQueueFormatVersion) + "), ('instance', " +
                           std::to_string(static_cast<int64_t>(NewInstanceId())) + ");COMMIT;";
  if ((rc = sqlite3_exec(m_db, made.c_str(), nullptr, nullptr, nullptr)) != SQLITE_OK) {
    error = sqlite3_errmsg(m_db);
    if (!sqlite3_get_autocommit(m_db)) sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  }
  return true;
}

std::string MessageQueue::Fail(int code) {
  std::string message = sqlite3_errmsg(m_db);
  if (IsDamageCode(code) && m_damage.empty()) m_damage = message;
  return message;
}

bool MessageQueue::CanWrite(std::string& error) const {
  if (!m_db) {
    error = "the queue is not open";
  } else if (!m_inTransaction) {
    error = "no transaction is open";
  } else if (!m_failure.empty()) {
    error = m_failure;
  } else {
    return true;
  }
  return false;
}

bool MessageQueue::WriteFailed(int code, std::string& error) {
  error = Fail(code);
  m_failure = error;
  // SQLite may have rolled the transaction back itself (a full disk, an I/O
  // error); either way none of it is kept, and no later write of this
  // transaction may slip into a transaction of its own.
  if (!sqlite3_get_autocommit(m_db)) StatementUse((*m_statements)[Kept::Rollback]).Step();
  m_rows = m_rowsAtBegin;
  m_changes = m_changesAtBegin;
  return false;
}

bool MessageQueue::Begin(std::string& error) {
  if (!m_db) {
    error = "the queue is not open";
    return false;
  }
  if (m_inTransaction) {
    error = "a transaction is open already";
    return false;
  }
  // A rollback that failed (an I/O error) left SQLite's transaction open.
  if (!sqlite3_get_autocommit(m_db)) StatementUse((*m_statements)[Kept::Rollback]).Step();
  const int rc = StatementUse((*m_statements)[Kept::Begin]).Step();
  if (rc != SQLITE_DONE) {
    error = Fail(rc);
    return false;
  }
  m_inTransaction = true;
  m_failure.clear();
  m_rowsAtBegin = m_rows;
  m_changesAtBegin = m_changes;
  return true;
}

int64_t MessageQueue::Append(uint16_t writerId, QueuedKind kind, uint32_t changes, std::string_view body,
                             std::string& error) {
  if (!CanWrite(error)) return 0;
  StatementUse use((*m_statements)[Kept::Append]);
  sqlite3_bind_int(*use, 1, writerId);
  sqlite3_bind_int(*use, 2, static_cast<int>(kind));
  sqlite3_bind_int64(*use, 3, changes);
  int rc = BindBlob(*use, 4, body);
  if (rc == SQLITE_OK) rc = use.Step();
  if (rc != SQLITE_DONE) {
    WriteFailed(rc, error);
    return 0;
  }
  ++m_rows;
  m_changes += changes;
  return sqlite3_last_insert_rowid(m_db);
}

bool MessageQueue::SaveWriter(const WriterState& state, std::string& error) {
  if (!CanWrite(error)) return false;
  StatementUse use((*m_statements)[Kept::SaveWriter]);
  sqlite3_bind_int(*use, 1, state.writerId);
  int rc = BindText(*use, 2, state.name);
  sqlite3_bind_int64(*use, 3, state.lastSequenceNumber);
  if (rc == SQLITE_OK) rc = BindBlob(*use, 4, state.fieldsSignature);
  sqlite3_bind_int64(*use, 5, state.version.major);
  sqlite3_bind_int64(*use, 6, state.version.minor);
  if (rc == SQLITE_OK) rc = use.Step();
  return rc == SQLITE_DONE || WriteFailed(rc, error);
}

bool MessageQueue::ForgetWriter(uint16_t writerId, std::string& error) {
  if (!CanWrite(error)) return false;
  StatementUse use((*m_statements)[Kept::ForgetWriter]);
  sqlite3_bind_int(*use, 1, writerId);
  const int rc = use.Step();
  return rc == SQLITE_DONE || WriteFailed(rc, error);
}

bool MessageQueue::Delete(const std::vector<int64_t>& ids, std::string& error) {
  if (!CanWrite(error)) return false;
  // A look and a delete: RETURNING would build a table for every row.
  for (int64_t id : ids) {
    uint64_t changes = 0;
    {
      StatementUse use((*m_statements)[Kept::ChangesOf]);
      sqlite3_bind_int64(*use, 1, id);
      const int rc = use.Step();
      if (rc == SQLITE_DONE) continue;  // gone already
      if (rc != SQLITE_ROW) return WriteFailed(rc, error);
      changes = static_cast<uint64_t>(sqlite3_column_int64(*use, 0));
    }
    StatementUse use((*m_statements)[Kept::DeleteRow]);
    sqlite3_bind_int64(*use, 1, id);
    const int rc = use.Step();
    if (rc != SQLITE_DONE) return WriteFailed(rc, error);
    --m_rows;
    m_changes -= changes;
  }
  return true;
}

bool MessageQueue::Commit(std::string& error) {
  if (!m_db || !m_inTransaction) {
    error = "no transaction is open";
    return false;
  }
  m_inTransaction = false;
  if (!m_failure.empty()) {
    error = m_failure;
    m_failure.clear();
    return false;
  }
  int rc;
  {
    StatementUse use((*m_statements)[Kept::Commit]);
    rc = use.Step();
    if (rc != SQLITE_DONE) error = Fail(rc);
  }
  if (rc == SQLITE_DONE) return true;
  if (!sqlite3_get_autocommit(m_db)) StatementUse((*m_statements)[Kept::Rollback]).Step();
  m_rows = m_rowsAtBegin;
  m_changes = m_changesAtBegin;
  return false;
}

void MessageQueue::Rollback() {
  if (!m_db || !m_inTransaction) return;
  if (!sqlite3_get_autocommit(m_db)) StatementUse((*m_statements)[Kept::Rollback]).Step();
  m_inTransaction = false;
  m_failure.clear();
  m_rows = m_rowsAtBegin;
  m_changes = m_changesAtBegin;
}

std::vector<QueuedRow> MessageQueue::ReadAfter(int64_t after, size_t maxRows, size_t maxBytes,
                                               const std::set<uint16_t>& held,
                                               const std::function<bool(int64_t id)>& skip) {
  std::vector<QueuedRow> rows;
  if (!m_db || maxRows == 0) return rows;
  StatementUse use((*m_statements)[Kept::ReadAfter]);
  sqlite3_bind_int64(*use, 1, after);
  size_t bytes = 0;
  int rc;
  while ((rc = use.Step()) == SQLITE_ROW) {
    const int64_t id = sqlite3_column_int64(*use, 0);
    const int64_t writer = sqlite3_column_int64(*use, 1);
    const int64_t kind = sqlite3_column_int64(*use, 2);
    if (writer < 0 || writer > UINT16_MAX || kind < 0 || kind > static_cast<int>(QueuedKind::ClearMetaData)) {
      // Only a damaged file holds such a row; it cannot be sent.
      if (m_damage.empty()) m_damage = "row " + std::to_string(id) + " is not a message";
      continue;
    }
    if (held.count(static_cast<uint16_t>(writer)) || (skip && skip(id))) continue;
    const size_t size = static_cast<size_t>(sqlite3_column_bytes(*use, 4));
    if (!rows.empty() && bytes + size > maxBytes) break;
    QueuedRow& row = rows.emplace_back();
    row.id = id;
    row.writerId = static_cast<uint16_t>(writer);
    row.kind = static_cast<QueuedKind>(kind);
    row.changes = static_cast<uint32_t>(sqlite3_column_int64(*use, 3));
    row.body = ColumnBlob(*use, 4);
    bytes += size;
    if (rows.size() >= maxRows) break;
  }
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) Fail(rc);
  return rows;
}

bool MessageQueue::FirstOfWriter(uint16_t writerId, int64_t from, int64_t& id) {
  if (!m_db) return false;
  StatementUse use((*m_statements)[Kept::FirstOfWriter]);
  sqlite3_bind_int(*use, 1, writerId);
  sqlite3_bind_int64(*use, 2, from);
  const int rc = use.Step();
  if (rc == SQLITE_ROW) {
    id = sqlite3_column_int64(*use, 0);
    return true;
  }
  if (rc != SQLITE_DONE) Fail(rc);
  return false;
}

std::map<uint16_t, WriterState> MessageQueue::Writers() {
  std::map<uint16_t, WriterState> writers;
  if (!m_db) return writers;
  StatementUse use((*m_statements)[Kept::Writers]);
  int rc;
  while ((rc = use.Step()) == SQLITE_ROW) {
    WriterState state;
    state.writerId = static_cast<uint16_t>(sqlite3_column_int(*use, 0));
    state.name = ColumnBlob(*use, 1);
    state.lastSequenceNumber = static_cast<uint32_t>(sqlite3_column_int64(*use, 2));
    state.fieldsSignature = ColumnBlob(*use, 3);
    state.version.major = static_cast<uint32_t>(sqlite3_column_int64(*use, 4));
    state.version.minor = static_cast<uint32_t>(sqlite3_column_int64(*use, 5));
    writers[state.writerId] = std::move(state);
  }
  if (rc != SQLITE_DONE) Fail(rc);
  return writers;
}

uint64_t MessageQueue::UsedBytes() {
  if (!m_db) return 0;
  int64_t pages[2] = {};
  for (Kept which : {Kept::PageCount, Kept::FreePages}) {
    StatementUse use((*m_statements)[which]);
    const int rc = use.Step();
    if (rc != SQLITE_ROW) {
      Fail(rc);
      return 0;
    }
    pages[which == Kept::FreePages] = sqlite3_column_int64(*use, 0);
  }
  return static_cast<uint64_t>(std::max<int64_t>(0, pages[0] - pages[1])) * m_pageSize;
}

uint64_t MessageQueue::FileBytes() {
  if (m_path.empty()) return 0;
  return SizeOfFile(m_path) + SizeOfFile(m_path + "-wal");
}

void MessageQueue::SetLogLimit(uint64_t bytes) {
  m_logLimit = std::max<uint64_t>(bytes, 1);
  if (m_db) ApplyLogLimit();
}

bool MessageQueue::ApplyLogLimit() {
  // The hook takes the place of SQLite's own automatic checkpoint, which
  // is a hook of the same kind: it also counts the log's frames for
  // MakeLogRoom.
  sqlite3_wal_hook(m_db, &MessageQueue::OnLogWritten, this);
  m_logFrames = m_lastTransactionFrames = 0;
  const std::string pragma = "PRAGMA journal_size_limit=" + std::to_string(m_logLimit / 2);
  return sqlite3_exec(m_db, pragma.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

int MessageQueue::OnLogWritten(void* self, sqlite3* db, const char* schema, int frames) {
  auto* queue = static_cast<MessageQueue*>(self);
  const uint64_t now = static_cast<uint64_t>(std::max(frames, 0));
  if (now > queue->m_logFrames) queue->m_lastTransactionFrames = now - queue->m_logFrames;
  queue->m_logFrames = now;
  // Half the limit: the other half is room for a transaction larger than
  // those before it.
  if (queue->LogBytes(now) < queue->m_logLimit / 2) return SQLITE_OK;
  int logged = 0, copied = 0;
  // A checkpoint that cannot copy everything now (another connection reads)
  // is tried again after the next commit.
  if (sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, &logged, &copied) == SQLITE_OK &&
      copied == logged)
    queue->m_logFrames = 0;  // the next transaction writes the log from its start
  return SQLITE_OK;
}

uint64_t MessageQueue::LogBytes(uint64_t frames) const {
  // Each page in the log has a header of its own, the log one of 32 bytes.
  return frames == 0 ? 0 : 32 + frames * (m_pageSize + 24);
}

void MessageQueue::MakeLogRoom(uint64_t bytes) {
  if (!m_db || m_inTransaction || m_logFrames == 0) return;
  // The next transaction is taken to be as large as asked or as twice the
  // last, whichever is more.
  const uint64_t next = std::max(bytes, 2 * LogBytes(m_lastTransactionFrames));
  if (LogBytes(m_logFrames) + next <= m_logLimit) return;
  int logged = 0, copied = 0;
  const int rc = sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &logged, &copied);
  if (rc == SQLITE_OK)
    m_logFrames = 0;
  else if (rc != SQLITE_BUSY)
    Fail(rc);
}

DropResult MessageQueue::DropOldest(uint64_t targetBytes, std::string& error) {
  DropResult result;
  if (!CanWrite(error)) return result;
  uint64_t used = UsedBytes();
  while (used > targetBytes && m_rows > 0) {
    // As many rows as the excess holds at the average size; the pages they
    // free show only once they are empty, so the next round checks.
    const uint64_t perRow = std::max<uint64_t>(1, used / m_rows);
    const int64_t chunk =
        std::clamp(static_cast<int64_t>((used - targetBytes + perRow - 1) / perRow), kDropChunkMin, kDropChunkMax);
    uint64_t rows = 0, changes = 0;
    StatementUse use((*m_statements)[Kept::DropOldest]);
    sqlite3_bind_int64(*use, 1, chunk);
    int rc;
    while ((rc = use.Step()) == SQLITE_ROW) {
      result.writers.insert(static_cast<uint16_t>(sqlite3_column_int(*use, 0)));
      changes += static_cast<uint64_t>(sqlite3_column_int64(*use, 1));
      ++rows;
    }
    if (rc != SQLITE_DONE) {
      WriteFailed(rc, error);
      return {};
    }
    if (rows == 0) break;  // only metadata is left
    m_rows -= rows;
    m_changes -= changes;
    result.rows += rows;
    result.changes += changes;
    used = UsedBytes();
  }
  return result;
}

void MessageQueue::Shrink() {
  if (!m_db || m_inTransaction) return;
  int rc;
  {
    StatementUse use((*m_statements)[Kept::FreePages]);
    if ((rc = use.Step()) != SQLITE_ROW || sqlite3_column_int64(*use, 0) == 0) {
      if (rc != SQLITE_ROW) Fail(rc);
      return;
    }
  }
  {
    StatementUse use((*m_statements)[Kept::Shrink]);
    while ((rc = use.Step()) == SQLITE_ROW) {
    }
  }
  if (rc != SQLITE_DONE) {
    Fail(rc);
    return;
  }
  // The file itself is cut only when the log is copied back into it.
  rc = sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  if (rc != SQLITE_OK && rc != SQLITE_BUSY) Fail(rc);
}

}  // namespace pubsub
