// The slot-variant plug-ins (PardoBSlot, PardoASlot) against a simulated
// slot unit: the slot set-up, texts and server names per slot, writes per
// slot and the data-logging trigger, with the requests the unit receives.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Plugin.h"
#include "SimProcess.h"

using namespace corvel_test;

namespace {

// Builds a VARIANT of type vt from a number. VT_BOOL uses -1 for true. Any type not listed, such
// as VT_EMPTY, gets only its tag and no value.
VARIANT Make(VARTYPE vt, double number) {
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  switch (vt) {
    case VT_BOOL: v.boolVal = number != 0 ? -1 : 0; break;
    case VT_I4: v.lVal = static_cast<int32_t>(number); break;
    case VT_UI2: v.uiVal = static_cast<uint16_t>(number); break;
    case VT_R4: v.fltVal = static_cast<float>(number); break;
    case VT_R8: v.dblVal = number; break;
    default: break;
  }
  return v;
}

// Each row is DEV_ALIAS_ROW bytes. The text is read up to the first NUL or 16 bytes, so a row
// needs no terminator within its first 16 bytes.
std::string Row(const std::vector<char>& rows, int row) {
  const char* p = &rows[static_cast<size_t>(row) * DEV_ALIAS_ROW];
  return std::string(p, strnlen(p, 16));
}

class SlotPlugin : public ::testing::Test {
 protected:
  // A unit with the given expansion modules (product ids of slots 1..).
  void Start(const char* model, const std::string& modules, uint16_t productId = 0x102) {
    // Each call makes a fresh plug-in and simulator. The unit gets its product id, MAC and a
    // version, then the module list for slots 1 onward.
    plugin = std::make_unique<Plugin>(model);
    sim = std::make_unique<SimProcess>(model);
    sim->Command("slot unit " + std::to_string(productId) + " 0011223344AA v4");
    sim->Command("slot modules " + modules);
    h = plugin->Open(sim->Port());
    ASSERT_GE(h, DEV_HANDLE_FIRST);
  }
  // The counts are narrowed to uint16_t, so a test value such as 0xFFFF reaches the plug-in
  // unchanged.
  int SetCounts(int slots, int channels) {
    return plugin->Export<PFN_DEV_SetSlotCntAndMaxChannels>("DEV_SetSlotCntAndMaxChannels")(
        h, static_cast<uint16_t>(slots), static_cast<uint16_t>(channels));
  }
  // When the caller does not want the slot count, it goes into a local.
  int InitSlot(int* count = nullptr) {
    int local = -1;
    return plugin->Export<PFN_DEV_InitSlot>("DEV_InitSlot")(h, count != nullptr ? count : &local);
  }
  // ids is taken by value, so its data pointer stays valid for the call.
  int InitSlotV2(std::vector<uint16_t> ids, int* count = nullptr) {
    int local = -1;
    return plugin->Export<PFN_DEV_InitSlotV2>("DEV_InitSlotV2")(h, ids.data(), count != nullptr ? count : &local);
  }
  // kind selects the text set. The expectations show 0 for names, 1 for on-texts and 2 for
  // off-texts.
  int Names(int slot, int first, int count, std::vector<char>& rows, int kind = 0) {
    return plugin->GetAliasText(kind, h, slot, static_cast<uint16_t>(first), static_cast<uint16_t>(count), rows.data());
  }
  int SlotServerName(int slot, char* out) {
    return plugin->Export<PFN_DEV_GetSlotServerName>("DEV_GetSlotServerName")(h, static_cast<uint8_t>(slot), out);
  }
  int UnitText(int slot, int channel, char* out) {
    return plugin->Export<PFN_DEV_GetScaleUnitName>("DEV_GetScaleUnitName")(h, slot, channel, out);
  }
  // The VARIANT is passed by pointer and cleared afterwards, so each value built by Make is
  // released here.
  int Write(int slot, uint16_t tag, VARIANT value) {
    int rc = plugin->Export<PFN_DEV_SetTagValue>("DEV_SetTagValue")(h, slot, tag, &value);
    VariantClear(&value);
    return rc;
  }
  int Trigger(const char* ip, uint16_t port, const char* name, uint16_t value) {
    return plugin->Export<PFN_DEV_TriggerDataLogging>("DEV_TriggerDataLogging")(h, ip, port, name, value);
  }

