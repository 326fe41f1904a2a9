/*
 * The device plug-in interface: every plug-in is a shared library that
 * exports these DEV_* functions with C linkage under their plain names
 * (the spellings DEV_GetSytemTime and DEV_SetResopnseEventHandle are part of
 * the interface). The server binds each export by name with dlsym when it
 * calls it. All integers are little-endian; records are packed.
 *
 * Unless noted, a function returns an error code: 0 success, otherwise one of
 * the codes below (names in the server's error table).
 */
#ifndef CORVEL_DEVPLUGIN_H
#define CORVEL_DEVPLUGIN_H

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include "devtypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Error codes produced by plug-ins (1000 + n for Modbus exception n). */
enum DEV_ERROR {
  DEV_OK = 0,
  DEV_ILLEGAL_FUNCTION = 1001,
  DEV_ILLEGAL_DATA_ADDRESS = 1002,
  DEV_ILLEGAL_DATA_VALUE = 1003,
  DEV_SLAVE_DEVICE_FAILURE = 1004,
  DEV_SLAVE_DEVICE_BUSY = 1005,
  DEV_EIO_TIME_OUT = 2001,
  DEV_EIO_INIT_SOCKETS_FAIL = 2002,
  DEV_EIO_CREATING_SOCKET_ERROR = 2003,
  DEV_EIO_RESPONSE_BAD = 2004,
  DEV_EIO_SOCKET_DISCONNECT = 2005,
  DEV_PROTOCOL_TYPE_ERROR = 2006,
  DEV_EIO_IP_ADDRESS_ERROR = 2007,
  DEV_EIO_CONNECT_FAIL = 2008,
  DEV_EIO_SOCKET_ERROR = 2009,
  DEV_HANDLE_ERROR = 4002,
  DEV_SLOT_OUT_OF_RANGE = 4003,
  DEV_CHANNEL_OUT_OF_RANGE = 4004,
  DEV_COIL_TYPE_ERROR = 4005,
  DEV_REGISTER_TYPE_ERROR = 4006,
  DEV_FUNCTION_NOT_SUPPORT = 4007,
  DEV_OUTPUT_VALUE_OUT_OF_RANGE = 4008,
  DEV_INPUT_VALUE_OUT_OF_RANGE = 4009,
  DEV_INVALID_DLL_HANDLE = 5003,
  DEV_FUNCTION_FAIL = 6001
};

/* Connection handles: position in the plug-in's module list + 20001. */
#define DEV_HANDLE_FIRST 20001
#define DEV_HANDLE_LAST 29999

/* Opaque host context handed to DEV_Create and back to the relay callback.
 * Wide enough for a pointer on this platform. */
typedef uintptr_t DEV_HOSTCONTEXT;

#pragma pack(push, 1)

/* One channel-type row of a model (84 bytes). */
typedef struct DEV_CHTYPEINFO {
  uint16_t wTypeFrom;      /* first channel-type code of the row */
  uint16_t wTypeTo;        /* last channel-type code (inclusive) */
  char szChName[31];       /* channel kind: "DI", "DO", "AI", ... */
  char szModeName[31];     /* mode: "DI", "CNT", "PULSE", ... */
  uint16_t wTagIDBase;     /* first tag id of this kind */
  uint8_t reserved1;
  uint8_t bytDataType;     /* tag data type code */
  uint8_t bytWritable;
  uint8_t bytOutput;
  uint8_t bytHasEnableBit;
  uint8_t bytDisabledMode;
  uint8_t bytScaled;       /* converted by DEV_Raw2Value */
  uint8_t bytFloatRaw;     /* raw 32 bits are an IEEE single */
  uint8_t reserved2[8];
} DEV_CHTYPEINFO;

/* One range row of the new generation's scaling (20 bytes). */
typedef struct RAWRANGE {
  int32_t nChType; /* key: channel type (module id for the modular controller) */
  int32_t nRawLow;
  int32_t nRawHigh;
  int32_t nEngLow;
  int32_t nEngHigh;
} RAWRANGE;

