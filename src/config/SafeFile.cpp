/*
 * Helpers for replacing a file in one step: new content is written at BuildingPath beside the
 * target and flushed with SyncFile, then ReplaceFile renames it over the target and flushes the
 * folder so that the rename itself reaches the disk. Failures come back as text in error, naming
 * the path and the system's message.
 */
#include "config/SafeFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace config_file {

namespace {

// Opens path only to fsync it, with flags choosing a plain file or a folder; the descriptor is
// closed whether or not fsync succeeds.
bool SyncPath(const std::string& path, int flags, std::string& error) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  bool ok = ::fsync(fd) == 0;
  if (!ok) error = path + ": " + std::strerror(errno);
  ::close(fd);
  return ok;
}

}  // namespace

std::string BuildingPath(const std::string& target) { return target + ".saving"; }

void RemoveWithJournal(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  std::filesystem::remove(path + "-journal", ec);
  std::filesystem::remove(path + "-wal", ec);
  std::filesystem::remove(path + "-shm", ec);
}

bool SyncFile(const std::string& path, std::string& error) { return SyncPath(path, O_RDONLY, error); }

std::string FolderOf(const std::string& path) {
  auto slash = path.rfind('/');
  // The trailing slash is kept: "a/b.db" gives "a/", while "b.db" gives "".
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool ReplaceFile(const std::string& from, const std::string& to, std::string& error) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    error = "Cannot replace " + to + ": " + std::strerror(errno);
    return false;
  }
  std::string folder = FolderOf(to);
  std::string ignored;
  // The rename is done; a folder that cannot be flushed only weakens it.
  SyncPath(folder.empty() ? "." : folder, O_RDONLY | O_DIRECTORY, ignored);
  return true;
}

bool CopyFile(const std::string& from, const std::string& to, std::string& error) {
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    error = "Cannot copy " + from + " to " + to + ": " + ec.message();
    return false;
  }
  return true;
}

}  // namespace config_file