  std::unique_ptr<Plugin> plugin;
  std::unique_ptr<SimProcess> sim;
  int h = -1;
};

}  // namespace

TEST_F(SlotPlugin, ScanReadsTheModuleCodesAndLeavesUnknownCodesEmpty) {
  Start("PardoBSlot", "0xD537 0 0xE500");
  sim->Command("set input 0x302A 2 99 98");
  sim->ClearLog();
  int count = -1;
  // Before SetCounts the handle already has 4 slots, slot 0 plus three modules. The scan is a
  // single function-4 read of three registers at 0x302A.
  ASSERT_EQ(InitSlot(&count), DEV_OK);
  EXPECT_EQ(count, 4);
  auto log = sim->Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].function, 4);
  EXPECT_EQ(log[0].address, 0x302A);
  EXPECT_EQ(log[0].quantity, 3);

  ASSERT_EQ(SetCounts(4, 64), DEV_OK);
  ASSERT_EQ(InitSlot(), DEV_OK);
  std::vector<char> rows(64 * DEV_ALIAS_ROW, 0);
  EXPECT_EQ(Names(1, 0, 24, rows), DEV_OK);
  EXPECT_EQ(Row(rows, 23), "S1-23-NAME") << "slot 1 is a DorvaC";
  // Slot 2 holds code 0, so it has no channels and any text request is refused.
  EXPECT_EQ(Names(2, 0, 1, rows), DEV_SLOT_OUT_OF_RANGE);
  EXPECT_EQ(Names(3, 0, 32, rows), DEV_OK);
  EXPECT_EQ(Row(rows, 31), "S3-31-NAME") << "slot 3 is the serial module";
  // With 4 slots the valid numbers are 0 to 3.
  EXPECT_EQ(Names(4, 0, 1, rows), DEV_SLOT_OUT_OF_RANGE) << "beyond the slot count";

  // A unit of slot 0 alone asks the device nothing.
  ASSERT_EQ(SetCounts(1, 64), DEV_OK);
  sim->ClearLog();
  ASSERT_EQ(InitSlot(), DEV_OK);
  EXPECT_TRUE(sim->Log().empty());
  // With one slot only slot 0 remains. Its names come without a request, since the log was cleared
  // before InitSlot and stayed empty.
  EXPECT_EQ(Names(1, 0, 1, rows), DEV_SLOT_OUT_OF_RANGE);
  EXPECT_EQ(Names(0, 0, 4, rows), DEV_OK);
  EXPECT_EQ(Row(rows, 0), "S0-00-NAME");
}

