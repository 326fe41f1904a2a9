// The modular controller's plug-in against the simulated controller
// (tests/sim/devsim/modular.py): the module scan and its refusals, the
// channel texts of each slot, DO and AO writes in both addressing modes, and
// the raw-value conversions of the module data sheets.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Plugin.h"
#include "SimProcess.h"

using namespace corvel_test;

namespace {

// Base register of the channel texts: each text is 8 registers (16 bytes), a kind holds one text
// per channel of the module, and each slot starts 0x200 registers further on.
constexpr uint16_t kTextWindow = 0x3000;
// Modbus function codes as the simulator logs them: 3 and 4 read holding and input registers, 6
// writes one register, 15 several coils and 16 several registers.
constexpr int kFnReadHolding = 3, kFnReadInput = 4, kFnWriteReg = 6, kFnWriteCoils = 15, kFnWriteRegs = 16;

// Builds a VT_BOOL variant; true is stored as -1, the all-bits-set VARIANT_TRUE that OLE code
// expects, not as 1.
VARIANT Bool(bool on) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BOOL;
  v.boolVal = on ? -1 : 0;
  return v;
}
// Builds a VT_R8 variant, the double type the analog output writes are given.
VARIANT Double(double value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_R8;
  v.dblVal = value;
  return v;
}

// Expected 16-byte text of one channel, e.g. slot 2, channel 3, "ON" gives "S02C03-ON" and seven
// NUL bytes; the 17th buffer byte only takes snprintf's terminator, and the string keeps exactly
// 16 bytes so the NUL padding is part of every comparison.
std::string SlotText(int slot, int channel, const char* kind) {
  char text[17] = {};
  std::snprintf(text, sizeof(text), "S%02dC%02d-%s", slot, channel, kind);
  return std::string(text, 16);
}

// Each test gets its own simulator process and a handle opened on its port; TearDown disconnects
// and removes that handle only when it is positive.
class Mirra : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = std::make_unique<SimProcess>("Mirra");
    h = plugin.Open(sim->Port());
    // A fatal failure here ends SetUp, and gtest then skips the test body.
    ASSERT_GE(h, DEV_HANDLE_FIRST);
  }
  void TearDown() override {
    if (h > 0) {
      EXPECT_EQ(plugin.Disconnect(h), DEV_OK);
      EXPECT_EQ(plugin.Remove(h), DEV_OK);
    }
  }
  // Puts the modules into the controller and scans them.
  void Scan(const std::string& modules) {
    // The module list is set in the simulator first, then InitSlot reads it; the log is cleared
    // afterwards so each test sees only the requests it causes.
    sim->Command("mx modules " + modules);
    int count = -1;
    // ASSERT inside a void helper returns only from the helper, so the calling test goes on after
    // a failed scan.
    ASSERT_EQ(plugin.InitSlot(h, &count), DEV_OK);
    sim->ClearLog();
  }
  // Fills the buffer before the call so every byte the plug-in does not write stays 0x5A, then
  // returns the plug-in's result code unchanged; kinds 0, 1 and 2 are the NAME, ON and OFF texts.
  int Texts(int kind, int slot, uint16_t first, uint16_t count, std::vector<char>& rows) {
    // Seventeen rows: room for a 16-channel module plus rows the tests check stay untouched.
    rows.assign(17 * DEV_ALIAS_ROW, '\x5A');
    return plugin.GetAliasText(kind, h, slot, first, count, rows.data());
  }
  // A row's text is its first 16 bytes; rows lie DEV_ALIAS_ROW apart and the byte after the text
  // is checked separately.
  std::string Row(const std::vector<char>& rows, int row) { return std::string(&rows[row * DEV_ALIAS_ROW], 16); }

  Plugin plugin{"Mirra"};
  std::unique_ptr<SimProcess> sim;
  // -1 until SetUp opens a handle.
  int h = -1;
};

}  // namespace

