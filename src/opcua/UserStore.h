#pragma once

// The OPC UA users of the server and their roles, in the users file of the
// home folder ("OPC UA Users"): one line per user,
//   <name> <role> pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>
// The file is owner-only (0600) and written whole; it is read afresh at
// every login, so users added or removed by the administration count at
// once.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace opcua {

// What a session may do. Observer: browse, read, subscribe. Operator: also
// write, read from the device (maxAge 0) and give data-logging commands.
enum class Role { None = 0, Observer = 1, Operator = 2 };

const char* RoleName(Role role);
// "observer" / "operator" (any case); Role::None otherwise.
Role ParseRole(std::string_view text);

class UserStore {
 public:
  explicit UserStore(std::string path);
  static std::string PathIn(const std::string& homeFolder);
  const std::string& Path() const { return m_path; }

  struct User {
    std::string name;
    Role role = Role::None;
    std::string hash;  // the whole pbkdf2-sha256$... field
  };

  // Names of 1 to 64 characters out of letters, digits and . _ - @.
  static bool ValidName(std::string_view name);
  static constexpr size_t kMaxPasswordLength = 256;
  static constexpr uint32_t kIterations = 100000;

  // The role of a user whose password is right; Role::None otherwise (also
  // when the file cannot be read). Takes as long for an unknown user.
  // hash: the user's hash field as the file held it, when right.
  Role Check(std::string_view name, std::string_view password, std::string* hash = nullptr) const;

  // Administration; false with a reason.
  bool Load(std::vector<User>& users, std::string& error) const;
  bool Add(std::string_view name, Role role, std::string_view password, std::string& error);  // or replace
  bool SetRole(std::string_view name, Role role, std::string& error);
  bool Remove(std::string_view name, std::string& error);

  static std::string HashPassword(std::string_view password);
  static bool VerifyPassword(std::string_view password, std::string_view hash);

 private:
  bool Save(const std::vector<User>& users, std::string& error);

  std::string m_path;
};

}  // namespace opcua
