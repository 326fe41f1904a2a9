/*
 * Reads and writes a configuration file of devices, groups and tags: a SQLite file through a Qt
 * SQL connection, or a spreadsheet whose tables are held in m_tables. The constructor picks a
 * connection by mode and prepares the file. Saves run WriteAll, which walks the source's devices
 * into InsertDevice, InsertGroup and InsertTag, and then either commit in place or sync and rename
 * a separate new file over the old one. Loads read every table into m_tables, index groups and
 * tags by their parent keys in a LoadState, and hand rows to the builder one device at a time,
 * recursing through LoadGroup. Fail records the message and code that callers read afterwards.
 */
#include "config/DbControl.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSqlError>
#include <QSqlRecord>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "base/Globals.h"
#include "base/Log.h"
#include "base/SharedDefs.h"
#include "config/SafeFile.h"
#include "config/SpreadsheetFiles.h"
#include "platform/HomeFolder.h"
#include "platform/TimeUtil.h"

namespace {

// Deeper group nesting than this only comes from a damaged file.
constexpr int kMaxGroupDepth = 64;

const TableDef* const kRowTables[3] = {&DeviceTableDef(), &GroupTableDef(), &TagTableDef()};

// Builds one positional insert covering every column of the table, so RowToValues must give values
// in column order. For a table T with columns A and B the result is "INSERT INTO T (A,B) VALUES
// (?,?)".
QString InsertStatement(const TableDef& table) {
  QString columns, marks;
  for (int i = 0; i < table.columnCount; ++i) {
    if (i) {
      columns += ',';
      marks += ',';
    }
    columns += QLatin1String(table.columns[i].name);
    marks += '?';
  }
  return QString("INSERT INTO %1 (%2) VALUES (%3)").arg(QLatin1String(table.name), columns, marks);
}

// A name as the writers store it, for looking it up.
QString StoredName(const std::string& name, int width) {
  // The name goes through StoredText first, then is cut to the length CutUtf8Length gives for the
  // byte width. A lookup then matches a name that was shortened when it was written.
  std::string utf8 = StoredText(name).toStdString();
  utf8.resize(CutUtf8Length(utf8, static_cast<size_t>(width)));
  return QString::fromStdString(utf8);
}

// Any leftover file and journal from an earlier run is removed first. The O_EXCL create then fails
// instead of reusing a file that appears in between, so the caller always starts from an empty
// file. The descriptor is closed at once because SQLite opens the path itself.
bool CreateEmptyFile(const std::string& path, std::string& error) {
  config_file::RemoveWithJournal(path);
  int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = "Cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  ::close(fd);
  return true;
}

// The stored version of a SQLite file, 0 when it has no readable SYSTEMINFO row.
uint32_t ReadFileVersion(const std::string& path) {
  // Uses a private connection that is opened and closed here, so the operation's own connection is
  // never touched.
  QString name;
  std::string error;
  uint32_t version = 0;
  if (!OpenPrivateDatabase(path, true, name, error)) return 0;
  {
    QSqlQuery q(QSqlDatabase::database(name, false));
    if (q.exec("SELECT MajorVer,MinorVer,CheckVer FROM SYSTEMINFO") && q.next()) {
      int64_t v[3];
      bool ok = true;
      // All three columns must convert, or the version stays 0, which reads like a file without a
      // SYSTEMINFO row.
      for (int i = 0; i < 3; ++i) ok = ok && ValueToInt64(q.value(i), v[i]);
      if (ok)
        version = PackVersion(static_cast<uint32_t>(v[0]), static_cast<uint32_t>(v[1]), static_cast<uint32_t>(v[2]));
    }
  }
  CloseDatabase(name);
  return version;
}

}  // namespace

// Rows of a file converted once, with the lookups the recursion needs: the
// tags of (DEV_NO, GRP_NO) and the child groups of (DEV_NO, GRP_NO2), each
// in the order the file's queries give them.
struct CDBCONTROL::LoadState {
  std::vector<GroupStruct> groups;
  std::vector<TagStruct> tags;
  std::map<std::pair<int, int>, std::vector<size_t>> tagsOf;
  std::map<std::pair<int, int>, std::vector<size_t>> groupsOf;
  std::set<std::pair<int, int>> visited;  // groups of the current device already built
  ConfigLoadClock clock{};
  const std::atomic<bool>* stop = nullptr;
};

// Only the exact lowercase ".mdb" counts, anywhere in the path. "OPC.mdb" gives FILE_MDB, while
// "OPC.MDB" or "export.xlsx" give FILE_EXCEL.
int CDBCONTROL::FileKindOf(const std::string& path) {
  return path.find(".mdb") != std::string::npos ? FILE_MDB : FILE_EXCEL;
}

