/*
 * Implements the name-tag device: it starts its worker, copies itself, keeps the sender it replies
 * on under a mutex, sends write and read requests by tag name (mode 0) or by slot and unique id
 * (mode 1), and maps the protocol's opaque node and tag handles onto the tree's groups and tags.
 * The protocol mode and the pending requests live in m_rtuState. Binding a different sender or
 * losing the connection cancels every pending request. A return to online can be held back until a
 * given frame stores its time: ReturnWithFrameTime records that frame's arrival, and SetDeviceTime
 * consumes it once and posts the online state to the main thread.
 */
#include "devices/DeviceRtu.h"

#include <exception>

#include "base/Globals.h"
#include "base/Log.h"
#include "base/SharedDefs.h"
#include "devices/DeviceRtuThread.h"
#include "devices/IODevList.h"
#include "nametag/GetTagValueMsg.h"
#include "nametag/RtuDispatch.h"
#include "nametag/SetNameTagValueMsg.h"
#include "nametag/SetTagValueMsg.h"
#include "net/IConnectionSender.h"
#include "platform/MainThread.h"
#include "platform/TimeUtil.h"
#include "tree/Group.h"
#include "tree/Tag.h"

using RTU_PROTOCOL::RtuNode;
using RTU_PROTOCOL::RtuTag;

namespace {

// Handles are plain CNODE pointers. The group and tag casts are unchecked, so a group handle must
// be one that FindSlotGroup, GetGroups or AddSlotGroup returned.
CNODE* AsNode(RtuNode node) { return static_cast<CNODE*>(node); }
CGROUP* AsGroup(RtuNode node) { return static_cast<CGROUP*>(static_cast<CNODE*>(node)); }
CTAG* AsTag(RtuTag tag) { return static_cast<CTAG*>(tag); }

}  // namespace

CDEVICERTU::CDEVICERTU(CIODEVLIST* owner, const std::string& name, const std::string& modelName, uint8_t useOpcGw,
                       int8_t series)
    : CDEVICE(owner, name, modelName, useOpcGw, series) {
  m_strWorkerWaitFail = "~CDEVICERTU wait fail";
  m_nProtocolVer = PROTOCOL_NAME_TAG;
}

CDEVICERTU::~CDEVICERTU() {
  // Requests still waiting on OPC threads fail now instead of at their
  // time-out; the worker never waits for them, so it ends at its next step.
  ConnectionLost();
  Teardown();
  // The pending add-tag message is freed only after Teardown, which stops the worker, so the
  // worker cannot use it while it is being freed.
  m_rtuState.DeleteAddTagMsg();
}

// ---------------------------------------------------------------------------
// Series operations

void CDEVICERTU::Start(const std::string& ip, int port, int heartbeat, uint8_t sampling, uint8_t simulate,
                       uint16_t refresh, int timeout) {
  // The settings are stored before the worker is created, so the worker starts with these values.
  StoreStartSettings(ip, port, heartbeat, sampling, simulate, refresh, timeout);
  StartWorker(std::make_unique<COBJDEVRTUThread>(GetDevList(), this));
}

std::shared_ptr<CDEVICE> CDEVICERTU::DeviceCopy(const std::string& ip, const std::string& newName) {
  DebugPrint("[%s][CDEVICERTU::DeviceCopy] begin", ip.c_str());
  auto copy = ListCopy<CDEVICERTU>(ip, newName, SERIES_RTU);
  // A failed list copy yields no device, and nothing else is started.
  if (!copy) return nullptr;
  // The copy replies on the same connection and keeps the protocol mode, so its requests address
  // tags the same way, by name or by slot and unique id.
  copy->BindSender(GetSender());
  copy->GetRtuState().SetProtocolMode(m_rtuState.GetProtocolMode());
  // A gateway device's connection waits the socket time-out, as every
  // series' copy does, not the time-out Device Info started it with.
  StartCopy(*copy, ip, CopyTimeout());
  // The copy's quality starts from this device's current online state.
  CopyQualityTo(*copy, m_bOnline.load());
  FinishCopy(*copy);
  DebugPrint("[%s][CDEVICERTU::DeviceCopy] end", ip.c_str());
  return copy;
}

