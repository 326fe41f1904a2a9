// Every model against a simulated device of its own: channel texts, clock,
// time zone, heartbeat unit, server name, unit texts, output writes and the
// raw Modbus functions, checked against what the device holds and sees.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ModelTable.h"
#include "Plugin.h"
#include "SimProcess.h"

using namespace corvel_test;

namespace {

const char* const kKinds[] = {"name", "on", "off"};

// Keeps exactly 16 bytes, embedded zeros included, so padding is compared too; the 17th byte of a
// row is checked separately.
std::string Text16(const char* row) { return std::string(row, 16); }
// Cuts to size and pads with NUL, e.g. Padded("Boiler house 7", 60) gives the 14 characters
// followed by 46 zeros.
std::string Padded(const std::string& text, size_t size) {
  std::string s = text.substr(0, size);
  s.resize(size, '\0');
  return s;
}
// Hex fields from the simulator's word lists become raw bytes, so zero bytes inside a text survive
// into the comparison.
std::string FromHex(const std::string& hex) {
  auto bytes = SimProcess::Unhex(hex);
  return std::string(bytes.begin(), bytes.end());
}

// True is stored as -1 (all bits set), the VARIANT boolean convention; false is 0.
VARIANT Bool(bool on) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BOOL;
  v.boolVal = on ? -1 : 0;
  return v;
}
// A numeric VARIANT; the output writes use Short(0) for "off", so both the boolean and the numeric
// reading of a set value get exercised.
VARIANT Short(int16_t value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I2;
  v.iVal = value;
  return v;
}

// Runs once per entry of kModels; each test gets a fresh simulator for that model and a plug-in
// connected to it.
class ModelDevice : public ::testing::TestWithParam<ModelCase> {
 protected:
  // Open performs Init, Create and Connect; clearing the log afterwards means each test sees only
  // its own requests.
  void SetUp() override {
    sim = std::make_unique<SimProcess>(GetParam().name);
    h = plugin.Open(sim->Port());
    // A fatal failure here skips the test body, and h stays below the first handle.
    ASSERT_GE(h, DEV_HANDLE_FIRST);
    sim->ClearLog();
  }
  // Only a positive handle from Open is disconnected and removed; a failed Open leaves -1 and
  // skips both calls.
  void TearDown() override {
    if (h > 0) {
      EXPECT_EQ(plugin.Disconnect(h), DEV_OK);
      EXPECT_EQ(plugin.Remove(h), DEV_OK);
    }
  }
  // Old-generation models add 100 to every function code, so Fn(3) is 103 on DorvaC and 3 on
  // JoltaA.
  int Fn(int standard) const { return standard + GetParam().FunctionOffset(); }

  // Members initialise before SetUp, so the plug-in is already loaded (or has thrown) when the
  // simulator starts.
  Plugin plugin{GetParam().name};
  std::unique_ptr<SimProcess> sim;
  int h = -1;
};

}  // namespace