CDBCONTROL::CDBCONTROL(TDMOD* dataModule, IConfigSource* source, IConfigBuilder* builder, const std::string& path,
                       int mode)
    : m_pDM(dataModule),
      m_pSource(source),
      m_pBuilder(builder),
      m_strPath(path),
      m_nMode(mode),
      m_nFileKind(FileKindOf(path)) {
  // Each mode has its own connection of the data module, so an export or a device save never
  // shares a connection with the start-up load.
  switch (mode) {
    case MODE_CREATE:
      m_pConn = &m_pDM->ADOConn1;
      m_bOpened = SetUpNewFile();
      break;
    case MODE_LOAD:
      m_pConn = &m_pDM->ADOConn1;
      // In load mode the loader has already opened ADOConn1. This object only checks it and never
      // closes it, as the destructor shows.
      m_bOpened = m_pConn->Connected();
      break;
    case MODE_EXPORT:
      m_pConn = &m_pDM->ADOConn2;
      m_bOpened = SetUpNewFile();
      break;
    case MODE_IMPORT:
      m_pConn = &m_pDM->ADOConn2;
      m_bOpened = OpenForImport();
      break;
    case MODE_DEVICE:
      m_pConn = &m_pDM->ADOConn3;
      m_bOpened = SetUpDeviceMode();
      break;
    default:
      Fail(0, "Unknown database mode " + std::to_string(mode));
      break;
  }
}

// A new file still held here was never published, so it is deleted. After a successful publish
// m_strNewPath is empty and nothing is removed.
CDBCONTROL::~CDBCONTROL() {
  DiscardNewFile();
  if (m_nMode != MODE_LOAD) CloseConnection();
}

void CDBCONTROL::Fail(int code, const std::string& message) {
  // A code of 0 keeps the code an earlier failure set. A later message therefore cannot clear
  // INSERT_RECORD_ERROR or READ_RECORD_ERROR, which the write loops test.
  if (code != 0) m_nErrorCode = code;
  m_strLastError = message;
  ShowLog(message, 1);
}

// ---- Connections and transactions ----

bool CDBCONTROL::OpenConnection(const std::string& path, bool readOnly) {
  if (m_pConn == nullptr) return false;
  m_pConn->SetDatabasePath(path);
  std::string error;
  if (m_pConn->Open(readOnly, error)) return true;
  Fail(0, error);
  return false;
}

void CDBCONTROL::CloseConnection() {
  // The prepared inserts belong to this connection and are released before the rollback and the
  // close.
  for (auto& q : m_insert) q.reset();
  if (m_bInTransaction) Rollback();
  if (m_pConn) m_pConn->Close();
}

bool CDBCONTROL::Exec(const QString& sql, const QVariantList& values, const char* what) {
  // Values are bound in order to the statement's question marks, so no value text becomes part of
  // the SQL.
  QSqlQuery q(m_pConn->Database());
  bool ok = q.prepare(sql);
  if (ok) {
    for (const QVariant& v : values) q.addBindValue(v);
    ok = q.exec();
  }
  if (!ok) Fail(0, std::string(what) + ": " + q.lastError().text().toStdString());
  return ok;
}

bool CDBCONTROL::Begin() {
  // Spreadsheets have no transaction and report success. A second Begin inside an open transaction
  // also succeeds, so nested calls share the outer transaction.
  if (m_nFileKind != FILE_MDB || m_bInTransaction) return true;
  m_bInTransaction = m_pConn->Database().transaction();
  if (!m_bInTransaction) Fail(0, "Begin transaction: " + m_pConn->Database().lastError().text().toStdString());
  return m_bInTransaction;
}

bool CDBCONTROL::Commit() {
  if (!m_bInTransaction) return true;
  // The prepared inserts are released before the commit, and the flag is cleared first so that a
  // failed commit does not leave it set.
  for (auto& q : m_insert) q.reset();
  m_bInTransaction = false;
  QSqlDatabase db = m_pConn->Database();
  if (db.commit()) return true;
  Fail(0, "Commit: " + db.lastError().text().toStdString());
  // After a failed commit the transaction is rolled back, so the connection is never left in an
  // open transaction.
  db.rollback();
  return false;
}

void CDBCONTROL::Rollback() {
  if (!m_bInTransaction) return;
  for (auto& q : m_insert) q.reset();
  m_bInTransaction = false;
  m_pConn->Database().rollback();
}

// ---- Setting up by mode ----

bool CDBCONTROL::SetUpNewFile() {
  // Every new file is built at the building path beside m_strPath. Only PublishNewFile puts it in
  // place.
  if (!CreateDatabaseFile()) return false;
  if (m_nFileKind == FILE_MDB) {
    if (!OpenConnection(m_strNewPath, false)) return false;
    // The new file only counts once it is complete and flushed, so it needs
    // no journal of its own while it is built.
    Exec("PRAGMA synchronous=OFF", {}, "Prepare new file");
    Exec("PRAGMA journal_mode=MEMORY", {}, "Prepare new file");
    // The whole build runs in one transaction, which PublishNewFile commits.
    if (!Begin()) return false;
  }
  return CreateTables();
}

