#pragma once

// The four tables of a configuration file, described once as data: the
// column order of each table, the width of its texts, the field of the
// in-memory row each column fills and the first stored version whose files
// have the column. The CREATE statements, the spreadsheet headers, the
// writers and the readers all work from these tables.

#include <cstddef>
#include <cstdint>
#include <string>

enum class ColumnKind {
  Key,       // the table's identity key
  Int,       // int
  Unsigned,  // decimal(12,0): a 32-bit mask or word written unsigned
  Text,      // varchar(width)
};

struct ColumnDef {
  const char* name;
  ColumnKind kind;
  int width;         // Text: the column's width; the stored text is cut to it (bytes of UTF-8)
  size_t offset;     // the field in the row struct
  size_t fieldSize;  // the field's size in bytes
  uint32_t since;    // first stored version whose files have the column (0: every file)
  int whenMissing;   // the value of a number column in older files
};

struct TableDef {
  const char* name;
  const ColumnDef* columns;
  int columnCount;
};

// Stored versions (PackVersion) at which columns were added.
constexpr uint32_t kStoredVersion_1_3 = 0x10300;
constexpr uint32_t kStoredVersion_1_4 = 0x10400;
constexpr uint32_t kStoredVersion_1_10 = 0x10A00;
constexpr uint32_t kStoredVersion_1_16 = 0x11000;

extern const char* const kDeviceTableName;      // "OPCDEVICE"
extern const char* const kGroupTableName;       // "OPCGROUP"
extern const char* const kTagTableName;         // "OPCTAG"
extern const char* const kSystemInfoTableName;  // "SYSTEMINFO"

const TableDef& DeviceTableDef();
const TableDef& GroupTableDef();
const TableDef& TagTableDef();
const TableDef& SystemInfoTableDef();

// The column of that name (case-insensitive), or null.
const ColumnDef* FindColumnDef(const TableDef& table, const std::string& name);

// "CREATE TABLE name(col type,...)" for SQLite: the key is INTEGER PRIMARY
// KEY (numbered by the database), numbers INTEGER, texts TEXT.
std::string CreateTableStatement(const TableDef& table);

// The version the program writes into every file it creates: 1, 16, 0.
uint32_t CurrentStoredVersion();
