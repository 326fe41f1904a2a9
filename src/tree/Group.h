#pragma once

// A group of tags under a device or another group: a slot, a module or a
// channel group.

#include <string>

#include "tree/Node.h"
#include "tree/RowField.h"

class CGROUP : public CNODE {
 public:
  // Made through CNODE::AddGroup, which owns the result.
  CGROUP(CNODEBASE* parent, const std::string& name, const std::string& modelName, CDeviceNode* device);

  // A copy of this group, with its tags (new items) and child groups, under
  // newParent and named name; null when newParent is null.
  CGROUP* CopyTo(CNODE* newParent, const std::string& name);
  // The same with the group's own name.
  CGROUP* CopyInto(CNODE* newParent);
  // A copy beside this group (under its own parent): renaming a group gives
  // its tags new item ids this way.
  CGROUP* Duplicate(const std::string& name);

  // Sets the group's quality from the connection state and publishes the
  // tags whose quality that changed, with at, the time the change was
  // recognized; values do not change.
  void SetConnectionState(bool connected, const FILETIME& at);

  void SetDeleteMark(int mark) { m_nDeleteMark = mark; }
  int GetDeleteMark() const { return m_nDeleteMark; }

  // Fills an OPCGROUP row (any struct with the row's field names).
  template <class Row>
  void SetGroupStruct(Row& record, int devNo, int parentGrpNo);

  int m_nSlotID = 0;  // module id of the slot
  int m_nDeleteMark = 0;

 private:
  // The slot columns of the row, from the device's slot tables (modular
  // controller only).
  void GetSlotColumns(int& slotType, int& enChNumber, int& chLocked);
};

template <class Row>
void CGROUP::SetGroupStruct(Row& record, int devNo, int parentGrpNo) {
  CopyRowField(record.GrpName, GetName());
  CopyRowField(record.ModelName, m_strModelName);
  CopyRowField(record.FullName, GetFullName());
  record.GRP_NO2 = parentGrpNo;
  record.SlotIndex = m_nSlotIndex;
  record.DEV_NO = devNo;
  record.SlotID = m_nSlotID;
  int slotType = 0, enChNumber = 0, chLocked = 0;
  GetSlotColumns(slotType, enChNumber, chLocked);
  record.SlotType = slotType;
  record.EnChNumber = enChNumber;
  record.ChLocked = chLocked;
}
