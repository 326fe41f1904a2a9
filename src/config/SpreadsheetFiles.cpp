/*
 * Moves configuration tables to and from workbooks. Writing uses libxlsxwriter, with one sheet for
 * each present table in kSheetNames order. Reading an .xlsx unzips workbook.xml for sheet names
 * and relationship ids, maps those ids to part paths through workbook.xml.rels, loads the shared
 * strings, then parses each wanted sheet's XML into its ConfigTable; an .xls is read cell by cell
 * through FreeXL. In both readers the first row becomes the column names, a later row is kept only
 * if some cell has text, and a table already present is not read a second time.
 */
#include "config/SpreadsheetFiles.h"

#include <freexl.h>
#include <unzip.h>
#include <xlsxwriter.h>

#include <QXmlStreamReader>
#include <cstring>
#include <fstream>
#include <map>

namespace {

// Bounds for reading outside files: an entry of a workbook is not inflated
// beyond this, and a sheet holds no more than Excel itself allows.
constexpr qint64 kMaxEntryBytes = 64 * 1024 * 1024;
// These match Excel's sheet limits; ParseSheet rejects any row or column reference beyond them.
constexpr int kMaxColumns = 16384;
constexpr int kMaxRows = 1048576;

// index runs from 0 to 3 and gives device, group, tag and system info, matching kSheetNames
// position by position.
ConfigTable* TablesInWriteOrder(const ConfigTableSet& set, int index) {
  auto& s = const_cast<ConfigTableSet&>(set);
  ConfigTable* order[] = {&s.device, &s.group, &s.tag, &s.systemInfo};
  return order[index];
}

// WriteXlsxTables pairs these names with TablesInWriteOrder by index.
const char* const kSheetNames[] = {"OPCDEVICE", "OPCGROUP", "OPCTAG", "SYSTEMINFO"};

// ---- .xlsx reading ----

// An open .xlsx archive.
class ZipReader {
 public:
  // unzOpen64 gives null when the file cannot be opened as an archive; IsOpen reports that, and
  // the destructor closes only a handle that opened.
  explicit ZipReader(const std::string& path) : m_zip(unzOpen64(path.c_str())) {}
  ~ZipReader() {
    if (m_zip) unzClose(m_zip);
  }
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;
  bool IsOpen() const { return m_zip != nullptr; }

  // The inflated bytes of a part (names compared without case). A missing
  // optional part gives true and no bytes.
  bool Read(const QString& name, QByteArray& out, std::string& error, bool optional = false) {
    out.clear();
    const std::string n = name.toStdString();
    if (unzLocateFile(m_zip, n.c_str(), 2) != UNZ_OK) {
      if (optional) return true;
      error = "Workbook part missing: " + n;
      return false;
    }
    if (unzOpenCurrentFile(m_zip) != UNZ_OK) {
      error = "Cannot read workbook part " + n;
      return false;
    }
    // Inflates in 64 KiB chunks and checks the size after each append, so a part stops at most one
    // chunk past kMaxEntryBytes instead of being inflated whole into memory.
    char buffer[65536];
    int got;
    // unzReadCurrentFile returns 0 at the end and a negative code on error; got keeps the last
    // value so the check below can tell a damaged stream from a finished one.
    while ((got = unzReadCurrentFile(m_zip, buffer, sizeof buffer)) > 0) {
      out.append(buffer, got);
      if (out.size() > kMaxEntryBytes) {
        unzCloseCurrentFile(m_zip);
        error = "Workbook part too large: " + n;
        return false;
      }
    }
    // Closing checks the part's CRC.
    if (unzCloseCurrentFile(m_zip) != UNZ_OK || got < 0) {
      error = "Damaged workbook part " + n;
      return false;
    }
    return true;
  }

