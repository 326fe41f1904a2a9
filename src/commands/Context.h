#pragma once

// What the commands work on: the parts of the server the shell owns, and
// the small interfaces through which a command reaches the shell's own
// objects (implemented by the shell, so that nothing here includes a
// widget or a shell header). The shell makes one Context and hands it to
// the window's dialogs and to the web console; every command runs on the
// main thread.

#include <functional>
#include <string>

#include "commands/Actor.h"

class CIODEVLIST;
class CNODEBASE;
class CConfigTreeAdapter;
class TDMOD;

namespace commands {

class IServerHost;  // ServerCommands.h

// The window's side of a change to the device tree.
class ITreeHost {
 public:
  virtual ~ITreeHost() = default;
  // The tree changed: the window's tree and tag list are drawn again (the
  // node selected when one is given) and the console's snapshots follow
  // at once.
  virtual void TreeChanged(const CNODEBASE* select) = 0;
  // Delete All and Import: the views frozen, the device listeners closed,
  // the device workers told to stop (m_bReloading).
  virtual void BeginReload() = 0;
  // The listeners open again and the tree is drawn anew.
  virtual void EndReload() = 0;
  // The tree's order: 1 by connection, 4 by type.
  virtual int SortType() const = 0;
  virtual void SetSortType(int sortType) = 0;
};

struct Context {
  CIODEVLIST* devList = nullptr;
  TDMOD* dm = nullptr;
  CConfigTreeAdapter* config = nullptr;
  // The home folder (OPC.mdb, the settings store, the certificate stores).
  std::string homeFolder;
  ITreeHost* tree = nullptr;
  // The listeners, the search responder and the service (ServerCommands.h).
  IServerHost* server = nullptr;

  // Runs after a command's checks and before its effects, with the
  // command's name; tests hold a command there on a gate.
  std::function<void(const char* command)> beforeEffect;
};

// Marks a command running on the main thread. A command from the console
// starts only while none runs (a command that waits keeps the main thread's
// events going, and the console's call must not slip in between), so that
// two changes at the same moment from the window and the console are made
// one after the other. Main thread only.
class CommandScope {
 public:
  CommandScope();
  ~CommandScope();
  CommandScope(const CommandScope&) = delete;
  CommandScope& operator=(const CommandScope&) = delete;
  static bool Active();
};

// Held by the console while one of its commands runs on the main thread.
class ConsoleCommandScope {
 public:
  ConsoleCommandScope();
  ~ConsoleCommandScope();
  ConsoleCommandScope(const ConsoleCommandScope&) = delete;
  ConsoleCommandScope& operator=(const ConsoleCommandScope&) = delete;
  static bool Active();
};

inline constexpr const char* kAnotherCommandRuns = "Another command is running; try again when it has ended";

// A command of the window that comes in while one of the console runs (its
// click handled while that one waits with events) waits its turn: it is
// refused (Busy) and changes nothing, as the console's does the other way
// round.
inline bool WindowMustWait(const Actor& actor) { return !actor.FromConsole() && ConsoleCommandScope::Active(); }

// Calls the test hook, when there is one.
inline void BeforeEffect(const Context* context, const char* command) {
  if (context != nullptr && context->beforeEffect) context->beforeEffect(command);
}

}  // namespace commands
