// DorvaJ: a combination model reporting itself as DorvaA; 20 inputs in three
// text groups and 12 outputs. It traces every call and text read while the
// active-tag series' debug switch is on.

#include "ChannelTypes.h"
#include "ModelDescriptor.h"
#include "OldGeneration.h"
#include "RawConvert.h"
#include "TagFunctions.h"

namespace corvel::plugin {
namespace {

// Joins the digital, AI, AO, TC and RTD types of the other models with relay types 6 and 7. These
// fall under the DO (2000) and pulse (4000) function numbers. It adds a comm-slot type 205 under
// 9000 and V-Ch types 206 and 207.
constexpr DEV_CHTYPEINFO kChTypes[] = {
    kChTypeDI,
    kChTypeDO,
    kChTypeCNT,
    kChTypePULSE,
    kChTypeDIDisabled,
    kChTypeDODisabled,
    ChType(6, 6, "RLY", "RLY-DO", 2000, "0/1/1/1/0/0/0"),
    ChType(7, 7, "RLY", "RLY-PULSE", 4000, "0/1/1/1/0/0/0"),
    ChType(10, 10, "AI", "AI", 5000, "4/0/0/1/1/1/1"),
    ChType(11, 29, "AI", "AI", 5000, "4/0/0/1/0/1/1"),
    ChType(31, 49, "AO", "AO", 6000, "4/1/1/1/0/1/1"),
    ChType(50, 50, "TC", "TC", 7000, "4/0/0/1/1/1/1"),
    ChType(51, 99, "TC", "TC", 7000, "4/0/0/1/0/1/1"),
    ChType(100, 100, "RTD", "RTD", 8000, "4/0/0/1/1/1/1"),
    ChType(101, 149, "RTD", "RTD", 8000, "4/0/0/1/0/1/1"),
    ChType(205, 205, "Comm-Slot", "Comm-Slot", 9000, "0/1/0/1/0/0/0"),
    ChType(206, 206, "V-Ch", "V-Ch", 5000, "4/0/0/1/1/1/1"),
    ChType(207, 207, "V-Ch", "V-Ch", 5000, "4/0/0/1/0/1/1"),
};

// Only DO writes are routed, to SetDOTag over 12 channels, and no input function is listed.
constexpr TAGFUNC kSystemFunctions[] = {
    {"DO", 2000, 12, nullptr, SetDOTag},
};

// Name and product id are DorvaA's. Counts {5, 3, 12} are the three input groups in order and the
// fourth 12 is the outputs. The output bases are decimal: 4864, 4992 and 5120 are 0x1300, 0x1380
// and 0x1400, 0x80 apart like the other groups. The first two input bases repeat DorvaG's analog
// and DorvaH's RTD name bases.
constexpr ModelDescriptor kModel = {
    .moduleName = "DorvaA",
    .productId = 0xD535,
    .channelNumbers = {5, 3, 12, 12, 0, 0},
    .generation = Generation::kOld,
    .serverNameAddress = kOldServerNameAddress,
    .firmwareServerName = nullptr,
    .clockAddress = 0,
    .timeZoneAddress = kNoRegister,
    .createTagOkAddress = kOldCreateTagOkAddress,
    .heartTimeUnitAddress = kOldHeartTimeUnitAddress,
    .doCoilBase = 0,
    .pulseCoilBase = 0,
    .texts = {.layout = TextLayout::kChannelTables,
              .step = 8,
              .inputs = {{5, 0x12A8, 0, 0}, {3, 0x163C, 0, 0}, {12, 0x2060, 0x20E0, 0x2160}},
              .outputs = {12, 4864, 4992, 5120}},
    .units = {},
    .chTypes = kChTypes,
    .systemFunctions = kSystemFunctions,
    .raw2Value = Raw2ValueFloat,
    .traceName = "DorvaJ",
    // An active-tag series model: the series' debug switch.
    .traceSwitch = "Debug_JOLTA_PARDO",
};
// Compilation stops if any of the three input groups or the output group fails
// TextGroupsMatchCounts.
static_assert(kModel.TextGroupsMatchCounts());

}  // namespace

const ModelDescriptor& ThisModel() { return kModel; }

}  // namespace corvel::plugin
