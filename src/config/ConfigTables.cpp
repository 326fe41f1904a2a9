#include "config/ConfigTables.h"

#include <strings.h>

#include <QStringDecoder>
#include <cmath>
#include <cstring>

#include "tree/ConfigRows.h"

int ConfigTable::ColumnIndex(const std::string& name) const {
  for (size_t i = 0; i < columns.size(); ++i) {
    std::string c = columns[i];
    size_t b = c.find_first_not_of(" \t");
    size_t e = c.find_last_not_of(" \t");
    c = b == std::string::npos ? std::string() : c.substr(b, e - b + 1);
    if (strcasecmp(c.c_str(), name.c_str()) == 0) return static_cast<int>(i);
  }
  return -1;
}

ConfigTable& ConfigTableSet::ByName(const std::string& tableName) {
  if (strcasecmp(tableName.c_str(), kDeviceTableName) == 0) return device;
  if (strcasecmp(tableName.c_str(), kGroupTableName) == 0) return group;
  if (strcasecmp(tableName.c_str(), kTagTableName) == 0) return tag;
  if (strcasecmp(tableName.c_str(), kSystemInfoTableName) == 0) return systemInfo;
  return other;
}

QString StoredText(const std::string& bytes) {
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = utf8(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
  if (!utf8.hasError()) return text;
  return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

QString StoredText(const char* bytes) { return StoredText(std::string(bytes)); }

bool ValueToInt64(const QVariant& value, int64_t& out) {
  out = 0;
  if (!value.isValid() || value.isNull()) return true;
  switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::Bool:
      out = value.toLongLong();
      return true;
    case QMetaType::Double: {
      double d = value.toDouble();
      if (!std::isfinite(d) || std::fabs(d) > 9.2e18) return false;
      out = std::llround(d);
      return true;
    }
    default:
      break;
  }
  QString text = value.toString().trimmed();
  if (text.isEmpty()) return true;
  bool ok = false;
  out = text.toLongLong(&ok);
  if (ok) return true;
  double d = text.toDouble(&ok);
  if (!ok || !std::isfinite(d) || std::fabs(d) > 9.2e18 || d != std::floor(d)) return false;
  out = static_cast<int64_t>(d);
  return true;
}

std::string ValueToText(const QVariant& value) {
  if (!value.isValid() || value.isNull()) return std::string();
  if (value.typeId() == QMetaType::QByteArray) {
    // A BLOB: the bytes as they were stored.
    QByteArray bytes = value.toByteArray();
    return StoredText(bytes.toStdString()).toStdString();
  }
  if (value.typeId() == QMetaType::Double) {
    // A number typed into a text cell: without a trailing ".0".
    double d = value.toDouble();
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15) return std::to_string(static_cast<long long>(d));
  }
  return value.toString().toStdString();
}

std::vector<QVariant> RowToValues(const TableDef& table, const void* row, int key) {
  const auto* base = static_cast<const unsigned char*>(row);
  std::vector<QVariant> values;
  values.reserve(table.columnCount);
  for (int i = 0; i < table.columnCount; ++i) {
    const ColumnDef& c = table.columns[i];
    switch (c.kind) {
      case ColumnKind::Key:
        values.emplace_back(key != 0 ? QVariant(key) : QVariant(QMetaType(QMetaType::Int)));
        break;
      case ColumnKind::Int: {
        int v;
        std::memcpy(&v, base + c.offset, sizeof v);
        values.emplace_back(v);
        break;
      }
      case ColumnKind::Unsigned: {
        int v;
        std::memcpy(&v, base + c.offset, sizeof v);
        values.emplace_back(static_cast<qlonglong>(static_cast<uint32_t>(v)));
        break;
      }
      case ColumnKind::Text: {
        const char* field = reinterpret_cast<const char*>(base + c.offset);
        std::string bytes(field, strnlen(field, c.fieldSize));
        QString text = StoredText(bytes);
        std::string utf8 = text.toStdString();
        utf8.resize(CutUtf8Length(utf8, static_cast<size_t>(c.width)));
        values.emplace_back(QString::fromStdString(utf8));
        break;
      }
    }
  }
  return values;
}

bool ValuesToRow(const TableDef& table, const ConfigTable& data, size_t rowIndex, uint32_t storedVersion, void* row,
                 std::string& error) {
  auto* base = static_cast<unsigned char*>(row);
  const std::vector<QVariant>& values = data.rows[rowIndex];
  for (int i = 0; i < table.columnCount; ++i) {
    const ColumnDef& c = table.columns[i];
    if (c.since > storedVersion) {
      if (c.kind != ColumnKind::Text) std::memcpy(base + c.offset, &c.whenMissing, sizeof(int));
      continue;
    }
    int index = data.ColumnIndex(c.name);
    if (index < 0) {
      error = std::string("Column ") + c.name + " missing in table " + table.name;
      return false;
    }
    QVariant value = static_cast<size_t>(index) < values.size() ? values[index] : QVariant();
    if (c.kind == ColumnKind::Text) {
      CopyRowText(reinterpret_cast<char*>(base + c.offset), c.fieldSize, ValueToText(value),
                  static_cast<size_t>(c.width));
      continue;
    }
    int64_t number;
    if (!ValueToInt64(value, number)) {
      error = std::string("Invalid number in ") + table.name + "." + c.name + ": " + value.toString().toStdString();
      return false;
    }
    // Masks and words are stored unsigned; the row keeps their 32 bits.
    int v = static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(number)));
    std::memcpy(base + c.offset, &v, sizeof v);
  }
  return true;
}
