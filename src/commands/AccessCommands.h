#pragma once

// Who may reach the OPC UA endpoint, as "OPC UA Security..." changes it:
// the users of the users file (add or update, a new password, a new role,
// remove) and the certificate store (trust a rejected client certificate,
// delete a rejected one, remove a trusted one, put or remove a revocation
// list). The files are read afresh at every login and connection, so each
// change counts at once. The texts are the dialog's; a password is never
// logged or answered.

#include <string>
#include <vector>

#include "commands/Actor.h"
#include "commands/Context.h"
#include "commands/Result.h"

namespace commands {

inline constexpr const char* kRemoveUserQuestion = "Are you sure want to remove the user?";

// ---- Users ----

struct UserEntry {
  std::string name;
  std::string role;  // "observer" / "operator"
};
// The users of the home's users file; false with the reason.
bool ListUsers(const Context& context, std::vector<UserEntry>& users, std::string& error);
// The dialog's "Add / Update": a password adds the user or replaces its
// role and password; without one the role of a user there changes.
Result SaveUser(Context& context, const Actor& actor, const std::string& name, const std::string& role,
                std::string password);
// A new role for a user there.
Result SetUserRole(Context& context, const Actor& actor, const std::string& name, const std::string& role);
// A new password for a user there (its role kept).
Result SetUserPassword(Context& context, const Actor& actor, const std::string& name, std::string password);
// Removes a user (the console asks first: confirmed).
Result RemoveUser(Context& context, const Actor& actor, const std::string& name, bool confirmed);

// ---- Certificates ----

// The certificate lists the commands name.
enum class CertificateList { Trusted, Rejected };
// The file of the list's certificate with that thumbprint (hex, any case);
// "" when there is none.
std::string CertificateFile(const Context& context, CertificateList list, const std::string& thumbprint);
// By file name in its folder, as the dialog's tables hold them.
Result TrustRejected(Context& context, const Actor& actor, const std::string& file);
Result DeleteRejected(Context& context, const Actor& actor, const std::string& file);
Result RemoveTrusted(Context& context, const Actor& actor, const std::string& file);
// A revocation list's bytes (DER or PEM); its file, as the store lists
// them, is the answer's text on success.
Result PutRevocationList(Context& context, const Actor& actor, const std::string& bytes);
// By its file as the store lists them (trusted/crl/<name>, issuers/crl/<name>).
Result RemoveRevocationList(Context& context, const Actor& actor, const std::string& file);

}  // namespace commands