bool CDBCONTROL::OpenForImport() {
  if (!platform::FileExists(m_strPath)) {
    Fail(0, "File not found: " + m_strPath);
    return false;
  }
  // A database import only reads, so it is opened read-only. A spreadsheet is read whole into
  // m_tables here and needs no connection afterwards.
  if (m_nFileKind == FILE_MDB) return OpenConnection(m_strPath, true);
  std::string error;
  bool ok = false;
  // The format is taken from the file's detected kind rather than its extension. Anything other
  // than xlsx or xls fails with its own message.
  switch (DetectSpreadsheetKind(m_strPath)) {
    case SpreadsheetKind::Xlsx:
      ok = ReadXlsxTables(m_strPath, m_tables, error);
      break;
    case SpreadsheetKind::Xls:
      ok = ReadXlsTables(m_strPath, m_tables, error);
      break;
    default:
      error = "Not a spreadsheet file: " + m_strPath;
      break;
  }
  if (!ok) Fail(0, error);
  return ok;
}

bool CDBCONTROL::SetUpDeviceMode() {
  // A tree that does not hold the configuration must not touch the file.
  if (m_pSource == nullptr || !m_pSource->IsConfigLoaded()) {
    Fail(0, "The configuration was not loaded: " + m_strPath + " is left as it is");
    return false;
  }
  // CheckSchema decides whether the device edit goes into m_strPath or into a new file at
  // m_strNewPath that holds the whole tree.
  if (!CheckSchema()) return false;
  if (!OpenConnection(m_strNewPath.empty() ? m_strPath : m_strNewPath, false)) return false;
  // Tables for a rewrite are created once, inside the transaction that later receives the rows.
  if (m_bCreateTables) {
    m_bCreateTables = false;
    Exec("PRAGMA synchronous=OFF", {}, "Prepare new file");
    Exec("PRAGMA journal_mode=MEMORY", {}, "Prepare new file");
    if (!Begin() || !CreateTables()) return false;
  }
  return true;
}

// There are three outcomes. A missing file is created complete and renamed into place, and then
// edited in place. A file whose version differs from CurrentStoredVersion gets a new file and
// m_bRewriteAll. A matching file is edited in place.
bool CDBCONTROL::CheckSchema() {
  m_bCreateTables = false;
  m_bRewriteAll = false;
  if (!platform::FileExists(m_strPath)) {
    // Nothing to keep: put an empty file with its tables in place first.
    std::string newPath = config_file::BuildingPath(m_strPath);
    std::string error;
    if (!CreateEmptyFile(newPath, error)) {
      Fail(0, error);
      return false;
    }
    QString name;
    bool ok = OpenPrivateDatabase(newPath, false, name, error);
    if (ok) {
      QSqlDatabase db = QSqlDatabase::database(name, false);
      QSqlQuery q(db);
      for (const TableDef* t : {&DeviceTableDef(), &GroupTableDef(), &TagTableDef(), &SystemInfoTableDef()})
        ok = ok && q.exec(QString::fromStdString(CreateTableStatement(*t)));
      ok = ok && q.prepare("INSERT INTO SYSTEMINFO (MajorVer,MinorVer,CheckVer) VALUES (?,?,?)");
      if (ok) {
        q.addBindValue(gMajorVer);
        q.addBindValue(gMinorVer);
        q.addBindValue(gCheckVer);
        ok = q.exec();
      }
      if (!ok) error = "Create tables: " + q.lastError().text().toStdString();
    }
    CloseDatabase(name);
    // The empty file is flushed and renamed only if every step worked. A failure removes the
    // half-made file, so m_strPath never holds it.
    ok = ok && config_file::SyncFile(newPath, error) && config_file::ReplaceFile(newPath, m_strPath, error);
    if (!ok) {
      config_file::RemoveWithJournal(newPath);
      Fail(0, error);
      return false;
    }
    // The file just put in place has the current layout, so no rewrite is needed.
    m_nStoredVersion = CurrentStoredVersion();
    return true;
  }
  // A file that has no readable version reads 0. It differs from the current version, so it is
  // rewritten in full.
  m_nStoredVersion = ReadFileVersion(m_strPath);
  if (m_nStoredVersion != CurrentStoredVersion()) {
    // An older layout: the whole tree is written anew in the current one,
    // in a new file that replaces the old one when it is complete.
    m_strNewPath = config_file::BuildingPath(m_strPath);
    std::string error;
    if (!CreateEmptyFile(m_strNewPath, error)) {
      m_strNewPath.clear();
      Fail(0, error);
      return false;
    }
    // SetUpDeviceMode creates the tables, and the first SaveDevice or DeleteDevice writes the
    // whole tree.
    m_bCreateTables = true;
    m_bRewriteAll = true;
  }
  return true;
}

bool CDBCONTROL::CreateDatabaseFile() {
  // A folder at the path could not be replaced by the finished file, so this fails before anything
  // is created.
  if (platform::DirectoryExists(m_strPath)) {
    Fail(0, "Cannot replace folder " + m_strPath);
    return false;
  }
  m_strNewPath = config_file::BuildingPath(m_strPath);
  std::string error;
  if (!CreateEmptyFile(m_strNewPath, error)) {
    m_strNewPath.clear();
    Fail(0, error);
    return false;
  }
  return true;
}

