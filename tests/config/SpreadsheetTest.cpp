#include <gtest/gtest.h>
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "DbTestUtil.h"
#include "config/SpreadsheetFiles.h"
#include "TempHome.h"

using namespace config_test;
using corvel_test::TempHome;

namespace {

bool WriteZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (zip == nullptr) return false;
  bool ok = true;
  for (const auto& [name, data] : entries) {
    ok = ok && zipOpenNewFileInZip64(zip, name.c_str(), nullptr, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                     Z_DEFAULT_COMPRESSION, 0) == ZIP_OK;
    ok = ok && zipWriteInFileInZip(zip, data.data(), static_cast<unsigned>(data.size())) == ZIP_OK;
    ok = ok && zipCloseFileInZip(zip) == ZIP_OK;
  }
  return zipClose(zip, nullptr) == ZIP_OK && ok;
}

std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return "<cannot run>";
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  int status = ::pclose(p);
  if (status != 0) out += "<exit " + std::to_string(status) + ">";
  return out;
}

const char kWorkbook[] =
    R"(<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
    R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>)"
    R"(<sheet name="Notes" sheetId="1" r:id="rId1"/><sheet name="opcdevice" sheetId="2" r:id="rId2"/>)"
    R"(<sheet name="OPCTAG" sheetId="3" r:id="rId3"/></sheets></workbook>)";
const char kRels[] =
    R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="ws" Target="worksheets/a.xml"/><Relationship Id="rId2" Type="ws" Target="/xl/worksheets/b.xml"/>)"
    R"(<Relationship Id="rId3" Type="ws" Target="worksheets/c.xml"/></Relationships>)";

// The workbook above with its device sheet named otherwise.
std::string NoDeviceSheet() {
  std::string w = kWorkbook;
  return w.replace(w.find("opcdevice"), 9, "devices");
}

std::string Sheet(const std::string& rows) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)" +
         rows + "</sheetData></worksheet>";
}

class SpreadsheetTest : public ::testing::Test {
 protected:
  // A tree with texts that spreadsheets must keep: quotes, dots, non-ASCII.
  void MakeSaved(FakeTree& tree, int devices) {
    tree.SetConfigLoaded(true);
    tree.devices = MakeTree(devices);
    std::snprintf(tree.devices[0].tags[1].Description, 110, "%s",
                  "Temp \"K\xC3\xBC"
                  "che\" 1.5 \xE6\xB8\xA9");
    std::snprintf(tree.devices[0].tags[2].Unit, 110, "%s", "123");  // a number-like text stays text
  }
  TempHome home;
};

}  // namespace

