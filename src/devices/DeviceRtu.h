#pragma once

// The device of the name-tag protocol (series kind 3): a device that
// announces itself with Device Info on its own active-tag connection and
// creates, updates and deletes its tags by name (protocol mode 0) or by slot
// and unique id (mode 1). It loads no plug-in. The dispatcher queues the
// frames of its connection on its worker (COBJDEVRTUThread), which runs each
// through the protocol's dispatch; the OPC callbacks write and read its tags
// through requests that wait for the device's acknowledgement.
//
// The device is the protocol's view of the tree (RTU_PROTOCOL::IRtuDevice):
// node and tag handles are the tree's own CNODE and CTAG pointers, valid
// while the worker runs the message that obtained them.
//
// The connection the device replies on is kept as the shared sender of the
// connection that Device Info bound it to, so that the worker and the OPC
// threads never touch the connection object of the main thread. When the
// connection goes, every request still waiting for an acknowledgement fails
// at once.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "devices/Device.h"
#include "nametag/RtuDevice.h"
#include "nametag/RtuDeviceState.h"

class IConnectionSender;

class CDEVICERTU : public CDEVICE, public RTU_PROTOCOL::IRtuDevice {
 public:
  CDEVICERTU(CIODEVLIST* owner, const std::string& name, const std::string& modelName, uint8_t useOpcGw,
             int8_t series);
  // Fails the waiting requests, stops the worker and tears the device down.
  ~CDEVICERTU() override;

  // ---- Series operations ----
  void Start(const std::string& ip, int port, int heartbeat, uint8_t sampling, uint8_t simulate, uint16_t refresh,
             int timeout) override;
  std::shared_ptr<CDEVICE> DeviceCopy(const std::string& ip, const std::string& newName) override;
  // 5003: tags of this series are read and written through name-tag requests.
  int GetTagValue(CTAG* tag, int handle) override;
  int SetTagValue(CTAG* tag, VARIANT& value, int handle) override;
  void SetDeviceStruct(DeviceStruct* record) override;
  // Frames of other framings are not this device's: dropped.
  void OnReceive(ActiveTagMessage message, uint32_t protocolWord) override;

  // ---- Frames of its connection ----
  // Queues a name-tag frame on the worker (dropped while inactive).
  void QueueMessage(ActiveTagMessage frame);

  // ---- The connection it replies on ----
  void BindSender(std::shared_ptr<IConnectionSender> sender);
  std::shared_ptr<IConnectionSender> GetSender() const;
  // The connection went: the sender goes and waiting requests fail now.
  void ConnectionLost();

  // ---- OPC requests ----
  // Mode 0: Write Tag by the tag's name; mode 1: Write Tag Value by slot and
  // unique id. Waits at most the socket time-out for the acknowledgement.
  HRESULT WriteNameTagValue(CTAG& tag, const VARIANT& value, FILETIME& deviceTime, LearnedAt& sentAt) override;
  // Mode 1: Get Tag Value by slot and unique id, answered with the value the
  // device gave. Mode 0 has no such address: no answer, the tag holds the
  // value as last sent.
  HRESULT ReadNameTagValue(CTAG& tag, VARIANT& answer, FILETIME& deviceTime, LearnedAt& sentAt) override;
  // The tag dialog's query of one channel's description.
  HRESULT QueryTagName(uint8_t slot, uint16_t uniqueId, std::string& text);

  // ---- RTU_PROTOCOL::IRtuDevice ----
  using CDEVICE::SetOnline;
  std::string GetDescription() override { return CDEVICE::GetDescription(); }
  std::string GetName() override { return CNODEBASE::GetName(); }
  std::string GetIpText() override { return GetConnStr(); }
  bool IsActive() override { return m_bActive.load() != 0; }
  bool IsOnline() override { return m_bOnline.load() != 0; }
  void SetOnline() override;
  // The worker's frame that arrived at readAt marks the device back: the
  // return goes out (through the main thread) as the frame stores its time
  // (SetDeviceTime), with that time. DropReturnWithFrameTime forgets it
  // and says whether it was still waiting (the frame carried no time).
  void ReturnWithFrameTime(LearnedAt readAt);
  bool DropReturnWithFrameTime();
  uint16_t GetQuality() override { return CDeviceNode::GetQuality(); }
  int GetTimeZoneBias() override { return CDEVICE::GetTimeZoneBias(); }
  // Stores the frame's time; a return awaiting this frame's time
  // (ReturnWithFrameTime) goes out with it.
  void SetDeviceTime(const SYSTEMTIME& utc, LearnedAt arrivedAt) override;
  void SetHeartbeat(uint32_t seconds) override;
  void WakeWorker() override { CDEVICE::WakeWorker(); }
  void SetBusy(bool busy) override { m_bUpdating = busy ? 1 : 0; }
  bool PostTreeRefresh() override;
  void SetTreeChanged() override;
  std::string GetModuleSection(uint16_t modelId) override;
  RTU_PROTOCOL::CRtuDeviceState& GetRtuState() override { return m_rtuState; }

