#include "tree/Node.h"

#include <algorithm>
#include <cstring>

#include "tree/Group.h"
#include "base/Log.h"
#include "base/SharedDefs.h"
#include "tree/Tag.h"
#include "tree/DeviceNode.h"
#include "platform/MainThread.h"

namespace {

// Offline pictures follow the online ones at this distance.
constexpr int kOfflineIconOffset = 6;
constexpr int kDefaultIcon = 5;

struct IconRow {
  const char* typeName;
  int icon;
};

// Device pictures by type text; any other type shows kDefaultIcon.
// clang-format off
const IconRow kDeviceIcons[] = {
    {"Mirra", 4},
    {"JoltaD", 6},
    {"DorvaE", 6},
    {"JoltaF", 7},
    {"JoltaG", 7},
    {"DorvaH", 7},
    {"DorvaK", 7},
};
// clang-format on

// Group pictures by type text, after the expansion modules (digital 5,
// analog 6); any other type shows kDefaultIcon.
// clang-format off
const IconRow kGroupIcons[] = {
    {"RTD-A", 7},
    {"TC-A", 7},
    {"DorvaA", 5},
    {"DorvaB", 5},
    {"DorvaC", 5},
    {"DorvaD", 5},
    {"DorvaG", 5},
    {"DorvaH", 7},
    {"DorvaK", 7},
    {"DorvaE", 6},
    {"DorvaF", 6},
};
// clang-format on

// Name of the slot communication tag of a name-tag device, before "-%.2d".
const char* const kCommSlotTagName = "Comm-Slot";

template <size_t N>
int LookUpIcon(const IconRow (&rows)[N], const std::string& typeName) {
  for (const auto& row : rows)
    if (typeName == row.typeName) return row.icon;
  return -1;
}

int DeviceIcon(const std::string& typeName) {
  int icon = LookUpIcon(kDeviceIcons, typeName);
  return icon < 0 ? kDefaultIcon : icon;
}

int GroupIcon(const std::string& typeName) {
  for (int i = 0; i < GetModuleTypeCount(); ++i) {
    const ExpansionModuleRow& row = GetExpansionModuleRow(i);
    if (typeName != row.name) continue;
    if (std::strncmp(row.name, "DI", 2) == 0 || std::strncmp(row.name, "DO", 2) == 0) return 5;
    if (std::strncmp(row.name, "AI", 2) == 0 || std::strncmp(row.name, "AO", 2) == 0) return 6;
  }
  int icon = LookUpIcon(kGroupIcons, typeName);
  return icon < 0 ? kDefaultIcon : icon;
}

bool IsOnlineQuality(uint16_t quality) { return (quality & 0xC0) == 0xC0; }

// A slot of a slot-series device is down when its status tag holds 0, or,
// without one, when its communication tag holds false.
bool IsSlotDown(CDeviceNode* device, int slotIndex) {
  int index = device->IndexOfTagId(TAGID_SLOT_STATUS_BASE + slotIndex);
  if (index >= 0) {
    CTAG* status = device->GetTag(index);
    return status != nullptr && status->GetRawValue() == 0;
  }
  CTAG* comm = device->FindTagByName(StringFormat("%s-%.2d", kCommSlotTagName, slotIndex));
  if (comm == nullptr) return false;
  VARIANT value;
  VariantInit(&value);
  comm->GetValue(value);
  bool down = value.vt == VT_BOOL && value.boolVal == 0;
  VariantClear(&value);
  return down;
}

}  // namespace

// ---------------------------------------------------------------------------
// CNODEBASE

CNODEBASE::CNODEBASE(CNODEBASE* parent, const std::string& name, int kind)
    : m_pParent(parent), m_nKind(kind), m_strName(name) {}

void CNODEBASE::ShowLog(const std::string& text) { CLog::ShowLog(text, 0); }

std::string CNODEBASE::GetName() const {
  std::lock_guard lock(m_nameMutex);
  return m_strName;
}

void CNODEBASE::StoreName(const std::string& name) {
  std::lock_guard lock(m_nameMutex);
  m_strName = name;
}

// ---------------------------------------------------------------------------
// CNODE

CNODE::CNODE(CNODEBASE* parent, const std::string& name, const std::string& modelName, CDeviceNode* device, int kind)
    : CNODEBASE(parent, name, kind), m_strModelName(modelName), m_pDevice(device) {
  ComputeFullName();
}

CNODE::~CNODE() { DeleteAllChildren(); }

void CNODE::ComputeFullName() {
  if (m_pParent == nullptr) return;
  const std::string name = GetName();
  std::string fullName = name;
  if (m_pParent->m_nKind != NODE_KIND_ROOT) {
    auto* parent = dynamic_cast<CNODE*>(m_pParent);
    if (parent != nullptr) fullName = StringFormat("%s.%s", parent->GetFullName().c_str(), name.c_str());
  }
  std::lock_guard lock(m_nameMutex);
  m_strFullName = fullName;
}

void CNODE::SetName(const std::string& name) {
  StoreName(name);
  ComputeFullName();
}

