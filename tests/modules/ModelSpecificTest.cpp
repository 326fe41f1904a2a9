// Behaviour only some models have: the firmware-dependent server name, text
// reads that fail half-way, and the trace of DorvaJ.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Plugin.h"
#include "SimProcess.h"

using namespace corvel_test;

// The simulator reports the given firmware value, and GetServerName reads 0x102D with function 4
// first. The size of its second read then follows the firmware: on JoltaA, 0x02000000 gives 30
// registers and 0x0101FFFF gives 10; on JoltaB the split lies between 0x01010000 and 0x0100FFFF;
// JoltaC always takes 30.
TEST(ModelSpecific, ServerNamePlaceFollowsTheFirmwareVersion) {
  struct Case {
    const char* model;
    uint32_t firmware;
    const char* name;
    int registers;
  } cases[] = {
      {"JoltaA", 0x02000000, "SIM-JoltaA", 30}, {"JoltaA", 0x0101FFFF, "OLD-JoltaA", 10},
      {"JoltaB", 0x01010000, "SIM-JoltaB", 30}, {"JoltaB", 0x0100FFFF, "OLD-JoltaB", 10},
      {"JoltaC", 0x00000000, "SIM-JoltaC", 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " firmware " + std::to_string(c.firmware));
    Plugin plugin(c.model);
    SimProcess sim(c.model);
    int h = plugin.Open(sim.Port());
    // Set after Open and before clearing the log, so the log holds only the two server-name reads.
    sim.Command("firmware " + std::to_string(c.firmware));
    sim.ClearLog();
    char name[60];
    std::memset(name, '#', sizeof(name));
    ASSERT_EQ(plugin.GetServerName(h, name), DEV_OK);
    // Compares the first 10 bytes: the name followed by zeros up to 10.
    EXPECT_EQ(std::string(name, 10), std::string(c.name).append(10 - std::strlen(c.name), '\0'));
    // A short name fills only its 20 bytes; the rest stays the caller's.
    if (c.registers == 10) {
      EXPECT_EQ(std::string(name + 20, 40), std::string(40, '#'));
    }
    auto log = sim.Log();
    // Exactly two requests: the read at 0x102D and the name read itself.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].function, 4);
    EXPECT_EQ(log[0].address, 0x102D);
    EXPECT_EQ(log[1].quantity, c.registers);
  }
}

