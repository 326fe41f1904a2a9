#pragma once

// The system service manager: systemd units, driven through systemctl with
// argument lists. The systemctl program and the folder new units are
// written to can be pointed elsewhere (tests, a staging root) with the
// environment variables CORVELOPC_SYSTEMCTL and CORVELOPC_UNIT_DIR.

#include <chrono>
#include <string>
#include <vector>

#include "Process.h"

namespace platform {

// $CORVELOPC_SYSTEMCTL, else "systemctl" (looked up on PATH).
std::string SystemctlProgram();
// $CORVELOPC_UNIT_DIR, else "/etc/systemd/system".
std::string SystemUnitFolder();

// The unit file name of a service: name + ".service".
std::string ServiceUnitName(const std::string& serviceName);

// Runs the systemctl program with the arguments, its output captured.
ProcessResult Systemctl(const std::vector<std::string>& args, std::chrono::milliseconds timeout);

// What the unit of the service that runs the server holds.
struct ServiceUnit {
  std::string name;         // service name, also the description
  std::string hostProgram;  // full path of the service host (Halvex)
  std::string homeFolder;   // the server's home folder (CORVELOPC_HOME, working folder)
  std::string user;         // account the service runs as; empty: the service manager's default (root)
};

// The unit file text. false (error set) when a value cannot be written
// into a unit file: a path that is not absolute, ends in a blank or holds a
// line break, a quote or a backslash; a name that is not a plain word.
bool FormatServiceUnit(const ServiceUnit& unit, std::string& text, std::string& error);

}  // namespace platform
