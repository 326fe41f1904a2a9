/*
 * Turns one slot record into a tree of group parsers and walks it, in the add form through
 * CreateTags and in the update form through UpdateTags. Each level stores its slot number or
 * channel type in the shared CTreeContext before calling down, so the channel group parsers see
 * where they sit.
 */
#include "SlotParser.h"

#include "ChannelTypes.h"
#include "GetSlotNameMsg.h"
#include "base/SharedDefs.h"

namespace RTU_PROTOCOL {

// ---------------------------------------------------------------------------
// CGroupParser

bool CGroupParser::ParseBuffer(CByteReader& r, CTreeContext& ctx) {
  const uint8_t* start = r.position();
  if (!r.U8(m_byChannelType)) return false;
  ctx.channelType = m_byChannelType;
  std::unique_ptr<CChannelGroupParser> group;
  if (IsDigitalChannelType(m_byChannelType))
    group = std::make_unique<CDigitalChannelGroupParser>(m_pDevice, m_byMode);
  else
    group = std::make_unique<CAnalogChannelGroupParser>(m_pDevice, m_byMode);
  if (!group->ParseBuffer(r, ctx)) return false;
  m_ChannelGroups.push_back(std::move(group));
  m_nRecordSize = static_cast<size_t>(r.position() - start);
  return true;
}

void CGroupParser::CreateTags(RtuNode slotNode, CTreeContext& ctx) {
  // Set again because parsing or walking an earlier group may have changed it.
  ctx.channelType = m_byChannelType;
  for (auto& g : m_ChannelGroups) g->CreateTag(slotNode, ctx);
}

void CGroupParser::UpdateTags(RtuNode slotNode, CTreeContext& ctx) {
  ctx.channelType = m_byChannelType;
  for (auto& g : m_ChannelGroups) g->UpdateTag(slotNode, ctx);
}

// ---------------------------------------------------------------------------
// CSlotParser

bool CSlotParser::ParseBuffer(CByteReader& r, CTreeContext& ctx) {
  const uint8_t* start = r.position();
  if (!r.U16(m_wModuleId) || !r.U8(m_bySlot) || !r.U8(m_byGroupCount)) return false;
  ctx.slotNumber = m_bySlot;
  // Add mode only: a slot other than 0 gets its name asked for when the device has no group for it
  // or its group holds another module id, e.g. module 0x0012 grouped at slot 3 while the record
  // says 0x0015.
  if (m_byMode == OP_ADD && m_bySlot != 0 && m_pDevice && ctx.slotNames) {
    RtuNode group = m_pDevice->FindSlotGroup(m_bySlot);
    if (group == nullptr || m_pDevice->GetGroupSlotId(group) != m_wModuleId) ctx.slotNames->AddSlot(m_bySlot);
  }
  for (int i = 0; i < m_byGroupCount; ++i) {
    auto group = std::make_unique<CGroupParser>(m_pDevice, m_byMode);
    if (!group->ParseBuffer(r, ctx)) return false;
    m_Groups.push_back(std::move(group));
  }
  m_nRecordSize = static_cast<size_t>(r.position() - start);
  return true;
}

RtuNode CSlotParser::FindOrCreateSlotGroup(const CGetSlotNameMsg* slotNames) {
  if (m_bySlot == 0) {
    RtuNode node = m_pDevice->DeviceNode();
    m_pDevice->MarkAllTags(node);
    return node;
  }
  // A group of the same module is kept and its tags marked, so DeleteMarkedTags after the walk
  // removes those the record no longer names; a group of another module is deleted and built
  // again.
  if (RtuNode group = m_pDevice->FindSlotGroup(m_bySlot)) {
    if (m_pDevice->GetGroupSlotId(group) == m_wModuleId) {
      m_pDevice->SetGroupDeleteMark(group, false);
      m_pDevice->MarkAllTags(group);
      return group;
    }
    m_pDevice->DeleteGroup(group);
  }
  const std::string section = m_pDevice->GetModuleSection(m_wModuleId);
  std::string slotName = slotNames ? slotNames->GetSlotName(m_bySlot) : std::string();
  // Slot 3 with no slot name and section "AI8" gives "S03-AI8" before sanitizing.
  const std::string name =
      SanitizeOpcName(StringFormat("S%.2d-%s", m_bySlot, slotName.empty() ? section.c_str() : slotName.c_str()));
  return m_pDevice->AddSlotGroup(name, section, m_bySlot, m_wModuleId);
}

void CSlotParser::CreateTags(CTreeContext& ctx, const CGetSlotNameMsg* slotNames) {
  ctx.slotNumber = m_bySlot;
  RtuNode node = FindOrCreateSlotGroup(slotNames);
  if (node == nullptr) return;
  for (auto& g : m_Groups) g->CreateTags(node, ctx);
  m_pDevice->DeleteMarkedTags(node);
}

void CSlotParser::UpdateTags(CTreeContext& ctx) {
  ctx.slotNumber = m_bySlot;
  // The update walk never creates nodes; a missing one skips the slot.
  RtuNode node = ctx.SlotNode(m_bySlot);
  if (node == nullptr) return;
  for (auto& g : m_Groups) g->UpdateTags(node, ctx);
}

}  // namespace RTU_PROTOCOL
