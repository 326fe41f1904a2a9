#include "opcua/SecureFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>

namespace opcua {

bool ReadSmallFile(const std::string& path, size_t maxBytes, std::string& bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= maxBytes;
  bytes.clear();
  char buffer[4096];
  while (ok) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
    if (bytes.size() > maxBytes) ok = false;
  }
  ::close(fd);
  if (!ok) bytes.clear();
  return ok;
}

namespace {

// Writes the bytes whole into temp, a new file with the mode, and flushes
// them to the disk; no temp stays when it fails.
bool WriteTemp(const std::string& temp, const std::string& bytes, mode_t mode) {
  ::unlink(temp.c_str());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, mode) == 0;
  size_t done = 0;
  while (ok && done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

}  // namespace

bool WriteFileAtomic(const std::string& path, const std::string& bytes, mode_t mode) {
  std::string temp = path + ".tmp";
  if (!WriteTemp(temp, bytes, mode)) return false;
  if (::rename(temp.c_str(), path.c_str()) == 0) return true;
  ::unlink(temp.c_str());
  return false;
}

bool WriteFileNoReplace(const std::string& path, const std::string& bytes, mode_t mode) {
  std::string temp = path + ".tmp";
  if (!WriteTemp(temp, bytes, mode)) return false;
  if (RenameNoReplace(temp, path)) return true;
  const int failed = errno;
  ::unlink(temp.c_str());
  errno = failed;
  return false;
}

bool RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system that cannot rename so: a second name for the file, which
  // is never given over one taken, and then the first name goes.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return true;
  }
  if (errno == EEXIST) return false;
  // Nor link (a folder, or no links on that file system).
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

bool MakeFolder(const std::string& path, mode_t mode) {
  std::error_code ec;
  std::filesystem::path p(path);
  std::filesystem::path built;
  for (const auto& part : p) {
    built /= part;
    if (std::filesystem::is_directory(built, ec)) continue;
    if (::mkdir(built.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  return std::filesystem::is_directory(p, ec);
}

namespace {
std::atomic<SecurityLogSink> g_securitySink{nullptr};
}

void SetSecurityLogSink(SecurityLogSink sink) { g_securitySink = sink; }

void SecurityLog(const std::string& line) {
  if (SecurityLogSink sink = g_securitySink.load()) return sink(line);
  std::fprintf(stderr, "opcua: %s\n", line.c_str());
}

}  // namespace opcua
