#include "devices/Device.h"

#include <cstring>

#include "platform/TimeUtil.h"

CDEVICE::CDEVICE(CNODEBASE* owner, const std::string& name, const std::string& modelName, uint8_t useOpcGw,
                 int8_t series)
    : CNODE(owner, name, modelName, this, NODE_KIND_DEVICE), m_bUseOPCGW(useOpcGw), m_nSeries(series) {}

CDEVICE::~CDEVICE() {
  std::lock_guard lock(m_pendingMutex);
  m_lstPendingWrite.clear();
}

int CDEVICE::InitSlot(int /*handle*/) { return 0; }
int CDEVICE::InitSlotV2(int /*handle*/) { return 0; }

int CDEVICE::CreateTempPluginDevice(int* /*handle*/) { return DEVRESULT_INVALID_DLL_HANDLE; }
int CDEVICE::ConnectTemp(int /*handle*/) { return DEVRESULT_INVALID_DLL_HANDLE; }
void CDEVICE::DisconnectTemp(int /*handle*/) {}
void CDEVICE::RemoveTemp(int /*handle*/) {}
int CDEVICE::GetDeviceClock(uint16_t /*clock*/[6], int /*handle*/) { return DEVRESULT_INVALID_DLL_HANDLE; }

int CDEVICE::GetScaleUnitName(int /*slot*/, int /*channel*/, char out[16], int /*handle*/) {
  std::memset(out, 0, 16);
  return 0;
}

HRESULT CDEVICE::TriggerDataLogging(const std::string& /*ip*/, uint16_t /*port*/, const std::string& /*name*/,
                                    uint16_t /*number*/) {
  return E_FAIL;
}

std::string CDEVICE::GetAliasName(int /*first*/, int /*second*/) { return std::string(); }

void CDEVICE::GetSlotColumns(int /*slotIndex*/, int& slotType, int& enChNumber, int& chLocked) {
  slotType = enChNumber = chLocked = 0;
}

HRESULT CDEVICE::WriteNameTagValue(CTAG& /*tag*/, const VARIANT& /*value*/, FILETIME& /*deviceTime*/) { return E_FAIL; }
HRESULT CDEVICE::ReadNameTagValue(CTAG& /*tag*/, FILETIME& /*deviceTime*/) { return E_FAIL; }

void CDEVICE::SetDeviceTime(const SYSTEMTIME& time) {
  std::lock_guard lock(m_timeMutex);
  uint16_t dayOfWeek = m_DeviceTime.wDayOfWeek;
  m_DeviceTime = time;
  m_DeviceTime.wDayOfWeek = dayOfWeek;
}

void CDEVICE::GetDeviceTime(SYSTEMTIME* out) const {
  std::lock_guard lock(m_timeMutex);
  uint16_t dayOfWeek = out->wDayOfWeek;
  *out = m_DeviceTime;
  out->wDayOfWeek = dayOfWeek;
}

bool CDEVICE::GetDeviceTimeStamp(FILETIME& out) const {
  SYSTEMTIME st{};
  GetDeviceTime(&st);
  if (st.wYear == 0) return false;
  return platform::SystemTimeToFileTime(st, out);
}

void CDEVICE::AddPendingWrite(RTU_PROTOCOL::CWriteMsg* msg) {
  std::lock_guard lock(m_pendingMutex);
  m_lstPendingWrite.push_back(msg);
}