/* One entry of the system-tag list (48 bytes). */
typedef struct DEV_SYSTEMTAG {
  char szName[32];
  uint8_t data[16];
} DEV_SYSTEMTAG;

#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(DEV_CHTYPEINFO) == 84, "DEV_CHTYPEINFO is 84 bytes");
static_assert(sizeof(RAWRANGE) == 20, "RAWRANGE is 20 bytes");
static_assert(sizeof(DEV_SYSTEMTAG) == 48, "DEV_SYSTEMTAG is 48 bytes");
#endif

/* Channel-text rows of DEV_GetAlias*: 17 bytes per channel, 16 written. */
#define DEV_ALIAS_ROW 17

/*
 * Manual-reset event shared by host and plug-in in relay mode. The host owns
 * it; the plug-in only waits on, sets and resets it.
 */
typedef struct DEV_EVENT {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  int signalled;
} DEV_EVENT;

static inline void DevEventInit(DEV_EVENT* e) {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_mutex_init(&e->mutex, NULL);
  pthread_cond_init(&e->cond, &attr);
  pthread_condattr_destroy(&attr);
  e->signalled = 0;
}
static inline void DevEventDestroy(DEV_EVENT* e) {
  pthread_cond_destroy(&e->cond);
  pthread_mutex_destroy(&e->mutex);
}
static inline void DevEventSet(DEV_EVENT* e) {
  pthread_mutex_lock(&e->mutex);
  e->signalled = 1;
  pthread_cond_broadcast(&e->cond);
  pthread_mutex_unlock(&e->mutex);
}
static inline void DevEventReset(DEV_EVENT* e) {
  pthread_mutex_lock(&e->mutex);
  e->signalled = 0;
  pthread_mutex_unlock(&e->mutex);
}
/* Returns 1 when the event was set within ms milliseconds, else 0. */
static inline int DevEventWait(DEV_EVENT* e, uint32_t ms) {
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += (long)(ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  pthread_mutex_lock(&e->mutex);
  int rc = 0;
  while (!e->signalled && rc == 0) rc = pthread_cond_timedwait(&e->cond, &e->mutex, &deadline);
  int set = e->signalled;
  pthread_mutex_unlock(&e->mutex);
  return set;
}

/* Relay callback: the host sends the request in buffer (length in *length)
 * its own way, puts the response and its length there and sets the response
 * event. */
typedef void (*DEV_RELAYPROC)(DEV_HOSTCONTEXT dwHandle, uint8_t* buffer512, int* length);

/* Signatures of the exports, as function-pointer types for dlsym. */
typedef int (*PFN_DEV_Init)(void);
typedef int (*PFN_DEV_Create)(DEV_HOSTCONTEXT dwHandle, const char* szIP, uint16_t wPort, uint8_t unitId,
                              uint32_t dwTimeOut, uint16_t value, int* phConnection);
typedef int (*PFN_DEV_Remove)(int hConnection);
typedef int (*PFN_DEV_Connect)(int hConnection);
typedef int (*PFN_DEV_Disconnect)(int hConnection);
typedef int (*PFN_DEV_CheckConnect)(int hConnection);
typedef int (*PFN_DEV_InitSlot)(int hConnection, int* pSlotCount);
typedef int (*PFN_DEV_InitSlotV2)(int hConnection, uint16_t* pSlotIds, int* pSlotCount);
typedef int (*PFN_DEV_SetSlotCntAndMaxChannels)(int hConnection, uint16_t slotCount, uint16_t maxChannels);
typedef int (*PFN_DEV_TriggerDataLogging)(int hConnection, const char* szIP, uint16_t wPort, const char* name,
                                          uint16_t value);
typedef int (*PFN_DEV_GetModuleType)(int hConnection, uint8_t bytSlot, int16_t* pType);
typedef const char* (*PFN_DEV_GetModuleName)(void);
typedef int (*PFN_DEV_SetSyncHandle)(int hConnection, uint32_t value);
typedef int (*PFN_DEV_SetNotifyConn)(int hConnection, uint32_t value);
typedef int (*PFN_DEV_StartSync)(int hConnection);
typedef int (*PFN_DEV_StopSync)(int hConnection);
typedef int (*PFN_DEV_SetConnectTimer)(int hConnection, uint32_t dwTimeOut, uint16_t value);
typedef int (*PFN_DEV_SetTCPPort)(int hConnection, uint16_t wPort);
typedef void (*PFN_DEV_SetHeaderData)(int hConnection, const uint8_t* data, int length);
typedef void (*PFN_DEV_SetResopnseEventHandle)(int hConnection, DEV_EVENT* responseEvent,
                                               DEV_EVENT* responseDoneEvent);
typedef int (*PFN_DEV_SetCallbackRWModbusCmd)(int hConnection, DEV_RELAYPROC callback);
typedef uint8_t (*PFN_DEV_GetChTypeInfo)(DEV_CHTYPEINFO* pInfo, uint8_t chType);
typedef const DEV_SYSTEMTAG* (*PFN_DEV_GetSupportSystemTag)(int* pCount);
typedef int (*PFN_DEV_GetTagValue)(int hConnection, int nSlot, uint16_t wTagID, VARIANT* pValue);
typedef int (*PFN_DEV_SetTagValue)(int hConnection, int nSlot, uint16_t wTagID, VARIANT* pValue);
typedef int (*PFN_DEV_ReadCoils)(int hConnection, int type, uint16_t start, uint16_t count, uint8_t* bits);
typedef int (*PFN_DEV_WriteCoils)(int hConnection, uint16_t start, uint16_t count, const uint8_t* bits);
typedef int (*PFN_DEV_ReadRegs)(int hConnection, int type, uint16_t start, uint16_t count, uint16_t* words);
typedef int (*PFN_DEV_WriteRegs)(int hConnection, uint16_t start, uint16_t count, const uint16_t* words);
typedef int (*PFN_DEV_GetSytemTime)(int hConnection, uint16_t* sixWords);
typedef int (*PFN_DEV_GetServerName)(int hConnection, char* buffer60);
typedef int (*PFN_DEV_GetSlotServerName)(int hConnection, uint8_t bytSlot, char* buffer60);
typedef int (*PFN_DEV_GetAliasName)(int hConnection, int sideOrSlot, uint16_t first, uint16_t count, char* rows);
typedef int (*PFN_DEV_GetAliasLogicOn)(int hConnection, int sideOrSlot, uint16_t first, uint16_t count, char* rows);
typedef int (*PFN_DEV_GetAliasLogicOff)(int hConnection, int sideOrSlot, uint16_t first, uint16_t count, char* rows);
typedef int (*PFN_DEV_GetChannelNumbers)(int* in1, int* in2, int* in3, int* out1, int* out2, int* out3);
typedef uint8_t (*PFN_DEV_Raw2Value)(int key, uint32_t raw, double* pValue, uint8_t isFloat);
typedef int (*PFN_DEV_SetCreateTagOK)(int hConnection);
typedef int (*PFN_DEV_GetScaleUnitName)(int hConnection, int nSlot, int nCh, char* buffer16);
typedef int (*PFN_DEV_GetHeartbeatTimeUnit)(int hConnection, int16_t* pUnit);
typedef int (*PFN_DEV_GetTimeZoneIndex)(int hConnection, int16_t* pIndex);

/* Declarations for the plug-ins themselves (definitions are extern "C"). */
#ifdef CORVEL_PLUGIN_BUILD
#define DEV_EXPORT __attribute__((visibility("default")))
DEV_EXPORT int DEV_Init(void);
DEV_EXPORT int DEV_Create(DEV_HOSTCONTEXT dwHandle, const char* szIP, uint16_t wPort, uint8_t unitId,
                          uint32_t dwTimeOut, uint16_t value, int* phConnection);
DEV_EXPORT int DEV_Remove(int hConnection);
DEV_EXPORT int DEV_Connect(int hConnection);
DEV_EXPORT int DEV_Disconnect(int hConnection);
DEV_EXPORT int DEV_CheckConnect(int hConnection);
DEV_EXPORT int DEV_InitSlot(int hConnection, int* pSlotCount);
DEV_EXPORT int DEV_InitSlotV2(int hConnection, uint16_t* pSlotIds, int* pSlotCount);
DEV_EXPORT int DEV_SetSlotCntAndMaxChannels(int hConnection, uint16_t slotCount, uint16_t maxChannels);
DEV_EXPORT int DEV_TriggerDataLogging(int hConnection, const char* szIP, uint16_t wPort, const char* name,
                                      uint16_t value);
DEV_EXPORT int DEV_GetModuleType(int hConnection, uint8_t bytSlot, int16_t* pType);
DEV_EXPORT const char* DEV_GetModuleName(void);
DEV_EXPORT int DEV_SetSyncHandle(int hConnection, uint32_t value);
DEV_EXPORT int DEV_SetNotifyConn(int hConnection, uint32_t value);
DEV_EXPORT int DEV_StartSync(int hConnection);
DEV_EXPORT int DEV_StopSync(int hConnection);
DEV_EXPORT int DEV_SetConnectTimer(int hConnection, uint32_t dwTimeOut, uint16_t value);
DEV_EXPORT int DEV_SetTCPPort(int hConnection, uint16_t wPort);
DEV_EXPORT void DEV_SetHeaderData(int hConnection, const uint8_t* data, int length);
DEV_EXPORT void DEV_SetResopnseEventHandle(int hConnection, DEV_EVENT* responseEvent, DEV_EVENT* responseDoneEvent);
DEV_EXPORT int DEV_SetCallbackRWModbusCmd(int hConnection, DEV_RELAYPROC callback);
DEV_EXPORT uint8_t DEV_GetChTypeInfo(DEV_CHTYPEINFO* pInfo, uint8_t chType);
DEV_EXPORT const DEV_SYSTEMTAG* DEV_GetSupportSystemTag(int* pCount);
DEV_EXPORT int DEV_GetTagValue(int hConnection, int nSlot, uint16_t wTagID, VARIANT* pValue);
DEV_EXPORT int DEV_SetTagValue(int hConnection, int nSlot, uint16_t wTagID, VARIANT* pValue);
DEV_EXPORT int DEV_ReadCoils(int hConnection, int type, uint16_t start, uint16_t count, uint8_t* bits);
DEV_EXPORT int DEV_WriteCoils(int hConnection, uint16_t start, uint16_t count, const uint8_t* bits);
DEV_EXPORT int DEV_ReadRegs(int hConnection, int type, uint16_t start, uint16_t count, uint16_t* words);
DEV_EXPORT int DEV_WriteRegs(int hConnection, uint16_t start, uint16_t count, const uint16_t* words);
DEV_EXPORT int DEV_GetSytemTime(int hConnection, uint16_t* sixWords);
DEV_EXPORT int DEV_GetServerName(int hConnection, char* buffer60);
DEV_EXPORT int DEV_GetSlotServerName(int hConnection, uint8_t bytSlot, char* buffer60);
DEV_EXPORT int DEV_GetAliasName(int hConnection, int sideOrSlot, uint16_t first, uint16_t count, char* rows);
DEV_EXPORT int DEV_GetAliasLogicOn(int hConnection, int sideOrSlot, uint16_t first, uint16_t count, char* rows);
DEV_EXPORT int DEV_GetAliasLogicOff(int hConnection, int sideOrSlot, uint16_t first, uint16_t count, char* rows);
DEV_EXPORT int DEV_GetChannelNumbers(int* in1, int* in2, int* in3, int* out1, int* out2, int* out3);
DEV_EXPORT uint8_t DEV_Raw2Value(int key, uint32_t raw, double* pValue, uint8_t isFloat);
DEV_EXPORT int DEV_SetCreateTagOK(int hConnection);
DEV_EXPORT int DEV_GetScaleUnitName(int hConnection, int nSlot, int nCh, char* buffer16);
DEV_EXPORT int DEV_GetHeartbeatTimeUnit(int hConnection, int16_t* pUnit);
DEV_EXPORT int DEV_GetTimeZoneIndex(int hConnection, int16_t* pIndex);
#endif

#ifdef __cplusplus
}
#endif

#endif
