#pragma once

// CDBCONTROL: one operation on a configuration file (OPC.mdb, or an export
// or import file). Made for one operation, used on one thread, deleted
// after it. Every statement binds its values; no text from a file, a device
// or a client becomes part of a statement.
//
// A save never harms the file it replaces: a new file is built beside it
// and renamed over it only when complete and on disk, so a failed or killed
// save leaves the old file as it was. A per-device save changes OPC.mdb in
// one transaction.

#include <QSqlQuery>
#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "config/ConfigTables.h"
#include "config/ConfigTree.h"
#include "config/TDMOD.h"
#include "tree/ConfigRows.h"

class CDBCONTROL {
 public:
  enum Mode {
    MODE_CREATE = 0,  // write a new OPC.mdb (first connection): SaveAll
    MODE_LOAD = 1,    // read OPC.mdb at start-up (first connection, opened by the loader): LoadAll
    MODE_EXPORT = 2,  // write an export file, .mdb or spreadsheet (second connection): SaveAll
    MODE_IMPORT = 3,  // read an import file (second connection): LoadAll
    MODE_DEVICE = 4,  // save or delete one device's rows in OPC.mdb (third connection)
  };
  enum FileKindValue { FILE_MDB = 1, FILE_EXCEL = 2 };
  // Who asked for a save. An automatic save (Auto Save, service stop, the
  // save at close without a question) never replaces OPC.mdb while the tree
  // is not loaded; a save the user asked for does, and marks the tree loaded.
  enum class SaveOrigin { Automatic, User };

  static constexpr int INSERT_RECORD_ERROR = 5006;
  static constexpr int READ_RECORD_ERROR = 5007;

  // Sets up the connection of the mode; IsOpened tells whether it worked.
  // source is needed to save, builder to load; either may be null otherwise.
  CDBCONTROL(TDMOD* dataModule, IConfigSource* source, IConfigBuilder* builder, const std::string& path, int mode);
  // Closes the connection (except in mode 1: the loader closes that one)
  // and drops a new file that was not completed.
  virtual ~CDBCONTROL();
  CDBCONTROL(const CDBCONTROL&) = delete;
  CDBCONTROL& operator=(const CDBCONTROL&) = delete;

  // Writes the whole tree. In modes 0 and 2 the new file replaces the old
  // one only when everything was written.
  bool SaveAll(SaveOrigin origin = SaveOrigin::Automatic);
  // Mode 4: rewrites or deletes one device's rows. A device not in the list
  // gives true without writing.
  bool SaveDevice(const CDEVICE* device);
  bool DeleteDevice(const CDEVICE* device);
  // Modes 1 and 3: builds the file's devices, groups and tags through the
  // builder and marks the tree loaded or not loaded by the outcome. A set
  // stop flag ends the load (as a failure) between two rows.
  bool LoadAll(const std::atomic<bool>* stop = nullptr);
  // Modes 1 and 3: reads every row of the file as LoadAll would, building
  // nothing: true when a LoadAll of it cannot fail on a row (an import
  // checks its file whole before it touches the tree).
  bool CheckAll();

  // Compacts a SQLite file: a backup "BAK_$$$.MDB" is copied beside it, the
  // file is compacted into "TMP_$$$.MDB" there, which then replaces it. A
  // bare file name is taken in the home folder, never the working folder.
  static bool CompactDatabase(const std::string& path);

  // 1 (.mdb) when the path contains ".mdb" (exact case), 2 (spreadsheet) otherwise.
  static int FileKindOf(const std::string& path);

  bool IsOpened() const { return m_bOpened; }
  int FileKind() const { return m_nFileKind; }
  int Mode() const { return m_nMode; }
  // PackVersion of the SYSTEMINFO row of this operation's file, 0 when it has none.
  uint32_t StoredVersion() const { return m_nStoredVersion; }
  // The message of the last failure, for the window to show.
  const std::string& LastError() const { return m_strLastError; }
  // 0, INSERT_RECORD_ERROR or READ_RECORD_ERROR after an operation.
  int ErrorCode() const { return m_nErrorCode; }

  // ---- Rows ----
  bool DeleteAllRows();
  // Each writes one row and sets its key field (the key given for a
  // spreadsheet, the database's for an .mdb file). False without writing
  // when the row's names are empty; false with ErrorCode() 5006 on an error.
  bool InsertDevice(int key, DeviceStruct& row);
  bool InsertGroup(int key, GroupStruct& row);
  bool InsertTag(int key, TagStruct& row);
  // A written group's tags, then its child groups, recursively.
  bool InsertGroupChildren(const ConfigGroupRows& group, const GroupStruct& row);
  // Deletes the rows of the device of that name with its groups and tags.
  bool DeleteDeviceRows(const std::string& devName);
  bool CreateDatabaseFile();
  bool CreateTables();
  bool CheckSchema();

  // ---- Reading: one row of a table read from the file ----
  void ReadSchemaVersion(const ConfigTable& systemInfo);
  bool ReadDeviceRow(const ConfigTable& table, size_t index, DeviceStruct& row);
  bool ReadGroupRow(const ConfigTable& table, size_t index, GroupStruct& row);
  bool ReadTagRow(const ConfigTable& table, size_t index, TagStruct& row);

 private:
  enum KeyCounter { KEY_DEVICE, KEY_GROUP, KEY_TAG };

  bool SetUpNewFile();
  bool OpenForImport();
  bool SetUpDeviceMode();
  bool OpenConnection(const std::string& path, bool readOnly);
  void CloseConnection();
  bool Exec(const QString& sql, const QVariantList& values, const char* what);
  bool Begin();
  bool Commit();
  void Rollback();
  bool PublishNewFile();
  void DiscardNewFile();
  int NextKey(KeyCounter counter);
  bool InsertRow(const TableDef& table, const void* row, int key, int& newKey);
  bool WriteAll();
  bool WriteDevice(const ConfigDeviceRows& device, bool reportNamelessTags);
  bool ReadTablesFromDatabase();
  bool LoadRows(const std::atomic<bool>* stop);
  void LoadGroup(CNODE* parent, size_t groupIndex, int depth);
  void Fail(int code, const std::string& message);

  TDMOD* m_pDM;
  IConfigSource* m_pSource;
  IConfigBuilder* m_pBuilder;
  TDbConnection* m_pConn = nullptr;
  std::string m_strPath;     // the file of the operation
  std::string m_strNewPath;  // the new file being built, empty when writing in place
  int m_nMode;
  int m_nFileKind;
  bool m_bOpened = false;
  bool m_bCreateTables = false;
  bool m_bRewriteAll = false;
  bool m_bInTransaction = false;
  uint32_t m_nStoredVersion = 0;
  int m_nErrorCode = 0;
  std::string m_strLastError;
  int m_nKeys[3] = {0, 0, 0};
  std::unique_ptr<QSqlQuery> m_insert[3];  // prepared inserts per table

  // Spreadsheet rows being written, or the tables of the file being read.
  ConfigTableSet m_tables;

  // State of one LoadAll.
  struct LoadState;
  LoadState* m_load = nullptr;
};
