// The routes of the tree's and the configuration's commands: tags, groups,
// devices, the sort orders, import, export and the save.

#include "commands/ConfigCommands.h"
#include "commands/TagCommands.h"
#include "commands/TreeCommands.h"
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

// POST /api/groups/rename {"id": "<group's full name>", "name"}
Result RenameGroup(CommandRequest& request) {
  std::string id, name;
  if (!request.Text("id", id) || !request.Text("name", name)) return request.Error();
  Result result = request.Run([actor = request.actor, id, name](commands::Context& context) {
    return commands::RenameGroup(context, actor, id, name);
  });
  if (result.field == "group") result.field = "id";
  return result;
}

// POST /api/devices/rename {"name", "newName"}
Result RenameDevice(CommandRequest& request) {
  std::string name, newName;
  if (!request.Text("name", name) || !request.Text("newName", newName)) return request.Error();
  Result result = request.Run([actor = request.actor, name, newName](commands::Context& context) {
    return commands::RenameDevice(context, actor, name, newName);
  });
  // The dialog's name field is the new name here.
  if (result.outcome == commands::Outcome::Refused && result.field == "name") result.field = "newName";
  return result;
}

// POST /api/devices/delete {"name", "confirm": true}
Result DeleteDevice(CommandRequest& request) {
  std::string name;
  if (!request.Text("name", name)) return request.Error();
  const bool confirmed = request.Confirmed();
  return request.Run([actor = request.actor, name, confirmed](commands::Context& context) {
    return commands::DeleteDevice(context, actor, name, confirmed);
  });
}

// POST /api/devices/delete-all {"confirm": true}
Result DeleteAllDevices(CommandRequest& request) {
  if (!request.ReadJson()) return request.Error();
  const bool confirmed = request.Confirmed();
  return request.Run([actor = request.actor, confirmed](commands::Context& context) {
    return commands::DeleteAllDevices(context, actor, confirmed);
  });
}

// POST /api/tree/sort {"order": "connection" or "type"}
Result SortTree(CommandRequest& request) {
  std::string order;
  if (!request.Text("order", order)) return request.Error();
  return request.Run(
      [actor = request.actor, order](commands::Context& context) { return commands::SortTree(context, actor, order); });
}

// POST /api/config/save
Result SaveConfiguration(CommandRequest& request) {
  if (!request.ReadJson()) return request.Error();
  return request.Run(
      [actor = request.actor](commands::Context& context) { return commands::SaveConfiguration(context, actor); });
}

// POST /api/config/import?file=<name>[&confirm=true], the file as the body.
Result ImportConfiguration(CommandRequest& request) {
  const std::string file = request.Param("file");
  const bool confirmed = request.Param("confirm") == "true";
  if (file.empty()) {
    Result refused = Result::Refuse(commands::kImportFailed, "file");
    refused.detail = "the file's name is missing (?file=)";
    return refused;
  }
  return request.Run([actor = request.actor, file, body = request.Body(), confirmed](commands::Context& context) {
    return commands::ImportConfigurationFile(context, actor, file, body, confirmed);
  });
}

// GET /api/config/export?format=xlsx or mdb
Result ExportConfiguration(CommandRequest& request) {
  std::string format = request.Param("format");
  if (format.empty()) format = "xlsx";
  return request.Run([actor = request.actor, format](commands::Context& context) {
    return commands::ExportConfigurationFile(context, actor, format);
  });
}

}  // namespace

void RegisterTreeCommands(CommandRoutes& routes) {
  routes.Add("POST", "/api/tags/rename", RenameTag);
  routes.Add("POST", "/api/tags/properties", TagProperties);
  routes.Add("POST", "/api/groups/rename", RenameGroup);
  routes.Add("POST", "/api/devices/rename", RenameDevice);
  routes.Add("POST", "/api/devices/delete", DeleteDevice);
  routes.Add("POST", "/api/devices/delete-all", DeleteAllDevices);
  routes.Add("POST", "/api/tree/sort", SortTree);
  routes.Add("POST", "/api/config/save", SaveConfiguration);
  routes.Add("POST", "/api/config/import", ImportConfiguration, CommandRoutes::Body::File);
  routes.Add("GET", "/api/config/export", ExportConfiguration, CommandRoutes::Body::None);
}

}  // namespace console
