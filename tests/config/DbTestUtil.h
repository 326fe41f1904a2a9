#pragma once

// Small helpers over SQLite files for the store's tests.

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>
#include <string>
#include <vector>

#include "ConfigTestSupport.h"
#include "config/DbControl.h"
#include "config/TDMOD.h"
#include "platform/HomeFolder.h"

namespace config_test {

// Runs statements on a SQLite file (created when missing); false at the first failure.
inline bool RunSql(const std::string& path, const std::vector<std::string>& statements, std::string* error = nullptr) {
  QString name;
  std::string e;
  if (!OpenPrivateDatabase(path, false, name, e)) {
    if (error) *error = e;
    return false;
  }
  bool ok = true;
  {
    QSqlQuery q(QSqlDatabase::database(name, false));
    for (const auto& s : statements)
      if (!q.exec(QString::fromStdString(s))) {
        if (error) *error = s + ": " + q.lastError().text().toStdString();
        ok = false;
        break;
      }
  }
  CloseDatabase(name);
  return ok;
}

// The rows of a query, each as its values' texts joined by '|'.
inline std::vector<std::string> QueryRows(const std::string& path, const std::string& sql) {
  QString name;
  std::string e;
  std::vector<std::string> rows;
  if (!OpenPrivateDatabase(path, true, name, e)) return {"<cannot open: " + e + ">"};
  {
    QSqlQuery q(QSqlDatabase::database(name, false));
    if (!q.exec(QString::fromStdString(sql))) {
      rows.push_back("<error: " + q.lastError().text().toStdString() + ">");
    } else {
      while (q.next()) {
        QStringList values;
        for (int i = 0; i < q.record().count(); ++i) values << q.value(i).toString();
        rows.push_back(values.join('|').toStdString());
      }
    }
  }
  CloseDatabase(name);
  return rows;
}

inline bool SaveTree(FakeTree& tree, const std::string& path, int mode,
                     CDBCONTROL::SaveOrigin origin = CDBCONTROL::SaveOrigin::User) {
  TDMOD dm;
  CDBCONTROL db(&dm, &tree, nullptr, path, mode);
  return db.IsOpened() && db.SaveAll(origin);
}

// Loads a file as the start-up (mode 1) or an import (mode 3) does.
inline bool LoadTree(FakeTree& tree, const std::string& path, int mode = CDBCONTROL::MODE_LOAD,
                     std::string* error = nullptr, int* code = nullptr) {
  TDMOD dm;
  if (mode == CDBCONTROL::MODE_LOAD) {
    dm.ADOConn1.SetDatabasePath(path);
    std::string e;
    if (!dm.ADOConn1.Open(false, e)) {
      if (error) *error = e;
      tree.SetConfigLoaded(false);
      return false;
    }
  }
  CDBCONTROL db(&dm, nullptr, &tree, path, mode);
  bool ok = db.LoadAll();
  if (error) *error = db.LastError();
  if (code) *code = db.ErrorCode();
  return ok;
}

}  // namespace config_test
