/*
 * Each Plugin owns one dlopen handle to a model's shared object, and copying is forbidden so that
 * only one object ever closes it. Every wrapper reorders or fills in arguments to match its
 * export's signature and returns the export's result unchanged. Handles that Create hands out are
 * plain ints, which the caller passes back into the per-device wrappers. Open chains Init, Create
 * and Connect, which is the order a device needs before any request, and the destructor unloads
 * the object.
 */
#pragma once

// A device plug-in loaded the way the server loads it: dlopen of
// <program folder>/<Model>.so, and every DEV_* export looked up by name with
// dlsym each time it is called, through the interface's function types.

#include <dlfcn.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "devplugin.h"

namespace corvel_test {

// The CORVEL_PROGRAM_DIR environment variable overrides the build-time macro of the same name, so
// the plug-ins can be taken from another folder without rebuilding.
inline std::string ProgramDir() {
  if (const char* dir = std::getenv("CORVEL_PROGRAM_DIR")) return dir;
  return CORVEL_PROGRAM_DIR;
}

class Plugin {
 public:
  // RTLD_NOW resolves every symbol at load, so a plug-in with an unresolved dependency fails here
  // and not halfway through a call. RTLD_LOCAL keeps two plug-ins loaded together from binding to
  // each other's exports.
  explicit Plugin(const std::string& model) : m_path(ProgramDir() + "/" + model + ".so") {
    m_handle = ::dlopen(m_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_handle == nullptr) throw std::runtime_error(std::string("dlopen: ") + ::dlerror());
  }
  ~Plugin() { Unload(); }
  // A copy would dlclose the same handle a second time.
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  // Unloads the plug-in now (what the server does when a device goes).
  void Unload() {
    // Nulling the handle lets the destructor run after an explicit Unload without closing twice.
    if (m_handle != nullptr) ::dlclose(m_handle);
    m_handle = nullptr;
  }
  const std::string& Path() const { return m_path; }

  // Throws with the export's name instead of returning null, so a missing symbol fails loudly and
  // not as a call through null.
  template <class Fn>
  Fn Export(const char* name) const {
    void* symbol = ::dlsym(m_handle, name);
    if (symbol == nullptr) throw std::runtime_error(std::string("missing export ") + name);
    return reinterpret_cast<Fn>(symbol);
  }

