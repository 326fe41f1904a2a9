// Start-up settings: the command line, the [SYSTEM] switches, the values of
// the settings store, the log folder rule, the instance channel's lines and
// the process count.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>

#include "base/Globals.h"
#include "base/RegSettings.h"
#include "shell/SingleInstance.h"
#include "shell/StartupSettings.h"
#include "TempHome.h"
#include "platform/InstanceChannel.h"
#include "platform/SettingsStore.h"

extern char** environ;

using corvel_test::TempHome;

namespace {

TEST(CommandLineTest, OnlyOneKnownArgumentCounts) {
  const struct {
    std::vector<std::string> args;
    CommandSwitch expected;
  } cases[] = {
      {{}, CommandSwitch::kNone},
      {{"Service"}, CommandSwitch::kService},
      {{"service"}, CommandSwitch::kNone},  // exact case only
      {{"SERVICE"}, CommandSwitch::kNone},
      {{"regserver"}, CommandSwitch::kRegServer},
      {{"RegServer"}, CommandSwitch::kRegServer},
      {{"UNREGSERVER"}, CommandSwitch::kUnregServer},
      {{"regserver", "Service"}, CommandSwitch::kNone},
      {{"Service", "x"}, CommandSwitch::kNone},
      {{"-regserver"}, CommandSwitch::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(ParseCommandLine(c.args), c.expected);
  }
}

TEST(IniSwitchTest, SwitchRules) {
  const struct {
    const char* text;
    int test, debug, timeout;
  } cases[] = {
      {"", 0, 0, 3000},        {"0", 0, 0, 3000},       {"1", 1, 1, 3000},     {"yes", 1, 1, 3000},
      {"7", 1, 7, 3000},       {"-2", 1, -2, 3000},     {"0x10", 1, 16, 3000}, {"2999", 1, 2999, 3000},
      {"3000", 1, 3000, 3000}, {"5000", 1, 5000, 5000}, {"00", 1, 0, 3000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseTestSwitch(c.text), c.test);
    EXPECT_EQ(ParseDebugSwitch(c.text), c.debug);
    EXPECT_EQ(ParseTimeout9500(c.text), c.timeout);
  }
}

class GlobalsGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    gTestMode = 0;
    gDebugView = gDebugJoltaPardo = gDebugMirra = gDebugPardoSlot = 0;
    gTimeout9500 = 3000;
    gExeFolder = home.Path();
    gRegKeySystem = "SOFTWARE\\VANDREL\\CorvelOPC\\System";
  }
  void TearDown() override {
    gExeFolder.clear();
    gLogPath.clear();
  }
  TempHome home;
};

using IniSwitchFileTest = GlobalsGuard;

TEST_F(IniSwitchFileTest, ReadsTheSystemSectionWithoutRegardToCase) {
  home.Write("CORVELOPC.ini",
             "[system]\n"
             "test=on\n"
             "DEBUG_view=abc\n"
             "Debug_JOLTA_PARDO=3\n"
             "Debug_MIRRA=0\n"
             "Timeout_9500=2999\n"
             "[MODULE]\n"
             "Debug_PARDOSLOT=9\n");
  ReadIniSwitches(home.File("CORVELOPC.ini"));
  EXPECT_EQ(gTestMode.load(), 1);
  EXPECT_EQ(gDebugView.load(), 1);
  EXPECT_EQ(gDebugJoltaPardo.load(), 3);
  EXPECT_EQ(gDebugMirra.load(), 0);
  EXPECT_EQ(gDebugPardoSlot.load(), 0);  // only [SYSTEM] counts
  EXPECT_EQ(gTimeout9500.load(), 3000);
}

TEST_F(IniSwitchFileTest, MissingFileLeavesTheSwitches) {
  gDebugView = 5;
  gTimeout9500 = 7000;
  ReadIniSwitches(home.File("CORVELOPC.ini"));
  EXPECT_EQ(gDebugView.load(), 5);
  EXPECT_EQ(gTimeout9500.load(), 7000);
}