// Works on the plug-in's own tables only: no simulator or handle is involved.
TEST(MirraTables, IdentityChannelTypesAndTagBlocks) {
  Plugin plugin("Mirra");
  int16_t type = 0;
  EXPECT_EQ(plugin.GetModuleType(&type), DEV_OK);
  EXPECT_EQ(static_cast<uint16_t>(type), 0x6535);
  EXPECT_STREQ(plugin.GetModuleName(), "Mirra");
  // Prefilled with 9 so the all-zero result proves each of the six counts was written.
  int counts[6] = {9, 9, 9, 9, 9, 9};
  EXPECT_EQ(plugin.GetChannelNumbers(counts), DEV_OK);
  for (int c : counts) EXPECT_EQ(c, 0);

  // One expected channel-type description; the first type of the AI, TC and RTD ranges (10, 50,
  // 100) reports a disabled mode and later ones do not, and types 4 and 5 repeat 0 and 1 with the
  // disabled mode set.
  struct Row {
    int type;
    const char* channel;
    const char* mode;
    int base;
    int dataType, writable, output, enable, disabled, scaled;
  } rows[] = {
      {0, "DI", "DI", 1000, 0, 0, 0, 1, 0, 0},     {1, "DO", "DO", 2000, 0, 1, 1, 1, 0, 0},
      {2, "DI", "CNT", 3000, 7, 0, 0, 1, 0, 0},    {3, "DO", "PULSE", 4000, 0, 1, 1, 1, 0, 0},
      {4, "DI", "DI", 1000, 0, 0, 0, 1, 1, 0},     {5, "DO", "DO", 2000, 0, 1, 1, 1, 1, 0},
      {10, "AI", "AI", 5000, 4, 0, 0, 1, 1, 1},    {11, "AI", "AI", 5000, 4, 0, 0, 1, 0, 1},
      {29, "AI", "AI", 5000, 4, 0, 0, 1, 0, 1},    {31, "AO", "AO", 6000, 4, 1, 1, 1, 0, 1},
      {49, "AO", "AO", 6000, 4, 1, 1, 1, 0, 1},    {50, "TC", "TC", 7000, 4, 0, 0, 1, 1, 1},
      {51, "TC", "TC", 7000, 4, 0, 0, 1, 0, 1},    {99, "TC", "TC", 7000, 4, 0, 0, 1, 0, 1},
      {100, "RTD", "RTD", 8000, 4, 0, 0, 1, 1, 1}, {149, "RTD", "RTD", 8000, 4, 0, 0, 1, 0, 1},
      {201, "V-Ch", "V-Ch", 5000, 4, 0, 0, 0, 0, 1}, {204, "V-Ch", "V-Ch", 5000, 4, 0, 0, 0, 0, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE("type " + std::to_string(r.type));
    DEV_CHTYPEINFO info{};
    // GetChTypeInfo answers 1 for a known type and 0 for an unknown one, not a DEV_ code.
    ASSERT_EQ(plugin.GetChTypeInfo(&info, static_cast<uint8_t>(r.type)), 1);
    EXPECT_STREQ(info.szChName, r.channel);
    EXPECT_STREQ(info.szModeName, r.mode);
    EXPECT_EQ(info.wTagIDBase, r.base);
    EXPECT_EQ(info.bytDataType, r.dataType);
    EXPECT_EQ(info.bytWritable, r.writable);
    EXPECT_EQ(info.bytOutput, r.output);
    EXPECT_EQ(info.bytHasEnableBit, r.enable);
    EXPECT_EQ(info.bytDisabledMode, r.disabled);
    EXPECT_EQ(info.bytScaled, r.scaled);
    // No listed type reports a float raw value.
    EXPECT_EQ(info.bytFloatRaw, 0);
  }
  // Values just outside the spans the rows mark out (0–5, 10–29, 31–49, 50–99, 100–149, 201–204),
  // plus 255, must have no description.
  for (int type : {6, 9, 30, 150, 200, 205, 255}) {
    DEV_CHTYPEINFO info{};
    EXPECT_EQ(plugin.GetChTypeInfo(&info, static_cast<uint8_t>(type)), 0) << type;
  }
  int n = 0;
  const DEV_SYSTEMTAG* tags = plugin.GetSupportSystemTag(&n);
  // Exactly one system tag is offered.
  ASSERT_EQ(n, 1);
  EXPECT_STREQ(tags[0].szName, "Vender Name");
  char unit[16];
  // Filled with '?' so the check below proves all 16 bytes were zeroed, not just a terminator
  // written.
  std::memset(unit, '?', sizeof(unit));
  EXPECT_EQ(plugin.GetScaleUnitName(12345, 0, unit), DEV_OK);
  EXPECT_EQ(std::string(unit, 16), std::string(16, '\0'));
  char name[60];
  EXPECT_EQ(plugin.GetSlotServerName(12345, name), DEV_FUNCTION_NOT_SUPPORT);
}

TEST(MirraTables, RawValuesByModuleIdAndChannelType) {
  Plugin plugin("Mirra");
  // Expected values fit a linear span with the fraction cut to three decimals: for 0xB0CC, -10..10
  // over -2048..2047, raw 0 gives -10 + 20 * 2048 / 4095 = 0.00244, cut to 0.002; for 0xC0C9,
  // 0xFC00 is -1024 and gives -4.99878, cut toward zero to -4.998.
  struct Case {
    int key;
    uint32_t raw;
    bool converts;
    double value;
  } cases[] = {
      // Module ids: the range rows of the analog modules, three decimals cut.
      {0xB0C8, 2048, true, 12.001},
      {0xB0C8, 4095, true, 20.0},
      {0xB0CC, 0xF800, true, -10.0},  // bipolar: the low 16 bits are signed
      {0xB0CC, 0, true, 0.002},
      {0xB0CD, 8191, true, 10.0},
      {0xB0C7, 16383, true, 20.0},
      {0xB0D7, 4095, true, 10.0},
      {0xC0C9, 0xFC00, true, -4.998},  // cut toward zero
      {0xC0CB, 0, true, 4.0},
      // Thermocouple and RTD types: signed 16 bits over the type's divisor.
      {95, 0xFFFF, true, -0.001},
      {60, 253, true, 25.3},
      {94, 2550, true, 25.5},
      {96, 1000, true, 2.0},
      {142, 1000, true, 20.0},
      {146, 0xFF9C, true, -1.0},
      {100, 0x12340FA0, true, 400.0},  // only the low 16 bits count
      // Keys without a row.
      {49, 1, false, 0},
      {150, 1, false, 0},
      {201, 1, false, 0},
      {0x80C6, 1, false, 0},
      {0xE0C6, 1, false, 0},
      {0x2FFF, 1, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("key " + std::to_string(c.key) + " raw " + std::to_string(c.raw));
    // 777 is a sentinel: a refused key must leave it as it was.
    double value = 777.0;
    // The last argument is the float flag, 0 in every case here.
    EXPECT_EQ(plugin.Raw2Value(c.key, c.raw, &value, 0), c.converts ? 1 : 0);
    if (c.converts) {
      EXPECT_NEAR(value, c.value, 1e-9);
    } else {
      EXPECT_EQ(value, 777.0) << "left unchanged";
    }
  }
  // The float flag changes nothing.
  double value = 0;
  // With the flag set the same raw 4095 still gives 20.0.
  EXPECT_EQ(plugin.Raw2Value(0xB0C8, 4095, &value, 1), 1);
  EXPECT_EQ(value, 20.0);
}

TEST_F(Mirra, ScanReadsTheModulesAndReportsTheirCount) {
  // The simulator is set up directly, not through Scan, so the scan's own reads stay in the log.
  sim->Command("mx modules 0x80C6 0xA0C8 0xB0C8 0xC0C9 0xF0C7 0xF0C6");
  sim->ClearLog();
  int count = -1;
  ASSERT_EQ(plugin.InitSlot(h, &count), DEV_OK);
  EXPECT_EQ(count, 6);
  // Every scan read is an input-register read; the count comes from 0x6064 and the ids from
  // 0x606C, one register per module, so six modules give a six-register id read.
  struct Read {
    int address, quantity;
  } expected[] = {{0x6002, 1}, {0x6064, 1}, {0x6065, 1}, {0x6068, 1}, {0x606C, 6}, {0x6146, 1}};
  auto log = sim->Log();
  ASSERT_EQ(log.size(), std::size(expected));
  for (size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].function, kFnReadInput);
    EXPECT_EQ(log[i].address, expected[i].address) << i;
    EXPECT_EQ(log[i].quantity, expected[i].quantity) << i;
  }
  // Every slot answers; the one past the count does not.
  std::vector<char> rows;
  // Texts serves as a probe: DEV_OK for slots 1 to 6, out of range for 7 and for 0.
  for (int slot = 1; slot <= 6; ++slot) EXPECT_EQ(Texts(0, slot, 0, 1, rows), DEV_OK) << slot;
  EXPECT_EQ(Texts(0, 7, 0, 1, rows), DEV_SLOT_OUT_OF_RANGE);
  EXPECT_EQ(Texts(0, 0, 0, 1, rows), DEV_SLOT_OUT_OF_RANGE);
  // Only the low 8 bits of the slot argument count.
  EXPECT_EQ(Texts(0, 0x102, 0, 1, rows), DEV_OK);
  EXPECT_EQ(Row(rows, 0), SlotText(2, 0, "NAME"));
}

