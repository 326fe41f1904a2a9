// DorvaB: 16 digital outputs (DO or pulse).

#include "ChannelTypes.h"
#include "ModelDescriptor.h"
#include "OldGeneration.h"
#include "RawConvert.h"
#include "TagFunctions.h"

namespace corvel::plugin {
namespace {

// Channel types for the 16 outputs: DO, pulse and a disabled DO entry.
constexpr DEV_CHTYPEINFO kChTypes[] = {
    kChTypeDO,
    kChTypePULSE,
    kChTypeDODisabled,
};

// Writes to DO and PULSE tags go to SetDOTag and SetPulseTag, and both cover all 16 channels.
constexpr TAGFUNC kSystemFunctions[] = {
    {"DO", 2000, 16, nullptr, SetDOTag},
    {"PULSE", 4000, 16, nullptr, SetPulseTag},
};

// The 16 goes in the fourth count, the output slot. Pulse coils start at 0x1020 while DO coils
// start at 0, and the output text bases lie 0x80 apart (16 × 8).
constexpr ModelDescriptor kModel = {
    .moduleName = "DorvaB",
    .productId = 0xD536,
    .channelNumbers = {0, 0, 0, 16, 0, 0},
    .generation = Generation::kOld,
    .serverNameAddress = kOldServerNameAddress,
    .firmwareServerName = nullptr,
    .clockAddress = 0,
    .timeZoneAddress = kNoRegister,
    .createTagOkAddress = kOldCreateTagOkAddress,
    .heartTimeUnitAddress = kOldHeartTimeUnitAddress,
    .doCoilBase = 0,
    .pulseCoilBase = 0x1020,
    .texts = {.layout = TextLayout::kGroups, .step = 8, .inputs = {}, .outputs = {16, 0x1090, 0x1110, 0x1190}},
    .units = {},
    .chTypes = kChTypes,
    .systemFunctions = kSystemFunctions,
    .raw2Value = Raw2ValuePlain,
    .traceName = nullptr,
};
// Compilation stops if the output group fails TextGroupsMatchCounts.
static_assert(kModel.TextGroupsMatchCounts());

}  // namespace

const ModelDescriptor& ThisModel() { return kModel; }

}  // namespace corvel::plugin