using RegistrySettingsTest = GlobalsGuard;

TEST_F(RegistrySettingsTest, DefaultsAreNotWrittenBack) {
  gSocketTimeout = 1;
  EXPECT_EQ(ReadRegistrySettings(), 1);
  EXPECT_EQ(gHeartbeatTolerance.load(), 60);
  EXPECT_EQ(gSocketTimeout.load(), 30000);
  EXPECT_EQ(gModbusTimeout.load(), 30000);
  EXPECT_EQ(gActiveTagPort.load(), 9900);
  EXPECT_EQ(gMasterPort.load(), 502);
  EXPECT_EQ(gLogPath, "");
  EXPECT_FALSE(platform::SettingsStore::Default().KeyExists("HKEY_LOCAL_MACHINE\\" + gRegKeySystem));
}

TEST_F(RegistrySettingsTest, StoredValuesAndTheLargerTimeout) {
  RegWriteInt(gRegKeySystem, "Socket Timeout", 30000);
  RegWriteInt(gRegKeySystem, "Modbus Timeout", 45000);
  RegWriteInt(gRegKeySystem, "Active Tag Port", 9911);
  RegWriteInt(gRegKeySystem, "Tulmar&Vexo Port", 1502);
  RegWriteInt(gRegKeySystem, "Sort Type", 4);
  RegWriteInt(gRegKeySystem, "Auto Save", 1);
  RegWriteString(gRegKeySystem, "Log Path", "/var/log/x/");
  EXPECT_EQ(ReadRegistrySettings(), 4);
  EXPECT_EQ(gSocketTimeout.load(), 45000);
  EXPECT_EQ(gModbusTimeout.load(), 45000);
  EXPECT_EQ(gActiveTagPort.load(), 9911);
  EXPECT_EQ(gMasterPort.load(), 1502);
  EXPECT_EQ(gAutoSave.load(), 1);
  EXPECT_EQ(gLogPath, "/var/log/x/");
  gAutoSave = 0;
}

using LogFolderTest = GlobalsGuard;

TEST_F(LogFolderTest, EmptyPathBecomesTheHomeLogFolderAndIsWrittenBack) {
  gLogPath.clear();
  PrepareLogFolder();
  EXPECT_EQ(gLogPath, home.Path() + "Log/");
  EXPECT_TRUE(std::filesystem::is_directory(gLogPath));
  EXPECT_EQ(RegReadString(gRegKeySystem, "Log Path", ""), gLogPath);
}

TEST_F(LogFolderTest, FolderThatCannotBeMadeFallsBackToTheHomeLogFolder) {
  home.Write("plain-file", "x");
  RegWriteString(gRegKeySystem, "Log Path", home.File("plain-file/logs/"));
  gLogPath = home.File("plain-file/logs/");
  PrepareLogFolder();
  EXPECT_EQ(gLogPath, home.Path() + "Log/");
  EXPECT_TRUE(std::filesystem::is_directory(gLogPath));
  EXPECT_EQ(RegReadString(gRegKeySystem, "Log Path", ""), gLogPath);
}

TEST_F(LogFolderTest, ExistingFolderIsKeptAndGetsItsSlash) {
  std::filesystem::create_directories(home.File("mine"));
  gLogPath = home.File("mine");
  EnsureLogFolder();
  EXPECT_EQ(gLogPath, home.File("mine/"));
  EXPECT_EQ(RegReadString(gRegKeySystem, "Log Path", "unset"), "unset");
}