// For inputs (side 0) and outputs (side 1), and for each of the three kinds, reads every channel
// at once, compares each row with what the simulator holds, and then checks the requests that were
// sent.
TEST_P(ModelDevice, ChannelTextsAreTheDevicesTexts) {
  const ModelCase& m = GetParam();
  for (int side = 0; side < 2; ++side) {
    const int channels = side == 0 ? m.Inputs() : m.Outputs();
    // Outputs are numbered after the inputs, so DorvaC, with 16 inputs, starts its outputs at
    // channel 16.
    const uint16_t first = side == 0 ? 0 : static_cast<uint16_t>(m.Inputs());
    for (int kind = 0; kind < 3; ++kind) {
      SCOPED_TRACE(std::string(side == 0 ? "inputs " : "outputs ") + kKinds[kind]);
      // The first word is the read mode ("unsupported", "block" or per-channel), followed by one
      // entry per channel: "-" for no text or "address:hex".
      std::vector<std::string> device = sim->Words(std::string("texts ") + (side == 0 ? "I " : "O ") + kKinds[kind]);
      // One row more than asked for, all set to 0x5A, so a write past the last row or into a row's
      // 17th byte shows as a changed filler byte.
      std::vector<char> rows(static_cast<size_t>(channels + 1) * DEV_ALIAS_ROW, '\x5A');
      const std::vector<char> untouched = rows;
      sim->ClearLog();
      int rc = plugin.GetAliasText(kind, h, side, first, static_cast<uint16_t>(channels), rows.data());
      // A side with no channels, such as DorvaA's outputs, is refused as out of range instead of
      // being answered empty.
      if (channels == 0) {
        EXPECT_EQ(rc, DEV_CHANNEL_OUT_OF_RANGE);
        continue;
      }
      // An unsupported kind must leave the buffer untouched and send nothing.
      if (device[0] == "unsupported") {
        EXPECT_EQ(rc, DEV_FUNCTION_NOT_SUPPORT);
        EXPECT_EQ(rows, untouched);
        EXPECT_TRUE(sim->Log().empty());
        continue;
      }
      ASSERT_EQ(rc, DEV_OK);
      // The mode word plus one entry per channel.
      ASSERT_EQ(device.size(), static_cast<size_t>(channels) + 1);
      std::vector<int> textAddresses;
      for (int c = 0; c < channels; ++c) {
        const std::string& entry = device[c + 1];
        const char* row = &rows[static_cast<size_t>(c) * DEV_ALIAS_ROW];
        if (entry == "-") {
          EXPECT_EQ(Text16(row), std::string(16, '\0')) << "channel " << c << " has no text";
        } else {
          // The part before the colon is the text's register address, and the part after it is its
          // hex content.
          auto colon = entry.find(':');
          textAddresses.push_back(std::stoi(entry.substr(0, colon)));
          EXPECT_EQ(Text16(row), FromHex(entry.substr(colon + 1))) << "channel " << c;
        }
        EXPECT_EQ(row[16], '\x5A') << "the 17th byte of a row is the caller's";
      }
      EXPECT_EQ(rows.back(), '\x5A');
      auto log = sim->Log();
      // A block read fetches all texts in one request of 8 registers (16 bytes) per channel, e.g.
      // 128 registers for 16 channels, starting at the first text's address. Otherwise there is
      // one 8-register read per channel that has a text, in channel order, and none for "-"
      // channels.
      if (device[0] == "block") {
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].address, textAddresses.front());
        EXPECT_EQ(log[0].quantity, 8 * channels);
      } else {
        ASSERT_EQ(log.size(), textAddresses.size());
        for (size_t i = 0; i < log.size(); ++i) {
          EXPECT_EQ(log[i].address, textAddresses[i]);
          EXPECT_EQ(log[i].quantity, 8);
        }
      }
      // Every text read, in either mode, is a holding-register read.
      for (const auto& r : log) EXPECT_EQ(r.function, Fn(3));
    }
  }
}

// Asks for the middle channel only (8 of 16, say). Its text must land in buffer row c, since rows
// are indexed by the channel's place on its side and not from the buffer start, and every other
// row must keep its filler.
TEST_P(ModelDevice, OneChannelsTextLandsInItsOwnRow) {
  const ModelCase& m = GetParam();
  for (int side = 0; side < 2; ++side) {
    const int channels = side == 0 ? m.Inputs() : m.Outputs();
    if (channels == 0) continue;
    const int c = channels / 2;
    std::vector<std::string> device = sim->Words(side == 0 ? "texts I name" : "texts O name");
    std::vector<char> rows(static_cast<size_t>(channels) * DEV_ALIAS_ROW, '\x5A');
    // Output numbering again starts after the inputs, so the output at place c is Inputs() + c.
    const uint16_t first = static_cast<uint16_t>(side == 0 ? c : m.Inputs() + c);
    ASSERT_EQ(plugin.GetAliasText(0, h, side, first, 1, rows.data()), DEV_OK);
    for (int row = 0; row < channels; ++row) {
      const char* text = &rows[static_cast<size_t>(row) * DEV_ALIAS_ROW];
      if (row == c) {
        const std::string& entry = device[c + 1];
        std::string expected = entry == "-" ? std::string(16, '\0') : FromHex(entry.substr(entry.find(':') + 1));
        EXPECT_EQ(Text16(text), expected);
      } else {
        EXPECT_EQ(Text16(text), std::string(16, '\x5A')) << "row " << row << " was not asked for";
      }
    }
  }
}

