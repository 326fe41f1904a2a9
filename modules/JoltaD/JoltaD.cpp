// JoltaD: 8 analog inputs and 2 analog outputs with unit texts; the outputs
// take a 12-bit value under the channel's range setting.

#include "AnalogOutput.h"
#include "ChannelTypes.h"
#include "ModelDescriptor.h"
#include "ModuleList.h"
#include "RawConvert.h"
#include "TagFunctions.h"
#include "VariantValue.h"

namespace corvel::plugin {
namespace {

// Channel i's range-setting register is 6 + i, so the two outputs use 6 and 7.
constexpr uint16_t kRangeSettingBase = 6;
// Output values go to register 0 + i, so 0 and 1 for the two channels.
constexpr uint16_t kOutputBase = 0;

// Unlike DorvaF, there is a single path with no firmware check. DEV_OK comes back once WithModule
// returns.
int SetAOTag(int hConnection, int, int index, VARIANT* value) {
  double v = VariantToDouble(value);
  WithModule(hConnection, [&](CMODULE& module) {
    WriteAnalogByRangeSetting(module, static_cast<uint16_t>(kRangeSettingBase + index),
                              static_cast<uint16_t>(kOutputBase + index), v);
  });
  return DEV_OK;
}

// AI types 10 and 11 to 29 and AO types 31 to 49, without the AO type 30 that DorvaF lists.
constexpr DEV_CHTYPEINFO kChTypes[] = {
    ChType(10, 10, "AI", "AI", 5000, "4/0/0/1/1/1/0"),
    ChType(11, 29, "AI", "AI", 5000, "4/0/0/1/0/1/0"),
    ChType(31, 49, "AO", "AO", 6000, "4/1/1/1/0/1/0"),
};

constexpr TAGFUNC kSystemFunctions[] = {
    {"AI", 5000, 8, nullptr, nullptr},
    {"AO", 6000, 2, nullptr, SetAOTag},
};

// Block-read texts: AI names sit at 0xB000 and AO names at 0xB080, 0x80 on, which is room for 16
// channels of 8. Unit texts start at 0x00F0 and enables at 0x0088.
constexpr ModelDescriptor kModel = {
    .moduleName = "JoltaD",
    .productId = 0x7538,
    .channelNumbers = {8, 0, 0, 2, 0, 0},
    .generation = Generation::kNew,
    .serverNameAddress = 0x1500,
    .firmwareServerName = nullptr,
    .clockAddress = 0x1007,
    .timeZoneAddress = 0x100D,
    .createTagOkAddress = 0x8414,
    .heartTimeUnitAddress = 0x8421,
    .doCoilBase = 0,
    .pulseCoilBase = 0,
    .texts = {.layout = TextLayout::kBlockRead, .step = 8, .inputs = {{8, 0xB000, 0, 0}}, .outputs = {2, 0xB080, 0, 0}},
    .units = {.step = 8, .enableBase = 0x0088, .textBase = 0x00F0},
    .chTypes = kChTypes,
    .systemFunctions = kSystemFunctions,
    .raw2Value = Raw2ValueStandardRange,
    .traceName = nullptr,
};
// Compilation stops if either group fails TextGroupsMatchCounts.
static_assert(kModel.TextGroupsMatchCounts());

}  // namespace

const ModelDescriptor& ThisModel() { return kModel; }

}  // namespace corvel::plugin
