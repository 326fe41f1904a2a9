#pragma once

// What the publisher's two SQLite files (the queue and the writers' store)
// share: the use of a kept statement, blobs in and out, one-off queries of
// their opening, the check of a file found at start and the setting aside
// of one that cannot be read.

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace pubsub::sqlite {

// How an opening went: a file to use, one that is not a readable file of its
// kind (to be set aside), or no file to be had at all.
enum class Opened : int { Yes, Unreadable, Failed };

// SQLite found the file malformed or not a database at all.
bool IsDamageCode(int code);

// What a failed call of an opening means: a damaged file is Unreadable, with
// its reason; any other failure Failed, with the error.
Opened FailedOpening(sqlite3* db, int code, std::string& error, std::string& reason);

// Opens path for one thread, making the file when it is missing, with
// extended result codes and a wait of busyMs for another program that holds
// it.
Opened OpenConnection(const std::string& path, int busyMs, sqlite3*& db, std::string& error);

// The kind of a file: the format and version its meta table names, and its
// names in the reasons ("an MQTT queue", "queue").
struct FileKind {
  const char* format;
  int64_t version;
  const char* what;
  const char* shortName;
};

// A file found with tables: its marker, its version and its pages read back.
Opened CheckKnownFile(sqlite3* db, const FileKind& kind, std::string& error, std::string& reason);

// Puts the file in WAL mode; Failed where the file system does not allow it.
Opened UseWriteAheadLog(sqlite3* db, std::string& error, std::string& reason);

// One use of a kept statement: reset and unbound when the use ends, so that
// no read stays open (an open read would hold the log's checkpoint back).
class StatementUse {
 public:
  explicit StatementUse(sqlite3_stmt* statement) : m_statement(statement) {}
  ~StatementUse() {
    sqlite3_reset(m_statement);
    sqlite3_clear_bindings(m_statement);
  }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;
  int Step() { return sqlite3_step(m_statement); }
  sqlite3_stmt* operator*() const { return m_statement; }

 private:
  sqlite3_stmt* m_statement;
};

int BindBlob(sqlite3_stmt* statement, int index, std::string_view bytes);
int BindText(sqlite3_stmt* statement, int index, const std::string& text);
std::string ColumnBlob(sqlite3_stmt* statement, int column);

// The first column of the first row of sql (one-off statements of an
// opening); SQLITE_OK also when there is no row.
int QueryFirstValue(sqlite3* db, const char* sql, int64_t* number, std::string* text = nullptr);

// Whether an opened file's pages read back ("ok"), within a bounded time:
// empty when they do or the time ran out, else the finding on one line.
// rc: the query's result when it failed otherwise.
std::string QuickCheck(sqlite3* db, int& rc);

uint64_t SizeOfFile(const std::string& path);

// Renames the file and its log and shared-memory files to
// "<path>.unreadable-<yyyymmddhhmmss>" (a number added when that name is
// taken). The log must go with the file: left behind, it would be read
// into the new file of that name.
bool MoveAside(const std::string& path, std::string& aside, std::string& error);

}  // namespace pubsub::sqlite
