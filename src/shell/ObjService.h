#pragma once

// The system service that runs the server through its service host Halvex:
// a systemd unit named after the service, controlled with systemctl (see
// platform/SystemService.h for where both can be pointed). Made for one
// operation at a time; every operation waits for systemctl's answer and
// returns false, with the reason in error, when it failed.
//
// The unit's name is the same for every copy of the program on the host, but
// the service belongs to one home folder: the unit's CORVELOPC_HOME, or else
// the folder of its service host. A copy with another home folder (a test
// copy beside the installed package) neither starts, installs nor removes it.

#include <map>
#include <string>
#include <vector>

#include "platform/SystemService.h"

class CObjService {
 public:
  explicit CObjService(std::string name) : m_name(std::move(name)) {}

  // The unit is known to the service manager, enabled at boot and runs the
  // server in this home folder.
  bool IsInstalled();
  // Writes the unit (Halvex from this program's folder, this home folder,
  // run as the home folder's owner), reloads the manager and enables the
  // unit. A unit of this home folder that exists already is kept as it is
  // and only enabled; one of another home folder is left alone (false).
  bool Install(std::string& error);
  // Stops the service without waiting, disables it, deletes the unit file
  // Install wrote and reloads the manager. false when it is not installed
  // or belongs to another home folder.
  bool Remove(std::string& error);
  // Starts the unit and waits until the manager has started it.
  bool Start(std::string& error);
  // Asks the manager to stop the service; does not wait for it to stop.
  bool Stop(std::string& error);

  // The unit that Install writes; false when the folders cannot be put in
  // a unit file.
  bool UnitText(std::string& text, std::string& error) const;
  // Where Install writes the unit.
  std::string UnitPath() const;

 private:
  // Properties of the unit as the manager reports them ("LoadState",
  // "UnitFileState", ...); empty when systemctl failed.
  std::map<std::string, std::string> ShowUnit(std::string& error);
  // The home folder of the unit the properties describe: its CORVELOPC_HOME,
  // else its service host's folder; empty when neither can be told.
  static std::string UnitHome(const std::map<std::string, std::string>& properties);
  // A loaded unit of another home folder: error names it.
  bool OfAnotherHome(const std::map<std::string, std::string>& properties, std::string& error) const;
  bool Run(const std::vector<std::string>& args, int timeoutMs, std::string& error);

  std::string m_name;
};