// No plug-in handle exists for this series, so both generic plug-in calls always fail with the
// same result.
int CDEVICERTU::GetTagValue(CTAG* /*tag*/, int /*handle*/) { return DEVRESULT_INVALID_DLL_HANDLE; }
int CDEVICERTU::SetTagValue(CTAG* /*tag*/, VARIANT& /*value*/, int /*handle*/) { return DEVRESULT_INVALID_DLL_HANDLE; }

void CDEVICERTU::SetDeviceStruct(DeviceStruct* record) {
  if (record == nullptr) return;
  DebugPrint("[%s][CDEVICERTU::SetDeviceStruct] begin", GetName().c_str());
  FillCommonDeviceStruct(*record);
  record->IsMIRRA = SERIES_RTU;
  // Only the channel count is recorded; SlotCnt is always 0 for this series.
  record->SlotCnt = 0;
  record->SlotChannelCnt = GetChannelCount();
  DebugPrint("[%s][CDEVICERTU::SetDeviceStruct] end", GetName().c_str());
}

void CDEVICERTU::OnReceive(ActiveTagMessage /*message*/, uint32_t /*protocolWord*/) {}

void CDEVICERTU::QueueMessage(ActiveTagMessage frame) {
  // A frame that cannot be queued is logged and dropped; the exception does not reach the caller.
  try {
    QueueToWorker(std::move(frame), PROTOCOL_NAME_TAG);
  } catch (const std::exception& e) {
    CLog::ShowLog(StringFormat("%s name-tag frame dropped: %s", GetDescription().c_str(), e.what()), 1);
  }
}

// ---------------------------------------------------------------------------
// Connection

void CDEVICERTU::BindSender(std::shared_ptr<IConnectionSender> sender) {
  std::shared_ptr<IConnectionSender> old;
  {
    std::lock_guard lock(m_senderMutex);
    // Rebinding the same sender is a no-op and cancels nothing.
    if (m_pSender == sender) return;
    // The old sender is taken out under the lock, but requests are cancelled only after the lock
    // is released. On the first bind old is null, so nothing is cancelled.
    old = std::move(m_pSender);
    m_pSender = std::move(sender);
  }
  // Requests sent on the old connection get no answer on the new one.
  if (old) m_rtuState.CancelRequests();
}

std::shared_ptr<IConnectionSender> CDEVICERTU::GetSender() const {
  std::lock_guard lock(m_senderMutex);
  return m_pSender;
}

void CDEVICERTU::ConnectionLost() {
  {
    std::lock_guard lock(m_senderMutex);
    m_pSender.reset();
  }
  // Cancelling after the reset means a request cannot be sent on the lost sender once its waiters
  // have been failed.
  m_rtuState.CancelRequests();
}

// ---------------------------------------------------------------------------
// OPC requests

void CDEVICERTU::TagAddress(const CTAG& tag, uint8_t& slot, uint16_t& uniqueId) {
  const CNODE* node = tag.m_pNode;
  // A tag directly under the device, not under a group, gets slot 0. The unique id is the low 16
  // bits of the channel IO index, so for example 0x12345 becomes 0x2345.
  slot = node != nullptr && node->m_nKind == NODE_KIND_GROUP ? static_cast<uint8_t>(node->m_nSlotIndex) : 0;
  uniqueId = static_cast<uint16_t>(tag.m_nChIOIndex);
}

