// DorvaE: 8 analog inputs with unit texts; values arrive as IEEE singles.

#include "ChannelTypes.h"
#include "ModelDescriptor.h"
#include "OldGeneration.h"
#include "RawConvert.h"
#include "TagFunctions.h"

namespace corvel::plugin {
namespace {

// Type 10 and the range 11 to 29 are analog inputs, both under function number 5000; they differ
// only in their flag strings.
constexpr DEV_CHTYPEINFO kChTypes[] = {
    ChType(10, 10, "AI", "AI", 5000, "4/0/0/1/1/0/1"),
    ChType(11, 29, "AI", "AI", 5000, "4/0/0/1/0/1/1"),
};

// One AI function covers all 8 channels, with no setter.
constexpr TAGFUNC kSystemFunctions[] = {
    {"AI", 5000, 8, nullptr, nullptr},
};

// Unit texts for 8 channels × step 8 start at 0x1068 and end at 0x10A8, where the name texts
// begin. Only one text base is set; the other two are 0.
constexpr ModelDescriptor kModel = {
    .moduleName = "DorvaE",
    .productId = 0xD539,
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
    .texts = {.layout = TextLayout::kGroups, .step = 8, .inputs = {{8, 0x10A8, 0, 0}}, .outputs = {}},
    .units = {.step = 8, .enableBase = 0x1000, .textBase = 0x1068},
    .chTypes = kChTypes,
    .systemFunctions = kSystemFunctions,
    .raw2Value = Raw2ValueFloat,
    .traceName = nullptr,
};
// Compilation stops if the 8-channel input group fails TextGroupsMatchCounts.
static_assert(kModel.TextGroupsMatchCounts());

}  // namespace

const ModelDescriptor& ThisModel() { return kModel; }

}  // namespace corvel::plugin
