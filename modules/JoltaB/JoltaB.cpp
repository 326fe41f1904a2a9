// JoltaB: 12 digital inputs and 12 digital outputs. Firmware from 1.1.0.0 on
// keeps the long server name at 0x10EE, older firmware a short one at 0x101F.

#include "ChannelTypes.h"
#include "ModelDescriptor.h"
#include "RawConvert.h"
#include "TagFunctions.h"

namespace corvel::plugin {
namespace {

constexpr FirmwareServerName kServerName = {0x102D, 0x1010000, 0x10EE, 30, 0x101F, 10};

constexpr TAGFUNC kSystemFunctions[] = {
    {"DI", 1000, 12, nullptr, nullptr},
    {"DO", 2000, 12, nullptr, SetDOTag},
    {"CNT", 3000, 12, nullptr, nullptr},
    {"PULSE", 4000, 12, nullptr, SetPulseTag},
};

// Texts are read as one block, with 12 channels × 8 = 0x60 between the name, second and third
// bases; the outputs follow at 0xB120. Pulse coils start at 0x24, DO coils at 0. serverNameAddress
// holds the long-name address.
constexpr ModelDescriptor kModel = {
    .moduleName = "JoltaB",
    .productId = 0x7536,
    .channelNumbers = {12, 0, 0, 12, 0, 0},
    .generation = Generation::kNew,
    .serverNameAddress = 0x10EE,
    .firmwareServerName = &kServerName,
    .clockAddress = 0x1007,
    .timeZoneAddress = 0x100D,
    .createTagOkAddress = 0x8414,
    .heartTimeUnitAddress = 0x8421,
    .doCoilBase = 0,
    .pulseCoilBase = 0x24,
    .texts = {.layout = TextLayout::kBlockRead,
              .step = 8,
              .inputs = {{12, 0xB000, 0xB060, 0xB0C0}},
              .outputs = {12, 0xB120, 0xB180, 0xB1E0}},
    .units = {},
    .chTypes = kStandardChTypes,
    .systemFunctions = kSystemFunctions,
    .raw2Value = Raw2ValuePlain,
    .traceName = nullptr,
};
// Compilation stops if either 12-channel group fails TextGroupsMatchCounts.
static_assert(kModel.TextGroupsMatchCounts());

}  // namespace

const ModelDescriptor& ThisModel() { return kModel; }

}  // namespace corvel::plugin