TEST_F(SpreadsheetTest, XlsxExportImportsBackAndReadsInAnotherReader) {
  FakeTree saved;
  MakeSaved(saved, 3);
  const std::string path = home.File("export.xlsx");
  ASSERT_TRUE(SaveTree(saved, path, CDBCONTROL::MODE_EXPORT));
  EXPECT_EQ(DetectSpreadsheetKind(path), SpreadsheetKind::Xlsx);
  EXPECT_FALSE(platform::FileExists(path + ".saving"));

  FakeTree loaded;
  std::string error;
  ASSERT_TRUE(LoadTree(loaded, path, CDBCONTROL::MODE_IMPORT, &error)) << error;
  EXPECT_EQ(CompareTrees(saved.devices, loaded.built), "");
  EXPECT_TRUE(loaded.IsConfigLoaded());

  // An independent reader sees four sheets, headers, keys counted from 1 and
  // links between the sheets that hold.
  home.Write("check.py", R"(
import sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
assert wb.sheetnames == ['OPCDEVICE', 'OPCGROUP', 'OPCTAG', 'SYSTEMINFO'], wb.sheetnames
rows = {n: list(wb[n].iter_rows(values_only=True)) for n in wb.sheetnames}
head = {n: list(r[0]) for n, r in rows.items()}
assert head['OPCDEVICE'][:3] == ['DEV_NO', 'DevName', 'FullName'], head['OPCDEVICE']
assert head['OPCDEVICE'][-1] == 'WriterId' and len(head['OPCDEVICE']) == 23
assert len(head['OPCGROUP']) == 11 and len(head['OPCTAG']) == 18, (head['OPCGROUP'], head['OPCTAG'])
assert rows['SYSTEMINFO'][1] == (1, 16, 0), rows['SYSTEMINFO']
def col(n, name): return [r[head[n].index(name)] for r in rows[n][1:]]
assert col('OPCDEVICE', 'DEV_NO') == [1, 2, 3]
assert col('OPCDEVICE', 'DevName') == ['dev0', 'dev1', 'dev2']
assert col('OPCDEVICE', 'EnChNumber') == [4294967280] * 3
assert col('OPCGROUP', 'GRP_NO') == list(range(1, 10))
assert col('OPCTAG', 'TAG_NO') == list(range(1, 34))
groups = {r[0]: r for r in rows['OPCGROUP'][1:]}
for t in rows['OPCTAG'][1:]:
    g = t[head['OPCTAG'].index('GRP_NO')]
    if g:
        assert groups[g][head['OPCGROUP'].index('DEV_NO')] == t[head['OPCTAG'].index('DEV_NO')]
        assert t[1].startswith(groups[g][3] + '.'), (t[1], groups[g][3])
desc = col('OPCTAG', 'Description')
assert 'Temp "K\u00fcche" 1.5 \u6e29' in desc, desc[:3]
assert '123' in col('OPCTAG', 'Unit')
print('OK')
)");
  // Debian's interpreter: python3-openpyxl is installed for it.
  EXPECT_EQ(RunCommand("/usr/bin/python3 '" + home.File("check.py") + "' '" + path + "' 2>&1"), "OK\n");
}

TEST_F(SpreadsheetTest, UpperCaseMdbNameIsWrittenAndReadAsASpreadsheet) {
  FakeTree saved;
  MakeSaved(saved, 1);
  const std::string path = home.File("BACKUP.MDB");
  ASSERT_TRUE(SaveTree(saved, path, CDBCONTROL::MODE_EXPORT));
  EXPECT_EQ(DetectSpreadsheetKind(path), SpreadsheetKind::Xlsx);
  FakeTree loaded;
  ASSERT_TRUE(LoadTree(loaded, path, CDBCONTROL::MODE_IMPORT));
  EXPECT_EQ(CompareTrees(saved.devices, loaded.built), "");
}

TEST_F(SpreadsheetTest, ExportToMdbReplacesAnOlderExportOnlyWhenComplete) {
  FakeTree first;
  MakeSaved(first, 2);
  const std::string path = home.File("export.mdb");
  ASSERT_TRUE(SaveTree(first, path, CDBCONTROL::MODE_EXPORT));
  FakeTree second;
  MakeSaved(second, 1);
  {
    TDMOD dm;
    CDBCONTROL db(&dm, &second, nullptr, path, CDBCONTROL::MODE_EXPORT);
    ASSERT_TRUE(db.IsOpened());
    // Until the rows are written the old export stays.
    EXPECT_EQ(QueryRows(path, "SELECT COUNT(*) FROM OPCDEVICE"), std::vector<std::string>{"2"});
    ASSERT_TRUE(db.SaveAll());
  }
  FakeTree loaded;
  ASSERT_TRUE(LoadTree(loaded, path, CDBCONTROL::MODE_IMPORT));
  EXPECT_EQ(CompareTrees(second.devices, loaded.built), "");
  {
    // Given up before SaveAll: the new file is dropped.
    TDMOD dm;
    CDBCONTROL db(&dm, &first, nullptr, path, CDBCONTROL::MODE_EXPORT);
  }
  EXPECT_EQ(QueryRows(path, "SELECT COUNT(*) FROM OPCDEVICE"), std::vector<std::string>{"1"});
  EXPECT_FALSE(platform::FileExists(path + ".saving"));
}

// A header row of inline strings.
static std::string InlineRow(const std::vector<std::string>& names) {
  std::string row = "<row>";
  for (const auto& n : names) row += R"(<c t="inlineStr"><is><t>)" + n + "</t></is></c>";
  return row + "</row>";
}

