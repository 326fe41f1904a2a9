#pragma once

// Halvex, the service host: the program the system service runs. It starts
// the main program CORVELOPC with the argument "Service" and talks to the
// main window only through the home folder's instance socket: 1045 once the
// main program is started (a main window that was already running switches
// to service mode), 1046 when the service stops (the main window closes
// without questions, saves its configuration and only then answers; 1 when
// the save failed).

#include <sys/types.h>

#include <chrono>
#include <string>

#include "platform/SettingsStore.h"

namespace halvex {

// The server's class identifier; the main program registers its path under
// it (the same value as the main program's).
extern const char* const kServerClsid;

struct Options {
  std::string storePath;   // the settings store that holds the class keys
  std::string socketPath;  // the main window's instance socket
  // How long the main window may take for 1045.
  std::chrono::milliseconds startedTimeout = std::chrono::seconds(30);
  // How long the main window may take to close and save after 1046.
  std::chrono::milliseconds closeTimeout = std::chrono::seconds(100);
  // How long the main program may take to end after it answered; also how
  // long it may take after SIGTERM when it could not be asked.
  std::chrono::milliseconds exitTimeout = std::chrono::seconds(30);
};

// The home folder's store and socket. CORVELOPC_HALVEX_WAIT_MS, when set,
// replaces the three waits (tests).
Options DefaultOptions();

// The default value of the "LocalServer32" key of the server's class; empty
// when the key or the value is missing.
std::string ReadServerPath(const platform::SettingsStore& store);

class TCORVEL_OPC_SERVER {
 public:
  explicit TCORVEL_OPC_SERVER(Options options) : m_options(std::move(options)) {}
  ~TCORVEL_OPC_SERVER() = default;
  TCORVEL_OPC_SERVER(const TCORVEL_OPC_SERVER&) = delete;
  TCORVEL_OPC_SERVER& operator=(const TCORVEL_OPC_SERVER&) = delete;

  // Starts the main program and sends 1045 to a main window that listens at
  // that moment. false when the program could not be started ("Fail:" and
  // the error number are logged).
  bool ServiceStart();
  // The started program ended on its own (reaped here). true when that
  // leaves the service running: a copy that found the server already
  // running hands over to it and ends with 0. Any other end is a failure.
  bool ServiceChildEnded(int waitStatus);
  // Sends 1046 and waits for the answer, then for the started program to
  // end (asked with SIGTERM when 1046 was not answered; killed only when it
  // outstays every wait). true when the main window answered that it saved
  // its configuration (or no window answered) and the started program (if
  // it still ran) ended with exit code 0.
  bool ServiceStop();

  pid_t ChildPid() const { return m_child; }

 private:
  // true when the started program ended within the time (reaped).
  bool WaitForChild(std::chrono::milliseconds timeout, bool& cleanExit);

  Options m_options;
  pid_t m_child = -1;
};

// The whole life of the service: start, wait for SIGTERM or SIGINT (or for
// the main program to fail), stop. The process exit code.
int RunService(const Options& options);

}  // namespace halvex
