#pragma once

// The headless administration of OPC UA access, run instead of the server:
//   CORVELOPC --user-add NAME ROLE   adds a user (or replaces its role and
//                                    password); the password is read from
//                                    standard input, one line
//   CORVELOPC --user-remove NAME     removes a user
//   CORVELOPC --trust FILE           trusts a client certificate (DER or PEM)
// They act on the users file and the certificate store of the home folder;
// a running server honours the change at the next login or connection.

#include <iosfwd>
#include <string>
#include <vector>

// -1 when the arguments name no security command; else the exit code (0
// done, 1 refused, 2 wrong usage). homeFolder empty: the program's home.
int RunSecurityCommand(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                       std::ostream& err, const std::string& homeFolder = {});
