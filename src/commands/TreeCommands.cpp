#include "commands/TreeCommands.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <thread>

#include "base/Globals.h"
#include "base/Log.h"
#include "base/SharedDefs.h"
#include "commands/Jobs.h"
#include "commands/TagCommands.h"
#include "commands/TreeLookup.h"
#include "devices/Device.h"
#include "devices/IODevList.h"
#include "platform/Event.h"
#include "platform/MainThread.h"
#include "tree/Group.h"
#include "tree/Node.h"

namespace commands {

namespace {

// The width of the name columns of OPCDEVICE and OPCGROUP.
constexpr size_t kStoredNodeNameLength = 100;

void TreeChanged(Context* context, const CNODEBASE* select) {
  if (context != nullptr && context->tree != nullptr) context->tree->TreeChanged(select);
}

}  // namespace

void QuiesceDevice(CDEVICE& device) {
  std::recursive_mutex& mutex = device.GetProcessMutex();
  LockWithEvents(mutex);
  device.m_bActive = 0;
  mutex.unlock();
}

Result RenameDevice(Context* context, const Actor& actor, const std::shared_ptr<CDEVICE>& device,
                    const std::string& typed) {
  CommandScope scope;
  if (WindowMustWait(actor)) return Result::Busy(kAnotherCommandRuns);
  if (typed.empty()) return Result::Refuse(kNameIsEmpty, "name");
  if (!device) return Result::Missing(kNoSuchDevice, "name");
  Result same = Result::Ok();
  same.node = device;
  const std::string oldName = device->GetName();
  if (typed == oldName) return same;
  // The name is cleaned before it is compared, so that two names that clean
  // to the same item id are refused as duplicates.
  const std::string name = SanitizeOpcName(typed);
  if (name == oldName) return same;
  if (name.size() > kStoredNodeNameLength) return Result::Refuse(kNameTooLong, "name");
  CIODEVLIST* list = device->GetDevList();
  if (list == nullptr) return Result::Refuse(kDuplicateName, "name");
  for (const auto& other : list->GetDevices())
    if (other->GetName() == name) return Result::Refuse(kDuplicateName, "name");
  BeforeEffect(context, "rename device");

  // The worker must be between two messages; its mutex is given back before
  // the device goes.
  std::recursive_mutex& mutex = device->GetProcessMutex();
  LockWithEvents(mutex);
  if (list->IndexOfDevice(device.get()) < 0) {
    // Deleted by someone else while the rename waited.
    mutex.unlock();
    return Result::Missing(kNoSuchDevice, "name");
  }
  std::shared_ptr<CDEVICE> copy;
  RunJob([&] {
    platform::RunOnMainThread([&] { device->DeleteDeviceFromDb(); });
    copy = device->Rename(name);
    if (copy) platform::RunOnMainThread([&] { copy->SaveDeviceToDb(); });
  });
  if (!copy) {
    // The copy failed: the old device stays, with its rows back in OPC.mdb.
    device->m_bActive = 1;
    mutex.unlock();
    device->SaveDeviceToDb();
    const std::string why = StringFormat("Device %s could not be renamed to %s", oldName.c_str(), name.c_str());
    CLog::ShowLog(why, 1);
    return Result::Fail(why);
  }
  device->m_bActive = 0;
  mutex.unlock();
  list->DeleteDevice(device.get());
  LogChange(actor, "renamed the device " + oldName + " to " + name);
  Result result = Result::Ok();
  result.node = copy;
  return result;
}

Result RenameDevice(Context& context, const Actor& actor, const std::string& name, const std::string& newName) {
  auto device = context.devList != nullptr ? FindDevice(*context.devList, name) : nullptr;
  if (!device) return Result::Missing(kNoSuchDevice, "name");
  Result result = RenameDevice(&context, actor, device, newName);
  device.reset();
  if (result.IsDone()) TreeChanged(&context, result.node.get());
  return result;
}

Result RenameGroup(Context* context, const Actor& actor, const std::shared_ptr<CGROUP>& group,
                   const std::string& typed) {
  CommandScope scope;
  if (WindowMustWait(actor)) return Result::Busy(kAnotherCommandRuns);
  if (typed.empty()) return Result::Refuse(kNameIsEmpty, "name");
  if (!group) return Result::Missing(kNoSuchGroup, "group");
  const std::string oldName = group->GetName();
  const std::string oldFullName = group->GetFullName();
  const std::string name = SanitizeOpcName(typed);
  if (typed == oldName || name == oldName) {
    Result same = Result::Ok();
    same.node = group;
    return same;
  }
  if (name.size() > kStoredNodeNameLength) return Result::Refuse(kNameTooLong, "name");
  // Siblings are the groups of the same parent (the device, or the group a
  // module sits in).
  auto* parent = dynamic_cast<CNODE*>(group->m_pParent);
  if (parent == nullptr) return Result::Refuse(kDuplicateName, "name");
  // Gone since the dialog opened (deleted by the other face).
  if (!IsInTree(*group)) return Result::Missing(kNoSuchGroup, "group");
  for (const auto& sibling : parent->GetGroups())
    if (sibling->GetName() == name) return Result::Refuse(kDuplicateName, "name");
  BeforeEffect(context, "rename group");

  std::shared_ptr<CNODE> copy;
  RunJob([&] { copy = PinNode(static_cast<CNODE*>(group->Duplicate(name))); });
  if (!copy) return Result::Fail(StringFormat("Group %s could not be renamed to %s", oldName.c_str(), name.c_str()));
  parent->DeleteGroupAt(parent->IndexOfGroup(group.get()));
  LogChange(actor, "renamed the group " + oldFullName + " to " + copy->GetFullName());
  Result result = Result::Ok();
  result.node = copy;
  return result;
}

Result RenameGroup(Context& context, const Actor& actor, const std::string& fullName, const std::string& newName) {
  auto group = context.devList != nullptr ? FindGroup(*context.devList, fullName) : nullptr;
  if (!group) return Result::Missing(kNoSuchGroup, "group");
  Result result = RenameGroup(&context, actor, group, newName);
  group.reset();
  if (result.IsDone()) TreeChanged(&context, result.node.get());
  return result;
}

Result DeleteDevice(Context& context, const Actor& actor, const std::shared_ptr<CDEVICE>& device, bool confirmed) {
  CommandScope scope;
  if (WindowMustWait(actor)) return Result::Busy(kAnotherCommandRuns);
  if (!device || context.devList == nullptr || context.devList->IndexOfDevice(device.get()) < 0)
    return Result::Missing(kNoSuchDevice, "name");
  if (!confirmed) return Result::Confirm(kDeleteDeviceQuestion);
  BeforeEffect(&context, "delete device");
  const std::string name = device->GetName();
  // The worker finishes its message first; the device is then deleted with
  // its mutex free.
  QuiesceDevice(*device);
  context.devList->DeleteDevice(device.get());
  LogChange(actor, "deleted the device " + name);
  TreeChanged(&context, nullptr);
  return Result::Ok();
}

Result DeleteDevice(Context& context, const Actor& actor, const std::string& name, bool confirmed) {
  auto device = context.devList != nullptr ? FindDevice(*context.devList, name) : nullptr;
  if (!device) return Result::Missing(kNoSuchDevice, "name");
  return DeleteDevice(context, actor, device, confirmed);
}

Result DeleteAllDevices(Context& context, const Actor& actor, bool confirmed) {
  CommandScope scope;
  if (WindowMustWait(actor)) return Result::Busy(kAnotherCommandRuns);
  if (!confirmed) return Result::Confirm(kDeleteAllQuestion);
  BeforeEffect(&context, "delete all devices");
  size_t count = 0;
  if (context.tree != nullptr) context.tree->BeginReload();
  if (context.devList != nullptr) {
    while (context.devList->GetDeviceCount() > 0) {
      if (!context.devList->DeleteDeviceAt(0)) break;
      ++count;
    }
  }
  if (context.tree != nullptr) context.tree->EndReload();
  LogChange(actor, StringFormat("deleted all devices (%zu)", count));
  return Result::Ok();
}

Result SortTree(Context& context, const Actor& actor, int sortType) {
  CommandScope scope;
  if (WindowMustWait(actor)) return Result::Busy(kAnotherCommandRuns);
  if (sortType != TREE_ORDER_BY_CONNECTION && sortType != TREE_ORDER_BY_TYPE)
    return Result::Refuse(kUnknownSortOrder, "order");
  if (context.tree == nullptr) return Result::Ok();
  const bool changed = context.tree->SortType() != sortType;
  context.tree->SetSortType(sortType);
  if (changed)
    LogChange(actor, std::string("sorted the tree by ") +
                         (sortType == TREE_ORDER_BY_TYPE ? "I/O server type" : "I/O server connection"));
  return Result::Ok();
}

Result SortTree(Context& context, const Actor& actor, const std::string& order) {
  if (order == "connection") return SortTree(context, actor, TREE_ORDER_BY_CONNECTION);
  if (order == "type") return SortTree(context, actor, TREE_ORDER_BY_TYPE);
  return Result::Refuse(kUnknownSortOrder, "order");
}

}  // namespace commands
