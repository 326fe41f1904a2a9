#include "shell/ObjService.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "platform/HomeFolder.h"
#include "platform/StringUtil.h"

namespace {

constexpr int kQueryTimeoutMs = 10000;
constexpr int kChangeTimeoutMs = 30000;
constexpr int kStartTimeoutMs = 30000;
constexpr const char* kHostProgram = "Halvex";

// The account that owns the folder, so that the service can write there;
// empty for root (the manager's default) or when it cannot be told.
std::string OwnerOf(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || st.st_uid == 0) return std::string();
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(st.st_uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return std::string();
  return found->pw_name;
}

// Writes the whole file beside its place and renames it there.
bool WriteFileAtomically(const std::string& path, const std::string& text, std::string& error) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = platform::Format("cannot write %s: %s", tmp.c_str(), std::strerror(errno));
    return false;
  }
  size_t done = 0;
  bool ok = true;
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ::fchmod(fd, 0644) == 0 && ok;
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    error = platform::Format("cannot write %s: %s", path.c_str(), std::strerror(errno));
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

std::string CObjService::UnitPath() const {
  return platform::JoinPath(platform::SystemUnitFolder(), platform::ServiceUnitName(m_name));
}

bool CObjService::UnitText(std::string& text, std::string& error) const {
  platform::ServiceUnit unit;
  unit.name = m_name;
  unit.hostProgram = platform::ProgramFolder() + kHostProgram;
  unit.homeFolder = platform::HomeFolder();
  unit.user = OwnerOf(unit.homeFolder);
  return platform::FormatServiceUnit(unit, text, error);
}

bool CObjService::Run(const std::vector<std::string>& args, int timeoutMs, std::string& error) {
  const platform::ProcessResult result = platform::Systemctl(args, std::chrono::milliseconds(timeoutMs));
  if (result.Succeeded()) return true;
  // The manager's own message says what went wrong; without one, the
  // command and how it ended.
  error = platform::Trim(result.output);
  if (error.empty()) {
    std::string command = "systemctl";
    for (const std::string& arg : args) command += " " + arg;
    error = command + ": " + result.Describe();
  }
  return false;
}

std::map<std::string, std::string> CObjService::ShowUnit(std::string& error) {
  const std::string unit = platform::ServiceUnitName(m_name);
  const platform::ProcessResult result =
      platform::Systemctl({"show", "--property=LoadState", "--property=UnitFileState", "--property=ActiveState",
                           "--property=Environment", "--property=WorkingDirectory", "--property=ExecStart", unit},
                          std::chrono::milliseconds(kQueryTimeoutMs));
  std::map<std::string, std::string> properties;
  if (!result.Succeeded()) {
    error = "systemctl show " + unit + ": " + result.Describe();
    return properties;
  }
  std::istringstream lines(result.output);
  std::string line;
  while (std::getline(lines, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) properties[line.substr(0, eq)] = platform::Trim(line.substr(eq + 1));
  }
  return properties;
}

std::string CObjService::UnitHome(const std::map<std::string, std::string>& properties) {
  // The manager lists the variables separated by blanks, "[unprintable]" for
  // one that holds a blank; the last setting counts.
  std::string home;
  bool unprintable = false;
  auto environment = properties.find("Environment");
  if (environment != properties.end()) {
    std::istringstream words(environment->second);
    const std::string variable = "CORVELOPC_HOME=";
    for (std::string word; words >> word;) {
      if (word.rfind(variable, 0) == 0) home = word.substr(variable.size());
      unprintable = unprintable || word == "[unprintable]";
    }
  }
  if (!home.empty()) return home;
  // A home folder with a blank in its name: the units of the package and of
  // Install work in their home folder.
  if (unprintable) {
    auto folder = properties.find("WorkingDirectory");
    if (folder == properties.end()) return std::string();
    // "-" in front: a folder that may be missing.
    return folder->second.rfind('-', 0) == 0 ? folder->second.substr(1) : folder->second;
  }
  // "{ path=/usr/lib/corvelopc/Halvex ; argv[]=... }": without the variable
  // the service host's home is its own folder.
  auto exec = properties.find("ExecStart");
  if (exec == properties.end()) return std::string();
  const size_t at = exec->second.find("path=");
  if (at == std::string::npos) return std::string();
  const std::string path = exec->second.substr(at + 5, exec->second.find(" ;", at) - at - 5);
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool CObjService::OfAnotherHome(const std::map<std::string, std::string>& properties, std::string& error) const {
  if (properties.count("LoadState") == 0 || properties.at("LoadState") != "loaded") return false;
  namespace fs = std::filesystem;
  const std::string unitHome = UnitHome(properties);
  std::error_code ec;
  auto canonical = [&ec](const std::string& folder) {
    fs::path path = fs::weakly_canonical(fs::path(folder), ec);
    return (path.has_filename() ? path : path.parent_path()).string();
  };
  if (!unitHome.empty() && canonical(unitHome) == canonical(platform::HomeFolder())) return false;
  error = platform::Format("%s runs the server in another home folder (%s)", platform::ServiceUnitName(m_name).c_str(),
                           unitHome.empty() ? "unknown" : unitHome.c_str());
  return true;
}

bool CObjService::IsInstalled() {
  std::string error;
  auto properties = ShowUnit(error);
  const std::string& state = properties["UnitFileState"];
  return properties["LoadState"] == "loaded" && (state == "enabled" || state == "enabled-runtime") &&
         !OfAnotherHome(properties, error);
}

bool CObjService::Install(std::string& error) {
  const std::string unit = platform::ServiceUnitName(m_name);
  auto properties = ShowUnit(error);
  if (properties.empty() || OfAnotherHome(properties, error)) return false;
  const bool known = properties["LoadState"] == "loaded" || platform::FileExists(UnitPath());
  if (!known) {
    std::string text;
    if (!UnitText(text, error)) return false;
    if (!platform::CreateDirectories(platform::SystemUnitFolder())) {
      error = "cannot create the unit folder " + platform::SystemUnitFolder();
      return false;
    }
    if (!WriteFileAtomically(UnitPath(), text, error)) return false;
  }
  return Run({"daemon-reload"}, kChangeTimeoutMs, error) && Run({"enable", unit}, kChangeTimeoutMs, error);
}

bool CObjService::Remove(std::string& error) {
  const std::string unit = platform::ServiceUnitName(m_name);
  auto properties = ShowUnit(error);
  if (properties.empty()) return false;
  if (properties["LoadState"] != "loaded") {
    error = unit + " is not installed";
    return false;
  }
  if (OfAnotherHome(properties, error)) return false;
  // Not waited for: the server that asks may be the one the service runs.
  if (properties["ActiveState"] == "active" || properties["ActiveState"] == "activating") {
    if (!Run({"stop", "--no-block", unit}, kChangeTimeoutMs, error)) return false;
  }
  if (!Run({"disable", unit}, kChangeTimeoutMs, error)) return false;
  // A unit the package installed stays where it is, disabled.
  if (platform::FileExists(UnitPath()) && ::unlink(UnitPath().c_str()) != 0) {
    error = platform::Format("cannot delete %s: %s", UnitPath().c_str(), std::strerror(errno));
    return false;
  }
  return Run({"daemon-reload"}, kChangeTimeoutMs, error);
}

bool CObjService::Start(std::string& error) {
  return Run({"start", platform::ServiceUnitName(m_name)}, kStartTimeoutMs, error);
}

bool CObjService::Stop(std::string& error) {
  return Run({"stop", "--no-block", platform::ServiceUnitName(m_name)}, kChangeTimeoutMs, error);
}
