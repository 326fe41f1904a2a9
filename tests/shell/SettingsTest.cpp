// Start-up settings: the command line, the [SYSTEM] switches, the values of
// the settings store, the log folder rule, the instance channel's lines and
// the locks of one server per home folder and per program.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cstddef>
#include <cstring>
#include <filesystem>

#include "base/Globals.h"
#include "base/RegSettings.h"
#include "shell/MqttPanel.h"
#include "shell/SingleInstance.h"
#include "shell/StartupSettings.h"
#include "TempHome.h"
#include "platform/InstanceChannel.h"
#include "platform/SettingsStore.h"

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

// The publisher's values as the store holds them; absent ones are empty
// (their defaults are the publisher's), a queue limit that is no size is
// said and takes 1024.
TEST_F(RegistrySettingsTest, MqttSettingsAreReadAsStoredAndABadLimitIsSaid) {
  std::vector<std::string> lines;
  pubsub::PublisherSettings none = ReadMqttSettings(lines);
  EXPECT_FALSE(none.Enabled());
  EXPECT_EQ(none.queueLimitMB, 1024u);
  EXPECT_TRUE(lines.empty());
  const std::pair<const char*, const char*> texts[] = {
      {"MQTT Broker", "mqtts://broker.plant:8884"}, {"MQTT Publisher Id", "line-3"},
      {"MQTT Topic Prefix", "plant/opcua"},        {"MQTT Client Id", "corvel-line-3"},
      {"MQTT User", "line3"},                      {"MQTT Password File", "/etc/corvelopc/mqtt.pw"},
      {"MQTT CA File", "/etc/corvelopc/ca.pem"},   {"MQTT Certificate File", "/etc/corvelopc/client.pem"},
      {"MQTT Key File", "/etc/corvelopc/client.key"}};
  for (const auto& [name, value] : texts) RegWriteString(gRegKeySystem, name, value);
  RegWriteInt(gRegKeySystem, "MQTT Queue Limit MB", 64);
  pubsub::PublisherSettings s = ReadMqttSettings(lines);
  EXPECT_TRUE(s.Enabled());
  const std::string read[] = {s.broker, s.publisherId,  s.topicPrefix,     s.clientId, s.user,
                              s.passwordFile, s.caFile, s.certificateFile, s.keyFile};
  for (size_t i = 0; i < std::size(texts); ++i) EXPECT_EQ(read[i], texts[i].second) << texts[i].first;
  EXPECT_EQ(s.queueLimitMB, 64u);
  EXPECT_TRUE(lines.empty());
  RegWriteInt(gRegKeySystem, "MQTT Queue Limit MB", 0);
  EXPECT_EQ(ReadMqttSettings(lines).queueLimitMB, 1024u);
  EXPECT_EQ(lines, (std::vector<std::string>{"MQTT Queue Limit MB 0 is not a size; 1024 is used"}));
}