  RTU_PROTOCOL::RtuNode DeviceNode() override { return static_cast<CNODE*>(this); }
  RTU_PROTOCOL::RtuNode FindSlotGroup(int slot) override;
  std::vector<RTU_PROTOCOL::RtuNode> GetGroups() override;
  int GetGroupSlot(RTU_PROTOCOL::RtuNode group) override;
  int GetGroupSlotId(RTU_PROTOCOL::RtuNode group) override;
  RTU_PROTOCOL::RtuNode AddSlotGroup(const std::string& name, const std::string& modelName, int slot,
                                     int slotId) override;
  void DeleteGroup(RTU_PROTOCOL::RtuNode group) override;
  void SetGroupDeleteMark(RTU_PROTOCOL::RtuNode group, bool mark) override;
  void DeleteMarkedGroups() override;
  uint16_t GetGroupQuality(RTU_PROTOCOL::RtuNode group) override;
  void SetGroupQuality(RTU_PROTOCOL::RtuNode group, uint16_t quality, const FILETIME& at) override;

  RTU_PROTOCOL::RtuTag FindTagByName(RTU_PROTOCOL::RtuNode node, const std::string& name) override;
  RTU_PROTOCOL::RtuTag FindTagByDeviceName(RTU_PROTOCOL::RtuNode node, const std::string& name) override;
  RTU_PROTOCOL::RtuTag FindTagByChannel(RTU_PROTOCOL::RtuNode node, int chIOIndex) override;
  RTU_PROTOCOL::RtuTag FindConnectTag() override;
  void MarkAllTags(RTU_PROTOCOL::RtuNode node) override;
  void DeleteMarkedTags(RTU_PROTOCOL::RtuNode node) override;
  bool DeleteTag(RTU_PROTOCOL::RtuNode node, RTU_PROTOCOL::RtuTag tag) override;
  bool DeleteOwnTags() override;
  RTU_PROTOCOL::RtuTag CreateTag(RTU_PROTOCOL::RtuNode node, const RTU_PROTOCOL::NewTagSpec& spec,
                                 bool keepWithoutItem, bool& itemCreated) override;

  int TagDataType(RTU_PROTOCOL::RtuTag tag) override;
  int TagTagId(RTU_PROTOCOL::RtuTag tag) override;
  std::string TagDeviceName(RTU_PROTOCOL::RtuTag tag) override;
  void TagSetDeviceName(RTU_PROTOCOL::RtuTag tag, const std::string& name) override;
  VARTYPE TagValueType(RTU_PROTOCOL::RtuTag tag) override;
  int TagChIndex(RTU_PROTOCOL::RtuTag tag) override;
  int TagChIOIndex(RTU_PROTOCOL::RtuTag tag) override;
  void TagGetValue(RTU_PROTOCOL::RtuTag tag, VARIANT& out) override;
  bool TagStoreValue(RTU_PROTOCOL::RtuTag tag, const VARIANT& value, const FILETIME& time, LearnedAt readAt) override;
  void TagSetQuality(RTU_PROTOCOL::RtuTag tag, int qualityOverride, const FILETIME& at) override;
  bool TagSetValueWithTime(RTU_PROTOCOL::RtuTag tag, const VARIANT& value, const FILETIME& time,
                           LearnedAt readAt) override;
  void TagSetAccessRight(RTU_PROTOCOL::RtuTag tag, bool writable) override;
  void TagSetDescription(RTU_PROTOCOL::RtuTag tag, const std::string& text) override;
  void TagSetUnit(RTU_PROTOCOL::RtuTag tag, const std::string& text) override;
  void TagSetLogicTexts(RTU_PROTOCOL::RtuTag tag, const std::string& on, const std::string& off) override;
  void TagSetTimeZone(RTU_PROTOCOL::RtuTag tag, int biasMinutes) override;
  void TagSetChannelType(RTU_PROTOCOL::RtuTag tag, uint8_t channelType) override;
  void TagSetReportedChannelType(RTU_PROTOCOL::RtuTag tag, uint8_t channelType, bool bad, const FILETIME& at) override;
  void TagSetDeleteMark(RTU_PROTOCOL::RtuTag tag, bool mark) override;
  void TagSetTagId(RTU_PROTOCOL::RtuTag tag, int tagId) override;
  void TagSetRawValue(RTU_PROTOCOL::RtuTag tag, int32_t raw, const FILETIME& at) override;

 private:
  // The slot number and unique id that address a tag in mode 1.
  static void TagAddress(const CTAG& tag, uint8_t& slot, uint16_t& uniqueId);

  RTU_PROTOCOL::CRtuDeviceState m_rtuState;
  // The arrival of the frame whose time stamps the device's return.
  std::mutex m_returnMutex;
  std::optional<LearnedAt> m_returnWithFrame;
  mutable std::mutex m_senderMutex;
  std::shared_ptr<IConnectionSender> m_pSender;
};
