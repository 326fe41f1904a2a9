// DorvaA: 16 digital inputs (DI or counter).

#include "ChannelTypes.h"
#include "ModelDescriptor.h"
#include "OldGeneration.h"
#include "RawConvert.h"
#include "TagFunctions.h"

namespace corvel::plugin {
namespace {

// Channel types for the 16 channels: the DI and counter modes plus a disabled DI entry.
constexpr DEV_CHTYPEINFO kChTypes[] = {
    kChTypeDI,
    kChTypeCNT,
    kChTypeDIDisabled,
};

// Each count is 16, the module's channel total, and neither input function carries a setter.
constexpr TAGFUNC kSystemFunctions[] = {
    {"DI", 1000, 16, nullptr, nullptr},
    {"CNT", 3000, 16, nullptr, nullptr},
};

// The input text bases 0x2060, 0x20E0 and 0x2160 lie 0x80 apart, which is 16 channels × step 8.
constexpr ModelDescriptor kModel = {
    .moduleName = "DorvaA",
    .productId = 0xD535,
    .channelNumbers = {16, 0, 0, 0, 0, 0},
    .generation = Generation::kOld,
    .serverNameAddress = kOldServerNameAddress,
    .firmwareServerName = nullptr,
    .clockAddress = 0,
    .timeZoneAddress = kNoRegister,
    .createTagOkAddress = kOldCreateTagOkAddress,
    .heartTimeUnitAddress = kOldHeartTimeUnitAddress,
    .doCoilBase = 0,
    .pulseCoilBase = 0,
    .texts = {.layout = TextLayout::kGroups, .step = 8, .inputs = {{16, 0x2060, 0x20E0, 0x2160}}, .outputs = {}},
    .units = {},
    .chTypes = kChTypes,
    .systemFunctions = kSystemFunctions,
    .raw2Value = Raw2ValuePlain,
    .traceName = nullptr,
};
// Compilation stops if TextGroupsMatchCounts returns false for this descriptor.
static_assert(kModel.TextGroupsMatchCounts());

}  // namespace

// The descriptor has static storage, so the returned reference never dangles.
const ModelDescriptor& ThisModel() { return kModel; }

}  // namespace corvel::plugin