TEST_F(Mirra, SlotsBeforeAnyScanAreOutOfRange) {
  std::vector<char> rows;
  // Without a scan the plug-in knows no slots, and both calls are refused before anything is sent.
  EXPECT_EQ(Texts(0, 1, 0, 1, rows), DEV_SLOT_OUT_OF_RANGE);
  VARIANT on = Bool(true);
  EXPECT_EQ(plugin.SetSlotTagValue(h, 1, 2000, &on), DEV_SLOT_OUT_OF_RANGE);
  EXPECT_TRUE(sim->Log().empty());
}

TEST_F(Mirra, ScanRefusesAModuleCountOutsideTheSixteenSlots) {
  Scan("0x80C6 0xA0C8");
  // Each count lies outside 1 to 16; it is refused with a reported count of 0 and the log ends at
  // the count read.
  for (int bad : {0, 17, 0xFFFF}) {
    SCOPED_TRACE("count " + std::to_string(bad));
    sim->Command("mx count " + std::to_string(bad));
    sim->ClearLog();
    int count = -1;
    EXPECT_EQ(plugin.InitSlot(h, &count), DEV_SLOT_OUT_OF_RANGE);
    EXPECT_EQ(count, 0);
    // Nothing after the count is read: no id read of 0 or more than 16 registers.
    auto log = sim->Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].address, 0x6064);
    // The modules of the last scan stay.
    std::vector<char> rows;
    EXPECT_EQ(Texts(0, 2, 0, 1, rows), DEV_OK);
    EXPECT_EQ(Row(rows, 0), SlotText(2, 0, "NAME"));
  }
}

