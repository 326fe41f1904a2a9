/*
 * Resolves a slot number to its node; null without a device.
 */
#include "TreeContext.h"

namespace RTU_PROTOCOL {

RtuNode CTreeContext::SlotNode(int slot) const {
  if (device == nullptr) return nullptr;
  return slot == 0 ? device->DeviceNode() : device->FindSlotGroup(slot);
}

}  // namespace RTU_PROTOCOL
