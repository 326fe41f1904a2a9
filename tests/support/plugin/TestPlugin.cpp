// A device plug-in for tests: answers every export from the script that the
// test executable holds (TestPluginScript.h) and records each call. Built
// twice: whole, and with TEST_PLUGIN_PARTIAL without four exports.

#include <cstdio>
#include <cstring>
#include <string>

#include "TestPluginScript.h"
#include "devplugin.h"

// The script lives in the test program; a program without one leaves this null.
#pragma weak CorvelTestPluginScript

namespace {

using corvel_test::TestPluginScript;

// The test program's script; a program without one gets a private one.
TestPluginScript* Script() {
  // The lookup runs once, on the first call from any export or from the load constructor, and its
  // pointer is kept for the library's life; what CorvelTestPluginScript would return on later
  // calls is never asked for.
  static TestPluginScript* script = [] {
    static TestPluginScript fallback;
    // Because of the weak declaration, the function's address is null in a program that does not
    // define it, so it is called only when it exists.
    TestPluginScript* found = CorvelTestPluginScript != nullptr ? CorvelTestPluginScript() : nullptr;
    return found != nullptr ? found : &fallback;
  }();
  return script;
}

// Records the call and runs the test's hook; returns the scripted result.
int Enter(const char* name, const std::string& args) {
  TestPluginScript* s = Script();
  std::function<void(const std::string&)> hook;
  // Zero stands for no scripted result, and every caller takes zero as the signal to go on with
  // its normal behaviour.
  int result = 0;
  {
    std::lock_guard lock(s->mutex);
    // A call is recorded as the export name, then a space and the arguments when there are any;
    // e.g. Checked("DEV_Connect", 5) records "DEV_Connect 5" and DEV_Init records just "DEV_Init".
    s->calls.push_back(args.empty() ? std::string(name) : std::string(name) + " " + args);
    auto it = s->results.find(name);
    if (it != s->results.end()) result = it->second;
    // The hook is copied out and run only after the lock is released, so a hook that takes the
    // script's mutex itself does not block on a lock this thread already holds.
    hook = s->onCall;
  }
  if (hook) hook(name);
  return result;
}

// Each call made with a handle not in the open set is counted, so a test can check that no export
// was reached with a removed or never-made handle.
bool IsOpen(int handle) {
  std::lock_guard lock(Script()->mutex);
  if (Script()->openHandles.count(handle) != 0) return true;
  ++Script()->staleHandleCalls;
  return false;
}

// A scripted result, else the handle check of the real plug-ins.
int Checked(const char* name, int handle, const std::string& more = std::string()) {
  // A non-zero scripted result is returned as it stands, without looking at the handle and without
  // counting a stale call.
  int result = Enter(name, std::to_string(handle) + more);
  if (result != 0) return result;
  return IsOpen(handle) ? DEV_OK : DEV_HANDLE_ERROR;
}

// The whole buffer is zeroed first; text of size bytes or more fills it with exactly its first
// size bytes and no zero after them.
void CopyText(char* out, size_t size, const std::string& text) {
  std::memset(out, 0, size);
  std::memcpy(out, text.data(), text.size() < size ? text.size() : size);
}

// Runs when the library is loaded, as OnUnload does when it is unloaded, so a test can count how
// often the host loaded and released the plug-in; the first Script call here also fixes which
// script is used.
__attribute__((constructor)) void OnLoad() {
  std::lock_guard lock(Script()->mutex);
  ++Script()->loads;
}

__attribute__((destructor)) void OnUnload() {
  std::lock_guard lock(Script()->mutex);
  ++Script()->unloads;
}

// The rows of a text request: "<text><n>" for channel n from the first row
// of the table on or, with side-relative texts, from the first channel's row
// of its group (outputs follow the inputs in the channel numbering).
void WriteTexts(const char* text, int side, uint16_t first, uint16_t count, char* rows) {
  bool relative;
  int inputs;
  {
    std::lock_guard lock(Script()->mutex);
    relative = Script()->sideRelativeTexts;
    inputs = Script()->channelNumbers[0] + Script()->channelNumbers[1] + Script()->channelNumbers[2];
  }
  // With side-relative texts the rows start at the first channel's row of its side: outputs (side
  // not 0) are numbered after all inputs, so e.g. inputs 4+4+0 = 8, side 1 and first 9 give row 1.
  // Otherwise rows run from row 0, whatever first is.
  const int firstRow = relative ? first - (side != 0 ? inputs : 0) : 0;
  for (int i = 0; i < count; ++i) {
    // Output rows carry an O after the text, e.g. AliasO9 for output channel 9 and Alias3 for
    // input channel 3; without side-relative texts every row is the text and the channel number.
    std::string cell = relative ? std::string(text) + (side != 0 ? "O" : "") + std::to_string(first + i)
                                : std::string(text) + std::to_string(first + i);
    // Rows are DEV_ALIAS_ROW bytes apart, yet only the first 16 bytes of each are zeroed and
    // written.
    CopyText(rows + (firstRow + i) * DEV_ALIAS_ROW, 16, cell);
  }
}

}  // namespace

