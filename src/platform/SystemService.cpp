#include "SystemService.h"

#include <cctype>
#include <cstdlib>

#include "StringUtil.h"

namespace platform {

namespace {

std::string FromEnvironment(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : std::string(fallback);
}

// '%' starts a specifier in every unit setting.
std::string EscapeSpecifiers(const std::string& text) {
  std::string out;
  for (char c : text) {
    out.push_back(c);
    if (c == '%') out.push_back('%');
  }
  return out;
}

// A double-quoted word of ExecStart= or Environment= (the paths hold no
// quote or backslash; see UsablePath).
std::string QuoteWord(const std::string& text) { return "\"" + EscapeSpecifiers(text) + "\""; }

// systemd takes no quote or backslash in the program name of ExecStart=,
// and no value here may break the line.
bool UsablePath(const std::string& path) {
  if (path.empty() || path[0] != '/' || path != Trim(path)) return false;
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '\\') return false;
  return true;
}

bool IsAccountName(const std::string& name) {
  if (name.empty() || name.size() > 32 || name[0] == '-') return false;
  for (unsigned char c : name)
    if (!(std::isalnum(c) || c == '_' || c == '-' || c == '.')) return false;
  return true;
}

}  // namespace

std::string SystemctlProgram() { return FromEnvironment("CORVELOPC_SYSTEMCTL", "systemctl"); }

std::string SystemUnitFolder() { return FromEnvironment("CORVELOPC_UNIT_DIR", "/etc/systemd/system"); }

std::string ServiceUnitName(const std::string& serviceName) { return serviceName + ".service"; }

ProcessResult Systemctl(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  std::vector<std::string> argv{SystemctlProgram()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, timeout, true);
}

bool FormatServiceUnit(const ServiceUnit& unit, std::string& text, std::string& error) {
  const struct {
    const char* what;
    const std::string& value;
  } paths[] = {{"service host", unit.hostProgram}, {"home folder", unit.homeFolder}};
  for (const auto& p : paths) {
    if (!UsablePath(p.value)) {
      error = Format("the %s path \"%s\" cannot be used in a unit file", p.what, p.value.c_str());
      return false;
    }
  }
  if (!IsAccountName(unit.name)) {
    error = Format("\"%s\" is not a service name", unit.name.c_str());
    return false;
  }
  if (!unit.user.empty() && !IsAccountName(unit.user)) {
    error = Format("\"%s\" is not an account name", unit.user.c_str());
    return false;
  }

  text = "# The OPC server, run through its service host.\n";
  text += "[Unit]\n";
  text += "Description=" + unit.name + "\n";
  text += "Wants=network-online.target\n";
  text += "After=network-online.target\n";
  text += "\n[Service]\n";
  text += "Type=simple\n";
  text += "ExecStart=" + QuoteWord(unit.hostProgram) + "\n";
  text += "Environment=" + QuoteWord("CORVELOPC_HOME=" + unit.homeFolder) + "\n";
  text += "WorkingDirectory=" + EscapeSpecifiers(unit.homeFolder) + "\n";
  if (!unit.user.empty()) text += "User=" + unit.user + "\n";
  // Port 502 (the gateway master port) without running as root.
  text += "AmbientCapabilities=CAP_NET_BIND_SERVICE\n";
  // The stop signal goes to the host alone, which closes the server in
  // order; what is left after the time-out is killed.
  text += "KillMode=mixed\n";
  text += "TimeoutStopSec=200\n";
  text += "\n[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return true;
}

}  // namespace platform
