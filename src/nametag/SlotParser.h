#pragma once

// A slot record of the tree that Add Tag and Update Tag carry: u16 module id,
// slot number (0: the device's own channels), group count, then the group
// records (channel type byte, then a digital or analog channel group).

#include <memory>
#include <vector>

#include "ChannelGroupParser.h"

namespace RTU_PROTOCOL {

class CGetSlotNameMsg;

class CGroupParser {
 public:
  CGroupParser(IRtuDevice* device, uint8_t mode) : m_pDevice(device), m_byMode(mode) {}
  virtual ~CGroupParser() = default;
  bool ParseBuffer(CByteReader& r, CTreeContext& ctx);
  void CreateTags(RtuNode slotNode, CTreeContext& ctx);
  void UpdateTags(RtuNode slotNode, CTreeContext& ctx);

  IRtuDevice* m_pDevice;
  uint8_t m_byChannelType = 0;
  size_t m_nRecordSize = 0;
  uint8_t m_byMode;
  std::vector<std::unique_ptr<CChannelGroupParser>> m_ChannelGroups;  // one entry
};

class CSlotParser {
 public:
  CSlotParser(IRtuDevice* device, uint8_t mode) : m_pDevice(device), m_byMode(mode) {}
  // Reads the record; false when it does not fit (nothing is applied then).
  bool ParseBuffer(CByteReader& r, CTreeContext& ctx);
  // Add walk: finds or makes the slot node, creates or refreshes its tags,
  // deletes those the record no longer names.
  void CreateTags(CTreeContext& ctx, const CGetSlotNameMsg* slotNames);
  // Update walk: stores the values (a slot without its group is skipped).
  void UpdateTags(CTreeContext& ctx);

  IRtuDevice* m_pDevice;
  uint16_t m_wModuleId = 0;
  uint8_t m_bySlot = 0;
  uint8_t m_byGroupCount = 0;
  size_t m_nRecordSize = 0;
  std::vector<std::unique_ptr<CGroupParser>> m_Groups;
  uint8_t m_byMode;

 private:
  RtuNode FindOrCreateSlotGroup(const CGetSlotNameMsg* slotNames);
};

}  // namespace RTU_PROTOCOL
