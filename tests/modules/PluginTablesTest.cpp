// What a plug-in tells about its model without a device: exports, identity,
// channel counts, channel-type rows, system tags and value conversion.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>
#include <span>
#include <sstream>

#include "ModelTable.h"
#include "Plugin.h"

using namespace corvel_test;

namespace {

// The exact set of defined dynamic symbols; an extra export fails the comparison as surely as a
// missing one.
const std::set<std::string> kInterface = {"DEV_Init",
                                          "DEV_Create",
                                          "DEV_Remove",
                                          "DEV_Connect",
                                          "DEV_Disconnect",
                                          "DEV_CheckConnect",
                                          "DEV_InitSlot",
                                          "DEV_GetModuleType",
                                          "DEV_GetModuleName",
                                          "DEV_SetSyncHandle",
                                          "DEV_SetNotifyConn",
                                          "DEV_StartSync",
                                          "DEV_StopSync",
                                          "DEV_SetConnectTimer",
                                          "DEV_SetTCPPort",
                                          "DEV_SetHeaderData",
                                          "DEV_SetResopnseEventHandle",
                                          "DEV_SetCallbackRWModbusCmd",
                                          "DEV_GetChTypeInfo",
                                          "DEV_GetSupportSystemTag",
                                          "DEV_GetTagValue",
                                          "DEV_SetTagValue",
                                          "DEV_ReadCoils",
                                          "DEV_WriteCoils",
                                          "DEV_ReadRegs",
                                          "DEV_WriteRegs",
                                          "DEV_GetSytemTime",
                                          "DEV_GetServerName",
                                          "DEV_GetSlotServerName",
                                          "DEV_GetAliasName",
                                          "DEV_GetAliasLogicOn",
                                          "DEV_GetAliasLogicOff",
                                          "DEV_GetChannelNumbers",
                                          "DEV_Raw2Value",
                                          "DEV_SetCreateTagOK",
                                          "DEV_GetScaleUnitName",
                                          "DEV_GetHeartbeatTimeUnit",
                                          "DEV_GetTimeZoneIndex"};

// Runs nm on the shared object and keeps the third field of each line; a line with fewer fields is
// skipped. If popen fails the set comes back empty and the comparison fails.
std::set<std::string> ExportedSymbols(const std::string& path) {
  std::set<std::string> names;
  // Quoting the path keeps a folder with spaces as one shell argument.
  std::string command = "nm -D --defined-only '" + path + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return names;
  char line[512];
  while (std::fgets(line, sizeof(line), pipe) != nullptr) {
    std::istringstream in(line);
    std::string address, type, name;
    if (in >> address >> type >> name) names.insert(name);
  }
  ::pclose(pipe);
  return names;
}

// "0-5,10-29" -> {0..5, 10..29}
std::set<int> TypeSet(const char* ranges) {
  std::set<int> types;
  std::istringstream in(ranges);
  for (std::string part; std::getline(in, part, ',');) {
    auto dash = part.find('-');
    int from = std::stoi(part.substr(0, dash));
    // A part with no dash stands for one type, so "4" adds only 4, while "201-204" adds 201 to
    // 204.
    int to = dash == std::string::npos ? from : std::stoi(part.substr(dash + 1));
    for (int t = from; t <= to; ++t) types.insert(t);
  }
  return types;
}

// True when a NUL lies inside the field, so building a std::string from it cannot run past the
// field.
bool Terminated(const char* field, size_t size) { return std::memchr(field, 0, size) != nullptr; }

// Loads the plug-in only; these checks need no simulator or connection.
class PluginTables : public ::testing::TestWithParam<ModelCase> {
 protected:
  Plugin plugin{GetParam().name};
};

}  // namespace

// Comparing sets makes the order of nm's output irrelevant.
TEST_P(PluginTables, ExportsExactlyTheInterface) { EXPECT_EQ(ExportedSymbols(plugin.Path()), kInterface); }

