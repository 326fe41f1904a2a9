#pragma once

// What the message classes need of a name-tag device, its tree and the
// device list. The protocol folder knows neither nodes nor tags: it reaches
// them through these interfaces, which the device folder implements (the
// name-protocol device and a device-list view bound to one connection).
//
// Nodes and tags travel as opaque handles. A handle is valid while the
// message that obtained it runs on the device's worker (the only thread that
// adds or deletes the device's name-tag groups and tags); it is never kept.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/LearnedAt.h"
#include "devtypes.h"

namespace RTU_PROTOCOL {

class CRtuDeviceState;

using RtuNode = void*;  // the device node or one of its groups
using RtuTag = void*;   // a tag of a node

// A tag to make on a node, with its OPC item.
struct NewTagSpec {
  int dataType = 0;  // tag data type (0 boolean-bit ...)
  std::string name;
  std::string description;
  std::string unit;
  bool writable = false;
  int chIndex = -1;
  int chIOIndex = -1;
  int tagId = 0;
  int slotNo = 0;
  // The name the device knows a tag of the name form by ("" for channels).
  std::string deviceName;
};

class IRtuDevice {
 public:
  virtual ~IRtuDevice() = default;

  // ---- Identity and state ----
  virtual std::string GetDescription() = 0;  // for log lines
  virtual std::string GetName() = 0;
  virtual std::string GetIpText() = 0;
  virtual bool IsActive() = 0;
  virtual bool IsOnline() = 0;
  // Marks the device online (through the main thread where that is needed).
  virtual void SetOnline() = 0;
  virtual uint16_t GetQuality() = 0;
  // Minutes to add to the device's local time to get UTC.
  virtual int GetTimeZoneBias() = 0;
  // The device's time carried by a frame that arrived at arrivedAt.
  virtual void SetDeviceTime(const SYSTEMTIME& utc, LearnedAt arrivedAt) = 0;
  // The heartbeat supervision period in seconds, stored as given (0: off).
  virtual void SetHeartbeat(uint32_t seconds) = 0;
  virtual void WakeWorker() = 0;
  // The busy flag that makes the window skip the device's rows.
  virtual void SetBusy(bool busy) = 0;
  // Has the window refresh the device's tag list; false when the device has
  // no tree view.
  virtual bool PostTreeRefresh() = 0;
  virtual void SetTreeChanged() = 0;
  // The section name of the module row with that model id ("" when none).
  virtual std::string GetModuleSection(uint16_t modelId) = 0;
  // The protocol state the messages share (add-tag exchange, pending
  // requests, protocol mode).
  virtual CRtuDeviceState& GetRtuState() = 0;

  // ---- Nodes ----
  virtual RtuNode DeviceNode() = 0;
  // The device's group with that slot index, or null.
  virtual RtuNode FindSlotGroup(int slot) = 0;
  virtual std::vector<RtuNode> GetGroups() = 0;
  virtual int GetGroupSlot(RtuNode group) = 0;
  virtual int GetGroupSlotId(RtuNode group) = 0;
  virtual RtuNode AddSlotGroup(const std::string& name, const std::string& modelName, int slot, int slotId) = 0;
  // Moves the tree selection off the device's groups and deletes the group
  // with its tags.
  virtual void DeleteGroup(RtuNode group) = 0;
  virtual void SetGroupDeleteMark(RtuNode group, bool mark) = 0;
  virtual void DeleteMarkedGroups() = 0;
  virtual uint16_t GetGroupQuality(RtuNode group) = 0;
  // Stores the group's quality and publishes the tags whose quality that
  // changed, with at (when the frame that said so was stamped).
  virtual void SetGroupQuality(RtuNode group, uint16_t quality, const FILETIME& at) = 0;

  // ---- Tags of a node ----
  // By the tag's own name, the last part of its item id.
  virtual RtuTag FindTagByName(RtuNode node, const std::string& name) = 0;
  // By the name the device knows the tag by.
  virtual RtuTag FindTagByDeviceName(RtuNode node, const std::string& name) = 0;
  // Skips the connection tag.
  virtual RtuTag FindTagByChannel(RtuNode node, int chIOIndex) = 0;
  // The device node's first tag of channel type 255.
  virtual RtuTag FindConnectTag() = 0;
  virtual void MarkAllTags(RtuNode node) = 0;
  // Keeps the connection tag.
  virtual void DeleteMarkedTags(RtuNode node) = 0;
  virtual bool DeleteTag(RtuNode node, RtuTag tag) = 0;
  // Deletes every tag of the device node itself; false when the list cannot
  // be reached.
  virtual bool DeleteOwnTags() = 0;
  // Makes the tag and its item. When the item cap refuses the item the tag
  // is removed again and null returned, unless keepWithoutItem (then the
  // tag stays and itemCreated is false).
  virtual RtuTag CreateTag(RtuNode node, const NewTagSpec& spec, bool keepWithoutItem, bool& itemCreated) = 0;

