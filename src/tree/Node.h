#pragma once

// The nodes of the device tree: the root list, devices and groups. A node
// owns its tags and child groups.
//
// Ownership: devices and groups are always held by std::shared_ptr (groups by
// their parent node, devices by the device list) and tags by their node. The
// OPC callbacks pin a tag, its node and its device for as long as they use
// them, so a node may be deleted while a callback still works on one of its
// tags: the node takes the entry out of its list, removes the OPC item at
// once and lets go of it; the memory goes when the callback lets go too.
// Whoever deletes a device or group should remove its children first
// (DeleteAllChildren, as DeleteGroupAt does), so that the items vanish on the
// deleting thread even when a callback holds the last reference.
//
// Lock order: a node's list mutex, then a tag's mutex, then the item map's
// lock. None of them is held while the OPC layer or a plug-in is called.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tree/TreeView.h"
#include "devtypes.h"

class CTAG;
class CGROUP;
class CDeviceNode;

enum NodeKind : int {
  NODE_KIND_ROOT = 1,
  NODE_KIND_DEVICE = 2,
  NODE_KIND_GROUP = 3,
};

// Tree-order argument of BuildTreeNode: by type (any other value: by connection).
constexpr int TREE_ORDER_BY_TYPE = 4;

class CNODEBASE : public std::enable_shared_from_this<CNODEBASE> {
 public:
  CNODEBASE(CNODEBASE* parent, const std::string& name, int kind);
  virtual ~CNODEBASE() = default;
  CNODEBASE(const CNODEBASE&) = delete;
  CNODEBASE& operator=(const CNODEBASE&) = delete;

  void ShowLog(const std::string& text);

  // The node's name; any thread (a device is renamed on one thread while
  // others look it up by name).
  std::string GetName() const;

  CNODEBASE* m_pParent;  // null for the root
  int m_nKind;

 protected:
  void StoreName(const std::string& name);
  // Guards the name, and in CNODE the full and type names.
  mutable std::mutex m_nameMutex;

 private:
  std::string m_strName;
};

class CNODE : public CNODEBASE {
 public:
  CNODE(CNODEBASE* parent, const std::string& name, const std::string& modelName, CDeviceNode* device, int kind);
  ~CNODE() override;

  // Sets the name and recomputes the full name; existing items keep their ids.
  void SetName(const std::string& name);
  // "<parent full name>.<name>" ("<name>" under the root); any thread.
  std::string GetFullName() const;
  // The type name the tree view groups and shows by; any thread.
  std::string GetTypeName() const;
  void SetTypeName(const std::string& text);

  // ---- Tags ----
  void AddTag(std::shared_ptr<CTAG> tag);
  int GetTagCount();
  CTAG* GetTag(int index);  // null out of range
  int IndexOfTag(const CTAG* tag);
  int IndexOfTagId(int tagId);
  CTAG* FindTagByName(const std::string& name);  // exact, case-sensitive
  CTAG* FindTagByChannel(int chIOIndex);         // skips the connection tag
  CTAG* FindConnectTag();
  void DeleteTagAt(int index);
  HRESULT DeleteTagItem(CTAG* tag);  // E_FAIL when the tag is not in this node
  void MarkAllTags();
  void DeleteMarkedTags();  // keeps the connection tag
  // The tag list as it is now; the entries stay alive while the copy lives.
  std::vector<std::shared_ptr<CTAG>> GetTags();

  // ---- Groups ----
  // Lists a new group; a slot group is listed with its slot index and
  // module id already set, since readers find groups by slot under the
  // node's lock.
  CGROUP* AddGroup(const std::string& name, const std::string& modelName, int slotIndex = 0, int slotId = 0);
  int GetGroupCount();
  CGROUP* GetGroup(int index);
  int IndexOfGroup(const CGROUP* group);
  int IndexOfGroupBySlot(int slotIndex);
  CGROUP* FindGroupBySlot(int slotIndex);
  void DeleteGroupAt(int index);
  std::vector<std::shared_ptr<CGROUP>> GetGroups();

  // Deletes every tag (removing its item), then every child group.
  void DeleteAllChildren();

  // Adds this node and its groups to the tree view; returns its entry (null
  // when nothing was added).
  TreeItemHandle BuildTreeNode(ITreeView* treeView, TreeItemHandle parent, int order);

  // Publishes the tags whose quality (or connection value) the device's new
  // connection state changed, with at, the time the change was recognized,
  // then the child groups'. Called on a device node; the device sets its own
  // quality first.
  void SetConnectionState(bool connected, const FILETIME& at);

  // Moves the tree selection off the given device's groups (to depth 3 at most).
  void MoveSelectionAbove(CDeviceNode* device);

  // Held by every add, removal and walk of the two lists; recursive, so a
  // walk may edit.
  std::recursive_mutex& GetMutex() { return m_hMutex; }

  std::atomic<ITreeView*> m_pTreeView{nullptr};
  std::atomic<uint8_t> m_bUpdating{0};
  std::string m_strModelName;  // fixed once the node is made
  CDeviceNode* m_pDevice;  // the owning device; a device points to itself
  int m_nSlotIndex = 0;
  std::atomic<int16_t> m_nQuality{0x20};

 protected:
  void ComputeFullName();
  // Removes the item of each tag and lets the list go.
  static void ReleaseTags(std::vector<std::shared_ptr<CTAG>>& tags);

  std::vector<std::shared_ptr<CTAG>> m_lstTags;
  std::vector<std::shared_ptr<CGROUP>> m_lstGroups;
  std::recursive_mutex m_hMutex;

 private:
  std::string m_strTypeName;  // under m_nameMutex
  std::string m_strFullName;  // under m_nameMutex
};

// A shared_ptr to a node or tag that is owned by a shared_ptr, or null while
// it is being destroyed (or was never shared).
template <class T>
std::shared_ptr<T> PinNode(T* node) {
  if (node == nullptr) return nullptr;
  auto base = node->weak_from_this().lock();
  return base ? std::shared_ptr<T>(base, node) : nullptr;
}
