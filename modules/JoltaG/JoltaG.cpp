// JoltaG: 16 thermocouple inputs and 4 digital outputs. Values are signed
// 32-bit numbers over a divisor per type range; 0x7FFFFFFF is passed on as it
// is (no sensor).

#include <cstdint>

#include "ChannelTypes.h"
#include "ModelDescriptor.h"
#include "RawConvert.h"
#include "TagFunctions.h"

namespace corvel::plugin {
namespace {

// Keys 91 to 99 take divisor 10000; the rest of the thermocouple range and the V-Ch types take 10.
constexpr DivisorRow kDivisors[] = {
    {50, 90, 10},
    {91, 99, 10000},
    {201, 204, 10},
};

// Returns 1 with *value set, or 0 for a key outside every row. A nonzero isFloat bypasses the
// table.
uint8_t Raw2Value(int key, uint32_t raw, double* value, uint8_t isFloat) {
  if (isFloat != 0) {
    *value = RawBitsAsFloat(raw);
    return 1;
  }
  const DivisorRow* row = FindDivisorRow(kDivisors, key);
  // Key 95 with raw 250000 gives 25.0. Key 60 with raw 0xFFFFFF9C reads as -100, which gives
  // -10.0.
  if (row == nullptr) return 0;
  *value = raw == 0x7FFFFFFF ? 2147483647.0 : static_cast<int32_t>(raw) / row->divisor;
  return 1;
}

constexpr DEV_CHTYPEINFO kChTypes[] = {
    ChType(50, 50, "TC", "TC", 7000, "4/0/0/1/1/1/0"),
    ChType(51, 99, "TC", "TC", 7000, "4/0/0/1/0/1/0"),
    kChTypeDO,
    kChTypePULSE,
    ChType(201, 204, "V-Ch", "V-Ch", 7000, "4/0/0/1/0/1/0"),
};

constexpr TAGFUNC kSystemFunctions[] = {
    {"TC", 7000, 16, nullptr, nullptr},
    {"DO", 2000, 4, nullptr, SetDOTag},
    {"PULSE", 4000, 4, nullptr, SetPulseTag},
};

// Per-channel texts with step 1: the 16 inputs fill 0x2003 to 0x2012, and the outputs keep
// JoltaF's addresses. Pulse coils are at 0x34, 12 above DO coils at 0x28.
constexpr ModelDescriptor kModel = {
    .moduleName = "JoltaG",
    .productId = 0x753B,
    .channelNumbers = {16, 0, 0, 4, 0, 0},
    .generation = Generation::kNew,
    .serverNameAddress = 0x100B,
    .firmwareServerName = nullptr,
    .clockAddress = 0x1004,
    .timeZoneAddress = 0x1005,
    .createTagOkAddress = 0x8414,
    .heartTimeUnitAddress = 0x8427,
    .doCoilBase = 0x28,
    .pulseCoilBase = 0x34,
    .texts = {.layout = TextLayout::kPerChannel,
              .step = 1,
              .inputs = {{16, 0x2003, 0, 0}},
              .outputs = {4, 0x2033, 0x203B, 0x2037}},
    .units = {},
    .chTypes = kChTypes,
    .systemFunctions = kSystemFunctions,
    .raw2Value = Raw2Value,
    .traceName = nullptr,
};
// Compilation stops if either group fails TextGroupsMatchCounts.
static_assert(kModel.TextGroupsMatchCounts());

}  // namespace

const ModelDescriptor& ThisModel() { return kModel; }

}  // namespace corvel::plugin
