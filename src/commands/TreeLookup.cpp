#include "commands/TreeLookup.h"

#include "devices/Device.h"
#include "devices/IODevList.h"
#include "tree/Group.h"
#include "tree/Tag.h"

namespace commands {

namespace {

// The node's own tags, then its groups', depth first.
FoundTag FindTagUnder(const std::shared_ptr<CNODE>& node, const std::string& itemId) {
  for (const auto& tag : node->GetTags())
    if (tag->GetFullName() == itemId) return {node, tag};
  for (const auto& group : node->GetGroups()) {
    const std::string prefix = group->GetFullName() + ".";
    if (itemId.compare(0, prefix.size(), prefix) != 0) continue;
    FoundTag found = FindTagUnder(group, itemId);
    if (found.tag) return found;
  }
  return {};
}

std::shared_ptr<CGROUP> FindGroupUnder(const std::shared_ptr<CNODE>& node, const std::string& fullName) {
  for (const auto& group : node->GetGroups()) {
    const std::string name = group->GetFullName();
    if (name == fullName) return group;
    if (fullName.compare(0, name.size() + 1, name + ".") != 0) continue;
    if (auto found = FindGroupUnder(group, fullName)) return found;
  }
  return nullptr;
}

}  // namespace

bool IsInTree(CNODE& node) {
  CNODE* child = &node;
  for (;;) {
    if (child->m_nKind == NODE_KIND_DEVICE) {
      auto* device = dynamic_cast<CDEVICE*>(child);
      CIODEVLIST* list = device != nullptr ? device->GetDevList() : nullptr;
      return list != nullptr && list->IndexOfDevice(device) >= 0;
    }
    auto* parent = dynamic_cast<CNODE*>(child->m_pParent);
    if (parent == nullptr || child->m_nKind != NODE_KIND_GROUP || parent->IndexOfGroup(static_cast<CGROUP*>(child)) < 0)
      return false;
    child = parent;
  }
}

FoundTag FindTag(CIODEVLIST& list, const std::string& itemId) {
  for (const auto& device : list.GetDevices()) {
    const std::string prefix = device->GetFullName() + ".";
    if (itemId.compare(0, prefix.size(), prefix) != 0) continue;
    FoundTag found = FindTagUnder(device, itemId);
    if (found.tag) return found;
  }
  return {};
}

std::shared_ptr<CDEVICE> FindDevice(CIODEVLIST& list, const std::string& name) {
  for (const auto& device : list.GetDevices())
    if (device->GetName() == name) return device;
  return nullptr;
}

std::shared_ptr<CGROUP> FindGroup(CIODEVLIST& list, const std::string& fullName) {
  for (const auto& device : list.GetDevices()) {
    const std::string prefix = device->GetFullName() + ".";
    if (fullName.compare(0, prefix.size(), prefix) != 0) continue;
    if (auto found = FindGroupUnder(device, fullName)) return found;
  }
  return nullptr;
}

}  // namespace commands
