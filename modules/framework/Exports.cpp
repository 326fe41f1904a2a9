// The DEV_* exports of a plug-in. Every export with a result runs inside the
// error boundary; the model comes from ThisModel() of the plug-in's folder.

#include <cstring>
#include <memory>

#include "ChannelTypes.h"
#include "DebugSwitch.h"
#include "DevError.h"
#include "ExportHelpers.h"
#include "ModbusFrame.h"
#include "ModelDescriptor.h"
#include "ModuleList.h"
#include "TagFunctions.h"
#include "Trace.h"
#include "devplugin.h"

using namespace corvel::plugin;

namespace {

// Counts below 1 or above the export's limit raise DEV_ILLEGAL_DATA_VALUE. Counts arrive as
// uint16_t, so 0 is the only low value that can occur.
void CheckCount(int count, int limit) {
  if (count < 1 || count > limit) Raise(DEV_ILLEGAL_DATA_VALUE);
}

// Types outside a byte must not pass as a valid one after narrowing.
uint8_t TypeByte(int type) { return type >= 0 && type <= 0xFF ? static_cast<uint8_t>(type) : 0; }

}  // namespace

extern "C" {

// The socket layer needs no start-up on this platform.
int DEV_Init(void) {
  // A session begins: the switch is read again, as it is now in the file.
  if (Model().traceName != nullptr) RefreshTraceSwitch(Model().traceSwitch);
  // Traced after the refresh, so DEV_Init itself is traced under the switch as it now stands in
  // the file.
  TraceCall("DEV_Init");
  return DEV_OK;
}

// An empty address with port 0 builds the socket from the host handle alone; any other address
// must first pass IsValidIpText. Old-generation models give CModbus kRaisedCodeOffset, and the
// others give 0. A model with a makeModule hook builds its own module type; the rest get a plain
// CMODULE. *phConnection is written only after Modules().Add succeeds.
int DEV_Create(DEV_HOSTCONTEXT dwHandle, const char* szIP, uint16_t wPort, uint8_t unitId, uint32_t dwTimeOut,
               uint16_t value, int* phConnection) {
  TraceCall("DEV_Create");
  return Guarded([&] {
    Require(phConnection);
    const char* ip = szIP != nullptr ? szIP : "";
    std::unique_ptr<CSockEIO> socket;
    if (ip[0] == '\0' && wPort == 0) {
      socket = std::make_unique<CSockEIO>(dwHandle, dwTimeOut);
    } else {
      if (!IsValidIpText(ip)) Raise(DEV_EIO_IP_ADDRESS_ERROR);
      socket = std::make_unique<CSockEIO>(ip, wPort, dwTimeOut);
    }
    const uint8_t offset = Model().generation == Generation::kOld ? kRaisedCodeOffset : 0;
    auto modbus = std::make_unique<CModbus>(std::move(socket), unitId, offset);
    std::shared_ptr<CMODULE> module =
        Model().makeModule != nullptr
            ? Model().makeModule(Model(), std::move(modbus), dwHandle, ip, wPort, dwTimeOut, value, unitId)
            : std::make_shared<CMODULE>(Model(), std::move(modbus), dwHandle, ip, wPort, dwTimeOut, value, unitId);
    *phConnection = Modules().Add(std::move(module));
  });
}

// Guarded turns anything Remove raises into the result code.
int DEV_Remove(int hConnection) {
  TraceCall("DEV_Remove", hConnection);
  return Guarded([&] { Modules().Remove(hConnection); });
}

int DEV_Connect(int hConnection) {
  TraceCall("DEV_Connect", hConnection);
  return OnModule(hConnection, [](CMODULE& module) { module.Connect(); });
}

int DEV_Disconnect(int hConnection) {
  TraceCall("DEV_Disconnect", hConnection);
  return OnModule(hConnection, [](CMODULE& module) { module.Disconnect(); });
}

// A non-OK result of the socket's own check is raised, so it becomes this export's result
// unchanged.
int DEV_CheckConnect(int hConnection) {
  TraceCall("DEV_CheckConnect", hConnection);
  return OnModule(hConnection, [](CMODULE& module) {
    int rc = module.Modbus().Socket().CheckConnect();
    if (rc != DEV_OK) Raise(rc);
  });
}

// Needs no connection: the handle and slot byte are ignored. productId is narrowed to int16_t, so
// 0x9535 arrives as -27339 with the same 16 bits.
int DEV_GetModuleType(int hConnection, uint8_t, int16_t* pType) {
  TraceCall("DEV_GetModuleType", hConnection);
  if (pType != nullptr) *pType = static_cast<int16_t>(Model().productId);
  return DEV_OK;
}

const char* DEV_GetModuleName(void) {
  TraceCall("DEV_GetModuleName");
  return Model().moduleName;
}

int DEV_SetSyncHandle(int hConnection, uint32_t value) {
  TraceCall("DEV_SetSyncHandle", hConnection);
  return OnModule(hConnection, [&](CMODULE& module) { module.SetSyncHandle(value); });
}

int DEV_SetNotifyConn(int hConnection, uint32_t value) {
  TraceCall("DEV_SetNotifyConn", hConnection);
  return OnModule(hConnection, [&](CMODULE& module) { module.SetNotifyConn(value); });
}

// Only looks the handle up; whatever the lookup raises becomes the result, otherwise the result is
// DEV_OK. DEV_StopSync does the same.
int DEV_StartSync(int hConnection) {
  TraceCall("DEV_StartSync", hConnection);
  return Guarded([&] { Modules().Get(hConnection); });
}

int DEV_StopSync(int hConnection) {
  TraceCall("DEV_StopSync", hConnection);
  return Guarded([&] { Modules().Get(hConnection); });
}

int DEV_SetConnectTimer(int hConnection, uint32_t dwTimeOut, uint16_t value) {
  TraceCall("DEV_SetConnectTimer", hConnection);
  return OnModule(hConnection, [&](CMODULE& module) { module.SetConnectTimer(dwTimeOut, value); });
}

int DEV_SetTCPPort(int hConnection, uint16_t wPort) {
  TraceCall("DEV_SetTCPPort", hConnection);
  return OnModule(hConnection, [&](CMODULE& module) { module.SetTCPPort(wPort); });
}

// An unknown handle leaves Find empty, and the call then does nothing. The prefix is replaced
// while the connection's operation lock is held.
void DEV_SetHeaderData(int hConnection, const uint8_t* data, int length) {
  TraceCall("DEV_SetHeaderData", hConnection);
  try {
    if (auto module = Modules().Find(hConnection)) {
      std::lock_guard lock(module->OperationLock());
      module->Modbus().SetHeaderData(data, length);
    }
  } catch (...) {
    // No result to report; the connection keeps its old prefix.
  }
}

// Same pattern as DEV_SetHeaderData: there is no result and failures are dropped. The two event
// pointers are handed to the socket under the operation lock.
void DEV_SetResopnseEventHandle(int hConnection, DEV_EVENT* responseEvent, DEV_EVENT* responseDoneEvent) {
  TraceCall("DEV_SetResopnseEventHandle", hConnection);
  try {
    if (auto module = Modules().Find(hConnection)) {
      std::lock_guard lock(module->OperationLock());
      module->Modbus().Socket().SetResponseEvents(responseEvent, responseDoneEvent);
    }
  } catch (...) {
  }
}

int DEV_SetCallbackRWModbusCmd(int hConnection, DEV_RELAYPROC callback) {
  TraceCall("DEV_SetCallbackRWModbusCmd", hConnection);
  return OnModule(hConnection, [&](CMODULE& module) { module.SetRelayCallback(callback); });
}

// Returns 1 and a full copy of the first row covering chType. Returns 0 when no row covers it or
// pInfo is null. With PardoB's table, type 15 finds the AI row for 11 to 29.
uint8_t DEV_GetChTypeInfo(DEV_CHTYPEINFO* pInfo, uint8_t chType) {
  TraceCall("DEV_GetChTypeInfo");
  const DEV_CHTYPEINFO* row = FindChType(Model().chTypes, chType);
  if (row == nullptr || pInfo == nullptr) return 0;
  std::memcpy(pInfo, row, sizeof(*row));
  return 1;
}

const DEV_SYSTEMTAG* DEV_GetSupportSystemTag(int* pCount) {
  TraceCall("DEV_GetSupportSystemTag");
  auto tags = PlainSystemTags();
  if (pCount != nullptr) *pCount = static_cast<int>(tags.size());
  return tags.data();
}

// Both tag exports hand the model's systemFunctions table to DispatchTag and differ only in
// TagAccess.
int DEV_GetTagValue(int hConnection, int nSlot, uint16_t wTagID, VARIANT* pValue) {
  TraceCall("DEV_GetTagValue", hConnection);
  return DispatchTag(Model().systemFunctions, TagAccess::kGet, hConnection, nSlot, wTagID, pValue);
}

int DEV_SetTagValue(int hConnection, int nSlot, uint16_t wTagID, VARIANT* pValue) {
  TraceCall("DEV_SetTagValue", hConnection);
  return DispatchTag(Model().systemFunctions, TagAccess::kSet, hConnection, nSlot, wTagID, pValue);
}

// The count is checked before the pointer, so count 0 fails with DEV_ILLEGAL_DATA_VALUE even when
// bits is null. The address passed on is start + 1 wrapped to 16 bits, so start 0xFFFF becomes 0.
// A type outside 0 to 255 goes on as 0.
int DEV_ReadCoils(int hConnection, int type, uint16_t start, uint16_t count, uint8_t* bits) {
  TraceCall("DEV_ReadCoils", hConnection);
  return OnModule(hConnection, [&](CMODULE& module) {
    CheckCount(count, kMaxReadBits);
    Require(bits);
    module.Modbus().ReadCoils(TypeByte(type), static_cast<uint16_t>(start + 1), count, bits);
  });
}

// One coil goes out as a single-coil write carrying only bit 0 of bits[0]; two or more go out as
// one multi-coil write, limited by kMaxWriteBits.
int DEV_WriteCoils(int hConnection, uint16_t start, uint16_t count, const uint8_t* bits) {
  TraceCall("DEV_WriteCoils", hConnection);
  return OnModule(hConnection, [&](CMODULE& module) {
    CheckCount(count, kMaxWriteBits);
    Require(bits);
    const uint16_t address = static_cast<uint16_t>(start + 1);
    if (count == 1) {
      module.Modbus().WriteCoil(address, bits[0] & 1);
    } else {
      module.Modbus().WriteCoils(address, count, bits);
    }
  });
}

// Same checks and start + 1 address as DEV_ReadCoils, with the register limit; the last argument
// to ReadRegs is always false here.
int DEV_ReadRegs(int hConnection, int type, uint16_t start, uint16_t count, uint16_t* words) {
  TraceCall("DEV_ReadRegs", hConnection);
  return OnModule(hConnection, [&](CMODULE& module) {
    CheckCount(count, kMaxReadRegisters);
    Require(words);
    module.Modbus().ReadRegs(TypeByte(type), static_cast<uint16_t>(start + 1), count, words, false);
  });
}

// Count 1 uses the single-register write with words[0]; larger counts use one multi-register
// write.
int DEV_WriteRegs(int hConnection, uint16_t start, uint16_t count, const uint16_t* words) {
  TraceCall("DEV_WriteRegs", hConnection);
  return OnModule(hConnection, [&](CMODULE& module) {
    CheckCount(count, kMaxWriteRegisters);
    Require(words);
    const uint16_t address = static_cast<uint16_t>(start + 1);
    if (count == 1) {
      module.Modbus().WriteReg(address, words[0]);
    } else {
      module.Modbus().WriteRegs(address, count, words);
    }
  });
}

// The pointer is checked inside the guarded body, so a null sixWords is reported as
// DEV_FUNCTION_FAIL rather than passed on.
int DEV_GetSytemTime(int hConnection, uint16_t* sixWords) {
  TraceCall("DEV_GetSytemTime", hConnection);
  return OnModule(hConnection, [&](CMODULE& module) {
    Require(sixWords);
    module.GetSystemTime(sixWords);
  });
}

int DEV_GetServerName(int hConnection, char* buffer60) {
  TraceCall("DEV_GetServerName", hConnection);
  return OnModule(hConnection, [&](CMODULE& module) {
    Require(buffer60);
    module.GetServerName(buffer60);
  });
}

// Needs no connection. Each non-null pointer gets its entry of channelNumbers in the order in1,
// in2, in3, out1, out2, out3. PardoB's {8, 8, 0, 8, 2, 0} gives in1 8, in2 8, out1 8 and out2 2.
int DEV_GetChannelNumbers(int* in1, int* in2, int* in3, int* out1, int* out2, int* out3) {
  TraceCall("DEV_GetChannelNumbers");
  int* out[6] = {in1, in2, in3, out1, out2, out3};
  for (int i = 0; i < 6; ++i) {
    if (out[i] != nullptr) *out[i] = Model().channelNumbers[i];
  }
  return DEV_OK;
}

// A null pValue gives 0 without calling the model's converter; otherwise the converter's answer is
// returned as is.
uint8_t DEV_Raw2Value(int key, uint32_t raw, double* pValue, uint8_t isFloat) {
  TraceCall("DEV_Raw2Value");
  if (pValue == nullptr) return 0;
  return Model().raw2Value(key, raw, pValue, isFloat);
}

int DEV_SetCreateTagOK(int hConnection) {
  TraceCall("DEV_SetCreateTagOK", hConnection);
  return OnModule(hConnection, [](CMODULE& module) { module.SetCreateTagOK(); });
}

int DEV_GetHeartbeatTimeUnit(int hConnection, int16_t* pUnit) {
  TraceCall("DEV_GetHeartbeatTimeUnit", hConnection);
  return OnModule(hConnection, [&](CMODULE& module) {
    Require(pUnit);
    module.GetHeartbeatTimeUnit(pUnit);
  });
}

// Three cases, in order. A slot model asked with a null pointer gets DEV_OK with nothing written.
// An old-generation model answers 0 without touching the connection. Every other case asks the
// module, where a null pIndex fails with DEV_FUNCTION_FAIL.
int DEV_GetTimeZoneIndex(int hConnection, int16_t* pIndex) {
  TraceCall("DEV_GetTimeZoneIndex", hConnection);
  if (pIndex == nullptr && Model().slotVariant != nullptr) return DEV_OK;
  if (Model().generation == Generation::kOld) {
    if (pIndex != nullptr) *pIndex = 0;
    return DEV_OK;
  }
  return OnModule(hConnection, [&](CMODULE& module) {
    Require(pIndex);
    module.GetTimeZoneIndex(pIndex);
  });
}

}  // extern "C"