TEST_P(PluginTables, IdentityAndChannelCounts) {
  const ModelCase& m = GetParam();
  int16_t type = 0;
  EXPECT_EQ(plugin.GetModuleType(&type), DEV_OK);
  // Cast back to unsigned, because ids such as 0xD535 are negative as int16_t.
  EXPECT_EQ(static_cast<uint16_t>(type), m.productId);
  EXPECT_STREQ(plugin.GetModuleName(), m.moduleName);
  // Filled with -1 so that any count left unwritten fails.
  int counts[6] = {-1, -1, -1, -1, -1, -1};
  EXPECT_EQ(plugin.GetChannelNumbers(counts), DEV_OK);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(counts[i], m.counts[i]) << "group " << i;
}

// Exactly one system tag, named as the plug-ins spell it, with its 16 data bytes compared byte for
// byte.
TEST_P(PluginTables, SystemTagListIsTheVendorName) {
  int count = 0;
  const DEV_SYSTEMTAG* tags = plugin.GetSupportSystemTag(&count);
  ASSERT_EQ(count, 1);
  ASSERT_NE(tags, nullptr);
  EXPECT_STREQ(tags[0].szName, "Vender Name");
  const uint8_t expected[16] = {0x01, 0x00, 0x01, 0x00, 0x03, 0x10, 0x01, 0x05,
                                0x14, 0x00, 0x00, 0x08, 0x01, 0x00, 0x00, 0x00};
  // Compared as raw bytes; the table is not interpreted.
  EXPECT_EQ(std::memcmp(tags[0].data, expected, 16), 0);
}

// 12345 is never issued as a handle, so each of these answers must come without looking the handle
// up. The slot functions are unsupported and leave slots unchanged, old-generation models report
// zone 0, and models without unit texts give 16 zeros.
TEST_P(PluginTables, FunctionsWithoutSlotsOrHandleAnswerAtOnce) {
  const ModelCase& m = GetParam();
  const int kNoSuchHandle = 12345;
  int slots = -7;
  char name[60];
  EXPECT_EQ(plugin.InitSlot(kNoSuchHandle, &slots), DEV_FUNCTION_NOT_SUPPORT);
  EXPECT_EQ(slots, -7);
  EXPECT_EQ(plugin.GetSlotServerName(kNoSuchHandle, name), DEV_FUNCTION_NOT_SUPPORT);
  if (m.oldGeneration) {
    int16_t zone = -1;
    EXPECT_EQ(plugin.GetTimeZoneIndex(kNoSuchHandle, &zone), DEV_OK);
    EXPECT_EQ(zone, 0);
  }
  if (!m.unitTexts) {
    char unit[16];
    std::memset(unit, 'x', sizeof(unit));
    EXPECT_EQ(plugin.GetScaleUnitName(kNoSuchHandle, 3, unit), DEV_OK);
    EXPECT_EQ(std::string(unit, 16), std::string(16, '\0'));
  }
}

