// DorvaH: 6 resistance-thermometer inputs.

#include "ChannelTypes.h"
#include "ModelDescriptor.h"
#include "OldGeneration.h"
#include "RawConvert.h"
#include "TagFunctions.h"

namespace corvel::plugin {
namespace {

// Type 100 and the range 101 to 149 are resistance-thermometer types under function number 8000.
constexpr DEV_CHTYPEINFO kChTypes[] = {
    ChType(100, 100, "RTD", "RTD", 8000, "4/0/0/1/1/0/1"),
    ChType(101, 149, "RTD", "RTD", 8000, "4/0/0/1/0/1/1"),
};

// One RTD function covers the 6 inputs, with no setter.
constexpr TAGFUNC kSystemFunctions[] = {
    {"RTD", 8000, 6, nullptr, nullptr},
};

// Only the name base 0x163C is set; the other two text bases are 0, and no unit texts are given.
constexpr ModelDescriptor kModel = {
    .moduleName = "DorvaH",
    .productId = 0xD53C,
    .channelNumbers = {6, 0, 0, 0, 0, 0},
    .generation = Generation::kOld,
    .serverNameAddress = kOldServerNameAddress,
    .firmwareServerName = nullptr,
    .clockAddress = 0,
    .timeZoneAddress = kNoRegister,
    .createTagOkAddress = kOldCreateTagOkAddress,
    .heartTimeUnitAddress = kOldHeartTimeUnitAddress,
    .doCoilBase = 0,
    .pulseCoilBase = 0,
    .texts = {.layout = TextLayout::kGroups, .step = 8, .inputs = {{6, 0x163C, 0, 0}}, .outputs = {}},
    .units = {},
    .chTypes = kChTypes,
    .systemFunctions = kSystemFunctions,
    .raw2Value = Raw2ValueFloat,
    .traceName = nullptr,
};
// Compilation stops if the 6-channel group fails TextGroupsMatchCounts.
static_assert(kModel.TextGroupsMatchCounts());

}  // namespace

// Static storage keeps the returned reference valid.
const ModelDescriptor& ThisModel() { return kModel; }

}  // namespace corvel::plugin