TEST_F(SlotPlugin, SlotCountsAreRangeCheckedAndTheHostsIdsBuildTheSlots) {
  Start("PardoBSlot", "");
  std::vector<char> rows(64 * DEV_ALIAS_ROW, 0);
  EXPECT_EQ(Names(0, 0, 1, rows), DEV_SLOT_OUT_OF_RANGE) << "no slot before the set-up";
  // Counts of 0, 12 and 0xFFFF are refused, while 11 is accepted below. A refused call leaves the
  // earlier slot count in place.
  for (int bad : {0, 12, 0xFFFF}) EXPECT_EQ(SetCounts(bad, 8), DEV_SLOT_OUT_OF_RANGE) << bad;
  int count = -1;
  // Slot 0 takes 0x1234 and slot 3 takes code 0.
  EXPECT_EQ(InitSlotV2({0x1234, 0xD537, 0xE500, 0}, &count), DEV_OK) << "the refused counts left 4 slots";
  EXPECT_EQ(count, 4);
  ASSERT_EQ(SetCounts(11, 64), DEV_OK);
  // Every slot takes 0xD535 except slots 1 and 2. Slot 10 therefore serves 16 channels, as checked
  // below.
  std::vector<uint16_t> ids(11, 0xD535);
  ids[1] = 0xD537;
  ids[2] = 0xE500;
  sim->ClearLog();
  ASSERT_EQ(InitSlotV2(ids, &count), DEV_OK);
  EXPECT_EQ(count, 11);
  EXPECT_TRUE(sim->Log().empty()) << "built from the ids, nothing read";
  EXPECT_EQ(Names(1, 0, 24, rows), DEV_OK);
  EXPECT_EQ(Names(2, 0, 32, rows), DEV_OK);
  EXPECT_EQ(Names(2, 32, 1, rows), DEV_CHANNEL_OUT_OF_RANGE);
  EXPECT_EQ(Names(10, 0, 16, rows), DEV_OK);
  EXPECT_EQ(Names(11, 0, 1, rows), DEV_SLOT_OUT_OF_RANGE);
  EXPECT_EQ(Names(-1, 0, 1, rows), DEV_SLOT_OUT_OF_RANGE);
  // A slot of 256 would become 0 if it were narrowed to 8 bits; it is refused instead.
  EXPECT_EQ(Names(256, 0, 1, rows), DEV_SLOT_OUT_OF_RANGE) << "not taken as slot 0";
  // A null id array fails as a whole, rather than being read.
  EXPECT_EQ(plugin->Export<PFN_DEV_InitSlotV2>("DEV_InitSlotV2")(h, nullptr, &count), DEV_FUNCTION_FAIL);
}

TEST_F(SlotPlugin, ExpansionTextsComeInRunsOfTenAndStopAtTheHostsChannelsPerSlot) {
  Start("PardoBSlot", "0 0 0xD537");
  ASSERT_EQ(SetCounts(4, 24), DEV_OK);
  ASSERT_EQ(InitSlotV2({0, 0, 0, 0xD537}), DEV_OK);
  sim->ClearLog();
  std::vector<char> rows(24 * DEV_ALIAS_ROW, '#');
  ASSERT_EQ(Names(3, 0, 24, rows), DEV_OK);
  auto log = sim->Log();
  // The 24 texts arrive in three reads. 80 registers hold 10 texts of 8 registers, 48 registers
  // hold 6 texts ending at channel 15, and 64 registers hold 8 texts for channels 16 to 23. The
  // reads are contiguous: 0x3480 + 80 = 0x34D0 and 0x34D0 + 48 = 0x3500.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].address, 0x3480);
  EXPECT_EQ(log[0].quantity, 80);
  EXPECT_EQ(log[1].address, 0x34D0);
  EXPECT_EQ(log[1].quantity, 48);
  EXPECT_EQ(log[2].address, 0x3500);
  EXPECT_EQ(log[2].quantity, 64);
  for (int c = 0; c < 24; ++c) EXPECT_EQ(Row(rows, c), "S3-" + std::string(c < 10 ? "0" : "") + std::to_string(c) + "-NAME");
  // Only 16 bytes of each row are written.
  EXPECT_EQ(rows[16], '#') << "the 17th byte of a row stays the caller's";
  // Kind 2 reads the off-texts for the last 8 channels.
  ASSERT_EQ(Names(3, 16, 8, rows, 2), DEV_OK);
  EXPECT_EQ(Row(rows, 16), "S3-16-OFF");
  EXPECT_EQ(Names(3, 24, 1, rows), DEV_CHANNEL_OUT_OF_RANGE);

  // Channels per slot 16: group 4 starts there and nothing is handed over.
  ASSERT_EQ(SetCounts(4, 16), DEV_OK);
  ASSERT_EQ(InitSlotV2({0, 0, 0, 0xD537}), DEV_OK);
  std::vector<char> fresh(24 * DEV_ALIAS_ROW, '#');
  // When the request asks for more channels than the slot allows, it still returns DEV_OK but
  // writes no row at all.
  EXPECT_EQ(Names(3, 0, 24, fresh), DEV_OK);
  EXPECT_EQ(fresh, std::vector<char>(24 * DEV_ALIAS_ROW, '#'));
  EXPECT_EQ(Names(3, 0, 16, fresh), DEV_OK);
  EXPECT_EQ(Row(fresh, 15), "S3-15-NAME");

  // The default of 0 channels per slot delivers no text and reads nothing.
  ASSERT_EQ(plugin->Remove(h), DEV_OK);
  // A reopened handle has the default of 0 channels per slot, but it still accepts four ids.
  h = plugin->Open(sim->Port());
  ASSERT_EQ(InitSlotV2({0, 0, 0, 0xD537}), DEV_OK);
  sim->ClearLog();
  std::vector<char> untouched(24 * DEV_ALIAS_ROW, '#');
  EXPECT_EQ(Names(3, 0, 24, untouched), DEV_OK);
  EXPECT_EQ(untouched, std::vector<char>(24 * DEV_ALIAS_ROW, '#'));
  EXPECT_TRUE(sim->Log().empty());
}

