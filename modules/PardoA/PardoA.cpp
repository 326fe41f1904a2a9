// PardoA: cellular model with 12 digital inputs and 12 digital outputs.

#include "ChannelTypes.h"
#include "ModelDescriptor.h"
#include "RawConvert.h"
#include "TagFunctions.h"

namespace corvel::plugin {
namespace {

// Four tag groups of 12 channels each; only DO and PULSE carry a setter (SetDOTag, SetPulseTag) in
// the last column, while DI and CNT have none.
constexpr TAGFUNC kSystemFunctions[] = {
    {"DI", 1000, 12, nullptr, nullptr},
    {"DO", 2000, 12, nullptr, SetDOTag},
    {"CNT", 3000, 12, nullptr, nullptr},
    {"PULSE", 4000, 12, nullptr, SetPulseTag},
};

// channelNumbers gives DEV_GetChannelNumbers 12 for in1 and out1 and 0 elsewhere, matching the one
// 12-channel input text group and the 12-channel output group.
constexpr ModelDescriptor kModel = {
    .moduleName = "PardoA",
    .productId = 0x9535,
    .channelNumbers = {12, 0, 0, 12, 0, 0},
    .generation = Generation::kNew,
    .serverNameAddress = 0x100B,
    .firmwareServerName = nullptr,
    .clockAddress = 0x1004,
    .timeZoneAddress = 0x1005,
    .createTagOkAddress = 0x2305,
    .heartTimeUnitAddress = kNoRegister,
    .doCoilBase = 0,
    .pulseCoilBase = 0x24,
    .texts = {.layout = TextLayout::kGroups,
              .step = 1,
              .inputs = {{12, 0x200B, 0x201F, 0x2033}},
              .outputs = {12, 0x203F, 0x204B, 0x2057}},
    .units = {},
    .chTypes = kStandardChTypes,
    .systemFunctions = kSystemFunctions,
    .raw2Value = Raw2ValuePlain,
    .traceName = nullptr,
};
// The build stops unless TextGroupsMatchCounts() holds for this table at compile time.
static_assert(kModel.TextGroupsMatchCounts());

}  // namespace

const ModelDescriptor& ThisModel() { return kModel; }

}  // namespace corvel::plugin
