// Feeds arbitrary bytes to the workbook readers as an import file would.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "tree/ConfigRows.h"
#include "config/SpreadsheetFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char path[] = "/tmp/corvel-workbook-fuzz-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return 0;
  if (::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    ::unlink(path);
    return 0;
  }
  ::close(fd);
  ConfigTableSet set;
  std::string error;
  bool ok = false;
  switch (DetectSpreadsheetKind(path)) {
    case SpreadsheetKind::Xlsx:
      ok = ReadXlsxTables(path, set, error);
      break;
    case SpreadsheetKind::Xls:
      ok = ReadXlsTables(path, set, error);
      break;
    default:
      break;
  }
  if (ok) {
    // Every row must convert or fail cleanly.
    for (size_t i = 0; i < set.tag.rows.size(); ++i) {
      TagStruct row{};
      ValuesToRow(TagTableDef(), set.tag, i, 0x10F00, &row, error);
    }
  }
  ::unlink(path);
  return 0;
}
