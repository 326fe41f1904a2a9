#pragma once

// The narrow boundary between the configuration store and the device tree.
// The store never touches CIODEVLIST, CDEVICE, CGROUP or CTAG itself: the
// tree hands it rows through IConfigSource when saving, builds objects from
// rows through IConfigBuilder when loading, and lets the loader threads act
// on the list and the window through IConfigLoaderHost. Nodes pass through
// the store only as handles that it never dereferences.

#include <functional>
#include <vector>

#include "tree/ConfigRows.h"
#include "devtypes.h"

class CNODE;
class CDEVICE;

// Whether the tree holds the configuration of OPC.mdb. A tree whose load
// failed (or was stopped) is not loaded: no automatic save may then replace
// OPC.mdb with it, until a load succeeds or the user saves explicitly.
class IConfigLoadState {
 public:
  virtual ~IConfigLoadState() = default;
  virtual bool IsConfigLoaded() const = 0;
  virtual void SetConfigLoaded(bool loaded) = 0;
};

// One group's rows with its tags and child groups, in stored order.
struct ConfigGroupRows {
  GroupStruct row;
  std::vector<TagStruct> tags;
  std::vector<ConfigGroupRows> groups;
};

// One device's rows: the device, its own tags, then its groups depth-first.
// The key fields (DEV_NO, GRP_NO, GRP_NO2, TAG_NO) need not be filled: the
// writer sets them from the keys it gets for the rows it writes.
struct ConfigDeviceRows {
  DeviceStruct row;
  std::vector<TagStruct> tags;
  std::vector<ConfigGroupRows> groups;
};

// The saving side of the tree.
class IConfigSource : public virtual IConfigLoadState {
 public:
  // Calls take with the rows of every device of the list, in list order, one
  // device at a time (filled by SetDeviceStruct, SetTagStruct and
  // SetGroupStruct; a tag with TagID 0 first gets channel type 255). Stops
  // when take returns false.
  virtual void VisitDevices(const std::function<bool(const ConfigDeviceRows&)>& take) = 0;
  // The rows of one device; false when the device is not in the list.
  virtual bool CollectDevice(const CDEVICE* device, ConfigDeviceRows& out) = 0;
};

// The time of a load, the same for every object it makes.
struct ConfigLoadClock {
  SYSTEMTIME nowUtc;  // the device time and the tags' time stamp
  int biasMinutes;    // the host's time-zone bias (UTC minus local), the tags' time zone
  int timeZoneIndex;  // MinutesToTimeZoneIndex(-bias): the host's zone (UTC offset), the devices' index
};

// The loading side of the tree: makes objects from rows, through the same
// locked operations the rest of the server uses.
class IConfigBuilder : public virtual IConfigLoadState {
 public:
  // Makes, registers and starts the device of a row (through the device
  // list's factory), sets its time-zone index and device time from the
  // clock, and logs its creation. Null when no device could be made.
  virtual CNODE* CreateDeviceFromRow(const DeviceStruct& row, const ConfigLoadClock& clock) = 0;
  // Makes a group under parent (a device or group) from its row, with the
  // slot settings of the device's series. Null when none could be made.
  virtual CNODE* CreateGroupFromRow(CNODE* parent, const GroupStruct& row) = 0;
  // Makes a tag and its OPC item on node from its row. False when the item
  // was refused (the tag is then dropped and the refusal logged).
  virtual bool CreateTagFromRow(CNODE* node, const TagStruct& row, const ConfigLoadClock& clock) = 0;
  // The device's rows are done: mark it configured and set its active flag.
  virtual void FinishDevice(CNODE* device, const DeviceStruct& row) = 0;
};

// What the loader and import threads need of the device list and the window.
class IConfigLoaderHost {
 public:
  virtual ~IConfigLoaderHost() = default;
  virtual size_t DeviceCount() = 0;
  // Clears the device list's m_bStopping flag (set by the window before an import).
  virtual void ClearStopping() = 0;
  // Redraws the window's (now empty) tree, on the main thread.
  virtual void RedrawTree() = 0;
  // After a load, under the device list's tree mutex: RebuildNameLists, the
  // window's tree rebuilt when rebuildView (on the main thread), and the
  // tree-changed flag set.
  virtual void TreeLoaded(bool rebuildView) = 0;
  // The start-up load has ended, whatever its outcome: the window goes on
  // with its start-up (enables ConfigTimer1). Called on the loader thread.
  virtual void StartupLoadEnded() = 0;
};
