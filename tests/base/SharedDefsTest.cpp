/*
 * Tests the shared definitions one table of cases at a time. Each case pairs an input with its
 * expected result, and the failure message streams the input code. VariantGuard gives every case a
 * fresh VARIANT and clears it at scope end. That lets the VARIANT cases set a type first and then
 * call the setter under test. The remaining tests check name, MAC, time zone and calendar
 * conversions, lookup tables with their sizes, and the probes that read class keys of a settings
 * store under TempHome.
 */
#include "base/SharedDefs.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/Globals.h"
#include "base/RegSettings.h"
#include "TempHome.h"
#include "platform/SettingsStore.h"

namespace {

// Runs VariantInit on construction and VariantClear on destruction, so each loop iteration starts
// from an empty VARIANT and a string left by one case is released before the next.
struct VariantGuard {
  VARIANT v;
  VariantGuard() { VariantInit(&v); }
  ~VariantGuard() { VariantClear(&v); }
};

}  // namespace

TEST(DataTypes, CodesMapToVariantTypesAndTexts) {
  struct Case {
    int code;
    VARTYPE vt;
    const char* text;
    const char* shown;
  } cases[] = {
      {0, VT_BOOL, "boolean-bit", "0"},        {1, VT_I2, "signed 16bit", "0"},
      {2, VT_I4, "signed 32bit", "0"},         {3, VT_R4, "float", "0"},
      {4, VT_R8, "double", "0"},               {5, VT_BSTR, "string", ""},
      {6, VT_UI2, "unsigned 16-bit", "0"},     {7, VT_UI4, "unsigned 32-bit", "0"},
      {9, VT_R8, "double", "0"},               {-1, VT_R8, "double", "0"},
  };
  // Codes 9 and -1 are outside the listed types and are expected to fall back to VT_R8 with the
  // text "double", like code 4.
  for (const auto& c : cases) {
    VariantGuard g;
    DataTypeToVariantType(c.code, g.v);
    EXPECT_EQ(g.v.vt, c.vt) << c.code;
    EXPECT_EQ(std::string(DataTypeText(c.code)), c.text) << c.code;
    // A freshly typed VARIANT must read as "0", or as empty for VT_BSTR, so the test expects
    // DataTypeToVariantType to zero the value as well as set the type.
    EXPECT_EQ(VariantToText(g.v), c.shown) << c.code;
  }
}

TEST(DataTypes, SetFromIntFollowsTheVariantType) {
  struct Case {
    VARTYPE vt;
    int32_t in;
    const char* shown;
  } cases[] = {
      {VT_R8, -1, "4294967295"},  // read as unsigned 32 bits, not -1
      {VT_I2, 0x12345, "9029"},    // low 16 bits (0x2345)
      {VT_UI2, -1, "65535"},
      {VT_UI4, -2, "4294967294"},
      {VT_BOOL, 7, "1"},           // 1, not -1
      {VT_BOOL, 0, "0"},
      {VT_BSTR, -42, "-42"},
  };
  for (const auto& c : cases) {
    VariantGuard g;
    g.v.vt = c.vt;
    // The string variant first holds "old", so the expected "-42" shows the integer text replaces
    // an existing string.
    if (c.vt == VT_BSTR) VariantSetString(&g.v, "old");
    SetVariantFromInt(g.v, c.in);
    EXPECT_EQ(VariantToText(g.v), c.shown) << c.vt << " " << c.in;
  }
  VariantGuard f;
  f.v.vt = VT_R4;
  SetVariantFromInt(f.v, -1);
  // VT_R4 is read raw rather than through text: -1 is taken as the unsigned 4294967295 before the
  // float conversion, as in the VT_R8 case above.
  EXPECT_EQ(f.v.fltVal, static_cast<float>(4294967295u));
  VariantGuard b;
  b.v.vt = VT_BOOL;
  SetVariantFromInt(b.v, 5);
  // boolVal is compared with 1 directly, so any nonzero input such as 5 stores 1.
  EXPECT_EQ(b.v.boolVal, 1);
}

