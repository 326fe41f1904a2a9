// JoltaC: 6 digital inputs and 6 digital outputs. The server name is always
// the long one at 0x10EE, read after the firmware version (threshold 0).

#include "ChannelTypes.h"
#include "ModelDescriptor.h"
#include "RawConvert.h"
#include "TagFunctions.h"

namespace corvel::plugin {
namespace {

// Both name entries are 0x10EE with length 30, so whatever version is read from 0x102D, the same
// place is chosen.
constexpr FirmwareServerName kServerName = {0x102D, 0, 0x10EE, 30, 0x10EE, 30};

// Each function spans the 6 channels; DO and PULSE have setters.
constexpr TAGFUNC kSystemFunctions[] = {
    {"DI", 1000, 6, nullptr, nullptr},
    {"DO", 2000, 6, nullptr, SetDOTag},
    {"CNT", 3000, 6, nullptr, nullptr},
    {"PULSE", 4000, 6, nullptr, SetPulseTag},
};

// The text bases are JoltaB's, 0x60 apart, so each 6-channel group leaves room for 12. Pulse coils
// start at 0x0C, 12 above DO coils at 0.
constexpr ModelDescriptor kModel = {
    .moduleName = "JoltaC",
    .productId = 0x7537,
    .channelNumbers = {6, 0, 0, 6, 0, 0},
    .generation = Generation::kNew,
    .serverNameAddress = 0x10EE,
    .firmwareServerName = &kServerName,
    .clockAddress = 0x1007,
    .timeZoneAddress = 0x100D,
    .createTagOkAddress = 0x8414,
    .heartTimeUnitAddress = 0x8421,
    .doCoilBase = 0,
    .pulseCoilBase = 0x0C,
    .texts = {.layout = TextLayout::kBlockRead,
              .step = 8,
              .inputs = {{6, 0xB000, 0xB060, 0xB0C0}},
              .outputs = {6, 0xB120, 0xB180, 0xB1E0}},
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
