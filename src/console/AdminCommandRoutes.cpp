// The routes of the server's administration: the listeners, the times and
// switches, the log settings, the network interface, the settings for the
// next start (MQTT publisher, anonymous access), the users, the
// certificate stores and the service. GET /api/server and GET /api/users
// answer what the forms of the page show; like every command route they
// are for operators only.

#include <rapidjson/document.h>

#include "base/Globals.h"
#include "commands/AccessCommands.h"
#include "commands/ServerCommands.h"
#include "console/CommandRoutes.h"
#include "console/Json.h"
#include "opcua/Crypto.h"
#include "opcua/UserStore.h"

namespace console {

using commands::Result;

namespace {

// A member of the JSON body that is true or false. Required: false (and
// error set) when missing; otherwise out keeps its value when missing.
bool Flag(CommandRequest& request, const char* key, bool& out, bool required, Result& error) {
  // A failed ReadJson passes on the request's own error. An empty body, invalid JSON, a body that
  // is not an object, an absent key or a null value all count as missing. In that case an optional
  // flag leaves out unchanged, which LogSettings relies on, and a required one is refused naming
  // key.
  if (!request.ReadJson()) {
    error = request.Error();
    return false;
  }
  rapidjson::Document json;
  json.Parse(request.Body().data(), request.Body().size());
  if (request.Body().empty() || !json.IsObject() || !json.HasMember(key) || json[key].IsNull()) {
    if (!required) return true;
    error = Result::Refuse(std::string(key) + " is missing", key);
    return false;
  }
  // Anything present that is not a JSON boolean is refused, so 1 and "true" both fail.
  if (!json[key].IsBool()) {
    error = Result::Refuse(std::string(key) + " is not true or false", key);
    return false;
  }
  out = json[key].GetBool();
  return true;
}

// A download of JSON that the page reads (no file name: no attachment).
Result JsonAnswer(std::string json) {
  Result result = Result::Ok();
  result.download = commands::Download{"", "application/json; charset=utf-8", std::move(json)};
  return result;
}

// ---- The listeners and the settings ----

// GET /api/server: what the settings forms show.
Result Server(CommandRequest& request) {
  // The globals are read inside Run, when the command executes. The socket timeout is held in
  // milliseconds and shown in whole seconds, so 2500 shows as 2.
  return request.Run([](commands::Context& context) {
    JsonBuffer buffer;
    JsonWriter w(buffer);
    w.StartObject();
    w.Key("listening");
    // With no server in the context, listening is false and the service block shows a
    // default-constructed ServiceState.
    w.Bool(context.server != nullptr && context.server->IsListening());
    w.Key("activeTagPort");
    w.Int(gActiveTagPort.load());
    w.Key("timeoutSeconds");
    w.Int(gSocketTimeout.load() / 1000);
    w.Key("heartbeatSeconds");
    w.Int(gHeartbeatTolerance.load());
    w.Key("autoSave");
    w.Bool(gAutoSave.load() != 0);
    w.Key("log");
    w.StartObject();
    w.Key("show");
    w.Bool(gShowLog.load() != 0);
    w.Key("save");
    w.Bool(gSaveLog.load() != 0);
    WriteKeyText(w, "folder", gLogPath);
    w.EndObject();
    w.Key("networkInterfaces");
    w.StartArray();
    // Every interface is listed with its address, name and selected flag, so the form can mark the
    // selected one.
    for (const auto& nic : commands::NetworkInterfaces()) {
      w.StartObject();
      WriteKeyText(w, "address", nic.address);
      WriteKeyText(w, "name", nic.name);
      w.Key("selected");
      w.Bool(nic.selected);
      w.EndObject();
    }
    w.EndArray();
    // The MQTT block reports every setting that the POST route below can change, including
    // queueLimitMB as a 64-bit number.
    const commands::MqttSettings mqtt = commands::CurrentMqttSettings();
    w.Key("mqtt");
    w.StartObject();
    WriteKeyText(w, "broker", mqtt.broker);
    WriteKeyText(w, "publisherId", mqtt.publisherId);
    WriteKeyText(w, "topicPrefix", mqtt.topicPrefix);
    WriteKeyText(w, "clientId", mqtt.clientId);
    WriteKeyText(w, "user", mqtt.user);
    WriteKeyText(w, "passwordFile", mqtt.passwordFile);
    WriteKeyText(w, "caFile", mqtt.caFile);
    WriteKeyText(w, "certificateFile", mqtt.certificateFile);
    WriteKeyText(w, "keyFile", mqtt.keyFile);
    w.Key("queueLimitMB");
    w.Int64(mqtt.queueLimitMB);
    w.EndObject();
    w.Key("anonymous");
    // The anonymous level goes out as the same number that POST /api/settings/security takes.
    w.Int(commands::AnonymousAccess());
    w.Key("service");
    w.StartObject();
    const auto service = context.server != nullptr ? context.server->Service() : commands::IServerHost::ServiceState{};
    w.Key("asService");
    w.Bool(service.asService);
    w.Key("asServiceOffered");
    w.Bool(service.asServiceEnabled);
    w.Key("registered");
    w.Bool(service.registered);
    w.EndObject();
    w.EndObject();
    return JsonAnswer(TextOf(buffer));
  });
}

// POST /api/ports/listen {"listen", "confirm"}
Result Listen(CommandRequest& request) {
  // listen is required, so its starting value is never used. The lambda sees only what it
  // captures, so the actor and the confirmation are read from the request now, before Run.
  bool listen = true;
  Result error;
  if (!Flag(request, "listen", listen, true, error)) return error;
  return request.Run([actor = request.actor, listen, confirmed = request.Confirmed()](commands::Context& context) {
    return commands::SetListening(context, actor, listen, confirmed);
  });
}

// POST /api/ports/active-tag {"port"}
Result ActiveTagPort(CommandRequest& request) {
  int64_t port = 0;
  // Integer reports its own error. No range is checked here; the value goes to SetActiveTagPort as
  // it was read.
  if (!request.Integer("port", port)) return request.Error();
  return request.Run([actor = request.actor, port](commands::Context& context) {
    return commands::SetActiveTagPort(context, actor, port);
  });
}

// POST /api/settings/timeouts {"seconds"}
Result Timeouts(CommandRequest& request) {
  int64_t seconds = 0;
  // Both time routes take whole seconds and pass them on without a check here.
  if (!request.Integer("seconds", seconds)) return request.Error();
  return request.Run([actor = request.actor, seconds](commands::Context& context) {
    return commands::SetOutputTimeout(context, actor, seconds);
  });
}

// POST /api/settings/heartbeat {"seconds"}
Result Heartbeat(CommandRequest& request) {
  int64_t seconds = 0;
  if (!request.Integer("seconds", seconds)) return request.Error();
  return request.Run([actor = request.actor, seconds](commands::Context& context) {
    return commands::SetHeartbeatTolerance(context, actor, seconds);
  });
}

// POST /api/settings/auto-save {"on"}
Result AutoSave(CommandRequest& request) {
  bool on = false;
  Result error;
  // on is required, unlike the flags of the log settings.
  if (!Flag(request, "on", on, true, error)) return error;
  return request.Run(
      [actor = request.actor, on](commands::Context& context) { return commands::SetAutoSave(context, actor, on); });
}

// POST /api/settings/log {"show", "save", "folder"}: the members left out
// stay as they are.
Result LogSettings(CommandRequest& request) {
  // show and save start from the current globals, so an omitted flag stays as it is: a body of
  // {"save": false} keeps show unchanged. The || stops at the first Flag that fails, and its error
  // is returned.
  commands::LogSettings settings;
  settings.show = gShowLog.load() != 0;
  settings.save = gSaveLog.load() != 0;
  Result error;
  if (!Flag(request, "show", settings.show, false, error) || !Flag(request, "save", settings.save, false, error))
    return error;
  if (!request.OptionalText("folder", settings.folder)) return request.Error();
  return request.Run([actor = request.actor, settings](commands::Context& context) {
    return commands::SetLogSettings(context, actor, settings);
  });
}

// POST /api/settings/network-interface {"address"}
Result NetworkInterface(CommandRequest& request) {
  std::string address;
  // The address must be present as text; whether it names a known interface is left to
  // SetNetworkInterface.
  if (!request.Text("address", address)) return request.Error();
  return request.Run([actor = request.actor, address](commands::Context& context) {
    return commands::SetNetworkInterface(context, actor, address);
  });
}

// POST /api/settings/mqtt {"broker", ..., "queueLimitMB"}: the members left
// out stay as they are.
Result Mqtt(CommandRequest& request) {
  // Only the raw body is captured. Parsing happens inside Run, starting from the settings current
  // at that moment, so members that are not sent keep their values when the command executes.
  if (!request.ReadJson()) return request.Error();
  return request.Run([actor = request.actor, body = request.Body()](commands::Context& context) {
    commands::MqttSettings settings = commands::CurrentMqttSettings();
    rapidjson::Document json;
    json.Parse(body.data(), body.size());
    const std::pair<const char*, std::string*> texts[] = {
        {"broker", &settings.broker},
        {"publisherId", &settings.publisherId},
        {"topicPrefix", &settings.topicPrefix},
        {"clientId", &settings.clientId},
        {"user", &settings.user},
        {"passwordFile", &settings.passwordFile},
        {"caFile", &settings.caFile},
        {"certificateFile", &settings.certificateFile},
        {"keyFile", &settings.keyFile},
    };
    // A body that is not an object changes nothing, but SetMqttSettings is still called with the
    // current values.
    if (json.IsObject()) {
      for (const auto& [key, value] : texts) {
        if (!json.HasMember(key) || json[key].IsNull()) continue;
        // The first member of the wrong type refuses the whole request, and SetMqttSettings is not
        // called.
        if (!json[key].IsString()) return Result::Refuse(std::string(key) + " is not text", key);
        value->assign(json[key].GetString(), json[key].GetStringLength());
      }
      if (json.HasMember("queueLimitMB") && !json["queueLimitMB"].IsNull()) {
        // queueLimitMB must be a JSON integer that fits in 64 bits; a fraction such as 1.5 is
        // refused.
        if (!json["queueLimitMB"].IsInt64())
          return Result::Refuse("queueLimitMB is not a whole number", "queueLimitMB");
        settings.queueLimitMB = json["queueLimitMB"].GetInt64();
      }
    }
    return commands::SetMqttSettings(context, actor, settings);
  });
}

// POST /api/settings/security {"anonymous"}: 0 refused, 1 observer, 2 operator.
Result Security(CommandRequest& request) {
  int64_t level = 0;
  // Any whole number is passed on; SetAnonymousAccess decides what each level means.
  if (!request.Integer("anonymous", level)) return request.Error();
  return request.Run([actor = request.actor, level](commands::Context& context) {
    return commands::SetAnonymousAccess(context, actor, level);
  });
}

// ---- Users ----

// GET /api/users
Result Users(CommandRequest& request) {
  return request.Run([](commands::Context& context) {
    std::vector<commands::UserEntry> users;
    std::string error;
    // A listing failure becomes Fail with its text. Only the name and role of each user are sent.
    if (!commands::ListUsers(context, users, error)) return Result::Fail(error);
    JsonBuffer buffer;
    JsonWriter w(buffer);
    w.StartObject();
    w.Key("users");
    w.StartArray();
    for (const auto& user : users) {
      w.StartObject();
      WriteKeyText(w, "name", user.name);
      WriteKeyText(w, "role", user.role);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    return JsonAnswer(TextOf(buffer));
  });
}

// POST /api/users {"name", "role", "password"}: adds the user, or replaces
// the role and password of one there (the dialog's "Add / Update").
Result AddUser(CommandRequest& request) {
  std::string name, role, password;
  // The lambda below captures its own copy of password, separate from the string bound to wipe.
  opcua::crypto::CleanseOnExit wipe(password);
  if (!request.Text("name", name) || !request.Text("role", role) || !request.Text("password", password))
    return request.Error();
  // Only emptiness is checked here; the message gives UserStore::kMaxPasswordLength as the upper
  // bound.
  if (password.empty())
    return Result::Refuse(
        "the password has 1 to " + std::to_string(opcua::UserStore::kMaxPasswordLength) + " characters", "password");
  return request.Run([actor = request.actor, name, role, password](commands::Context& context) {
    return commands::SaveUser(context, actor, name, role, password);
  });
}

// PUT /api/users/<name> {"role", "password"}: either or both.
Result ChangeUser(CommandRequest& request) {
  // The route pattern limits the name to 1 to 64 letters, digits, dots, underscores, at signs and
  // hyphens.
  const std::string name = request.PathPart(1);
  std::optional<std::string> role, password;
  if (!request.OptionalText("role", role) || !request.OptionalText("password", password)) return request.Error();
  // At least one member must be given. When neither is, the refusal names role as the field.
  if (!role && !password) return Result::Refuse("role or password is missing", "role");
  return request.Run([actor = request.actor, name, role, password](commands::Context& context) {
    // The role is set first. If that is not done, or no password was sent, its result is the
    // answer, so a refused role change never touches the password. With only a password,
    // SetUserPassword runs alone.
    if (role) {
      Result result = commands::SetUserRole(context, actor, name, *role);
      if (!result.IsDone() || !password) return result;
    }
    return commands::SetUserPassword(context, actor, name, *password);
  });
}

// DELETE /api/users/<name> {"confirm": true}
Result DeleteUser(CommandRequest& request) {
  const std::string name = request.PathPart(1);
  // The body is read before Confirmed is taken for the capture, and a body that cannot be read
  // ends the request.
  if (!request.ReadJson()) return request.Error();
  return request.Run([actor = request.actor, name, confirmed = request.Confirmed()](commands::Context& context) {
    return commands::RemoveUser(context, actor, name, confirmed);
  });
}

// ---- Certificates ----

// A command on a certificate of a list, named by its thumbprint.
Result OnCertificate(CommandRequest& request, commands::CertificateList list,
                     Result (*command)(commands::Context&, const commands::Actor&, const std::string&)) {
  std::string thumbprint;
  if (!request.Text("thumbprint", thumbprint)) return request.Error();
  // The thumbprint is resolved to a file inside Run, against the chosen list. An unknown
  // thumbprint gives Missing without calling command; otherwise command receives the file, not the
  // thumbprint.
  return request.Run([actor = request.actor, thumbprint, list, command](commands::Context& context) {
    const std::string file = commands::CertificateFile(context, list, thumbprint);
    if (file.empty())
      return Result::Missing(list == commands::CertificateList::Trusted
                                 ? "No trusted certificate with that thumbprint"
                                 : "No rejected certificate with that thumbprint",
                             "thumbprint");
    return command(context, actor, file);
  });
}

// POST /api/certificates/trust {"thumbprint"}
Result Trust(CommandRequest& request) {
  // Trust and DeleteRejected look in the rejected list, while RemoveTrusted looks in the trusted
  // one.
  return OnCertificate(request, commands::CertificateList::Rejected, commands::TrustRejected);
}
// POST /api/certificates/delete-rejected {"thumbprint"}
Result DeleteRejected(CommandRequest& request) {
  return OnCertificate(request, commands::CertificateList::Rejected, commands::DeleteRejected);
}
// POST /api/certificates/remove-trusted {"thumbprint"}
Result RemoveTrusted(CommandRequest& request) {
  return OnCertificate(request, commands::CertificateList::Trusted, commands::RemoveTrusted);
}

// POST /api/certificates/crl: the list file as the body.
Result PutList(CommandRequest& request) {
  // The whole body is captured as the list's bytes; its route is registered with Body::File.
  return request.Run([actor = request.actor, bytes = request.Body()](commands::Context& context) {
    return commands::PutRevocationList(context, actor, bytes);
  });
}

// POST /api/certificates/crl/remove {"file"}
Result RemoveList(CommandRequest& request) {
  std::string file;
  if (!request.Text("file", file)) return request.Error();
  return request.Run([actor = request.actor, file](commands::Context& context) {
    return commands::RemoveRevocationList(context, actor, file);
  });
}

// ---- The service ----

// POST /api/service/run-as-service {"on", "confirm"}
Result RunAsService(CommandRequest& request) {
  bool on = false;
  Result error;
  // on is required, and the confirmation is captured with it, as in Listen.
  if (!Flag(request, "on", on, true, error)) return error;
  return request.Run([actor = request.actor, on, confirmed = request.Confirmed()](commands::Context& context) {
    return commands::SetRunAsService(context, actor, on, confirmed);
  });
}

// POST /api/service/register
Result Register(CommandRequest& request) {
  // Register reads no member of the body, whereas Unregister reads the body for its confirmation.
  return request.Run(
      [actor = request.actor](commands::Context& context) { return commands::RegisterOpcServer(context, actor); });
}

// POST /api/service/unregister {"confirm": true}
Result Unregister(CommandRequest& request) {
  if (!request.ReadJson()) return request.Error();
  return request.Run([actor = request.actor, confirmed = request.Confirmed()](commands::Context& context) {
    return commands::UnregisterOpcServer(context, actor, confirmed);
  });
}

}  // namespace

// Both GET routes are registered with Body::None and the revocation-list upload with Body::File;
// every other route uses Add's default.
void RegisterAdminCommands(CommandRoutes& routes) {
  routes.Add("GET", "/api/server", Server, CommandRoutes::Body::None);
  routes.Add("POST", "/api/ports/listen", Listen);
  routes.Add("POST", "/api/ports/active-tag", ActiveTagPort);
  routes.Add("POST", "/api/settings/timeouts", Timeouts);
  routes.Add("POST", "/api/settings/heartbeat", Heartbeat);
  routes.Add("POST", "/api/settings/auto-save", AutoSave);
  routes.Add("POST", "/api/settings/log", LogSettings);
  routes.Add("POST", "/api/settings/network-interface", NetworkInterface);
  routes.Add("POST", "/api/settings/mqtt", Mqtt);
  routes.Add("POST", "/api/settings/security", Security);
  routes.Add("GET", "/api/users", Users, CommandRoutes::Body::None);
  routes.Add("POST", "/api/users", AddUser);
  // The one capture group in these patterns holds the user name that ChangeUser and DeleteUser
  // read through PathPart(1).
  routes.Add("PUT", R"(/api/users/([A-Za-z0-9._@-]{1,64}))", ChangeUser);
  routes.Add("DELETE", R"(/api/users/([A-Za-z0-9._@-]{1,64}))", DeleteUser);
  routes.Add("POST", "/api/certificates/trust", Trust);
  routes.Add("POST", "/api/certificates/delete-rejected", DeleteRejected);
  routes.Add("POST", "/api/certificates/remove-trusted", RemoveTrusted);
  routes.Add("POST", "/api/certificates/crl", PutList, CommandRoutes::Body::File);
  routes.Add("POST", "/api/certificates/crl/remove", RemoveList);
  routes.Add("POST", "/api/service/run-as-service", RunAsService);
  routes.Add("POST", "/api/service/register", Register);
  routes.Add("POST", "/api/service/unregister", Unregister);
}

}  // namespace console