// A workbook as other programs write it: inline and rich-text strings,
// cells without references, empty rows, columns in another order and an
// extra one, sheet names in other case, a sheet that is not ours, an
// over-long text, an error cell, and no group sheet at all.
TEST_F(SpreadsheetTest, WorkbooksOfOtherWritersLoad) {
  const std::string longName(150, 'n');
  std::string devices = Sheet(
      InlineRow({"FullName", "DevName", "Remark", "DEV_NO", "MAC", "ConnStr", "ModelName", "IOType", "Refresh",
                 "Timeout", "Port", "Sampling", "Active", "Simulate", "Heartbeat", "HWID", "EnChNumber", "ChLocked"}) +
      R"(<row r="3"><c t="str"><v>dev.one</v></c><c t="s"><v>1</v></c><c t="s"><v>2</v></c><c><v>4</v></c>)"
      R"(<c r="Q3"><v>255.0</v></c></row><row r="4"/>)"
      R"(<row r="6"><c r="A6" t="inlineStr"><is><t>x</t></is></c><c r="B6" t="inlineStr"><is><t>)" +
      longName + "</t></is></c></row>");
  std::string tags = Sheet(
      InlineRow({"TAG_NO", "FullName", "TagName", "Description", "Unit", "DataType", "AccessRight", "ChIndex", "TagID",
                 "ActiveTag", "IODirect", "DEV_NO", "GRP_NO", "Quality", "ChMode", "ChIOIndex", "SlotNo"}) +
      R"(<row><c r="B2" t="inlineStr"><is><t>dev.one.ch0</t></is></c><c r="C2" t="inlineStr"><is><t>ch0</t></is></c>)"
      R"(<c r="F2" t="b"><v>1</v></c><c r="L2"><v>4</v></c><c r="M2" t="e"><v>#N/A</v></c></row>)");
  std::string strings =
      R"(<?xml version="1.0" encoding="UTF-8"?><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
      R"(<si><t>DevName</t></si><si><r><t>dev</t></r><r><t xml:space="preserve">one</t></r><rPh><t>X</t></rPh></si>)"
      R"(<si><t>ignored</t></si></sst>)";
  const std::string path = home.File("other.xlsx");
  ASSERT_TRUE(WriteZip(path, {{"xl/workbook.xml", kWorkbook},
                              {"xl/_rels/workbook.xml.rels", kRels},
                              {"xl/sharedStrings.xml", strings},
                              {"xl/worksheets/a.xml", Sheet(R"(<row><c t="s"><v>99</v></c></row>)")},
                              {"xl/worksheets/b.xml", devices},
                              {"xl/worksheets/c.xml", tags}}));
  FakeTree loaded;
  std::string error;
  ASSERT_TRUE(LoadTree(loaded, path, CDBCONTROL::MODE_IMPORT, &error)) << error;
  ASSERT_EQ(loaded.built.size(), 2u);
  EXPECT_STREQ(loaded.built[0].row.DevName, "devone");
  EXPECT_STREQ(loaded.built[0].row.FullName, "dev.one");
  EXPECT_EQ(loaded.built[0].row.EnChNumber, 255);
  EXPECT_EQ(loaded.built[0].row.ProtocolVer, 0x10000);  // no version sheet: the oldest layout
  ASSERT_EQ(loaded.built[0].tags.size(), 1u);
  EXPECT_EQ(loaded.built[0].tags[0].DataType, 1);
  EXPECT_EQ(loaded.built[1].row.DevName, std::string(100, 'n'));
  EXPECT_TRUE(loaded.built[1].tags.empty());
}

