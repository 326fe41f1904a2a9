/*
 * Handles the Add Tag message. CheckBufferSize reads the device time, the slot count and each
 * slot's definition into CSlotParser objects, collecting the slot and tag names still to be
 * requested. After the acknowledgement, AfterAck sends a pending slot-name request, otherwise a
 * pending tag-name request, and only when neither exists builds the tree and starts updates.
 * Building marks every group for deletion, lets each slot create its tags, and deletes the groups
 * still marked. It then sets each communication slot group's quality from its boolean tag and
 * makes the SysConnect tag read true with good quality.
 */
#include "AddTagMsg.h"

#include <algorithm>

#include "ChannelInfoMgr.h"
#include "ChannelTypes.h"
#include "base/Log.h"
#include "base/SharedDefs.h"

namespace RTU_PROTOCOL {

namespace {
constexpr uint16_t kQualityGood = 0xC0;
constexpr uint16_t kQualityNotConnected = 0x08;
}  // namespace

// Each slot's group quality follows the boolean tag named prefix-NN (slot 3 gives prefix-03): true
// sets good and false sets not connected. Slots without such a tag or group, or whose tag is in
// refused, are skipped. Returns true if any quality differed before.
bool ApplyCommSlotQuality(IRtuDevice& device, const std::vector<int>& slots, const std::vector<RtuTag>& refused,
                          const FILETIME& at) {
  std::string prefix;
  int base = 0;
  GetChannelTypeInfo(CHTYPE_COMM_SLOT, prefix, base);
  bool changed = false;
  RtuNode node = device.DeviceNode();
  for (int slot : slots) {
    RtuTag tag = device.FindTagByName(node, StringFormat("%s-%.2d", prefix.c_str(), slot));
    RtuNode group = device.FindSlotGroup(slot);
    if (tag == nullptr || group == nullptr || device.TagValueType(tag) != VT_BOOL) continue;
    if (std::find(refused.begin(), refused.end(), tag) != refused.end()) continue;
    VARIANT v;
    VariantInit(&v);
    device.TagGetValue(tag, v);
    const uint16_t quality = v.boolVal != 0 ? kQualityGood : kQualityNotConnected;
    VariantClear(&v);
    // Compared before setting, so changed reflects the previous quality.
    if (device.GetGroupQuality(group) != quality) changed = true;
    device.SetGroupQuality(group, quality, at);
  }
  return changed;
}

CAddTagMsg::CAddTagMsg(ConnectionPtr connection, IRtuDevice* device, const uint8_t* frame, int length, LearnedAt readAt)
    : CReadMsg(connection, device, frame, length, readAt, FC_ADD_TAG),
      m_pGetSlotName(std::make_unique<CGetSlotNameMsg>(connection, device)),
      m_pGetTagName(std::make_unique<CGetTagNameMsg>(connection, device, false)),
      m_pStartUpdate(std::make_unique<CStartUpdateTagMsg>(connection, device)) {}

CAddTagMsg::~CAddTagMsg() = default;

HRESULT CAddTagMsg::CheckBufferSize() {
  // Without a bound device there is nothing to build: the frame is not parsed
  // and is answered with a failure.
  if (m_pDevice == nullptr) return S_OK;
  CByteReader r = PayloadReader();
  if (!r.DeviceTime(m_DeviceTime) || !r.U8(m_bySlotCount)) return E_FAIL;
  CTreeContext ctx;
  ctx.device = m_pDevice;
  ctx.slotNames = m_pGetSlotName.get();
  ctx.tagNames = m_pGetTagName.get();
  for (int i = 0; i < m_bySlotCount; ++i) {
    auto slot = std::make_unique<CSlotParser>(m_pDevice, OP_ADD);
    if (!slot->ParseBuffer(r, ctx)) return E_FAIL;
    m_Slots.push_back(std::move(slot));
  }
  // m_nExpectedSize becomes the number of payload bytes the parse consumed.
  m_nExpectedSize = static_cast<int>(r.position() - GetPayload());
  // Requesters with nothing to ask are dropped, so AfterAck sees null and moves on to the next
  // step.
  if (m_pGetSlotName->GetSlotCount() == 0) m_pGetSlotName.reset();
  if (m_pGetTagName->GetSlotRequestCount() == 0) m_pGetTagName.reset();
  return S_OK;
}

HRESULT CAddTagMsg::Execute() {
  DebugPrint("[CAddTagMsg::Executue] begin");
  if (m_pDevice == nullptr) {
    // The failure status is carried into the acknowledgement that SendAck builds.
    m_byStatus = STATUS_129;
    return E_FAIL;
  }
  DebugPrint("[CAddTagMsg::Executue] end");
  return S_OK;
}

HRESULT CAddTagMsg::SendAck(std::vector<uint8_t>& payload) {
  CByteWriter w;
  w.U16(m_wFunctionCode);
  w.U8(m_byStatus);
  payload = std::move(w.bytes());
  return S_OK;
}

HRESULT CAddTagMsg::AfterAck() {
  if (m_pDevice == nullptr) return S_OK;
  // Each call does only one step: a pending name request is sent instead of building.
  if (m_pGetSlotName) return m_pGetSlotName->Write();
  if (m_pGetTagName) return m_pGetTagName->Write();
  BuildTags();
  return m_pStartUpdate->Write();
}

void CAddTagMsg::BuildTags() {
  if (m_pDevice == nullptr) return;
  IRtuDevice& device = *m_pDevice;
  device.SetBusy(true);
  const int bias = device.GetTimeZoneBias();
  // The device time stored is shifted by the zone bias, and the tree context gets the UTC file
  // time from the same bias.
  const SYSTEMTIME utc = WireTimeShift(m_DeviceTime, bias);
  device.SetDeviceTime(utc, m_readAt);
  // Every group starts marked; the groups still marked after all slots ran are deleted below.
  for (RtuNode group : device.GetGroups()) device.SetGroupDeleteMark(group, true);

  CTreeContext ctx;
  ctx.device = m_pDevice;
  ctx.catalogue = CChannelInfoMgrImp::GetInstance();
  ctx.tagNames = m_pGetTagName.get();
  ctx.time = WireTimeToUtc(m_DeviceTime, bias);
  ctx.readAt = m_readAt;
  ctx.timeZoneBias = bias;
  // m_pGetSlotName is null when no slot names had to be requested.
  for (auto& slot : m_Slots) slot->CreateTags(ctx, m_pGetSlotName.get());
  device.DeleteMarkedGroups();
  UpdateCommSlotQuality(ctx.refused, ctx.time);
  CreateSystemConnectTag(ctx.time);
  device.SetTreeChanged();
  PostTreeRefresh(m_pDevice);
  device.SetBusy(false);
}

void CAddTagMsg::UpdateCommSlotQuality(const std::vector<RtuTag>& refused, const FILETIME& at) {
  if (m_pDevice == nullptr) return;
  std::vector<int> slots;
  for (auto& slot : m_Slots) slots.push_back(slot->m_bySlot);
  ApplyCommSlotQuality(*m_pDevice, slots, refused, at);
}

void CAddTagMsg::CreateSystemConnectTag(const FILETIME& time) {
  IRtuDevice& device = *m_pDevice;
  // The connect tag is created only when missing; later builds only refresh its value.
  RtuTag tag = device.FindConnectTag();
  if (tag == nullptr) {
    NewTagSpec spec;
    spec.dataType = TAG_BOOL;
    spec.name = StringFormat("%s-%.2d", "SysConnect", 0);
    spec.description = "System Connection";
    spec.unit = "Unknown";
    spec.writable = false;
    spec.chIndex = 0;
    spec.chIOIndex = 0;
    spec.tagId = 0;
    spec.slotNo = 0;
    bool created = false;
    tag = device.CreateTag(device.DeviceNode(), spec, true, created);
    // A false created flag is logged, but a non-null tag returned anyway is still used.
    if (!created) ShowLog("[Error][CAddTagMsg::CreateSystemConnectTag] fail", 1);
    if (tag == nullptr) return;
    device.TagSetTagId(tag, 0);
    device.TagSetChannelType(tag, 255);
  }
  // The raw value, good quality and a VT_BOOL of 1 all carry the tree time.
  device.TagSetRawValue(tag, 1, time);
  device.TagSetQuality(tag, kQualityGood, time);
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BOOL;
  v.boolVal = 1;
  device.TagSetValueWithTime(tag, v, time, m_readAt);
}

}  // namespace RTU_PROTOCOL
