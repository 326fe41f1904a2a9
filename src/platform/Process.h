#pragma once

// Child processes started from a program path and an argument vector,
// passed apart: nothing here goes through a shell. The child reads
// /dev/null, starts with the default signal dispositions and an empty
// signal mask (whatever its parent ignores or blocks), and inherits the
// environment and the current folder.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace platform {

// Starts argv[0] with argv (argv[0] is looked up on PATH when it holds no
// '/'). outputFd: where the child's stdout and stderr go; -1 keeps the
// parent's. The child's pid, or -1 with the reason in error.
pid_t StartProcess(const std::vector<std::string>& argv, int outputFd, std::string& error);

// Waits up to timeout for the child to end and reaps it. true with its
// wait status when it ended; false while it still runs.
bool WaitProcess(pid_t pid, std::chrono::milliseconds timeout, int& status);

// Text of a wait status: "exit code 3", "signal 9".
std::string DescribeWaitStatus(int status);

struct ProcessResult {
  enum class Status { kExited, kSignalled, kNotStarted, kTimedOut };
  Status status = Status::kNotStarted;
  int code = -1;       // exit code, or the signal number
  std::string output;  // stdout and stderr together (when captured), at most kMaxOutput bytes
  std::string error;   // why it did not start or did not end

  bool Succeeded() const { return status == Status::kExited && code == 0; }
  // One line for a log: the output, else what went wrong.
  std::string Describe() const;
};

constexpr size_t kMaxProcessOutput = 64 * 1024;
// No limit for RunProcess.
constexpr std::chrono::milliseconds kNoTimeout = std::chrono::milliseconds::max();

// Starts the program and waits for it to end. A child still running at the
// time-out is sent SIGTERM, then SIGKILL when it does not end within a few
// seconds, and reaped.
ProcessResult RunProcess(const std::vector<std::string>& argv, std::chrono::milliseconds timeout, bool captureOutput);

}  // namespace platform
