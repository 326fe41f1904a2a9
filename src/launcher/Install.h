#pragma once

// Install, the package launcher: reinstalls the product package found in
// the folder it is started in. It stops the service, reinstalls the package
// with apt-get, and waits for each step; every step runs, and the result is
// 0 only when every step succeeded.

#include <string>
#include <vector>

namespace launcher {

constexpr const char* kServiceName = "CORVEL_OPC_SERVER";
// The product package's file names: corvelopc_<version>_<architecture>.deb.
constexpr const char* kPackagePrefix = "corvelopc_";
// The sub-folder of the installation media that holds the product package
// (the folder itself is searched too).
constexpr const char* kPackageFolder = "CorvelOPC";
// What RunAndWait returns when no process could be started.
constexpr int kNotStarted = -999;

// The exit code of the program, run with its arguments (never through a
// shell) and waited for; kNotStarted when it could not be started or ended
// on a signal.
int RunAndWait(const std::vector<std::string>& argv);

// Stops the service, its output kept off the console; a service that is not
// installed counts as stopped. 0 when it is stopped.
int StopServiceQuietly();

// The product package in folder or folder/CorvelOPC with the highest
// version; empty when there is none.
std::string FindProductPackage(const std::string& folder);

// The reinstall command for the package file.
std::vector<std::string> ReinstallCommand(const std::string& packagePath);

// The launcher's work for the folder; the exit code.
int RunInstall(const std::string& folder);

}  // namespace launcher
