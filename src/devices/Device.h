#pragma once

// The device base class: the tree node of kind 2 and the base of the series
// classes. It holds a device's configuration (one OPCDEVICE row), its
// connection and online state, the handles its worker uses, the device time,
// and the binding to its model's plug-in: every plug-in call goes through an
// operation here that looks the export up by name in the loaded file and
// calls it. Without a plug-in those operations answer 5003
// (INVALID_DLL_HANDLE); a plug-in that lacks an export answers 4007
// (FUNCTION_NOT_SUPPORT) for it, with one log line.
//
// Devices are owned by std::shared_ptr (see Node.h). Whoever drops a device
// calls Teardown first, on its own thread: the worker stops, the plug-in
// handle goes, the gateway slave is unlinked, the rows go from OPC.mdb (Auto
// Save), the tags and their items go. The memory may then go later, on the
// thread of whatever callback held the last reference.
//
// The device's own plug-in handle is used under m_hReconnectMutex only, so
// that no call uses it while it is re-created or after DEV_Remove. Temporary
// handles are independent plug-in connections and take no lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <string>

#include "devices/DeviceWorker.h"
#include "devices/GatewaySlave.h"
#include "activetag/IActiveTagDispatcher.h"
#include "tree/DeviceNode.h"
#include "tree/ConfigRows.h"
#include "devplugin.h"
#include "devtypes.h"
#include "platform/Event.h"

class CTAG;
class CGROUP;
class CIODEVLIST;
class CPluginLibrary;
class IDeviceRowStore;
class QUILLON_TAG_SETTING;
class DEV_OPCSLOTPARDO;

// Result of the plug-in operations when no plug-in is bound.
constexpr int DEVRESULT_INVALID_DLL_HANDLE = 5003;
// Result of a plug-in operation whose export the plug-in lacks.
constexpr int DEVRESULT_FUNCTION_NOT_SUPPORT = 4007;
// Result of an own-handle read while the plug-in is not connected.
constexpr int DEVRESULT_CONNECT_FAIL = 2008;

class CDEVICE : public CDeviceNode {
 public:
  // owner: the device list (any root node in tests). Binds no plug-in: the
  // series constructors do (BindPlugin).
  CDEVICE(CNODEBASE* owner, const std::string& name, const std::string& modelName, uint8_t useOpcGw, int8_t series);
  ~CDEVICE() override;

  // Stops the worker, removes the own plug-in handle, unlinks the gateway
  // slave, deletes the device's rows (Auto Save), empties the pending
  // requests, deletes the tags and groups and lets the plug-in go.
  // Idempotent; a series destructor calls it first, while its own part
  // still exists for the worker.
  void Teardown();

  // ---- Series operations ----
  // Stores the settings, creates the worker and starts it.
  virtual void Start(const std::string& ip, int port, int heartbeat, uint8_t sampling, uint8_t simulate,
                     uint16_t refresh, int timeout) = 0;
  // A new device of the same series, registered in the list, with this
  // device's tags, groups and state (rename and IP change). Deleting this
  // one is the caller's.
  virtual std::shared_ptr<CDEVICE> DeviceCopy(const std::string& ip, const std::string& newName) = 0;
  // One tag value through the plug-in handle (0 = the device's own).
  int GetTagValue(CTAG* tag, int handle) override = 0;
  // Writes value to the tag's channel on the device (0 = the device's own
  // handle); see CDeviceNode.
  int SetTagValue(CTAG* tag, VARIANT& value, int handle) override = 0;
  // Fills one OPCDEVICE row.
  virtual void SetDeviceStruct(DeviceStruct* record) = 0;
  // A message for the worker, with its protocol word.
  virtual void OnReceive(ActiveTagMessage message, uint32_t protocolWord) = 0;
  virtual void SetModel(int16_t productId);
  // The slot's server name (base: empty text, 0).
  virtual int GetSlotServerName(uint8_t slot, std::string& out, int handle);
  virtual int GetSlotCount();
  virtual void SetSlotCount(int16_t count);
  int InitSlot(int handle) override;
  int InitSlotV2(int handle) override;
  // The slot series' messages; readAt: when the server read the message.
  virtual bool UpdateStatus(uint8_t version, QUILLON_TAG_SETTING* setting, FILETIME* time, LearnedAt readAt,
                            uint8_t* changed);
  virtual int UpdateConfig(uint8_t msgType, int heartbeatInterval, DEV_OPCSLOTPARDO* slots, SYSTEMTIME* time,
                           LearnedAt readAt, std::recursive_mutex* treeMutex, uint8_t* changed);

