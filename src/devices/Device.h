#pragma once

// The device base class: the tree node of kind 2 and the base of the series
// classes. This part holds what the tree, the tags and the OPC callbacks use:
// the device's identity, its quality, protocol word and time, and the plug-in
// operations of a one-shot session on a temporary handle. Without a bound
// plug-in the plug-in operations answer 5003 (INVALID_DLL_HANDLE).
//
// Devices are owned by std::shared_ptr (see Node.h).

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>

#include "Node.h"
#include "devtypes.h"

class CTAG;
namespace RTU_PROTOCOL {
class CWriteMsg;
}

// Series kinds (m_nSeries).
enum DeviceSeries : int8_t {
  SERIES_JOLTA = 0,
  SERIES_MIRRA = 1,
  SERIES_SLOTPARDO = 2,
  SERIES_RTU = 3,
};

// Protocol words from this one on belong to name-tag devices; below it the
// device is reached through its plug-in.
constexpr uint32_t PROTOCOL_NAME_TAG = 0x20000;

// Result of the plug-in operations when no plug-in is bound.
constexpr int DEVRESULT_INVALID_DLL_HANDLE = 5003;

class CDEVICE : public CNODE {
 public:
  CDEVICE(CNODEBASE* owner, const std::string& name, const std::string& modelName, uint8_t useOpcGw, int8_t series);
  ~CDEVICE() override;

  // ---- Plug-in series: one tag value ----
  // Writes the tag's current value to the device through the plug-in handle
  // (0 = the device's own). Returns the plug-in's error code.
  virtual int SetTagValue(CTAG* tag, int handle) = 0;
  virtual int InitSlot(int handle);
  virtual int InitSlotV2(int handle);

  // ---- One-shot plug-in session on a temporary handle ----
  virtual int CreateTempPluginDevice(int* handle);
  virtual int ConnectTemp(int handle);
  virtual void DisconnectTemp(int handle);
  virtual void RemoveTemp(int handle);
  // The device clock (year, month, day, hour, minute, second).
  virtual int GetDeviceClock(uint16_t clock[6], int handle);
  // The scale unit text of a channel; out is zeroed first. Returns 0.
  virtual int GetScaleUnitName(int slot, int channel, char out[16], int handle);
  virtual HRESULT TriggerDataLogging(const std::string& ip, uint16_t port, const std::string& name, uint16_t number);

  // ---- Series data the tags and groups read ----
  // The channel's alias text. The arguments are the series' own: (direction,
  // channel key) for series 0, (slot number, channel index) for series 1,
  // (slot number, channel key) for series 2. "" when none.
  virtual std::string GetAliasName(int first, int second);
  // The slot type, enable mask and lock mask of a slot row (modular
  // controller); zeros by default.
  virtual void GetSlotColumns(int slotIndex, int& slotType, int& enChNumber, int& chLocked);

  // ---- Name-tag devices (protocol word PROTOCOL_NAME_TAG and above) ----
  // Writes value to the tag on the device: the request (by tag name in
  // protocol mode 0, by slot and unique id in mode 1) goes over the device's
  // connection as a pending request, and the call waits for the
  // acknowledgement at most the socket time-out (gSocketTimeout). Returns a
  // negative value when the request fails or times out; otherwise 0 with the
  // device time that the acknowledgement carried. Does not change the tag.
  // Default: no name-tag protocol here, E_FAIL.
  virtual HRESULT WriteNameTagValue(CTAG& tag, const VARIANT& value, FILETIME& deviceTime);
  // Reads the tag's value from the device the same way; the acknowledgement
  // stores the value in the tag. Default: E_FAIL.
  virtual HRESULT ReadNameTagValue(CTAG& tag, FILETIME& deviceTime);

  // ---- Device time (UTC) ----
  // The day of the week is neither stored nor copied.
  void SetDeviceTime(const SYSTEMTIME& time);
  void GetDeviceTime(SYSTEMTIME* out) const;
  // The stored time as a time stamp; false while it is not known (year 0).
  bool GetDeviceTimeStamp(FILETIME& out) const;

  // ---- Pending name-tag requests (not owned) ----
  void AddPendingWrite(RTU_PROTOCOL::CWriteMsg* msg);

  uint16_t GetQuality() const { return static_cast<uint16_t>(m_nQuality.load()); }

  std::string m_strIP;  // connection text
  int m_nHandle = -1;
  int m_nPort = 0;
  std::atomic<uint8_t> m_bOnline{0};
  int16_t m_nHWID = -1;
  uint8_t m_MAC[6] = {0, 0, 0, 0, 0, 0};
  uint8_t m_bUseOPCGW;
  int8_t m_nSeries;
  std::atomic<uint32_t> m_nProtocolVer{0};
  uint8_t m_bRegistered = 0;
  uint8_t m_bConfigured = 0;
  int m_nTimeZone = 0;
  std::string m_strDescription;
  // Guards m_bOnline and the node quality while they change together.
  std::recursive_mutex m_hOnlineMutex;

 protected:
  mutable std::mutex m_timeMutex;
  SYSTEMTIME m_DeviceTime{};
  std::mutex m_pendingMutex;
  std::list<RTU_PROTOCOL::CWriteMsg*> m_lstPendingWrite;
};