// Each range is refused before any request goes out. The 0xFFFF/2 case would wrap to channel 1 in
// 16-bit arithmetic and must still count as past the end.
TEST_P(ModelDevice, ChannelRangesOutsideTheModelAreRefusedWithoutRequests) {
  const ModelCase& m = GetParam();
  // 64 rows exceed the largest input count plus one (37 + 1 on DorvaL), so the buffer never limits
  // a case.
  std::vector<char> rows(64 * DEV_ALIAS_ROW);
  const int ni = m.Inputs(), no = m.Outputs();
  struct Case {
    int side;
    int first;
    int count;
  } cases[] = {
      {0, ni, 1},       // one past the inputs
      {0, 0, ni + 1},   // all inputs and one more
      {1, ni + no, 1},  // one past the outputs
      {1, ni - 1, 1},   // outputs are numbered after the inputs
      {1, 0xFFFF, 2},   // wraps around in 16 bits
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        plugin.GetAliasText(0, h, c.side, static_cast<uint16_t>(c.first), static_cast<uint16_t>(c.count), rows.data()),
        DEV_CHANNEL_OUT_OF_RANGE)
        << "side " << c.side << " first " << c.first << " count " << c.count;
  }
  EXPECT_TRUE(sim->Log().empty());
}

// Each Command sets a register in the simulator and answers "none" when the model lacks it. The
// plug-in must then report a fixed value without asking: zeros for the clock, 0 for the zone and 1
// for the heartbeat unit.
TEST_P(ModelDevice, ClockTimeZoneAndHeartbeatUnit) {
  // The clock first: on some models its block covers the time-zone register.
  const bool hasClock = sim->Command("clock 11 22 13 4 5 2030") != "none";
  const bool hasZone = sim->Command("timezone 41") != "none";
  const bool hasHeartUnit = sim->Command("heartunit 3") != "none";
  // Only new-generation models have the time-zone register.
  EXPECT_EQ(hasZone, !GetParam().oldGeneration);

  // Filled with 9s so that any word the plug-in fails to write is visible.
  uint16_t clock[6] = {9, 9, 9, 9, 9, 9};
  ASSERT_EQ(plugin.GetSystemTime(h, clock), DEV_OK);
  // The simulator's six clock words as it now holds them, compared word by word as decimal text.
  std::vector<std::string> expected = hasClock ? sim->Words("role clock") : std::vector<std::string>(6, "0");
  for (int i = 0; i < 6; ++i) EXPECT_EQ(std::to_string(clock[i]), expected[i]) << "word " << i;

  int16_t zone = -1;
  ASSERT_EQ(plugin.GetTimeZoneIndex(h, &zone), DEV_OK);
  EXPECT_EQ(zone, hasZone ? 41 : 0);

  int16_t unit = -1;
  ASSERT_EQ(plugin.GetHeartbeatTimeUnit(h, &unit), DEV_OK);
  EXPECT_EQ(unit, hasHeartUnit ? 3 : 1);

  // Only roles the model has are asked of the device.
  EXPECT_EQ(sim->Log().size(), static_cast<size_t>(hasClock + hasZone + hasHeartUnit));
}

// A plain name comes back zero-padded to 60 bytes. "DAC-Blank" followed by a zero is reported as
// all zeros, whatever junk follows it. "DAC-Blank1" is an ordinary name, and 60 bytes with no
// terminator come back whole.
TEST_P(ModelDevice, ServerNameAndTheBlankPlaceholder) {
  struct Case {
    std::string stored;
    std::string reported;
  } cases[] = {
      {"Boiler house 7", Padded("Boiler house 7", 60)},
      {std::string("DAC-Blank\0junk", 14), std::string(60, '\0')},
      {"DAC-Blank1", Padded("DAC-Blank1", 60)},
      {std::string(60, 'N'), std::string(60, 'N')},
  };
  for (const Case& c : cases) {
    sim->Command("servername " + SimProcess::Hex(c.stored));
    char name[60];
    // Filled with '?' so that all 60 bytes must be written by the plug-in.
    std::memset(name, '?', sizeof(name));
    ASSERT_EQ(plugin.GetServerName(h, name), DEV_OK);
    EXPECT_EQ(std::string(name, 60), c.reported);
  }
}

