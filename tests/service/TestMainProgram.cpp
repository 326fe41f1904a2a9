// A stand-in for the main program that the service host starts. It records
// its arguments and what reaches it in "<home>/main.log" and behaves as the
// environment variable TEST_MAIN_MODE says:
//   serve     listens on the home folder's instance socket, answers every
//             message; 1046 closes it (after TEST_MAIN_CLOSE_MS) and it ends.
//             TEST_MAIN_STOP_ANSWER (0 when unset) is the answer to 1046 and
//             its exit code then, as the main program's is 1 when it could
//             not save its configuration
//   handoff   ends at once with 0, as a copy that found the server running
//   crash     aborts at once
//   stubborn  listens, never answers 1046 and ignores SIGTERM
//   plain     no socket; ends with 0 on SIGTERM

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "platform/HomeFolder.h"
#include "platform/InstanceChannel.h"

namespace {

std::string gLogPath;

void Record(const std::string& line) { std::ofstream(gLogPath, std::ios::app) << line << std::endl; }

volatile sig_atomic_t gTerm = 0;
void OnTerm(int) { gTerm = 1; }

int Listen(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
    std::perror("test main: listen");
    std::exit(3);
  }
  return fd;
}

std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (line.size() < platform::kInstanceLineMax && ::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

void Answer(int client, int result = 0) {
  const std::string line = std::to_string(result) + "\n";
  if (::write(client, line.data(), line.size()) != static_cast<ssize_t>(line.size())) Record("answer not sent");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string home = platform::HomeFolder();
  gLogPath = home + "main.log";
  std::string args;
  for (int i = 0; i < argc; ++i) args += (i ? "|" : "") + std::string(argv[i]);
  Record("args " + args);
  const char* modeText = std::getenv("TEST_MAIN_MODE");
  const std::string mode = modeText ? modeText : "serve";
  // The signal dispositions are in place before the pid line, which tells
  // the tests that they may signal.
  if (mode == "plain") ::signal(SIGTERM, OnTerm);
  if (mode == "stubborn") ::signal(SIGTERM, SIG_IGN);
  Record("pid " + std::to_string(::getpid()));

  if (mode == "handoff") return 0;
  if (mode == "crash") std::abort();
  if (mode == "plain") {
    while (!gTerm) ::pause();
    Record("sigterm");
    return 0;
  }
  const char* delayText = std::getenv("TEST_MAIN_CLOSE_MS");
  const int closeMs = delayText ? std::atoi(delayText) : 0;
  const std::string socketPath = platform::InstanceSocketPath(home);
  const int server = Listen(socketPath);
  Record("listening");
  for (;;) {
    const int client = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    auto msg = platform::ParseInstanceRequest(ReadLine(client));
    if (!msg) {
      ::close(client);
      continue;
    }
    Record("message " + std::to_string(msg->message));
    if (msg->message == 1046) {
      if (mode == "stubborn") {
        for (;;) ::pause();  // holds the connection without an answer
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(closeMs));
      Record("closed");
      const char* answerText = std::getenv("TEST_MAIN_STOP_ANSWER");
      const int answer = answerText ? std::atoi(answerText) : 0;
      Answer(client, answer);
      ::close(client);
      ::close(server);
      ::unlink(socketPath.c_str());
      Record("exit");
      return answer;
    }
    Answer(client);
    ::close(client);
  }
}
