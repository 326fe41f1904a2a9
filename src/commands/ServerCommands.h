#pragma once

// The server's own settings and listeners, as the System menu's dialogs
// change them: the listening ports (stop, start, the active-tag port), the
// output control time-out and the heartbeat tolerance, "Auto Save", the log
// settings, the network interface, the MQTT publisher's settings and the
// anonymous level of OPC UA (both for the next start), and the service
// registration. Each checks its input as the dialog's fields bound it,
// stores it where the dialog stored it, and logs a console user's change
// once. What a command needs of the window's own objects (the listeners,
// the search responder, the service manager, the menu's checks) comes
// through IServerHost.

#include <optional>
#include <string>
#include <vector>

#include "commands/Actor.h"
#include "commands/Context.h"
#include "commands/Result.h"

namespace commands {

// The window's side of the server's settings.
class IServerHost {
 public:
  virtual ~IServerHost() = default;
  // The device listeners (active tag, gateway master and slave).
  virtual bool IsListening() const = 0;
  virtual void StopListening() = 0;
  virtual void StartListening() = 0;
  // Moves the active-tag listener after its port changed (below 1: closes it).
  virtual void ChangeActiveTagPort(int newPort, int oldPort) = 0;
  // Binds the UDP search responder again (after the interface changed).
  virtual void RestartSearchResponder() = 0;
  // The menu's checks and the listen item follow the settings.
  virtual void SettingsChanged() = 0;

  // The service registration as the System menu shows it.
  struct ServiceState {
    bool asService = false;         // "Register OPC as Service" checked
    bool asServiceEnabled = false;  // ... and offered
    bool registered = false;        // "Register OPC Server" checked
  };
  virtual ServiceState Service() const = 0;
  virtual void SetService(const ServiceState& state) = 0;
  // Installs and starts the system service; false (the reason logged) when
  // either failed.
  virtual bool InstallService() = 0;
  // Stops and removes it (a failure logged).
  virtual void RemoveService() = 0;
  // Records the program as the OPC server (its class keys), or takes the
  // record away.
  virtual bool RegisterOpc() = 0;
  virtual void UnregisterOpc() = 0;
};

// The window's texts.
inline constexpr const char* kStopListenQuestion = "Are you sure want to stop listen?";
inline constexpr const char* kUnregisterQuestion = "Are you sure want to unregister OPC Server?";
inline constexpr const char* kRemoveServiceQuestion = "Are you sure want to remove the service?";
inline constexpr const char* kServiceFail = "Register OPC as Service Fail";
inline constexpr const char* kReregisterFail = "Reregister OPC Service Fail";
inline constexpr const char* kNextStart = "The settings take effect at the next start.";

// The bounds of the dialogs' spin edits.
inline constexpr int kPortMin = 1, kPortMax = 65535;
inline constexpr int kTimeoutMin = 1, kTimeoutMax = 240;                // s
inline constexpr int kHeartbeatMin = 5, kHeartbeatMax = 300;            // s
inline constexpr int kQueueLimitMin = 1, kQueueLimitMax = 1024 * 1024;  // MB
inline constexpr int kAnonymousMin = 0, kAnonymousMax = 2;

// "Stop Listen" / "Start Listen": listen true opens the device listeners,
// false closes them (the window asks first: confirmed).
Result SetListening(Context& context, const Actor& actor, bool listen, bool confirmed);
// "Active Tag Listen Port".
Result SetActiveTagPort(Context& context, const Actor& actor, int64_t port);
// "Output Control Timeout": seconds, for the Modbus and socket time-outs and
// every device's connection timer.
Result SetOutputTimeout(Context& context, const Actor& actor, int64_t seconds);
// "Heartbeat Tolerance": seconds.
Result SetHeartbeatTolerance(Context& context, const Actor& actor, int64_t seconds);
// "Auto-save Updated Configuration".
Result SetAutoSave(Context& context, const Actor& actor, bool on);

// "System Log Settings": show the log, keep it in files (only a log that
// is shown), the folder of the files (absolute; made when missing; null:
// unchanged).
struct LogSettings {
  bool show = true;
  bool save = false;
  std::optional<std::string> folder;
};
Result SetLogSettings(Context& context, const Actor& actor, const LogSettings& settings);

// "Network Interface": the interfaces the dialog offers (address and name),
// and the choice of one by its address.
struct NetworkInterface {
  std::string address;
  std::string name;
  bool selected = false;
};
std::vector<NetworkInterface> NetworkInterfaces();
Result SetNetworkInterface(Context& context, const Actor& actor, const std::string& address);

// "MQTT Publisher...": every value of the dialog (texts trimmed as the
// dialog trims them); for the next start.
struct MqttSettings {
  std::string broker, publisherId, topicPrefix, clientId, user, passwordFile, caFile, certificateFile, keyFile;
  int64_t queueLimitMB = 1024;
};
MqttSettings CurrentMqttSettings();
Result SetMqttSettings(Context& context, const Actor& actor, MqttSettings settings);

// "OPC UA Security...": the role of clients without a user name (0 refused,
// 1 observer, 2 operator); for the next start.
int AnonymousAccess();
Result SetAnonymousAccess(Context& context, const Actor& actor, int64_t level);

// "Register OPC as Service": on installs and starts the system service;
// off (confirmed) removes it and registers the server again.
Result SetRunAsService(Context& context, const Actor& actor, bool on, bool confirmed);
// "Register OPC Server".
Result RegisterOpcServer(Context& context, const Actor& actor);
// "Unregister OPC Server" (confirmed): the service removed too.
Result UnregisterOpcServer(Context& context, const Actor& actor, bool confirmed);

}  // namespace commands