bool CDBCONTROL::CreateTables() {
  const TableDef* tables[] = {&DeviceTableDef(), &GroupTableDef(), &TagTableDef(), &SystemInfoTableDef()};
  // For a database the tables and the version row are written through the open connection. For a
  // spreadsheet they are built in m_tables with column names taken from the table definitions.
  if (m_nFileKind == FILE_MDB) {
    for (const TableDef* t : tables)
      if (!Exec(QString::fromStdString(CreateTableStatement(*t)), {}, "Create table")) return false;
    if (!Exec("INSERT INTO SYSTEMINFO (MajorVer,MinorVer,CheckVer) VALUES (?,?,?)", {gMajorVer, gMinorVer, gCheckVer},
              "Create table"))
      return false;
  } else {
    for (const TableDef* t : tables) {
      ConfigTable& table = m_tables.ByName(t->name);
      // Any rows read earlier are dropped, so each sheet holds only its header and the rows
      // written after this.
      table = ConfigTable();
      table.present = true;
      for (int i = 0; i < t->columnCount; ++i) table.columns.push_back(t->columns[i].name);
    }
    m_tables.systemInfo.rows.push_back({gMajorVer, gMinorVer, gCheckVer});
  }
  m_nStoredVersion = CurrentStoredVersion();
  return true;
}

// ---- Publishing a new file ----

bool CDBCONTROL::PublishNewFile() {
  // With no new file the writes went into m_strPath, so there is nothing to publish.
  if (m_strNewPath.empty()) return true;
  std::string error;
  bool ok = true;
  if (m_nFileKind == FILE_MDB) {
    // The connection is committed and closed before the sync, so every row is in the file that
    // gets renamed.
    ok = Commit();
    CloseConnection();
  } else {
    ok = WriteXlsxTables(m_strNewPath, m_tables, error);
    if (!ok) Fail(0, error);
  }
  // The file replaces m_strPath only after it is flushed, so a crash leaves either the old file or
  // the complete new one.
  if (ok && !(config_file::SyncFile(m_strNewPath, error) && config_file::ReplaceFile(m_strNewPath, m_strPath, error))) {
    Fail(0, error);
    ok = false;
  }
  if (ok)
    m_strNewPath.clear();
  else
    DiscardNewFile();
  return ok;
}

void CDBCONTROL::DiscardNewFile() {
  if (m_strNewPath.empty()) return;
  // The database is closed before its file is removed.
  if (m_nFileKind == FILE_MDB) CloseConnection();
  config_file::RemoveWithJournal(m_strNewPath);
  m_strNewPath.clear();
}

// ---- Writing ----

int CDBCONTROL::NextKey(KeyCounter counter) { return m_nFileKind == FILE_MDB ? 0 : ++m_nKeys[counter]; }

// A spreadsheet row goes into its table in m_tables and keeps the key passed in. A database row is
// inserted through a prepared statement kept per table and takes the key SQLite assigns.
bool CDBCONTROL::InsertRow(const TableDef& table, const void* row, int key, int& newKey) {
  std::vector<QVariant> values = RowToValues(table, row, key);
  if (m_nFileKind != FILE_MDB) {
    m_tables.ByName(table.name).rows.push_back(std::move(values));
    newKey = key;
    return true;
  }
  // The slot is 0 for devices, 1 for groups and 2 for everything else, matching m_insert's three
  // prepared statements.
  int slot = &table == &DeviceTableDef() ? 0 : &table == &GroupTableDef() ? 1 : 2;
  auto& q = m_insert[slot];
  if (!q) {
    q = std::make_unique<QSqlQuery>(m_pConn->Database());
    if (!q->prepare(InsertStatement(table))) {
      Fail(INSERT_RECORD_ERROR, std::string("Insert into ") + table.name + ": " + q->lastError().text().toStdString());
      q.reset();
      return false;
    }
  }
  // Binding by index replaces the values of the previous row, so one prepared statement serves
  // every row of its table.
  for (size_t i = 0; i < values.size(); ++i) q->bindValue(static_cast<int>(i), values[i]);
  if (!q->exec()) {
    Fail(INSERT_RECORD_ERROR, std::string("Insert into ") + table.name + ": " + q->lastError().text().toStdString());
    return false;
  }
  // The row's own key, whatever other rows share its name.
  QVariant id = q->lastInsertId();
  if (!id.isValid()) {
    Fail(0, std::string("Record not found:") + table.name);
    return false;
  }
  newKey = id.toInt();
  return true;
}

bool CDBCONTROL::InsertDevice(int key, DeviceStruct& row) {
  // A row without both names is skipped without setting an error code. The write loops go on,
  // since they stop only on m_nErrorCode.
  if (row.DevName[0] == '\0' || row.FullName[0] == '\0') return false;
  return InsertRow(DeviceTableDef(), &row, key, row.DEV_NO);
}

bool CDBCONTROL::InsertGroup(int key, GroupStruct& row) {
  if (row.GrpName[0] == '\0' || row.FullName[0] == '\0') return false;
  return InsertRow(GroupTableDef(), &row, key, row.GRP_NO);
}

bool CDBCONTROL::InsertTag(int key, TagStruct& row) {
  if (row.TagName[0] == '\0' || row.FullName[0] == '\0') return false;
  return InsertRow(TagTableDef(), &row, key, row.TAG_NO);
}