TEST_F(SlotPlugin, MainUnitTextsAreReadOneChannelAtATime) {
  for (const char* model : {"PardoBSlot", "PardoASlot"}) {
    SCOPED_TRACE(model);
    const bool pardoA = std::string(model) == "PardoASlot";
    Start(model, "", pardoA ? 0x101 : 0x102);
    ASSERT_EQ(SetCounts(1, 200), DEV_OK);
    ASSERT_EQ(InitSlot(), DEV_OK);
    // The total is the first channel number out of range: 90 for PardoA and 164 for PardoB.
    const int total = pardoA ? 90 : 164;
    std::vector<char> rows(200 * DEV_ALIAS_ROW, 0);
    EXPECT_EQ(Names(0, static_cast<uint16_t>(total), 1, rows), DEV_CHANNEL_OUT_OF_RANGE);
    sim->ClearLog();
    // The first channels of the group with on-texts (PardoB group 2, PardoA group 1).
    const int first = pardoA ? 10 : 14;
    ASSERT_EQ(Names(0, first, 3, rows, 1), DEV_OK);
    EXPECT_EQ(Row(rows, first), "S0-" + std::to_string(first) + "-ON");
    auto log = sim->Log();
    // One request per channel, each 8 registers long, at consecutive addresses 0x201F to 0x2021
    // for both models.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].address, 0x201F);
    EXPECT_EQ(log[2].address, 0x2021);
    EXPECT_EQ(log[0].quantity, 8);
    // A count past the end is cut to the slot's channels.
    EXPECT_EQ(Names(0, static_cast<uint16_t>(total - 1), 5, rows), DEV_OK);
  }
}

