#include "service/Halvex.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/HomeFolder.h"
#include "platform/InstanceChannel.h"
#include "platform/Process.h"

namespace halvex {

const char* const kServerClsid = "{3C5B8E21-7A4D-4F0B-9E62-1D8C4B7A9F35}";

namespace {

constexpr int WM_SERVICESTARTED = 1045;
constexpr int WM_SERVICESTOPPING = 1046;
constexpr const char* kServiceArgument = "Service";

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// Reaps the child when it has ended; false while it still runs.
bool ReapIfEnded(pid_t pid, int& status) { return platform::WaitProcess(pid, std::chrono::milliseconds(0), status); }

}  // namespace

Options DefaultOptions() {
  Options options;
  options.storePath = platform::SettingsStore::DefaultPath();
  options.socketPath = platform::InstanceSocketPath();
  if (const char* wait = std::getenv("CORVELOPC_HALVEX_WAIT_MS")) {
    char* end = nullptr;
    const long ms = std::strtol(wait, &end, 10);
    if (end != wait && *end == '\0' && ms > 0) {
      options.startedTimeout = options.closeTimeout = options.exitTimeout = std::chrono::milliseconds(ms);
    }
  }
  return options;
}

std::string ReadServerPath(const platform::SettingsStore& store) {
  const std::string key = std::string("HKEY_CLASSES_ROOT\\CLSID\\") + kServerClsid + "\\LocalServer32";
  auto value = store.Read(key, "");
  if (!value || value->kind != platform::SettingsStore::Value::Kind::String) return std::string();
  return value->text;
}

bool TCORVEL_OPC_SERVER::ServiceStart() {
  const std::string path = ReadServerPath(platform::SettingsStore(m_options.storePath));
  int error = 0;
  std::string reason;
  if (path.empty()) {
    error = ENOENT;
    reason = "the main program is not registered (no LocalServer32 path in " + m_options.storePath + ")";
  } else if (path[0] != '/') {
    error = EINVAL;
    reason = "the main program's path \"" + path + "\" is not a full path";
  } else {
    // The path is the program itself, never a command line.
    m_child = platform::StartProcess({path, kServiceArgument}, -1, reason);
    if (m_child < 0) error = errno != 0 ? errno : ENOENT;
  }
  if (error != 0) {
    Log("Halvex: %s", reason.c_str());
    Log("Fail:%d", error);
    return false;
  }
  Log("Halvex: started %s %s (pid %d)", path.c_str(), kServiceArgument, static_cast<int>(m_child));

  // A main window that runs already (not the copy just started, which has
  // no window yet) now runs under the service.
  if (platform::SendInstanceMessage(m_options.socketPath, {WM_SERVICESTARTED, 0, 0}, m_options.startedTimeout))
    Log("Halvex: the running main window runs as the service now");
  return true;
}

bool TCORVEL_OPC_SERVER::ServiceChildEnded(int waitStatus) {
  m_child = -1;
  if (WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0) {
    Log("Halvex: the main program ended (exit code 0); the service runs until it is stopped");
    return true;
  }
  Log("Halvex: the main program ended with %s", platform::DescribeWaitStatus(waitStatus).c_str());
  return false;
}

bool TCORVEL_OPC_SERVER::WaitForChild(std::chrono::milliseconds timeout, bool& cleanExit) {
  int status = 0;
  if (!platform::WaitProcess(m_child, timeout, status)) return false;
  Log("Halvex: the main program ended with %s", platform::DescribeWaitStatus(status).c_str());
  cleanExit = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  m_child = -1;
  return true;
}

bool TCORVEL_OPC_SERVER::ServiceStop() {
  // The main window answers once it has closed and saved its configuration.
  const auto answer =
      platform::SendInstanceMessage(m_options.socketPath, {WM_SERVICESTOPPING, 0, 0}, m_options.closeTimeout);
  // Also a window that the program of ours handed over to (not our child)
  // says whether it saved.
  const bool saved = !answer || *answer != platform::kStopNotSaved;
  if (!answer)
    Log("Halvex: no main window answered the stop request at %s", m_options.socketPath.c_str());
  else if (saved)
    Log("Halvex: the main window has closed");
  else
    Log("Halvex: the main window has closed without saving its configuration (its own lines say why)");
  // No window and no program of ours: nothing is left to stop.
  if (m_child < 0) return saved;

  bool cleanExit = false;
  if (answer && WaitForChild(m_options.exitTimeout, cleanExit)) return saved && cleanExit;
  // Not reached through the socket, or still there: its own close on
  // SIGTERM does the same (no questions, the configuration is saved).
  Log("Halvex: asking the main program (pid %d) to end with SIGTERM", static_cast<int>(m_child));
  ::kill(m_child, SIGTERM);
  if (WaitForChild(m_options.exitTimeout, cleanExit)) return cleanExit;
  Log("Halvex: the main program (pid %d) did not end in time; killing it", static_cast<int>(m_child));
  ::kill(m_child, SIGKILL);
  WaitForChild(platform::kNoTimeout, cleanExit);
  return false;
}

int RunService(const Options& options) {
  // The signals are taken one at a time by the loop below; the main
  // program starts with them unblocked (StartProcess).
  sigset_t signals;
  sigemptyset(&signals);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&signals, sig);
  if (::sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) {
    Log("Halvex: cannot block signals: %s", std::strerror(errno));
    return 1;
  }

  TCORVEL_OPC_SERVER service(options);
  if (!service.ServiceStart()) return 1;

  for (;;) {
    siginfo_t info{};
    const int sig = ::sigwaitinfo(&signals, &info);
    if (sig < 0) {
      if (errno == EINTR) continue;
      Log("Halvex: waiting for signals failed: %s", std::strerror(errno));
      break;
    }
    if (sig == SIGCHLD) {
      int status = 0;
      if (service.ChildPid() > 0 && ReapIfEnded(service.ChildPid(), status) && !service.ServiceChildEnded(status))
        return 1;
      continue;
    }
    if (sig == SIGHUP) continue;
    Log("Halvex: stopping (signal %d)", sig);
    break;
  }
  if (service.ServiceStop()) return 0;
  Log("Halvex: the service stopped as failed");
  return 1;
}

}  // namespace halvex
