#pragma once

// Who asked for a command: a user of the web console at a peer address, or
// the person at the window (no user). A change from the console is logged
// once by the command's home, with who made it; the window's own changes
// keep the log lines they have always had.

#include <string>

namespace commands {

struct Actor {
  std::string user;  // empty: the window
  std::string peer;  // the console user's address

  bool FromConsole() const { return !user.empty(); }
  static Actor Window() { return {}; }
};

// "web console: alice at 10.0.0.7 <what>"; "" for the window.
std::string ChangeLine(const Actor& actor, const std::string& what);
// Logs the change (level 1, always shown) when the console made it.
void LogChange(const Actor& actor, const std::string& what);
// A text as a log line quotes it: in double quotes, line breaks as blanks.
std::string Quoted(const std::string& text);

}  // namespace commands
