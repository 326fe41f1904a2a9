#pragma once

// The channel to the running server of a home folder: a local (Unix domain)
// stream socket that the running server listens on. It carries the window
// messages that other processes send to the server's main window (a second
// start's 1047, the service host's 1045 and 1046).
//
// One request per connection, one text line each way:
//   request  "<message> <wParam> <lParam>\n"  (decimal integers)
//   reply    "<result>\n" once the server has handled the message
// A request the server cannot read is answered "ERR\n".
//
// Plain C++ and POSIX, so that the service host can use it too.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// Longest request or reply line, newline included.
constexpr size_t kInstanceLineMax = 64;

// The socket of the server of a home folder: "CORVELOPC.sock" in that folder,
// or, when that path is too long for a socket address, a name in /tmp made
// from the folder's path and the user id.
std::string InstanceSocketPath(const std::string& homeFolder);
// The same for this process's home folder.
std::string InstanceSocketPath();

struct InstanceMessage {
  int message = 0;
  int64_t wParam = 0;
  int64_t lParam = 0;
};

std::string FormatInstanceRequest(const InstanceMessage& msg);
// Parses one request line (with or without its newline); nothing when it is
// not three decimal integers with a message number in the int range.
std::optional<InstanceMessage> ParseInstanceRequest(const std::string& line);

// The answers to the service host's 1046 (the service stops): the main
// window closed and saved its configuration, or had nothing to close; or it
// closed without being able to save it (its log says why).
constexpr int64_t kStopAnswered = 0;
constexpr int64_t kStopNotSaved = 1;

// Sends a message to the server listening at socketPath and waits for its
// reply. The result when the server replied, nothing when no server listens
// there, the reply was "ERR" or the time-out passed first.
std::optional<int64_t> SendInstanceMessage(const std::string& socketPath, const InstanceMessage& msg,
                                           std::chrono::milliseconds timeout);

}  // namespace platform