  // ---- Building from the configuration store (the series' own tables) ----
  // The device row: enable and lock masks, slot tables. Base: nothing.
  virtual void ConfigureFromRow(const DeviceStruct& row);
  // A group row just made into group. Base: nothing.
  virtual void ConfigureGroupFromRow(CGROUP& group, const GroupStruct& row);
  // A tag row before its item is made: the series' channel tables take the
  // row's channel type and text, or give theirs (row.ChMode may change).
  // Base: nothing.
  virtual void ConfigureTagFromRow(TagStruct& row);

  // ---- Plug-in binding ----
  // Loads the plug-in named by the section of CORVELOPC.ini (the model name
  // when empty); false, with no plug-in, when the section does not count or
  // the file does not load. Also looks DEV_Raw2Value up.
  bool BindPlugin(const std::string& section = std::string());
  bool HasPlugin() const;
  std::shared_ptr<CPluginLibrary> GetPlugin() const;

  // ---- Own plug-in handle ----
  // DEV_Init, DEV_Create and, for a gateway device, DEV_SetHeaderData(MAC).
  bool CreatePluginDevice();
  // Connects the own handle when it is not, checks it when it is.
  int EnsureConnected();
  // Called after every guarded call; nothing to do.
  void ReleaseConnection() {}
  void Disconnect();
  void DisconnectAndRemove();
  bool SetCreateTagOK(int handle);
  void SetConnectTimer(int ms, uint16_t flag);
  void SetTCPPort(int port);
  // The device's name from the plug-in, through the item-name rule.
  int GetServerName(std::string& out, int handle);
  bool GetChTypeInfo(DEV_CHTYPEINFO* out, uint8_t type);
  bool Raw2Value(uint8_t channelType, uint32_t raw, double* out, uint8_t mode);
  void SetHeaderData(const uint8_t* bytes, int length, int handle);
  bool GetHeartbeatTimeUnit(int16_t* unit, int handle);
  bool GetTimeZoneIndex(uint16_t* index, int handle);
  void LogDevResult(int code, const char* callName);

  // ---- One-shot plug-in session on a temporary handle ----
  int CreateTempPluginDevice(int* handle) override;
  int ConnectTemp(int handle) override;
  void DisconnectTemp(int handle) override;
  void RemoveTemp(int handle) override;
  // The device clock (year, month, day, hour, minute, second).
  int GetDeviceClock(uint16_t clock[6], int handle) override;
  // The scale unit text of a channel; out is zeroed first. Returns 0.
  int GetScaleUnitName(int slot, int channel, char out[16], int handle) override;
  HRESULT TriggerDataLogging(const std::string& ip, uint16_t port, const std::string& name, uint16_t number) override;

  // ---- Series data the tags and groups read ----
  // The channel's alias text. The arguments are the series' own: (direction,
  // channel key) for series 0, (slot number, channel index) for series 1,
  // (slot number, channel key) for series 2. "" when none.
  std::string GetAliasName(int first, int second) override;
  // The slot type, enable mask and lock mask of a slot row (modular
  // controller); zeros by default.
  void GetSlotColumns(int slotIndex, int& slotType, int& enChNumber, int& chLocked) override;

  // ---- Name-tag devices (protocol word PROTOCOL_NAME_TAG and above) ----
  // Writes value to the tag on the device and waits for the acknowledgement
  // at most the socket time-out. Negative when the request fails or times
  // out; otherwise 0 with the device time the acknowledgement carried and
  // when the request went out. Does not change the tag. Default: no
  // name-tag protocol here, E_FAIL.
  HRESULT WriteNameTagValue(CTAG& tag, const VARIANT& value, FILETIME& deviceTime, LearnedAt& sentAt) override;
  // Reads the tag's value from the device the same way, without changing
  // the tag. Default: E_FAIL.
  HRESULT ReadNameTagValue(CTAG& tag, VARIANT& answer, FILETIME& deviceTime, LearnedAt& sentAt) override;

