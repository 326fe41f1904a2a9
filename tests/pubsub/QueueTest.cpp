// The publisher's queue on disk: what survives a stop, a start and a kill,
// how it reads back, how it makes room when full, what it does with a file it
// cannot read and with a disk that is full, and how many bytes a row takes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "TempHome.h"
#include "pubsub/Queue.h"

namespace pubsub {
namespace {

namespace fs = std::filesystem;

constexpr size_t kAll = std::numeric_limits<size_t>::max();

std::vector<QueuedRow> ReadAll(MessageQueue& queue) { return queue.ReadAfter(0, kAll, kAll); }

std::vector<int64_t> IdsOf(const std::vector<QueuedRow>& rows) {
  std::vector<int64_t> ids;
  for (const QueuedRow& row : rows) ids.push_back(row.id);
  return ids;
}

// Bytes that look like a record of one change: no two alike, nothing a
// page could squeeze.
std::string RecordLike(std::mt19937_64& random, size_t size = 40) {
  std::string bytes(size, '\0');
  for (size_t at = 0; at < size; at += 8) {
    const uint64_t word = random();
    std::memcpy(bytes.data() + at, &word, std::min<size_t>(8, size - at));
  }
  return bytes;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The files beside path that a set-aside made (less their log and
// shared-memory files).
std::vector<std::string> SetAsideBeside(const std::string& path) {
  std::vector<std::string> found;
  const std::string prefix = fs::path(path).filename().string() + ".unreadable-";
  for (const auto& entry : fs::directory_iterator(fs::path(path).parent_path()))
    if (const std::string name = entry.path().filename().string();
        name.rfind(prefix, 0) == 0 && !name.ends_with("-wal") && !name.ends_with("-shm"))
      found.push_back(entry.path().string());
  return found;
}

// The set-aside file a notice names, after checking the notice's words and
// that it names path; empty when the notice is not one.
std::string NoticedAside(const std::string& notice, const std::string& path, std::string* reason = nullptr) {
  static const std::regex form(
      "MQTT queue (.+) could not be read \\((.+)\\); it was set aside as (.+) and a new queue "
      "begins");
  static const std::regex asideName(".*\\.unreadable-[0-9]{14}(-[0-9]+)?");
  std::smatch match;
  if (!std::regex_match(notice, match, form) || match[1] != path) return {};
  if (reason) *reason = match[2];
  const std::string aside = match[3];
  return aside.rfind(path + ".unreadable-", 0) == 0 && std::regex_match(aside, asideName) ? aside : std::string();
}

class MessageQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { path = home.File("MqttQueue.db"); }

  void OpenQueue(MessageQueue& queue) {
    std::string error, notice;
    ASSERT_TRUE(queue.Open(path, error, notice)) << error;
    EXPECT_EQ(notice, "");
  }

  // One committed transaction of count data rows of writers 1..writers in
  // turn, each with changes item changes; their ids.
  std::vector<int64_t> AppendData(MessageQueue& queue, int count, int writers = 3, uint32_t changes = 1) {
    std::string error;
    std::vector<int64_t> ids;
    EXPECT_TRUE(queue.Begin(error)) << error;
    for (int i = 0; i < count; ++i) {
      ids.push_back(
          queue.Append(static_cast<uint16_t>(1 + i % writers), QueuedKind::Data, changes, RecordLike(random), error));
      EXPECT_NE(ids.back(), 0) << error;
    }
    EXPECT_TRUE(queue.Commit(error)) << error;
    return ids;
  }

  corvel_test::TempHome home;
  std::string path;
  std::mt19937_64 random{20261215};
};

// ---- Stop and start ----

TEST_F(MessageQueueTest, RowsWritersCountsAndInstanceSurviveAStopAndAStart) {
  MessageQueue queue;
  OpenQueue(queue);
  const uint64_t instance = queue.InstanceId();
  EXPECT_NE(instance, 0u);
  EXPECT_EQ(queue.Rows(), 0u);

  const std::map<uint16_t, WriterState> writers = {
      {7, {7, "boiler", 41, "sig-7", {100, 200}}},
      {9, {9, "pump", 0, std::string("\0\x01\xff", 3), {5, 6}}},
  };
  std::string error;
  ASSERT_TRUE(queue.Begin(error)) << error;
  std::vector<QueuedRow> appended = {
      {0, 9, QueuedKind::MetaData, 0, "metadata of pump"}, {0, 7, QueuedKind::Data, 3, RecordLike(random)},
      {0, 9, QueuedKind::Data, 1, std::string("\0\0", 2)}, {0, 7, QueuedKind::Data, 2, ""},
      {0, 4, QueuedKind::ClearMetaData, 0, "old device"},
  };
  for (QueuedRow& row : appended) {
    row.id = queue.Append(row.writerId, row.kind, row.changes, row.body, error);
    ASSERT_NE(row.id, 0) << error;
  }
  for (const auto& [id, state] : writers) ASSERT_TRUE(queue.SaveWriter(state, error)) << error;
  ASSERT_TRUE(queue.Commit(error)) << error;
  EXPECT_EQ(queue.Rows(), 5u);
  EXPECT_EQ(queue.Changes(), 6u);

  queue.Close();
  EXPECT_FALSE(queue.IsOpen());
  OpenQueue(queue);
  EXPECT_EQ(queue.InstanceId(), instance);
  EXPECT_EQ(queue.Rows(), 5u);
  EXPECT_EQ(queue.Changes(), 6u);
  EXPECT_EQ(queue.Writers(), writers);
  const std::vector<QueuedRow> read = ReadAll(queue);
  ASSERT_EQ(read.size(), appended.size());
  for (size_t i = 0; i < read.size(); ++i) {
    EXPECT_EQ(read[i].id, appended[i].id);
    EXPECT_EQ(read[i].writerId, appended[i].writerId);
    EXPECT_EQ(read[i].kind, appended[i].kind);
    EXPECT_EQ(read[i].changes, appended[i].changes);
    EXPECT_EQ(read[i].body, appended[i].body);
  }

  // Emptied, the queue still never gives an id twice, nor after a start.
  ASSERT_TRUE(queue.Begin(error)) << error;
  ASSERT_TRUE(queue.Delete(IdsOf(read), error)) << error;
  ASSERT_TRUE(queue.ForgetWriter(9, error)) << error;
  ASSERT_TRUE(queue.Commit(error)) << error;
  EXPECT_EQ(queue.Rows(), 0u);
  EXPECT_EQ(queue.Changes(), 0u);
  const int64_t afterEmptied = AppendData(queue, 1).front();
  EXPECT_GT(afterEmptied, appended.back().id);
  ASSERT_TRUE(queue.Begin(error)) << error;
  ASSERT_TRUE(queue.Delete({afterEmptied}, error)) << error;
  ASSERT_TRUE(queue.Commit(error)) << error;
  queue.Close();
  OpenQueue(queue);
  EXPECT_EQ(queue.InstanceId(), instance);
  EXPECT_EQ(queue.Rows(), 0u);
  EXPECT_EQ(queue.Writers(), (std::map<uint16_t, WriterState>{{7, writers.at(7)}}));
  EXPECT_GT(AppendData(queue, 1).front(), afterEmptied);

  // Another file is another instance.
  MessageQueue other;
  std::string notice;
  ASSERT_TRUE(other.Open(home.File("Other.db"), error, notice)) << error;
  EXPECT_NE(other.InstanceId(), instance);
}

TEST_F(MessageQueueTest, RollbackUndoesTheTransactionAndItsCounts) {
  MessageQueue queue;
  OpenQueue(queue);
  const std::vector<int64_t> kept = AppendData(queue, 4, 2, 5);
  const WriterState writer{1, "press", 12, "sig", {1, 2}};
  std::string error;
  ASSERT_TRUE(queue.Begin(error)) << error;
  ASSERT_TRUE(queue.SaveWriter(writer, error)) << error;
  ASSERT_TRUE(queue.Commit(error)) << error;

  ASSERT_TRUE(queue.Begin(error)) << error;
  EXPECT_FALSE(queue.Begin(error));
  EXPECT_NE(queue.Append(1, QueuedKind::Data, 3, "new", error), 0) << error;
  ASSERT_TRUE(queue.Delete({kept[0], kept[1]}, error)) << error;
  ASSERT_TRUE(queue.SaveWriter({1, "press", 13, "sig", {1, 3}}, error)) << error;
  ASSERT_TRUE(queue.ForgetWriter(1, error)) << error;
  EXPECT_EQ(queue.Rows(), 3u) << "counts follow the transaction";
  EXPECT_EQ(queue.Changes(), 13u);
  queue.Rollback();
  EXPECT_FALSE(queue.InTransaction());
  EXPECT_EQ(queue.Rows(), 4u);
  EXPECT_EQ(queue.Changes(), 20u);
  EXPECT_EQ(IdsOf(ReadAll(queue)), kept);
  EXPECT_EQ(queue.Writers(), (std::map<uint16_t, WriterState>{{1, writer}}));

  // Writes outside a transaction are refused, and nothing of them is kept.
  EXPECT_EQ(queue.Append(1, QueuedKind::Data, 1, "stray", error), 0);
  EXPECT_EQ(error, "no transaction is open");
  EXPECT_FALSE(queue.Delete({kept[0]}, error));
  EXPECT_FALSE(queue.Commit(error));
  EXPECT_EQ(IdsOf(ReadAll(queue)), kept);
}

// ---- Reading ----

TEST_F(MessageQueueTest, ReadAfterSkipsHeldWritersAndSkippedIdsWithinItsLimits) {
  MessageQueue queue;
  OpenQueue(queue);
  std::string error;
  ASSERT_TRUE(queue.Begin(error)) << error;
  const struct {
    uint16_t writer;
    size_t size;
  } made[] = {{1, 10}, {2, 20}, {1, 30}, {3, 40}, {2, 50}, {1, 1000}};
  std::vector<int64_t> id;
  for (const auto& row : made)
    id.push_back(queue.Append(row.writer, QueuedKind::Data, 1, std::string(row.size, 'x'), error));
  ASSERT_TRUE(queue.Commit(error)) << error;

  const auto even = [&](int64_t rowId) { return (rowId - id[0]) % 2 == 1; };  // the 2nd, 4th, 6th
  const struct {
    const char* what;
    int64_t after;
    size_t maxRows, maxBytes;
    std::set<uint16_t> held;
    std::function<bool(int64_t)> skip;
    std::vector<int64_t> expected;
  } cases[] = {
      {"all", 0, kAll, kAll, {}, {}, id},
      {"after the third", id[2], kAll, kAll, {}, {}, {id[3], id[4], id[5]}},
      {"two rows", 0, 2, kAll, {}, {}, {id[0], id[1]}},
      {"no rows", 0, 0, kAll, {}, {}, {}},
      {"bytes for one and a half", 0, kAll, 25, {}, {}, {id[0]}},
      {"bytes for exactly two", 0, kAll, 30, {}, {}, {id[0], id[1]}},
      {"a first row above the bytes", id[4], kAll, 100, {}, {}, {id[5]}},
      {"writer 1 held", 0, kAll, kAll, {1}, {}, {id[1], id[3], id[4]}},
      {"every other skipped", 0, kAll, kAll, {}, even, {id[0], id[2], id[4]}},
      {"held, skipped and two rows", 0, 2, kAll, {2}, [&](int64_t rowId) { return rowId == id[0]; }, {id[2], id[3]}},
      {"held rows do not count against the bytes", 0, kAll, 70, {1}, {}, {id[1], id[3]}},
      {"all held", 0, kAll, kAll, {1, 2, 3}, {}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IdsOf(queue.ReadAfter(c.after, c.maxRows, c.maxBytes, c.held, c.skip)), c.expected) << c.what;

  int64_t first = 0;
  EXPECT_TRUE(queue.FirstOfWriter(1, 0, first));
  EXPECT_EQ(first, id[0]);
  EXPECT_TRUE(queue.FirstOfWriter(1, id[0] + 1, first));
  EXPECT_EQ(first, id[2]);
  EXPECT_TRUE(queue.FirstOfWriter(2, id[4], first));
  EXPECT_EQ(first, id[4]);
  EXPECT_FALSE(queue.FirstOfWriter(3, id[3] + 1, first));
  EXPECT_FALSE(queue.FirstOfWriter(8, 0, first));
}

// ---- A kill ----

constexpr int kRowsPerTransaction = 50;
constexpr uint32_t kHeldOpen = 0xffffffff;  // reported when the held transaction's rows are written

std::string TaggedBody(uint32_t transaction, int row) {
  char text[64];
  std::snprintf(text, sizeof text, "transaction %06u row %02d ..................", transaction, row);
  return text;
}

// The child: transactions of kRowsPerTransaction rows, each row tagged with
// its transaction, each commit reported on progress. Transaction holdAt (0:
// none) waits on gate with its rows written and before its commit. It ends
// only by its kill (or an exit code on a failure); it runs no test macros.
[[noreturn]] void AppendUntilKilled(const std::string& path, int progress, int gate, uint32_t holdAt) {
  MessageQueue queue;
  std::string error, notice;
  if (!queue.Open(path, error, notice)) ::_exit(10);
  for (uint32_t transaction = 1;; ++transaction) {
    if (!queue.Begin(error)) ::_exit(11);
    for (int row = 0; row < kRowsPerTransaction; ++row)
      if (queue.Append(static_cast<uint16_t>(1 + row % 3), QueuedKind::Data, 1, TaggedBody(transaction, row), error) ==
          0)
        ::_exit(12);
    if (transaction == holdAt) {
      if (::write(progress, &kHeldOpen, sizeof kHeldOpen) != sizeof kHeldOpen) ::_exit(13);
      char byte;
      while (::read(gate, &byte, 1) != 0) {
      }
      ::_exit(14);  // the test went away without its kill
    }
    if (!queue.Commit(error)) ::_exit(15);
    if (::write(progress, &transaction, sizeof transaction) != sizeof transaction) ::_exit(16);
  }
}

// Starts the child, kills it once it held its transaction open (holdAt) or
// once it reported leastCommitted commits; the last commit it reported.
uint32_t KillChildAppending(const std::string& path, uint32_t holdAt, uint32_t leastCommitted) {
  int progress[2], gate[2];
  if (::pipe2(progress, O_CLOEXEC) != 0 || ::pipe2(gate, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return 0;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(progress[0]);
    ::close(gate[1]);
    AppendUntilKilled(path, progress[1], gate[0], holdAt);
  }
  ::close(progress[1]);
  ::close(gate[0]);
  uint32_t committed = 0;
  bool held = false, ended = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!ended && !(holdAt ? held : committed >= leastCommitted) && std::chrono::steady_clock::now() < deadline) {
    pollfd wait{progress[0], POLLIN, 0};
    if (::poll(&wait, 1, 1000) <= 0) continue;
    uint32_t report = 0;
    const ssize_t got = ::read(progress[0], &report, sizeof report);
    if (got != sizeof report) {
      ended = true;
    } else if (report == kHeldOpen) {
      held = true;
    } else {
      committed = report;
    }
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(progress[0]);
  ::close(gate[1]);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the child ended on its own: " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  EXPECT_TRUE(holdAt ? held : committed >= leastCommitted) << "the child did not get there in time";
  return committed;
}

// The transactions the queue holds, each checked whole and in order; their
// count.
uint32_t WholeTransactions(MessageQueue& queue) {
  const std::vector<QueuedRow> rows = ReadAll(queue);
  EXPECT_EQ(rows.size() % kRowsPerTransaction, 0u) << "a transaction was kept in part";
  for (size_t i = 0; i < rows.size(); ++i) {
    const uint32_t transaction = static_cast<uint32_t>(i / kRowsPerTransaction + 1);
    const int row = static_cast<int>(i % kRowsPerTransaction);
    if (rows[i].body != TaggedBody(transaction, row)) {
      ADD_FAILURE() << "row " << i << " holds " << rows[i].body << ", not " << TaggedBody(transaction, row);
      break;
    }
  }
  EXPECT_EQ(queue.Rows(), rows.size());
  return static_cast<uint32_t>(rows.size() / kRowsPerTransaction);
}

TEST_F(MessageQueueTest, AKillInsideATransactionKeepsEveryCommitAndNothingOfIt) {
  constexpr uint32_t kHoldAt = 4;
  KillChildAppending(path, kHoldAt, 0);
  MessageQueue queue;
  OpenQueue(queue);
  EXPECT_EQ(WholeTransactions(queue), kHoldAt - 1);
  EXPECT_EQ(SetAsideBeside(path), std::vector<std::string>{});
}

TEST_F(MessageQueueTest, AKillAnywhereKeepsWholeTransactionsInOrder) {
  const uint32_t reported = KillChildAppending(path, 0, 5);
  MessageQueue queue;
  OpenQueue(queue);
  EXPECT_GE(WholeTransactions(queue), reported);
  EXPECT_EQ(SetAsideBeside(path), std::vector<std::string>{});
}

// ---- A full queue ----

TEST_F(MessageQueueTest, DropOldestKeepsMetadataAndDropsTheOldestDataDownToTheTarget) {
  MessageQueue queue;
  OpenQueue(queue);
  std::string error;
  std::vector<int64_t> metadata, data;
  ASSERT_TRUE(queue.Begin(error)) << error;
  metadata.push_back(queue.Append(1, QueuedKind::MetaData, 0, RecordLike(random, 200), error));
  for (int i = 0; i < 3000; ++i) {
    if (i == 1500) metadata.push_back(queue.Append(2, QueuedKind::MetaData, 0, RecordLike(random, 200), error));
    if (i == 2000) metadata.push_back(queue.Append(4, QueuedKind::ClearMetaData, 0, "gone", error));
    data.push_back(queue.Append(static_cast<uint16_t>(1 + i % 2), QueuedKind::Data, 2, RecordLike(random), error));
  }
  for (int i = 0; i < 7000; ++i) data.push_back(queue.Append(3, QueuedKind::Data, 2, RecordLike(random), error));
  ASSERT_TRUE(queue.Commit(error)) << error;
  ASSERT_EQ(queue.Rows(), 10003u);

  // Room enough: nothing goes.
  ASSERT_TRUE(queue.Begin(error)) << error;
  DropResult dropped = queue.DropOldest(queue.UsedBytes(), error);
  EXPECT_EQ(dropped.rows, 0u);
  EXPECT_EQ(dropped.writers, std::set<uint16_t>{});
  queue.Rollback();

  // A tenth too big: about a tenth of the rows go, the oldest first, and
  // with them only writers 1 and 2.
  const uint64_t target = queue.UsedBytes() - queue.UsedBytes() / 10;
  ASSERT_TRUE(queue.Begin(error)) << error;
  dropped = queue.DropOldest(target, error);
  EXPECT_EQ(error, "");
  EXPECT_GE(dropped.rows, 800u);
  EXPECT_LE(dropped.rows, 1500u) << "dropped far more than the target needs";
  EXPECT_EQ(dropped.changes, 2 * dropped.rows);
  EXPECT_EQ(dropped.writers, (std::set<uint16_t>{1, 2}));
  EXPECT_EQ(queue.Rows(), 10003u - dropped.rows);
  EXPECT_EQ(queue.Changes(), 20000u - dropped.changes);
  ASSERT_TRUE(queue.Commit(error)) << error;
  EXPECT_LE(queue.UsedBytes(), target);
  std::vector<int64_t> expected(data.begin() + static_cast<ptrdiff_t>(dropped.rows), data.end());
  expected.insert(expected.end(), metadata.begin(), metadata.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(IdsOf(ReadAll(queue)), expected);

  // Nothing is small enough: every data row goes, the metadata stays.
  const uint64_t dataLeft = queue.Rows() - metadata.size();
  ASSERT_TRUE(queue.Begin(error)) << error;
  dropped = queue.DropOldest(0, error);
  EXPECT_EQ(dropped.rows, dataLeft);
  EXPECT_EQ(dropped.writers, (std::set<uint16_t>{1, 2, 3}));
  EXPECT_EQ(queue.Rows(), 3u);
  EXPECT_EQ(queue.Changes(), 0u);
  ASSERT_TRUE(queue.Commit(error)) << error;
  EXPECT_EQ(IdsOf(ReadAll(queue)), metadata);

  EXPECT_FALSE(queue.InTransaction());
  queue.DropOldest(0, error);
  EXPECT_EQ(error, "no transaction is open");
}

// ---- A file that cannot be read ----

// A queue file of rows, closed; its bytes.
std::string MakeQueueFile(const std::string& path, int rows) {
  MessageQueue queue;
  std::string error, notice;
  EXPECT_TRUE(queue.Open(path, error, notice)) << error;
  EXPECT_TRUE(queue.Begin(error)) << error;
  std::mt19937_64 random(7);
  for (int i = 0; i < rows; ++i) queue.Append(1, QueuedKind::Data, 1, RecordLike(random), error);
  EXPECT_TRUE(queue.Commit(error)) << error;
  queue.Close();
  return ReadFile(path);
}

std::string Garbage(size_t size) {
  std::mt19937 random(99);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

void SqliteExec(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

TEST_F(MessageQueueTest, AFileThatIsNotAReadableQueueIsSetAsideAndANewQueueBegins) {
  constexpr size_t kPage = 4096;
  const struct {
    const char* what;
    // Leaves the file at the path to be opened.
    std::function<void(const std::string&)> make;
    const char* reason;  // a part of the notice's reason; null: no set-aside
  } cases[] = {
      {"cut to half its size",
       [](const std::string& file) {
         const std::string bytes = MakeQueueFile(file, 3000);
         WriteFile(file, bytes.substr(0, bytes.size() / 2));
       },
       "database disk image is malformed"},
      {"its first 100 bytes written over",
       [](const std::string& file) {
         const std::string bytes = MakeQueueFile(file, 3000);
         WriteFile(file, Garbage(100) + bytes.substr(100));
       },
       "file is not a database"},
      {"a page in the middle written over",
       [](const std::string& file) {
         std::string bytes = MakeQueueFile(file, 3000);
         const size_t middle = bytes.size() / kPage / 2 * kPage;
         bytes.replace(middle, kPage, Garbage(kPage));
         WriteFile(file, bytes);
       },
       "integrity check: "},
      {"a text file", [](const std::string& file) { WriteFile(file, std::string(3000, 'q') + "\nnot a queue\n"); },
       "file is not a database"},
      {"a short text file", [](const std::string& file) { WriteFile(file, "queue\n"); }, "file is not a database"},
      {"another database",
       [](const std::string& file) {
         SqliteExec(file, "CREATE TABLE readings(at INTEGER, value REAL); INSERT INTO readings VALUES(1, 2.5);");
       },
       "it is not an MQTT queue"},
      {"an empty file", [](const std::string& file) { WriteFile(file, ""); }, nullptr},
      {"a database whose making was cut short",
       [](const std::string& file) { SqliteExec(file, "PRAGMA journal_mode=WAL; PRAGMA user_version=3;"); }, nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = home.File("case" + std::to_string(++n) + ".db");
    c.make(file);
    const std::string damaged = ReadFile(file);

    MessageQueue queue;
    std::string error, notice, reason;
    ASSERT_TRUE(queue.Open(file, error, notice)) << error;
    EXPECT_EQ(queue.Rows(), 0u);
    EXPECT_EQ(ReadAll(queue).size(), 0u);
    EXPECT_NE(queue.InstanceId(), 0u);
    EXPECT_EQ(AppendData(queue, 3).size(), 3u);
    if (!c.reason) {
      EXPECT_EQ(notice, "");
      EXPECT_EQ(SetAsideBeside(file), std::vector<std::string>{});
    } else {
      const std::string aside = NoticedAside(notice, file, &reason);
      ASSERT_NE(aside, "") << notice;
      EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
      EXPECT_EQ(SetAsideBeside(file), std::vector<std::string>{aside});
      EXPECT_EQ(ReadFile(aside), damaged) << "the file set aside is the one found";
    }
    queue.Close();
    // The new queue is a queue: it opens again as it was left.
    ASSERT_TRUE(queue.Open(file, error, notice)) << error;
    EXPECT_EQ(notice, "");
    EXPECT_EQ(queue.Rows(), 3u);
  }
}

// A queue left by a kill has its last commits in its write-ahead log: set
// aside, the file keeps its log beside it, so that what it held can still
// be read from the two.
TEST_F(MessageQueueTest, AnUnreadableQueueIsSetAsideTogetherWithItsWriteAheadLog) {
  const std::string file = home.File("killed.db");
  std::string wal;
  {
    MessageQueue queue;
    queue.SetLogLimit(64 << 20);  // nothing copied from the log into the file
    OpenQueue(queue);
    AppendData(queue, 200);
    // The files as a kill leaves them.
    fs::copy_file(path, file);
    fs::copy_file(path + "-wal", file + "-wal");
  }
  {
    // Written over by another program, which leaves its write in the log too.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    EXPECT_EQ(sqlite3_exec(db, "UPDATE meta SET value = 'readings' WHERE key = 'format'", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  wal = ReadFile(file + "-wal");
  ASSERT_GT(wal.size(), 40000u) << "the commits are in the log";

  MessageQueue queue;
  std::string error, notice;
  ASSERT_TRUE(queue.Open(file, error, notice)) << error;
  const std::string aside = NoticedAside(notice, file);
  ASSERT_NE(aside, "") << notice;
  ASSERT_TRUE(fs::exists(aside + "-wal")) << "the log was left behind";
  EXPECT_EQ(ReadFile(aside + "-wal"), wal);
  EXPECT_EQ(queue.Rows(), 0u);
}

TEST_F(MessageQueueTest, OpenFailsWhenNoQueueCanBeHadAndSetsNothingAside) {
  fs::create_directory(home.File("folder.db"));
  for (const std::string& file : {home.File("no such folder/MqttQueue.db"), home.File("folder.db")}) {
    MessageQueue queue;
    std::string error, notice;
    EXPECT_FALSE(queue.Open(file, error, notice)) << file;
    EXPECT_EQ(error, "unable to open database file") << file;
    EXPECT_EQ(notice, "");
    EXPECT_FALSE(queue.IsOpen());
    std::string beginError;
    EXPECT_FALSE(queue.Begin(beginError));
  }
  EXPECT_TRUE(fs::is_directory(home.File("folder.db")));
  EXPECT_EQ(SetAsideBeside(home.File("folder.db")), std::vector<std::string>{});
}

// A file that was set aside in the same second keeps its name; so does an
// unrelated file of that name.
TEST_F(MessageQueueTest, EachSetAsideTakesANameOfItsOwn) {
  // The names of this second and of the next minutes are taken already.
  const time_t now = ::time(nullptr);
  std::vector<std::string> taken;
  for (time_t at = now - 1; at < now + 300; ++at) {
    std::tm local{};
    ::localtime_r(&at, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
    taken.push_back(path + ".unreadable-" + stamp);
    WriteFile(taken.back(), "taken");
  }
  std::vector<std::string> asides;
  for (int round = 0; round < 3; ++round) {
    WriteFile(path, "not a queue, round " + std::to_string(round));
    MessageQueue queue;
    std::string error, notice;
    ASSERT_TRUE(queue.Open(path, error, notice)) << error;
    asides.push_back(NoticedAside(notice, path));
    ASSERT_NE(asides.back(), "") << notice;
    EXPECT_EQ(ReadFile(asides.back()), "not a queue, round " + std::to_string(round));
  }
  EXPECT_NE(asides[0], asides[1]);
  EXPECT_NE(asides[1], asides[2]);
  EXPECT_NE(asides[0], asides[2]);
  for (const std::string& name : taken) EXPECT_EQ(ReadFile(name), "taken") << name;
}

// A damage found after the open is reported; the queue is then set aside.
TEST_F(MessageQueueTest, DamageFoundLaterIsReportedAndTheQueueSetAside) {
  MakeQueueFile(path, 3000);
  MessageQueue queue;
  OpenQueue(queue);
  ASSERT_EQ(queue.Rows(), 3000u);
  {
    // Its middle pages written over under the open queue, and a write of
    // another connection so that it reads its pages afresh.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    file.seekp(size / 4);
    const std::string garbage = Garbage(static_cast<size_t>(size / 2));
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  SqliteExec(path, "PRAGMA user_version=7;");
  EXPECT_FALSE(queue.Damaged());
  EXPECT_LT(ReadAll(queue).size(), 3000u);
  EXPECT_TRUE(queue.Damaged());
  std::string error, notice;
  ASSERT_TRUE(queue.SetAside(error, notice)) << error;
  std::string reason;
  const std::string aside = NoticedAside(notice, path, &reason);
  EXPECT_NE(aside, "") << notice;
  EXPECT_EQ(reason, "database disk image is malformed");
  EXPECT_TRUE(fs::exists(aside));
  EXPECT_FALSE(queue.Damaged());
  EXPECT_EQ(queue.Rows(), 0u);
  EXPECT_EQ(AppendData(queue, 2).size(), 2u);
  EXPECT_EQ(ReadAll(queue).size(), 2u);
}

// ---- A full disk ----

// Every connection opened while it lives, the last one kept: the test's
// way to the queue's own connection (to limit its file's pages).
class ConnectionsOpened {
 public:
  ConnectionsOpened() { sqlite3_auto_extension(reinterpret_cast<void (*)()>(&Opened)); }
  ~ConnectionsOpened() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&Opened)); }
  sqlite3* Last() const { return s_last; }

 private:
  static int Opened(sqlite3* db, char**, const sqlite3_api_routines*) {
    s_last = db;
    return SQLITE_OK;
  }
  static inline sqlite3* s_last = nullptr;
};

TEST_F(MessageQueueTest, AFullDiskFailsTheCommitAndTheQueueGoesOnOnceThereIsRoom) {
  ConnectionsOpened connections;
  MessageQueue queue;
  OpenQueue(queue);
  sqlite3* db = connections.Last();
  ASSERT_NE(db, nullptr);
  AppendData(queue, 200, 2, 3);
  const WriterState writer{1, "mixer", 10, "sig", {1, 1}};
  std::string error;
  ASSERT_TRUE(queue.Begin(error)) << error;
  ASSERT_TRUE(queue.SaveWriter(writer, error)) << error;
  ASSERT_TRUE(queue.Commit(error)) << error;
  const std::vector<QueuedRow> before = ReadAll(queue);
  const uint64_t usedBefore = queue.UsedBytes();

  // The file may not grow by a page.
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA max_page_count = 1", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_TRUE(queue.Begin(error)) << error;
  ASSERT_TRUE(queue.SaveWriter({1, "mixer", 11, "sig", {1, 2}}, error)) << error;
  std::string appendError;
  int appended = 0;
  for (; appended < 5000; ++appended)
    if (queue.Append(2, QueuedKind::Data, 3, RecordLike(random), appendError) == 0) break;
  EXPECT_LT(appended, 5000);
  EXPECT_EQ(appendError, "database or disk is full");
  EXPECT_EQ(queue.Append(2, QueuedKind::Data, 3, "more", error), 0) << "the failed transaction takes no more";
  EXPECT_FALSE(queue.Commit(error));
  EXPECT_EQ(error, "database or disk is full");
  EXPECT_FALSE(queue.InTransaction());
  EXPECT_EQ(queue.Rows(), 200u);
  EXPECT_EQ(queue.Changes(), 600u);
  EXPECT_EQ(queue.UsedBytes(), usedBefore);
  EXPECT_EQ(IdsOf(ReadAll(queue)), IdsOf(before));
  EXPECT_EQ(queue.Writers(), (std::map<uint16_t, WriterState>{{1, writer}}));
  EXPECT_FALSE(queue.Damaged());

  // Room again: the next transaction goes through as if nothing happened.
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA max_page_count = 1073741823", nullptr, nullptr, nullptr), SQLITE_OK);
  const std::vector<int64_t> more = AppendData(queue, 300);
  EXPECT_GT(more.front(), before.back().id);
  EXPECT_EQ(queue.Rows(), 500u);
  queue.Close();
  OpenQueue(queue);
  EXPECT_EQ(queue.Rows(), 500u);
  EXPECT_EQ(queue.Writers(), (std::map<uint16_t, WriterState>{{1, writer}}));
}

// ---- Size ----

// A stated product target: a data row of a small record takes well under
// 200 bytes of the file.
TEST_F(MessageQueueTest, ARowOfASmallRecordTakesWellUnder200Bytes) {
  MessageQueue queue;
  OpenQueue(queue);
  for (int batch = 0; batch < 200; ++batch) AppendData(queue, 500, 20);
  ASSERT_EQ(queue.Rows(), 100000u);
  const double perRow = static_cast<double>(queue.UsedBytes()) / static_cast<double>(queue.Rows());
  RecordProperty("bytes_per_row", std::to_string(perRow));
  std::printf("bytes per row of a 40-byte record: %.1f (file with its log: %.1f)\n", perRow,
              static_cast<double>(queue.FileBytes()) / static_cast<double>(queue.Rows()));
  EXPECT_LT(perRow, 200.0);
}

TEST_F(MessageQueueTest, ShrinkGivesFreedPagesBackAFewAtATime) {
  MessageQueue queue;
  OpenQueue(queue);
  std::string error;
  ASSERT_TRUE(queue.Begin(error)) << error;
  std::vector<int64_t> ids;
  for (int i = 0; i < 6000; ++i) ids.push_back(queue.Append(1, QueuedKind::Data, 1, RecordLike(random, 400), error));
  ASSERT_TRUE(queue.Commit(error)) << error;
  ASSERT_TRUE(queue.Begin(error)) << error;
  ASSERT_TRUE(queue.Delete(std::vector<int64_t>(ids.begin(), ids.end() - 400), error)) << error;
  queue.Shrink();  // waits for the commit
  ASSERT_TRUE(queue.Commit(error)) << error;
  const uint64_t used = queue.UsedBytes();
  // The first call also empties the log the deletes filled.
  queue.Shrink();
  uint64_t size = queue.FileBytes();
  int calls = 1;
  for (; calls < 100 && size > used; ++calls) {
    queue.Shrink();
    const uint64_t now = queue.FileBytes();
    EXPECT_LT(now, size) << "each call gives some back";
    EXPECT_GE(now + 256 * 4096, size) << "no call gives back more than its share";
    size = now;
  }
  EXPECT_EQ(size, used) << "the file holds the pages in use only";
  EXPECT_GE(calls, 3) << "a few pages at a time";
  EXPECT_EQ(queue.UsedBytes(), used);
  EXPECT_EQ(ReadAll(queue).size(), 400u);
}

}  // namespace
}  // namespace pubsub