HRESULT CDEVICERTU::WriteNameTagValue(CTAG& tag, const VARIANT& value, FILETIME& deviceTime, LearnedAt& sentAt) {
  std::shared_ptr<IConnectionSender> sender = GetSender();
  // Writes need both a bound sender and an active device; reads check the same.
  if (!sender || m_bActive.load() == 0) return E_FAIL;
  const uint8_t mode = m_rtuState.GetProtocolMode();
  if (mode == 0) {
    // The device knows the tag by its own name, not by the item's.
    const std::string name = tag.GetDeviceTagName();
    if (name.empty()) {
      CLog::ShowLog(StringFormat("%s write refused: the device has not named the tag %s since it was loaded",
                                 GetDescription().c_str(), tag.GetTagName().c_str()),
                    1);
      return E_FAIL;
    }
    RTU_PROTOCOL::CSetNameTagValueMsg request(sender, this, name, value);
    // The request is registered with the pending writes before it is sent, so CancelRequests from
    // ConnectionLost or BindSender can fail it while it waits.
    request.RegisterPending(m_rtuState.PendingWrites());
    // sentAt marks when the request went out, before the wait for the acknowledgement.
    sentAt = LearnedNow();
    if (request.Write() < 0) return E_FAIL;
    // The device's acknowledgement time is read only after a successful Write.
    request.GetAckTime(deviceTime);
    return S_OK;
  }
  if (mode == 1) {
    uint8_t slot;
    uint16_t uniqueId;
    TagAddress(tag, slot, uniqueId);
    RTU_PROTOCOL::CSetTagValueMsg request(sender, this, slot, uniqueId, value);
    request.RegisterPending(m_rtuState.PendingWrites());
    sentAt = LearnedNow();
    if (request.Write() < 0) return E_FAIL;
    request.GetAckTime(deviceTime);
    return S_OK;
  }
  CLog::ShowLog(StringFormat("%s write refused: protocol mode %d is not known", GetDescription().c_str(), mode), 1);
  return E_FAIL;
}

HRESULT CDEVICERTU::ReadNameTagValue(CTAG& tag, VARIANT& answer, FILETIME& deviceTime, LearnedAt& sentAt) {
  std::shared_ptr<IConnectionSender> sender = GetSender();
  if (!sender || m_bActive.load() == 0) return E_FAIL;
  if (m_rtuState.GetProtocolMode() != 1) {
    // Get Tag Value addresses a channel by slot and unique id, which tags
    // made by name do not have: the device would be asked for channel
    // 0xFFFF. Such a device sends every change itself; the read answers with
    // the tag's word, the value it last sent with its time.
    return S_OK;
  }
  uint8_t slot;
  uint16_t uniqueId;
  TagAddress(tag, slot, uniqueId);
  // The tag's current value type tells the request which VARTYPE the answer should carry. The
  // temporary copy is cleared so it holds nothing afterwards.
  VARIANT current;
  VariantInit(&current);
  tag.GetValue(current);
  const VARTYPE type = current.vt;
  VariantClear(&current);
  RTU_PROTOCOL::CGetTagValueMsg request(sender, this, slot, uniqueId, type);
  // Reads register in the same pending set as writes, so a lost connection fails them too.
  request.RegisterPending(m_rtuState.PendingWrites());
  sentAt = LearnedNow();
  if (request.Write() < 0) return E_FAIL;
  request.GetValue(answer);
  request.GetAckTime(deviceTime);
  return S_OK;
}

HRESULT CDEVICERTU::QueryTagName(uint8_t slot, uint16_t uniqueId, std::string& text) {
  std::shared_ptr<IConnectionSender> sender = GetSender();
  // Unlike write and read, the query needs only a sender, not an active device.
  if (!sender) return E_FAIL;
  return RTU_PROTOCOL::QueryTagName(*this, sender, slot, uniqueId, text);
}

// ---------------------------------------------------------------------------
// Identity and state

void CDEVICERTU::SetOnline() {
  // Device Info runs on the main thread or on the worker; the online state
  // and its republication go through the main thread either way.
  platform::RunOnMainThread([this] { CDEVICE::SetOnline(1, 1, 1, LearnedNow()); });
}