  // ---- State ----
  // setFlag 1 stores state; the quality follows state either way. With
  // propagate, a change republishes the tags.
  // when: the moment the server recognized the change (the arrival of the
  // frame that said so, or now); its tags go out with the device's clock
  // then (DeviceClockAt).
  void SetOnline(uint8_t state, int setFlag, int propagate, LearnedAt when);
  // kind 0: the plug-in is connected; 1: online; 2: either.
  bool IsConnected(int kind) const;
  // Main thread: drops the device's active-tag connection and sets it
  // offline; with alsoSlave 1 its gateway slave connection is closed too.
  void OnHeartbeatTimeout(int alsoSlave);

  // ---- Device time (UTC) ----
  // Stores a device time, the device's clock at storedAt (the arrival of the
  // frame that carried it). fromDevice: the device's own time, false for the
  // server's clock standing in for it (a load, a frame without a time). A
  // time of the device further behind the one before, run on to storedAt,
  // than kClockSetBackBound means its clock was set back: logged once. The
  // day of the week is neither stored nor copied.
  void SetDeviceTime(const SYSTEMTIME& time, LearnedAt storedAt, bool fromDevice);
  void GetDeviceTime(SYSTEMTIME* out) const;
  // The stored time as a time stamp; false while it is not known (year 0).
  bool GetDeviceTimeStamp(FILETIME& out) const override;
  FILETIME DeviceClockAt(LearnedAt at) const override;
  // Makes a message's device time UTC and stores it as the device's clock
  // at readAt, the message's arrival. A message without a time is stamped
  // with the device's clock as the server runs it on (DeviceClockAt) once
  // the device told its own, with the server's clock, which then stands in
  // for it, before. Returns true.
  bool GetDeviceTimeWithZone(uint8_t msgType, SYSTEMTIME* time, int* bias, LearnedAt readAt);
  // Takes a message's time ahead of its steps, as GetDeviceTimeWithZone
  // does (so that the device's return is stamped with it), and holds it
  // until DropMessageTimeAhead: the message's own GetDeviceTimeWithZone
  // (same kind, time and arrival) answers it without asking the device
  // for its zone again.
  void TakeMessageTimeAhead(uint8_t msgType, const SYSTEMTIME& time, LearnedAt readAt);
  void DropMessageTimeAhead();
  // Minus the UTC offset in minutes of the device's zone.
  int GetTimeZoneBias() const;
  static uint16_t TagNumberBase(uint8_t channelType, uint16_t given);

  // ---- Plain settings ----
  void SetChannelCount(uint16_t count) { m_wChannelCount = count; }
  uint16_t GetChannelCount() const { return m_wChannelCount.load(); }
  // Stores the MAC; an empty description becomes "[MAC:.. IP:..]".
  void SetMac(const uint8_t mac[6]);
  bool MacEquals(const uint8_t mac[6]) const;
  std::string GetDescription() const;
  void SetDescription(const std::string& text);
  std::shared_ptr<CDEVICE> Rename(const std::string& newName);

  // ---- Worker ----
  std::recursive_mutex& GetReconnectMutex() { return m_hReconnectMutex; }
  platform::Event& GetMessageEvent() { return m_hMsgEvent; }
  std::recursive_mutex& GetConfigMutex() { return m_hConfigMutex; }
  std::recursive_mutex& GetQueueMutex() { return m_hQueueMutex; }
  std::recursive_mutex& GetProcessMutex() { return m_hProcessMutex; }
  void TerminateWorker();
  void WakeWorker();
  // Stops and deletes the worker (see CDeviceWorker::Stop).
  void StopWorker();
  CDeviceWorker* GetWorker() const { return m_pThread.get(); }
  // How long StopWorker gives the worker before it logs.
  void SetWorkerStopPolicy(const WorkerStopPolicy& policy) { m_stopPolicy = policy; }

  // ---- Gateway slave link ----
  void SetSlaveDevice(std::shared_ptr<IGatewaySlave> slave);
  std::shared_ptr<IGatewaySlave> GetSlaveDevice() const;
  // The connection is going: the link goes when it still names it.
  void UnlinkSlaveDevice(const IGatewaySlave* slave);

