#include "opcua/UserStore.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fcntl.h>
#include <sstream>
#include <unistd.h>

#include "opcua/Crypto.h"
#include "opcua/SecureFile.h"

namespace opcua {

namespace {

constexpr size_t kMaxFileBytes = 1024 * 1024;
constexpr size_t kSaltLength = 16;
constexpr size_t kHashLength = 32;
constexpr uint32_t kMaxIterations = 10000000;
constexpr const char* kScheme = "pbkdf2-sha256";

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A lock file beside the users file keeps two writers apart.
class FileLock {
 public:
  explicit FileLock(const std::string& path) : m_fd(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (m_fd >= 0) {
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      ::fcntl(m_fd, F_SETLKW, &fl);
    }
  }
  ~FileLock() {
    if (m_fd >= 0) ::close(m_fd);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int m_fd;
};

}  // namespace

const char* RoleName(Role role) {
  switch (role) {
    case Role::Observer:
      return "observer";
    case Role::Operator:
      return "operator";
    case Role::None:
      break;
  }
  return "none";
}

Role ParseRole(std::string_view text) {
  if (EqualsNoCase(text, "observer")) return Role::Observer;
  if (EqualsNoCase(text, "operator")) return Role::Operator;
  return Role::None;
}

UserStore::UserStore(std::string path) : m_path(std::move(path)) {}

std::string UserStore::PathIn(const std::string& homeFolder) {
  if (homeFolder.empty() || homeFolder.back() == '/') return homeFolder + "OpcUaUsers";
  return homeFolder + "/OpcUaUsers";
}

bool UserStore::ValidName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' || c == '@';
  });
}

std::string UserStore::HashPassword(std::string_view password) {
  std::string salt = crypto::RandomBytes(kSaltLength);
  if (salt.size() != kSaltLength) return {};
  std::string hash = crypto::Pbkdf2Sha256(password, salt, kIterations, kHashLength);
  if (hash.empty()) return {};
  return std::string(kScheme) + "$" + std::to_string(kIterations) + "$" + crypto::ToHex(salt) + "$" +
         crypto::ToHex(hash);
}

bool UserStore::VerifyPassword(std::string_view password, std::string_view hash) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (parts.size() < 5) {
    size_t end = hash.find('$', start);
    parts.emplace_back(hash.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (parts.size() != 4 || parts[0] != kScheme) return false;
  char* end = nullptr;
  unsigned long iterations = std::strtoul(parts[1].c_str(), &end, 10);
  if (parts[1].empty() || *end != '\0' || iterations == 0 || iterations > kMaxIterations) return false;
  std::string salt, expected;
  if (!crypto::FromHex(parts[2], salt) || !crypto::FromHex(parts[3], expected) || expected.empty() ||
      expected.size() > 64) {
    return false;
  }
  std::string actual = crypto::Pbkdf2Sha256(password, salt, static_cast<uint32_t>(iterations), expected.size());
  return !actual.empty() && crypto::ConstantTimeEqual(actual, expected);
}

bool UserStore::Load(std::vector<User>& users, std::string& error) const {
  users.clear();
  struct stat st {};
  if (::stat(m_path.c_str(), &st) != 0) return true;  // no file: no users
  if ((st.st_mode & 077) != 0) {
    SecurityLog("users file " + m_path + " was readable by others; made owner-only");
    ::chmod(m_path.c_str(), 0600);
  }
  std::string text;
  if (!ReadSmallFile(m_path, kMaxFileBytes, text)) {
    error = "cannot read " + m_path;
    return false;
  }
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    User user;
    std::string role, extra;
    fields >> user.name >> role >> user.hash;
    user.role = ParseRole(role);
    if (!ValidName(user.name) || user.role == Role::None || user.hash.empty() || (fields >> extra)) {
      SecurityLog("users file " + m_path + " line " + std::to_string(number) + " is not a user; ignored");
      continue;
    }
    users.push_back(std::move(user));
  }
  return true;
}

bool UserStore::Save(const std::vector<User>& users, std::string& error) {
  std::string text = "# OPC UA users: name role password-hash (written by CORVELOPC; do not edit the hashes)\n";
  for (const User& u : users) text += u.name + " " + RoleName(u.role) + " " + u.hash + "\n";
  if (!WriteFileAtomic(m_path, text, 0600)) {
    error = "cannot write " + m_path;
    return false;
  }
  return true;
}

Role UserStore::Check(std::string_view name, std::string_view password, std::string* hash) const {
  std::vector<User> users;
  std::string error;
  if (!Load(users, error)) {
    SecurityLog(error);
    return Role::None;
  }
  auto it = std::find_if(users.begin(), users.end(), [&](const User& u) { return u.name == name; });
  if (it == users.end()) {
    // Same work as for a known name, so that the time does not tell names apart.
    VerifyPassword(password, std::string(kScheme) + "$" + std::to_string(kIterations) + "$00$00");
    return Role::None;
  }
  if (!VerifyPassword(password, it->hash)) return Role::None;
  if (hash) *hash = it->hash;
  return it->role;
}

bool UserStore::Add(std::string_view name, Role role, std::string_view password, std::string& error) {
  if (!ValidName(name)) {
    error = "a user name has 1 to 64 letters, digits or . _ - @";
    return false;
  }
  if (role == Role::None) {
    error = "the role is observer or operator";
    return false;
  }
  if (password.empty() || password.size() > kMaxPasswordLength) {
    error = "the password has 1 to " + std::to_string(kMaxPasswordLength) + " characters";
    return false;
  }
  std::string hash = HashPassword(password);
  if (hash.empty()) {
    error = "cannot hash the password";
    return false;
  }
  FileLock lock(m_path);
  std::vector<User> users;
  if (!Load(users, error)) return false;
  auto it = std::find_if(users.begin(), users.end(), [&](const User& u) { return u.name == name; });
  if (it == users.end()) it = users.insert(users.end(), User{std::string(name), role, {}});
  it->role = role;
  it->hash = hash;
  return Save(users, error);
}

bool UserStore::SetRole(std::string_view name, Role role, std::string& error) {
  if (role == Role::None) {
    error = "the role is observer or operator";
    return false;
  }
  FileLock lock(m_path);
  std::vector<User> users;
  if (!Load(users, error)) return false;
  auto it = std::find_if(users.begin(), users.end(), [&](const User& u) { return u.name == name; });
  if (it == users.end()) {
    error = "no user " + std::string(name);
    return false;
  }
  it->role = role;
  return Save(users, error);
}

bool UserStore::Remove(std::string_view name, std::string& error) {
  FileLock lock(m_path);
  std::vector<User> users;
  if (!Load(users, error)) return false;
  auto it = std::find_if(users.begin(), users.end(), [&](const User& u) { return u.name == name; });
  if (it == users.end()) {
    error = "no user " + std::string(name);
    return false;
  }
  users.erase(it);
  return Save(users, error);
}

}  // namespace opcua
