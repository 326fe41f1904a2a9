#include "TestDevice.h"

#include <cstring>

#include "base/SharedDefs.h"
#include "tree/Tag.h"

namespace corvel_test {

namespace {
std::string ValueText(const VARIANT& v) {
  if (v.vt == VT_R4) return StringFormat("%g", v.fltVal);
  if (v.vt == VT_R8) return StringFormat("%g", v.dblVal);
  return VariantToText(v);
}
}  // namespace

CTestDevice::CTestDevice(CNODEBASE* owner, const std::string& name, int8_t series, const std::string& modelName)
    : CDEVICE(owner, name, modelName, 0, series) {}

std::shared_ptr<CTestDevice> CTestDevice::Make(CNODEBASE* owner, const std::string& name, int8_t series,
                                               const std::string& modelName) {
  auto device = std::make_shared<CTestDevice>(owner, name, series, modelName);
  device->SetConnStr("192.168.1.5");
  device->SetTypeName(modelName);
  device->m_nQuality = static_cast<int16_t>(QUALITY_GOOD);
  device->m_bOnline = 1;
  return device;
}

std::vector<std::string> CTestDevice::Calls() const {
  std::lock_guard lock(m_callsMutex);
  return m_calls;
}

void CTestDevice::ClearCalls() {
  std::lock_guard lock(m_callsMutex);
  m_calls.clear();
}

void CTestDevice::Note(const std::string& call) {
  std::lock_guard lock(m_callsMutex);
  m_calls.push_back(call);
}

std::vector<std::pair<ActiveTagMessage, uint32_t>> CTestDevice::Received() const {
  std::lock_guard lock(m_callsMutex);
  return m_received;
}

void CTestDevice::Start(const std::string& ip, int port, int heartbeat, uint8_t sampling, uint8_t simulate,
                        uint16_t refresh, int timeout) {
  StoreStartSettings(ip, port, heartbeat, sampling, simulate, refresh, timeout);
  Note(StringFormat("Start %s %d", ip.c_str(), port));
}

std::shared_ptr<CDEVICE> CTestDevice::DeviceCopy(const std::string& /*ip*/, const std::string& /*newName*/) {
  return nullptr;
}

int CTestDevice::GetTagValue(CTAG* /*tag*/, int handle) {
  Note(StringFormat("GetTagValue %d", handle));
  return 0;
}

void CTestDevice::SetDeviceStruct(DeviceStruct* record) { FillCommonDeviceStruct(*record); }

void CTestDevice::OnReceive(ActiveTagMessage message, uint32_t protocolWord) {
  std::lock_guard lock(m_callsMutex);
  m_received.emplace_back(std::move(message), protocolWord);
}

void CTestDevice::Script(const std::function<void(CTestDevice&)>& edit) {
  std::lock_guard lock(m_scriptMutex);
  edit(*this);
}

void CTestDevice::WaitIfScripted() const {
  // Called without the lock: the hook may block until the test lets it go.
  const std::function<void()> wait = Scripted(onDeviceWait);
  if (wait) wait();
}

int CTestDevice::SetTagValue(CTAG* /*tag*/, VARIANT& value, int handle) {
  Note(StringFormat("SetTagValue %d %s", handle, ValueText(value).c_str()));
  WaitIfScripted();
  return Scripted(setTagValueResult);
}

int CTestDevice::InitSlot(int handle) {
  Note(StringFormat("InitSlot %d", handle));
  return Scripted(initSlotResult);
}

int CTestDevice::InitSlotV2(int handle) {
  Note(StringFormat("InitSlotV2 %d", handle));
  return Scripted(initSlotResult);
}

int CTestDevice::CreateTempPluginDevice(int* handle) {
  Note("CreateTempPluginDevice");
  const int result = Scripted(createTempResult);
  if (result == 0) *handle = Scripted(tempHandle);
  return result;
}

int CTestDevice::ConnectTemp(int handle) {
  Note(StringFormat("ConnectTemp %d", handle));
  const std::function<void()> connecting = Scripted(onConnectTemp);
  if (connecting) connecting();
  return Scripted(connectResult);
}

void CTestDevice::DisconnectTemp(int handle) { Note(StringFormat("DisconnectTemp %d", handle)); }

void CTestDevice::RemoveTemp(int handle) { Note(StringFormat("RemoveTemp %d", handle)); }

int CTestDevice::GetDeviceClock(uint16_t out[6], int handle) {
  Note(StringFormat("GetDeviceClock %d", handle));
  std::lock_guard lock(m_scriptMutex);
  if (clockResult == 0) std::memcpy(out, clock, sizeof clock);
  return clockResult;
}

int CTestDevice::GetScaleUnitName(int slot, int channel, char out[16], int handle) {
  Note(StringFormat("GetScaleUnitName %d %d %d", slot, channel, handle));
  const std::string unit = Scripted(scaleUnit);
  std::memset(out, 0, 16);
  std::memcpy(out, unit.data(), unit.size() < 16 ? unit.size() : 16);
  return 0;
}

HRESULT CTestDevice::TriggerDataLogging(const std::string& ip, uint16_t port, const std::string& name,
                                        uint16_t number) {
  Note(StringFormat("TriggerDataLogging %s %u %s %u", ip.c_str(), port, name.c_str(), number));
  return Scripted(triggerResult);
}

std::string CTestDevice::GetAliasName(int first, int second) {
  std::lock_guard lock(m_scriptMutex);
  auto it = aliases.find({first, second});
  return it != aliases.end() ? it->second : std::string();
}

void CTestDevice::GetSlotColumns(int /*slotIndex*/, int& slotTypeOut, int& enChNumber, int& chLocked) {
  std::lock_guard lock(m_scriptMutex);
  slotTypeOut = slotType;
  enChNumber = slotEnChNumber;
  chLocked = slotChLocked;
}

HRESULT CTestDevice::WriteNameTagValue(CTAG& /*tag*/, const VARIANT& value, FILETIME& deviceTime, LearnedAt& sentAt) {
  Note("WriteNameTagValue " + ValueText(value));
  sentAt = LearnedNow();  // the request goes out; the answer may be held
  WaitIfScripted();
  std::lock_guard lock(m_scriptMutex);
  if (nameTagWriteResult >= 0) deviceTime = nameTagTime;
  return nameTagWriteResult;
}

HRESULT CTestDevice::ReadNameTagValue(CTAG& /*tag*/, VARIANT& answer, FILETIME& deviceTime, LearnedAt& sentAt) {
  Note("ReadNameTagValue");
  sentAt = LearnedNow();  // the request goes out; the answer may be held
  WaitIfScripted();
  std::lock_guard lock(m_scriptMutex);
  if (nameTagReadResult < 0) return nameTagReadResult;
  VariantCopy(&answer, &nameTagReadValue.v);
  deviceTime = nameTagTime;
  return nameTagReadResult;
}

}  // namespace corvel_test