  // ---- Auto Save ----
  bool SaveDeviceToDb();
  bool DeleteDeviceFromDb();

  // The device that owns node (every device node is a CDEVICE); null for
  // the root.
  static CDEVICE* Of(const CNODE* node) { return static_cast<CDEVICE*>(node->m_pDevice); }

  // The device list that owns the device; null under a bare root.
  CIODEVLIST* GetDevList() const { return m_pDevList; }

  // ---- Fields ----
  int m_nHandle = -1;   // own plug-in handle; under m_hReconnectMutex
  uint16_t m_wRefresh = 0;
  int m_nTimeout = 0;
  int m_nPort = 0;
  uint8_t m_bSampling = 0;
  uint8_t m_bSimulate = 0;
  std::atomic<uint8_t> m_bActive{0};
  std::atomic<uint8_t> m_bOnline{0};
  std::atomic<uint8_t> m_bConnectP{0};
  uint8_t m_bCreateArg = 1;
  uint8_t m_MAC[6] = {0, 0, 0, 0, 0, 0};
  std::atomic<int> m_nHeartbeat{120};
  // Guards m_bConnectP while it changes.
  std::mutex m_hConnectMutex;
  // Guards m_bOnline and the node quality while they change together.
  std::recursive_mutex m_hOnlineMutex;
  uint8_t m_bUseOPCGW;
  std::atomic<uint8_t> m_bRegistered{0};
  std::atomic<uint8_t> m_bConfigured{0};
  uint16_t m_nHeartbeatUnit = 0;
  std::atomic<int> m_nTimeZone{0};
  std::atomic<uint16_t> m_wChannelCount{0};

 protected:
  // Installs the series' worker and starts it, unless the device has been
  // torn down meanwhile (a device being built may be dropped by another
  // thread): then the worker is not started and the result is false.
  bool StartWorker(std::unique_ptr<CDeviceWorker> worker);
  // The first steps of every series' Start: the running worker stops (a
  // second start replaces it) and the settings are stored; the series then
  // makes its worker and hands it to StartWorker.
  void StoreStartSettings(const std::string& ip, int port, int heartbeat, uint8_t sampling, uint8_t simulate,
                          uint16_t refresh, int timeout);
  // Queues a message on the worker when the device is active (and drops it
  // otherwise), then wakes the worker. The series' OnReceive.
  void QueueToWorker(ActiveTagMessage message, uint32_t protocolWord);
  // DEV_GetTagValue / DEV_SetTagValue on the tag's number in the plug-in's
  // slot (the tag's slot unless given): test mode 0; the own handle while
  // not connected logs and gives 2008; no plug-in 5003. A read stores the
  // value in the tag as the device's word of when the request went out (a
  // tag that holds a newer word keeps it); a write sends value and leaves
  // the tag alone.
  int PluginGetTagValue(CTAG* tag, int handle);
  int PluginGetTagValue(CTAG* tag, int slot, int handle);
  int PluginSetTagValue(CTAG* tag, const VARIANT& value, int handle);
  int PluginSetTagValue(CTAG* tag, int slot, const VARIANT& value, int handle);
  // Cuts a float or double value about to be written to three decimals,
  // toward zero (the series' SetTagValue); other types stay as they are.
  static void CutWriteValue(VARIANT& value);
  // The columns every series fills alike (texts cut to their fields).
  void FillCommonDeviceStruct(DeviceStruct& record);
  // The export name for the missing-export log line, and its result.
  int MissingExport(CPluginLibrary& plugin, const char* name);