TEST_F(Mirra, ACounterOrAnUnknownModuleEndsTheScan) {
  // A module the plug-in cannot take ends the scan at its slot: the count read (4) is still
  // reported, but only slots 1 and 2, before it, are usable and slots 3 and 4 are out of range.
  struct Case {
    const char* modules;
    int result;
  } cases[] = {
      {"0x80C6 0xA0C8 0xE0C6 0x80C6", DEV_FUNCTION_NOT_SUPPORT},
      {"0x80C6 0xA0C8 0x1234 0x80C6", DEV_FUNCTION_NOT_SUPPORT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.modules);
    sim->Command(std::string("mx modules ") + c.modules);
    int count = -1;
    EXPECT_EQ(plugin.InitSlot(h, &count), c.result);
    EXPECT_EQ(count, 4) << "the count is reported as read";
    std::vector<char> rows;
    EXPECT_EQ(Texts(0, 1, 0, 1, rows), DEV_OK);
    EXPECT_EQ(Texts(0, 2, 0, 1, rows), DEV_OK);
    EXPECT_EQ(Texts(0, 3, 0, 1, rows), DEV_SLOT_OUT_OF_RANGE);
    EXPECT_EQ(Texts(0, 4, 0, 1, rows), DEV_SLOT_OUT_OF_RANGE);
  }
}

TEST_F(Mirra, AFailedScanReadKeepsTheOldModules) {
  Scan("0x80C6 0xA0C8");
  sim->Command("mx modules 0xB0C8");
  // The error hits only function 4 at 0x606C, the id read, so the count read before it succeeds;
  // exception 2 comes back as DEV_ILLEGAL_DATA_ADDRESS.
  sim->Command("fault exception 2 fn=4 addr=0x606C");
  int count = -1;
  EXPECT_EQ(plugin.InitSlot(h, &count), DEV_ILLEGAL_DATA_ADDRESS);
  std::vector<char> rows;
  // The earlier scan's modules stay in place, so slot 2 still holds the module whose ON texts
  // exist.
  ASSERT_EQ(Texts(1, 2, 0, 4, rows), DEV_OK) << "slot 2 is still the DO module";
  EXPECT_EQ(Row(rows, 3), SlotText(2, 3, "ON"));
}