// Each row must mean what its channel kind says; together the rows cover
// exactly the model's channel types.
TEST_P(PluginTables, ChannelTypeRowsCoverTheModelAndAgreeWithTheirKind) {
  const ModelCase& m = GetParam();
  // Types whose rows must be flagged as a disabled mode; these rows also skip the scaling checks.
  const std::set<int> disabledTypes = {4, 5, 10, 30, 50, 100, 206};
  std::set<int> covered;
  // Set from the first analog row met while scanning upward. A V-Ch row is compared with it, so it
  // must equal 0 if no analog row came before it.
  int analogBase = 0;
  for (int t = 0; t <= 255; ++t) {
    DEV_CHTYPEINFO row;
    // With the record filled with 0xEE, a miss must leave it as it was, and a hit that skips a
    // field leaves visible garbage.
    std::memset(&row, 0xEE, sizeof(row));
    // A zero return means the type has no row.
    if (!plugin.GetChTypeInfo(&row, static_cast<uint8_t>(t))) {
      EXPECT_EQ(reinterpret_cast<uint8_t*>(&row)[0], 0xEE) << "type " << t << ": record touched on a miss";
      continue;
    }
    covered.insert(t);
    SCOPED_TRACE("type " + std::to_string(t));
    // Both names must end inside their fields before they are copied into strings.
    ASSERT_TRUE(Terminated(row.szChName, sizeof(row.szChName)) && Terminated(row.szModeName, sizeof(row.szModeName)));
    EXPECT_LE(row.wTypeFrom, t);
    EXPECT_GE(row.wTypeTo, t);
    EXPECT_EQ(row.reserved1, 0);
    for (uint8_t b : row.reserved2) EXPECT_EQ(b, 0);
    const std::string ch = row.szChName, mode = row.szModeName;
    const bool disabled = disabledTypes.count(t) != 0;
    EXPECT_EQ(row.bytDisabledMode, disabled ? 1 : 0);

    struct Kind {
      const char *ch, *mode;
      int base, dataType, output, writable;  // writable -1: writable unless disabled
      bool analog;
    };
    static const Kind kKinds[] = {
        {"DI", "DI", 1000, 0, 0, 0, false},
        {"DI", "CNT", 3000, 7, 0, 0, false},
        {"DO", "DO", 2000, 0, 1, 1, false},
        {"DO", "PULSE", 4000, 0, 1, 1, false},
        {"RLY", "RLY-DO", 2000, 0, 1, 1, false},
        {"RLY", "RLY-PULSE", 4000, 0, 1, 1, false},
        {"AI", "AI", 5000, 4, 0, 0, true},
        {"AO", "AO", 6000, 4, 1, -1, true},
        {"TC", "TC", 7000, 4, 0, 0, true},
        {"RTD", "RTD", 8000, 4, 0, 0, true},
        {"Comm-Slot", "Comm-Slot", 9000, 0, 0, 1, false},
        {"V-Ch", "V-Ch", 0, 4, 0, 0, true},
    };
    const Kind* kind = nullptr;
    for (const Kind& k : kKinds) {
      // Channel and mode pairs are unique in the table, so at most one entry matches.
      if (ch == k.ch && mode == k.mode) kind = &k;
    }
    ASSERT_NE(kind, nullptr) << ch << "/" << mode;
    // V-Ch rows are checked against the analog base instead of a fixed one, and their enable bit
    // is not checked.
    if (ch == "V-Ch") {
      // Virtual channels carry the tag ids of the model's own analog kind.
      EXPECT_EQ(row.wTagIDBase, analogBase);
    } else {
      EXPECT_EQ(row.wTagIDBase, kind->base);
      if (kind->analog && analogBase == 0) analogBase = kind->base;
      EXPECT_EQ(row.bytHasEnableBit, 1);
    }
    EXPECT_EQ(row.bytDataType, kind->dataType);
    EXPECT_EQ(row.bytOutput, kind->output);
    // A writable value of -1 (AO) means writable unless the type is disabled.
    EXPECT_EQ(row.bytWritable, kind->writable >= 0 ? kind->writable : (disabled ? 0 : 1));
    if (!disabled) {
      EXPECT_EQ(row.bytScaled, kind->analog ? 1 : 0);
      // The old generation sends analog values as IEEE singles.
      EXPECT_EQ(row.bytFloatRaw, kind->analog && m.oldGeneration ? 1 : 0);
    }
  }
  // The covered types must equal the model's list exactly, e.g. DorvaC's "0-5" gives 0 to 5 and
  // nothing else.
  EXPECT_EQ(covered, TypeSet(m.chTypes));
}