 private:
  unzFile m_zip;
};

// Column index of a cell reference such as "AB12" (0-based), or -1.
int ColumnOfReference(QStringView ref) {
  // Letters add up in base 26 with A as 1: "AB12" gives 1*26+2 = 28, and subtracting 1 gives
  // column 27. Reading stops at the first non-letter; a fourth letter, or no letter at all, gives
  // -1.
  int column = 0;
  int letters = 0;
  for (QChar ch : ref) {
    char c = static_cast<char>(ch.toUpper().toLatin1());
    if (c < 'A' || c > 'Z') break;
    column = column * 26 + (c - 'A' + 1);
    if (++letters > 3) return -1;
  }
  return letters ? column - 1 : -1;
}

// Text of a string item (<si> or <is>, the reader on its start): its <t>
// elements, phonetic runs left out. Leaves the reader on the item's end.
QString ReadStringItem(QXmlStreamReader& xml) {
  QString text;
  // depth counts open elements other than <t> and <rPh>, which are consumed whole. For
  // <si><r><t>x</t></r></si>, <r> raises depth to 2, and </r> and </si> bring it back to 0, ending
  // the loop on the item's own end tag.
  int depth = 1;
  while (depth > 0 && !xml.atEnd()) {
    QXmlStreamReader::TokenType token = xml.readNext();
    if (token == QXmlStreamReader::StartElement) {
      if (xml.name() == QLatin1String("t"))
        text += xml.readElementText(QXmlStreamReader::IncludeChildElements);
      else if (xml.name() == QLatin1String("rPh"))
        xml.skipCurrentElement();
      else
        ++depth;
    } else if (token == QXmlStreamReader::EndElement) {
      --depth;
    }
  }
  return text;
}

// Each <si> is appended in document order, so the number in a cell of type s indexes this vector
// directly.
bool ParseSharedStrings(const QByteArray& data, std::vector<QString>& strings, std::string& error) {
  QXmlStreamReader xml(data);
  while (!xml.atEnd()) {
    if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == QLatin1String("si"))
      strings.push_back(ReadStringItem(xml));
  }
  if (xml.hasError()) {
    error = "Damaged shared strings: " + xml.errorString().toStdString();
    return false;
  }
  return true;
}

// Tries a whole number first so that "42" stays integral, then a double such as "1.5" or "1E3";
// text that is neither is kept as text.
QVariant NumberCell(const QString& text) {
  bool ok = false;
  qlonglong whole = text.toLongLong(&ok);
  if (ok) return QVariant(whole);
  double d = text.toDouble(&ok);
  return ok ? QVariant(d) : QVariant(text);
}