// The simulator answers exception 2 at the fourth input name's address, which is 8 registers per
// name on DorvaC and DorvaL and one step per name on JoltaE. Reading 8 names then fails with
// DEV_ILLEGAL_DATA_ADDRESS.
TEST(ModelSpecific, ATextReadFailingHalfWayHandsOverNothingExceptFromChannelTables) {
  struct Case {
    const char* model;
    int failingAddress;  // the fourth input name
    bool keepsEarlierRows;
  } cases[] = {
      {"DorvaC", 0x2060 + 3 * 8, false},
      {"JoltaE", 0x2003 + 3, false},
      {"DorvaL", 0x1350 + 3 * 8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    Plugin plugin(c.model);
    SimProcess sim(c.model);
    int h = plugin.Open(sim.Port());
    // The exception applies only to a request at that address, so the first three reads succeed.
    sim.Command("fault exception 2 addr=" + std::to_string(c.failingAddress));
    std::vector<char> rows(8 * DEV_ALIAS_ROW, '\x5A');
    EXPECT_EQ(plugin.GetAliasText(0, h, 0, 0, 8, rows.data()), DEV_ILLEGAL_DATA_ADDRESS);
    // Three good reads and the failing fourth; the remaining four are never sent.
    EXPECT_EQ(sim.Log().size(), 4u) << "the first failure ends the operation";
    for (int row = 0; row < 8; ++row) {
      std::string text(&rows[static_cast<size_t>(row) * DEV_ALIAS_ROW], 16);
      // DorvaL has already written rows 0 to 2, whose first 8 bytes are "I00-NAME", "I01-NAME" and
      // "I02-NAME". The other models leave the whole buffer as the caller filled it.
      if (c.keepsEarlierRows && row < 3) {
        EXPECT_EQ(text.substr(0, 8), "I0" + std::to_string(row) + "-NAME") << "row " << row;
      } else {
        EXPECT_EQ(text, std::string(16, '\x5A')) << "row " << row;
      }
    }
  }
}

// DorvaL refuses side flag 2 but answers a count of 0 with DEV_OK, while DorvaC refuses a count of
// 0 as out of range.
TEST(ModelSpecific, ChannelTableModelsTakeOnlySideFlagsZeroAndOneAndAnEmptyCount) {
  Plugin plugin("DorvaL");
  SimProcess sim("DorvaL");
  int h = plugin.Open(sim.Port());
  char rows[DEV_ALIAS_ROW];
  EXPECT_EQ(plugin.GetAliasText(0, h, 2, 37, 1, rows), DEV_CHANNEL_OUT_OF_RANGE);
  // 37 is DorvaL's first output channel (10 + 3 + 24 inputs).
  EXPECT_EQ(plugin.GetAliasText(0, h, 1, 37, 0, rows), DEV_OK);
  Plugin other("DorvaC");
  // A second plug-in connects to the same simulator; the refusal depends on which plug-in is
  // asked.
  int h2 = other.Open(sim.Port());
  EXPECT_EQ(other.GetAliasText(0, h2, 0, 0, 0, rows), DEV_CHANNEL_OUT_OF_RANGE);
}

// DorvaJ traces to standard error only while the active-tag series' debug
// switch is on in CORVELOPC.ini; it reads the switch at each DEV_Init.
TEST(ModelSpecific, DorvaJTracesItsCallsAndTextReadsOnlyWithItsSeriesDebugSwitch) {
  // mkdtemp replaces the X's with a fresh folder name. CORVELOPC_HOME is pointed there and its old
  // value is saved for restoring at the end.
  char folder[] = "/tmp/corvel-trace-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const char* oldHome = std::getenv("CORVELOPC_HOME");
  const std::string savedHome = oldHome != nullptr ? oldHome : "";
  ::setenv("CORVELOPC_HOME", folder, 1);
  // Rewritten for each case before that case's plug-in is loaded.
  const std::string ini = std::string(folder) + "/CORVELOPC.ini";
  SimProcess sim("DorvaJ");
  struct Case {
    const char* model;
    const char* system;  // the [SYSTEM] section's lines
    bool traced;
  } cases[] = {
      {"DorvaJ", "Debug_VIEW=1\nDebug_MIRRA=1\nDebug_PARDOSLOT=1\n", false},
      {"DorvaJ", "Debug_JOLTA_PARDO=0\n", false},
      {"DorvaJ", "debug_jolta_pardo = 2\n", true},
      {"DorvaJ", "Debug_JOLTA_PARDO=1\n", true},
      {"DorvaL", "Debug_JOLTA_PARDO=1\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " with " + c.system);
    // [MODULE] always switches the series on, so only the [SYSTEM] lines decide. Other series'
    // switches and 0 give no trace. The key is matched regardless of case and spaces, 2 counts as
    // on just as 1 does, and DorvaL never traces.
    std::ofstream(ini) << "[MODULE]\nDebug_JOLTA_PARDO=1\n[SYSTEM]\n" << c.system;
    Plugin plugin(c.model);
    ::testing::internal::CaptureStderr();
    int h = plugin.Open(sim.Port());
    std::vector<char> rows(20 * DEV_ALIAS_ROW);
    // The result is ignored; only the trace output matters here.
    plugin.GetAliasText(0, h, 0, 0, 20, rows.data());
    std::string trace = ::testing::internal::GetCapturedStderr();
    if (c.traced) {
      // The connect line names the plug-in and the handle, e.g. "DorvaJ: DEV_Connect(1)".
      EXPECT_NE(trace.find("DorvaJ: DEV_Connect(" + std::to_string(h) + ")"), std::string::npos) << trace;
      EXPECT_NE(trace.find("DEV_GetAliasName"), std::string::npos);
      EXPECT_NE(trace.find("0x12A8"), std::string::npos) << "each text read is traced";
    } else {
      EXPECT_EQ(trace, "");
    }
  }
  std::filesystem::remove_all(folder);
  // An empty saved value is taken to mean the variable was unset.
  if (savedHome.empty())
    ::unsetenv("CORVELOPC_HOME");
  else
    ::setenv("CORVELOPC_HOME", savedHome.c_str(), 1);
}
