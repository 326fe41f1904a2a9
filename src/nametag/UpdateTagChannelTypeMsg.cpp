/*
 * CheckBufferSize reads the whole payload into slot parsers and their entries and sets the
 * expected size to the bytes consumed; Execute then applies them with the device marked busy,
 * after setting its time from DeviceTime. Each entry finds its tag in its slot's node and takes
 * the subtype's channel type and the catalogue group's quality; a missing tag or group is logged
 * and skipped.
 */
#include "UpdateTagChannelTypeMsg.h"

#include "ChannelInfoMgr.h"
#include "base/Log.h"

namespace RTU_PROTOCOL {

void CUpdateTagChannelTypeTag::UpdateTag(RtuNode slotNode, const FILETIME& at) {
  RtuTag tag = m_pDevice->FindTagByChannel(slotNode, m_wUniqueId);
  if (tag == nullptr) {
    ShowLog("[Error][CUpdateTagChannelTypeTag::UpdateTag] fail - Can't find the tag", 1);
    return;
  }
  const auto* group = CChannelInfoMgrImp::GetInstance()->FindGroup(m_wSubtypeId);
  if (group == nullptr) {
    ShowLog("[Error][CUpdateTagChannelTypeTag::UpdateTag] fail - Can't find the group", 1);
    return;
  }
  // The catalogue is searched with the full 16-bit id, but only its low byte is stored: subtype
  // 0x0207 gives channel type 7.
  m_pDevice->TagSetReportedChannelType(tag, static_cast<uint8_t>(m_wSubtypeId & 0xFF), group->Quality == 0, at);
}

bool CUpdateTagChannelTypeSlotParser::ParseBuffer(CByteReader& r) {
  const uint8_t* start = r.position();
  if (!r.U16(m_wModuleId) || !r.U8(m_bySlot) || !r.U16(m_wCount)) return false;
  // Rejects a count that the remaining bytes cannot hold before any entry is read.
  if (r.remaining() < static_cast<size_t>(m_wCount) * 4) return false;
  for (int i = 0; i < m_wCount; ++i) {
    CUpdateTagChannelTypeTag tag(m_pDevice);
    if (!tag.ParseBuffer(r)) return false;
    m_Tags.push_back(tag);
  }
  m_nRecordSize = static_cast<size_t>(r.position() - start);
  return true;
}

HRESULT CUpdateTagChannelTypeMsg::CheckBufferSize() {
  if (m_pDevice == nullptr) return S_OK;
  CByteReader r = PayloadReader();
  if (!r.DeviceTime(m_DeviceTime) || !r.U8(m_bySlotCount)) return E_FAIL;
  for (int i = 0; i < m_bySlotCount; ++i) {
    CUpdateTagChannelTypeSlotParser slot(m_pDevice);
    if (!slot.ParseBuffer(r)) return E_FAIL;
    m_Slots.push_back(std::move(slot));
  }
  m_nExpectedSize = static_cast<int>(r.position() - GetPayload());
  return S_OK;
}

HRESULT CUpdateTagChannelTypeMsg::Execute() {
  if (m_pDevice == nullptr) return S_OK;
  m_pDevice->SetBusy(true);
  const int bias = m_pDevice->GetTimeZoneBias();
  m_pDevice->SetDeviceTime(WireTimeShift(m_DeviceTime, bias), m_readAt);
  const FILETIME time = WireTimeToUtc(m_DeviceTime, bias);
  for (auto& slot : m_Slots) {
    RtuNode node = slot.m_bySlot == 0 ? m_pDevice->DeviceNode() : m_pDevice->FindSlotGroup(slot.m_bySlot);
    // A slot without a node is skipped without logging.
    if (node == nullptr) continue;
    for (auto& tag : slot.m_Tags) tag.UpdateTag(node, time);
  }
  m_pDevice->SetBusy(false);
  return S_OK;
}

HRESULT CUpdateTagChannelTypeMsg::SendAck(std::vector<uint8_t>& payload) {
  CByteWriter w;
  w.U16(m_wFunctionCode);
  w.U8(m_byStatus);
  payload = std::move(w.bytes());
  return S_OK;
}

}  // namespace RTU_PROTOCOL
