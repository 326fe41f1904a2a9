// Analog output writes of JoltaD and DorvaF: range settings, scaling, the
// refusals, and what reaches the device.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "Plugin.h"
#include "SimProcess.h"

using namespace corvel_test;

namespace {

// Wraps a double in a VT_R8 VARIANT.
VARIANT Double(double value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_R8;
  v.dblVal = value;
  return v;
}

class AnalogOutput : public ::testing::Test {
 protected:
  // The log is cleared after opening so that the connection's own traffic is not counted against a
  // write.
  void Start(const char* model) {
    plugin = std::make_unique<Plugin>(model);
    sim = std::make_unique<SimProcess>(model);
    h = plugin->Open(sim->Port());
    ASSERT_GE(h, DEV_HANDLE_FIRST);
    sim->ClearLog();
  }
  // The VARIANT is taken by value and cleared after the call, so callers need not release string
  // values.
  int Write(uint16_t tag, VARIANT value) {
    int rc = plugin->SetTagValue(h, tag, &value);
    VariantClear(&value);
    return rc;
  }

  std::unique_ptr<Plugin> plugin;
  std::unique_ptr<SimProcess> sim;
  int h = -1;
};

}  // namespace

// Tag 6000 + channel writes output channel. Setting 1 maps 4..20 and setting 0 maps 0..10 onto
// 0..4095, truncated: 12 gives (12 - 4) / 16 * 4095 = 2047.5, so 2047. NaN is refused, and setting
// 2 is refused as an input out of range.
TEST_F(AnalogOutput, JoltaDScalesByTheChannelsRangeSetting) {
  Start("JoltaD");
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    int channel;
    int setting;
    double value;
    int rc;
    int raw;
  } cases[] = {
      {1, 1, 12.0, DEV_OK, 2047},
      {1, 1, 20.0, DEV_OK, 4095},
      {0, 1, 4.0, DEV_OK, 0},
      {0, 0, 10.0, DEV_OK, 4095},
      {0, 0, 5.0, DEV_OK, 2047},
      {0, 0, 0.0, DEV_OK, 0},
      {1, 1, 3.9, DEV_OUTPUT_VALUE_OUT_OF_RANGE, -1},
      {0, 0, -0.1, DEV_OUTPUT_VALUE_OUT_OF_RANGE, -1},
      {0, 0, 10.01, DEV_OUTPUT_VALUE_OUT_OF_RANGE, -1},
      {0, 0, kNaN, DEV_OUTPUT_VALUE_OUT_OF_RANGE, -1},
      {1, 2, 5.0, DEV_INPUT_VALUE_OUT_OF_RANGE, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("channel " + std::to_string(c.channel) + " setting " + std::to_string(c.setting) + " value " +
                 std::to_string(c.value));
    // The simulator's range setting is changed first, and the log is cleared after, so only the
    // write's own requests are checked.
    sim->Command("aorange " + std::to_string(c.channel) + " " + std::to_string(c.setting));
    sim->ClearLog();
    EXPECT_EQ(Write(static_cast<uint16_t>(6000 + c.channel), Double(c.value)), c.rc);
    auto log = sim->Log();
    // Every write first reads holding register 6 + channel for the range setting. A
    // single-register write to the channel follows only when the value is valid.
    ASSERT_EQ(log.size(), c.rc == DEV_OK ? 2u : 1u) << "the setting is read, the output written only when valid";
    EXPECT_EQ(log[0].function, 3);
    EXPECT_EQ(log[0].address, 6 + c.channel);
    if (c.rc != DEV_OK) continue;
    EXPECT_EQ(log[1].function, 6);
    EXPECT_EQ(log[1].address, c.channel);
    EXPECT_EQ(log[1].quantity, c.raw);
  }
  // Channels 0 and 1 exist, so tag 6002 is refused.
  EXPECT_EQ(Write(6002, Double(1.0)), DEV_FUNCTION_NOT_SUPPORT) << "JoltaD has two outputs";
}

