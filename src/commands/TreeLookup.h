#pragma once

// Finding the tree's nodes and tags by the names the console's API uses:
// a tag by its item id ("dev1.AI.ch0"), a device by its name, a group by
// its full name ("dev1.AI").

#include <memory>
#include <string>

class CIODEVLIST;
class CNODE;
class CTAG;
class CDEVICE;
class CGROUP;

namespace commands {

struct FoundTag {
  std::shared_ptr<CNODE> node;  // the device or group that holds it
  std::shared_ptr<CTAG> tag;
};

// Null members when there is no such tag.
FoundTag FindTag(CIODEVLIST& list, const std::string& itemId);
// Whether the node (a device or group) is still in the tree: a dialog that
// was opened on it may outlive it (the console deleted it meanwhile).
bool IsInTree(CNODE& node);
std::shared_ptr<CDEVICE> FindDevice(CIODEVLIST& list, const std::string& name);
std::shared_ptr<CGROUP> FindGroup(CIODEVLIST& list, const std::string& fullName);

}  // namespace commands
