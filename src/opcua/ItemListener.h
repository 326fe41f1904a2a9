#pragma once

// A follower of every item of the address space, beside the clients: it is
// told of each item as it is made, retyped and removed, and of each change
// of its value as a client subscribed with the trigger StatusValueTimestamp
// (a change of status, value or source time) is told of it, with the same
// value, status and source time, in the order the changes were applied. The
// source time counts: a follower has no Read, and a client that subscribes
// after a change of the time alone (an item made before any source stamped
// it, then the device's first word of the same value) is told the new time. The calls come under the
// server's lock, on the thread that made the change (the publication thread
// for changes): a listener only takes note and returns, and never calls the
// server back. Several may follow at once (the publisher, the web console);
// each is told everything, in the same order.

#include <cstdint>
#include <memory>
#include <string>

#include "opcua/Toolkit.h"
#include "opcua/Types.h"

namespace opcua {

class ItemListener {
 public:
  // A new item. dataType: the node id (namespace 0) of its data type, as its
  // DataType attribute; value: the item as clients see it now.
  virtual void OnItemCreated(uint32_t handle, const std::string& itemId, const ItemOwner& owner, uint32_t dataType,
                             const DataValue& value) = 0;
  // Its data type was fixed anew.
  virtual void OnItemRetyped(uint32_t handle, uint32_t dataType) = 0;
  // A change of status, value or source time; value: the item as clients see it now.
  virtual void OnItemChanged(uint32_t handle, const DataValue& value) = 0;
  virtual void OnItemRemoved(uint32_t handle) = 0;
  // Told right after OnItemCreated, for a follower that answers for the
  // item as a Read does: whether clients may write it, and the clock by
  // which a Read from the cache moves a Good item's ServerTimestamp on (see
  // CreateTag; null: none). Others need not take note.
  virtual void OnItemAccess(uint32_t /*handle*/, bool /*writable*/,
                            const std::shared_ptr<const ConfirmedClock>& /*confirmed*/) {}

 protected:
  ~ItemListener() = default;
};

// Follows the items of the process's server from now on, beside the
// followers there are. The items that exist already are told as made, at
// once and to this follower alone, before any change that comes after. A
// follower added again is not told twice.
void AddItemListener(ItemListener* listener);
// Stops following: once this returns, no call reaches the listener.
void RemoveItemListener(ItemListener* listener);

}  // namespace opcua