  int Init() { return Export<PFN_DEV_Init>("DEV_Init")(); }
  // Reorders to the export's argument order: host, ip, port, unit, timeout, value, handle.
  int Create(const char* ip, uint16_t port, uint32_t timeoutMs, int* handle, DEV_HOSTCONTEXT host = 0, uint8_t unit = 1,
             uint16_t value = 5000) {
    return Export<PFN_DEV_Create>("DEV_Create")(host, ip, port, unit, timeoutMs, value, handle);
  }
  int Remove(int h) { return Export<PFN_DEV_Remove>("DEV_Remove")(h); }
  int Connect(int h) { return Export<PFN_DEV_Connect>("DEV_Connect")(h); }
  int Disconnect(int h) { return Export<PFN_DEV_Disconnect>("DEV_Disconnect")(h); }
  int CheckConnect(int h) { return Export<PFN_DEV_CheckConnect>("DEV_CheckConnect")(h); }
  int InitSlot(int h, int* count) { return Export<PFN_DEV_InitSlot>("DEV_InitSlot")(h, count); }
  // Two zeros go ahead of the output pointer.
  int GetModuleType(int16_t* type) { return Export<PFN_DEV_GetModuleType>("DEV_GetModuleType")(0, 0, type); }
  const char* GetModuleName() { return Export<PFN_DEV_GetModuleName>("DEV_GetModuleName")(); }
  int SetSyncHandle(int h, uint32_t v) { return Export<PFN_DEV_SetSyncHandle>("DEV_SetSyncHandle")(h, v); }
  int SetNotifyConn(int h, uint32_t v) { return Export<PFN_DEV_SetNotifyConn>("DEV_SetNotifyConn")(h, v); }
  int StartSync(int h) { return Export<PFN_DEV_StartSync>("DEV_StartSync")(h); }
  int StopSync(int h) { return Export<PFN_DEV_StopSync>("DEV_StopSync")(h); }
  int SetConnectTimer(int h, uint32_t ms, uint16_t v) {
    return Export<PFN_DEV_SetConnectTimer>("DEV_SetConnectTimer")(h, ms, v);
  }
  int SetTCPPort(int h, uint16_t port) { return Export<PFN_DEV_SetTCPPort>("DEV_SetTCPPort")(h, port); }
  void SetHeaderData(int h, const uint8_t* data, int length) {
    Export<PFN_DEV_SetHeaderData>("DEV_SetHeaderData")(h, data, length);
  }
  void SetResponseEvents(int h, DEV_EVENT* response, DEV_EVENT* done) {
    // dlsym matches names exactly, so these strings must keep the interface's own spelling, e.g.
    // DEV_SetResopnseEventHandle and DEV_GetSytemTime.
    Export<PFN_DEV_SetResopnseEventHandle>("DEV_SetResopnseEventHandle")(h, response, done);
  }
  int SetRelayCallback(int h, DEV_RELAYPROC callback) {
    return Export<PFN_DEV_SetCallbackRWModbusCmd>("DEV_SetCallbackRWModbusCmd")(h, callback);
  }
  uint8_t GetChTypeInfo(DEV_CHTYPEINFO* info, uint8_t type) {
    return Export<PFN_DEV_GetChTypeInfo>("DEV_GetChTypeInfo")(info, type);
  }
  const DEV_SYSTEMTAG* GetSupportSystemTag(int* count) {
    return Export<PFN_DEV_GetSupportSystemTag>("DEV_GetSupportSystemTag")(count);
  }
  // Get and Set pass slot 0; only SetSlotTagValue passes a caller's slot.
  int GetTagValue(int h, uint16_t id, VARIANT* v) {
    return Export<PFN_DEV_GetTagValue>("DEV_GetTagValue")(h, 0, id, v);
  }
  int SetTagValue(int h, uint16_t id, VARIANT* v) {
    return Export<PFN_DEV_SetTagValue>("DEV_SetTagValue")(h, 0, id, v);
  }
  // The slot-addressed form (the modular controller takes slots 1..count).
  int SetSlotTagValue(int h, int slot, uint16_t id, VARIANT* v) {
    return Export<PFN_DEV_SetTagValue>("DEV_SetTagValue")(h, slot, id, v);
  }
  int ReadCoils(int h, int type, uint16_t start, uint16_t count, uint8_t* bits) {
    return Export<PFN_DEV_ReadCoils>("DEV_ReadCoils")(h, type, start, count, bits);
  }
  int WriteCoils(int h, uint16_t start, uint16_t count, const uint8_t* bits) {
    return Export<PFN_DEV_WriteCoils>("DEV_WriteCoils")(h, start, count, bits);
  }
  int ReadRegs(int h, int type, uint16_t start, uint16_t count, uint16_t* words) {
    return Export<PFN_DEV_ReadRegs>("DEV_ReadRegs")(h, type, start, count, words);
  }
  int WriteRegs(int h, uint16_t start, uint16_t count, const uint16_t* words) {
    return Export<PFN_DEV_WriteRegs>("DEV_WriteRegs")(h, start, count, words);
  }
  int GetSystemTime(int h, uint16_t* six) { return Export<PFN_DEV_GetSytemTime>("DEV_GetSytemTime")(h, six); }
  int GetServerName(int h, char* buffer60) { return Export<PFN_DEV_GetServerName>("DEV_GetServerName")(h, buffer60); }
  int GetSlotServerName(int h, char* buffer60) {
    return Export<PFN_DEV_GetSlotServerName>("DEV_GetSlotServerName")(h, 0, buffer60);
  }
  // kind 0 names, 1 on-texts, 2 off-texts.
  int GetAliasText(int kind, int h, int side, uint16_t first, uint16_t count, char* rows) {
    // kind picks one of three exports that share PFN_DEV_GetAliasName's signature: 0 picks names,
    // 1 on-texts and 2 off-texts.
    static const char* const kNames[] = {"DEV_GetAliasName", "DEV_GetAliasLogicOn", "DEV_GetAliasLogicOff"};
    return Export<PFN_DEV_GetAliasName>(kNames[kind])(h, side, first, count, rows);
  }
  // The six counts come back in the same order as ModelCase::counts: three input groups, then
  // three output groups.
  int GetChannelNumbers(int counts[6]) {
    return Export<PFN_DEV_GetChannelNumbers>("DEV_GetChannelNumbers")(&counts[0], &counts[1], &counts[2], &counts[3],
                                                                      &counts[4], &counts[5]);
  }
  uint8_t Raw2Value(int key, uint32_t raw, double* value, uint8_t isFloat) {
    return Export<PFN_DEV_Raw2Value>("DEV_Raw2Value")(key, raw, value, isFloat);
  }
  int SetCreateTagOK(int h) { return Export<PFN_DEV_SetCreateTagOK>("DEV_SetCreateTagOK")(h); }
  int GetScaleUnitName(int h, int ch, char* buffer16) {
    return Export<PFN_DEV_GetScaleUnitName>("DEV_GetScaleUnitName")(h, 0, ch, buffer16);
  }
  int GetHeartbeatTimeUnit(int h, int16_t* unit) {
    return Export<PFN_DEV_GetHeartbeatTimeUnit>("DEV_GetHeartbeatTimeUnit")(h, unit);
  }
  int GetTimeZoneIndex(int h, int16_t* index) {
    return Export<PFN_DEV_GetTimeZoneIndex>("DEV_GetTimeZoneIndex")(h, index);
  }

  // Create and connect to 127.0.0.1:port; the handle, or -1.
  int Open(uint16_t port, uint32_t timeoutMs = 5000) {
    // Starts at -1 so every failure returns -1. A failing Init skips Create, and Init runs again
    // on every Open.
    int h = -1;
    if (Init() != DEV_OK || Create("127.0.0.1", port, timeoutMs, &h) != DEV_OK) return -1;
    if (Connect(h) != DEV_OK) return -1;
    return h;
  }

 private:
  std::string m_path;
  void* m_handle = nullptr;
};

}  // namespace corvel_test