void CDEVICERTU::SetDeviceTime(const SYSTEMTIME& utc, LearnedAt arrivedAt) {
  CDEVICE::SetDeviceTime(utc, arrivedAt, true);
  bool returning = false;
  {
    std::lock_guard lock(m_returnMutex);
    // Only the frame whose arrival time equals the recorded one triggers the return. For example,
    // after ReturnWithFrameTime(t1), a frame at t2 stores its time without a return, and the frame
    // at t1 then triggers it and clears the record, so it fires at most once.
    if (m_returnWithFrame && *m_returnWithFrame == arrivedAt) {
      m_returnWithFrame.reset();
      returning = true;
    }
  }
  // The frame's own time, just stored, stamps the return.
  if (returning) platform::RunOnMainThread([this, arrivedAt] { CDEVICE::SetOnline(1, 1, 1, arrivedAt); });
}

void CDEVICERTU::ReturnWithFrameTime(LearnedAt readAt) {
  std::lock_guard lock(m_returnMutex);
  m_returnWithFrame = readAt;
}

// True means the recorded frame never stored a time, so the caller still owes the return.
bool CDEVICERTU::DropReturnWithFrameTime() {
  std::lock_guard lock(m_returnMutex);
  const bool waiting = m_returnWithFrame.has_value();
  m_returnWithFrame.reset();
  return waiting;
}

void CDEVICERTU::SetHeartbeat(uint32_t seconds) {
  // Periods above the int range are clamped; 0xFFFFFFFF seconds becomes 0x7FFFFFFF rather than a
  // negative period.
  m_nHeartbeat = seconds > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(seconds);
  // The worker's current wait used the old period.
  CDEVICE::WakeWorker();
}

bool CDEVICERTU::PostTreeRefresh() {
  CIODEVLIST* list = GetDevList();
  if (list == nullptr) return false;
  // The tree-changed flag is set even when no refresh can be posted. The result is false when
  // there is no list, no tree view or no main form.
  list->SetTreeChanged();
  if (m_pTreeView.load() == nullptr || list->GetMainForm() == nullptr) return false;
  list->GetMainForm()->PostRefreshTags();
  return true;
}

void CDEVICERTU::SetTreeChanged() {
  if (CIODEVLIST* list = GetDevList()) list->SetTreeChanged();
}

std::string CDEVICERTU::GetModuleSection(uint16_t modelId) {
  CIODEVLIST* list = GetDevList();
  return list != nullptr ? list->GetModuleSection(modelId) : std::string();
}

// ---------------------------------------------------------------------------
// Nodes

RtuNode CDEVICERTU::FindSlotGroup(int slot) { return static_cast<CNODE*>(FindGroupBySlot(slot)); }

// The vector holds raw pointers into the groups, which stay valid only until a group is deleted.
std::vector<RtuNode> CDEVICERTU::GetGroups() {
  std::vector<RtuNode> out;
  for (auto& group : CNODE::GetGroups()) out.push_back(static_cast<CNODE*>(group.get()));
  return out;
}

int CDEVICERTU::GetGroupSlot(RtuNode group) { return AsGroup(group)->m_nSlotIndex; }
int CDEVICERTU::GetGroupSlotId(RtuNode group) { return AsGroup(group)->m_nSlotID; }

RtuNode CDEVICERTU::AddSlotGroup(const std::string& name, const std::string& modelName, int slot, int slotId) {
  CGROUP* group = AddGroup(name, modelName);
  group->m_nSlotIndex = slot;
  group->m_nSlotID = slotId;
  // A new slot group starts with the device's current quality.
  group->m_nQuality = CDeviceNode::GetQuality();
  return static_cast<CNODE*>(group);
}

void CDEVICERTU::DeleteGroup(RtuNode group) {
  // The selection is moved above the device first, so it does not point at the group being
  // deleted.
  MoveSelectionAbove(this);
  DeleteGroupAt(IndexOfGroup(AsGroup(group)));
}

