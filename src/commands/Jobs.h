#pragma once

// Waits of a command on the main thread that keep its events going, so
// that workers' synchronous calls (and the window) still get through.

#include <functional>
#include <mutex>

namespace commands {

// Runs job on a thread of its own and waits for it, handling events.
void RunJob(const std::function<void()>& job);
// Locks mutex, handling events in 10 ms steps; never blocks on it.
void LockWithEvents(std::recursive_mutex& mutex);

}  // namespace commands