TEST_F(SpreadsheetTest, DamagedWorkbooksFailTheImportCleanly) {
  FakeTree saved;
  MakeSaved(saved, 1);
  const std::string good = home.File("good.xlsx");
  ASSERT_TRUE(SaveTree(saved, good, CDBCONTROL::MODE_EXPORT));
  const std::string bytes = home.Read("good.xlsx");
  const std::string header = R"(<row><c t="inlineStr"><is><t>DevName</t></is></c></row>)";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> zip;  // empty: raw is the file
    std::string raw;
  };
  const Case cases[] = {
      {"random bytes", {}, std::string(3000, '\x5A')},
      {"compound document of junk", {}, std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(4000, '\x01')},
      {"cut short", {}, bytes.substr(0, bytes.size() / 2)},
      {"zip signature only", {}, std::string("PK\x03\x04", 4) + std::string(100, '\0')},
      {"not a workbook", {{"readme.txt", "hello"}}, ""},
      {"broken workbook xml",
       {{"xl/workbook.xml", "<workbook><sheets><sheet name='OPCDEVICE' r:id='rId2'"},
        {"xl/_rels/workbook.xml.rels", kRels}},
       ""},
      {"sheet without part", {{"xl/workbook.xml", kWorkbook}, {"xl/_rels/workbook.xml.rels", "<Relationships/>"}}, ""},
      {"shared string out of range",
       {{"xl/workbook.xml", kWorkbook},
        {"xl/_rels/workbook.xml.rels", kRels},
        {"xl/worksheets/b.xml", Sheet(header + R"(<row><c t="s"><v>7</v></c></row>)")},
        {"xl/worksheets/c.xml", Sheet("")},
        {"xl/worksheets/a.xml", Sheet("")}},
       ""},
      {"cell reference out of range",
       {{"xl/workbook.xml", kWorkbook},
        {"xl/_rels/workbook.xml.rels", kRels},
        {"xl/worksheets/b.xml", Sheet(header + R"(<row><c r="ZZZZ2"><v>1</v></c></row>)")},
        {"xl/worksheets/c.xml", Sheet("")},
        {"xl/worksheets/a.xml", Sheet("")}},
       ""},
      {"rows going back",
       {{"xl/workbook.xml", kWorkbook},
        {"xl/_rels/workbook.xml.rels", kRels},
        {"xl/worksheets/b.xml", Sheet(R"(<row r="5"/><row r="2"/>)")},
        {"xl/worksheets/c.xml", Sheet("")},
        {"xl/worksheets/a.xml", Sheet("")}},
       ""},
      {"no device sheet",
       {{"xl/workbook.xml", NoDeviceSheet()},
        {"xl/_rels/workbook.xml.rels", kRels},
        {"xl/worksheets/a.xml", Sheet("")},
        {"xl/worksheets/b.xml", Sheet("")},
        {"xl/worksheets/c.xml", Sheet("")}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = std::string(c.name) + ".xlsx";
    if (c.zip.empty())
      home.Write(name, c.raw);
    else
      ASSERT_TRUE(WriteZip(home.File(name), c.zip));
    FakeTree loaded;
    loaded.SetConfigLoaded(true);
    std::string error;
    EXPECT_FALSE(LoadTree(loaded, home.File(name), CDBCONTROL::MODE_IMPORT, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(loaded.IsConfigLoaded());
    EXPECT_TRUE(loaded.built.empty());
  }
}

// data/legacy.xls is the workbook SaveTree writes for MakeSaved(saved, 2),
// converted by LibreOffice 7.4 (soffice --headless --convert-to xls): a
// legacy binary workbook as a spreadsheet program writes it.
TEST_F(SpreadsheetTest, LegacyXlsWorkbookFromLibreOfficeImports) {
  const char* source = std::getenv("CORVEL_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "CTest sets CORVEL_SOURCE_DIR";
  const std::string xls = std::string(source) + "/tests/config/data/legacy.xls";
  FakeTree saved;
  MakeSaved(saved, 2);
  // The workbook is of version 1.15, before the devices kept writer ids.
  for (auto& device : saved.devices) device.row.WriterId = 0;
  EXPECT_EQ(DetectSpreadsheetKind(xls), SpreadsheetKind::Xls);
  FakeTree loaded;
  std::string error;
  ASSERT_TRUE(LoadTree(loaded, xls, CDBCONTROL::MODE_IMPORT, &error)) << error;
  EXPECT_EQ(CompareTrees(saved.devices, loaded.built), "");
}
