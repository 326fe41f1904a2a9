#pragma once

#include <string>

namespace platform {

// Folder of the running executable, with a trailing '/'.
std::string ProgramFolder();

// Folder that holds what the program keeps beside itself (CORVELOPC.ini,
// OPC.mdb, the settings store, the default log folder): the program folder,
// or the folder named by the environment variable CORVELOPC_HOME. Always
// ends with '/'.
std::string HomeFolder();

// Full path of the running executable.
std::string ProgramPath();

// Joins a folder (with or without trailing '/') and a relative name.
std::string JoinPath(const std::string& folder, const std::string& name);

bool DirectoryExists(const std::string& path);
bool FileExists(const std::string& path);
// Creates the folder and its parents; true when it exists afterwards.
bool CreateDirectories(const std::string& path);

}  // namespace platform