TEST(DataTypes, SetFromDoubleTruncatesAndClampsIntegers) {
  struct Case {
    VARTYPE vt;
    double in;
    const char* shown;
  } cases[] = {
      {VT_I2, -3.9, "-3"},          {VT_I2, 1e9, "32767"},       {VT_I2, -1e9, "-32768"},
      {VT_UI2, -5.0, "0"},          {VT_UI2, 70000.0, "65535"},  {VT_I4, 1e12, "2147483647"},
      {VT_UI4, 4294967296.5, "4294967295"},                       {VT_UI4, 0.0 / 0.0, "0"},
      {VT_R8, 12.99, "12"},         {VT_R4, -12.99, "-12"},       {VT_BOOL, 0.25, "1"},
      {VT_BSTR, 0.1, "0.1"},        {VT_BSTR, 1.0 / 3.0, "0.333333333333333"},
  };
  // Worked cases: -3.9 truncates toward zero to -3, and 1e9 clamps to the VT_I2 maximum 32767. NaN
  // in VT_UI4 becomes 0. VT_R8 and VT_R4 also drop the fraction, 12.99 to 12. VT_BSTR keeps the
  // double, showing 1/3 with 15 significant digits.
  for (const auto& c : cases) {
    VariantGuard g;
    g.v.vt = c.vt;
    // The variant starts as an empty string so the setter has a string variant to overwrite.
    if (c.vt == VT_BSTR) VariantSetString(&g.v, "");
    SetVariantFromDouble(g.v, c.in);
    EXPECT_EQ(VariantToText(g.v), c.shown) << c.vt << " " << c.in;
  }
}

TEST(ErrorCodes, NamesAndUnknownCodes) {
  struct Case {
    int code;
    const char* name;
  } cases[] = {{0, "OK"},
               {1002, "ILLEGAL_DATA_ADDRESS"},
               {1006, "NOT_DEFINED_ERROR 1006"},
               {2008, "EIO_CONNECT_FAIL"},
               {3012, "SIO_TRANSMISSION_MODE_ERROR"},
               {4009, "INPUT_VALUE_OUT_OF_RANGE"},
               {5003, "INVALID_DLL_HANDLE"},
               {6001, "FUNCTION_FAIL"},
               {-1, "NOT_DEFINED_ERROR -1"}};
  // Codes with no name come back as "NOT_DEFINED_ERROR" followed by the number. Both 1006, which
  // sits among named codes, and -1 are expected this way.
  for (const auto& c : cases) EXPECT_EQ(ErrorCodeName(c.code), c.name);
}

TEST(Quality, TextsByTheTopBits) {
  // Only the top two bits choose the text: 0xC0 and 0xD8 are both 11 and GOOD, 0x40 (01) is
  // UNCERTAIN, 0x80 (10) is UNKNOWN and 0x08 (00) is BAD. 0x40 counts as usable; 0x20, whose top
  // bits are 00, does not.
  EXPECT_STREQ(QualityText(0xC0), "GOOD");
  EXPECT_STREQ(QualityText(0xD8), "GOOD");
  EXPECT_STREQ(QualityText(0x40), "UNCERTAIN");
  EXPECT_STREQ(QualityText(0x80), "UNKNOWN");
  EXPECT_STREQ(QualityText(0x08), "BAD");
  EXPECT_TRUE(IsQualityUsable(0x40));
  EXPECT_FALSE(IsQualityUsable(0x20));
}

TEST(ModelTables, RowsChosenWhereMistakesAreLikely) {
  // One row is reused across lookups. The 0xE500 aux lookup expects every count to be zero right
  // after a row with a count of 8, so a found row must overwrite all counts.
  ModelTableRow row{};
  ASSERT_TRUE(GetModelChannelCounts(0x102, row));
  EXPECT_STREQ(row.modelName, "PardoB");
  EXPECT_EQ(row.counts[6], 24);
  ASSERT_TRUE(GetModelChannelCounts(0x107, row));
  EXPECT_STREQ(row.modelName, "PardoA");
  EXPECT_EQ(row.counts[0], 10);
  ASSERT_TRUE(GetModelChannelCounts(0xD53B, row));
  EXPECT_STREQ(row.modelName, "DorvaG");
  EXPECT_EQ(row.counts[1], 8);
  ASSERT_TRUE(GetModelAuxCounts(0x105, row));
  EXPECT_STREQ(row.modelName, "PardoC");
  EXPECT_EQ(row.counts[5], 8);
  ASSERT_TRUE(GetModelAuxCounts(0xE500, row));
  for (uint8_t c : row.counts) EXPECT_EQ(c, 0);
  EXPECT_FALSE(GetModelChannelCounts(0x10B, row));
  EXPECT_FALSE(GetModelAuxCounts(0xD53E, row));
}

TEST(ExpansionModules, LookupByIdAndUnknownIds) {
  struct Case {
    uint16_t id;
    const char* name;
    int channels;
  } cases[] = {{0x80C6, "DI-A", 4}, {0xA0C9, "DO-Q", 4}, {0xA0D6, "DO-L", 16},
               {0xF0C6, "RTD-A", 2}, {0xC0CC, "AO-G", 4}, {0x1234, "", 0}};
  for (const auto& c : cases) {
    // The buffer starts as "xxxxx" so the test sees FindExpansionModule write the name. For the
    // unknown id 0x1234 it must write an empty string and return 0 channels.
    char name[6] = "xxxxx";
    EXPECT_EQ(FindExpansionModule(c.id, name), c.channels);
    EXPECT_STREQ(name, c.name);
  }
  // Pins the module table size; adding or removing a row requires updating this number.
  EXPECT_EQ(GetModuleTypeCount(), 44);
}

