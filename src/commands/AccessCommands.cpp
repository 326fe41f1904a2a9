/*
 * Carries out the user and certificate commands on the files under the home folder, each through a
 * new UserStore or CertificateStore built for that call. Each changing command checks its input
 * and its target first, then calls BeforeEffect, then lets the store act, and calls LogChange only
 * after the store succeeds. Store errors become results by their text: an error starting "no user"
 * is NotFound, and any other refuses the field the text mentions. Passwords arrive by value, so
 * the command owns the copy it hands to CleanseOnExit.
 */
#include "commands/AccessCommands.h"

#include <algorithm>
#include <cctype>

#include "opcua/CertificateStore.h"
#include "opcua/Crypto.h"
#include "opcua/UserStore.h"
#include "platform/HomeFolder.h"

namespace commands {

namespace {

// The users file's texts.
constexpr const char* kBadUserName = "a user name has 1 to 64 letters, digits or . _ - @";
constexpr const char* kBadRole = "the role is observer or operator";
std::string PasswordLength() {
  return "the password has 1 to " + std::to_string(opcua::UserStore::kMaxPasswordLength) + " characters";
}

// An empty homeFolder in the context falls back to platform::HomeFolder(), so both stores resolve
// under the same folder.
std::string Home(const Context& context) {
  return context.homeFolder.empty() ? platform::HomeFolder() : context.homeFolder;
}

// A new store for each call, so nothing is kept between commands and each read sees the file as it
// is now.
opcua::UserStore Users(const Context& context) { return opcua::UserStore(opcua::UserStore::PathIn(Home(context))); }

opcua::CertificateStore Certificates(const Context& context) {
  return opcua::CertificateStore(opcua::CertificateStore::PkiFolder(Home(context)));
}

// The store's refusal: a user that is not there is not found; anything else
// is the input's fault.
Result UserRefusal(const std::string& error, const char* field) {
  // rfind at position 0 is a prefix test: "no user bob" matches, "bad name: no user" does not.
  if (error.rfind("no user", 0) == 0) return Result::Missing(error, "name");
  return Result::Refuse(error, field);
}

// The words are tried in this order, so an error naming both "role" and "password" is laid on the
// role; a text with neither falls to the name.
const char* FieldOf(const std::string& error) {
  if (error.find("role") != std::string::npos) return "role";
  if (error.find("password") != std::string::npos) return "password";
  return "name";
}

// The role a user has; Role::None when there is no such user.
opcua::Role RoleOf(const Context& context, const std::string& name, std::string& error) {
  // A load failure also gives Role::None, with the store's text in error; UserRefusal then refuses
  // it rather than reporting NotFound, because that text does not start with "no user".
  std::vector<opcua::UserStore::User> users;
  if (!Users(context).Load(users, error)) return opcua::Role::None;
  for (const auto& user : users)
    if (user.name == name) return user.role;
  error = "no user " + name;
  return opcua::Role::None;
}

opcua::CertificateStore::List StoreList(CertificateList list) {
  return list == CertificateList::Trusted ? opcua::CertificateStore::List::Trusted
                                          : opcua::CertificateStore::List::Rejected;
}

// How the log names a certificate of a list: "<common name>" [<thumbprint>],
// or its file when it cannot be read.
std::string Described(const Context& context, CertificateList list, const std::string& file) {
  // Only an entry with a thumbprint is described by name; an unreadable file keeps its quoted file
  // name.
  for (const auto& entry : Certificates(context).Entries(StoreList(list)))
    if (entry.file == file && !entry.thumbprint.empty())
      return Quoted(entry.commonName) + " [" + entry.thumbprint + "]";
  return Quoted(file);
}

// The lambda takes unsigned char so that bytes of 0x80 and above reach std::tolower as
// non-negative values.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

// ---- Users ----

bool ListUsers(const Context& context, std::vector<UserEntry>& users, std::string& error) {
  std::vector<opcua::UserStore::User> stored;
  if (!Users(context).Load(stored, error)) return false;
  // Cleared only after a successful load, so on failure the caller's vector is left as it was.
  users.clear();
  for (const auto& user : stored) users.push_back(UserEntry{user.name, opcua::RoleName(user.role)});
  return true;
}

Result SaveUser(Context& context, const Actor& actor, const std::string& name, const std::string& role,
                std::string password) {
  // The guard comes before the first return, so every path, the SetUserRole branch included, is
  // covered.
  opcua::crypto::CleanseOnExit wipe(password);
  if (password.empty()) {
    // SetUserRole makes its own checks and calls BeforeEffect, so none of the checks below run on
    // this path.
    Result result = SetUserRole(context, actor, name, role);
    // Without a password only a user there changes.
    if (result.outcome == Outcome::NotFound) result.text += ": a new user needs a password";
    return result;
  }
  const opcua::Role parsed = opcua::ParseRole(role);
  // The store's own checks, before anything is written.
  if (!opcua::UserStore::ValidName(name)) return Result::Refuse(kBadUserName, "name");
  if (parsed == opcua::Role::None) return Result::Refuse(kBadRole, "role");
  if (password.size() > opcua::UserStore::kMaxPasswordLength) return Result::Refuse(PasswordLength(), "password");
  // Only after all checks, so a refused input never reaches BeforeEffect.
  BeforeEffect(&context, "save user");
  std::string known;
  // existed only picks the log wording; the lookup's error is dropped because Add decides the
  // outcome.
  const bool existed = RoleOf(context, name, known) != opcua::Role::None;
  std::string error;
  if (!Users(context).Add(name, parsed, password, error)) return UserRefusal(error, FieldOf(error));
  LogChange(actor, (existed ? "saved the user " : "added the user ") + name + " as " + opcua::RoleName(parsed));
  return Result::Ok("User " + name + " saved as " + opcua::RoleName(parsed) + ".");
}

Result SetUserRole(Context& context, const Actor& actor, const std::string& name, const std::string& role) {
  const opcua::Role parsed = opcua::ParseRole(role);
  std::string error;
  if (parsed == opcua::Role::None) return Result::Refuse(kBadRole, "role");
  // Existence is checked before BeforeEffect, so a missing user is NotFound with no effect;
  // SaveUser relies on this NotFound to add its hint.
  if (RoleOf(context, name, error) == opcua::Role::None) return UserRefusal(error, "name");
  BeforeEffect(&context, "user role");
  if (!Users(context).SetRole(name, parsed, error)) return UserRefusal(error, FieldOf(error));
  LogChange(actor, "set the role of the user " + name + " to " + opcua::RoleName(parsed));
  return Result::Ok("User " + name + " saved as " + opcua::RoleName(parsed) + ".");
}

Result SetUserPassword(Context& context, const Actor& actor, const std::string& name, std::string password) {
  opcua::crypto::CleanseOnExit wipe(password);
  std::string error;
  // The stored role is read first, so the Add below replaces the password and keeps that role.
  const opcua::Role role = RoleOf(context, name, error);
  if (role == opcua::Role::None) return UserRefusal(error, "name");
  // Unlike in SaveUser, an empty password here is refused rather than meaning "role only".
  if (password.empty() || password.size() > opcua::UserStore::kMaxPasswordLength)
    return Result::Refuse(PasswordLength(), "password");
  BeforeEffect(&context, "user password");
  if (!Users(context).Add(name, role, password, error)) return UserRefusal(error, FieldOf(error));
  LogChange(actor, "changed the password of the user " + name);
  return Result::Ok("User " + name + " saved as " + opcua::RoleName(role) + ".");
}

Result RemoveUser(Context& context, const Actor& actor, const std::string& name, bool confirmed) {
  std::string error;
  if (RoleOf(context, name, error) == opcua::Role::None) return UserRefusal(error, "name");
  // A missing user gets NotFound rather than the question, and nothing changes until a confirmed
  // call.
  if (!confirmed) return Result::Confirm(kRemoveUserQuestion);
  BeforeEffect(&context, "remove user");
  if (!Users(context).Remove(name, error)) return UserRefusal(error, "name");
  LogChange(actor, "removed the user " + name);
  return Result::Ok("User " + name + " removed.");
}

// ---- Certificates ----

std::string CertificateFile(const Context& context, CertificateList list, const std::string& thumbprint) {
  // Both sides are lowered, so "AB12" finds "ab12". An empty input returns "" before the scan, and
  // entries without a thumbprint are skipped.
  const std::string wanted = Lower(thumbprint);
  if (wanted.empty()) return {};
  for (const auto& entry : Certificates(context).Entries(StoreList(list)))
    if (!entry.thumbprint.empty() && Lower(entry.thumbprint) == wanted) return entry.file;
  return {};
}

Result TrustRejected(Context& context, const Actor& actor, const std::string& file) {
  // Described before the store acts, because afterwards the file is no longer in the rejected
  // list.
  const std::string described = Described(context, CertificateList::Rejected, file);
  BeforeEffect(&context, "trust");
  std::string error;
  // The refusal names the field "thumbprint", although this command takes a file.
  if (!Certificates(context).TrustRejected(file, error)) return Result::Refuse(error, "thumbprint");
  LogChange(actor, "trusted the client certificate " + described);
  return Result::Ok("Certificate trusted.");
}

Result DeleteRejected(Context& context, const Actor& actor, const std::string& file) {
  const std::string described = Described(context, CertificateList::Rejected, file);
  BeforeEffect(&context, "delete rejected");
  // Remove reports only success or failure, so the failure text is fixed.
  if (!Certificates(context).Remove(opcua::CertificateStore::List::Rejected, file))
    return Result::Fail("Cannot delete the file.");
  LogChange(actor, "deleted the rejected certificate " + described);
  return Result::Ok("Rejected certificate deleted.");
}

Result RemoveTrusted(Context& context, const Actor& actor, const std::string& file) {
  const std::string described = Described(context, CertificateList::Trusted, file);
  BeforeEffect(&context, "remove trusted");
  if (!Certificates(context).Remove(opcua::CertificateStore::List::Trusted, file))
    return Result::Fail("Cannot remove the file.");
  LogChange(actor, "removed the trusted certificate " + described);
  return Result::Ok("Certificate no longer trusted.");
}

Result PutRevocationList(Context& context, const Actor& actor, const std::string& bytes) {
  // An empty upload is refused before BeforeEffect.
  if (bytes.empty()) return Result::Refuse("The file is empty", "file");
  BeforeEffect(&context, "put revocation list");
  std::string file, error;
  if (!Certificates(context).PutRevocationList(bytes, file, error)) return Result::Refuse(error, "file");
  std::string authority;
  // The store is listed again after the save; when the new file is not listed, the authority stays
  // empty and is logged as "".
  for (const auto& list : Certificates(context).RevocationLists())
    if (list.file == file) authority = list.authority;
  LogChange(actor, "put the revocation list " + file + " of the authority " + Quoted(authority));
  Result result = Result::Ok("Revocation list saved.");
  // detail carries the stored file name in the form RemoveRevocationList accepts.
  result.detail = file;
  return result;
}

Result RemoveRevocationList(Context& context, const Actor& actor, const std::string& file) {
  bool listed = false;
  // An unknown name gets NotFound instead of a failed removal.
  for (const auto& list : Certificates(context).RevocationLists()) listed = listed || list.file == file;
  if (!listed) return Result::Missing("No such revocation list", "file");
  BeforeEffect(&context, "remove revocation list");
  if (!Certificates(context).RemoveRevocationList(file)) return Result::Fail("Cannot remove the file.");
  LogChange(actor, "removed the revocation list " + file);
  return Result::Ok("Revocation list removed.");
}

}  // namespace commands
