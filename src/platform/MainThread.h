#pragma once

#include <chrono>
#include <functional>

namespace platform {

// True on the thread that runs the Qt application (or always, when no Qt
// application exists, as in unit tests of the core).
bool IsMainThread();

// The synchronous call to the main thread: runs fn there and returns when it
// has run. Runs fn directly when already on the main thread or when no Qt
// application exists. The main thread must keep handling events while a
// worker waits here: main-thread waits use WaitWithEvents.
void RunOnMainThread(const std::function<void()>& fn);

// Posts fn to the main thread without waiting (directly when no Qt
// application exists).
void PostToMainThread(std::function<void()> fn);

// Posts fn to run on the main thread as an event of its own, outside the
// pump of calls (a call that waits with events there would hold the pump:
// workers' synchronous calls would not get through while it waits).
// Directly when no Qt application exists.
void PostToMainThreadEvent(std::function<void()> fn);

// Gives the running application its pump of calls to the main thread; done
// on its own when an application is made (called directly only where the
// application was made before this code was loaded).
void StartCallPump();

// A wait on the main thread that keeps handling events, so that workers'
// synchronous calls still get through. Returns true when done() became true,
// false when the timeout passed first.
bool WaitWithEvents(const std::function<bool()>& done, std::chrono::milliseconds timeout);

}  // namespace platform
