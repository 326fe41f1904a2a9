#pragma once

// The data module: the three database connections of the configuration
// store. The first serves the start-up load and the save at close, the
// second export and import, the third the per-device saves. A connection is
// a QtSql connection with a name of its own, opened and used on one thread
// (QtSql allows no other use); a thread that opens it owns it until it
// closes it.

#include <QSqlDatabase>
#include <QString>
#include <mutex>
#include <string>

class TDbConnection {
 public:
  explicit TDbConnection(std::string name);
  ~TDbConnection();
  TDbConnection(const TDbConnection&) = delete;
  TDbConnection& operator=(const TDbConnection&) = delete;

  // The file the connection opens (the "connection string").
  void SetDatabasePath(const std::string& path);
  std::string DatabasePath() const;

  // Opens the file on the calling thread (closing a previous opening first).
  // A read-only opening needs the file to exist; otherwise a missing file is
  // created empty. False with the reason in error.
  bool Open(bool readOnly, std::string& error);
  void Close();
  bool Connected() const;

  // The open connection (invalid when closed); use it on the opening thread only.
  QSqlDatabase Database() const;
  const std::string& Name() const { return m_name; }

 private:
  const std::string m_name;
  mutable std::mutex m_mutex;
  std::string m_path;
  QString m_connectionName;  // of the current opening, empty when closed
};

class TDMOD {
 public:
  TDMOD();
  TDMOD(const TDMOD&) = delete;
  TDMOD& operator=(const TDMOD&) = delete;

  TDbConnection ADOConn1;  // start-up load, save at close
  TDbConnection ADOConn2;  // export and import
  TDbConnection ADOConn3;  // per-device saves
};

// Opens a private connection to a SQLite file on the calling thread; the
// caller removes it with CloseDatabase. Used where no TDMOD connection
// belongs (compaction, schema checks). False with the reason in error.
bool OpenPrivateDatabase(const std::string& path, bool readOnly, QString& connectionName, std::string& error);
void CloseDatabase(const QString& connectionName);