namespace {

// One Raw2Value call: its inputs, whether it should succeed, and the value it should produce.
struct Conversion2 {
  int key;
  uint32_t raw;
  uint8_t isFloat;
  bool ok;
  double value;
};

// The float's IEEE bit pattern, passed as the raw word.
uint32_t Bits(float f) { return std::bit_cast<uint32_t>(f); }

// Plain models return the raw word as an unsigned number whatever the key or the float flag.
const Conversion2 kPlainCases[] = {
    {0, 0xFFFFFFFF, 0, true, 4294967295.0},
    {16, 0x80000000, 1, true, 2147483648.0},  // neither key nor flag matter
    {999, 7, 0, true, 7.0},
};
const Conversion2 kFloatCases[] = {
    {0, Bits(1.5f), 0, true, 1.5},
    {16, Bits(-2.25f), 1, true, -2.25},
    {999, Bits(1e-3f), 0, true, static_cast<double>(1e-3f)},
};
// Each key's row sets its conversion. Keys 16 and 11 are pinned at both ends and in between, 20
// shows a raw value past the top, and 21, which has no row, fails unless the float flag is set.
const Conversion2 kRangeCases[] = {
    {16, 0, 0, true, 4.0},
    {16, 65535, 0, true, 20.0},
    {16, 32768, 0, true, 12.0},     // 12.000122.. cut to three decimals
    {11, 0xFFFF, 0, true, -0.002},  // -1 as 16 bits; -0.00229 cut toward zero
    {11, 0x8000, 0, true, -150.0},
    {11, 0x7FFF, 0, true, 150.0},
    {11, 0xFFFF8000, 0, true, -150.0},  // upper bits ignored for bipolar rows
    {31, 2048, 0, true, 5.001},
    {20, 70000, 0, true, 10.681},    // nothing is clamped
    {21, 100, 0, false, 0.0},        // a scaled type without a row
    {21, Bits(1.5f), 1, true, 1.5},  // the float flag wins over the table
};
// Key 120 reads 0xFF38 as the signed 16-bit -200, giving -20.0. Raw 0x12340064 keeps only 0x0064 =
// 100 and gives 10.0 for key 100. Key 50 has no row.
const Conversion2 kJoltaFCases[] = {
    {120, 0x0000FF38, 0, true, -20.0},
    {120, 0x7FFF, 0, true, 32767.0},
    {201, 250, 0, true, 25.0},
    {100, 0x12340064, 0, true, 10.0},  // the low 16 bits only
    {50, 1, 0, false, 0.0},
    {0, Bits(2.5f), 1, true, 2.5},
};
// 0xFFFFFFF6 is -10 as a signed 32-bit value and gives -1.0 for key 50. The float flag works even
// with key -5, and key 100 has no row.
const Conversion2 kJoltaGCases[] = {
    {95, 123456, 0, true, 12.3456}, {50, 0xFFFFFFF6, 0, true, -1.0}, {60, 0x7FFFFFFF, 0, true, 2147483647.0},
    {204, 15, 0, true, 1.5},        {100, 1, 0, false, 0.0},         {-5, Bits(0.5f), 1, true, 0.5},
};

}  // namespace

// Picks the case table by the model's conversion kind; the two divisor models each have their own
// table.
TEST_P(PluginTables, Raw2ValueFollowsTheModelsConversion) {
  const ModelCase& m = GetParam();
  std::span<const Conversion2> cases;
  switch (m.conversion) {
    case Conversion::kPlain:
      cases = kPlainCases;
      break;
    case Conversion::kFloat:
      cases = kFloatCases;
      break;
    case Conversion::kRange:
      cases = kRangeCases;
      break;
    case Conversion::kDivisor:
      cases = std::string(m.name) == "JoltaF" ? std::span<const Conversion2>(kJoltaFCases) : kJoltaGCases;
      break;
  }
  for (const Conversion2& c : cases) {
    double value = -12345.0;
    // A failed conversion must return 0 and leave the output at -12345, so failure never writes
    // the value.
    EXPECT_EQ(plugin.Raw2Value(c.key, c.raw, &value, c.isFloat), c.ok ? 1 : 0) << "key " << c.key << " raw " << c.raw;
    EXPECT_DOUBLE_EQ(value, c.ok ? c.value : -12345.0) << "key " << c.key << " raw " << c.raw;
  }
}

// Runs every table check once per entry of kModels, named by model.
INSTANTIATE_TEST_SUITE_P(Models, PluginTables, ::testing::ValuesIn(kModels), ModelName());
