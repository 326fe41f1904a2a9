#include "commands/Context.h"

#include <atomic>

namespace commands {

namespace {
// Set on the main thread; atomic, since without an application (unit
// tests of the console) the console runs its commands on its own threads.
std::atomic<int> gRunning{0};
std::atomic<int> gConsoleRunning{0};
}  // namespace

CommandScope::CommandScope() { ++gRunning; }
CommandScope::~CommandScope() { --gRunning; }
bool CommandScope::Active() { return gRunning > 0; }

ConsoleCommandScope::ConsoleCommandScope() { ++gConsoleRunning; }
ConsoleCommandScope::~ConsoleCommandScope() { --gConsoleRunning; }
bool ConsoleCommandScope::Active() { return gConsoleRunning > 0; }

}  // namespace commands
