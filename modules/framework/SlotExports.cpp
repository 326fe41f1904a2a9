// The DEV_* exports that the slot-variant plug-ins answer their own way:
// the slot set-up, and texts, unit texts and server names per slot.

#include <cstring>

#include "ExportHelpers.h"
#include "SlotModule.h"
#include "devplugin.h"

using namespace corvel::plugin;

namespace {

// Every connection of a slot-variant plug-in is a CSlotModule (its
// descriptor's makeModule makes nothing else).
template <class Work>
int OnSlotModule(int hConnection, Work&& work) {
  return OnModule(hConnection, [&](CMODULE& module) { work(static_cast<CSlotModule&>(module)); });
}

int AliasText(const char* function, TextKind kind, int hConnection, int slot, uint16_t first, uint16_t count,
              char* rows) {
  TraceCall(function, hConnection);
  return OnSlotModule(hConnection, [&](CSlotModule& module) {
    // The slot is checked before the buffer, so an out-of-range slot is reported even when rows is
    // null.
    CSlot& target = module.CheckedSlot(slot);
    Require(rows);
    target.GetAliasText(kind, first, count, rows);
  });
}

}  // namespace

extern "C" {

int DEV_SetSlotCntAndMaxChannels(int hConnection, uint16_t slotCount, uint16_t maxChannels) {
  TraceCall("DEV_SetSlotCntAndMaxChannels", hConnection);
  // Only stores the count and the per-slot channel limit; the slot list is built by a later
  // DEV_InitSlot or DEV_InitSlotV2, which both read these values.
  return OnSlotModule(hConnection,
                      [&](CSlotModule& module) { module.SetSlotCntAndMaxChannels(slotCount, maxChannels); });
}

int DEV_InitSlot(int hConnection, int* pSlotCount) {
  TraceCall("DEV_InitSlot", hConnection);
  return OnSlotModule(hConnection, [&](CSlotModule& module) {
    // The configured slot count is written before the scan, so the host receives it even when the
    // scan then raises, and it is not the number of slots recognised.
    if (pSlotCount != nullptr) *pSlotCount = module.SlotCount();
    module.ScanSlots();
  });
}

int DEV_InitSlotV2(int hConnection, uint16_t* pSlotIds, int* pSlotCount) {
  TraceCall("DEV_InitSlotV2", hConnection);
  return OnSlotModule(hConnection, [&](CSlotModule& module) {
    if (pSlotCount != nullptr) *pSlotCount = module.SlotCount();
    // The host's ids are indexed by slot number; ids[0] belongs to the main unit and is not read.
    module.BuildSlots(pSlotIds);
  });
}

int DEV_GetSlotServerName(int hConnection, uint8_t bytSlot, char* buffer60) {
  TraceCall("DEV_GetSlotServerName", hConnection);
  return OnSlotModule(hConnection, [&](CSlotModule& module) {
    // The slot is checked before the buffer pointer, as in the alias texts.
    CSlot& slot = module.CheckedSlot(bytSlot);
    Require(buffer60);
    slot.GetServerName(buffer60);
  });
}

int DEV_GetAliasName(int hConnection, int slot, uint16_t first, uint16_t count, char* rows) {
  return AliasText("DEV_GetAliasName", TextKind::kName, hConnection, slot, first, count, rows);
}

int DEV_GetAliasLogicOn(int hConnection, int slot, uint16_t first, uint16_t count, char* rows) {
  return AliasText("DEV_GetAliasLogicOn", TextKind::kOn, hConnection, slot, first, count, rows);
}

int DEV_GetAliasLogicOff(int hConnection, int slot, uint16_t first, uint16_t count, char* rows) {
  return AliasText("DEV_GetAliasLogicOff", TextKind::kOff, hConnection, slot, first, count, rows);
}

int DEV_GetScaleUnitName(int hConnection, int nSlot, int nCh, char* buffer16) {
  TraceCall("DEV_GetScaleUnitName", hConnection);
  return OnSlotModule(hConnection, [&](CSlotModule& module) {
    CSlot& slot = module.CheckedSlot(nSlot);
    Require(buffer16);
    // Channels that do not fit 16 bits are rejected here; a channel beyond the slot's groups is
    // left to the slot, which then clears the buffer or reads by its fallback index.
    if (nCh < 0 || nCh > 0xFFFF) Raise(DEV_CHANNEL_OUT_OF_RANGE);
    slot.GetScaleUnitName(static_cast<uint16_t>(nCh), buffer16);
  });
}

int DEV_TriggerDataLogging(int hConnection, const char* szIP, uint16_t wPort, const char* name, uint16_t value) {
  TraceCall("DEV_TriggerDataLogging", hConnection);
  // The IP and port describe the logging target written into the trigger block, not the
  // connection's own peer.
  return OnSlotModule(hConnection,
                      [&](CSlotModule& module) { module.TriggerDataLogging(szIP, wPort, name, value); });
}

}  // extern "C"