TEST_F(Mirra, DigitalTextsLieInTheSlotsWindow) {
  Scan("0xA0C8 0x80C6");
  const char* kinds[] = {"NAME", "ON", "OFF"};
  for (int kind = 0; kind < 3; ++kind) {
    SCOPED_TRACE(kinds[kind]);
    sim->ClearLog();
    std::vector<char> rows;
    // The whole module asked for: the count is cut to its 4 channels.
    ASSERT_EQ(Texts(kind, 2, 0, 16, rows), DEV_OK);
    auto log = sim->Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].function, kFnReadHolding);
    EXPECT_EQ(log[0].address, kTextWindow + 0x200 + 0x20 * kind);
    EXPECT_EQ(log[0].quantity, 32);
    for (int c = 0; c < 4; ++c) {
      EXPECT_EQ(Row(rows, c), SlotText(2, c, kinds[kind])) << c;
      EXPECT_EQ(rows[c * DEV_ALIAS_ROW + 16], '\x5A') << "the 17th byte is the caller's";
    }
    EXPECT_EQ(Row(rows, 4), std::string(16, '\x5A')) << "rows past the module are untouched";
  }
}

TEST_F(Mirra, OneChannelsTextLandsInItsOwnRow) {
  // Slot 1 holds an 8-channel module, so each kind spans 8 * 8 = 64 registers: the OFF text of
  // channel 5 is read alone at 0x3000 + 128 + 40 = 0x30A8 and lands only in row 5.
  Scan("0x80CE");
  std::vector<char> rows;
  ASSERT_EQ(Texts(2, 1, 5, 1, rows), DEV_OK);
  auto log = sim->Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].address, kTextWindow + 8 * 8 * 2 + 8 * 5);
  EXPECT_EQ(log[0].quantity, 8);
  for (int row = 0; row < 8; ++row) {
    EXPECT_EQ(Row(rows, row), row == 5 ? SlotText(1, 5, "OFF") : std::string(16, '\x5A')) << row;
  }
}

TEST_F(Mirra, SixteenChannelTextsAreReadWithinTheRegisterLimit) {
  // Sixteen texts need 16 * 8 = 128 registers, more than one read may ask for, so they come in
  // back-to-back reads of whole texts.
  Scan("0x80C6 0xA0CF");
  std::vector<char> rows;
  ASSERT_EQ(Texts(0, 2, 0, 16, rows), DEV_OK);
  auto log = sim->Log();
  ASSERT_GE(log.size(), 2u);
  int registers = 0;
  int next = kTextWindow + 0x200;
  for (const auto& r : log) {
    // 125 registers is the largest single read the client sends.
    EXPECT_LE(r.quantity, 125);
    EXPECT_EQ(r.quantity % 8, 0) << "whole texts per read";
    // next tracks where the previous read ended, so any gap or overlap fails.
    EXPECT_EQ(r.address, next);
    next += r.quantity;
    registers += r.quantity;
  }
  EXPECT_EQ(registers, 128);
  for (int c = 0; c < 16; ++c) EXPECT_EQ(Row(rows, c), SlotText(2, c, "NAME")) << c;
}

TEST_F(Mirra, TextRequestsOutsideTheModuleAreRefusedWithoutReads) {
  // Slot 1 holds an analog module and slot 2 a 4-channel DI module; every refusal below is decided
  // from the scanned modules, as the empty log shows.
  Scan("0xB0C8 0x80C6");
  std::vector<char> rows;
  struct Case {
    int kind, slot, first, count, result;
  } cases[] = {
      {1, 1, 0, 4, DEV_FUNCTION_NOT_SUPPORT},  // analog modules have no on-texts
      {2, 1, 0, 4, DEV_FUNCTION_NOT_SUPPORT},  // nor off-texts
      {0, 2, 0, 0, DEV_CHANNEL_OUT_OF_RANGE},  // no channel asked for
      {0, 2, 4, 1, DEV_CHANNEL_OUT_OF_RANGE},  // first channel past the module
      {0, 2, 0xFFFF, 2, DEV_CHANNEL_OUT_OF_RANGE},
      {0, 3, 0, 1, DEV_SLOT_OUT_OF_RANGE},
  };
  for (const Case& c : cases) {
    // For the 0xFFFF case, first + count would wrap to 1 in 16 bits, yet the request is still
    // refused.
    EXPECT_EQ(Texts(c.kind, c.slot, static_cast<uint16_t>(c.first), static_cast<uint16_t>(c.count), rows), c.result)
        << "kind " << c.kind << " slot " << c.slot << " first " << c.first;
  }
  EXPECT_TRUE(sim->Log().empty());
  // An analog module's names are read from its window.
  ASSERT_EQ(Texts(0, 1, 0, 16, rows), DEV_OK);
  EXPECT_EQ(Row(rows, 3), SlotText(1, 3, "NAME"));
  // h + 1 was never opened, so the handle check fails first.
  EXPECT_EQ(plugin.GetAliasText(0, h + 1, 1, 0, 1, rows.data()), DEV_HANDLE_ERROR);
}