// The cells of one sheet, header first, into table.
bool ParseSheet(const QByteArray& data, const std::vector<QString>& strings, ConfigTable& table, std::string& error) {
  QXmlStreamReader xml(data);
  bool haveHeader = false;
  int rowNumber = 0;
  std::vector<QVariant> row;
  bool rowHasValue = false;
  int nextColumn = 0;
  // endRow runs at each </row>. The first row seen becomes the column names, even when it is
  // empty. Each later row is padded or cut to the column count and kept only when some cell had
  // non-empty text.
  auto endRow = [&] {
    if (!haveHeader) {
      haveHeader = true;
      table.columns.clear();
      for (const QVariant& v : row) table.columns.push_back(ValueToText(v));
    } else if (rowHasValue) {
      row.resize(table.columns.size());
      table.rows.push_back(std::move(row));
    }
    row.clear();
    rowHasValue = false;
  };
  while (!xml.atEnd()) {
    QXmlStreamReader::TokenType token = xml.readNext();
    if (token == QXmlStreamReader::EndElement && xml.name() == QLatin1String("row")) {
      endRow();
      continue;
    }
    if (token != QXmlStreamReader::StartElement) continue;
    if (xml.name() == QLatin1String("row")) {
      QStringView r = xml.attributes().value(QLatin1String("r"));
      // A row without r follows the previous one. Numbers must rise strictly and stay within
      // kMaxRows, so a repeated or backward row fails, and so does a non-numeric r, which reads as
      // 0. Gaps are allowed but add no empty rows.
      int number = r.isEmpty() ? rowNumber + 1 : r.toInt();
      if (number <= rowNumber || number > kMaxRows) {
        error = "Damaged sheet: bad row number";
        return false;
      }
      rowNumber = number;
      nextColumn = 0;
      continue;
    }
    if (xml.name() != QLatin1String("c")) continue;
    QStringView ref = xml.attributes().value(QLatin1String("r"));
    // A cell without r takes the column after the previous cell; the count restarts at 0 with each
    // row.
    int column = ref.isEmpty() ? nextColumn : ColumnOfReference(ref);
    if (column < 0 || column >= kMaxColumns) {
      error = "Damaged sheet: bad cell reference";
      return false;
    }
    nextColumn = column + 1;
    QString type = xml.attributes().value(QLatin1String("t")).toString();
    QString valueText;
    bool hasValue = false;
    // readNextStartElement walks the cell's children and returns false at </c>, so the next cell
    // is not consumed here.
    while (xml.readNextStartElement()) {
      if (xml.name() == QLatin1String("v")) {
        valueText = xml.readElementText();
        hasValue = true;
      } else if (xml.name() == QLatin1String("is")) {
        valueText = ReadStringItem(xml);
        hasValue = true;
      } else {
        xml.skipCurrentElement();
      }
    }
    // A cell with neither <v> nor <is> leaves its slot unset.
    if (!hasValue) continue;
    QVariant value;
    if (type == QLatin1String("s")) {
      bool ok = false;
      qulonglong index = valueText.toULongLong(&ok);
      // The index must parse and be below the string count: with 3 shared strings, index 3 is
      // damage.
      if (!ok || index >= strings.size()) {
        error = "Damaged sheet: bad shared string index";
        return false;
      }
      value = strings[index];
    } else if (type == QLatin1String("str") || type == QLatin1String("inlineStr")) {
      value = valueText;
    } else if (type == QLatin1String("b")) {
      value = QVariant(valueText.trimmed() == QLatin1String("1") ? 1 : 0);
    } else if (type == QLatin1String("e")) {
      continue;  // an error value reads as an empty cell
    } else {
      value = NumberCell(valueText);
    }
    // The row grows to the highest column seen; cells skipped in between stay invalid QVariants.
    if (row.size() <= static_cast<size_t>(column)) row.resize(column + 1);
    row[column] = value;
    // A 0 counts as a value because it prints as "0", but a row holding only empty strings is
    // dropped at endRow.
    if (!value.toString().isEmpty()) rowHasValue = true;
  }
  if (xml.hasError()) {
    error = "Damaged sheet: " + xml.errorString().toStdString();
    return false;
  }
  // present is set only after the whole sheet has parsed without error.
  table.present = true;
  return true;
}

std::string CellError(int code) { return "freexl error " + std::to_string(code); }

}  // namespace