extern "C" {

// Only records the call; the result is the scripted one, zero by default.
DEV_EXPORT int DEV_Init(void) { return Enter("DEV_Init", ""); }

DEV_EXPORT int DEV_Create(DEV_HOSTCONTEXT /*dwHandle*/, const char* szIP, uint16_t wPort, uint8_t unitId,
                          uint32_t dwTimeOut, uint16_t value, int* phConnection) {
  // The address, port, unit id, time-out and value are all recorded, so tests can check the
  // parameters the host passed.
  char args[160];
  std::snprintf(args, sizeof args, "%s %u %u %u %u", szIP, wPort, unitId, dwTimeOut, value);
  int result = Enter("DEV_Create", args);
  // A scripted failure returns before any handle is made, leaving *phConnection untouched.
  if (result != 0) return result;
  std::lock_guard lock(Script()->mutex);
  // Takes the lowest free handle from DEV_HANDLE_FIRST up, so a removed handle is handed out
  // again: with FIRST and FIRST+1 open and FIRST removed, the next create gets FIRST.
  int handle = DEV_HANDLE_FIRST;
  while (Script()->openHandles.count(handle) != 0) ++handle;
  Script()->openHandles.insert(handle);
  *phConnection = handle;
  return DEV_OK;
}

DEV_EXPORT int DEV_Remove(int hConnection) {
  int result = Checked("DEV_Remove", hConnection);
  // The handle is closed even when the call failed, by script or as stale, so a failed remove
  // still frees it.
  std::lock_guard lock(Script()->mutex);
  Script()->openHandles.erase(hConnection);
  return result;
}

DEV_EXPORT int DEV_Connect(int hConnection) { return Checked("DEV_Connect", hConnection); }
DEV_EXPORT int DEV_Disconnect(int hConnection) { return Checked("DEV_Disconnect", hConnection); }

#ifndef TEST_PLUGIN_PARTIAL
// Left out of the TEST_PLUGIN_PARTIAL build, as are DEV_TriggerDataLogging, DEV_GetServerName and
// DEV_SetCreateTagOK.
DEV_EXPORT int DEV_CheckConnect(int hConnection) { return Checked("DEV_CheckConnect", hConnection); }
#endif

DEV_EXPORT int DEV_InitSlot(int hConnection, int* pSlotCount) {
  int result = Checked("DEV_InitSlot", hConnection);
  // A successful slot set-up always reports four slots.
  if (result == 0) *pSlotCount = 4;
  return result;
}

// The slot id array is never written; only the count of four is reported.
DEV_EXPORT int DEV_InitSlotV2(int hConnection, uint16_t* /*pSlotIds*/, int* pSlotCount) {
  int result = Checked("DEV_InitSlotV2", hConnection);
  if (result == 0) *pSlotCount = 4;
  return result;
}

DEV_EXPORT int DEV_SetSlotCntAndMaxChannels(int hConnection, uint16_t slotCount, uint16_t maxChannels) {
  return Checked("DEV_SetSlotCntAndMaxChannels", hConnection,
                 " " + std::to_string(slotCount) + " " + std::to_string(maxChannels));
}

#ifndef TEST_PLUGIN_PARTIAL
DEV_EXPORT int DEV_TriggerDataLogging(int hConnection, const char* szIP, uint16_t wPort, const char* name,
                                      uint16_t value) {
  return Checked("DEV_TriggerDataLogging", hConnection,
                 std::string(" ") + szIP + " " + std::to_string(wPort) + " " + name + " " + std::to_string(value));
}
#endif

DEV_EXPORT int DEV_SetConnectTimer(int hConnection, uint32_t dwTimeOut, uint16_t value) {
  return Checked("DEV_SetConnectTimer", hConnection, " " + std::to_string(dwTimeOut) + " " + std::to_string(value));
}

DEV_EXPORT int DEV_SetTCPPort(int hConnection, uint16_t wPort) {
  return Checked("DEV_SetTCPPort", hConnection, " " + std::to_string(wPort));
}

// Only the first 20 bytes are recorded, as 40 hex digits, which with the closing zero fit the
// 64-byte buffer; the export has no result, so a scripted one is dropped.
DEV_EXPORT void DEV_SetHeaderData(int hConnection, const uint8_t* data, int length) {
  char hex[64] = {};
  for (int i = 0; i < length && i < 20; ++i) std::snprintf(hex + 2 * i, 3, "%02X", data[i]);
  Enter("DEV_SetHeaderData", std::to_string(hConnection) + " " + hex);
}

DEV_EXPORT uint8_t DEV_GetChTypeInfo(DEV_CHTYPEINFO* pInfo, uint8_t chType) {
  // A non-zero scripted result makes the lookup fail with 0.
  if (Enter("DEV_GetChTypeInfo", std::to_string(chType)) != 0) return 0;
  {
    std::lock_guard lock(Script()->mutex);
    // When the script lists channel types, only those are known and any other type fails; an empty
    // list makes every type a scaled mA analog input whose tag ids start at 2000.
    if (!Script()->chTypes.empty()) {
      auto it = Script()->chTypes.find(chType);
      if (it == Script()->chTypes.end()) return 0;
      *pInfo = it->second;
      return 1;
    }
  }
  std::memset(pInfo, 0, sizeof *pInfo);
  pInfo->wTypeFrom = chType;
  pInfo->wTypeTo = chType;
  std::snprintf(pInfo->szChName, sizeof pInfo->szChName, "AI");
  std::snprintf(pInfo->szModeName, sizeof pInfo->szModeName, "mA");
  pInfo->wTagIDBase = 2000;
  pInfo->bytScaled = 1;
  return 1;
}

// Every successful read returns the script's tagValue as a VT_I4, whatever the slot or tag id.
DEV_EXPORT int DEV_GetTagValue(int hConnection, int nSlot, uint16_t wTagID, VARIANT* pValue) {
  int result = Checked("DEV_GetTagValue", hConnection, " " + std::to_string(nSlot) + " " + std::to_string(wTagID));
  if (result != 0) return result;
  // The variant's old contents are released before it is overwritten.
  VariantClear(pValue);
  pValue->vt = VT_I4;
  std::lock_guard lock(Script()->mutex);
  pValue->lVal = Script()->tagValue;
  return DEV_OK;
}

DEV_EXPORT int DEV_SetTagValue(int hConnection, int nSlot, uint16_t wTagID, VARIANT* pValue) {
  // The written value is recorded by type: a VT_I4 as its plain number, floats with six decimals
  // and a prefix, e.g. r4:7.500000, booleans as bool:0 or bool:1, any other type as vt and its
  // type number.
  char number[64];
  if (pValue->vt == VT_R4)
    std::snprintf(number, sizeof number, "r4:%.6f", static_cast<double>(pValue->fltVal));
  else if (pValue->vt == VT_R8)
    std::snprintf(number, sizeof number, "r8:%.6f", pValue->dblVal);
  else if (pValue->vt == VT_BOOL)
    std::snprintf(number, sizeof number, "bool:%d", pValue->boolVal != 0 ? 1 : 0);
  else
    std::snprintf(number, sizeof number, "vt%d", pValue->vt);
  std::string value = pValue->vt == VT_I4 ? std::to_string(pValue->lVal) : std::string(number);
  return Checked("DEV_SetTagValue", hConnection,
                 " " + std::to_string(nSlot) + " " + std::to_string(wTagID) + " " + value);
}

// Copies the script's clock words into the caller's buffer, which must hold as many words as the
// script's clock array.
DEV_EXPORT int DEV_GetSytemTime(int hConnection, uint16_t* sixWords) {
  int result = Checked("DEV_GetSytemTime", hConnection);
  if (result != 0) return result;
  std::lock_guard lock(Script()->mutex);
  std::memcpy(sixWords, Script()->clock, sizeof Script()->clock);
  return DEV_OK;
}

#ifndef TEST_PLUGIN_PARTIAL
DEV_EXPORT int DEV_GetServerName(int hConnection, char* buffer60) {
  int result = Checked("DEV_GetServerName", hConnection);
  if (result != 0) return result;
  std::lock_guard lock(Script()->mutex);
  CopyText(buffer60, 60, Script()->serverName);
  return DEV_OK;
}
#endif

DEV_EXPORT int DEV_GetSlotServerName(int hConnection, uint8_t bytSlot, char* buffer60) {
  int result = Checked("DEV_GetSlotServerName", hConnection, " " + std::to_string(bytSlot));
  // The name comes from the slot number alone, e.g. Slot-3; the script plays no part.
  if (result == 0) CopyText(buffer60, 60, "Slot-" + std::to_string(bytSlot));
  return result;
}

DEV_EXPORT int DEV_GetAliasName(int hConnection, int sideOrSlot, uint16_t first, uint16_t count, char* rows) {
  int result = Checked("DEV_GetAliasName", hConnection,
                       " " + std::to_string(sideOrSlot) + " " + std::to_string(first) + " " + std::to_string(count));
  // Rows are written only on success; a failed call leaves the caller's table as it was.
  if (result == 0) WriteTexts("Alias", sideOrSlot, first, count, rows);
  return result;
}

DEV_EXPORT int DEV_GetAliasLogicOn(int hConnection, int sideOrSlot, uint16_t first, uint16_t count, char* rows) {
  int result = Checked("DEV_GetAliasLogicOn", hConnection,
                       " " + std::to_string(sideOrSlot) + " " + std::to_string(first) + " " + std::to_string(count));
  if (result == 0) WriteTexts("On", sideOrSlot, first, count, rows);
  return result;
}

DEV_EXPORT int DEV_GetAliasLogicOff(int hConnection, int sideOrSlot, uint16_t first, uint16_t count, char* rows) {
  int result = Checked("DEV_GetAliasLogicOff", hConnection,
                       " " + std::to_string(sideOrSlot) + " " + std::to_string(first) + " " + std::to_string(count));
  if (result == 0) WriteTexts("Off", sideOrSlot, first, count, rows);
  return result;
}

// The counts come straight from the script in order, the three input groups and then the three
// output groups; the scripted result is recorded but ignored.
DEV_EXPORT int DEV_GetChannelNumbers(int* in1, int* in2, int* in3, int* out1, int* out2, int* out3) {
  Enter("DEV_GetChannelNumbers", "");
  std::lock_guard lock(Script()->mutex);
  const int* n = Script()->channelNumbers;
  *in1 = n[0];
  *in2 = n[1];
  *in3 = n[2];
  *out1 = n[3];
  *out2 = n[4];
  *out3 = n[5];
  return DEV_OK;
}

// The value is the raw word multiplied by the script's rawFactor; key and isFloat are only
// recorded, and the export returns 1 whatever the scripted result.
DEV_EXPORT uint8_t DEV_Raw2Value(int key, uint32_t raw, double* pValue, uint8_t isFloat) {
  Enter("DEV_Raw2Value", std::to_string(key) + " " + std::to_string(raw) + " " + std::to_string(isFloat));
  std::lock_guard lock(Script()->mutex);
  *pValue = raw * Script()->rawFactor;
  return 1;
}

#ifndef TEST_PLUGIN_PARTIAL
DEV_EXPORT int DEV_SetCreateTagOK(int hConnection) { return Checked("DEV_SetCreateTagOK", hConnection); }
#endif

// The unit name is copied into the 16-byte buffer only after the handle check passes.
DEV_EXPORT int DEV_GetScaleUnitName(int hConnection, int nSlot, int nCh, char* buffer16) {
  int result = Checked("DEV_GetScaleUnitName", hConnection, " " + std::to_string(nSlot) + " " + std::to_string(nCh));
  if (result != 0) return result;
  std::lock_guard lock(Script()->mutex);
  CopyText(buffer16, 16, Script()->scaleUnit);
  return DEV_OK;
}

// Like DEV_GetTimeZoneIndex, the scripted value is written only after the handle check passes.
DEV_EXPORT int DEV_GetHeartbeatTimeUnit(int hConnection, int16_t* pUnit) {
  int result = Checked("DEV_GetHeartbeatTimeUnit", hConnection);
  if (result != 0) return result;
  std::lock_guard lock(Script()->mutex);
  *pUnit = Script()->heartbeatUnit;
  return DEV_OK;
}

DEV_EXPORT int DEV_GetTimeZoneIndex(int hConnection, int16_t* pIndex) {
  int result = Checked("DEV_GetTimeZoneIndex", hConnection);
  if (result != 0) return result;
  std::lock_guard lock(Script()->mutex);
  *pIndex = Script()->timeZoneIndex;
  return DEV_OK;
}

}  // extern "C"