TEST_F(Mirra, WritesGoToTheModulesPlaceInBothAddressingModes) {
  // In mode 1 outputs are numbered across output modules only: DO-A in slot 1 has coils 0–1, so
  // slot 3 channel 1 is coil 3, and the 2-channel AO in slot 4 has registers 0–1, so slot 5
  // channel 0 is register 2; in mode 0 each slot starts at 0x200 * (slot - 1), giving 0x401 and
  // 0x800.
  struct Case {
    int mode;
    int coil;      // DO-C (slot 3), channel 1
    int register_;  // AO-F (slot 5), channel 0
  } cases[] = {{1, 3, 2}, {0, 0x401, 0x800}};
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    // The mode is part of the simulated module list, so each case scans again.
    Scan("0xA0C6 0x80C6 0xA0C8 0xC0C6 0xC0CB mode=" + std::to_string(c.mode));
    VARIANT on = Bool(true);
    // Tag 2001 is channel 1 of the DO block, 6000 channel 0 of the AO block.
    ASSERT_EQ(plugin.SetSlotTagValue(h, 3, 2001, &on), DEV_OK);
    VARIANT ao = Double(20.0);
    ASSERT_EQ(plugin.SetSlotTagValue(h, 5, 6000, &ao), DEV_OK);
    auto log = sim->Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].function, kFnWriteCoils);
    EXPECT_EQ(log[0].address, c.coil);
    EXPECT_EQ(log[0].quantity, 1);
    // One coil set on travels as a single data byte of 1.
    EXPECT_EQ(log[0].data, std::vector<uint8_t>{1});
    EXPECT_EQ(log[1].function, kFnWriteRegs);
    EXPECT_EQ(log[1].address, c.register_);
    EXPECT_EQ(log[1].quantity, 1);
    // 20.0 is the top of slot 5's span and is stored as 4095.
    EXPECT_EQ(sim->Words("get holding " + std::to_string(c.register_) + " 1")[0], "4095");
    VARIANT off = Bool(false);
    ASSERT_EQ(plugin.SetSlotTagValue(h, 3, 2001, &off), DEV_OK);
    EXPECT_EQ(sim->Words("get coils " + std::to_string(c.coil) + " 1")[0], "0");
  }
}

TEST_F(Mirra, AModuleWithoutAPackedPlaceAsksForItsOffsetOnce) {
  // Slot 3's 0xA0D9 has no place in the packed numbering, so the first write reads its coil offset
  // from holding register 0x2047 (0x40 here); channels 5 and 6 then go to 0x45 and 0x46 with one
  // read for both writes.
  Scan("0xA0C6 0x80C6 0xA0D9 mode=1");
  sim->Command("set holding 0x2047 0x40");
  VARIANT on = Bool(true);
  ASSERT_EQ(plugin.SetSlotTagValue(h, 3, 2005, &on), DEV_OK);
  ASSERT_EQ(plugin.SetSlotTagValue(h, 3, 2006, &on), DEV_OK);
  auto log = sim->Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].function, kFnReadHolding);
  EXPECT_EQ(log[0].address, 0x2047);
  EXPECT_EQ(log[1].function, kFnWriteCoils);
  EXPECT_EQ(log[1].address, 0x45);
  EXPECT_EQ(log[2].address, 0x46);
  // A new scan forgets what was learnt.
  int count = 0;
  // After InitSlot the offset is unknown again, so the next write costs a read plus a write.
  ASSERT_EQ(plugin.InitSlot(h, &count), DEV_OK);
  sim->ClearLog();
  ASSERT_EQ(plugin.SetSlotTagValue(h, 3, 2000, &on), DEV_OK);
  EXPECT_EQ(sim->Log().size(), 2u);
}

