#pragma once

// A minimal device for tests of the tree, the tags and the OPC callbacks:
// every plug-in operation answers what the test scripted and is recorded in
// order. Scripting fields are set directly before the device is used from
// other threads, and through Script() once they may be (an OPC client's
// request reaches the device through another process, which orders nothing
// between the test's thread and the callback's).

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "FakeToolkit.h"
#include "devices/Device.h"

namespace corvel_test {

class CTestDevice : public CDEVICE {
 public:
  CTestDevice(CNODEBASE* owner, const std::string& name, int8_t series, const std::string& modelName);
  // A device under owner (a root list, or null), owned by a shared_ptr as
  // the device list owns its devices; online (quality 0xC0) at 192.168.1.5.
  static std::shared_ptr<CTestDevice> Make(CNODEBASE* owner, const std::string& name, int8_t series = SERIES_JOLTA,
                                           const std::string& modelName = "JoltaA");

  // ---- Script ----
  int createTempResult = 0;
  int tempHandle = 20001;
  int connectResult = 0;
  int initSlotResult = 0;
  int setTagValueResult = 0;
  int clockResult = 0;
  uint16_t clock[6] = {2024, 5, 6, 7, 8, 9};
  HRESULT triggerResult = 0;
  std::string scaleUnit;                               // GetScaleUnitName's text
  std::map<std::pair<int, int>, std::string> aliases;  // GetAliasName
  int slotType = 0, slotEnChNumber = 0, slotChLocked = 0;
  // Name-tag device answers.
  HRESULT nameTagWriteResult = 0;
  HRESULT nameTagReadResult = 0;
  FILETIME nameTagTime{0, 0};
  OwnedVariant nameTagReadValue;  // the answer of a successful read
  // Runs inside SetTagValue, WriteNameTagValue and ReadNameTagValue before
  // they answer (a test may hold the callback there).
  std::function<void()> onDeviceWait;
  // Runs inside ConnectTemp before it answers: a write's one-shot session
  // connecting, as across a slow link.
  std::function<void()> onConnectTemp;

  // Changes the script while other threads may be calling the device.
  void Script(const std::function<void(CTestDevice&)>& edit);

  // ---- Record ----
  // "Start <ip> <port>", "GetTagValue <handle>",
  // "CreateTempPluginDevice", "ConnectTemp 20001", "InitSlot 20001",
  // "InitSlotV2 20001", "SetTagValue 20001 <value>", "GetDeviceClock 20001",
  // "DisconnectTemp 20001", "RemoveTemp 20001", "GetScaleUnitName 1 2 0",
  // "TriggerDataLogging <ip> <port> <name> <number>",
  // "WriteNameTagValue <value>", "ReadNameTagValue".
  std::vector<std::string> Calls() const;
  void ClearCalls();

  // Messages handed to OnReceive, with their protocol words.
  std::vector<std::pair<ActiveTagMessage, uint32_t>> Received() const;

  // ---- CDEVICE ----
  void Start(const std::string& ip, int port, int heartbeat, uint8_t sampling, uint8_t simulate, uint16_t refresh,
             int timeout) override;
  std::shared_ptr<CDEVICE> DeviceCopy(const std::string& ip, const std::string& newName) override;
  int GetTagValue(CTAG* tag, int handle) override;
  void SetDeviceStruct(DeviceStruct* record) override;
  void OnReceive(ActiveTagMessage message, uint32_t protocolWord) override;
  int SetTagValue(CTAG* tag, VARIANT& value, int handle) override;
  int InitSlot(int handle) override;
  int InitSlotV2(int handle) override;
  int CreateTempPluginDevice(int* handle) override;
  int ConnectTemp(int handle) override;
  void DisconnectTemp(int handle) override;
  void RemoveTemp(int handle) override;
  int GetDeviceClock(uint16_t out[6], int handle) override;
  int GetScaleUnitName(int slot, int channel, char out[16], int handle) override;
  HRESULT TriggerDataLogging(const std::string& ip, uint16_t port, const std::string& name, uint16_t number) override;
  std::string GetAliasName(int first, int second) override;
  void GetSlotColumns(int slotIndex, int& slotTypeOut, int& enChNumber, int& chLocked) override;
  HRESULT WriteNameTagValue(CTAG& tag, const VARIANT& value, FILETIME& deviceTime, LearnedAt& sentAt) override;
  HRESULT ReadNameTagValue(CTAG& tag, VARIANT& answer, FILETIME& deviceTime, LearnedAt& sentAt) override;

 private:
  void Note(const std::string& call);
  // A copy of a script field, taken under the script's lock.
  template <class T>
  T Scripted(const T& field) const {
    std::lock_guard lock(m_scriptMutex);
    return field;
  }
  void WaitIfScripted() const;

  mutable std::mutex m_scriptMutex;

  mutable std::mutex m_callsMutex;
  std::vector<std::string> m_calls;
  std::vector<std::pair<ActiveTagMessage, uint32_t>> m_received;
};

}  // namespace corvel_test
