// JoltaF: 12 resistance-thermometer inputs and 4 digital outputs. Values are
// signed 16-bit tenths; 0x7FFF is passed on as it is (no sensor).

#include <cstdint>

#include "ChannelTypes.h"
#include "ModelDescriptor.h"
#include "RawConvert.h"
#include "TagFunctions.h"

namespace corvel::plugin {
namespace {

// Divisor 10 serves the RTD type range 100 to 149 and the V-Ch types 201 to 204 listed below; any
// other key has no row.
constexpr DivisorRow kDivisors[] = {
    {100, 149, 10},
    {201, 204, 10},
};

// Returns 1 with *value set, or 0 with *value untouched. A nonzero isFloat takes the raw bits as a
// float before any key lookup.
uint8_t Raw2Value(int key, uint32_t raw, double* value, uint8_t isFloat) {
  if (isFloat != 0) {
    *value = RawBitsAsFloat(raw);
    return 1;
  }
  const DivisorRow* row = FindDivisorRow(kDivisors, key);
  // A key outside both rows gives 0. Otherwise the low word is read as signed: raw 0xFF38 is -200,
  // which gives -20.0.
  if (row == nullptr) return 0;
  *value = raw == 0x00007FFF ? 32767.0 : static_cast<int16_t>(raw & 0xFFFF) / row->divisor;
  return 1;
}

constexpr DEV_CHTYPEINFO kChTypes[] = {
    ChType(100, 100, "RTD", "RTD", 8000, "4/0/0/1/1/1/0"),
    ChType(101, 149, "RTD", "RTD", 8000, "4/0/0/1/0/1/0"),
    kChTypeDO,
    kChTypePULSE,
    ChType(201, 204, "V-Ch", "V-Ch", 8000, "4/0/0/1/0/1/0"),
};

constexpr TAGFUNC kSystemFunctions[] = {
    {"RTD", 8000, 12, nullptr, nullptr},
    {"DO", 2000, 4, nullptr, SetDOTag},
    {"PULSE", 4000, 4, nullptr, SetPulseTag},
};

// Texts are per channel with step 1, so inputs fill 0x2003 to 0x200E. The output blocks of 4 start
// at 0x2033, 0x2037 and 0x203B, so the fourth field holds the middle block. Pulse coils are at
// 0x2A, 12 above DO coils at 0x1E.
constexpr ModelDescriptor kModel = {
    .moduleName = "JoltaF",
    .productId = 0x753A,
    .channelNumbers = {12, 0, 0, 4, 0, 0},
    .generation = Generation::kNew,
    .serverNameAddress = 0x100B,
    .firmwareServerName = nullptr,
    .clockAddress = 0x1004,
    .timeZoneAddress = 0x1005,
    .createTagOkAddress = 0x8414,
    .heartTimeUnitAddress = 0x8427,
    .doCoilBase = 0x1E,
    .pulseCoilBase = 0x2A,
    .texts = {.layout = TextLayout::kPerChannel,
              .step = 1,
              .inputs = {{12, 0x2003, 0, 0}},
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