TEST(ChannelTypes, NamesAndUnits) {
  struct Case {
    uint16_t code;
    const char* name;
    const char* unit;
  } cases[] = {
      {0, "DI-DI", "ON/OFF"},           {2, "DI-CNT", "Counter"},
      {5, "DO-DISABLE", "Disable"},     {16, "4-20mA(AI)", "4-20mA"},
      {21, "4-20mA(AI)", "4-20mA (Burn Out)"},
      {35, "0-5V(AO)", "0-5V"},         {51, "Type K(C)", "C(Type K)"},
      {71, "Type K(F)", "F(Type K)"},   {82, "Type D(F)", "F(Type D)"},
      {91, "Voltage:78.126mV", "+/-78.126mV"},
      {94, "10uV,+/-78.0mV", "+/-78.0mV"},
      {102, "PT100(C)", "C(PT100)"},    {135, "CU10(F)", "F(CU10)"},
      {141, "Resistance(1~310)", "Ohm(1~310)"},
      {203, "<AVG>", "F(AVG)"},         {205, "Status", "Link Up/Down"},
      {206, "Disable", "Disable"},      {213, "IR (float)", "Unknown"},
      {254, "System", "Unknown"},       {255, "System", "Link Up/Down"},
  };
  for (const auto& c : cases) {
    const ChannelTypeEntry* e = FindChannelType(c.code);
    ASSERT_NE(e, nullptr) << c.code;
    EXPECT_STREQ(e->name, c.name) << c.code;
    EXPECT_STREQ(e->unit, c.unit) << c.code;
  }
  // The count and the ascending-code loop below pin the table. GetChannelTypeEntry indexes by
  // position, FindChannelType by code, and the gaps at 8 and 208 give nullptr.
  EXPECT_EQ(GetChannelTypeCount(), 109);
  EXPECT_EQ(FindChannelType(8), nullptr);
  EXPECT_EQ(FindChannelType(208), nullptr);
  // Stored in ascending code order.
  for (int i = 1; i < GetChannelTypeCount(); ++i)
    EXPECT_LT(GetChannelTypeEntry(i - 1).code, GetChannelTypeEntry(i).code);
}

TEST(Classifiers, ProductIds) {
  EXPECT_TRUE(IsPardoBProductId(0x9536));
  EXPECT_TRUE(IsPardoBProductId(0x112));
  EXPECT_FALSE(IsPardoBProductId(0x101));
  EXPECT_TRUE(IsPardoProductId(0x9000));
  EXPECT_FALSE(IsPardoProductId(0xA000));
  EXPECT_TRUE(IsSlotSeriesProductId(0x14F));
  EXPECT_FALSE(IsSlotSeriesProductId(0x150));
  EXPECT_TRUE(IsGatewayProductId(0x50));
  EXPECT_TRUE(IsGatewayProductId(0xD537));
  EXPECT_FALSE(IsGatewayProductId(0x100));
  EXPECT_TRUE(IsMirraProductId(0x6535));
  struct Case {
    uint16_t id;
    int channels;
  } slots[] = {{0x10B, 0}, {0x102, 35}, {255, 0}, {256, 35}, {257, 37}, {267, 0}, {275, 37}, {276, 0}};
  // Boundaries: 255 and 276 give 0, while 256 and 275 give a count. 267 (0x10B), between them,
  // still gives 0.
  for (const auto& c : slots) EXPECT_EQ(GetSlotChannelCount(c.id), c.channels) << c.id;
}

TEST(Names, ItemNameRuleKeepsTheLength) {
  // Each of . : " % , and backslash becomes _, ( and ) become [ and ], and each of the two
  // non-ASCII bytes becomes _, so the output keeps the input's byte length.
  std::string in = "a.b:c(d)\"e%f,g\\h\xC3\xA9z";
  std::string out = SanitizeOpcName(in);
  EXPECT_EQ(out, "a_b_c[d]_e_f_g_h__z");
  EXPECT_EQ(out.size(), in.size());
  // Only the first length characters are cleaned.
  EXPECT_EQ(SanitizeOpcName("a.b.c", 2), "a_b.c");
}

TEST(Names, MacTextsAndPacking) {
  const uint8_t mac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0xFE};
  EXPECT_EQ(MacToText(mac), "001A2B3C4DFE");
  EXPECT_EQ(MacToDbText(mac), "00.1A.2B.3C.4D.FE");
  EXPECT_EQ(MacToScreenText(mac), "00-1A-2B-3C-4D-FE");
  // MacToInt64 puts byte 0 lowest, so 00 1A 2B 3C 4D FE reads as 0xFE4D3C2B1A00. PackVersion(1,
  // 15, 0) gives each part its own byte: 0x01, 0x0F, 0x00.
  EXPECT_EQ(MacToInt64(mac), 0xFE4D3C2B1A00LL);
  EXPECT_EQ(PackVersion(1, 15, 0), 0x10F00u);
}

