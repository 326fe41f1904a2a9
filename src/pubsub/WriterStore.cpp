#include "pubsub/WriterStore.h"

#include <sqlite3.h>

#include <random>

#include "pubsub/SqliteFile.h"

namespace pubsub {

using namespace sqlite;

namespace {

// The meta table's marker: a database without it is not a writers' store.
constexpr const char* kStoreFormat = "MQTT writers";
constexpr int64_t kStoreFormatVersion = 1;
constexpr int kStoreBusyMs = 1000;
constexpr FileKind kStoreKind{kStoreFormat, kStoreFormatVersion, "an MQTT writers' store", "store"};

constexpr const char* kStoreSchema =
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value) WITHOUT ROWID;"
    "CREATE TABLE writers(writer INTEGER PRIMARY KEY, name TEXT NOT NULL, mark INTEGER NOT NULL,"
    " signature BLOB NOT NULL, major INTEGER NOT NULL, minor INTEGER NOT NULL, cleared INTEGER NOT NULL);"
    "CREATE TABLE fields(writer INTEGER NOT NULL, name TEXT NOT NULL, high INTEGER NOT NULL, low INTEGER NOT NULL,"
    " PRIMARY KEY(writer, name)) WITHOUT ROWID;";

class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { m_rc = sqlite3_prepare_v2(db, sql, -1, &m_statement, nullptr); }
  ~Statement() { sqlite3_finalize(m_statement); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool Ok() const { return m_rc == SQLITE_OK; }
  sqlite3_stmt* operator*() const { return m_statement; }

 private:
  sqlite3_stmt* m_statement = nullptr;
  int m_rc = SQLITE_OK;
};

}  // namespace

WriterStore::WriterStore() = default;
WriterStore::~WriterStore() { Close(); }

void WriterStore::Close() {
  if (m_db) sqlite3_close_v2(m_db);
  m_db = nullptr;
}

bool WriterStore::Open(const std::string& path, std::string& error, std::string& notice) {
  Close();
  error.clear();
  notice.clear();
  m_path = path;
  m_new = false;
  std::string reason;
  Opened opened = OpenFile(error, reason);
  if (opened == Opened::Unreadable) {
    Close();
    std::string aside;
    if (!MoveAside(m_path, aside, error)) return false;
    notice = "MQTT writers' store " + m_path + " could not be read (" + reason + "); it was set aside as " + aside +
             " and a new store begins";
    opened = OpenFile(error, reason);
    if (opened == Opened::Unreadable) error = reason;
  }
  if (opened == Opened::Yes) return true;
  Close();
  return false;
}

Opened WriterStore::OpenFile(std::string& error, std::string& reason) {
  if (OpenConnection(m_path, kStoreBusyMs, m_db, error) != Opened::Yes) return Opened::Failed;
  int rc;
  const auto failed = [&](int code) { return FailedOpening(m_db, code, error, reason); };
  // FULL: each save is on the disk when it returns, so that a mark taken
  // before numbers are given survives a power cut that the queue's last
  // commits may not.
  if ((rc = sqlite3_exec(m_db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr)) != SQLITE_OK) return failed(rc);
  int64_t tables = 0;
  if ((rc = QueryFirstValue(m_db, "SELECT count(*) FROM sqlite_schema", &tables)) != SQLITE_OK) return failed(rc);
  if (tables == 0) {
    const std::string made = std::string("BEGIN IMMEDIATE;") + kStoreSchema +
                             "INSERT INTO meta(key, value) VALUES('format', '" + kStoreFormat + "'), ('version', " +
                             std::to_string(kStoreFormatVersion) +
                             "), ('queue', 0), ('behind', 0), ('clean', 0);COMMIT;";
    if ((rc = sqlite3_exec(m_db, made.c_str(), nullptr, nullptr, nullptr)) != SQLITE_OK) {
      error = sqlite3_errmsg(m_db);
      if (!sqlite3_get_autocommit(m_db)) sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
      return Opened::Failed;
    }
    m_new = true;
  } else {
    const Opened known = CheckKnownFile(m_db, kStoreKind, error, reason);
    if (known != Opened::Yes) return known;
    // Its tables must be those a store has.
    Statement writers(m_db, "SELECT writer, name, mark, signature, major, minor, cleared FROM writers LIMIT 0");
    Statement fields(m_db, "SELECT writer, name, high, low FROM fields LIMIT 0");
    if (!writers.Ok() || !fields.Ok()) {
      reason = sqlite3_errmsg(m_db);
      return Opened::Unreadable;
    }
  }
  return UseWriteAheadLog(m_db, error, reason);
}

