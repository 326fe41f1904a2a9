/*
 * Finds the running executable and the program's home folder, and wraps a few std::filesystem
 * checks. ProgramPath reads the /proc/self/exe link and gives an empty string when the link can't
 * be read, in which case ProgramFolder gives "./". HomeFolder prefers a non-empty CORVELOPC_HOME.
 * Each wrapper passes an error_code, so a failure gives false instead of an exception.
 */
#include "platform/HomeFolder.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace platform {

namespace {

std::string WithSlash(std::string path) {
  if (path.empty() || path.back() != '/') path.push_back('/');
  return path;
}

}  // namespace

std::string ProgramPath() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
}

std::string ProgramFolder() {
  std::string exe = ProgramPath();
  auto slash = exe.rfind('/');
  if (slash == std::string::npos) return "./";
  return exe.substr(0, slash + 1);
}

std::string HomeFolder() {
  const char* home = std::getenv("CORVELOPC_HOME");
  if (home != nullptr && *home != '\0') return WithSlash(home);
  return ProgramFolder();
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return WithSlash(folder) + name;
}

bool DirectoryExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

bool CreateDirectories(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // Success is judged by whether the folder exists afterwards, so a folder that already existed
  // also gives true.
  return DirectoryExists(path);
}

}  // namespace platform
