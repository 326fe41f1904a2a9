// DorvaD: 6 digital inputs and 6 digital outputs. Its outputs have no pulse
// mode on the device, so pulse writes are refused rather than dropped.

#include "ChannelTypes.h"
#include "ModelDescriptor.h"
#include "OldGeneration.h"
#include "RawConvert.h"
#include "TagFunctions.h"

namespace corvel::plugin {
namespace {

// Unlike DorvaA and DorvaB, no disabled DI or DO entries are listed.
constexpr DEV_CHTYPEINFO kChTypes[] = {
    kChTypeDI,
    kChTypeDO,
    kChTypeCNT,
    kChTypePULSE,
};

// All four functions span 6 channels; only DO has a setter, and the PULSE entry has none.
constexpr TAGFUNC kSystemFunctions[] = {
    {"DI", 1000, 6, nullptr, nullptr},
    {"DO", 2000, 6, nullptr, SetDOTag},
    {"CNT", 3000, 6, nullptr, nullptr},
    {"PULSE", 4000, 6, nullptr, nullptr},
};

// Input and output counts sit in the first and fourth slots, and pulse coils start at 16, above DO
// coils at 0. The text bases are DorvaA's and DorvaB's, though only 6 channels use each 0x80
// block.
constexpr ModelDescriptor kModel = {
    .moduleName = "DorvaD",
    .productId = 0xD538,
    .channelNumbers = {6, 0, 0, 6, 0, 0},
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
              .inputs = {{6, 0x2060, 0x20E0, 0x2160}},
              .outputs = {6, 0x1090, 0x1110, 0x1190}},
    .units = {},
    .chTypes = kChTypes,
    .systemFunctions = kSystemFunctions,
    .raw2Value = Raw2ValuePlain,
    .traceName = nullptr,
};
// Compilation stops if the 6-channel groups fail TextGroupsMatchCounts.
static_assert(kModel.TextGroupsMatchCounts());

}  // namespace

// Static storage keeps the returned reference valid.
const ModelDescriptor& ThisModel() { return kModel; }

}  // namespace corvel::plugin
