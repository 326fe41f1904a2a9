/*
 * Opens and closes named QtSql SQLite connections. Each opening gets a name unique within the
 * process from an atomic counter. TDbConnection keeps the name of its current opening under a
 * mutex and swaps it out on Close, so that two closes of one opening remove it only once. TDMOD
 * only constructs its three named connections.
 */
#include "config/TDMOD.h"

#include <QSqlError>
#include <QSqlQuery>
#include <atomic>

#include "platform/HomeFolder.h"

namespace {

std::atomic<unsigned> gConnectionCounter{0};

QString NewConnectionName(const std::string& base) {
  // The pre-increment gives each call its own number: the first call with base "private" yields
  // "corvel.private.1".
  return QString::fromStdString("corvel." + base + "." + std::to_string(++gConnectionCounter));
}

}  // namespace

bool OpenPrivateDatabase(const std::string& path, bool readOnly, QString& connectionName, std::string& error) {
  if (readOnly && !platform::FileExists(path)) {
    error = "File not found: " + path;
    return false;
  }
  connectionName = NewConnectionName("private");
  {
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", connectionName);
    db.setDatabaseName(QString::fromStdString(path));
    // A locked database is retried for up to 5000 ms. The read-only option needs an existing file,
    // which is why a missing one is reported above as "File not found".
    db.setConnectOptions(readOnly ? "QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=5000" : "QSQLITE_BUSY_TIMEOUT=5000");
    if (db.open()) return true;
    error = db.lastError().text().toStdString();
    // The driver's message can be empty, so a generic one keeps error non-empty.
    if (error.empty()) error = "Cannot open " + path;
  }
  QSqlDatabase::removeDatabase(connectionName);
  connectionName.clear();
  return false;
}

void CloseDatabase(const QString& connectionName) {
  if (connectionName.isEmpty()) return;
  {
    QSqlDatabase db = QSqlDatabase::database(connectionName, false);
    if (db.isValid()) db.close();
  }
  QSqlDatabase::removeDatabase(connectionName);
}

TDbConnection::TDbConnection(std::string name) : m_name(std::move(name)) {}

TDbConnection::~TDbConnection() { Close(); }

void TDbConnection::SetDatabasePath(const std::string& path) {
  std::lock_guard lock(m_mutex);
  m_path = path;
}

std::string TDbConnection::DatabasePath() const {
  std::lock_guard lock(m_mutex);
  return m_path;
}

bool TDbConnection::Open(bool readOnly, std::string& error) {
  // Closing first means a reopening leaves no earlier name registered. The path is read under the
  // lock, and the opening itself runs without it.
  Close();
  std::string path = DatabasePath();
  QString name;
  if (!OpenPrivateDatabase(path, readOnly, name, error)) return false;
  // The private name becomes this connection's.
  std::lock_guard lock(m_mutex);
  // m_connectionName is set only after a successful open, so Connected stays false after a
  // failure.
  m_connectionName = name;
  return true;
}

void TDbConnection::Close() {
  QString name;
  {
    std::lock_guard lock(m_mutex);
    // The name is taken out under the lock and closed outside it, so Connected reports false as
    // soon as Close begins.
    name.swap(m_connectionName);
  }
  CloseDatabase(name);
}

bool TDbConnection::Connected() const {
  std::lock_guard lock(m_mutex);
  return !m_connectionName.isEmpty();
}

QSqlDatabase TDbConnection::Database() const {
  std::lock_guard lock(m_mutex);
  if (m_connectionName.isEmpty()) return QSqlDatabase();
  return QSqlDatabase::database(m_connectionName, false);
}

TDMOD::TDMOD() : ADOConn1("ADOConn1"), ADOConn2("ADOConn2"), ADOConn3("ADOConn3") {}
