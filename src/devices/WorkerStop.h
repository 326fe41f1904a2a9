#pragma once

// How an owner waits for one of its worker threads to end. Workers are never
// killed: the owner asks (stop flag and wake-up), gives the worker a number
// of short waits, logs when they ran out, and then goes on waiting until the
// worker has ended on its own, so that nothing it uses is freed under it.

#include <chrono>
#include <functional>
#include <string>

struct WorkerStopPolicy {
  int waits = 100;
  std::chrono::milliseconds step{100};
};

// Returns once finished() holds. After policy.waits steps of policy.step the
// text is logged at level 1 (once) and the wait goes on. On the main thread
// each step keeps handling events, so that a worker inside a synchronous call
// to the main thread can complete it and end.
void WaitForWorkerEnd(const std::function<bool()>& finished, const std::string& waitFailText,
                      const WorkerStopPolicy& policy);