void CDEVICERTU::SetGroupDeleteMark(RtuNode group, bool mark) { AsGroup(group)->SetDeleteMark(mark ? 1 : 0); }

void CDEVICERTU::DeleteMarkedGroups() {
  bool moved = false;
  for (auto& group : CNODE::GetGroups()) {
    if (group->GetDeleteMark() == 0) continue;
    // The selection is moved at most once, and only when at least one group is marked.
    if (!moved) MoveSelectionAbove(this);
    moved = true;
    DeleteGroupAt(IndexOfGroup(group.get()));
  }
}

uint16_t CDEVICERTU::GetGroupQuality(RtuNode group) { return static_cast<uint16_t>(AsGroup(group)->m_nQuality.load()); }

void CDEVICERTU::SetGroupQuality(RtuNode group, uint16_t quality, const FILETIME& at) {
  CGROUP* g = AsGroup(group);
  g->SetConnectionState(IsQualityUsable(quality), at);
  // The group's quality is the word it was given; its tags went out with
  // the same state (usable or not).
  g->m_nQuality = static_cast<int16_t>(quality);
}

// ---------------------------------------------------------------------------
// Tags of a node

RtuTag CDEVICERTU::FindTagByName(RtuNode node, const std::string& name) { return AsNode(node)->FindTagByName(name); }

RtuTag CDEVICERTU::FindTagByDeviceName(RtuNode node, const std::string& name) {
  // This is a linear scan, and the first tag with a matching device name wins.
  for (auto& tag : AsNode(node)->GetTags())
    if (tag->GetDeviceTagName() == name) return tag.get();
  return nullptr;
}

RtuTag CDEVICERTU::FindTagByChannel(RtuNode node, int chIOIndex) { return AsNode(node)->FindTagByChannel(chIOIndex); }

RtuTag CDEVICERTU::FindConnectTag() { return CNODE::FindConnectTag(); }

void CDEVICERTU::MarkAllTags(RtuNode node) { AsNode(node)->MarkAllTags(); }

void CDEVICERTU::DeleteMarkedTags(RtuNode node) { AsNode(node)->DeleteMarkedTags(); }

// DeleteTagItem reports failure with a negative index.
bool CDEVICERTU::DeleteTag(RtuNode node, RtuTag tag) { return AsNode(node)->DeleteTagItem(AsTag(tag)) >= 0; }

bool CDEVICERTU::DeleteOwnTags() {
  // The result is always true; a failure to delete a tag is not reported.
  for (auto& tag : GetTags()) DeleteTagItem(tag.get());
  return true;
}

RtuTag CDEVICERTU::CreateTag(RtuNode node, const RTU_PROTOCOL::NewTagSpec& spec, bool keepWithoutItem,
                             bool& itemCreated) {
  CNODE* owner = AsNode(node);
  CIODEVLIST* list = GetDevList();
  // Without a device list, the tag is created with no item map.
  CTAG* tag = CTAG::Create(owner, this, spec.dataType, list != nullptr ? list->GetItemMap() : nullptr);
  tag->m_nSlotNo = spec.slotNo;
  tag->SetDeviceTagName(spec.deviceName);
  itemCreated = tag->CreateOpcItem(spec.name, spec.description, spec.unit, spec.writable ? 1 : 0, spec.chIndex,
                                   spec.chIOIndex, spec.tagId);
  // When the OPC item fails, the tag is removed and null is returned, unless keepWithoutItem asks
  // to keep it. itemCreated tells the caller which case happened.
  if (!itemCreated && !keepWithoutItem) {
    owner->DeleteTagItem(tag);
    return nullptr;
  }
  // The tag id is truncated to 16 bits.
  tag->m_nTagID = static_cast<int16_t>(spec.tagId);
  return tag;
}

// ---------------------------------------------------------------------------
// One tag