TEST(TimeZones, IndexAndMinutes) {
  struct ToMinutes {
    int index;
    int minutes;
  } to[] = {{1, -720}, {7, -420}, {10, -360}, {21, -60}, {22, 0}, {23, 0}, {27, 60},
            {33, 120}, {46, 420}, {50, 480}, {61, 660}, {63, 720}, {0, 0}, {64, 0}};
  // Index 1 is -720 minutes, indexes 22 and 23 both give 0, and indexes 0 and 64 are outside the
  // table and also give 0.
  for (const auto& c : to) EXPECT_EQ(TimeZoneIndexToMinutes(c.index), c.minutes) << c.index;
  struct ToIndex {
    int minutes;
    int index;
  } from[] = {{-330, 11}, {330, 41}, {59, 22}, {-59, 22}, {-720, 1}, {720, 62}, {780, 0}, {-780, 0}, {420, 46}};
  // The reverse maps ±59 to 22 and 720 to 62, although 63 also gives 720. ±780 are outside the
  // range and give 0.
  for (const auto& c : from) EXPECT_EQ(MinutesToTimeZoneIndex(c.minutes), c.index) << c.minutes;
}

TEST(TimeZones, AddMinutesRollsTheCalendar) {
  struct Case {
    SYSTEMTIME in;
    int minutes;
    SYSTEMTIME out;
  } cases[] = {
      {{2024, 2, 3, 28, 23, 30, 15, 250}, 60, {2024, 2, 3, 29, 0, 30, 15, 250}},   // into the leap day
      {{2024, 1, 1, 1, 0, 10, 0, 999}, -20, {2023, 12, 1, 31, 23, 50, 0, 999}},   // back a year, ms kept
      {{2023, 12, 0, 31, 12, 0, 0, 0}, 720, {2024, 1, 0, 1, 0, 0, 0, 0}},
  };
  // c is a copy, so the in-place change leaves the table intact. The first case rolls Feb 28 23:30
  // plus 60 minutes into Feb 29 00:30 of 2024, while wDayOfWeek stays 3.
  for (auto c : cases) {
    AddMinutesToSystemTime(c.in, c.minutes);
    EXPECT_EQ(c.in.wYear, c.out.wYear);
    EXPECT_EQ(c.in.wMonth, c.out.wMonth);
    EXPECT_EQ(c.in.wDay, c.out.wDay);
    EXPECT_EQ(c.in.wHour, c.out.wHour);
    EXPECT_EQ(c.in.wMinute, c.out.wMinute);
    EXPECT_EQ(c.in.wSecond, c.out.wSecond);
    EXPECT_EQ(c.in.wMilliseconds, c.out.wMilliseconds);
    EXPECT_EQ(c.in.wDayOfWeek, c.out.wDayOfWeek);  // left as it was
  }
}

TEST(Misc, ZeroSumAndFormat) {
  const uint8_t good[] = {0x10, 0x20, 0xD0};
  const uint8_t bad[] = {0x10, 0x20, 0xD1};
  // 0x10 + 0x20 + 0xD0 = 0x100, whose low byte is 0; the bad array sums to 0x101. A null pointer
  // with count 0 also counts as zero-sum.
  EXPECT_TRUE(IsZeroSum(good, sizeof good));
  EXPECT_FALSE(IsZeroSum(bad, sizeof bad));
  EXPECT_TRUE(IsZeroSum(nullptr, 0));
  std::string longText(2000, 'x');
  // A 2000-character argument comes back cut to 1023 characters.
  EXPECT_EQ(StringFormat("%s", longText.c_str()).size(), 1023u);
  EXPECT_EQ(GetOsVersionCode(), 0);
}

TEST(Registration, ProbesReadTheClassKeysOfTheSettingsStore) {
  corvel_test::TempHome home;
  EXPECT_FALSE(IsOpcServerRegistered());
  EXPECT_FALSE(IsLocalServiceRegistered());
  platform::SettingsStore store = platform::SettingsStore::Default();
  // A default value (empty name) under the LocalServer key is enough for IsOpcServerRegistered to
  // turn true.
  store.WriteString(ServerLocalServerKey(), "", "/opt/corvel/CORVELOPC");
  EXPECT_TRUE(IsOpcServerRegistered());
  store.WriteString(ServerAppIdKey(), "LocalService", "corvel_opc_server");
  EXPECT_FALSE(IsLocalServiceRegistered());  // case-sensitive
  store.WriteString(ServerAppIdKey(), "LocalService", "CORVEL_OPC_SERVER");
  EXPECT_TRUE(IsLocalServiceRegistered());
}
