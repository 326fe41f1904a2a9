// HarmaB: 8 digital inputs and 4 digital outputs; reports DorvaC's product id
// under its own name.

#include "ChannelTypes.h"
#include "ModelDescriptor.h"
#include "OldGeneration.h"
#include "RawConvert.h"
#include "TagFunctions.h"

namespace corvel::plugin {
namespace {

// Counter and pulse functions mirror the 8 DI and 4 DO channels; only DO and PULSE have setters.
constexpr TAGFUNC kSystemFunctions[] = {
    {"DI", 1000, 8, nullptr, nullptr},
    {"DO", 2000, 4, nullptr, SetDOTag},
    {"CNT", 3000, 8, nullptr, nullptr},
    {"PULSE", 4000, 4, nullptr, SetPulseTag},
};

// Unlike the Dorva models, it uses the shared kStandardChTypes list rather than a list of its own.
// The text bases match DorvaD's, with groups 8 and 4 channels wide. Pulse coils start at 16 and DO
// coils at 0.
constexpr ModelDescriptor kModel = {
    .moduleName = "HarmaB",
    .productId = 0xD537,
    .channelNumbers = {8, 0, 0, 4, 0, 0},
    .generation = Generation::kOld,
    .serverNameAddress = kOldServerNameAddress,
    .firmwareServerName = nullptr,
    .clockAddress = 0,
    .timeZoneAddress = kNoRegister,
    .createTagOkAddress = kOldCreateTagOkAddress,
    .heartTimeUnitAddress = kOldHeartTimeUnitAddress,
    .doCoilBase = 0,
    .pulseCoilBase = 16,
    .texts = {.layout = TextLayout::kGroups,
              .step = 8,
              .inputs = {{8, 0x2060, 0x20E0, 0x2160}},
              .outputs = {4, 0x1090, 0x1110, 0x1190}},
    .units = {},
    .chTypes = kStandardChTypes,
    .systemFunctions = kSystemFunctions,
    .raw2Value = Raw2ValuePlain,
    .traceName = nullptr,
};
// Compilation stops if either group fails TextGroupsMatchCounts.
static_assert(kModel.TextGroupsMatchCounts());

}  // namespace

const ModelDescriptor& ThisModel() { return kModel; }

}  // namespace corvel::plugin