TEST_F(Mirra, AnalogOutputsScaleTheirValues) {
  Scan("0xC0C6 0xC0C7 0xC0C9");
  // Words fit each module's span with the fraction cut: slot 1 (0..20 over 0..4095) turns 10.0
  // into 2047.5, sent as 2047; slot 2 (4..20) turns 12.0 into 2047; slot 3 (-10..10) turns -5.0
  // into -1024, sent as 0xFC00.
  struct Case {
    int slot;
    double value;
    int result;
    // Cases with -1 expect a refusal before any request: 10.5, -10.01 and 3.9 lie outside their
    // spans, and NaN is refused as well.
    int word;  // -1: nothing written
  } cases[] = {
      {3, -5.0, DEV_OK, 0xFC00}, {3, 10.0, DEV_OK, 2047},  {3, 0.0, DEV_OK, 0},
      {2, 12.0, DEV_OK, 2047},   {2, 4.0, DEV_OK, 0},      {1, 20.0, DEV_OK, 4095},
      {1, 10.0, DEV_OK, 2047},   {3, 10.5, DEV_OUTPUT_VALUE_OUT_OF_RANGE, -1},
      {3, -10.01, DEV_OUTPUT_VALUE_OUT_OF_RANGE, -1},   {2, 3.9, DEV_OUTPUT_VALUE_OUT_OF_RANGE, -1},
      {1, NAN, DEV_OUTPUT_VALUE_OUT_OF_RANGE, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("slot " + std::to_string(c.slot) + " value " + std::to_string(c.value));
    sim->ClearLog();
    VARIANT v = Double(c.value);
    EXPECT_EQ(plugin.SetSlotTagValue(h, c.slot, 6001, &v), c.result);
    auto log = sim->Log();
    if (c.word < 0) {
      EXPECT_TRUE(log.empty());
      continue;
    }
    ASSERT_EQ(log.size(), 1u);
    // Tag 6001 is channel 1, so in mode 0 the register is the slot's 0x200 block plus 1.
    EXPECT_EQ(log[0].address, 0x200 * (c.slot - 1) + 1);
    // The word goes out high byte first.
    EXPECT_EQ(log[0].data, (std::vector<uint8_t>{static_cast<uint8_t>(c.word >> 8), static_cast<uint8_t>(c.word)}));
  }
}

TEST_F(Mirra, OutputValuesConvertByTheirTypeOrAreRefused) {
  Scan("0xA0C6 0xC0C6");
  // Clears the log first so each write's requests are checked alone.
  auto write = [&](int slot, uint16_t tag, VARIANT& v) {
    sim->ClearLog();
    return plugin.SetSlotTagValue(h, slot, tag, &v);
  };
  VARIANT f;
  VariantInit(&f);
  f.vt = VT_R4;
  f.fltVal = 10.0f;
  // Slot 2 spans 0..20: a VT_R4 10.0 gives 2047, a VT_I2 5 gives 5 * 4095 / 20 = 1023.75, sent as
  // 1023, and the text "20" is parsed to 4095.
  EXPECT_EQ(write(2, 6000, f), DEV_OK);
  EXPECT_EQ(sim->Words("get holding 0x200 1")[0], "2047") << "a float is read as a float";
  VARIANT i;
  VariantInit(&i);
  i.vt = VT_I2;
  i.iVal = 5;
  EXPECT_EQ(write(2, 6000, i), DEV_OK);
  EXPECT_EQ(sim->Words("get holding 0x200 1")[0], "1023");
  VARIANT text;
  VariantInit(&text);
  VariantSetString(&text, "20");
  EXPECT_EQ(write(2, 6001, text), DEV_OK);
  EXPECT_EQ(sim->Words("get holding 0x201 1")[0], "4095");
  VariantSetString(&text, "high");
  // Text that is not a number, and an empty variant for either an AO or a DO tag, are refused with
  // DEV_ILLEGAL_DATA_VALUE before anything is sent.
  EXPECT_EQ(write(2, 6000, text), DEV_ILLEGAL_DATA_VALUE);
  EXPECT_TRUE(sim->Log().empty());
  // VariantClear releases the string the variant holds.
  VariantClear(&text);
  VARIANT empty;
  VariantInit(&empty);
  EXPECT_EQ(write(2, 6000, empty), DEV_ILLEGAL_DATA_VALUE);
  EXPECT_EQ(write(1, 2000, empty), DEV_ILLEGAL_DATA_VALUE);
  EXPECT_TRUE(sim->Log().empty());
}

TEST_F(Mirra, WritesOutsideAnOutputModuleAreRefused) {
  Scan("0xA0C6 0xC0C6 0x80C6");
  // Slot 1 is a 2-channel DO, slot 2 a 2-channel AO and slot 3 a DI module; a tag inside a
  // matching block but past the module's channels gives DEV_CHANNEL_OUT_OF_RANGE, while a block
  // the module cannot take, or 2999 past the DO block, gives DEV_FUNCTION_NOT_SUPPORT.
  struct Case {
    int slot;
    uint16_t tag;
    int result;
  } cases[] = {
      {1, 2002, DEV_CHANNEL_OUT_OF_RANGE},  // DO-A has 2 channels
      {1, 2998, DEV_CHANNEL_OUT_OF_RANGE},
      {2, 6002, DEV_CHANNEL_OUT_OF_RANGE},
      {1, 6000, DEV_FUNCTION_NOT_SUPPORT},  // AO write to a DO module
      {2, 2000, DEV_FUNCTION_NOT_SUPPORT},  // DO write to an AO module
      {3, 2000, DEV_FUNCTION_NOT_SUPPORT},  // DI module
      {1, 1000, DEV_FUNCTION_NOT_SUPPORT},  // input blocks have no set function
      {2, 5000, DEV_FUNCTION_NOT_SUPPORT},
      {1, 7000, DEV_FUNCTION_NOT_SUPPORT},
      {1, 2999, DEV_FUNCTION_NOT_SUPPORT},  // past the DO block
      {0, 2000, DEV_SLOT_OUT_OF_RANGE},
      {4, 2000, DEV_SLOT_OUT_OF_RANGE},
  };
  for (const Case& c : cases) {
    // Tags from 6000 up get a double and others a bool, so only the slot and tag decide each
    // refusal.
    VARIANT v = c.tag >= 6000 ? Double(1.0) : Bool(true);
    EXPECT_EQ(plugin.SetSlotTagValue(h, c.slot, c.tag, &v), c.result) << "slot " << c.slot << " tag " << c.tag;
  }
  VARIANT v = Bool(true);
  EXPECT_EQ(plugin.SetSlotTagValue(h + 1, 1, 2000, &v), DEV_HANDLE_ERROR);
  // GetTagValue is refused for every probed tag, and none of the refusals reach the simulator.
  for (uint16_t tag : {1, 1000, 2000, 6000}) EXPECT_EQ(plugin.GetTagValue(h, tag, &v), DEV_FUNCTION_NOT_SUPPORT);
  EXPECT_TRUE(sim->Log().empty());
}

TEST_F(Mirra, HeadUnitRegisters) {
  // Six clock values are read back in the same order, the first 11 and the last 2030.
  sim->Command("clock 11 22 13 4 5 2030");
  sim->Command("timezone 41");
  sim->ClearLog();
  uint16_t clock[6] = {};
  ASSERT_EQ(plugin.GetSystemTime(h, clock), DEV_OK);
  EXPECT_EQ(clock[0], 11);
  EXPECT_EQ(clock[5], 2030);
  int16_t zone = 0;
  ASSERT_EQ(plugin.GetTimeZoneIndex(h, &zone), DEV_OK);
  EXPECT_EQ(zone, 41);
  int16_t unit = 0;
  ASSERT_EQ(plugin.GetHeartbeatTimeUnit(h, &unit), DEV_OK);
  // The heartbeat unit is 1 without any request, as the log below confirms.
  EXPECT_EQ(unit, 1);
  EXPECT_EQ(plugin.GetHeartbeatTimeUnit(h + 1, &unit), DEV_HANDLE_ERROR);
  char name[60];
  ASSERT_EQ(plugin.GetServerName(h, name), DEV_OK);
  EXPECT_STREQ(name, "SIM-Mirra");
  // After this stored text, its 10 bytes with the trailing NUL, the 60-byte name buffer comes back
  // all zeros.
  sim->Command("servername " + SimProcess::Hex(std::string("DAC-Blank\0", 10)));
  ASSERT_EQ(plugin.GetServerName(h, name), DEV_OK);
  EXPECT_EQ(std::string(name, 60), std::string(60, '\0'));
  // SetCreateTagOK writes one register at 0 with function 6, after which the simulator reports
  // create_tag_ok as 1.
  ASSERT_EQ(plugin.SetCreateTagOK(h), DEV_OK);
  EXPECT_EQ(sim->Command("role create_tag_ok"), "1");
  struct Access {
    int function, address, quantity;
  } expected[] = {{kFnReadHolding, 0x0013, 6}, {kFnReadHolding, 0x6019, 1}, {kFnReadHolding, 0x602B, 30},
                  {kFnReadHolding, 0x602B, 30}, {kFnWriteReg, 0x0000, 1}};
  auto log = sim->Log();
  ASSERT_EQ(log.size(), std::size(expected)) << "the heartbeat unit reads nothing";
  for (size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].function, expected[i].function) << i;
    EXPECT_EQ(log[i].address, expected[i].address) << i;
    EXPECT_EQ(log[i].quantity, expected[i].quantity) << i;
  }
}
