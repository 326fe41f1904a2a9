#pragma once

// The system service that runs the server through its service host: a
// systemd unit named after the service, controlled with systemctl. Only what
// start-up and shutdown need.

#include <QStringList>
#include <string>

class CObjService {
 public:
  explicit CObjService(std::string name) : m_name(std::move(name)) {}

  // The unit is known to the service manager.
  bool IsInstalled();
  // Starts the unit and waits for the service manager's answer; false with
  // the manager's message in error when it did not start.
  bool Start(std::string& error);

 private:
  // Runs systemctl with the arguments; its exit code (-1 when it did not
  // run or did not end in time) and its output.
  int Systemctl(const QStringList& args, std::string& output, int timeoutMs);

  std::string m_name;
};
