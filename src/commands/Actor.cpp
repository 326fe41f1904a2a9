/*
 * Builds the log text for changes made from the web console and quotes texts for log lines;
 * changes from the window give no line and no log entry.
 */
#include "commands/Actor.h"

#include "base/Log.h"

namespace commands {

std::string ChangeLine(const Actor& actor, const std::string& what) {
  if (!actor.FromConsole()) return {};
  return "web console: " + actor.user + " at " + actor.peer + " " + what;
}

void LogChange(const Actor& actor, const std::string& what) {
  if (actor.FromConsole()) CLog::ShowLog(ChangeLine(actor, what), 1);
}

std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) out += (c == '\r' || c == '\n') ? ' ' : c;
  return out + "\"";
}

}  // namespace commands
