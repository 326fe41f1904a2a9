/*
 * Tests the INI reader against one sample text that holds a comment line, a padded value, an empty
 * value, a hex number, a CRLF line end, a key repeated within one section and a section header
 * repeated in lower case. Section and key lookups ignore case, the first of a repeated key wins,
 * and a repeated header adds to the first section. ReadInteger parses decimal and hex and falls
 * back to its default when a value is empty or not a number.
 */
#include "platform/IniFile.h"

#include <gtest/gtest.h>

using platform::IniFile;

namespace {

const char* kSample =
    "\xEF\xBB\xBF; comment\n"
    "[SYSTEM]\n"
    "Test = 1 \n"
    "debug_view=\n"
    "Timeout_9500=0x1388\n"
    "[MODULE]\n"
    "21=JoltaA\n"
    "3=DorvaC\r\n"
    "21=Duplicate\n"
    "[system]\n"
    "Extra=\"quoted value\"\n";

}  // namespace

TEST(IniFile, SectionsAndKeysCompareWithoutCaseAndFirstKeyWins) {
  IniFile ini;
  ini.LoadFromText(kSample);
  EXPECT_TRUE(ini.SectionExists("system"));
  EXPECT_EQ(ini.ReadString("System", "TEST", "x"), "1");
  // A key with nothing after '=' exists and reads as an empty string, not as the default.
  EXPECT_EQ(ini.ReadString("SYSTEM", "Debug_VIEW", "x"), "");
  EXPECT_TRUE(ini.ValueExists("SYSTEM", "Debug_VIEW"));
  EXPECT_EQ(ini.ReadString("MODULE", "21", ""), "JoltaA");
  // A repeated section header continues the first section.
  EXPECT_EQ(ini.ReadString("SYSTEM", "extra", ""), "quoted value");
  EXPECT_EQ(ini.ReadString("Missing", "key", "dflt"), "dflt");
}

TEST(IniFile, SectionKeysKeepFileOrder) {
  IniFile ini;
  ini.LoadFromText(kSample);
  // The repeated key "21" is not added a second time, which leaves two entries.
  auto values = ini.SectionValues("MODULE");
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].first, "21");
  EXPECT_EQ(values[1].first, "3");
  EXPECT_EQ(values[1].second, "DorvaC");
}

TEST(IniFile, IntegersDecimalHexAndDefaults) {
  struct Case {
    const char* text;
    bool ok;
    int value;
  } cases[] = {
      {"42", true, 42},    {" -7 ", true, -7},  {"0x1388", true, 5000}, {"$FF", true, 255},
      {"", false, 0},      {"12abc", false, 0}, {"abc", false, 0},      {"99999999999", false, 0},
      {"0xFFFFFFFF", true, -1},
  };
  // '$FF' and '0x1388' both read as hex. '0xFFFFFFFF' fits in 32 bits and comes out as -1, while
  // '99999999999' is too large for int and fails, as does text after the digits in '12abc'.
  for (const auto& c : cases) {
    int v = 0;
    EXPECT_EQ(platform::ParseIniInteger(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  IniFile ini;
  ini.LoadFromText(kSample);
  EXPECT_EQ(ini.ReadInteger("SYSTEM", "Timeout_9500", 3000), 5000);
  // Debug_VIEW holds an empty value, so the default 3 comes back.
  EXPECT_EQ(ini.ReadInteger("SYSTEM", "Debug_VIEW", 3), 3);
}

TEST(IniFile, MissingFileReadsEmpty) {
  // A path that cannot be opened leaves the object unloaded and empty, and every read returns its
  // default.
  IniFile ini("/nonexistent/dir/CORVELOPC.ini");
  EXPECT_FALSE(ini.IsLoaded());
  EXPECT_TRUE(ini.Sections().empty());
  EXPECT_EQ(ini.ReadString("SYSTEM", "Test", "d"), "d");
}
