#pragma once

// What the tree, its tags and the OPC callbacks need of a device: the device
// node with the few fields they read and the operations they call. The
// device base class (devices/Device.h) implements it; the tree never sees
// the device classes themselves.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/LearnedAt.h"
#include "devtypes.h"
#include "opcua/Toolkit.h"
#include "tree/Node.h"

class CTAG;

// How far a device's times may seem to go back without its clock having
// been set, in 100 ns ticks: the small disorder of the roads (a report sent
// before a write and read after it, a message held up on a cellular link,
// device times to the second, the server's run-on estimate of a device's
// clock). A device time further behind its clock as the server runs it on
// means the clock was set back; an item's time then follows it (CTAG).
constexpr int64_t kClockSetBackBound = 60LL * 10'000'000;

// Series kinds (m_nSeries, the OPCDEVICE column IsMIRRA).
enum DeviceSeries : int8_t {
  SERIES_JOLTA = 0,
  SERIES_MIRRA = 1,
  SERIES_SLOTPARDO = 2,
  SERIES_RTU = 3,
};

// Protocol words of the framings (m_nProtocolVer).
constexpr uint32_t PROTOCOL_PLAIN = 0x10000;
constexpr uint32_t PROTOCOL_FF = 0x10100;
constexpr uint32_t PROTOCOL_DAC = 0x10200;
constexpr uint32_t PROTOCOL_DAC_V4 = 0x10400;
// Protocol words from this one on belong to name-tag devices; below it the
// device is reached through its plug-in.
constexpr uint32_t PROTOCOL_NAME_TAG = 0x20000;

class CDeviceNode : public CNODE {
 public:
  CDeviceNode(CNODEBASE* owner, const std::string& name, const std::string& modelName, int8_t series)
      : CNODE(owner, name, modelName, this, NODE_KIND_DEVICE), m_nSeries(series) {}

  uint16_t GetQuality() const { return static_cast<uint16_t>(m_nQuality.load()); }

  // The connection text (the device's address); any thread.
  std::string GetConnStr() const {
    std::lock_guard lock(m_nameMutex);
    return m_strIP;
  }
  void SetConnStr(const std::string& text) {
    std::lock_guard lock(m_nameMutex);
    m_strIP = text;
  }

  // ---- Plug-in operations the callbacks use ----
  // One tag value through the plug-in handle (0 = the device's own).
  virtual int GetTagValue(CTAG* tag, int handle) = 0;
  // Writes value to the tag's channel on the device (0 = the device's own
  // handle). The series may first cut value to what the device keeps (three
  // decimals of a float): value then holds what was sent. The tag itself is
  // not touched: the caller stores the value once the device has it.
  virtual int SetTagValue(CTAG* tag, VARIANT& value, int handle) = 0;
  virtual int InitSlot(int handle) = 0;
  virtual int InitSlotV2(int handle) = 0;
  // One-shot plug-in session on a temporary handle.
  virtual int CreateTempPluginDevice(int* handle) = 0;
  virtual int ConnectTemp(int handle) = 0;
  virtual void DisconnectTemp(int handle) = 0;
  virtual void RemoveTemp(int handle) = 0;
  // The device clock (year, month, day, hour, minute, second).
  virtual int GetDeviceClock(uint16_t clock[6], int handle) = 0;
  // The scale unit text of a channel; out is zeroed first. Returns 0.
  virtual int GetScaleUnitName(int slot, int channel, char out[16], int handle) = 0;
  virtual HRESULT TriggerDataLogging(const std::string& ip, uint16_t port, const std::string& name,
                                     uint16_t number) = 0;

  // ---- Series data the tags and groups read ----
  // The channel's alias text. The arguments are the series' own: (direction,
  // channel key) for series 0, (slot number, channel index) for series 1,
  // (slot number, channel key) for series 2. "" when none.
  virtual std::string GetAliasName(int first, int second) = 0;
  // The slot type, enable mask and lock mask of a slot row (modular
  // controller).
  virtual void GetSlotColumns(int slotIndex, int& slotType, int& enChNumber, int& chLocked) = 0;
  // The stored device time as a time stamp; false while it is not known.
  virtual bool GetDeviceTimeStamp(FILETIME& out) const = 0;
  // The device's clock at a moment of the server: the device time stored
  // last (its last frame's) run on by the time since the frame arrived, or
  // the server's clock while no device time is known. The time of what the
  // server recognizes about the device's items itself (a loss, a return, a
  // write, a refusal), on the clock of the device's own words; after the
  // device's clock was set, on the clock as it was set.
  virtual FILETIME DeviceClockAt(LearnedAt at) const = 0;

  // ---- Name-tag devices (protocol word PROTOCOL_NAME_TAG and above) ----
  // Writes value to the tag on the device and waits for the acknowledgement
  // at most the socket time-out. Negative when the request fails or times
  // out; otherwise 0 with the device time the acknowledgement carried and
  // when the request went to the device. Does not change the tag.
  virtual HRESULT WriteNameTagValue(CTAG& tag, const VARIANT& value, FILETIME& deviceTime, LearnedAt& sentAt) = 0;
  // Reads the tag's value from the device the same way: 0 with the device's
  // answer (VT_EMPTY when there is none to store), the device time the
  // acknowledgement carried and when the request went to the device. Does
  // not change the tag.
  virtual HRESULT ReadNameTagValue(CTAG& tag, VARIANT& answer, FILETIME& deviceTime, LearnedAt& sentAt) = 0;

  // ---- The last good report ----
  // The device has just reported (a message of any kind). While it is Good
  // this confirms the values of its items as of now. The time reaches the
  // items' clock through the publication thread, behind the changes the
  // report queued, so that a Read shows it only beside those changes.
  void ConfirmReport();
  // The clock every item of the device is made with (see CreateTag).
  std::shared_ptr<const ConfirmedClock> ReportClock() const { return m_reportClock; }

  // ---- Publication to a message broker ----
  // The id of the device's data set writer: 1 to 65535, unique among the
  // devices of its list (which gives it when the device is listed) and kept
  // with its configuration, so that it stays the same across restarts; 0
  // until it has one. Its items are made with it (ItemOwner).
  uint16_t GetWriterId() const { return m_wWriterId.load(); }
  void SetWriterId(uint16_t id) { m_wWriterId = id; }
  // The owner its items are made with: the writer id and the device's name.
  ItemOwner ItemOwnerOf() const { return ItemOwner{GetWriterId(), GetFullName()}; }

  // ---- Fields ----
  std::atomic<int16_t> m_nHWID{-1};  // the model (product) id
  const int8_t m_nSeries;
  std::atomic<uint32_t> m_nProtocolVer{0};

 private:
  std::string m_strIP;  // under m_nameMutex
  std::atomic<uint16_t> m_wWriterId{0};
  const std::shared_ptr<ConfirmedClock> m_reportClock = std::make_shared<ConfirmedClock>(0);
};