// For DO tags (from 2000) and pulse tags (from 4000), switches the first and last channel on and
// off. Each switch must be one single-coil write at the block's coil base plus the channel.
TEST_P(ModelDevice, OutputWritesSwitchTheModelsCoils) {
  const ModelCase& m = GetParam();
  struct Block {
    uint16_t firstId;
    int count;
    int base;
  } blocks[] = {{2000, m.doCount, m.doBase}, {4000, m.pulseCount, m.pulseBase}};
  for (const Block& b : blocks) {
    // Models without that output block, such as DorvaA, are skipped.
    if (b.count == 0) continue;
    for (int ch : {0, b.count - 1}) {
      for (bool on : {true, false}) {
        SCOPED_TRACE("tag " + std::to_string(b.firstId + ch) + (on ? " on" : " off"));
        sim->ClearLog();
        // On is written as a boolean and off as a number, so both value readings reach the coil
        // write.
        VARIANT value = on ? Bool(true) : Short(0);
        int rc = plugin.SetTagValue(h, static_cast<uint16_t>(b.firstId + ch), &value);
        // A pulse base of -1 (DorvaD) means the write is refused before any request.
        if (b.base < 0) {
          EXPECT_EQ(rc, DEV_FUNCTION_NOT_SUPPORT);
          EXPECT_TRUE(sim->Log().empty());
          continue;
        }
        ASSERT_EQ(rc, DEV_OK);
        auto log = sim->Log();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].function, Fn(5));
        EXPECT_EQ(log[0].address, b.base + ch);
        // For a single-coil write the log's quantity field carries the coil value: 0xFF00 for on,
        // 0 for off.
        EXPECT_EQ(log[0].quantity, on ? 0xFF00 : 0x0000);
      }
    }
    // The tag right after the last channel lies outside the block and is refused.
    VARIANT value = Bool(true);
    EXPECT_EQ(plugin.SetTagValue(h, static_cast<uint16_t>(b.firstId + b.count), &value), DEV_FUNCTION_NOT_SUPPORT)
        << "one past the block";
  }
  // Inputs, the vendor-name tag and every read are not writable or readable here.
  sim->ClearLog();
  // Each id is refused for writing and for reading; the single log check after the loop proves
  // none of them sent a request.
  for (uint16_t id : {1, 1000, 3000, 5000, 7000, 8000, 9000}) {
    VARIANT value = Bool(true);
    EXPECT_EQ(plugin.SetTagValue(h, id, &value), DEV_FUNCTION_NOT_SUPPORT) << id;
    EXPECT_EQ(plugin.GetTagValue(h, id, &value), DEV_FUNCTION_NOT_SUPPORT) << id;
  }
  VARIANT value = Bool(true);
  // Even a writable DO tag cannot be read back through GetTagValue.
  EXPECT_EQ(plugin.GetTagValue(h, 2000, &value), DEV_FUNCTION_NOT_SUPPORT);
  EXPECT_TRUE(sim->Log().empty());
}

// The simulator's "units" list is "none" on models without unit texts; otherwise it has one entry
// per channel, either "-" for a disabled channel or the hex text.
TEST_P(ModelDevice, UnitTextsAreReadOnlyForEnabledChannels) {
  const ModelCase& m = GetParam();
  std::vector<std::string> units = sim->Words("units");
  EXPECT_EQ(units[0] != "none", m.unitTexts);
  // Without unit texts the plug-in answers 16 zeros and DEV_OK at once, without touching the
  // device.
  if (!m.unitTexts) {
    char unit[16];
    EXPECT_EQ(plugin.GetScaleUnitName(h, 0, unit), DEV_OK);
    EXPECT_EQ(std::string(unit, 16), std::string(16, '\0'));
    EXPECT_TRUE(sim->Log().empty());
    return;
  }
  for (size_t ch = 0; ch < units.size(); ++ch) {
    SCOPED_TRACE("channel " + std::to_string(ch));
    sim->ClearLog();
    char unit[16];
    std::memset(unit, '?', sizeof(unit));
    ASSERT_EQ(plugin.GetScaleUnitName(h, static_cast<int>(ch), unit), DEV_OK);
    const bool enabled = units[ch] != "-";
    EXPECT_EQ(std::string(unit, 16), enabled ? FromHex(units[ch]) : std::string(16, '\0'));
    // An enabled channel costs two requests and a disabled one only one, so no text read is made
    // for a channel that is off.
    EXPECT_EQ(sim->Log().size(), enabled ? 2u : 1u);
  }
}

// The register reads 0 before the call and 1 after it. The single request is a single-register
// write, whose logged quantity is the written value 1.
TEST_P(ModelDevice, CreateTagOkWritesOneToItsRegister) {
  EXPECT_EQ(sim->Command("role create_tag_ok"), "0");
  ASSERT_EQ(plugin.SetCreateTagOK(h), DEV_OK);
  EXPECT_EQ(sim->Command("role create_tag_ok"), "1");
  auto log = sim->Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].function, Fn(6));
  EXPECT_EQ(log[0].quantity, 1);
}

