#pragma once

// Tables of a configuration file held in memory: what the readers of every
// file kind (SQLite, .xlsx, .xls) hand to the loader, and what the
// spreadsheet writer collects. Also the conversions between the in-memory
// rows and column values that all file kinds share.

#include <QString>
#include <QVariant>
#include <cstdint>
#include <string>
#include <vector>

#include "config/ConfigSchema.h"

struct ConfigTable {
  bool present = false;              // the file has the table (sheet)
  std::vector<std::string> columns;  // column names in file order
  std::vector<std::vector<QVariant>> rows;

  // Index of a column by name (case-insensitive, surrounding blanks ignored), or -1.
  int ColumnIndex(const std::string& name) const;
};

struct ConfigTableSet {
  ConfigTable device;
  ConfigTable group;
  ConfigTable tag;
  ConfigTable systemInfo;

  // The table of that name (case-insensitive); other for any other name.
  ConfigTable& ByName(const std::string& tableName);
  ConfigTable other;
};

// A text of the program as stored: UTF-8 as it is; bytes that are not valid
// UTF-8 are taken as Latin-1 (older devices and files send such bytes).
QString StoredText(const char* bytes);
QString StoredText(const std::string& bytes);

// A number column's value: null and empty text are 0; integral numbers and
// decimal texts ("12", " 12 ", "12.0") are taken; anything else is an error.
bool ValueToInt64(const QVariant& value, int64_t& out);
// A text column's value as UTF-8 (null is empty).
std::string ValueToText(const QVariant& value);

// The values of a row struct in the table's column order. The key column
// gets key (or null when key is 0, for the database to number).
std::vector<QVariant> RowToValues(const TableDef& table, const void* row, int key);

// Fills a zeroed row struct from one row of a file's table. Columns the
// stored version predates get their older value; a column the version
// should have but the table lacks, or a value that is not a number, is an
// error (false, with the reason in error).
bool ValuesToRow(const TableDef& table, const ConfigTable& data, size_t rowIndex, uint32_t storedVersion, void* row,
                 std::string& error);
