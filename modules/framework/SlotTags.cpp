// The tag blocks and channel-type rows of the slot variants. A block's index
// is the channel within the slot that DEV_SetTagValue names.

#include "ChannelTypes.h"
#include "DevError.h"
#include "ModuleList.h"
#include "SlotModule.h"
#include "VariantValue.h"

namespace corvel::plugin {
namespace {

// Runs work(slot, channel) on the addressed slot. The device takes the
// channel as one byte: a larger index would reach another channel.
template <class Work>
void OnSlot(int hConnection, int nSlot, int index, Work&& work) {
  // CheckedSlot runs before the channel check, so a call naming an empty or out-of-count slot
  // fails with 4003 even when its channel is also out of range; the cast assumes the connection
  // holds a CSlotModule.
  WithModule(hConnection, [&](CMODULE& module) {
    CSlot& slot = static_cast<CSlotModule&>(module).CheckedSlot(nSlot);
    // Accepts 0 through 255; index 300, for example, raises DEV_CHANNEL_OUT_OF_RANGE and nothing
    // reaches the slot.
    if (index < 0 || index > 0xFF) Raise(DEV_CHANNEL_OUT_OF_RANGE);
    work(slot, static_cast<uint8_t>(index));
  });
}

// Any value VariantToBool reads as true writes 1, else 0, sent as a run of one coil starting at
// the channel; SetPulse and SetSlotCoil below do the same against their own coil roles.
int SetDO(int h, int nSlot, int index, VARIANT* value) {
  const uint8_t bit = VariantToBool(value) ? 1 : 0;
  OnSlot(h, nSlot, index, [&](CSlot& slot, uint8_t channel) { slot.SetDOValue(channel, 1, &bit); });
  return DEV_OK;
}

int SetPulse(int h, int nSlot, int index, VARIANT* value) {
  const uint8_t bit = VariantToBool(value) ? 1 : 0;
  OnSlot(h, nSlot, index, [&](CSlot& slot, uint8_t channel) { slot.SetPulseValue(channel, 1, &bit); });
  return DEV_OK;
}

int SetSlotCoil(int h, int nSlot, int index, VARIANT* value) {
  const uint8_t bit = VariantToBool(value) ? 1 : 0;
  OnSlot(h, nSlot, index, [&](CSlot& slot, uint8_t channel) { slot.SetSlotCoil(channel, 1, &bit); });
  return DEV_OK;
}

// The value by its own type: an integer or text is not read as the bits of
// a double.
int SetAO(int h, int nSlot, int index, VARIANT* value) {
  // The number is converted before the slot is looked up, then written as an AO run of one value.
  const double number = VariantToDouble(value);
  OnSlot(h, nSlot, index, [&](CSlot& slot, uint8_t channel) { slot.SetAOValues(channel, 1, &number); });
  return DEV_OK;
}

int SetSerialRegister(int h, int nSlot, int index, VARIANT* value) {
  // Only VT_UI2 is taken: a VT_I4 or VT_R8 holding 5 returns 1006, as does a null value, and
  // DispatchTag raises that code like any other nonzero return.
  if (value == nullptr || value->vt != VT_UI2) return kWrongVariantType;
  // The word goes out as a single-register run of count 1 at the channel.
  const uint16_t word = value->uiVal;
  OnSlot(h, nSlot, index, [&](CSlot& slot, uint8_t channel) { slot.SetRegister(channel, 1, &word); });
  return DEV_OK;
}

int SetIR(int h, int nSlot, int index, VARIANT* value) {
  if (value == nullptr || value->vt != VT_UI2) return kWrongVariantType;
  const uint16_t word = value->uiVal;
  // Unlike the other setters, this passes one value with no count.
  OnSlot(h, nSlot, index, [&](CSlot& slot, uint8_t channel) { slot.SetIRValue(channel, word); });
  return DEV_OK;
}

int SetFloatIR(int h, int nSlot, int index, VARIANT* value) {
  // Only VT_R4 is taken, so a VT_R8 is refused with 1006; the float widens to double exactly, so
  // SetFloatIRValue receives the value the host sent.
  if (value == nullptr || value->vt != VT_R4) return kWrongVariantType;
  const double number = value->fltVal;
  OnSlot(h, nSlot, index, [&](CSlot& slot, uint8_t channel) { slot.SetFloatIRValue(channel, number); });
  return DEV_OK;
}

}  // namespace

// Searched in this order.
const TAGFUNC kSlotSystemFunctions[12] = {
    {"DI", 1000, 999, nullptr, nullptr},     {"DO", 2000, 999, nullptr, SetDO},
    {"CNT", 3000, 999, nullptr, nullptr},    {"PULSE", 4000, 999, nullptr, SetPulse},
    {"AI", 5000, 999, nullptr, nullptr},     {"AO", 6000, 499, nullptr, SetAO},
    {"RTD", 8000, 499, nullptr, nullptr},    {"TC", 7000, 999, nullptr, nullptr},
    {"S-Ch", 8500, 499, nullptr, SetSerialRegister}, {"MDI", 9000, 999, nullptr, SetSlotCoil},
    {"IR", 6500, 100, nullptr, SetIR},       {"IR", 6600, 100, nullptr, SetFloatIR},
};

// Flags: data type / writable / output / enable flag / disabled / scaled / float raw.
const DEV_CHTYPEINFO kSlotChTypes[25] = {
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
    ChType(209, 209, "S-Ch", "S-Ch", 8500, "6/0/0/1/0/0/0"),
    ChType(210, 210, "S-Ch", "S-Ch", 8500, "6/1/0/1/0/0/0"),
    ChType(211, 211, "S-Ch", "S-Ch", 8500, "6/0/0/1/1/0/0"),
    ChType(212, 212, "IR", "IR", 6500, "6/1/1/1/0/0/0"),
    ChType(213, 213, "Float IR", "IR", 6600, "3/1/1/1/0/1/0"),
    ChType(214, 214, "IR", "IR", 6500, "6/0/0/1/1/0/0"),
    ChType(254, 254, "System", "System", 8700, "7/0/0/1/0/0/0"),
};

}  // namespace corvel::plugin
