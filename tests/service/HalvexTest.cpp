// The service host as a process: it starts the registered main program (a
// test stand-in) with "Service", tells a running main window 1045, and on
// SIGTERM sends 1046, waits for the answer and for the program to end.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "FakeTools.h"
#include "TempHome.h"
#include "opcua/Registration.h"
#include "platform/Process.h"
#include "platform/SettingsStore.h"
#include "service/Halvex.h"

using corvel_test::FakeTools;
using corvel_test::TempHome;
using namespace std::chrono_literals;

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class HalvexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes.Add("systemctl");
    fakes.PutFirstOnPath();
    // The host's waits on the program are far longer than a busy machine
    // takes to answer or to end it; the test that needs them to run out
    // sets its own.
    ::setenv("CORVELOPC_HALVEX_WAIT_MS", "20000", 1);
    ::setenv("TEST_MAIN_MODE", "serve", 1);
    ::unsetenv("TEST_MAIN_CLOSE_MS");
    ::unsetenv("TEST_MAIN_STOP_ANSWER");
  }
  void TearDown() override {
    // A host that is still running is stopped; its main program with it.
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      int status = 0;
      platform::WaitProcess(m_pid, 10s, status);
    }
    for (pid_t pid : {MainPid(), m_windowPid}) {
      if (pid > 0 && ::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
    }
    if (m_windowPid > 0) {
      int status = 0;
      platform::WaitProcess(m_windowPid, 10s, status);
    }
  }

  // Records the program's path as the main program does when it registers.
  void Register(const std::string& path) {
    platform::SettingsStore store(home.File("Registry.ini"));
    ASSERT_TRUE(opcua::RegisterClass(store, halvex::kServerClsid, "VANDREL_CORVEL_OPC_SERVER",
                                     "VANDREL CORVEL OPC SERVER", path));
  }

  void StartHost() {
    const int out = ::open(home.File("halvex.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(out, 0);
    std::string error;
    m_pid = platform::StartProcess({HALVEX_PATH}, out, error);
    ::close(out);
    ASSERT_GT(m_pid, 0) << error;
  }

  // The host's exit code; -1 when it did not end in time or ended on a signal.
  int WaitHost(std::chrono::milliseconds timeout) {
    int status = 0;
    if (!platform::WaitProcess(m_pid, timeout, status)) return -1;
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  bool HostRunning() {
    int status = 0;
    return m_pid > 0 && !platform::WaitProcess(m_pid, 0ms, status);
  }

  std::string MainLog() const { return ReadFile(home.File("main.log")); }
  std::string HostLog() const { return ReadFile(home.File("halvex.log")); }
  bool WaitForMainLog(const std::string& text, std::chrono::milliseconds timeout = 30s) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (MainLog().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // The pid the stand-in recorded last.
  pid_t MainPid() const {
    const std::string log = MainLog();
    const auto at = log.rfind("pid ");
    return at == std::string::npos ? -1 : static_cast<pid_t>(std::atoi(log.c_str() + at + 4));
  }

  TempHome home;
  FakeTools fakes;
  pid_t m_pid = -1;
  pid_t m_windowPid = -1;
};

TEST_F(HalvexTest, StartsTheProgramWithServiceAndStopsItThroughTheWindow) {
  Register(TEST_MAIN_PATH);
  ::setenv("TEST_MAIN_CLOSE_MS", "400", 1);
  StartHost();
  ASSERT_TRUE(WaitForMainLog("listening")) << HostLog();
  EXPECT_NE(MainLog().find(std::string("args ") + TEST_MAIN_PATH + "|Service\n"), std::string::npos) << MainLog();

  ::kill(m_pid, SIGTERM);
  EXPECT_EQ(WaitHost(60s), 0) << HostLog();
  // The host ended only after the window had closed and the program ended.
  const std::string log = MainLog();
  EXPECT_NE(log.find("message 1046\nclosed\nexit\n"), std::string::npos) << log;
  EXPECT_NE(HostLog().find("the main window has closed"), std::string::npos) << HostLog();
  EXPECT_NE(::kill(MainPid(), 0), 0);
  // Nothing here asks the service manager anything.
  EXPECT_TRUE(fakes.Calls().empty());
}

TEST_F(HalvexTest, ARunningWindowGetsServiceStartedAndTheStop) {
  // The server runs already (started by hand); the copy the host starts
  // hands over to it and ends, and the service keeps running.
  std::string error;
  m_windowPid = platform::StartProcess({TEST_MAIN_PATH}, -1, error);
  ASSERT_GT(m_windowPid, 0) << error;
  ASSERT_TRUE(WaitForMainLog("listening"));
  Register(TEST_MAIN_PATH);
  ::setenv("TEST_MAIN_MODE", "handoff", 1);
  StartHost();
  ASSERT_TRUE(WaitForMainLog("message 1045")) << HostLog();
  ASSERT_TRUE(WaitForMainLog("|Service\n")) << MainLog();
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(HostRunning()) << HostLog();

  ::kill(m_pid, SIGTERM);
  EXPECT_EQ(WaitHost(60s), 0) << HostLog();
  EXPECT_NE(MainLog().find("message 1046\nclosed\n"), std::string::npos) << MainLog();
  int status = 0;
  EXPECT_TRUE(platform::WaitProcess(m_windowPid, 5s, status));
  m_windowPid = -1;
}

// A main window that closed without saving its configuration answers the
// stop so (and its program ends with 1): the service's stop fails, with a
// line that says why. Also when the window is not the host's own program
// but a running server that the host's copy handed over to.
TEST_F(HalvexTest, AStopWithoutTheSaveFailsTheService) {
  for (bool handedOver : {false, true}) {
    SCOPED_TRACE(handedOver ? "a running window" : "the program the host started");
    std::filesystem::remove(home.File("main.log"));
    ::setenv("TEST_MAIN_MODE", "serve", 1);
    ::setenv("TEST_MAIN_STOP_ANSWER", "1", 1);
    if (handedOver) {
      std::string error;
      m_windowPid = platform::StartProcess({TEST_MAIN_PATH}, -1, error);
      ASSERT_GT(m_windowPid, 0) << error;
      ASSERT_TRUE(WaitForMainLog("listening"));
      ::setenv("TEST_MAIN_MODE", "handoff", 1);
    }
    Register(TEST_MAIN_PATH);
    StartHost();
    ASSERT_TRUE(WaitForMainLog(handedOver ? "message 1045" : "listening")) << HostLog();
    if (handedOver) {
      ASSERT_TRUE(WaitForMainLog("|Service\n")) << MainLog();
    }

    ::kill(m_pid, SIGTERM);
    EXPECT_EQ(WaitHost(60s), 1) << HostLog();
    EXPECT_NE(MainLog().find("message 1046\nclosed\n"), std::string::npos) << MainLog();
    EXPECT_NE(HostLog().find("the main window has closed without saving its configuration"), std::string::npos)
        << HostLog();
    EXPECT_NE(HostLog().find("the service stopped as failed"), std::string::npos) << HostLog();
    if (handedOver) {
      int status = 0;
      EXPECT_TRUE(platform::WaitProcess(m_windowPid, 5s, status));
      m_windowPid = -1;
    }
  }
}

TEST_F(HalvexTest, AProgramThatCannotStartFailsTheService) {
  const std::string missing = home.File("no such program");
  const struct {
    const char* name;
    std::string path;  // empty: not registered
    const char* fail;
  } cases[] = {
      {"not registered", "", "Fail:2\n"},
      {"missing file", missing, "Fail:2\n"},
      {"relative path", "CORVELOPC", "Fail:22\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(home.File("Registry.ini"));
    if (!c.path.empty()) Register(c.path);
    StartHost();
    EXPECT_EQ(WaitHost(60s), 1);
    EXPECT_NE(HostLog().find(c.fail), std::string::npos) << HostLog();
  }
}

TEST_F(HalvexTest, AMainProgramThatCrashesFailsTheService) {
  Register(TEST_MAIN_PATH);
  ::setenv("TEST_MAIN_MODE", "crash", 1);
  StartHost();
  EXPECT_EQ(WaitHost(60s), 1) << HostLog();
  EXPECT_NE(HostLog().find("the main program ended with signal 6"), std::string::npos) << HostLog();
}

TEST_F(HalvexTest, WithoutAWindowTheProgramIsAskedWithSigterm) {
  Register(TEST_MAIN_PATH);
  ::setenv("TEST_MAIN_MODE", "plain", 1);
  StartHost();
  ASSERT_TRUE(WaitForMainLog("pid "));
  ::kill(m_pid, SIGTERM);
  EXPECT_EQ(WaitHost(60s), 0) << HostLog();
  EXPECT_NE(MainLog().find("sigterm"), std::string::npos);
}

TEST_F(HalvexTest, AProgramThatNeverClosesIsKilledAfterTheWaits) {
  Register(TEST_MAIN_PATH);
  ::setenv("TEST_MAIN_MODE", "stubborn", 1);
  ::setenv("CORVELOPC_HALVEX_WAIT_MS", "300", 1);
  StartHost();
  ASSERT_TRUE(WaitForMainLog("listening"));
  const pid_t main = MainPid();
  ::kill(m_pid, SIGTERM);
  EXPECT_EQ(WaitHost(60s), 1) << HostLog();
  EXPECT_NE(HostLog().find("did not end in time"), std::string::npos) << HostLog();
  EXPECT_NE(::kill(main, 0), 0) << "the main program is still there";
}

TEST_F(HalvexTest, TheProgramPathIsNeverReadByAShell) {
  // A folder whose name a shell would split and run.
  const std::string folder = home.File("odd dir; touch pwned");
  std::filesystem::create_directories(folder);
  const std::string program = folder + "/CORVELOPC $(touch pwned2)";
  std::filesystem::copy_file(TEST_MAIN_PATH, program);
  Register(program);
  StartHost();
  ASSERT_TRUE(WaitForMainLog("listening")) << HostLog();
  EXPECT_NE(MainLog().find("args " + program + "|Service\n"), std::string::npos) << MainLog();
  ::kill(m_pid, SIGTERM);
  EXPECT_EQ(WaitHost(60s), 0) << HostLog();
  EXPECT_FALSE(std::filesystem::exists(home.File("pwned")));
  EXPECT_FALSE(std::filesystem::exists("pwned2"));
}

TEST(HalvexPathTest, ReadsTheDefaultValueOfLocalServer32) {
  TempHome home;
  platform::SettingsStore store(home.File("Registry.ini"));
  EXPECT_EQ(halvex::ReadServerPath(store), "");
  const std::string key = std::string("HKEY_CLASSES_ROOT\\CLSID\\") + halvex::kServerClsid + "\\LocalServer32";
  ASSERT_TRUE(store.WriteDWord(key, "", 5));
  EXPECT_EQ(halvex::ReadServerPath(store), "") << "a number is no path";
  ASSERT_TRUE(store.WriteString(key, "", "/opt/x/CORVELOPC"));
  EXPECT_EQ(halvex::ReadServerPath(store), "/opt/x/CORVELOPC");
}

}  // namespace
