// CORVELOPC: one server per home folder, and one per program folder; a
// second start in the same home folder wakes the running one and ends, one
// of the same program from another home folder says why and ends (of two
// started at the same instant, one runs; a start beside a registration runs
// once the registration has ended; a registration beside the running server
// does its work).

#include <signal.h>

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "shell/FrmMain.h"
#include "shell/SecurityCommands.h"
#include "shell/SignalPipe.h"
#include "shell/SingleInstance.h"
#include "shell/StartupSettings.h"
#include "shell/WindowMessages.h"
#include "platform/HomeFolder.h"
#include "platform/InstanceChannel.h"

namespace {

bool HasDisplay() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

enum class HomeLock {
  kTaken,
  kHandedOver,  // the copy that holds it has been woken: this start ends
  kFailed,      // neither: this start fails
};

// Takes the home folder's lock, or hands the start over once the copy that
// holds it has been woken. That copy may still be on its way to its socket,
// or be a registration that runs no server and is about to end: while no
// copy answers, the lock is tried again, for 30 s. A lock file that cannot
// be opened or locked is not waited for. kFailed: error says why.
HomeLock TakeHomeLock(CInstanceLock& lock, const std::string& home, const std::string& socketPath, std::string& error) {
  const platform::InstanceMessage wake{WM_TRAYICON, 0, kTrayLeftDoubleClick};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!lock.TryLock(home, &error)) {
    if (!error.empty()) return HomeLock::kFailed;
    if (platform::SendInstanceMessage(socketPath, wake, std::chrono::seconds(5))) return HomeLock::kHandedOver;
    if (std::chrono::steady_clock::now() >= deadline) {
      error = "the home folder " + home + " is held by a copy that has answered no start for 30 s";
      return HomeLock::kFailed;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return HomeLock::kTaken;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // OPC UA access administration runs beside a running server.
  if (int code = RunSecurityCommand(args, std::cin, std::cout, std::cerr); code >= 0) return code;
  // A reader of standard output that went away must not end the server.
  ::signal(SIGPIPE, SIG_IGN);
  // Without a display (a service, a remote shell) Qt draws off screen.
  const bool display = HasDisplay();
  if (!display) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);

  const std::string home = platform::HomeFolder();
  const std::string socketPath = platform::InstanceSocketPath(home);
  const CommandSwitch command = ParseCommandLine(args);
  const bool registration = command == CommandSwitch::kRegServer || command == CommandSwitch::kUnregServer;
  CInstanceLock lock;
  std::string lockError;
  // The registration switches run no server and write only the settings
  // store, which locks each change of its own: a registration takes the home
  // folder while it is free (a start beside it then waits for it), and
  // beside a copy that holds it (the server of this home folder) does its
  // work without it, neither waking that copy nor taking its socket.
  bool holdsHome = true;
  if (registration) {
    if (!lock.TryLock(home, &lockError)) {
      if (!lockError.empty()) {
        std::fprintf(stderr, "CORVELOPC: %s; this copy ends\n", lockError.c_str());
        return 1;
      }
      holdsHome = false;
    }
  } else {
    switch (TakeHomeLock(lock, home, socketPath, lockError)) {
      case HomeLock::kTaken:
        break;
      case HomeLock::kHandedOver:
        return 0;
      case HomeLock::kFailed:
        std::fprintf(stderr, "CORVELOPC: %s; this copy ends\n", lockError.c_str());
        return 1;
    }
  }
  // Another copy of this executable runs, from another home folder. The
  // registration switches neither take the program's lock nor are refused
  // by it.
  const std::string program = platform::ProgramPath();
  CProgramLock programLock;
  if (pid_t running = 0; !registration && !programLock.TryLock(program, running)) {
    ReportRunningCopy(running, program);
    return 0;
  }

  QApplication app(argc, argv);
  QApplication::setApplicationName("CORVELOPC");
  QApplication::setQuitOnLastWindowClosed(false);
  const QString platformName = QGuiApplication::platformName();
  const bool headless = !display || platformName == "offscreen" || platformName == "minimal";

  // 0, or 1 when the start failed or the program ends without the
  // configuration it was to save.
  int exitCode = 0;
  try {
    CInstanceServer instance;
    programLock.Serve(&instance);
    std::string error;
    if (holdsHome && !instance.Listen(socketPath, error))
      std::fprintf(stderr, "CORVELOPC: cannot listen at %s: %s\n", socketPath.c_str(), error.c_str());
    TfrmMain frmMain(args, headless);
    instance.SetHandler([&frmMain](const platform::InstanceMessage& msg, TfrmMain::Reply reply) {
      frmMain.HandleInstanceMessage(msg, std::move(reply));
    });
    CSignalPipe signalPipe([&frmMain](int) { frmMain.RequestStop(); });
    if (!frmMain.FormCreate()) return frmMain.ExitCode();  // a registration switch
    if (headless)
      frmMain.show();
    else
      frmMain.showMaximized();
    QApplication::exec();
    exitCode = frmMain.ExitCode();
  } catch (const std::exception& e) {
    // Not an end the program chose: 1, so that a service host fails the
    // service instead of keeping it without a server.
    exitCode = 1;
    std::fprintf(stderr, "CORVELOPC: %s\n", e.what());
    if (!headless) QMessageBox::critical(nullptr, "CORVELOPC", QString::fromLocal8Bit(e.what()));
  }
  return exitCode;
}