// A file shorter than 8 bytes is Unknown even if it starts like a ZIP. The first four bytes are
// compared with the ZIP signature and all eight with the compound-document signature; nothing
// inside the file is checked.
SpreadsheetKind DetectSpreadsheetKind(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char head[8] = {};
  if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return SpreadsheetKind::Unknown;
  static const unsigned char kZip[4] = {'P', 'K', 3, 4};
  static const unsigned char kCompound[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  if (std::memcmp(head, kZip, 4) == 0) return SpreadsheetKind::Xlsx;
  if (std::memcmp(head, kCompound, 8) == 0) return SpreadsheetKind::Xls;
  return SpreadsheetKind::Unknown;
}

// libxlsxwriter builds the file in workbook_close, so most write errors surface in its result;
// every return after a successful workbook_new closes the workbook first.
bool WriteXlsxTables(const std::string& path, const ConfigTableSet& set, std::string& error) {
  lxw_workbook* workbook = workbook_new(path.c_str());
  if (workbook == nullptr) {
    error = "Cannot create workbook " + path;
    return false;
  }
  for (int t = 0; t < 4; ++t) {
    const ConfigTable* table = TablesInWriteOrder(set, t);
    if (!table->present) continue;
    lxw_worksheet* sheet = workbook_add_worksheet(workbook, kSheetNames[t]);
    if (sheet == nullptr) {
      workbook_close(workbook);
      error = "Cannot create sheet " + std::string(kSheetNames[t]);
      return false;
    }
    // Sheet row 0 holds the column names, so table row r goes to sheet row r+1.
    for (size_t c = 0; c < table->columns.size(); ++c)
      worksheet_write_string(sheet, 0, static_cast<lxw_col_t>(c), table->columns[c].c_str(), nullptr);
    for (size_t r = 0; r < table->rows.size(); ++r) {
      const auto& row = table->rows[r];
      for (size_t c = 0; c < row.size(); ++c) {
        const QVariant& v = row[c];
        auto rr = static_cast<lxw_row_t>(r + 1);
        auto cc = static_cast<lxw_col_t>(c);
        if (!v.isValid() || v.isNull()) continue;
        if (v.typeId() == QMetaType::QString) {
          std::string text = v.toString().toStdString();
          if (!text.empty()) worksheet_write_string(sheet, rr, cc, text.c_str(), nullptr);
        } else {
          worksheet_write_number(sheet, rr, cc, v.toDouble(), nullptr);
        }
      }
    }
  }
  lxw_error result = workbook_close(workbook);
  if (result != LXW_NO_ERROR) {
    error = std::string("Cannot write workbook ") + path + ": " + lxw_strerror(result);
    return false;
  }
  return true;
}

bool ReadXlsxTables(const std::string& path, ConfigTableSet& set, std::string& error) {
  ZipReader zip(path);
  if (!zip.IsOpen()) {
    error = "Not a readable .xlsx workbook: " + path;
    return false;
  }
  QByteArray data;
  if (!zip.Read("xl/workbook.xml", data, error)) return false;
  // Sheet names and their relationship ids.
  std::vector<std::pair<QString, QString>> sheets;
  {
    QXmlStreamReader xml(data);
    while (!xml.atEnd()) {
      // Only <sheet> elements are used. Their id is taken only with a namespace prefix, such as
      // r:id, and a sheet without one keeps an empty id.
      if (xml.readNext() != QXmlStreamReader::StartElement || xml.name() != QLatin1String("sheet")) continue;
      QString name, id;
      for (const QXmlStreamAttribute& a : xml.attributes()) {
        if (a.name() == QLatin1String("name")) name = a.value().toString();
        if (a.name() == QLatin1String("id") && !a.prefix().isEmpty()) id = a.value().toString();
      }
      sheets.emplace_back(name, id);
    }
    if (xml.hasError()) {
      error = "Damaged workbook: " + xml.errorString().toStdString();
      return false;
    }
  }
  if (!zip.Read("xl/_rels/workbook.xml.rels", data, error)) return false;
  std::map<QString, QString> targets;
  {
    QXmlStreamReader xml(data);
    while (!xml.atEnd()) {
      if (xml.readNext() != QXmlStreamReader::StartElement || xml.name() != QLatin1String("Relationship")) continue;
      QString target = xml.attributes().value(QLatin1String("Target")).toString();
      // Targets are relative to xl/ unless they begin with "/", which starts from the archive
      // root: "worksheets/sheet1.xml" becomes "xl/worksheets/sheet1.xml", and "/xl/sheet2.xml"
      // becomes "xl/sheet2.xml".
      target = target.startsWith('/') ? target.mid(1) : "xl/" + target;
      targets[xml.attributes().value(QLatin1String("Id")).toString()] = target;
    }
    if (xml.hasError()) {
      error = "Damaged workbook relations: " + xml.errorString().toStdString();
      return false;
    }
  }
  std::vector<QString> strings;
  // The part is read as optional: when it is absent, data is empty and strings stays empty, so any
  // cell of type s then fails its index check.
  if (!zip.Read("xl/sharedStrings.xml", data, error, true)) return false;
  if (!data.isEmpty() && !ParseSharedStrings(data, strings, error)) return false;
  for (const auto& [name, id] : sheets) {
    ConfigTable& table = set.ByName(name.toStdString());
    // A sheet that names no known table maps to set.other and is skipped, as is a later sheet for
    // a table already read; the first matching sheet in workbook order wins.
    if (&table == &set.other || table.present) continue;
    auto target = targets.find(id);
    // An id with no relationship is an error rather than a skipped sheet.
    if (target == targets.end()) {
      error = "Workbook has no part for sheet " + name.toStdString();
      return false;
    }
    if (!zip.Read(target->second, data, error)) return false;
    if (!ParseSheet(data, strings, table, error)) {
      // The sheet name is appended so that the message shows which sheet failed.
      error += " (" + name.toStdString() + ")";
      return false;
    }
  }
  return true;
}

bool ReadXlsTables(const std::string& path, ConfigTableSet& set, std::string& error) {
  const void* handle = nullptr;
  int rc = freexl_open(path.c_str(), &handle);
  if (rc != FREEXL_OK) {
    // A handle that was set despite the failed open is released before returning.
    if (handle) freexl_close(handle);
    error = "Not a readable .xls workbook: " + path + " (" + CellError(rc) + ")";
    return false;
  }
  unsigned int sheetCount = 0;
  bool ok = freexl_get_info(handle, FREEXL_BIFF_SHEET_COUNT, &sheetCount) == FREEXL_OK;
  // ok ends the loop at the first error, and keeping s below 0xFFFF means the cast to unsigned
  // short cannot wrap.
  for (unsigned int s = 0; ok && s < sheetCount && s < 0xFFFF; ++s) {
    const char* name = nullptr;
    // A sheet whose name cannot be read is skipped, not treated as an error.
    if (freexl_get_worksheet_name(handle, static_cast<unsigned short>(s), &name) != FREEXL_OK || name == nullptr)
      continue;
    ConfigTable& table = set.ByName(name);
    if (&table == &set.other || table.present) continue;
    unsigned int rows = 0;
    unsigned short columns = 0;
    if (freexl_select_active_worksheet(handle, static_cast<unsigned short>(s)) != FREEXL_OK ||
        freexl_worksheet_dimensions(handle, &rows, &columns) != FREEXL_OK) {
      error = "Damaged sheet " + std::string(name);
      ok = false;
      break;
    }
    // present is set before any cell is read.
    table.present = true;
    for (unsigned int r = 0; ok && r < rows; ++r) {
      std::vector<QVariant> row(columns);
      bool hasValue = false;
      for (unsigned short c = 0; c < columns; ++c) {
        FreeXL_CellValue cell;
        rc = freexl_get_cell_value(handle, r, c, &cell);
        if (rc != FREEXL_OK) {
          error = "Damaged sheet " + std::string(name) + " (" + CellError(rc) + ")";
          ok = false;
          break;
        }
        // Integers and doubles keep their types. Text cells, including the shared-string, date,
        // datetime and time kinds, are read from text_value as UTF-8 text. Any other kind leaves
        // the slot as an invalid QVariant.
        switch (cell.type) {
          case FREEXL_CELL_INT:
            row[c] = QVariant(static_cast<qlonglong>(cell.value.int_value));
            break;
          case FREEXL_CELL_DOUBLE:
            row[c] = QVariant(cell.value.double_value);
            break;
          case FREEXL_CELL_TEXT:
          case FREEXL_CELL_SST_TEXT:
          case FREEXL_CELL_DATE:
          case FREEXL_CELL_DATETIME:
          case FREEXL_CELL_TIME:
            row[c] = QString::fromUtf8(cell.value.text_value ? cell.value.text_value : "");
            break;
          default:
            break;
        }
        if (!row[c].toString().isEmpty()) hasValue = true;
      }
      if (!ok) break;
      // Row 0 supplies the column names even when it is empty. Other rows are kept only if some
      // cell has text, and each keeps the sheet's full column count instead of being cut to the
      // header.
      if (r == 0) {
        for (const QVariant& v : row) table.columns.push_back(ValueToText(v));
      } else if (hasValue) {
        table.rows.push_back(std::move(row));
      }
    }
  }
  // Every path after a successful open closes the handle; ok tells whether each wanted sheet was
  // read without an error.
  freexl_close(handle);
  return ok;
}