// Writes the registers and coils, then reads them back through both register tables and both bit
// tables. The log must show the function each call maps to, in call order.
TEST_P(ModelDevice, RawFunctionsUseTheModelsFunctionCodes) {
  const uint16_t words[3] = {7, 0xBEEF, 9};
  uint16_t back[3] = {};
  const uint8_t bits[1] = {0b101};
  uint8_t bitsBack[1] = {};
  // Registers 500 to 502 get 7, 0xBEEF and 9, then 503 gets 0xBEEF on its own, so reading 501 to
  // 503 gives 0xBEEF, 9, 0xBEEF.
  EXPECT_EQ(plugin.WriteRegs(h, 500, 3, words), DEV_OK);
  EXPECT_EQ(plugin.WriteRegs(h, 503, 1, &words[1]), DEV_OK);
  // The type argument is the standard function code: 3 reads holding registers and 4 reads input
  // registers.
  EXPECT_EQ(plugin.ReadRegs(h, 3, 501, 3, back), DEV_OK);
  EXPECT_EQ(back[0], 0xBEEF);
  EXPECT_EQ(back[1], 9);
  EXPECT_EQ(back[2], 0xBEEF);
  // Input registers are a separate table in the simulator, so the same addresses read 0.
  EXPECT_EQ(plugin.ReadRegs(h, 4, 501, 3, back), DEV_OK);
  EXPECT_EQ(back[0], 0);
  // Bits go least significant first: coils 40 to 42 get 1, 0, 1, and coil 43 then gets the low bit
  // 1. Reading four coils therefore yields 0b1101.
  EXPECT_EQ(plugin.WriteCoils(h, 40, 3, bits), DEV_OK);
  EXPECT_EQ(plugin.WriteCoils(h, 43, 1, bits), DEV_OK);
  EXPECT_EQ(plugin.ReadCoils(h, 1, 40, 4, bitsBack), DEV_OK);
  EXPECT_EQ(bitsBack[0], 0b1101);
  // Discrete inputs (type 2) are separate from coils and read 0.
  EXPECT_EQ(plugin.ReadCoils(h, 2, 40, 4, bitsBack), DEV_OK);
  EXPECT_EQ(bitsBack[0], 0);
  std::vector<int> functions;
  for (const auto& r : sim->Log()) functions.push_back(r.function);
  // A one-item write goes out as a single write (6 or 5) and a longer one as a multiple write (16
  // or 15), each raised by the model's offset.
  EXPECT_EQ(functions, (std::vector<int>{Fn(16), Fn(6), Fn(3), Fn(4), Fn(15), Fn(5), Fn(1), Fn(2)}));
}

// ModelName gives each instance the model's name in place of an index.
INSTANTIATE_TEST_SUITE_P(Models, ModelDevice, ::testing::ValuesIn(kModels), ModelName());

// The set functions check the handle once they have the value, and refuse a
// value that has no boolean or numeric reading before any request.
TEST(OutputSetFunctions, CheckTheValueThenTheHandle) {
  // The DO, pulse and AO tag blocks, on models of both generations.
  struct Case {
    const char* model;
    uint16_t tag;
  } cases[] = {{"DorvaC", 2000}, {"DorvaC", 4000}, {"JoltaD", 6000}, {"DorvaF", 6000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " tag " + std::to_string(c.tag));
    Plugin plugin(c.model);
    SimProcess sim(c.model);
    int h = plugin.Open(sim.Port());
    sim.ClearLog();
    VARIANT value = Short(1);
    // A usable value with a wrong handle fails on the handle.
    EXPECT_EQ(plugin.SetTagValue(h + 1, c.tag, &value), DEV_HANDLE_ERROR);
    VARIANT text;
    VariantInit(&text);
    ASSERT_EQ(VariantSetString(&text, "maybe"), 0);
    // A string is refused as bad data even with a wrong handle, which shows the value is checked
    // first.
    EXPECT_EQ(plugin.SetTagValue(h + 1, c.tag, &text), DEV_ILLEGAL_DATA_VALUE);
    EXPECT_EQ(plugin.SetTagValue(h, c.tag, &text), DEV_ILLEGAL_DATA_VALUE);
    VariantClear(&text);
    VARIANT empty;
    VariantInit(&empty);
    // An empty VARIANT has no boolean or numeric reading either.
    EXPECT_EQ(plugin.SetTagValue(h, c.tag, &empty), DEV_ILLEGAL_DATA_VALUE);
    // None of the refusals reach the device.
    EXPECT_TRUE(sim.Log().empty());
  }
}