// The integer 20 scales to 4095 and the string "12" to 2047. "twelve" is refused before any
// request, so the log holds only two reads and two writes, with the writes at indexes 1 and 3.
TEST_F(AnalogOutput, ValuesOfOtherTypesAreReadAsNumbers) {
  Start("JoltaD");
  sim->Command("aorange 0 1");
  VARIANT integer;
  VariantInit(&integer);
  integer.vt = VT_I4;
  integer.lVal = 20;
  EXPECT_EQ(Write(6000, integer), DEV_OK);
  VARIANT text;
  VariantInit(&text);
  ASSERT_EQ(VariantSetString(&text, "12"), 0);
  EXPECT_EQ(Write(6000, text), DEV_OK);
  VARIANT words;
  VariantInit(&words);
  ASSERT_EQ(VariantSetString(&words, "twelve"), 0);
  EXPECT_EQ(Write(6000, words), DEV_ILLEGAL_DATA_VALUE);
  auto log = sim->Log();
  ASSERT_EQ(log.size(), 4u) << "the unreadable value reached no device";
  EXPECT_EQ(log[1].quantity, 4095);
  EXPECT_EQ(log[3].quantity, 2047);
}

// Each write first reads 0x802B with code 104, then writes two registers with code 116 at 0x0424 +
// 2 * channel. The value is in thousandths, rounded to nearest, as big-endian signed 32 bits:
// -1.2346 gives -1235 = 0xFFFFFB2D, and 0.0005 gives 1. 3e9 does not fit in 32 bits.
TEST_F(AnalogOutput, DorvaFWritesThousandthsAsARegisterPairOnNewerFirmware) {
  Start("DorvaF");
  struct Case {
    int channel;
    double value;
    int rc;
    std::vector<uint8_t> registers;
  } cases[] = {
      {0, -1.2346, DEV_OK, {0xFF, 0xFF, 0xFB, 0x2D}},
      {3, 2.0004, DEV_OK, {0x00, 0x00, 0x07, 0xD0}},
      {1, 0.0005, DEV_OK, {0x00, 0x00, 0x00, 0x01}},
      {1, 3e9, DEV_OUTPUT_VALUE_OUT_OF_RANGE, {}},
      {1, std::numeric_limits<double>::infinity(), DEV_OUTPUT_VALUE_OUT_OF_RANGE, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    sim->ClearLog();
    EXPECT_EQ(Write(static_cast<uint16_t>(6000 + c.channel), Double(c.value)), c.rc);
    auto log = sim->Log();
    ASSERT_EQ(log.size(), c.rc == DEV_OK ? 2u : 1u);
    EXPECT_EQ(log[0].function, 104);
    EXPECT_EQ(log[0].address, 0x802B);
    if (c.rc != DEV_OK) continue;
    EXPECT_EQ(log[1].function, 116);
    EXPECT_EQ(log[1].address, 0x0424 + 2 * c.channel);
    EXPECT_EQ(log[1].data, c.registers);
  }
}

// Firmware 0x01000000 switches to the older path: the firmware read, then a read of the range
// setting at 0x0414 + channel, then a single write at 0x0400 + channel. Here 12 in setting 1 gives
// 2047.
TEST_F(AnalogOutput, DorvaFUsesTheRangeSettingUpToFirmware1) {
  Start("DorvaF");
  sim->Command("firmware 0x01000000");
  sim->Command("aorange 2 1");
  sim->ClearLog();
  EXPECT_EQ(Write(6002, Double(12.0)), DEV_OK);
  auto log = sim->Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1].function, 103);
  EXPECT_EQ(log[1].address, 0x0414 + 2);
  EXPECT_EQ(log[2].function, 106);
  EXPECT_EQ(log[2].address, 0x0400 + 2);
  EXPECT_EQ(log[2].quantity, 2047);
}
