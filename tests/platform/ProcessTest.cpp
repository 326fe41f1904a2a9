// Child processes: arguments reach the program as they are, the child does
// not inherit blocked or ignored signals, and a child that overstays its
// time is ended.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "platform/Process.h"

namespace {

using platform::ProcessResult;

TEST(ProcessTest, ArgumentsArePassedApartNeverThroughAShell) {
  const auto result =
      platform::RunProcess({"printf", "[%s]", "a b", "; echo no", "$(id)", "*", ""}, std::chrono::seconds(20), true);
  ASSERT_TRUE(result.Succeeded()) << result.Describe();
  EXPECT_EQ(result.output, "[a b][; echo no][$(id)][*][]");
}

TEST(ProcessTest, ExitCodesSignalsAndStartFailures) {
  auto exited = platform::RunProcess({"sh", "-c", "exit 3"}, std::chrono::seconds(20), false);
  EXPECT_EQ(exited.status, ProcessResult::Status::kExited);
  EXPECT_EQ(exited.code, 3);
  auto signalled = platform::RunProcess({"sh", "-c", "kill -KILL $$"}, std::chrono::seconds(20), false);
  EXPECT_EQ(signalled.status, ProcessResult::Status::kSignalled);
  EXPECT_EQ(signalled.code, SIGKILL);
  auto missing = platform::RunProcess({"/no/such/program", "x"}, std::chrono::seconds(20), false);
  EXPECT_EQ(missing.status, ProcessResult::Status::kNotStarted);
  EXPECT_NE(missing.error.find("/no/such/program"), std::string::npos) << missing.error;
}

TEST(ProcessTest, TheChildStartsWithDefaultSignals) {
  // The service host blocks SIGTERM for itself; its main program must still
  // end on SIGTERM, and on SIGPIPE which the server ignores.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(::sigprocmask(SIG_BLOCK, &block, &old), 0);
  auto oldPipe = ::signal(SIGPIPE, SIG_IGN);
  const auto term = platform::RunProcess({"sh", "-c", "kill -TERM $$; sleep 5"}, std::chrono::seconds(20), false);
  const auto pipe = platform::RunProcess({"sh", "-c", "kill -PIPE $$; sleep 5"}, std::chrono::seconds(20), false);
  ::signal(SIGPIPE, oldPipe);
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(term.status, ProcessResult::Status::kSignalled);
  EXPECT_EQ(term.code, SIGTERM);
  EXPECT_EQ(pipe.status, ProcessResult::Status::kSignalled);
  EXPECT_EQ(pipe.code, SIGPIPE);
}

TEST(ProcessTest, AChildThatOverstaysIsEnded) {
  const auto start = std::chrono::steady_clock::now();
  const auto result = platform::RunProcess({"sleep", "60"}, std::chrono::milliseconds(200), true);
  EXPECT_EQ(result.status, ProcessResult::Status::kTimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