int CDEVICERTU::TagDataType(RtuTag tag) { return AsTag(tag)->m_nDataType; }
int CDEVICERTU::TagTagId(RtuTag tag) { return AsTag(tag)->m_nTagID; }
std::string CDEVICERTU::TagDeviceName(RtuTag tag) { return AsTag(tag)->GetDeviceTagName(); }
void CDEVICERTU::TagSetDeviceName(RtuTag tag, const std::string& name) { AsTag(tag)->SetDeviceTagName(name); }

// Only the value's type is wanted; the copy is cleared so nothing it held stays allocated.
VARTYPE CDEVICERTU::TagValueType(RtuTag tag) {
  VARIANT value;
  VariantInit(&value);
  AsTag(tag)->GetValue(value);
  const VARTYPE type = value.vt;
  VariantClear(&value);
  return type;
}

int CDEVICERTU::TagChIndex(RtuTag tag) { return AsTag(tag)->m_nChIndex; }
int CDEVICERTU::TagChIOIndex(RtuTag tag) { return AsTag(tag)->m_nChIOIndex; }

// out is initialised here and then filled, so the caller owns it and must clear it.
void CDEVICERTU::TagGetValue(RtuTag tag, VARIANT& out) {
  VariantInit(&out);
  AsTag(tag)->GetValue(out);
}

bool CDEVICERTU::TagStoreValue(RtuTag tag, const VARIANT& value, const FILETIME& time, LearnedAt readAt) {
  return AsTag(tag)->StoreValue(value, time, readAt);
}

void CDEVICERTU::TagSetQuality(RtuTag tag, int qualityOverride, const FILETIME& at) {
  // The override 0xFFFF means that the tag takes its node's quality.
  AsTag(tag)->SetQuality(qualityOverride == 0xFFFF ? QUALITY_USE_NODE : qualityOverride, at);
}

bool CDEVICERTU::TagSetValueWithTime(RtuTag tag, const VARIANT& value, const FILETIME& time, LearnedAt readAt) {
  return AsTag(tag)->SetValueWithTime(value, time, readAt);
}

void CDEVICERTU::TagSetAccessRight(RtuTag tag, bool writable) { AsTag(tag)->SetAccessRight(writable ? 1 : 0); }

void CDEVICERTU::TagSetDescription(RtuTag tag, const std::string& text) { AsTag(tag)->SetDescription(text, false); }

void CDEVICERTU::TagSetUnit(RtuTag tag, const std::string& text) { AsTag(tag)->SetEUUnits(text); }

void CDEVICERTU::TagSetLogicTexts(RtuTag tag, const std::string& on, const std::string& off) {
  // An empty text leaves the tag's current logic text unchanged.
  if (!on.empty()) AsTag(tag)->SetLogicOnText(on);
  if (!off.empty()) AsTag(tag)->SetLogicOffText(off);
}

void CDEVICERTU::TagSetTimeZone(RtuTag tag, int biasMinutes) { AsTag(tag)->SetTimeZone(biasMinutes); }

void CDEVICERTU::TagSetChannelType(RtuTag tag, uint8_t channelType) {
  AsTag(tag)->SetChannelType(channelType, false, 0);
}

void CDEVICERTU::TagSetReportedChannelType(RtuTag tag, uint8_t channelType, bool bad, const FILETIME& at) {
  AsTag(tag)->SetReportedChannelType(channelType, bad, at);
}

void CDEVICERTU::TagSetDeleteMark(RtuTag tag, bool mark) { AsTag(tag)->SetDeleteMark(mark ? 1 : 0); }

void CDEVICERTU::TagSetTagId(RtuTag tag, int tagId) {
  CTAG* t = AsTag(tag);
  // Setting a tag id also makes the tag active and not scaled.
  t->m_nTagID = static_cast<int16_t>(tagId);
  t->m_bActiveTag = 1;
  t->m_bIsScaled = 0;
}

// The raw value is stored as an integer value with the given time.
void CDEVICERTU::TagSetRawValue(RtuTag tag, int32_t raw, const FILETIME& at) { AsTag(tag)->SetIntegerValue(raw, at); }
