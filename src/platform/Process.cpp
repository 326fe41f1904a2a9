/*
 * Starts children with posix_spawnp and reaps them by polling waitpid. StartProcess builds the
 * argument array and the spawn settings, and WaitProcess and TryReap reap a child with or without
 * a deadline. RunProcess joins these: it reads the child's merged output from a pipe while it
 * polls for the exit, and on time-out it hands the child to EndChild. A pid that waitpid no longer
 * knows counts as ended with status 0.
 */
#include "Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "StringUtil.h"
#include "UniqueFd.h"

extern char** environ;

namespace platform {

namespace {

constexpr auto kPollStep = std::chrono::milliseconds(20);
constexpr auto kKillGrace = std::chrono::seconds(5);

bool TryReap(pid_t pid, int& status) {
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return true;
    if (done < 0 && errno == EINTR) continue;
    // 0: still running; an error (not our child any more) counts as ended.
    if (done < 0) {
      status = 0;
      return true;
    }
    return false;
  }
}

void FillResult(ProcessResult& result, int status) {
  if (WIFEXITED(status)) {
    result.status = ProcessResult::Status::kExited;
    result.code = WEXITSTATUS(status);
  } else {
    result.status = ProcessResult::Status::kSignalled;
    result.code = WIFSIGNALED(status) ? WTERMSIG(status) : -1;
  }
}

// Ends a child that overstayed its time: SIGTERM, then SIGKILL.
void EndChild(pid_t pid) {
  int status = 0;
  ::kill(pid, SIGTERM);
  // WaitProcess also reaps, so a child that yields to SIGTERM within the grace period leaves no
  // zombie.
  if (WaitProcess(pid, kKillGrace, status)) return;
  ::kill(pid, SIGKILL);
  WaitProcess(pid, kNoTimeout, status);
}

}  // namespace

pid_t StartProcess(const std::vector<std::string>& argv, int outputFd, std::string& error) {
  if (argv.empty() || argv[0].empty()) {
    error = "no program given";
    return -1;
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (outputFd >= 0) {
    // One pipe end serves both stdout and stderr, so their output arrives interleaved in one
    // stream.
    posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outputFd, STDERR_FILENO);
  }
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns its error number and does not set errno, so the number is copied there
  // for callers that look at errno.
  if (rc != 0) {
    error = Format("%s: %s", argv[0].c_str(), std::strerror(rc));
    errno = rc;
    return -1;
  }
  return pid;
}

bool WaitProcess(pid_t pid, std::chrono::milliseconds timeout, int& status) {
  // Blocking wait when there is no deadline; any error other than EINTR (the pid is not our child)
  // counts as ended with status 0, as in TryReap.
  if (timeout == kNoTimeout) {
    for (;;) {
      pid_t done = ::waitpid(pid, &status, 0);
      if (done == pid) return true;
      if (done < 0 && errno != EINTR) {
        status = 0;
        return true;
      }
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (TryReap(pid, status)) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // Sleeps at most kPollStep and never past the deadline: with 30 ms left, it sleeps 20 ms and
    // then 10 ms.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kPollStep, deadline - now));
  }
}

std::string DescribeWaitStatus(int status) {
  if (WIFEXITED(status)) return Format("exit code %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return Format("signal %d", WTERMSIG(status));
  return Format("status %d", status);
}

// Trimmed output wins over the status. With no output, an exited or signalled child is described
// by its code, and one not started or timed out by error.
std::string ProcessResult::Describe() const {
  std::string text = Trim(output);
  if (!text.empty()) return text;
  switch (status) {
    case Status::kExited:
      return Format("exit code %d", code);
    case Status::kSignalled:
      return Format("signal %d", code);
    case Status::kNotStarted:
    case Status::kTimedOut:
      return error;
  }
  return error;
}

ProcessResult RunProcess(const std::vector<std::string>& argv, std::chrono::milliseconds timeout, bool captureOutput) {
  ProcessResult result;
  UniqueFd readEnd;
  UniqueFd writeEnd;
  if (captureOutput) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      result.error = Format("pipe: %s", std::strerror(errno));
      return result;
    }
    readEnd.Reset(fds[0]);
    writeEnd.Reset(fds[1]);
  }
  const pid_t pid = StartProcess(argv, writeEnd.get(), result.error);
  // The parent's copy of the write end is closed at once; while the parent held it, the read end
  // would never reach end of file after the child exits.
  writeEnd.Reset();
  if (pid < 0) return result;

  const bool limited = timeout != kNoTimeout;
  const auto deadline =
      limited ? std::chrono::steady_clock::now() + timeout : std::chrono::steady_clock::time_point::max();
  int status = 0;
  bool open = captureOutput;
  for (;;) {
    const bool ended = TryReap(pid, status);
    // Read what is there; once the child has ended only what is left.
    while (open) {
      pollfd p{readEnd.get(), POLLIN, 0};
      // While the child runs, each poll waits up to kPollStep and one read is taken per round.
      // Once it has ended, polls do not wait, and reading goes on until nothing is ready or end of
      // file.
      const int wait = ended ? 0 : static_cast<int>(kPollStep.count());
      const int ready = ::poll(&p, 1, wait);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      char buffer[4096];
      const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        open = false;
        break;
      }
      // Output past kMaxProcessOutput is still read but dropped (room is 0), so the child is not
      // held up by a full pipe.
      const size_t room = kMaxProcessOutput - std::min(kMaxProcessOutput, result.output.size());
      result.output.append(buffer, std::min(room, static_cast<size_t>(n)));
      if (!ended) break;
    }
    if (ended) {
      FillResult(result, status);
      return result;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      EndChild(pid);
      result.status = ProcessResult::Status::kTimedOut;
      result.error = Format("%s did not end within %lld ms", argv[0].c_str(), static_cast<long long>(timeout.count()));
      return result;
    }
    // With the pipe closed or never made, there is no poll to wait in, so the loop sleeps rather
    // than spin.
    if (!open) std::this_thread::sleep_for(kPollStep);
  }
}

}  // namespace platform
