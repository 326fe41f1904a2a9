// PardoB: cellular model with 8 analog and 8 digital inputs, 8 digital
// outputs and 2 relays; unit texts one register apart per channel.

#include "ChannelTypes.h"
#include "ModelDescriptor.h"
#include "RawConvert.h"
#include "TagFunctions.h"

namespace corvel::plugin {
namespace {

// The standard digital types 0 to 5 come first. Relays 6 and 7 follow and share the DO and PULSE
// tag bases. Then come the AI rows: type 10 alone has the disabled flag set, types 11 to 29
// otherwise match it, and 201 to 204 lack the enable flag.
constexpr DEV_CHTYPEINFO kChTypes[] = {
    kChTypeDI,
    kChTypeDO,
    kChTypeCNT,
    kChTypePULSE,
    kChTypeDIDisabled,
    kChTypeDODisabled,
    ChType(6, 6, "RLY", "RLY-DO", 2000, "0/1/1/1/0/0/0"),
    ChType(7, 7, "RLY", "RLY-PULSE", 4000, "0/1/1/1/0/0/0"),
    ChType(10, 10, "AI", "AI", 5000, "4/0/0/1/1/1/0"),
    ChType(11, 29, "AI", "AI", 5000, "4/0/0/1/0/1/0"),
    ChType(201, 204, "V-Ch", "V-Ch", 5000, "4/0/0/0/0/1/0"),
};

// DO and PULSE count 10 channels: the 8 digital outputs plus the 2 relays of channelNumbers {8, 8,
// 0, 8, 2, 0}.
constexpr TAGFUNC kSystemFunctions[] = {
    {"DI", 1000, 8, nullptr, nullptr},         {"DO", 2000, 10, nullptr, SetDOTag}, {"CNT", 3000, 8, nullptr, nullptr},
    {"PULSE", 4000, 10, nullptr, SetPulseTag}, {"AI", 5000, 8, nullptr, nullptr},
};

// There are two input text groups: 8 channels with only a name base, then 8 with name, on and off
// bases. Unit texts step one register per channel from 0x2017.
constexpr ModelDescriptor kModel = {
    .moduleName = "PardoB",
    .productId = 0x9536,
    .channelNumbers = {8, 8, 0, 8, 2, 0},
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
              .inputs = {{8, 0x2003, 0, 0}, {8, 0x200B, 0x201F, 0x2033}},
              .outputs = {10, 0x203F, 0x204B, 0x2057}},
    .units = {.step = 1, .enableBase = 0x011C, .textBase = 0x2017},
    .chTypes = kChTypes,
    .systemFunctions = kSystemFunctions,
    .raw2Value = Raw2ValueStandardRange,
    .traceName = nullptr,
};
static_assert(kModel.TextGroupsMatchCounts());

}  // namespace

const ModelDescriptor& ThisModel() { return kModel; }

}  // namespace corvel::plugin
