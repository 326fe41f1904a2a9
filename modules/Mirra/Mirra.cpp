// Mirra: the modular controller, a head unit with up to 16 expansion modules
// addressed by slot (1 to the module count). The controller pushes its own
// values; the plug-in scans the modules, reads their channel texts, writes
// DO and AO channels and converts raw analog values.

#include "ChannelTypes.h"
#include "DevError.h"
#include "MirraSlot.h"
#include "ModelDescriptor.h"
#include "ModuleList.h"
#include "RawConvert.h"
#include "VariantValue.h"

namespace corvel::plugin {
namespace {

using namespace mirra;

// The conversion of each analog module, keyed by module id.
constexpr RAWRANGE kModuleRanges[] = {
    {0xB0C6, 0, 4095, 0, 20},      {0xB0C7, 0, 16383, 0, 20},     {0xB0C8, 0, 4095, 4, 20},
    {0xB0C9, 0, 16383, 4, 20},     {0xB0CA, 0, 4095, 0, 10},      {0xB0CB, 0, 16383, 0, 20},
    {0xB0CC, -2048, 2047, -10, 10}, {0xB0CD, -8192, 8191, -10, 10}, {0xB0CE, 0, 4095, 0, 5},
    {0xB0CF, 0, 16383, 0, 5},      {0xB0D6, 0, 4095, 4, 20},      {0xB0D7, 0, 4095, 0, 10},
    {0xC0C6, 0, 4095, 0, 20},      {0xC0C7, 0, 4095, 4, 20},      {0xC0C8, 0, 4095, 0, 10},
    {0xC0C9, -2048, 2047, -10, 10}, {0xC0CA, 0, 4095, 0, 5},       {0xC0CB, 0, 4095, 4, 20},
    {0xC0CC, 0, 4095, 0, 10},
};

// Thermocouple and RTD channel types: the raw value in units of 1 / divisor.
constexpr DivisorRow kThermocoupleDivisors[] = {
    {50, 93, 10}, {94, 94, 100}, {95, 95, 1000}, {96, 96, 500}, {97, 99, 10},
};
constexpr DivisorRow kRtdDivisors[] = {
    {100, 141, 10}, {142, 142, 50}, {143, 145, 10}, {146, 146, 100}, {147, 149, 10},
};

// Keys from 0x3000 on are module ids; below, channel types.
uint8_t MirraRaw2Value(int key, uint32_t raw, double* value, uint8_t) {
  if (key >= 0x3000) return RangeToValue(kModuleRanges, key, raw, value) ? 1 : 0;
  const DivisorRow* row = nullptr;
  if (key >= 50 && key <= 99) row = FindDivisorRow(kThermocoupleDivisors, key);
  if (key >= 100 && key <= 200) row = FindDivisorRow(kRtdDivisors, key);
  if (row == nullptr) return 0;
  *value = static_cast<double>(static_cast<int16_t>(raw & 0xFFFF)) / row->divisor;
  return 1;
}

int SetDOChannel(int hConnection, int nSlot, int channel, VARIANT* value) {
  const uint8_t bit = VariantToBool(value) ? 1 : 0;
  WithModule(hConnection, [&](CMODULE& module) { SlotOf(module, nSlot).SetDOValues(channel, 1, &bit); });
  return DEV_OK;
}

int SetAOChannel(int hConnection, int nSlot, int channel, VARIANT* value) {
  const double v = VariantToDouble(value);
  WithModule(hConnection, [&](CMODULE& module) { SlotOf(module, nSlot).SetAOValues(channel, 1, &v); });
  return DEV_OK;
}

constexpr TAGFUNC kSystemFunctions[] = {
    {"DI", 1000, 999, nullptr, nullptr},       {"DO", 2000, 999, nullptr, SetDOChannel},
    {"AI", 5000, 999, nullptr, nullptr},       {"AO", 6000, 999, nullptr, SetAOChannel},
    {"RTD", 8000, 999, nullptr, nullptr},      {"TC", 7000, 999, nullptr, nullptr},
};

constexpr DEV_CHTYPEINFO kChTypes[] = {
    kChTypeDI,
    kChTypeDO,
    kChTypeCNT,
    kChTypePULSE,
    kChTypeDIDisabled,
    kChTypeDODisabled,
    ChType(10, 10, "AI", "AI", 5000, "4/0/0/1/1/1/0"),
    ChType(11, 29, "AI", "AI", 5000, "4/0/0/1/0/1/0"),
    ChType(31, 49, "AO", "AO", 6000, "4/1/1/1/0/1/0"),
    ChType(50, 50, "TC", "TC", 7000, "4/0/0/1/1/1/0"),
    ChType(51, 99, "TC", "TC", 7000, "4/0/0/1/0/1/0"),
    ChType(100, 100, "RTD", "RTD", 8000, "4/0/0/1/1/1/0"),
    ChType(101, 149, "RTD", "RTD", 8000, "4/0/0/1/0/1/0"),
    ChType(201, 204, "V-Ch", "V-Ch", 5000, "4/0/0/0/0/1/0"),
};

constexpr SlotOperations kSlotOperations = {
    .initSlot = ScanModules,
    .aliasText = SlotAliasText,
};

constexpr ModelDescriptor kModel = {
    .moduleName = "Mirra",
    .productId = 0x6535,
    .channelNumbers = {0, 0, 0, 0, 0, 0},
    .generation = Generation::kNew,
    .serverNameAddress = 0x602B,
    .firmwareServerName = nullptr,
    .clockAddress = 0x0013,
    .timeZoneAddress = 0x6019,
    .createTagOkAddress = 0x0000,
    .heartTimeUnitAddress = kNoRegister,
    .doCoilBase = 0,
    .pulseCoilBase = 0,
    .texts = {},
    .units = {},
    .chTypes = kChTypes,
    .systemFunctions = kSystemFunctions,
    .raw2Value = MirraRaw2Value,
    .traceName = nullptr,
    .slots = &kSlotOperations,
};

}  // namespace

const ModelDescriptor& ThisModel() { return kModel; }

}  // namespace corvel::plugin
