#pragma once

// Configuration tables in spreadsheet files: one sheet per table, named
// after it, the first row holding the column names. Written as .xlsx;
// read from .xlsx and from legacy .xls workbooks.

#include <string>

#include "config/ConfigTables.h"

enum class SpreadsheetKind { Unknown, Xlsx, Xls };

// The kind of a workbook by its first bytes (a ZIP archive or a compound
// document), Unknown when it is neither or cannot be read.
SpreadsheetKind DetectSpreadsheetKind(const std::string& path);

// Writes the present tables of set, device, group, tag, system info, as
// sheets of a new workbook at path. False with the reason in error.
bool WriteXlsxTables(const std::string& path, const ConfigTableSet& set, std::string& error);

// Reads the sheets named after the four tables (case-insensitive); other
// sheets are ignored and a missing one stays not present. Rows whose cells
// are all empty are left out. False with the reason in error when the file
// is not a workbook of that kind or is damaged.
bool ReadXlsxTables(const std::string& path, ConfigTableSet& set, std::string& error);
bool ReadXlsTables(const std::string& path, ConfigTableSet& set, std::string& error);
