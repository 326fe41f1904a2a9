#include "tree/ItemMap.h"

#include "base/Globals.h"
#include "tree/Tag.h"
#include "tree/DeviceNode.h"

void COPCItemMap::Insert(OpcItemHandle handle, CTAG* tag) {
  std::lock_guard lock(m_lock);
  m_items[handle] = tag;
}

void COPCItemMap::Erase(OpcItemHandle handle, const CTAG* tag) {
  std::lock_guard lock(m_lock);
  auto it = m_items.find(handle);
  if (it != m_items.end() && it->second == tag) m_items.erase(it);
}

size_t COPCItemMap::Size() const {
  std::lock_guard lock(m_lock);
  return m_items.size();
}

bool COPCItemMap::Contains(OpcItemHandle handle) const {
  std::lock_guard lock(m_lock);
  return m_items.count(handle) != 0;
}

bool COPCItemMap::HasRoom() const { return gTestMode.load() != 0 || Size() < kMaxItems; }

COPCItemMap::PinResult COPCItemMap::Pin(OpcItemHandle handle, ItemRef& out) const {
  std::lock_guard lock(m_lock);
  auto it = m_items.find(handle);
  if (it == m_items.end()) return PinResult::NotFound;
  CTAG* tag = it->second;
  if (tag == nullptr) return PinResult::Gone;
  // While the entry is in the map the tag, its node and its device have not
  // finished their destructors (each erases the entries of its tags first),
  // so their control blocks can be asked; a destructor already running shows
  // as an empty pin.
  out.tag = PinNode(tag);
  out.node = PinNode(tag->m_pNode);
  out.device = PinNode(tag->m_pDevice);
  if (!out.tag || !out.node || !out.device) {
    out = ItemRef{};
    return PinResult::Gone;
  }
  return PinResult::Pinned;
}

void COPCItemMap::Clear() {
  std::lock_guard lock(m_lock);
  m_items.clear();
}