  // ---- One tag ----
  virtual int TagDataType(RtuTag tag) = 0;
  virtual int TagTagId(RtuTag tag) = 0;
  // The name the device knows the tag by; "" until the device has named it.
  virtual std::string TagDeviceName(RtuTag tag) = 0;
  virtual void TagSetDeviceName(RtuTag tag, const std::string& name) = 0;
  virtual VARTYPE TagValueType(RtuTag tag) = 0;
  virtual int TagChIndex(RtuTag tag) = 0;
  virtual int TagChIOIndex(RtuTag tag) = 0;
  virtual void TagGetValue(RtuTag tag, VARIANT& out) = 0;
  // The device's word about the tag from a frame the server read at readAt,
  // at time by the device's clock. Stores without publishing; false when the tag holds a newer word, which
  // then stays (nothing is stored).
  virtual bool TagStoreValue(RtuTag tag, const VARIANT& value, const FILETIME& time, LearnedAt readAt) = 0;
  // Quality override (0xFFFF: the node's); publishes the tag when its
  // quality changed (at: the time the frame said so) or its value was not
  // published (with the time of its word).
  virtual void TagSetQuality(RtuTag tag, int qualityOverride, const FILETIME& at) = 0;
  // Stores and publishes with time; false, with nothing stored or
  // published, as for TagStoreValue.
  virtual bool TagSetValueWithTime(RtuTag tag, const VARIANT& value, const FILETIME& time, LearnedAt readAt) = 0;
  virtual void TagSetAccessRight(RtuTag tag, bool writable) = 0;
  virtual void TagSetDescription(RtuTag tag, const std::string& text) = 0;
  virtual void TagSetUnit(RtuTag tag, const std::string& text) = 0;
  virtual void TagSetLogicTexts(RtuTag tag, const std::string& on, const std::string& off) = 0;
  virtual void TagSetTimeZone(RtuTag tag, int biasMinutes) = 0;
  virtual void TagSetChannelType(RtuTag tag, uint8_t channelType) = 0;
  // The channel type the device reports; bad makes the tag bad (at: the
  // time the frame said so).
  virtual void TagSetReportedChannelType(RtuTag tag, uint8_t channelType, bool bad, const FILETIME& at) = 0;
  virtual void TagSetDeleteMark(RtuTag tag, bool mark) = 0;
  // Tag number, active-tag flag set, scaled flag cleared.
  virtual void TagSetTagId(RtuTag tag, int tagId) = 0;
  // Stores raw as the value without publishing it; a change goes out with
  // the next TagSetQuality, at at.
  virtual void TagSetRawValue(RtuTag tag, int32_t raw, const FILETIME& at) = 0;
};

// What Device Info needs to make a new device (all of its fields from the
// message; the name already follows the naming rules).
struct NewRtuDevice {
  std::string name;
  std::string modelName;
  std::string ipText;
  uint8_t mac[6] = {};
  uint32_t heartbeat = 0;  // supervision period in seconds, tolerance included
  uint16_t timeZone = 0xFFFF;
  uint16_t modelId = 0;
  uint8_t protocolMode = 0;
  uint32_t protocolWord = 0x20000;
};

// The device list as Device Info sees it, bound to the connection the
// frame came from.
class IRtuDeviceList {
 public:
  virtual ~IRtuDeviceList() = default;
  // The name-tag device with that MAC. A device of another series with that
  // MAC is deleted on the way (its tags with it) and null is returned.
  virtual IRtuDevice* FindDeviceByMac(const uint8_t mac[6]) = 0;
  // Binds the frame's connection to the device; an older connection of the
  // device is closed.
  virtual void AttachSocket(IRtuDevice* device) = 0;
  virtual std::string GetModuleName(uint16_t modelId) = 0;
  virtual int GetDeviceCount() = 0;
  virtual bool IsDeviceNameUsed(const std::string& name) = 0;
  // The next value of the process's device-name counter (wraps at 0xFFFF).
  virtual int NextDeviceNameCounter() = 0;
  // Makes, binds, starts and lists the device (and rebuilds the name lists);
  // null when it could not be made.
  virtual IRtuDevice* CreateDevice(const NewRtuDevice& spec) = 0;
  // The heartbeat tolerance in seconds added to a received period.
  virtual int GetHeartbeatTolerance() = 0;
};

}  // namespace RTU_PROTOCOL