std::string CNODE::GetFullName() const {
  std::lock_guard lock(m_nameMutex);
  return m_strFullName;
}

std::string CNODE::GetTypeName() const {
  std::lock_guard lock(m_nameMutex);
  return m_strTypeName;
}

void CNODE::SetTypeName(const std::string& text) {
  std::lock_guard lock(m_nameMutex);
  m_strTypeName = text;
}

// ---- Tags ----

void CNODE::AddTag(std::shared_ptr<CTAG> tag) {
  std::lock_guard lock(m_hMutex);
  m_lstTags.push_back(std::move(tag));
}

int CNODE::GetTagCount() {
  std::lock_guard lock(m_hMutex);
  return static_cast<int>(m_lstTags.size());
}

CTAG* CNODE::GetTag(int index) {
  std::lock_guard lock(m_hMutex);
  if (index < 0 || index >= static_cast<int>(m_lstTags.size())) return nullptr;
  return m_lstTags[index].get();
}

int CNODE::IndexOfTag(const CTAG* tag) {
  std::lock_guard lock(m_hMutex);
  for (size_t i = 0; i < m_lstTags.size(); ++i)
    if (m_lstTags[i].get() == tag) return static_cast<int>(i);
  return -1;
}

int CNODE::IndexOfTagId(int tagId) {
  std::lock_guard lock(m_hMutex);
  for (size_t i = 0; i < m_lstTags.size(); ++i)
    if (m_lstTags[i]->m_nTagID == tagId) return static_cast<int>(i);
  return -1;
}

CTAG* CNODE::FindTagByName(const std::string& name) {
  std::lock_guard lock(m_hMutex);
  for (auto& tag : m_lstTags)
    if (tag->GetTagName() == name) return tag.get();
  return nullptr;
}

CTAG* CNODE::FindTagByChannel(int chIOIndex) {
  std::lock_guard lock(m_hMutex);
  for (auto& tag : m_lstTags)
    if (tag->m_byChMode != CHTYPE_CONNECTION && tag->m_nChIOIndex == chIOIndex) return tag.get();
  return nullptr;
}

CTAG* CNODE::FindConnectTag() {
  std::lock_guard lock(m_hMutex);
  for (auto& tag : m_lstTags)
    if (tag->m_byChMode == CHTYPE_CONNECTION) return tag.get();
  return nullptr;
}

void CNODE::ReleaseTags(std::vector<std::shared_ptr<CTAG>>& tags) {
  for (auto& tag : tags) tag->RemoveOpcItem();
  tags.clear();
}

void CNODE::DeleteTagAt(int index) {
  std::vector<std::shared_ptr<CTAG>> removed;
  {
    std::lock_guard lock(m_hMutex);
    if (index < 0 || index >= static_cast<int>(m_lstTags.size())) return;
    removed.push_back(std::move(m_lstTags[index]));
    m_lstTags.erase(m_lstTags.begin() + index);
  }
  ReleaseTags(removed);
}

HRESULT CNODE::DeleteTagItem(CTAG* tag) {
  DebugPrint("[CNODE::DeleteTagItem] begin - %s", tag != nullptr ? tag->GetTagName().c_str() : "");
  std::vector<std::shared_ptr<CTAG>> removed;
  {
    std::lock_guard lock(m_hMutex);
    auto it = std::find_if(m_lstTags.begin(), m_lstTags.end(), [tag](const auto& t) { return t.get() == tag; });
    if (it == m_lstTags.end() || tag == nullptr) {
      DebugPrint("[CNODE::DeleteTagItem] fail");
      return E_FAIL;
    }
    removed.push_back(std::move(*it));
    m_lstTags.erase(it);
  }
  ReleaseTags(removed);
  DebugPrint("[CNODE::DeleteTagItem] end");
  return S_OK;
}

void CNODE::MarkAllTags() {
  std::lock_guard lock(m_hMutex);
  for (auto& tag : m_lstTags) tag->SetDeleteMark(1);
}

void CNODE::DeleteMarkedTags() {
  std::vector<std::shared_ptr<CTAG>> removed;
  {
    std::lock_guard lock(m_hMutex);
    auto keep = std::stable_partition(m_lstTags.begin(), m_lstTags.end(), [](const auto& tag) {
      return tag->GetDeleteMark() == 0 || tag->m_byChMode == CHTYPE_CONNECTION;
    });
    std::move(keep, m_lstTags.end(), std::back_inserter(removed));
    m_lstTags.erase(keep, m_lstTags.end());
  }
  ReleaseTags(removed);
}

std::vector<std::shared_ptr<CTAG>> CNODE::GetTags() {
  std::lock_guard lock(m_hMutex);
  return m_lstTags;
}

// ---- Groups ----

CGROUP* CNODE::AddGroup(const std::string& name, const std::string& modelName, int slotIndex, int slotId) {
  auto group = std::make_shared<CGROUP>(this, name, modelName, m_pDevice);
  group->m_nSlotIndex = slotIndex;
  group->m_nSlotID = slotId;
  std::lock_guard lock(m_hMutex);
  m_lstGroups.push_back(group);
  return group.get();
}