// The group's key, set by InsertGroup, becomes GRP_NO of its tags and GRP_NO2 of its child groups.
// This is how LoadRows finds them again.
bool CDBCONTROL::InsertGroupChildren(const ConfigGroupRows& group, const GroupStruct& row) {
  for (const TagStruct& tag : group.tags) {
    TagStruct t = tag;
    t.DEV_NO = row.DEV_NO;
    t.GRP_NO = row.GRP_NO;
    // For a database NextKey gives 0 and the insert sets the real key. For a spreadsheet NextKey
    // gives 1, 2, 3 and so on per table.
    InsertTag(NextKey(KEY_TAG), t);
    if (m_nErrorCode) return false;
  }
  for (const ConfigGroupRows& child : group.groups) {
    GroupStruct g = child.row;
    g.DEV_NO = row.DEV_NO;
    g.GRP_NO2 = row.GRP_NO;
    // Children are written only under a group that was itself written, since they need its key.
    if (InsertGroup(NextKey(KEY_GROUP), g)) InsertGroupChildren(child, g);
    if (m_nErrorCode) return false;
  }
  return true;
}

// Returns true when every row was written. With reportNamelessTags it also returns false for a
// skipped tag while still writing the device's other rows. An insert error stops at once.
bool CDBCONTROL::WriteDevice(const ConfigDeviceRows& device, bool reportNamelessTags) {
  DeviceStruct d = device.row;
  if (!InsertDevice(NextKey(KEY_DEVICE), d)) return false;
  bool result = true;
  for (const TagStruct& tag : device.tags) {
    TagStruct t = tag;
    t.DEV_NO = d.DEV_NO;
    // GRP_NO 0 marks a tag that sits directly under the device.
    t.GRP_NO = 0;
    // A tag that cannot be stored is reported; the device's other rows are
    // still written.
    if (!InsertTag(NextKey(KEY_TAG), t) && reportNamelessTags) result = false;
    if (m_nErrorCode) return false;
  }
  for (const ConfigGroupRows& group : device.groups) {
    GroupStruct g = group.row;
    g.DEV_NO = d.DEV_NO;
    // GRP_NO2 0 marks a top-level group of the device.
    g.GRP_NO2 = 0;
    if (InsertGroup(NextKey(KEY_GROUP), g)) InsertGroupChildren(group, g);
    if (m_nErrorCode) return false;
  }
  return result;
}

bool CDBCONTROL::DeleteAllRows() {
  if (m_nFileKind != FILE_MDB) {
    m_tables.device.rows.clear();
    m_tables.group.rows.clear();
    m_tables.tag.rows.clear();
    return true;
  }
  bool ok = Exec("DELETE FROM OPCDEVICE", {}, "Delete rows");
  // Each delete runs even if an earlier one failed, and the result is false if any failed.
  ok = Exec("DELETE FROM OPCGROUP", {}, "Delete rows") && ok;
  ok = Exec("DELETE FROM OPCTAG", {}, "Delete rows") && ok;
  return ok;
}

bool CDBCONTROL::WriteAll() {
  // The code is cleared so that only failures of this write stop the device walk.
  m_nErrorCode = 0;
  if (!Begin()) return false;
  DeleteAllRows();
  if (m_pSource != nullptr) {
    // The visitor returns false after an error, and that ends the walk.
    m_pSource->VisitDevices([this](const ConfigDeviceRows& device) {
      WriteDevice(device, false);
      return m_nErrorCode == 0;
    });
  }
  return m_nErrorCode == 0;
}

bool CDBCONTROL::SaveAll(SaveOrigin origin) {
  if (!m_bOpened) return false;
  // An automatic save must not overwrite an existing OPC.mdb with a tree that never finished
  // loading. A save the user asked for goes ahead.
  if (m_nMode == MODE_CREATE && origin == SaveOrigin::Automatic && platform::FileExists(m_strPath) &&
      (m_pSource == nullptr || !m_pSource->IsConfigLoaded())) {
    Fail(0, "The configuration was not loaded: " + m_strPath + " is left as it is");
    return false;
  }
  // This is taken before the write because PublishNewFile and DiscardNewFile both clear
  // m_strNewPath.
  bool building = !m_strNewPath.empty();
  bool ok = WriteAll();
  if (ok) {
    ok = building ? PublishNewFile() : Commit();
  } else {
    Rollback();
    DiscardNewFile();
  }
  // A new file is done with, whatever the outcome.
  if (building) m_bOpened = false;
  // Once a saved file matches the tree, later automatic saves are allowed.
  if (ok && m_nMode == MODE_CREATE && m_pSource != nullptr) m_pSource->SetConfigLoaded(true);
  return ok;
}

