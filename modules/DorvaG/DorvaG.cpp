// DorvaG: 4 analog and 8 digital inputs, 4 digital outputs; unit texts for
// the analog inputs.

#include "ChannelTypes.h"
#include "ModelDescriptor.h"
#include "OldGeneration.h"
#include "RawConvert.h"
#include "TagFunctions.h"

namespace corvel::plugin {
namespace {

// Joins the DorvaA and DorvaB digital types with DorvaE's analog ones. The V-Ch types 201 to 204
// also use function number 5000.
constexpr DEV_CHTYPEINFO kChTypes[] = {
    kChTypeDI,
    kChTypeDO,
    kChTypeCNT,
    kChTypePULSE,
    kChTypeDIDisabled,
    kChTypeDODisabled,
    ChType(10, 10, "AI", "AI", 5000, "4/0/0/1/1/0/1"),
    ChType(11, 29, "AI", "AI", 5000, "4/0/0/1/0/1/1"),
    ChType(201, 204, "V-Ch", "V-Ch", 5000, "4/0/0/0/0/1/1"),
};

// Counters and pulses mirror the 8 DI and 4 DO channels, and AI covers the 4 analog inputs.
constexpr TAGFUNC kSystemFunctions[] = {
    {"DI", 1000, 8, nullptr, nullptr},        {"DO", 2000, 4, nullptr, SetDOTag}, {"CNT", 3000, 8, nullptr, nullptr},
    {"PULSE", 4000, 4, nullptr, SetPulseTag}, {"AI", 5000, 4, nullptr, nullptr},
};

// Counts {4, 8, 0, 4} follow the input groups in order, 4 analog then 8 digital, and then the 4
// outputs. Unit texts start at 0x1268 with step 8 and reach 0x12A8, where the analog name texts
// begin, after room for 8 channels. Pulse coils start at 16.
constexpr ModelDescriptor kModel = {
    .moduleName = "DorvaG",
    .productId = 0xD53B,
    .channelNumbers = {4, 8, 0, 4, 0, 0},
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
              .inputs = {{4, 0x12A8, 0, 0}, {8, 0x2060, 0x20E0, 0x2160}},
              .outputs = {4, 0x1080, 0x1100, 0x1180}},
    .units = {.step = 8, .enableBase = 0x1200, .textBase = 0x1268},
    .chTypes = kChTypes,
    .systemFunctions = kSystemFunctions,
    .raw2Value = Raw2ValueFloat,
    .traceName = nullptr,
};
// Compilation stops if either input group or the output group fails TextGroupsMatchCounts.
static_assert(kModel.TextGroupsMatchCounts());

}  // namespace

const ModelDescriptor& ThisModel() { return kModel; }

}  // namespace corvel::plugin
