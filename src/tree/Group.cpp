#include "tree/Group.h"

#include "base/SharedDefs.h"
#include "tree/Tag.h"
#include "tree/DeviceNode.h"

CGROUP::CGROUP(CNODEBASE* parent, const std::string& name, const std::string& modelName, CDeviceNode* device)
    : CNODE(parent, name, modelName, device, NODE_KIND_GROUP) {
  SetTypeName(modelName);
  if (device != nullptr) m_nQuality = device->m_nQuality.load();
}

CGROUP* CGROUP::CopyTo(CNODE* newParent, const std::string& name) {
  if (newParent == nullptr) return nullptr;
  CGROUP* copy = newParent->AddGroup(name, m_strModelName);
  copy->m_nSlotIndex = m_nSlotIndex;
  copy->m_nSlotID = m_nSlotID;
  // Snapshots keep the entries alive without holding this group's mutex
  // while the copy's items are created.
  for (auto& tag : GetTags()) tag->CopyTo(copy, std::string());
  for (auto& group : GetGroups()) group->CopyInto(copy);
  return copy;
}

CGROUP* CGROUP::CopyInto(CNODE* newParent) { return CopyTo(newParent, GetName()); }

CGROUP* CGROUP::Duplicate(const std::string& name) { return CopyTo(dynamic_cast<CNODE*>(m_pParent), name); }

void CGROUP::SetConnectionState(bool connected, const FILETIME& at) {
  m_nQuality = static_cast<int16_t>(connected ? QUALITY_GOOD : QUALITY_NOT_CONNECTED);
  // Each tag whose quality changes goes out with the time of the change.
  for (auto& tag : GetTags()) tag->PublishStatus(at);
  for (auto& group : GetGroups()) group->SetConnectionState(connected, at);
}

void CGROUP::GetSlotColumns(int& slotType, int& enChNumber, int& chLocked) {
  slotType = enChNumber = chLocked = 0;
  if (m_pDevice != nullptr && m_pDevice->m_nSeries == SERIES_MIRRA)
    m_pDevice->GetSlotColumns(m_nSlotIndex, slotType, enChNumber, chLocked);
}
