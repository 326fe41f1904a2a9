/*
 * The commands that change the server's own settings, and the service and the OPC registration.
 * Most follow one order: check the input and refuse with the field's name while nothing has
 * changed, call the test hook BeforeEffect, set the global, write the setting under gRegKeySystem,
 * tell the server host where there is one, and log the change with LogChange. A command that asks
 * first answers Confirm until it is called with confirmed true. Settings marked for the next start
 * are only stored and answered with kNextStart.
 */
#include "commands/ServerCommands.h"

#include <cstring>

#include "base/Globals.h"
#include "base/RegSettings.h"
#include "base/SharedDefs.h"
#include "devices/Device.h"
#include "devices/IODevList.h"
#include "opcua/Toolkit.h"
#include "platform/HomeFolder.h"
#include "pubsub/Settings.h"

namespace commands {

namespace {

constexpr int kMsPerSecond = 1000;
// The settings store's name of the OPC UA anonymous access level; AnonymousAccess reads it with 1
// as its default.
constexpr const char* kAnonymousAccess = "Anonymous Access";
// The longest text a setting of these commands keeps (a path, a URL).
constexpr size_t kMaxSettingText = 1024;
// The interface type of a software loopback.
constexpr uint32_t kTypeLoopback = 24;

// Builds the refusal for a number out of its range: what "The time-out" with low 1 and high 60
// gives "The time-out must be between 1 and 60", about field.
Result OutOfRange(const char* what, int64_t low, int64_t high, const char* field) {
  return Result::Refuse(std::string(what) + " must be between " + std::to_string(low) + " and " + std::to_string(high),
                        field);
}

// True for any byte below 0x20, tab and newline included, or 0x7f; the cast to unsigned char lets
// bytes above 0x7f, such as UTF-8, pass.
bool HasControl(const std::string& text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  return false;
}

// Strips spaces and tabs only, from both ends; an all-blank text gives "". Example: "  a b\t" has
// first 2 and last 4, so substr(2, 3) gives "a b".
std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Keeps a lone "/"; "/var/log//" becomes "/var/log".
std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Without a server host the change is only stored.
void Changed(Context& context) {
  if (context.server != nullptr) context.server->SettingsChanged();
}

const char* OnOff(bool on) { return on ? "on" : "off"; }

}  // namespace

// ---- The listeners ----

Result SetListening(Context& context, const Actor& actor, bool listen, bool confirmed) {
  IServerHost* server = context.server;
  if (server == nullptr) return Result::Fail("The listeners are not open yet");
  // An unchanged state answers Ok without the hook or a log line; only stopping asks first.
  if (server->IsListening() == listen) return Result::Ok();
  if (!listen && !confirmed) return Result::Confirm(kStopListenQuestion);
  BeforeEffect(&context, "listening");
  if (listen)
    server->StartListening();
  else
    server->StopListening();
  Changed(context);
  LogChange(actor, listen ? "started listening" : "stopped listening");
  return Result::Ok();
}

Result SetActiveTagPort(Context& context, const Actor& actor, int64_t port) {
  if (port < kPortMin || port > kPortMax) return OutOfRange("The port", kPortMin, kPortMax, "port");
  BeforeEffect(&context, "active tag port");
  // Read before the store, so that ChangeActiveTagPort gets both the new and the previous port.
  const int oldPort = gActiveTagPort.load();
  gActiveTagPort = static_cast<int>(port);
  RegWriteInt(gRegKeySystem, "Active Tag Port", static_cast<int>(port));
  // Without a server host the port is only stored in the global and the settings store.
  if (context.server != nullptr) {
    context.server->ChangeActiveTagPort(static_cast<int>(port), oldPort);
    Changed(context);
  }
  LogChange(actor, "set the active-tag listen port to " + std::to_string(port));
  return Result::Ok();
}

// ---- Times and switches ----

Result SetOutputTimeout(Context& context, const Actor& actor, int64_t seconds) {
  if (seconds < kTimeoutMin || seconds > kTimeoutMax)
    return OutOfRange("The time-out", kTimeoutMin, kTimeoutMax, "seconds");
  BeforeEffect(&context, "output timeout");
  // One value for both time-outs, in milliseconds: 30 seconds gives 30000.
  const int ms = static_cast<int>(seconds) * kMsPerSecond;
  gModbusTimeout = ms;
  gSocketTimeout = ms;
  RegWriteInt(gRegKeySystem, "Modbus Timeout", ms);
  RegWriteInt(gRegKeySystem, "Socket Timeout", ms);
  // The devices that exist get the new time-out at once, not only those made later.
  if (context.devList != nullptr)
    for (const auto& device : context.devList->GetDevices()) device->SetConnectTimer(ms, 0);
  LogChange(actor, "set the output control time-out to " + std::to_string(seconds) + " s");
  return Result::Ok();
}

Result SetHeartbeatTolerance(Context& context, const Actor& actor, int64_t seconds) {
  if (seconds < kHeartbeatMin || seconds > kHeartbeatMax)
    return OutOfRange("The heartbeat tolerance", kHeartbeatMin, kHeartbeatMax, "seconds");
  BeforeEffect(&context, "heartbeat tolerance");
  gHeartbeatTolerance = static_cast<int>(seconds);
  RegWriteInt(gRegKeySystem, "Heartbeat Tolerance", static_cast<int>(seconds));
  LogChange(actor, "set the heartbeat tolerance to " + std::to_string(seconds) + " s");
  return Result::Ok();
}

Result SetAutoSave(Context& context, const Actor& actor, bool on) {
  BeforeEffect(&context, "auto save");
  gAutoSave = on ? 1 : 0;
  RegWriteInt(gRegKeySystem, "Auto Save", gAutoSave.load());
  Changed(context);
  LogChange(actor, std::string("turned Auto Save ") + OnOff(on));
  return Result::Ok();
}

Result SetLogSettings(Context& context, const Actor& actor, const LogSettings& settings) {
  // Starts as the current path, so a request without a folder keeps it.
  std::string folder = gLogPath;
  if (settings.folder) {
    const std::string& typed = *settings.folder;
    // An empty folder is refused too.
    if (typed.empty() || typed.front() != '/')
      return Result::Refuse("The log folder must be an absolute path", "folder");
    if (typed.size() > kMaxSettingText || HasControl(typed))
      return Result::Refuse("The log folder is not a usable path", "folder");
    // Visits every '/' from position 0 on, refusing a "/../" anywhere or a trailing "/..".
    // Example: "/var/../etc" is refused at position 4; "/var/..x" passes.
    for (size_t at = 0; at != std::string::npos; at = typed.find('/', at + 1))
      if (typed.compare(at, 4, "/../") == 0 || typed.compare(at, std::string::npos, "/..") == 0)
        return Result::Refuse("The log folder is not a usable path", "folder");
    // Trailing slashes become exactly one, so "/var/log//" and "/var/log" both give "/var/log/"
    // and compare equal to a current path stored that way.
    folder = WithoutTrailingSlash(typed) + "/";
    // Refused only when the folder is missing and cannot be created.
    if (!platform::DirectoryExists(folder) && !platform::CreateDirectories(folder))
      return Result::Refuse("The log folder cannot be made", "folder");
  }
  BeforeEffect(&context, "log settings");
  // Files of a log that is not shown are not kept either.
  const int show = settings.show ? 1 : 0;
  const int save = settings.show && settings.save ? 1 : 0;
  std::string changes;
  // Joins the changes with ", ", as "turned the log on, set the log folder to ...".
  auto note = [&changes](const std::string& what) { changes += (changes.empty() ? "" : ", ") + what; };
  // Only what differs is written and logged; a request equal to the current settings answers Ok
  // with no log line.
  if (show != (gShowLog.load() != 0 ? 1 : 0)) {
    gShowLog = show;
    RegWriteInt(gRegKeySystem, "Show Log", show);
    note(std::string("turned the log ") + OnOff(show != 0));
  }
  if (save != (gSaveLog.load() != 0 ? 1 : 0)) {
    gSaveLog = save;
    RegWriteInt(gRegKeySystem, "Save Log", save);
    note(std::string("turned the log files ") + OnOff(save != 0));
  }
  if (folder != gLogPath) {
    gLogPath = folder;
    RegWriteString(gRegKeySystem, "Log Path", folder);
    note("set the log folder to " + Quoted(folder));
  }
  if (!changes.empty()) LogChange(actor, changes);
  return Result::Ok();
}

// ---- The network interface ----

std::vector<NetworkInterface> NetworkInterfaces() {
  std::vector<NetworkInterface> out;
  // Only the first node whose IP equals gNicIp is marked selected; a later one with the same IP is
  // listed unselected.
  bool selected = false;
  for (const tIPNODE& node : gNicList) {
    // The chosen interface is listed even when it is the loopback that the
    // setting named.
    const bool usable = node.OperStatus != 0 && node.Type != kTypeLoopback;
    // An interface that is down or a loopback is skipped, unless it is the one the setting names.
    if (!usable && node.IP != gNicIp) continue;
    NetworkInterface entry{node.IP, node.Description, !selected && node.IP == gNicIp};
    selected = selected || entry.selected;
    out.push_back(std::move(entry));
  }
  return out;
}

Result SetNetworkInterface(Context& context, const Actor& actor, const std::string& address) {
  const tIPNODE* chosen = nullptr;
  // Only an address that NetworkInterfaces offers is taken, and chosen is the first node of
  // gNicList with it.
  for (const NetworkInterface& offered : NetworkInterfaces())
    if (offered.address == address)
      for (const tIPNODE& node : gNicList)
        if (node.IP == address && chosen == nullptr) chosen = &node;
  if (chosen == nullptr) return Result::Refuse("No such network interface", "address");
  BeforeEffect(&context, "network interface");
  // The MAC comes from the chosen node before the IP is stored; the search responder then restarts
  // and the tree is drawn again.
  std::memcpy(gNicMac, chosen->MAC, 6);
  RegWriteString(gRegKeySystem, "NIC_IP", address);
  gNicIp = address;
  if (context.server != nullptr) context.server->RestartSearchResponder();
  if (context.tree != nullptr) context.tree->TreeChanged(nullptr);
  LogChange(actor, "chose the network interface " + chosen->Description + " (" + address + ")");
  return Result::Ok();
}

// ---- For the next start ----

MqttSettings CurrentMqttSettings() {
  using namespace pubsub;
  MqttSettings s;
  s.broker = RegReadString(gRegKeySystem, kMqttBroker, "");
  s.publisherId = RegReadString(gRegKeySystem, kMqttPublisherId, "");
  s.topicPrefix = RegReadString(gRegKeySystem, kMqttTopicPrefix, "");
  s.clientId = RegReadString(gRegKeySystem, kMqttClientId, "");
  s.user = RegReadString(gRegKeySystem, kMqttUser, "");
  s.passwordFile = RegReadString(gRegKeySystem, kMqttPasswordFile, "");
  s.caFile = RegReadString(gRegKeySystem, kMqttCaFile, "");
  s.certificateFile = RegReadString(gRegKeySystem, kMqttCertificateFile, "");
  s.keyFile = RegReadString(gRegKeySystem, kMqttKeyFile, "");
  // A stored limit below 1, such as 0 or -5, reads as 1024; this does not check the upper bound.
  const int limit = RegReadInt(gRegKeySystem, kMqttQueueLimitMB, 1024);
  s.queueLimitMB = limit < 1 ? 1024 : limit;
  return s;
}

Result SetMqttSettings(Context& context, const Actor& actor, MqttSettings settings) {
  using namespace pubsub;
  struct Text {
    const char* name;   // in the settings store
    const char* field;  // in the console's API
    std::string* value;
  };
  const Text texts[] = {
      {kMqttBroker, "broker", &settings.broker},
      {kMqttPublisherId, "publisherId", &settings.publisherId},
      {kMqttTopicPrefix, "topicPrefix", &settings.topicPrefix},
      {kMqttClientId, "clientId", &settings.clientId},
      {kMqttUser, "user", &settings.user},
      {kMqttPasswordFile, "passwordFile", &settings.passwordFile},
      {kMqttCaFile, "caFile", &settings.caFile},
      {kMqttCertificateFile, "certificateFile", &settings.certificateFile},
      {kMqttKeyFile, "keyFile", &settings.keyFile},
  };
  // Trims each text in place through the pointers into settings; the first unusable one refuses,
  // named by its store key and its API field.
  for (const Text& text : texts) {
    *text.value = Trimmed(*text.value);
    if (text.value->size() > kMaxSettingText || HasControl(*text.value))
      return Result::Refuse(std::string(text.name) + " is not a usable text", text.field);
  }
  BrokerAddress address;
  std::string error;
  // An empty broker is allowed; any other is parsed, and its refusal carries the parser's error.
  if (!settings.broker.empty() && !ParseBrokerUrl(settings.broker, address, error))
    return Result::Refuse(error, "broker");
  if (settings.queueLimitMB < kQueueLimitMin || settings.queueLimitMB > kQueueLimitMax)
    return OutOfRange(kMqttQueueLimitMB, kQueueLimitMin, kQueueLimitMax, "queueLimitMB");
  BeforeEffect(&context, "mqtt settings");
  // Read before the writes below, so that the log can name what differs.
  const MqttSettings before = CurrentMqttSettings();
  // All nine texts and the limit are written even when unchanged; only the names of those that
  // differ are logged.
  for (const Text& text : texts) RegWriteString(gRegKeySystem, text.name, *text.value);
  RegWriteInt(gRegKeySystem, kMqttQueueLimitMB, static_cast<int>(settings.queueLimitMB));
  // The names of what changed, never a value: a user name or a file's path
  // is no secret, but the line stays short.
  std::string changed;
  // Pairs each store key with whether its value changed; when the broker and the user changed, the
  // line ends with their two key names joined by ", ".
  const std::pair<const char*, bool> differs[] = {
      {kMqttBroker, before.broker != settings.broker},
      {kMqttPublisherId, before.publisherId != settings.publisherId},
      {kMqttTopicPrefix, before.topicPrefix != settings.topicPrefix},
      {kMqttClientId, before.clientId != settings.clientId},
      {kMqttUser, before.user != settings.user},
      {kMqttPasswordFile, before.passwordFile != settings.passwordFile},
      {kMqttCaFile, before.caFile != settings.caFile},
      {kMqttCertificateFile, before.certificateFile != settings.certificateFile},
      {kMqttKeyFile, before.keyFile != settings.keyFile},
      {kMqttQueueLimitMB, before.queueLimitMB != settings.queueLimitMB},
  };
  for (const auto& [name, differ] : differs)
    if (differ) changed += (changed.empty() ? "" : ", ") + std::string(name);
  if (!changed.empty()) LogChange(actor, "changed the MQTT publisher's settings for the next start (" + changed + ")");
  return Result::Ok(kNextStart);
}

int AnonymousAccess() {
  // A stored level out of the range reads as 1.
  const int level = RegReadInt(gRegKeySystem, kAnonymousAccess, 1);
  return level >= kAnonymousMin && level <= kAnonymousMax ? level : 1;
}

Result SetAnonymousAccess(Context& context, const Actor& actor, int64_t level) {
  if (level < kAnonymousMin || level > kAnonymousMax)
    return OutOfRange("The anonymous access", kAnonymousMin, kAnonymousMax, "anonymous");
  BeforeEffect(&context, "anonymous access");
  const int before = AnonymousAccess();
  RegWriteInt(gRegKeySystem, kAnonymousAccess, static_cast<int>(level));
  // level indexes kLevels directly, so the range check above is what keeps it within this table.
  static const char* const kLevels[] = {"refused", "observer", "operator"};
  // Logs only a change; the answer is kNextStart either way.
  if (before != level)
    LogChange(actor, std::string("set the anonymous access of OPC UA to ") + kLevels[level] + " for the next start");
  return Result::Ok(kNextStart);
}

// ---- The service ----

Result SetRunAsService(Context& context, const Actor& actor, bool on, bool confirmed) {
  IServerHost* server = context.server;
  if (server == nullptr) return Result::Fail(kServiceFail);
  IServerHost::ServiceState state = server->Service();
  // Like SetListening: no change answers Ok, and only removing asks first.
  if (state.asService == on) return Result::Ok();
  if (!on && !confirmed) return Result::Confirm(kRemoveServiceQuestion);
  BeforeEffect(&context, "service");
  Result result = Result::Ok();
  // Removing clears the service mode, removes the service, then unregisters and registers OPC
  // again; when registering again fails, the service stays removed, the state shows it
  // unregistered and the answer is kReregisterFail.
  if (!on) {
    gServiceMode = 0;
    server->RemoveService();
    server->UnregisterOpc();
    if (!server->RegisterOpc()) {
      state = server->Service();
      state.registered = false;
      result = Result::Fail(kReregisterFail);
    } else {
      state = server->Service();
    }
    state.asService = false;
    state.asServiceEnabled = true;
    LogChange(actor, "removed the service " + std::string(kServiceName));
  } else if (AddLocalServiceKeysToRegistry(kServiceName) && server->InstallService()) {
    gServiceMode = 1;
    state = server->Service();
    state.asService = true;
    state.asServiceEnabled = true;
    LogChange(actor, "installed the service " + std::string(kServiceName));
  } else {
    // A failed install leaves service mode off with asService and asServiceEnabled both false.
    gServiceMode = 0;
    state = server->Service();
    state.asService = false;
    state.asServiceEnabled = false;
    result = Result::Fail(kServiceFail);
  }
  // The host gets the final state on every path, failure included.
  server->SetService(state);
  return result;
}

Result RegisterOpcServer(Context& context, const Actor& actor) {
  IServerHost* server = context.server;
  if (server == nullptr) return Result::Fail("The server cannot be registered");
  BeforeEffect(&context, "register");
  IServerHost::ServiceState state = server->Service();
  // A failed registration leaves the state as it was read, logs nothing and still answers Ok.
  if (server->RegisterOpc()) {
    state = server->Service();
    state.asServiceEnabled = GetOsVersionCode() < 3;
    state.registered = true;
    LogChange(actor, "registered the OPC server");
  }
  server->SetService(state);
  return Result::Ok();
}

Result UnregisterOpcServer(Context& context, const Actor& actor, bool confirmed) {
  IServerHost* server = context.server;
  if (server == nullptr) return Result::Fail("The server cannot be unregistered");
  // Always asks first, whatever the current registration.
  if (!confirmed) return Result::Confirm(kUnregisterQuestion);
  BeforeEffect(&context, "unregister");
  // The service is removed first only while service mode is on; afterwards all three state flags
  // are false.
  if (gServiceMode.load() != 0) {
    gServiceMode = 0;
    server->RemoveService();
  }
  server->UnregisterOpc();
  server->SetService(IServerHost::ServiceState{false, false, false});
  LogChange(actor, "unregistered the OPC server");
  return Result::Ok();
}

}  // namespace commands
