// DorvaK: 8 thermocouple inputs.

#include "ChannelTypes.h"
#include "ModelDescriptor.h"
#include "OldGeneration.h"
#include "RawConvert.h"
#include "TagFunctions.h"

namespace corvel::plugin {
namespace {

// Type 50 and the range 51 to 99 are thermocouple types under function number 7000.
constexpr DEV_CHTYPEINFO kChTypes[] = {
    ChType(50, 50, "TC", "TC", 7000, "4/0/0/1/1/0/1"),
    ChType(51, 99, "TC", "TC", 7000, "4/0/0/1/0/1/1"),
};

// One TC function covers the 8 inputs, with no setter.
constexpr TAGFUNC kSystemFunctions[] = {
    {"TC", 7000, 8, nullptr, nullptr},
};

// Only the name base 0x1850 is set; the other two text bases are 0, and no unit texts are given.
constexpr ModelDescriptor kModel = {
    .moduleName = "DorvaK",
    .productId = 0xD53D,
    .channelNumbers = {8, 0, 0, 0, 0, 0},
    .generation = Generation::kOld,
    .serverNameAddress = kOldServerNameAddress,
    .firmwareServerName = nullptr,
    .clockAddress = 0,
    .timeZoneAddress = kNoRegister,
    .createTagOkAddress = kOldCreateTagOkAddress,
    .heartTimeUnitAddress = kOldHeartTimeUnitAddress,
    .doCoilBase = 0,
    .pulseCoilBase = 0,
    .texts = {.layout = TextLayout::kGroups, .step = 8, .inputs = {{8, 0x1850, 0, 0}}, .outputs = {}},
    .units = {},
    .chTypes = kChTypes,
    .systemFunctions = kSystemFunctions,
    .raw2Value = Raw2ValueFloat,
    .traceName = nullptr,
};
// Compilation stops if the 8-channel group fails TextGroupsMatchCounts.
static_assert(kModel.TextGroupsMatchCounts());

}  // namespace

// Static storage keeps the returned reference valid.
const ModelDescriptor& ThisModel() { return kModel; }

}  // namespace corvel::plugin