TEST_F(SlotPlugin, ServerNamesAndUnitTextsPerSlot) {
  Start("PardoBSlot", "0xD535 0xD539");
  ASSERT_EQ(SetCounts(3, 32), DEV_OK);
  ASSERT_EQ(InitSlot(), DEV_OK);
  sim->Command("slot name 1 " + SimProcess::Hex(std::string("Boiler-In")));
  char name[60];
  ASSERT_EQ(SlotServerName(1, name), DEV_OK);
  EXPECT_STREQ(name, "Boiler-In");
  // Slot 0 returns the unit's own server name.
  ASSERT_EQ(SlotServerName(0, name), DEV_OK);
  EXPECT_STREQ(name, "SIM-PardoBSlot");
  // The placeholder clears the first 30 bytes only.
  sim->Command("slot name 2 " + SimProcess::Hex(std::string("DAC-Blank") + std::string(21, '\0') + "tail"));
  // The buffer is filled with '#' first, to show which bytes the call writes.
  std::memset(name, '#', sizeof(name));
  ASSERT_EQ(SlotServerName(2, name), DEV_OK);
  EXPECT_EQ(std::string(name, 30), std::string(30, '\0'));
  EXPECT_EQ(std::string(name + 30, 4), "tail");
  EXPECT_EQ(SlotServerName(3, name), DEV_SLOT_OUT_OF_RANGE);

  // DorvaE in slot 2: bit g of input register 0x3040, text at 0x49C0 + 8g.
  char unit[16];
  sim->ClearLog();
  ASSERT_EQ(UnitText(2, 2, unit), DEV_OK);
  EXPECT_STREQ(unit, "U2-02");
  auto log = sim->Log();
  // The read is in two steps: the enable bits, then the 16-byte text of channel 2 at 0x49C0 + 8 ×
  // 2.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].function, 4);
  EXPECT_EQ(log[0].address, 0x3040);
  EXPECT_EQ(log[1].address, 0x49C0 + 16);
  std::memset(unit, '#', sizeof(unit));
  // A clear enable bit returns 16 zero bytes instead of a text.
  ASSERT_EQ(UnitText(2, 3, unit), DEV_OK) << "bit 3 is clear";
  EXPECT_EQ(std::string(unit, 16), std::string(16, '\0'));
  // Slot 0: one enable register per channel.
  ASSERT_EQ(UnitText(0, 1, unit), DEV_OK);
  EXPECT_STREQ(unit, "U0-01");
  // Slot 5 is out of range because only 3 slots were counted.
  EXPECT_EQ(UnitText(5, 0, unit), DEV_SLOT_OUT_OF_RANGE);
}

TEST_F(SlotPlugin, WritesReachTheirSlotsRegistersOrAreRefusedBeforeSending) {
  Start("PardoBSlot", "0xD537 0 0xE500 0xD53B 0xD535");
  ASSERT_EQ(SetCounts(6, 64), DEV_OK);
  // The ids match the simulated modules, and slot 2 is empty.
  ASSERT_EQ(InitSlotV2({0x102, 0xD537, 0, 0xE500, 0xD53B, 0xD535}), DEV_OK);
  // The expected analog-output words show the value times 1000, rounded away from zero. 2.0625
  // gives 0x080F (2063), -2.0625 gives 0xFFFFF7F1 (-2063), 3 gives 0x0BB8 and 1.5 gives 0x05DC.
  // Every refusal is checked to send nothing.
  struct Case {
    int slot;
    uint16_t tag;
    VARTYPE vt;
    double value;
    int rc;
    int function;  // 0: no request
    int address;
    std::string data;  // hex of the data bytes (FC15/16), or the written word (FC6)
  } cases[] = {
      {1, 2003, VT_BOOL, 1, DEV_OK, 15, 0x0203, "01"},
      {1, 4002, VT_I4, 0, DEV_OK, 15, 0x02A2, "00"},
      {0, 9002, VT_BOOL, 1, DEV_OK, 15, 0x0108, "01"},
      {0, 6001, VT_R8, 2.0625, DEV_OK, 16, 0x0002, "0000080f"},
      {0, 6001, VT_R8, -2.0625, DEV_OK, 16, 0x0002, "fffff7f1"},
      {0, 6000, VT_I4, 3, DEV_OK, 16, 0x0000, "00000bb8"},
      {4, 6001, VT_R4, 1.5, DEV_OK, 16, 0x032A, "000005dc"},
      {3, 8501, VT_UI2, 0x1234, DEV_OK, 6, 0x8121, "1234"},
      {0, 6525, VT_UI2, 7, DEV_OK, 16, 0x4C7E, "0007"},
      {0, 6523, VT_UI2, 7, DEV_OK, 16, 0x323E, "0007"},
      {0, 6630, VT_R4, 1.5, DEV_OK, 16, 0x5286, "000005dc"},
      // Refusals: no request reaches the unit.
      {3, 8501, VT_I4, 1, 1006, 0, 0, ""},
      {0, 6500, VT_R4, 1, 1006, 0, 0, ""},
      {0, 6600, VT_UI2, 1, 1006, 0, 0, ""},
      {1, 8500, VT_UI2, 1, DEV_FUNCTION_FAIL, 0, 0, ""},
      {2, 2000, VT_BOOL, 1, DEV_SLOT_OUT_OF_RANGE, 0, 0, ""},
      {6, 2000, VT_BOOL, 1, DEV_SLOT_OUT_OF_RANGE, 0, 0, ""},
      {4, 2000, VT_BOOL, 1, DEV_FUNCTION_NOT_SUPPORT, 0, 0, ""},  // DorvaG has no DO coils
      {1, 9001, VT_BOOL, 1, DEV_FUNCTION_NOT_SUPPORT, 0, 0, ""},  // only slot 0 has a slot coil
      {5, 6000, VT_R8, 1, DEV_FUNCTION_NOT_SUPPORT, 0, 0, ""},    // DorvaA has no AO
      {1, 1000, VT_BOOL, 1, DEV_FUNCTION_NOT_SUPPORT, 0, 0, ""},
      {1, 2300, VT_BOOL, 1, DEV_CHANNEL_OUT_OF_RANGE, 0, 0, ""},  // index 300 is no 8-bit channel
      {0, 6000, VT_R8, 3e6, DEV_OUTPUT_VALUE_OUT_OF_RANGE, 0, 0, ""},
      {0, 6000, VT_EMPTY, 0, DEV_ILLEGAL_DATA_VALUE, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("slot " + std::to_string(c.slot) + " tag " + std::to_string(c.tag) + " value " +
                 std::to_string(c.value));
    // The log is cleared per case, so each case sees only its own request.
    sim->ClearLog();
    EXPECT_EQ(Write(c.slot, c.tag, Make(c.vt, c.value)), c.rc);
    auto log = sim->Log();
    if (c.function == 0) {
      EXPECT_TRUE(log.empty());
      continue;
    }
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].function, c.function);
    EXPECT_EQ(log[0].address, c.address);
    // For function 6 the simulator logs the single written word in quantity, so the hex text is
    // parsed and compared with it.
    if (c.function == 6) {
      EXPECT_EQ(log[0].quantity, std::stoi(c.data, nullptr, 16));
    } else {
      EXPECT_EQ(SimProcess::Hex(log[0].data.data(), log[0].data.size()), c.data);
    }
  }
}

