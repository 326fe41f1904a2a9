// The DEV_* exports that plain plug-ins (one unit, no slots) answer their
// own way: channel texts by side (or through the model's slot operations,
// as the modular controller addresses its modules), unit texts by channel.

#include <cstring>

#include "ExportHelpers.h"
#include "devplugin.h"

using namespace corvel::plugin;

namespace {

// Shared by the three alias exports. When the model has slot operations, the side argument is
// passed on as a slot number; otherwise the module reads texts by side. The row buffer is checked
// only inside the work, after OnModule has supplied the module.
int AliasText(const char* function, TextKind kind, int hConnection, int side, uint16_t first, uint16_t count,
              char* rows) {
  TraceCall(function, hConnection);
  return OnModule(hConnection, [&](CMODULE& module) {
    Require(rows);
    if (const SlotOperations* slots = Model().slots) {
      slots->aliasText(module, kind, side, first, count, rows);
    } else {
      module.GetAliasText(kind, side, first, count, rows);
    }
  });
}

}  // namespace

extern "C" {

int DEV_InitSlot(int hConnection, int* pSlotCount) {
  TraceCall("DEV_InitSlot", hConnection);
  // The slot operations are checked before the handle, so a model without them answers
  // DEV_FUNCTION_NOT_SUPPORT even for a bad handle.
  const SlotOperations* slots = Model().slots;
  if (slots == nullptr) return DEV_FUNCTION_NOT_SUPPORT;
  return OnModule(hConnection, [&](CMODULE& module) {
    Require(pSlotCount);
    slots->initSlot(module, pSlotCount);
  });
}

// Plain plug-ins have no slot server names; the answer does not depend on the handle.
int DEV_GetSlotServerName(int hConnection, uint8_t, char*) {
  TraceCall("DEV_GetSlotServerName", hConnection);
  return DEV_FUNCTION_NOT_SUPPORT;
}

int DEV_GetAliasName(int hConnection, int sideOrSlot, uint16_t first, uint16_t count, char* rows) {
  return AliasText("DEV_GetAliasName", TextKind::kName, hConnection, sideOrSlot, first, count, rows);
}

int DEV_GetAliasLogicOn(int hConnection, int sideOrSlot, uint16_t first, uint16_t count, char* rows) {
  return AliasText("DEV_GetAliasLogicOn", TextKind::kOn, hConnection, sideOrSlot, first, count, rows);
}

int DEV_GetAliasLogicOff(int hConnection, int sideOrSlot, uint16_t first, uint16_t count, char* rows) {
  return AliasText("DEV_GetAliasLogicOff", TextKind::kOff, hConnection, sideOrSlot, first, count, rows);
}

int DEV_GetScaleUnitName(int hConnection, int, int nCh, char* buffer16) {
  TraceCall("DEV_GetScaleUnitName", hConnection);
  // A model without unit texts answers DEV_OK with 16 zero bytes and never touches the connection,
  // so a bad handle also gets DEV_OK. A null buffer is skipped instead of being reported.
  if (Model().units.step == 0) {
    if (buffer16 != nullptr) std::memset(buffer16, 0, kTextBytes);
    return DEV_OK;
  }
  return OnModule(hConnection, [&](CMODULE& module) {
    Require(buffer16);
    module.GetScaleUnitName(nCh, buffer16);
  });
}

}  // extern "C"