  // ---- The steps every series' DeviceCopy shares ----
  // Refresh of a device made by a copy, in ms.
  static constexpr uint16_t kCopyRefresh = 5000;
  // This device goes inactive and a device of its series is listed under
  // newName at ip, on this device's connection. Before the list shows it,
  // the copy gets this device's model id and type name, then what
  // seriesPrepare sets (after the model id, which may set a layout of its
  // own), then the protocol word and time zone. Null when there is no list
  // or the list made no Series (such a device is deleted again).
  template <class Series>
  std::shared_ptr<Series> ListCopy(const std::string& ip, const std::string& newName, int8_t series,
                                   const std::function<void(CDEVICE&)>& seriesPrepare = {}) {
    std::shared_ptr<CDEVICE> made = AddCopy(ip, newName, series, seriesPrepare);
    auto copy = std::dynamic_pointer_cast<Series>(made);
    if (!copy && made) DropCopy(*made);
    return copy;
  }
  // The time-out of a copy's worker: the socket one through the gateway,
  // the Modbus one otherwise.
  int CopyTimeout() const;
  // Gives the copy this device's clock (CopyDeviceTimeTo), then starts it
  // at ip with this device's port and heartbeat, no sampling or
  // simulation, the copy refresh and timeout: nothing of the copy is
  // stamped before it has the clock, and a message its worker applies is
  // not overwritten by the older time.
  void StartCopy(CDEVICE& copy, const std::string& ip, int timeout);
  // The copy takes this device's quality and goes online when it is good,
  // or, with online given (0 or 1), takes that online state.
  void CopyQualityTo(CDEVICE& copy, int online = -1);
  // The copy's clock is this device's: the stored time, when it arrived and
  // whose it is.
  void CopyDeviceTimeTo(CDEVICE& copy) const;
  // The tail of a copy: this device's tags and groups go to the copy, the
  // gateway slave is handed over and the copy is configured, active and
  // registered.
  void FinishCopy(CDEVICE& copy);

  std::unique_ptr<CDeviceWorker> m_pThread;
  // Logged when the worker does not end within its waits.
  std::string m_strWorkerWaitFail = "~CDEVICE wait fail";

 private:
  std::shared_ptr<CDEVICE> AddCopy(const std::string& ip, const std::string& newName, int8_t series,
                                   const std::function<void(CDEVICE&)>& seriesPrepare);
  void DropCopy(CDEVICE& made);
  // Stores a device time as SetDeviceTime does, without its check; the
  // caller holds m_timeMutex.
  void StoreDeviceTimeLocked(const SYSTEMTIME& time, LearnedAt storedAt, bool fromDevice);
  bool CreatePluginDeviceWith(const std::shared_ptr<CPluginLibrary>& plugin);
  int EnsureConnectedWith(const std::shared_ptr<CPluginLibrary>& plugin);
  void DisconnectAndRemoveWith(const std::shared_ptr<CPluginLibrary>& plugin);
  void SetConnectedFlag(bool connected);
  // sentAt: when the request went to the plug-in.
  int PluginTagValue(CTAG& tag, int slot, VARIANT& value, int handle, bool write, LearnedAt& sentAt);
  bool RunAutoSave(bool (IDeviceRowStore::*step)(CDEVICE&), const char* okText, const char* failText);
  template <typename Pfn, typename... Args>
  std::optional<int> GuardedCall(const char* exportName, int handle, Args... args);

  CIODEVLIST* m_pDevList;
  mutable std::mutex m_pluginMutex;
  std::shared_ptr<CPluginLibrary> m_hDll;
  PFN_DEV_Raw2Value m_pfnRaw2Value = nullptr;
  mutable std::mutex m_textMutex;  // m_strDescription while it changes
  std::string m_strDescription;
  std::recursive_mutex m_hReconnectMutex;
  platform::Event m_hMsgEvent;
  std::recursive_mutex m_hConfigMutex;
  std::recursive_mutex m_hQueueMutex;
  std::recursive_mutex m_hProcessMutex;
  WorkerStopPolicy m_stopPolicy;
  mutable std::mutex m_timeMutex;
  // The device time stored last, when it arrived and whether the device
  // gave it; under m_timeMutex.
  SYSTEMTIME m_DeviceTime{};
  LearnedAt m_deviceTimeSetAt{};
  bool m_bDeviceTimeOwn = false;
  // A message's time taken ahead (TakeMessageTimeAhead): the kind, time and
  // arrival it was taken for, and the UTC time and bias it gave; under
  // m_timeMutex.
  struct MessageTimeAhead {
    uint8_t msgType = 0;
    SYSTEMTIME given{};
    LearnedAt readAt{};
    SYSTEMTIME utc{};
    int bias = 0;
  };
  std::optional<MessageTimeAhead> m_timeAhead;
  mutable std::mutex m_slaveMutex;
  std::shared_ptr<IGatewaySlave> m_pSlaveDevice;
  std::atomic<bool> m_bTornDown{false};
};