TEST(InstanceChannelTest, RequestLines) {
  const struct {
    const char* line;
    bool valid;
    int message;
    int64_t wParam, lParam;
  } cases[] = {
      {"1047 0 515\n", true, 1047, 0, 515},
      {"1046 0 0", true, 1046, 0, 0},
      {"-5 -1 9223372036854775807\n", true, -5, -1, INT64_MAX},
      {"1047 0\n", false, 0, 0, 0},
      {"1047  0 515\n", false, 0, 0, 0},
      {"1047 0 515 9\n", false, 0, 0, 0},
      {"x 0 0\n", false, 0, 0, 0},
      {"4294967296 0 0\n", false, 0, 0, 0},
      {"1 2 99999999999999999999\n", false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto msg = platform::ParseInstanceRequest(c.line);
    ASSERT_EQ(msg.has_value(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(msg->message, c.message);
    EXPECT_EQ(msg->wParam, c.wParam);
    EXPECT_EQ(msg->lParam, c.lParam);
    EXPECT_EQ(platform::ParseInstanceRequest(platform::FormatInstanceRequest(*msg))->lParam, c.lParam);
  }
}

TEST(InstanceChannelTest, SocketPathLivesInTheHomeFolderWhenItFits) {
  EXPECT_EQ(platform::InstanceSocketPath("/srv/corvel"), "/srv/corvel/CORVELOPC.sock");
  const std::string deep = "/srv/" + std::string(120, 'd') + "/";
  const std::string path = platform::InstanceSocketPath(deep);
  EXPECT_EQ(path.rfind("/tmp/CORVELOPC-", 0), 0u);
  EXPECT_LT(path.size(), 108u);
  EXPECT_EQ(path, platform::InstanceSocketPath(deep));
  EXPECT_NE(path, platform::InstanceSocketPath("/srv/" + std::string(120, 'e') + "/"));
}

TEST(InstanceChannelTest, NoServerMeansNoAnswer) {
  TempHome home;
  EXPECT_FALSE(platform::SendInstanceMessage(platform::InstanceSocketPath(home.Path()), {1047, 0, 515},
                                             std::chrono::seconds(2)));
}

TEST(InstanceLockTest, OneHolderPerHomeFolder) {
  TempHome home;
  TempHome other;
  CInstanceLock first;
  CInstanceLock second;
  CInstanceLock elsewhere;
  EXPECT_TRUE(first.TryLock(home.Path()));
  EXPECT_FALSE(second.TryLock(home.Path()));
  EXPECT_TRUE(elsewhere.TryLock(other.Path()));
}

// Two copies of one executable path count, and one of them is named; a copy
// at another path does not.
TEST(ProcessCountTest, CountsProcessesOfTheSameExecutablePath) {
  TempHome dir;
  const std::string exe = dir.File("sleeper");
  const std::string otherExe = dir.File("other-sleeper");
  std::filesystem::copy_file("/bin/sleep", exe);
  std::filesystem::copy_file("/bin/sleep", otherExe);
  std::vector<pid_t> children;
  auto start = [&](const std::string& path) {
    char arg0[] = "sleeper";
    char arg1[] = "60";
    char* argv[] = {arg0, arg1, nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
    children.push_back(pid);
  };
  auto waitForExe = [](pid_t pid, const std::string& path) {
    for (int i = 0; i < 2000; ++i) {
      std::error_code ec;
      if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string() == path) return true;
      ::usleep(1000);
    }
    return false;
  };

  EXPECT_FALSE(CountRunningInstances(""));
  start(exe);
  ASSERT_TRUE(waitForExe(children.back(), exe));
  EXPECT_FALSE(CountRunningInstances(exe));
  start(otherExe);
  ASSERT_TRUE(waitForExe(children.back(), otherExe));
  EXPECT_FALSE(CountRunningInstances(exe));
  start(exe);
  ASSERT_TRUE(waitForExe(children.back(), exe));
  pid_t running = 0;
  EXPECT_TRUE(CountRunningInstances(exe, &running));
  // One of them, to name in the report of a copy that ends.
  EXPECT_TRUE(running == children[0] || running == children[2]) << running;

  for (pid_t pid : children) {
    if (pid <= 0) continue;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

}  // namespace
