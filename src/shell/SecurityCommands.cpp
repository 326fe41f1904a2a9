#include "shell/SecurityCommands.h"

#include <termios.h>
#include <unistd.h>

#include <iostream>

#include "opcua/CertificateStore.h"
#include "opcua/UserStore.h"
#include "platform/HomeFolder.h"

namespace {

// Reads one line; without echo when it comes from a terminal.
std::string ReadPassword(std::istream& in, std::ostream& err) {
  bool terminal = &in == &std::cin && ::isatty(STDIN_FILENO);
  termios saved{};
  if (terminal) {
    err << "Password: " << std::flush;
    ::tcgetattr(STDIN_FILENO, &saved);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::string line;
  std::getline(in, line);
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    err << "\n";
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

int Usage(std::ostream& err) {
  err << "usage: CORVELOPC --user-add NAME observer|operator   (password on standard input)\n"
         "       CORVELOPC --user-remove NAME\n"
         "       CORVELOPC --trust CERTIFICATE-FILE\n";
  return 2;
}

}  // namespace

int RunSecurityCommand(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                       std::ostream& err, const std::string& homeFolder) {
  if (args.empty()) return -1;
  const std::string& command = args[0];
  if (command != "--user-add" && command != "--user-remove" && command != "--trust") return -1;
  std::string home = homeFolder.empty() ? platform::HomeFolder() : homeFolder;
  std::string error;

  if (command == "--user-add") {
    if (args.size() != 3) return Usage(err);
    opcua::Role role = opcua::ParseRole(args[2]);
    if (role == opcua::Role::None) {
      err << "CORVELOPC: the role is observer or operator, not \"" << args[2] << "\"\n";
      return 2;
    }
    std::string password = ReadPassword(in, err);
    opcua::UserStore users(opcua::UserStore::PathIn(home));
    bool ok = users.Add(args[1], role, password, error);
    std::fill(password.begin(), password.end(), '\0');
    if (!ok) {
      err << "CORVELOPC: user not added: " << error << "\n";
      return 1;
    }
    out << "user " << args[1] << " (" << opcua::RoleName(role) << ") saved in " << users.Path() << "\n";
    return 0;
  }
  if (command == "--user-remove") {
    if (args.size() != 2) return Usage(err);
    opcua::UserStore users(opcua::UserStore::PathIn(home));
    if (!users.Remove(args[1], error)) {
      err << "CORVELOPC: user not removed: " << error << "\n";
      return 1;
    }
    out << "user " << args[1] << " removed\n";
    return 0;
  }
  if (args.size() != 2) return Usage(err);
  opcua::CertificateStore store(opcua::CertificateStore::PkiFolder(home));
  if (!store.TrustFile(args[1], error)) {
    err << "CORVELOPC: certificate not trusted: " << error << "\n";
    return 1;
  }
  out << "certificate " << args[1] << " trusted (" << store.Folder(opcua::CertificateStore::List::Trusted) << ")\n";
  return 0;
}
