#pragma once

// The commands of the device tree: the device and group property dialogs
// (their name), deleting a device, Delete All, and the tree's sort order.
//
// A device or group rename cleans the name by the item-name rule and
// compares it cleaned with its siblings; it makes a copy under the new name
// (on a job thread, while the main thread keeps handling events) and
// deletes the old one. A device is renamed and deleted only between two of
// its worker's messages (its processing mutex). Delete All stops the device
// workers and the listeners first and opens the listeners again after.

#include <memory>
#include <string>

#include "commands/Actor.h"
#include "commands/Context.h"
#include "commands/Result.h"

class CDEVICE;
class CGROUP;

namespace commands {

inline constexpr const char* kNoSuchDevice = "No such device";
inline constexpr const char* kNoSuchGroup = "No such group";
inline constexpr const char* kDeleteDeviceQuestion = "Are you sure want to delete the device?";
inline constexpr const char* kDeleteAllQuestion = "Are you sure want to delete all Devices?";
inline constexpr const char* kUnknownSortOrder = "The sort order is \"connection\" or \"type\"";

// The device dialog's OK: the name typed. Done with the device (the same,
// or its renamed copy) in Result::node. NotFound when the device left the
// list while the rename waited for it; Failed when its copy could not be
// made (the old device stays, logged).
Result RenameDevice(Context* context, const Actor& actor, const std::shared_ptr<CDEVICE>& device,
                    const std::string& typed);
Result RenameDevice(Context& context, const Actor& actor, const std::string& name, const std::string& newName);

// The group dialog's OK. Done with the group (or its copy) in Result::node.
Result RenameGroup(Context* context, const Actor& actor, const std::shared_ptr<CGROUP>& group,
                   const std::string& typed);
// The group by its full name ("dev1.AI").
Result RenameGroup(Context& context, const Actor& actor, const std::string& fullName, const std::string& newName);

// Delete (the tree's context menu): asks first (NeedsConfirmation) unless
// confirmed.
Result DeleteDevice(Context& context, const Actor& actor, const std::shared_ptr<CDEVICE>& device, bool confirmed);
Result DeleteDevice(Context& context, const Actor& actor, const std::string& name, bool confirmed);

// Delete All Device.
Result DeleteAllDevices(Context& context, const Actor& actor, bool confirmed);

// The Sort menu: 1 by I/O server connection, 4 by I/O server type.
Result SortTree(Context& context, const Actor& actor, int sortType);
// "connection" or "type".
Result SortTree(Context& context, const Actor& actor, const std::string& order);

// Waits, in 10 ms steps that handle the main thread's events, until the
// device's processing mutex is held (its worker is between two messages),
// then takes the device out of service (inactive: its worker drops what
// comes next) and gives the mutex back at once, so that the device is never
// destroyed with its mutex held. Main thread; never blocks on the mutex.
void QuiesceDevice(CDEVICE& device);

}  // namespace commands
