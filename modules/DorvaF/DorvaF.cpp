// DorvaF: 4 analog outputs with unit texts. Firmware up to 1.0.0.0 takes a
// 12-bit value under the channel's range setting; later firmware takes the
// value in thousandths as a 32-bit register pair.

#include "AnalogOutput.h"
#include "ChannelTypes.h"
#include "DevError.h"
#include "ModelDescriptor.h"
#include "ModuleList.h"
#include "OldGeneration.h"
#include "RawConvert.h"
#include "TagFunctions.h"
#include "VariantValue.h"

namespace corvel::plugin {
namespace {

// Read before each write to choose between the two output paths.
constexpr uint16_t kFirmwareVersionRegister = 0x802B;
// Versions at or below this value take the range-setting path.
constexpr uint32_t kLastRangeSettingFirmware = 0x01000000;
// Channel i's range-setting register is 0x0414 + i, for example 0x0417 for channel 3.
constexpr uint16_t kRangeSettingBase = 0x0414;
constexpr uint16_t kRangeOutputBase = 0x0400;
// Each channel takes two registers here, so channel 3 starts at 0x0424 + 6 = 0x042A.
constexpr uint16_t kThousandthsOutputBase = 0x0424;

// Converts the value first, then reads the firmware version on every write to pick the path, so no
// version is cached between writes. Returns DEV_OK once WithModule returns.
int SetAOTag(int hConnection, int, int index, VARIANT* value) {
  double v = VariantToDouble(value);
  WithModule(hConnection, [&](CMODULE& module) {
    if (module.ReadFirmwareVersion(kFirmwareVersionRegister) <= kLastRangeSettingFirmware) {
      WriteAnalogByRangeSetting(module, static_cast<uint16_t>(kRangeSettingBase + index),
                                static_cast<uint16_t>(kRangeOutputBase + index), v);
      return;
    }
    uint32_t n = static_cast<uint32_t>(ToThousandths(v));
    // High word first: a count of 123456 (0x0001E240) is written as 0x0001, 0xE240.
    const uint16_t words[2] = {static_cast<uint16_t>(n >> 16), static_cast<uint16_t>(n)};
    module.WriteHoldings(static_cast<uint16_t>(kThousandthsOutputBase + 2 * index), 2, words);
  });
  return DEV_OK;
}

constexpr DEV_CHTYPEINFO kChTypes[] = {
    ChType(30, 30, "AO", "AO", 6000, "4/0/1/1/1/0/0"),
    ChType(31, 49, "AO", "AO", 6000, "4/1/1/1/0/1/1"),
};

constexpr TAGFUNC kSystemFunctions[] = {
    {"AO", 6000, 4, nullptr, SetAOTag},
};

// The output count is in the fourth slot. Unit texts start at 0x0520 and name texts at 0x0544.
constexpr ModelDescriptor kModel = {
    .moduleName = "DorvaF",
    .productId = 0xD53A,
    .channelNumbers = {0, 0, 0, 4, 0, 0},
    .generation = Generation::kOld,
    .serverNameAddress = kOldServerNameAddress,
    .firmwareServerName = nullptr,
    .clockAddress = 0,
    .timeZoneAddress = kNoRegister,
    .createTagOkAddress = kOldCreateTagOkAddress,
    .heartTimeUnitAddress = kOldHeartTimeUnitAddress,
    .doCoilBase = 0,
    .pulseCoilBase = 0,
    .texts = {.layout = TextLayout::kGroups, .step = 8, .inputs = {}, .outputs = {4, 0x0544, 0, 0}},
    .units = {.step = 8, .enableBase = 0x0420, .textBase = 0x0520},
    .chTypes = kChTypes,
    .systemFunctions = kSystemFunctions,
    .raw2Value = Raw2ValueFloat,
    .traceName = nullptr,
};
// Compilation stops if the 4-channel output group fails TextGroupsMatchCounts.
static_assert(kModel.TextGroupsMatchCounts());

}  // namespace

const ModelDescriptor& ThisModel() { return kModel; }

}  // namespace corvel::plugin
