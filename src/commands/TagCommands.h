#pragma once

// The tag property dialog's command: a tag's name, description and unit.
// The name is cleaned by the item-name rule (SanitizeOpcName) and compared
// cleaned with the node's other tags; a new name re-creates the tag's item
// under its new id and writes the device's rows (as "Auto Save" says). The
// description is cleaned by the same rule, as the tag keeps it.

#include <memory>
#include <optional>
#include <string>

#include "commands/Actor.h"
#include "commands/Context.h"
#include "commands/Result.h"

class CNODE;
class CTAG;

namespace commands {

// The window's texts.
inline constexpr const char* kNameIsEmpty = "Name is empty";
inline constexpr const char* kDuplicateName = "Duplicate name!";
// Longer texts than the configuration store keeps.
inline constexpr const char* kNameTooLong = "Name is too long";
inline constexpr const char* kDescriptionTooLong = "Description is too long";
inline constexpr const char* kUnitTooLong = "Unit is too long";
// The unit of a scaled channel comes from the device (the dialog greys it).
inline constexpr const char* kUnitFromDevice = "The unit of this channel comes from the device";
inline constexpr const char* kNoSuchTag = "No such tag";

// What the dialog edits; a member left empty (std::nullopt) stays as it is.
// An empty name keeps the tag's name, as the dialog's OK does.
struct TagProperties {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> unit;
};

// The dialog's OK for the tag of node. context may be null (a dialog
// made without the window); the caller refreshes its own views.
Result SetTagProperties(Context* context, const Actor& actor, const std::shared_ptr<CNODE>& node,
                        const std::shared_ptr<CTAG>& tag, const TagProperties& properties);

// The console's: the tag by its item id; the views follow.
Result SetTagProperties(Context& context, const Actor& actor, const std::string& itemId,
                        const TagProperties& properties);
// A rename alone: an empty name is refused ("Name is empty").
Result RenameTag(Context& context, const Actor& actor, const std::string& itemId, const std::string& name);

}  // namespace commands