bool CDBCONTROL::DeleteDeviceRows(const std::string& devName) {
  QSqlDatabase db = m_pConn->Database();
  std::vector<int> keys;
  {
    QSqlQuery q(db);
    q.setForwardOnly(true);
    // Every device stored under that name is found, and the rows of each are deleted by key.
    bool ok = q.prepare("SELECT DEV_NO FROM OPCDEVICE WHERE DevName=?");
    if (ok) {
      q.addBindValue(StoredName(devName, 100));
      ok = q.exec();
    }
    if (!ok) {
      Fail(0, "Delete device rows: " + q.lastError().text().toStdString());
      return false;
    }
    while (q.next()) keys.push_back(q.value(0).toInt());
  }
  if (keys.empty()) {
    // A device that was never saved is not an error. The delete simply has nothing to do.
    if (gDebugView.load() != 0) ShowLog("Record not found:" + devName, 1);
    return true;
  }
  for (int key : keys) {
    if (!Exec("DELETE FROM OPCDEVICE WHERE DEV_NO=?", {key}, "Delete device rows") ||
        !Exec("DELETE FROM OPCGROUP WHERE DEV_NO=?", {key}, "Delete device rows") ||
        !Exec("DELETE FROM OPCTAG WHERE DEV_NO=?", {key}, "Delete device rows"))
      return false;
  }
  return true;
}

bool CDBCONTROL::SaveDevice(const CDEVICE* device) {
  if (!m_bOpened || m_nMode != MODE_DEVICE) return false;
  // The file needs the current layout, so this device save becomes a full rewrite into the new
  // file.
  if (m_bRewriteAll) {
    m_bRewriteAll = false;
    return SaveAll();
  }
  ConfigDeviceRows rows{};
  // A device the source does not list is left alone and counts as success.
  if (!m_pSource->CollectDevice(device, rows)) return true;
  m_nErrorCode = 0;
  if (!Begin()) return false;
  if (!DeleteDeviceRows(rows.row.DevName)) {
    Rollback();
    return false;
  }
  bool ok = WriteDevice(rows, true);
  // A nameless tag only makes ok false. An insert error, shown by the code, rolls back the
  // device's deletion as well.
  if (m_nErrorCode != 0) {
    Rollback();
    return false;
  }
  if (!Commit()) return false;
  // The connection is closed before compacting, since CompactDatabase opens the file on its own.
  // The object can make no further saves after this.
  CloseConnection();
  m_bOpened = false;
  CompactDatabase(m_strPath);
  return ok;
}

bool CDBCONTROL::DeleteDevice(const CDEVICE* device) {
  if (!m_bOpened || m_nMode != MODE_DEVICE) return false;
  ConfigDeviceRows rows{};
  if (!m_pSource->CollectDevice(device, rows)) return true;
  if (m_bRewriteAll) {
    // The file is being replaced: write the tree, then drop the device.
    m_bRewriteAll = false;
    // The tree goes into the new file, then the device's rows are removed from it, and the file is
    // published. A failure at any step drops the new file.
    bool ok = WriteAll() && DeleteDeviceRows(rows.row.DevName) && PublishNewFile();
    if (!ok) DiscardNewFile();
    return ok;
  }
  if (!Begin()) return false;
  if (!DeleteDeviceRows(rows.row.DevName)) {
    Rollback();
    return false;
  }
  return Commit();
}

// Returns false, and logs why, when the backup copy fails or when compacting or replacing fails.
// In every case the file stays whole.
bool CDBCONTROL::CompactDatabase(const std::string& path) {
  // A bare name is a file of the home folder, whatever the working folder.
  std::string file = config_file::FolderOf(path).empty() ? HomeFile(path) : path;
  std::string folder = config_file::FolderOf(file);
  // The backup and compacted files have fixed names in the file's folder, so a second compaction
  // in the same folder reuses them.
  std::string backup = folder + "BAK_$$$.MDB";
  std::string compacted = folder + "TMP_$$$.MDB";
  std::string error;
  if (!config_file::CopyFile(file, backup, error)) {
    ShowLog(error, 1);
    return false;
  }
  // VACUUM INTO needs a target that does not exist yet, so a leftover is removed first.
  config_file::RemoveWithJournal(compacted);
  QString name;
  bool ok = OpenPrivateDatabase(file, false, name, error);
  if (ok) {
    QSqlQuery q(QSqlDatabase::database(name, false));
    ok = q.prepare("VACUUM INTO ?");
    if (ok) {
      q.addBindValue(QString::fromStdString(compacted));
      ok = q.exec();
    }
    if (!ok) error = "Compact " + file + ": " + q.lastError().text().toStdString();
  }
  CloseDatabase(name);
  // The file itself is only ever replaced in one step, so a failure leaves it whole.
  ok = ok && config_file::SyncFile(compacted, error) && config_file::ReplaceFile(compacted, file, error);
  if (!ok) {
    config_file::RemoveWithJournal(compacted);
    ShowLog(error, 1);
  }
  return ok;
}

// ---- Reading ----

void CDBCONTROL::ReadSchemaVersion(const ConfigTable& systemInfo) {
  // The version stays 0 when the table or its row is missing, when a column is absent or will not
  // convert, or when a value is outside 0 to 255.
  m_nStoredVersion = 0;
  if (!systemInfo.present || systemInfo.rows.empty()) return;
  int64_t v[3];
  const char* names[3] = {"MajorVer", "MinorVer", "CheckVer"};
  for (int i = 0; i < 3; ++i) {
    int index = systemInfo.ColumnIndex(names[i]);
    const auto& row = systemInfo.rows.front();
    if (index < 0 || static_cast<size_t>(index) >= row.size() || !ValueToInt64(row[index], v[i])) return;
    if (v[i] < 0 || v[i] > 255) return;
  }
  m_nStoredVersion = PackVersion(static_cast<uint32_t>(v[0]), static_cast<uint32_t>(v[1]), static_cast<uint32_t>(v[2]));
}