TEST_F(SlotPlugin, PardoAHasNoAnalogOutputsOrLateInputRegisters) {
  Start("PardoASlot", "", 0x101);
  ASSERT_EQ(SetCounts(1, 90), DEV_OK);
  ASSERT_EQ(InitSlot(), DEV_OK);
  sim->ClearLog();
  // PardoA refuses these three tags before sending anything, yet accepts tag 6523.
  EXPECT_EQ(Write(0, 6000, Make(VT_R8, 1)), DEV_FUNCTION_NOT_SUPPORT);
  EXPECT_EQ(Write(0, 6524, Make(VT_UI2, 1)), DEV_FUNCTION_NOT_SUPPORT);
  EXPECT_EQ(Write(0, 6628, Make(VT_R4, 1)), DEV_FUNCTION_NOT_SUPPORT);
  EXPECT_TRUE(sim->Log().empty());
  EXPECT_EQ(Write(0, 6523, Make(VT_UI2, 1)), DEV_OK);
}

TEST_F(SlotPlugin, DataLoggingTriggerSendsItsTwentyBytesAsTheyStand) {
  Start("PardoBSlot", "");
  // The last two cases expect the same bytes as each other. A null address is handled like an
  // unparseable one, and a null name like an empty one.
  struct Case {
    const char* ip;
    uint16_t port;
    const char* name;
    uint16_t value;
    std::string bytes;
  } cases[] = {
      {"192.168.1.20", 502, "LOGGER", 7, "01c0a80114f6014c4f4747455200000000070000"},
      {"10.0.0.1", 0x1234, "ABCDEFGHIJKLMN", 0xBEEF, "010a00000134124142434445464748494aefbe00"},
      {"not-an-ip", 1, "", 0, "01ffffffff010000000000000000000000000000"},
      {nullptr, 1, nullptr, 0, "01ffffffff010000000000000000000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
    sim->ClearLog();
    ASSERT_EQ(Trigger(c.ip, c.port, c.name, c.value), DEV_OK);
    auto log = sim->Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].function, 16);
    EXPECT_EQ(log[0].address, 0x4BD2);
    // The 20 bytes go out as ten registers at 0x4BD2 in a single function-16 write.
    EXPECT_EQ(log[0].quantity, 10);
    EXPECT_EQ(SimProcess::Hex(log[0].data.data(), log[0].data.size()), c.bytes);
  }
  // h + 1 is not an open handle.
  EXPECT_EQ(plugin->Export<PFN_DEV_TriggerDataLogging>("DEV_TriggerDataLogging")(h + 1, "1.2.3.4", 1, "x", 1),
            DEV_HANDLE_ERROR);
}

