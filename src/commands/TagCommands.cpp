#include "commands/TagCommands.h"

#include "base/SharedDefs.h"
#include "commands/TreeLookup.h"
#include "devices/Device.h"
#include "devices/IODevList.h"
#include "tree/Node.h"
#include "tree/Tag.h"

namespace commands {

namespace {

// Channel types whose scaled unit comes from the device, not the user.
constexpr int kScaledUnitFirst = 10;
constexpr int kScaledUnitLast = 30;
// The widths of OPCTAG's Description and Unit columns.
constexpr size_t kStoredTextLength = 100;

bool UnitFromDevice(const CTAG& tag) {
  return tag.m_bIsScaled != 0 && tag.m_byChMode >= kScaledUnitFirst && tag.m_byChMode <= kScaledUnitLast;
}

}  // namespace

Result SetTagProperties(Context* context, const Actor& actor, const std::shared_ptr<CNODE>& node,
                        const std::shared_ptr<CTAG>& tag, const TagProperties& properties) {
  if (!node || !tag) return Result::Missing(kNoSuchTag, "id");
  CommandScope scope;
  if (WindowMustWait(actor)) return Result::Busy(kAnotherCommandRuns);
  // Gone since the dialog opened (deleted by the other face).
  if (node->IndexOfTag(tag.get()) < 0 || !IsInTree(*node)) return Result::Missing(kNoSuchTag, "id");
  const std::string oldName = tag->GetTagName();
  const std::string oldId = tag->GetFullName();
  const std::string typed = properties.name.value_or("");
  const std::string name = SanitizeOpcName(typed);
  const bool rename = !name.empty() && name != oldName;
  if (name.size() > static_cast<size_t>(kStoredTagNameLength)) return Result::Refuse(kNameTooLong, "name");
  if (rename) {
    for (const auto& other : node->GetTags())
      if (other != tag && other->GetTagName() == name) return Result::Refuse(kDuplicateName, "name");
  }
  if (properties.description && properties.description->size() > kStoredTextLength)
    return Result::Refuse(kDescriptionTooLong, "description");
  if (properties.unit && properties.unit->size() > kStoredTextLength) return Result::Refuse(kUnitTooLong, "unit");
  const std::string oldDescription = tag->GetDescription();
  const std::string oldUnit = tag->GetUnit();
  if (properties.unit && *properties.unit != oldUnit && UnitFromDevice(*tag))
    return Result::Refuse(kUnitFromDevice, "unit");
  BeforeEffect(context, "tag properties");

  std::string changes;
  auto note = [&changes](const std::string& what) { changes += (changes.empty() ? "" : ", ") + what; };
  if (rename) {
    tag->SetName(name);
    tag->SetFullName(node->GetFullName() + "." + name);
    tag->RecreateOpcItem();
    if (CDEVICE* device = CDEVICE::Of(node.get())) device->SaveDeviceToDb();
    note("renamed " + oldId + " to " + tag->GetFullName());
  }
  const std::string description = properties.description.value_or(oldDescription);
  const std::string unit = properties.unit.value_or(oldUnit);
  if (properties.description || properties.unit) tag->SetDescriptionAndUnit(description, unit);
  const std::string id = tag->GetFullName();
  if (tag->GetDescription() != oldDescription)
    note("set the description of " + id + " to " + Quoted(tag->GetDescription()));
  if (tag->GetUnit() != oldUnit) note("set the unit of " + id + " to " + Quoted(tag->GetUnit()));
  if (!changes.empty()) LogChange(actor, changes);
  return Result::Ok();
}

Result SetTagProperties(Context& context, const Actor& actor, const std::string& itemId,
                        const TagProperties& properties) {
  if (context.devList == nullptr) return Result::Missing(kNoSuchTag, "id");
  const FoundTag found = FindTag(*context.devList, itemId);
  if (!found.tag) return Result::Missing(kNoSuchTag, "id");
  Result result = SetTagProperties(&context, actor, found.node, found.tag, properties);
  if (result.IsDone() && context.tree != nullptr) context.tree->TreeChanged(nullptr);
  return result;
}

Result RenameTag(Context& context, const Actor& actor, const std::string& itemId, const std::string& name) {
  if (name.empty()) return Result::Refuse(kNameIsEmpty, "name");
  TagProperties properties;
  properties.name = name;
  return SetTagProperties(context, actor, itemId, properties);
}

}  // namespace commands
