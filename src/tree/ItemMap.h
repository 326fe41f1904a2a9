#pragma once

// The map from an OPC item handle to the tag behind the item. One lock guards
// the whole map; it is held only for an insert, an erase or a look-up, never
// while anyone waits for a device or calls the OPC layer. The map does not
// own the tags: each tag inserts and erases its own entry.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

#include "opcua/Toolkit.h"

class CTAG;
class CNODE;
class CDeviceNode;

// A tag pinned for a callback, with its node and device: all three stay alive
// until the reference goes, whatever other threads delete meanwhile.
struct ItemRef {
  std::shared_ptr<CTAG> tag;
  std::shared_ptr<CNODE> node;
  std::shared_ptr<CDeviceNode> device;
};

class COPCItemMap {
 public:
  // OPC items at a time, unless the Test switch is on.
  static constexpr size_t kMaxItems = 5000;

  enum class PinResult {
    NotFound,  // the handle names no item of this server
    Gone,      // the item's tag (or its node or device) is being deleted
    Pinned,
  };

  COPCItemMap() = default;
  COPCItemMap(const COPCItemMap&) = delete;
  COPCItemMap& operator=(const COPCItemMap&) = delete;

  void Insert(OpcItemHandle handle, CTAG* tag);
  // Erases the entry when it still names this tag.
  void Erase(OpcItemHandle handle, const CTAG* tag);
  size_t Size() const;
  bool Contains(OpcItemHandle handle) const;
  // Whether one more item fits under the cap.
  bool HasRoom() const;
  PinResult Pin(OpcItemHandle handle, ItemRef& out) const;
  void Clear();

 private:
  mutable std::mutex m_lock;
  std::map<OpcItemHandle, CTAG*> m_items;
};