// What the status bar says of the publisher in each of its states.
TEST(MqttPanelTest, TellsTheBrokersStateTheQueueAndTheCounts) {
  using pubsub::SessionState;
  auto status = [](SessionState state, const std::string& reason, int protocol, uint64_t waiting, uint64_t bytes,
                   uint64_t sent, uint64_t dropped, bool disk) {
    pubsub::PublisherStatus s;
    s.state = state;
    s.reason = reason;
    s.protocolVersion = protocol;
    s.waitingChanges = waiting;
    s.queueBytes = bytes;
    s.sentChanges = sent;
    s.droppedChanges = dropped;
    s.diskFailing = disk;
    return s;
  };
  const struct {
    pubsub::PublisherStatus status;
    const char* text;
  } cases[] = {
      {status(SessionState::Connected, "", 5, 0, 4096, 10234, 0, false),
       "MQTT connected (MQTT 5): 0 waiting (4.0 KB), 10234 sent, 0 dropped"},
      {status(SessionState::Connected, "", 4, 12, 1258291, 7, 0, false),
       "MQTT connected (MQTT 3.1.1): 12 waiting (1.2 MB), 7 sent, 0 dropped"},
      {status(SessionState::Connecting, "", 0, 3, 512, 0, 0, false), "MQTT connecting: 3 waiting (512 B), 0 sent, 0 dropped"},
      {status(SessionState::Waiting, "not authorised", 0, 600000, 3221225472ull, 5, 41, false),
       "MQTT not connected (not authorised): 600000 waiting (3.0 GB), 5 sent, 41 dropped"},
      {status(SessionState::Stopped, "MQTT Broker \"http://h\" is not mqtt:// or mqtts://", 0, 2, 0, 0, 0, false),
       "MQTT off (MQTT Broker \"http://h\" is not mqtt:// or mqtts://): 2 waiting (0 B), 0 sent, 0 dropped"},
      {status(SessionState::Connected, "", 5, 1, 0, 1, 0, true),
       "MQTT connected (MQTT 5): 1 waiting (0 B), 1 sent, 0 dropped, queue not written"},
  };
  for (const auto& c : cases) EXPECT_EQ(MqttPanelText(c.status), c.text);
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

// One holder per executable path, named to the others; another path has a
// lock of its own, and a lock its holder gave up can be taken.
TEST(ProgramLockTest, OneHolderPerExecutableWhichTheOthersLearn) {
  TempHome dir;
  const std::string exe = dir.File("CORVELOPC");
  pid_t holder = -1;
  {
    CProgramLock first;
    ASSERT_TRUE(first.TryLock(exe, holder));
    CProgramLock second;
    EXPECT_FALSE(second.TryLock(exe, holder));
    EXPECT_EQ(holder, ::getpid());
    CProgramLock elsewhere;
    EXPECT_TRUE(elsewhere.TryLock(dir.File("copy/CORVELOPC"), holder));
    // A copy that cannot name its program is not stopped by it.
    CProgramLock unnamed;
    EXPECT_TRUE(unnamed.TryLock("", holder));
  }
  CProgramLock later;
  EXPECT_TRUE(later.TryLock(exe, holder));
}

// A copy that finds the name taken by a process it cannot ask yet, one that
// has yet to listen or is ending, tries again: it learns the holder once that
// listens, or takes the lock once it has ended.
TEST(ProgramLockTest, HolderNotYetListeningOrEndingIsTriedAgain) {
  const struct {
    const char* what;
    bool listens;  // else it ends
  } cases[] = {{"listens", true}, {"ends", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempHome dir;
    const std::string exe = dir.File("CORVELOPC");
    const std::string name = CProgramLock::Name(exe);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    int squatter = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(squatter, 0);
    ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&address),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
              0);
    int pauses = 0;
    auto pause = [&] {
      if (pauses++ > 0) return;
      if (c.listens) {
        ::listen(squatter, 1);
      } else {
        ::close(squatter);
        squatter = -1;
      }
    };
    CProgramLock copy;
    pid_t holder = -1;
    EXPECT_EQ(copy.TryLock(exe, holder, pause), !c.listens);
    EXPECT_EQ(holder, c.listens ? ::getpid() : 0);
    EXPECT_GE(pauses, 1);
    if (squatter >= 0) ::close(squatter);
  }
}

// The holder drops the connections of the copies that asked, so copy after
// copy learns it, far beyond the queue's length.
TEST(ProgramLockTest, HolderStaysNamedToCopyAfterCopy) {
  int argc = 1;
  char name[] = "shell_settings_tests";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  TempHome dir;
  const std::string exe = dir.File("CORVELOPC");
  QObject owner;
  CProgramLock holder;
  pid_t named = -1;
  ASSERT_TRUE(holder.TryLock(exe, named));
  holder.Serve(&owner);
  for (int copy = 0; copy < 4 * CProgramLock::kBacklog; ++copy) {
    CProgramLock other;
    ASSERT_FALSE(other.TryLock(exe, named));
    ASSERT_EQ(named, ::getpid()) << "copy " << copy;
    QCoreApplication::processEvents();
  }
}

}  // namespace
