#pragma once

// A helper program run as a child of a test (the device simulator, a node
// OPC UA client): its stdin and stdout are pipes that carry one text line per
// command and answer. Every read has a deadline, so a silent child fails the
// test instead of hanging it; only this child is ever signalled.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace corvel_test {

class LineChild {
 public:
  struct Options {
    std::vector<std::string> argv;  // argv[0] is looked up on PATH
    // "NAME=value" entries that replace the same names of this process's
    // environment.
    std::vector<std::string> env;
    std::string stderrFile;  // where the child's stderr goes; empty: inherited
  };

  enum class Read { kLine, kTimeOut, kEnded };

  LineChild() = default;
  // Stops the child without a quit line.
  ~LineChild();
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;

  // false when the pipes or the process could not be made.
  bool Start(const Options& options);
  bool IsRunning() const { return m_pid > 0; }

  // The whole line and its newline; false when the child takes no input.
  bool WriteLine(const std::string& line);
  // The next line of output (without its newline) before the deadline.
  Read ReadLine(std::string& line, std::chrono::steady_clock::time_point deadline);

  // Sends quitLine (when not empty), closes the input and waits up to grace
  // for the child to end; a child that does not end then is killed.
  void Stop(const std::string& quitLine = "", std::chrono::milliseconds grace = std::chrono::seconds(10));

 private:
  pid_t m_pid = -1;
  int m_toChild = -1;
  int m_fromChild = -1;
  std::string m_pending;
};

}  // namespace corvel_test