bool CDBCONTROL::ReadDeviceRow(const ConfigTable& table, size_t index, DeviceStruct& row) {
  // The row is zeroed first so fields missing from an older layout read as zero or empty.
  // ValuesToRow gets the stored version to decide which columns to expect.
  std::memset(&row, 0, sizeof row);
  std::string error;
  if (ValuesToRow(DeviceTableDef(), table, index, m_nStoredVersion, &row, error)) return true;
  Fail(READ_RECORD_ERROR, error);
  return false;
}

bool CDBCONTROL::ReadGroupRow(const ConfigTable& table, size_t index, GroupStruct& row) {
  std::memset(&row, 0, sizeof row);
  std::string error;
  if (!ValuesToRow(GroupTableDef(), table, index, m_nStoredVersion, &row, error)) {
    Fail(READ_RECORD_ERROR, error);
    return false;
  }
  // Before layout 1.3, groups had no model name, so it is taken from the group name.
  if (m_nStoredVersion < kStoredVersion_1_3) std::memcpy(row.ModelName, row.GrpName, sizeof row.GrpName);
  return true;
}

bool CDBCONTROL::ReadTagRow(const ConfigTable& table, size_t index, TagStruct& row) {
  std::memset(&row, 0, sizeof row);
  std::string error;
  if (ValuesToRow(TagTableDef(), table, index, m_nStoredVersion, &row, error)) return true;
  Fail(READ_RECORD_ERROR, error);
  return false;
}

bool CDBCONTROL::ReadTablesFromDatabase() {
  QSqlDatabase db = m_pConn->Database();
  // SYSTEMINFO is read first and may be missing. The other tables must all be read, or the read
  // fails.
  for (const TableDef* t : {&SystemInfoTableDef(), &DeviceTableDef(), &GroupTableDef(), &TagTableDef()}) {
    ConfigTable& table = m_tables.ByName(t->name);
    table = ConfigTable();
    QSqlQuery q(db);
    q.setForwardOnly(true);
    if (!q.exec(QString("SELECT * FROM %1").arg(QLatin1String(t->name)))) {
      // A file without a version row reads as the oldest layout.
      if (t == &SystemInfoTableDef()) continue;
      Fail(0, std::string("Read ") + t->name + ": " + q.lastError().text().toStdString());
      return false;
    }
    QSqlRecord record = q.record();
    // Columns are recorded by the names the file gives, so ValuesToRow can find values by name
    // whatever their order.
    for (int i = 0; i < record.count(); ++i) table.columns.push_back(record.fieldName(i).toStdString());
    while (q.next()) {
      std::vector<QVariant> row(record.count());
      for (int i = 0; i < record.count(); ++i) row[i] = q.value(i);
      table.rows.push_back(std::move(row));
    }
    // next() returning false can also mean a failed step. This check tells that apart from the end
    // of the rows.
    if (q.lastError().isValid()) {
      Fail(0, std::string("Read ") + t->name + ": " + q.lastError().text().toStdString());
      return false;
    }
    table.present = true;
  }
  return true;
}

bool CDBCONTROL::LoadAll(const std::atomic<bool>* stop) {
  m_nErrorCode = 0;
  // The load runs only when the object is open, has a builder and is in a read mode. Otherwise it
  // counts as a failed load.
  bool ok = m_bOpened && m_pBuilder != nullptr && (m_nMode == MODE_LOAD || m_nMode == MODE_IMPORT) && LoadRows(stop);
  // The builder is marked by the outcome, so a failed or stopped load leaves the tree marked as
  // not loaded.
  if (m_pBuilder) m_pBuilder->SetConfigLoaded(ok);
  return ok;
}

bool CDBCONTROL::CheckAll() {
  m_nErrorCode = 0;
  if (!m_bOpened || (m_nMode != MODE_LOAD && m_nMode != MODE_IMPORT)) return false;
  if (m_nFileKind == FILE_MDB && !ReadTablesFromDatabase()) return false;
  ReadSchemaVersion(m_tables.systemInfo);
  if (!m_tables.device.present) {
    Fail(READ_RECORD_ERROR, "Table OPCDEVICE not found in " + m_strPath);
    return false;
  }
  // Each row is converted into a scratch struct and then discarded, which is the same conversion
  // LoadRows makes but builds nothing.
  GroupStruct group;
  for (size_t i = 0; i < m_tables.group.rows.size(); ++i)
    if (!ReadGroupRow(m_tables.group, i, group)) return false;
  TagStruct tag;
  for (size_t i = 0; i < m_tables.tag.rows.size(); ++i)
    if (!ReadTagRow(m_tables.tag, i, tag)) return false;
  DeviceStruct device;
  for (size_t i = 0; i < m_tables.device.rows.size(); ++i)
    if (!ReadDeviceRow(m_tables.device, i, device)) return false;
  return true;
}