std::map<uint16_t, StoredWriter> WriterStore::Writers() {
  std::map<uint16_t, StoredWriter> writers;
  if (!m_db) return writers;
  {
    Statement s(m_db, "SELECT writer, name, mark, signature, major, minor, cleared FROM writers");
    while (s.Ok() && sqlite3_step(*s) == SQLITE_ROW) {
      const int64_t id = sqlite3_column_int64(*s, 0);
      if (id <= 0 || id > UINT16_MAX) continue;  // no writer has it
      StoredWriter& w = writers[static_cast<uint16_t>(id)];
      w.writerId = static_cast<uint16_t>(id);
      w.name = ColumnBlob(*s, 1);
      w.mark = static_cast<uint32_t>(sqlite3_column_int64(*s, 2));
      w.fieldsSignature = ColumnBlob(*s, 3);
      w.version.major = static_cast<uint32_t>(sqlite3_column_int64(*s, 4));
      w.version.minor = static_cast<uint32_t>(sqlite3_column_int64(*s, 5));
      w.cleared = sqlite3_column_int64(*s, 6) != 0;
    }
  }
  Statement s(m_db, "SELECT writer, name, high, low FROM fields");
  while (s.Ok() && sqlite3_step(*s) == SQLITE_ROW) {
    const int64_t id = sqlite3_column_int64(*s, 0);
    auto w = id > 0 && id <= UINT16_MAX ? writers.find(static_cast<uint16_t>(id)) : writers.end();
    if (w == writers.end()) continue;
    FieldId fieldId{static_cast<uint64_t>(sqlite3_column_int64(*s, 2)),
                    static_cast<uint64_t>(sqlite3_column_int64(*s, 3))};
    if (!fieldId.IsNull()) w->second.fieldIds[ColumnBlob(*s, 1)] = fieldId;
  }
  return writers;
}

StoredQueue WriterStore::Queue() {
  StoredQueue queue;
  if (!m_db) return queue;
  int64_t value = 0;
  if (QueryFirstValue(m_db, "SELECT value FROM meta WHERE key = 'queue'", &value) == SQLITE_OK)
    queue.instance = static_cast<uint64_t>(value);
  value = 0;
  if (QueryFirstValue(m_db, "SELECT value FROM meta WHERE key = 'behind'", &value) == SQLITE_OK)
    queue.behind = value != 0;
  value = 0;
  if (QueryFirstValue(m_db, "SELECT value FROM meta WHERE key = 'clean'", &value) == SQLITE_OK)
    queue.clean = value != 0;
  return queue;
}

bool WriterStore::Save(const std::vector<const StoredWriter*>& writers, const StoredQueue& queue, std::string& error) {
  if (!m_db) {
    error = "the store is not open";
    return false;
  }
  int rc = sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  Statement name(m_db, "SELECT name FROM writers WHERE writer = ?1");
  Statement forget(m_db, "DELETE FROM fields WHERE writer = ?1");
  Statement row(m_db,
                "INSERT OR REPLACE INTO writers(writer, name, mark, signature, major, minor, cleared)"
                " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  Statement field(m_db, "INSERT OR IGNORE INTO fields(writer, name, high, low) VALUES(?1, ?2, ?3, ?4)");
  Statement meta(m_db, "INSERT OR REPLACE INTO meta(key, value) VALUES(?1, ?2)");
  if (rc == SQLITE_OK && !(name.Ok() && forget.Ok() && row.Ok() && field.Ok() && meta.Ok())) rc = sqlite3_errcode(m_db);
  const auto step = [&rc](sqlite3_stmt* s) {
    if (rc != SQLITE_OK) return;
    const int stepped = sqlite3_step(s);
    if (stepped != SQLITE_DONE && stepped != SQLITE_ROW) rc = stepped;
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  };
  for (const StoredWriter* w : writers) {
    if (rc != SQLITE_OK) break;
    // An id given to another device (every id was taken) takes none of
    // the fields of the device that had it.
    sqlite3_bind_int(*name, 1, w->writerId);
    if (sqlite3_step(*name) == SQLITE_ROW && ColumnBlob(*name, 0) != w->name) {
      sqlite3_bind_int(*forget, 1, w->writerId);
      step(*forget);
    }
    sqlite3_reset(*name);
    sqlite3_bind_int(*row, 1, w->writerId);
    BindText(*row, 2, w->name);
    sqlite3_bind_int64(*row, 3, w->mark);
    BindBlob(*row, 4, w->fieldsSignature);
    sqlite3_bind_int64(*row, 5, w->version.major);
    sqlite3_bind_int64(*row, 6, w->version.minor);
    sqlite3_bind_int(*row, 7, w->cleared ? 1 : 0);
    step(*row);
    for (const auto& [fieldName, id] : w->fieldIds) {
      sqlite3_bind_int(*field, 1, w->writerId);
      BindText(*field, 2, fieldName);
      sqlite3_bind_int64(*field, 3, static_cast<int64_t>(id.high));
      sqlite3_bind_int64(*field, 4, static_cast<int64_t>(id.low));
      step(*field);
    }
  }
  const std::pair<const char*, int64_t> metaRows[] = {{"queue", static_cast<int64_t>(queue.instance)},
                                                      {"behind", queue.behind ? 1 : 0},
                                                      {"clean", queue.clean ? 1 : 0}};
  for (const auto& [key, value] : metaRows) {
    if (rc != SQLITE_OK) break;
    sqlite3_bind_text(*meta, 1, key, -1, SQLITE_STATIC);
    sqlite3_bind_int64(*meta, 2, value);
    step(*meta);
  }
  if (rc == SQLITE_OK) rc = sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) return true;
  error = sqlite3_errmsg(m_db);
  if (!sqlite3_get_autocommit(m_db)) sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
  return false;
}

FieldId WriterStore::NewFieldId() {
  std::random_device random;
  FieldId id;
  id.high = (static_cast<uint64_t>(random()) << 32) ^ random();
  id.low = (static_cast<uint64_t>(random()) << 32) ^ random();
  // Version 4 (random) and the variant of RFC 4122.
  id.high = (id.high & ~uint64_t{0xF000}) | 0x4000;
  id.low = (id.low & ~(uint64_t{3} << 62)) | (uint64_t{2} << 62);
  return id;
}

}  // namespace pubsub
