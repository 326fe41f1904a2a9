// PardoBSlot: a PardoB cellular unit (slot 0, eleven channel groups) with up
// to 10 expansion slots.

#include "ModelDescriptor.h"
#include "RawConvert.h"
#include "SlotModule.h"

namespace corvel::plugin {
namespace {

constexpr uint16_t kNone = kNoRegister;

// CSlotPardoB: the unit's own I/O.
constexpr SlotMainUnitMap kPardoBMainUnit = {
    .roles =
        {
            /* unit text A */ 0x2017, /* unit enable A */ 0x011C, /* server name */ 0x100B,
            /* unit text B */ 0x2461, /* unit enable B */ 0x24E9, /* pair-A limit */ 14,
            /* DO coils */ 0x0000, /* pulse coils */ 0x0024, /* AO registers */ 0x0000,
            /* slot coil */ 0x0108, /* float registers */ 0x32E5, /* single register */ kNone,
            /* IR */ 0x3227, /* float IR */ 0x4C0C, /* IR 24+ */ 0x4C7D, /* float IR 28+ */ 0x5282,
        },
    .groups =
        {
            {4, 0x2003, kNone, kNone},
            {10, 0x2414, kNone, kNone},
            {8, 0x200B, 0x201F, 0x2033},
            {3, kNone, kNone, kNone},
            {8, 0x203F, 0x204B, 0x2057},
            {2, 0x2047, 0x2053, 0x205F},
            {24, 0x01B0, kNone, kNone},
            {28, 0x4C44, kNone, kNone},
            {1, 0x81A6, kNone, kNone},
            {24, 0x4D89, kNone, kNone},
            {52, 0x4D55, kNone, kNone},
        },
};

constexpr SlotVariant kVariant = {.groupCount = 11, .mainUnit = &kPardoBMainUnit};

constexpr ModelDescriptor kModel = {
    .moduleName = "PardoBSlot",
    .productId = 0x0102,
    .channelNumbers = {0, 0, 0, 0, 0, 0},
    .generation = Generation::kNew,
    .serverNameAddress = 0x100B,
    .firmwareServerName = nullptr,
    .clockAddress = 0x1004,
    .timeZoneAddress = 0x1005,
    .createTagOkAddress = 0x2305,
    .heartTimeUnitAddress = 0x31CD,
    .doCoilBase = 0,
    .pulseCoilBase = 0x24,
    .texts = {},
    .units = {},
    .chTypes = kSlotChTypes,
    .systemFunctions = kSlotSystemFunctions,
    .raw2Value = Raw2ValueFloat,
    .traceName = nullptr,
    .makeModule = MakeSlotModule,
    .slotVariant = &kVariant,
};

}  // namespace

const ModelDescriptor& ThisModel() { return kModel; }

}  // namespace corvel::plugin