bool CDBCONTROL::LoadRows(const std::atomic<bool>* stop) {
  if (m_nFileKind == FILE_MDB && !ReadTablesFromDatabase()) return false;
  ReadSchemaVersion(m_tables.systemInfo);
  if (!m_tables.device.present) {
    Fail(READ_RECORD_ERROR, "Table OPCDEVICE not found in " + m_strPath);
    return false;
  }
  // A file with no devices loads nothing and succeeds.
  if (m_tables.device.rows.empty()) return true;

  LoadState state;
  state.stop = stop;
  state.groups.resize(m_tables.group.rows.size());
  for (size_t i = 0; i < state.groups.size(); ++i) {
    if (!ReadGroupRow(m_tables.group, i, state.groups[i])) return false;
    // Groups are indexed by (device, parent group) and tags by (device, group), so each level of
    // the tree is found with one map lookup.
    state.groupsOf[{state.groups[i].DEV_NO, state.groups[i].GRP_NO2}].push_back(i);
  }
  // Child groups come in key order; rows of equal keys keep the table's order.
  for (auto& [parent, list] : state.groupsOf)
    std::stable_sort(list.begin(), list.end(),
                     [&](size_t a, size_t b) { return state.groups[a].GRP_NO < state.groups[b].GRP_NO; });
  state.tags.resize(m_tables.tag.rows.size());
  for (size_t i = 0; i < state.tags.size(); ++i) {
    if (!ReadTagRow(m_tables.tag, i, state.tags[i])) return false;
    state.tagsOf[{state.tags[i].DEV_NO, state.tags[i].GRP_NO}].push_back(i);
  }

  state.clock.nowUtc = platform::GetSystemTimeUtc();
  state.clock.biasMinutes = platform::HostTimeZoneBiasMinutes();
  // The index of the host's UTC offset, which is minus the bias.
  state.clock.timeZoneIndex = MinutesToTimeZoneIndex(-state.clock.biasMinutes);
  m_load = &state;
  // The state lives on this stack frame, so every return clears m_load and LoadGroup never sees a
  // finished state.
  struct Reset {
    LoadState*& p;
    ~Reset() { p = nullptr; }
  } reset{m_load};

  for (size_t i = 0; i < m_tables.device.rows.size(); ++i) {
    // The stop flag is checked before each device, so a device already started is always finished.
    if (stop != nullptr && stop->load()) {
      Fail(0, "Configuration load stopped: " + m_strPath);
      return false;
    }
    DeviceStruct d;
    if (!ReadDeviceRow(m_tables.device, i, d)) return false;
    if (d.DevName[0] == '\0' || d.FullName[0] == '\0') continue;
    CNODE* device = m_pBuilder->CreateDeviceFromRow(d, state.clock);
    if (device == nullptr) continue;
    state.visited.clear();
    // Seeding (DEV_NO, 0) makes a group whose own key is 0, which would be its own parent, count
    // as a loop.
    state.visited.insert({d.DEV_NO, 0});
    auto tags = state.tagsOf.find({d.DEV_NO, 0});
    if (tags != state.tagsOf.end())
      for (size_t t : tags->second) {
        const TagStruct& tag = state.tags[t];
        if (tag.TagName[0] != '\0' && tag.FullName[0] != '\0') m_pBuilder->CreateTagFromRow(device, tag, state.clock);
      }
    auto groups = state.groupsOf.find({d.DEV_NO, 0});
    if (groups != state.groupsOf.end())
      for (size_t g : groups->second) LoadGroup(device, g, 1);
    // The builder gets the finished device only after all its tags and groups are built.
    m_pBuilder->FinishDevice(device, d);
    // Leaves the other threads room while a large file loads.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void CDBCONTROL::LoadGroup(CNODE* parent, size_t groupIndex, int depth) {
  LoadState& state = *m_load;
  const GroupStruct& row = state.groups[groupIndex];
  if (row.GrpName[0] == '\0' || row.FullName[0] == '\0') return;
  // A damaged file may name a group as its own ancestor: each is built once.
  if (depth > kMaxGroupDepth || !state.visited.insert({row.DEV_NO, row.GRP_NO}).second) {
    ShowLog(StringFormat("Group %s skipped: its parents loop in the configuration file", row.FullName), 1);
    return;
  }
  CNODE* group = m_pBuilder->CreateGroupFromRow(parent, row);
  // When the builder does not create a group, its tags and child groups are skipped as well.
  if (group == nullptr) return;
  auto tags = state.tagsOf.find({row.DEV_NO, row.GRP_NO});
  if (tags != state.tagsOf.end())
    for (size_t t : tags->second) {
      const TagStruct& tag = state.tags[t];
      if (tag.TagName[0] != '\0' && tag.FullName[0] != '\0') m_pBuilder->CreateTagFromRow(group, tag, state.clock);
    }
  auto children = state.groupsOf.find({row.DEV_NO, row.GRP_NO});
  // Child groups are built one level deeper, in the sorted order LoadRows gave them.
  if (children != state.groupsOf.end())
    for (size_t c : children->second) LoadGroup(group, c, depth + 1);
}