int CNODE::GetGroupCount() {
  std::lock_guard lock(m_hMutex);
  return static_cast<int>(m_lstGroups.size());
}

CGROUP* CNODE::GetGroup(int index) {
  std::lock_guard lock(m_hMutex);
  if (index < 0 || index >= static_cast<int>(m_lstGroups.size())) return nullptr;
  return m_lstGroups[index].get();
}

int CNODE::IndexOfGroup(const CGROUP* group) {
  std::lock_guard lock(m_hMutex);
  for (size_t i = 0; i < m_lstGroups.size(); ++i)
    if (m_lstGroups[i].get() == group) return static_cast<int>(i);
  return -1;
}

int CNODE::IndexOfGroupBySlot(int slotIndex) {
  std::lock_guard lock(m_hMutex);
  for (size_t i = 0; i < m_lstGroups.size(); ++i)
    if (m_lstGroups[i]->m_nSlotIndex == slotIndex) return static_cast<int>(i);
  return -1;
}

CGROUP* CNODE::FindGroupBySlot(int slotIndex) {
  std::lock_guard lock(m_hMutex);
  for (auto& group : m_lstGroups)
    if (group->m_nSlotIndex == slotIndex) return group.get();
  return nullptr;
}

void CNODE::DeleteGroupAt(int index) {
  std::shared_ptr<CGROUP> group;
  {
    std::lock_guard lock(m_hMutex);
    if (index < 0 || index >= static_cast<int>(m_lstGroups.size())) return;
    group = std::move(m_lstGroups[index]);
    m_lstGroups.erase(m_lstGroups.begin() + index);
  }
  // Items go now, on this thread, even when a callback still holds the group.
  group->DeleteAllChildren();
}

std::vector<std::shared_ptr<CGROUP>> CNODE::GetGroups() {
  std::lock_guard lock(m_hMutex);
  return m_lstGroups;
}

void CNODE::DeleteAllChildren() {
  std::vector<std::shared_ptr<CTAG>> tags;
  std::vector<std::shared_ptr<CGROUP>> groups;
  {
    std::lock_guard lock(m_hMutex);
    tags.swap(m_lstTags);
    groups.swap(m_lstGroups);
  }
  ReleaseTags(tags);
  for (auto& group : groups) group->DeleteAllChildren();
}

// ---- Tree view ----

TreeItemHandle CNODE::BuildTreeNode(ITreeView* treeView, TreeItemHandle parent, int order) {
  const std::string name = GetName();
  if (name.empty() || treeView == nullptr) return nullptr;
  m_pTreeView = treeView;
  TreeItemHandle item = nullptr;
  if (m_nKind == NODE_KIND_DEVICE) {
    auto* device = static_cast<CDeviceNode*>(this);
    std::string text =
        order == TREE_ORDER_BY_TYPE ? StringFormat("%s(%s)", name.c_str(), device->GetConnStr().c_str()) : name;
    int icon = DeviceIcon(GetTypeName());
    if (!IsOnlineQuality(device->GetQuality())) icon += kOfflineIconOffset;
    item = treeView->AddItem(parent, text, icon, icon, this);
  } else if (m_nKind == NODE_KIND_GROUP) {
    int icon = GroupIcon(GetTypeName());
    bool offline = m_pDevice != nullptr && !IsOnlineQuality(m_pDevice->GetQuality());
    if (!offline && m_pDevice != nullptr && IsSlotSeriesProductId(static_cast<uint16_t>(m_pDevice->m_nHWID)))
      offline = IsSlotDown(m_pDevice, m_nSlotIndex);
    if (offline) icon += kOfflineIconOffset;
    item = treeView->AddItem(parent, name, icon, icon, this);
  }
  TreeItemHandle childParent = item != nullptr ? item : parent;
  for (auto& group : GetGroups()) group->BuildTreeNode(treeView, childParent, order);
  return item;
}

void CNODE::MoveSelectionAbove(CDeviceNode* device) {
  ITreeView* view = m_pTreeView.load();
  if (view == nullptr) return;
  // The view lives on the main thread; device workers call this too.
  platform::RunOnMainThread([view, device] {
    constexpr int kFirstGroupLevel = 4;
    TreeItemHandle selected = view->GetSelected();
    while (selected != nullptr && view->GetLevel(selected) >= kFirstGroupLevel) {
      auto* node = dynamic_cast<CNODE*>(view->GetItemData(selected));
      if (node == nullptr || node->m_pDevice != device) break;
      selected = view->GetParentItem(selected);
      view->SelectItem(selected);
    }
  });
}

// ---- Connection state ----

void CNODE::SetConnectionState(bool connected, const FILETIME& at) {
  for (auto& tag : GetTags()) {
    if (tag->m_nTagID == TAGID_CONNECTION) tag->SetIntegerValue(connected ? 1 : 0, at);
    // A tag goes out when its quality or its value changed, with the time
    // of the change.
    tag->PublishStatus(at);
  }
  for (auto& group : GetGroups()) group->SetConnectionState(connected, at);
}