TEST(SlotPluginModel, IdentityAndChannelTypesOfBothVariants) {
  for (const char* model : {"PardoBSlot", "PardoASlot"}) {
    SCOPED_TRACE(model);
    Plugin plugin(model);
    EXPECT_STREQ(plugin.GetModuleName(), model);
    int16_t type = 0;
    EXPECT_EQ(plugin.GetModuleType(&type), DEV_OK);
    // Both variants report module type 0x0102, and all their fixed channel counts are 0.
    EXPECT_EQ(type, 0x0102);
    int counts[6] = {1, 1, 1, 1, 1, 1};
    EXPECT_EQ(plugin.GetChannelNumbers(counts), DEV_OK);
    for (int c : counts) EXPECT_EQ(c, 0);
    double value = 0;
    // 0x3FC00000 is the IEEE 754 single-precision pattern for 1.5, and the call returns 1.
    EXPECT_EQ(plugin.Raw2Value(0, 0x3FC00000, &value, 0), 1);
    EXPECT_DOUBLE_EQ(value, 1.5);
    EXPECT_EQ(plugin.GetTimeZoneIndex(DEV_HANDLE_FIRST, nullptr), DEV_OK);
    struct Row {
      int type;
      const char* channel;
      int tagBase;
      int dataType;
      int disabled;
    } rows[] = {{6, "RLY", 2000, 0, 0},   {10, "AI", 5000, 4, 1},      {49, "AO", 6000, 4, 0},
                {205, "Comm-Slot", 9000, 0, 0}, {213, "Float IR", 6600, 3, 0}, {254, "System", 8700, 7, 0}};
    for (const Row& r : rows) {
      DEV_CHTYPEINFO info{};
      // Each listed type reports its name, tag base, data type and disabled mode. The types in the
      // loop below report 0.
      ASSERT_EQ(plugin.GetChTypeInfo(&info, static_cast<uint8_t>(r.type)), 1) << r.type;
      EXPECT_STREQ(info.szChName, r.channel);
      EXPECT_EQ(info.wTagIDBase, r.tagBase);
      EXPECT_EQ(info.bytDataType, r.dataType);
      EXPECT_EQ(info.bytDisabledMode, r.disabled);
    }
    DEV_CHTYPEINFO info{};
    for (int missing : {8, 30, 150, 208, 255}) EXPECT_EQ(plugin.GetChTypeInfo(&info, static_cast<uint8_t>(missing)), 0);
  }
  // Only the slot variants have the slot exports.
  Plugin plain("PardoB");
  // Export throws std::runtime_error when the plain plug-in lacks the symbol.
  EXPECT_THROW(plain.Export<PFN_DEV_InitSlotV2>("DEV_InitSlotV2"), std::runtime_error);
  EXPECT_THROW(plain.Export<PFN_DEV_TriggerDataLogging>("DEV_TriggerDataLogging"), std::runtime_error);
  int count = 0;
  // Through the wrapper, the plain plug-in answers InitSlot with DEV_FUNCTION_NOT_SUPPORT.
  EXPECT_EQ(plain.InitSlot(DEV_HANDLE_FIRST, &count), DEV_FUNCTION_NOT_SUPPORT);
}
