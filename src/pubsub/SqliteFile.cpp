#include "pubsub/SqliteFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "platform/TimeUtil.h"

namespace pubsub::sqlite {

namespace {

// The longest the check of a file at its opening may take.
constexpr std::chrono::seconds kCheckTime{2};

bool NameTaken(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// quick_check's finding on one line, less its heading.
std::string CheckFinding(const std::string& check) {
  std::string finding;
  size_t start = 0;
  while (start < check.size()) {
    size_t end = check.find('\n', start);
    if (end == std::string::npos) end = check.size();
    const std::string line = check.substr(start, end - start);
    if (!line.empty() && line.rfind("***", 0) != 0) finding += (finding.empty() ? "" : "; ") + line;
    start = end + 1;
  }
  return finding.empty() ? "the integrity check failed" : "integrity check: " + finding;
}

// A progress handler that stops the statement once the time is up.
int PastDeadline(void* deadline) {
  return std::chrono::steady_clock::now() >= *static_cast<std::chrono::steady_clock::time_point*>(deadline);
}

}  // namespace

bool IsDamageCode(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

Opened FailedOpening(sqlite3* db, int code, std::string& error, std::string& reason) {
  if (IsDamageCode(code)) {
    reason = sqlite3_errmsg(db);
    return Opened::Unreadable;
  }
  error = sqlite3_errmsg(db);
  return Opened::Failed;
}

Opened OpenConnection(const std::string& path, int busyMs, sqlite3*& db, std::string& error) {
  const int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    error = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return Opened::Failed;
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, busyMs);
  return Opened::Yes;
}

Opened CheckKnownFile(sqlite3* db, const FileKind& kind, std::string& error, std::string& reason) {
  std::string format;
  int rc = QueryFirstValue(db, "SELECT value FROM meta WHERE key = 'format'", nullptr, &format);
  // SQLITE_ERROR: no such table.
  if ((rc & 0xff) == SQLITE_ERROR || (rc == SQLITE_OK && format != kind.format)) {
    reason = std::string("it is not ") + kind.what;
    return Opened::Unreadable;
  }
  if (rc != SQLITE_OK) return FailedOpening(db, rc, error, reason);
  int64_t version = 0;
  if ((rc = QueryFirstValue(db, "SELECT value FROM meta WHERE key = 'version'", &version)) != SQLITE_OK)
    return FailedOpening(db, rc, error, reason);
  if (version != kind.version) {
    reason = std::string("it is a ") + kind.shortName + " of format " + std::to_string(version);
    return Opened::Unreadable;
  }
  const std::string finding = QuickCheck(db, rc);
  if (rc != SQLITE_OK) return FailedOpening(db, rc, error, reason);
  if (!finding.empty()) {
    reason = finding;
    return Opened::Unreadable;
  }
  return Opened::Yes;
}

int BindBlob(sqlite3_stmt* statement, int index, std::string_view bytes) {
  // A null pointer would bind NULL, not an empty blob.
  return sqlite3_bind_blob64(statement, index, bytes.empty() ? "" : bytes.data(), bytes.size(), SQLITE_STATIC);
}

int BindText(sqlite3_stmt* statement, int index, const std::string& text) {
  return sqlite3_bind_text64(statement, index, text.c_str(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

std::string ColumnBlob(sqlite3_stmt* statement, int column) {
  const void* bytes = sqlite3_column_blob(statement, column);
  const int size = sqlite3_column_bytes(statement, column);
  return bytes ? std::string(static_cast<const char*>(bytes), static_cast<size_t>(size)) : std::string();
}

int QueryFirstValue(sqlite3* db, const char* sql, int64_t* number, std::string* text) {
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
  if (rc != SQLITE_OK) return rc;
  rc = sqlite3_step(statement);
  if (rc == SQLITE_ROW) {
    if (number) *number = sqlite3_column_int64(statement, 0);
    if (text) *text = ColumnBlob(statement, 0);
    rc = SQLITE_OK;
  } else if (rc == SQLITE_DONE) {
    rc = SQLITE_OK;
  }
  sqlite3_finalize(statement);
  return rc;
}

std::string QuickCheck(sqlite3* db, int& rc) {
  // Reads every page once, without the index checks of a full
  // integrity_check: about 0.7 s for a file of 185 MB in the system's cache,
  // 2.5 s from the disk. A larger file is checked as far as the time
  // allows; SQLite finds a damaged page of the rest when it reads it.
  std::string check;
  auto deadline = std::chrono::steady_clock::now() + kCheckTime;
  sqlite3_progress_handler(db, 10000, &PastDeadline, &deadline);
  rc = QueryFirstValue(db, "PRAGMA quick_check(1)", nullptr, &check);
  sqlite3_progress_handler(db, 0, nullptr, nullptr);
  if (rc == SQLITE_INTERRUPT) rc = SQLITE_OK;
  if (rc != SQLITE_OK || check.empty() || check == "ok") return {};
  return CheckFinding(check);
}

Opened UseWriteAheadLog(sqlite3* db, std::string& error, std::string& reason) {
  std::string mode;
  const int rc = QueryFirstValue(db, "PRAGMA journal_mode=WAL", nullptr, &mode);
  if (rc != SQLITE_OK) return FailedOpening(db, rc, error, reason);
  if (mode != "wal") {
    error = "the file system does not allow a write-ahead log (journal mode " + mode + ")";
    return Opened::Failed;
  }
  return Opened::Yes;
}

uint64_t SizeOfFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

bool MoveAside(const std::string& path, std::string& aside, std::string& error) {
  const std::string base = path + ".unreadable-" + platform::FormatFileStamp(platform::GetLocalTimeNow());
  aside.clear();
  for (int n = 1; n <= 10000 && aside.empty(); ++n) {
    std::string name = n == 1 ? base : base + "-" + std::to_string(n);
    if (!NameTaken(name) && !NameTaken(name + "-wal") && !NameTaken(name + "-shm")) aside = name;
  }
  if (aside.empty()) {
    error = "no free name to set " + path + " aside";
    return false;
  }
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string from = path + suffix;
    if (::rename(from.c_str(), (aside + suffix).c_str()) != 0 && errno != ENOENT) {
      error = "could not set " + from + " aside: " + std::error_code(errno, std::generic_category()).message();
      return false;
    }
  }
  return true;
}

}  // namespace pubsub::sqlite
