// The routes of the tree's and the configuration's commands: tags, groups,
// devices, the sort orders, import, export and the save.

#include "commands/TagCommands.h"
#include "console/CommandRoutes.h"

namespace console {

using commands::Result;

namespace {

// POST /api/tags/rename {"id", "name"}
Result RenameTag(CommandRequest& request) {
  std::string id, name;
  if (!request.Text("id", id) || !request.Text("name", name)) return request.Error();
  return request.Run([actor = request.actor, id, name](commands::Context& context) {
    return commands::RenameTag(context, actor, id, name);
  });
}

// POST /api/tags/properties {"id", "name", "description", "unit"}: the
// members left out stay as they are; an empty name keeps the name, as the
// dialog's OK does.
Result TagProperties(CommandRequest& request) {
  std::string id;
  commands::TagProperties properties;
  if (!request.Text("id", id) || !request.OptionalText("name", properties.name) ||
      !request.OptionalText("description", properties.description) || !request.OptionalText("unit", properties.unit))
    return request.Error();
  return request.Run([actor = request.actor, id, properties](commands::Context& context) {
    return commands::SetTagProperties(context, actor, id, properties);
  });
}

}  // namespace

void RegisterTreeCommands(CommandRoutes& routes) {
  routes.Add("POST", "/api/tags/rename", RenameTag);
  routes.Add("POST", "/api/tags/properties", TagProperties);
}

}  // namespace console
