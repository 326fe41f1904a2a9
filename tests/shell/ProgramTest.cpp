// The CORVELOPC executable as a child process in a temporary home folder,
// without a display: it starts headless, opens its ports, hands a second
// start over to itself (a copy from another home folder says why it ends
// instead; a start beside a registration waits for it; a registration beside
// it does its work), ends cleanly on SIGTERM and SIGINT, logs a port it
// cannot open and goes on, reports a service that does not start, and ends a
// start that fails with 1 and a line that says why. These bind the fixed
// ports 9500 and 9300: they run one at a time.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string_view>

#include "base/RegSettings.h"
#include "ServerProcess.h"
#include "base/SharedDefs.h"
#include "TempHome.h"
#include "platform/InstanceChannel.h"
#include "platform/SettingsStore.h"

using namespace corvel_test;
using namespace std::chrono_literals;

namespace {

// A gate of programs held by ServerProcess::HoldOnGate: a fifo that this
// end keeps open until Open, when every copy held on it goes at once.
class StartGate {
 public:
  explicit StartGate(std::string path) : m_path(std::move(path)) {
    ::unlink(m_path.c_str());
    if (::mkfifo(m_path.c_str(), 0600) == 0) m_fd = ::open(m_path.c_str(), O_RDWR | O_CLOEXEC);
  }
  ~StartGate() {
    Open();
    ::unlink(m_path.c_str());
  }
  StartGate(const StartGate&) = delete;
  StartGate& operator=(const StartGate&) = delete;

  const std::string& Path() const { return m_path; }
  bool Ready() const { return m_fd >= 0; }

  // Every process has the gate open (and waits on it).
  bool Holds(const std::vector<pid_t>& pids, std::chrono::milliseconds timeout = 30s) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto holds = [this](pid_t pid) {
      std::error_code ec;
      for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code linkError;
        if (std::filesystem::read_symlink(fd.path(), linkError).string() == m_path) return true;
      }
      return false;
    };
    while (!std::all_of(pids.begin(), pids.end(), holds)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  void Open() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

 private:
  std::string m_path;
  int m_fd = -1;
};

const std::string kSystemKey = "SOFTWARE\\VANDREL\\CorvelOPC\\System";
constexpr const char* kReady = "Corvel OPC Server initializes successfully";

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tagPort = FreePort();
    masterPort = FreePort();
    RegWriteInt(kSystemKey, "Active Tag Port", tagPort);
    RegWriteInt(kSystemKey, "Tulmar&Vexo Port", masterPort);
    RegWriteInt(kSystemKey, "OPC UA Port", FreePort());
    RegWriteInt(kSystemKey, "Web Console Port", 0);
  }

  // The program is ready once its ports are open.
  void StartReady(ServerProcess& server, const std::vector<std::string>& args = {},
                  const std::map<std::string, std::string>& env = {}) {
    ASSERT_TRUE(server.Start(home.Path(), args, env));
    ASSERT_TRUE(server.WaitForOutput(kReady)) << server.State() << "\n" << server.Output();
    ASSERT_TRUE(server.WaitForListening({tagPort, masterPort, 9500, 9300})) << server.State() << "\n"
                                                                            << server.Output();
  }

  void ExpectCleanExit(ServerProcess& server) {
    EXPECT_EQ(server.WaitExit(), 0) << server.Output();
    EXPECT_EQ(server.Output().find("Sanitizer"), std::string::npos) << server.Output();
  }
  // A start that failed: 1, and the line that says why.
  void ExpectFailedStart(ServerProcess& server, const std::string& line) {
    EXPECT_EQ(server.WaitExit(90s), 1) << server.Output();
    EXPECT_NE(server.Output().find(line + "\n"), std::string::npos) << server.Output();
    EXPECT_EQ(server.Output().find(kReady), std::string::npos) << server.Output();
    EXPECT_EQ(server.Output().find("Sanitizer"), std::string::npos) << server.Output();
  }

  TempHome home;
  int tagPort = 0;
  int masterPort = 0;
};

TEST_F(ProgramTest, HeadlessServerOpensItsPortsAndEndsCleanlyOnSigterm) {
  ServerProcess server;
  ASSERT_NO_FATAL_FAILURE(StartReady(server));
  // Log lines reach standard output as "text : yyyy/mm/dd hh:nn:ss".
  const std::string output = server.Output();
  const size_t at = output.find(kReady);
  EXPECT_EQ(output.substr(at + std::strlen(kReady), 3), " : ");
  EXPECT_TRUE(std::filesystem::exists(home.File("CORVELOPC.sock")));
  EXPECT_TRUE(std::filesystem::is_directory(home.File("Log")));
  // The configuration file is made at the first start.
  struct stat created {};
  ASSERT_EQ(::stat(home.File("OPC.mdb").c_str(), &created), 0);

  server.Signal(SIGTERM);
  ExpectCleanExit(server);
  EXPECT_FALSE(std::filesystem::exists(home.File("CORVELOPC.sock")));
  // Saved on the way out: a new file took the old one's place.
  struct stat saved {};
  ASSERT_EQ(::stat(home.File("OPC.mdb").c_str(), &saved), 0);
  EXPECT_NE(saved.st_ino, created.st_ino);
}

TEST_F(ProgramTest, SecondStartHandsOverToTheFirstAndEnds) {
  ServerProcess first;
  ASSERT_NO_FATAL_FAILURE(StartReady(first));
  ServerProcess second;
  ASSERT_TRUE(second.Start(home.Path()));
  EXPECT_EQ(second.WaitExit(30s), 0) << second.Output();
  EXPECT_EQ(second.Output().find(kReady), std::string::npos);
  // Woken, not refused as a copy from elsewhere.
  EXPECT_EQ(second.Output().find("already runs"), std::string::npos) << second.Output();
  EXPECT_TRUE(first.Running());
  EXPECT_TRUE(first.WaitForListening({tagPort, masterPort, 9500, 9300}, 5s));

  first.Signal(SIGINT);
  ExpectCleanExit(first);
}

// A copy of the same program started from another home folder ends with 0
// without starting, and says why on standard error and in its log folder:
// which copy runs, and that a copy beside it needs its own program folder.
// Its registration switch still does its work there.
TEST_F(ProgramTest, SecondCopyOfTheSameProgramFromAnotherHomeFolderSaysWhyAndEnds) {
  ServerProcess first;
  ASSERT_NO_FATAL_FAILURE(StartReady(first));
  TempHome otherHome;
  ServerProcess second;
  ASSERT_TRUE(second.Start(otherHome.Path()));
  EXPECT_EQ(second.WaitExit(30s), 0) << second.Output();
  const std::string line = "Corvel OPC Server already runs from " +
                           std::filesystem::canonical(ProgramPath()).parent_path().string() + " (process " +
                           std::to_string(first.Pid()) +
                           "): this copy ends; a copy beside it needs a program folder of its own";
  EXPECT_NE(second.Output().find("CORVELOPC: " + line), std::string::npos) << second.Output();
  EXPECT_EQ(second.Output().find(kReady), std::string::npos);
  std::string logged;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(otherHome.File("Log"), ec))
    if (entry.path().extension() == ".Log") logged += otherHome.Read("Log/" + entry.path().filename().string());
  EXPECT_EQ(logged.rfind(line + " : ", 0), 0u) << logged;
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
  EXPECT_TRUE(first.Running());

  // Registering runs no server: it is not refused, and takes nothing from
  // the one that runs.
  ServerProcess registration;
  ASSERT_TRUE(registration.Start(otherHome.Path(), {"regserver"}));
  EXPECT_EQ(registration.WaitExit(30s), 0) << registration.Output();
  EXPECT_EQ(registration.Output().find("already runs"), std::string::npos) << registration.Output();
  auto path = platform::SettingsStore(otherHome.File("Registry.ini")).Read(ServerLocalServerKey(), "");
  ASSERT_TRUE(path.has_value()) << registration.Output();
  EXPECT_EQ(path->text, std::filesystem::canonical(ProgramPath()).string());
  EXPECT_TRUE(first.Running());

  first.Signal(SIGINT);
  ExpectCleanExit(first);
}

// Copies from two home folders started at the same instant, round after
// round: every time one of them runs and the other ends with 0 and names it.
TEST_F(ProgramTest, OfTwoCopiesStartedTogetherFromTwoHomeFoldersOneRuns) {
  const std::string folder = std::filesystem::canonical(ProgramPath()).parent_path().string();
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempHome homes[2];
    StartGate gate(home.File("gate"));
    ASSERT_TRUE(gate.Ready());
    ServerProcess copies[2];
    for (int i = 0; i < 2; ++i) {
      // Whichever runs opens the ports of this test.
      homes[i].Write("Registry.ini", home.Read("Registry.ini"));
      copies[i].HoldOnGate(gate.Path());
      ASSERT_TRUE(copies[i].Start(homes[i].Path()));
    }
    ASSERT_TRUE(gate.Holds({copies[0].Pid(), copies[1].Pid()}));
    gate.Open();

    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (copies[0].Running() && copies[1].Running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    const int ended = copies[0].Running() ? 1 : 0;
    ServerProcess& loser = copies[ended];
    ServerProcess& winner = copies[1 - ended];
    ASSERT_FALSE(loser.Running()) << "both copies run";
    EXPECT_EQ(loser.WaitExit(), 0) << loser.Output();
    // The other one goes on to its instance socket, and keeps running.
    const std::string socket = platform::InstanceSocketPath(homes[1 - ended].Path());
    while (winner.Running() && !std::filesystem::exists(socket) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    if (!winner.Running()) {
      ADD_FAILURE() << "both copies ended:\n" << copies[0].Output() << copies[1].Output();
      continue;
    }
    EXPECT_TRUE(std::filesystem::exists(socket)) << winner.Output();
    EXPECT_NE(loser.Output().find("CORVELOPC: Corvel OPC Server already runs from " + folder + " (process " +
                                  std::to_string(winner.Pid()) +
                                  "): this copy ends; a copy beside it needs a program folder of its own"),
              std::string::npos)
        << loser.Output();
  }
}

TEST_F(ProgramTest, PortAlreadyTakenIsLoggedAndTheOthersOpen) {
  // The active-tag port is held by someone else.
  int holder = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  address.sin6_port = htons(static_cast<uint16_t>(tagPort));
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  ServerProcess server;
  ASSERT_TRUE(server.Start(home.Path()));
  EXPECT_TRUE(server.WaitForOutput("TCP Data Port " + std::to_string(tagPort) + " : ")) << server.Output();
  EXPECT_TRUE(server.WaitForListening({masterPort, 9500, 9300})) << server.Output();
  EXPECT_EQ(ListeningPortsOf(server.Pid()).count(tagPort), 0u);
  server.Signal(SIGTERM);
  ExpectCleanExit(server);
  ::close(holder);
}

// regserver and unregserver do their work and end without starting the
// server: with 0, or, when the settings store cannot be written (a folder
// stands where its new text is written), with 1 and a line that says so,
// the registration as it was.
TEST_F(ProgramTest, RegistrationSwitchEndsWithoutStartingTheServer) {
  const struct {
    const char* arg;
    const char* failed;  // the failure's words; null: the store can be written
    bool registered;     // afterwards
  } cases[] = {{"regserver", nullptr, true},    {"UNREGSERVER", nullptr, false},
               {"RegServer", nullptr, true},    {"unregserver", "removed from", true},
               {"unregserver", nullptr, false}, {"regserver", "written to", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.arg) + (c.failed ? ", the store cannot be written" : ""));
    const std::string blocker = home.File("Registry.ini.tmp");
    if (c.failed) ASSERT_TRUE(std::filesystem::create_directory(blocker));
    ServerProcess server;
    ASSERT_TRUE(server.Start(home.Path(), {c.arg}));
    if (c.failed) {
      ExpectFailedStart(server, "CORVELOPC: the registration could not be " + std::string(c.failed) + " " +
                                    home.File("Registry.ini"));
      ASSERT_TRUE(std::filesystem::remove(blocker));
    } else {
      ExpectCleanExit(server);
    }
    EXPECT_EQ(server.Output().find(kReady), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(home.File("OPC.mdb")));
    // The registration names the program for the service host.
    auto path = platform::SettingsStore::Default().Read(ServerLocalServerKey(), "");
    ASSERT_EQ(path.has_value(), c.registered);
    if (c.registered) {
      EXPECT_EQ(path->text, std::filesystem::canonical(ProgramPath()).string());
    }
  }
}

// A registration started while the server of its home folder runs does its
// work beside it and ends with 0 (the settings store locks each change), and
// leaves the server as it was: the server still holds the folder and its
// socket, and a start after it is handed over to the server.
TEST_F(ProgramTest, ARegistrationBesideTheServerOfItsHomeFolderDoesItsWork) {
  ServerProcess server;
  ASSERT_NO_FATAL_FAILURE(StartReady(server));
  auto registered = [] { return platform::SettingsStore::Default().Read(ServerLocalServerKey(), ""); };
  ASSERT_TRUE(registered().has_value()) << "the server registers itself at its start";
  const struct {
    const char* arg;
    bool registered;  // afterwards
  } cases[] = {{"unregserver", false}, {"regserver", true}, {"UnRegServer", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    ServerProcess registration;
    ASSERT_TRUE(registration.Start(home.Path(), {c.arg}));
    ExpectCleanExit(registration);
    EXPECT_EQ(registration.Output().find(kReady), std::string::npos) << registration.Output();
    const auto path = registered();
    ASSERT_EQ(path.has_value(), c.registered) << registration.Output();
    if (c.registered) {
      EXPECT_EQ(path->text, std::filesystem::canonical(ProgramPath()).string());
    }
    EXPECT_TRUE(server.Running());
  }

  ServerProcess second;
  ASSERT_TRUE(second.Start(home.Path()));
  EXPECT_EQ(second.WaitExit(30s), 0) << second.Output();
  EXPECT_EQ(second.Output().find(kReady), std::string::npos) << second.Output();
  EXPECT_TRUE(server.WaitForListening({tagPort, masterPort, 9500, 9300}, 5s));
  server.Signal(SIGTERM);
  ExpectCleanExit(server);
}

// A service manager stand-in on PATH: the unit is installed and enabled for
// the home folder serviceHome; starting it succeeds or fails as the case
// says. Every call is noted in calls.log beside it.
void WriteSystemctl(const TempHome& dir, bool startSucceeds, const std::string& serviceHome) {
  dir.Write("bin/systemctl",
            StringFormat("#!/bin/sh\n"
                         "echo \"$1\" >> '%s'\n"
                         "case \"$1\" in\n"
                         "  show) printf 'LoadState=loaded\\nUnitFileState=enabled\\nActiveState=inactive\\n"
                         "Environment=CORVELOPC_HOME=%s\\n' ;;\n"
                         "  start) %s ;;\n"
                         "esac\n",
                         dir.File("calls.log").c_str(), serviceHome.c_str(),
                         startSucceeds ? "exit 0" : "echo 'Job for CORVEL_OPC_SERVER.service failed.' >&2; exit 1"));
  ::chmod(dir.File("bin/systemctl").c_str(), 0755);
}

// A registration holds the home folder's lock while it runs and answers no
// start: a start beside it runs once it has ended, instead of ending as if a
// server ran there.
TEST_F(ProgramTest, AStartBesideARegistrationRunsOnceTheRegistrationHasEnded) {
  TempHome tools;
  StartGate gate(tools.File("gate"));
  ASSERT_TRUE(gate.Ready());
  // The registration's question to the service manager waits on the gate.
  tools.Write("bin/systemctl", StringFormat("#!/bin/sh\n"
                                            "exec 3< '%s'\n"
                                            "echo \"$1\" >> '%s'\n"
                                            "read -r line <&3\n"
                                            "echo LoadState=not-found\n",
                                            gate.Path().c_str(), tools.File("calls.log").c_str()));
  ::chmod(tools.File("bin/systemctl").c_str(), 0755);
  ServerProcess registration;
  ASSERT_TRUE(
      registration.Start(home.Path(), {"regserver"}, {{"PATH", tools.File("bin") + ":" + std::getenv("PATH")}}));
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (tools.Read("calls.log").empty() && registration.Running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(tools.Read("calls.log"), "show\n") << registration.Output();

  // The start tries the folder's lock while the registration holds it.
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, home.File("CORVELOPC.lock").c_str(), IN_OPEN), 0);
  ServerProcess server;
  ASSERT_TRUE(server.Start(home.Path()));
  pollfd opened{watch, POLLIN, 0};
  EXPECT_EQ(::poll(&opened, 1, 60000), 1);
  ::close(watch);
  gate.Open();
  ExpectCleanExit(registration);

  ASSERT_TRUE(server.WaitForOutput(kReady)) << server.State() << "\n" << server.Output();
  ASSERT_TRUE(server.WaitForListening({tagPort, masterPort, 9500, 9300})) << server.Output();
  // (The tools' folder is this process's home now.)
  auto path = platform::SettingsStore(home.File("Registry.ini")).Read(ServerLocalServerKey(), "");
  ASSERT_TRUE(path.has_value()) << registration.Output();
  EXPECT_EQ(path->text, std::filesystem::canonical(ProgramPath()).string());
  server.Signal(SIGTERM);
  ExpectCleanExit(server);
}

// A start that cannot take its home folder's lock runs no server: it ends
// with 1 and says why, at once when the lock file cannot be opened (a folder
// stands in its place), after 30 s when a process holds the lock and answers
// no start (here the test holds it, as a copy that hangs would). A
// registration whose lock fails with an error ends so too.
TEST_F(ProgramTest, AStartThatCannotTakeItsHomeFoldersLockEndsWith1AndSaysWhy) {
  const std::string lockFile = home.File("CORVELOPC.lock");
  {
    ASSERT_TRUE(std::filesystem::create_directory(lockFile));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"regserver"}, std::vector<std::string>{"unregserver"}}) {
      SCOPED_TRACE(args.empty() ? "a start" : args[0]);
      ServerProcess server;
      ASSERT_TRUE(server.Start(home.Path(), args));
      ExpectFailedStart(server,
                        "CORVELOPC: cannot open " + lockFile + ": " + std::strerror(EISDIR) + "; this copy ends");
    }
    ASSERT_TRUE(std::filesystem::remove(lockFile));
  }
  const int held = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  ServerProcess server;
  ASSERT_TRUE(server.Start(home.Path()));
  ExpectFailedStart(server, "CORVELOPC: the home folder " + home.Path() +
                                " is held by a copy that has answered no start for 30 s; this copy ends");
  ::close(held);
}

// The full path of a program on PATH; empty when there is none.
std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= folders.size();) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    const std::string candidate = folders.substr(start, end - start) + "/" + name;
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::string();
}

// Every other user may pass through the folder and each folder above it.
bool OthersMayPass(const std::string& folder) {
  std::filesystem::path p = std::filesystem::absolute(folder).lexically_normal();
  if (!p.has_filename()) p = p.parent_path();  // a folder's trailing '/'
  for (;; p = p.parent_path()) {
    struct stat status {};
    if (::stat(p.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || (status.st_mode & S_IXOTH) == 0) return false;
    if (!p.has_relative_path()) return true;
  }
}

// What a program run as another user needs, in a folder of its own that
// every user may pass (the build tree, the home folder's temporary folder or
// root's home folder may be closed to others): a copy of the program and of
// the shared objects beside it (its plug-ins) under bin/, a copy of a home
// folder under home/ that the user owns, and copies of the sanitizers'
// suppression files that the options name. Removed with the object.
class OpenLayout {
 public:
  OpenLayout() = default;
  ~OpenLayout() {
    std::error_code ec;
    if (!m_root.empty()) std::filesystem::remove_all(m_root, ec);
  }
  OpenLayout(const OpenLayout&) = delete;
  OpenLayout& operator=(const OpenLayout&) = delete;

  // false, with why, when it cannot be laid out.
  bool Make(const std::string& program, const TempHome& home, uid_t user, std::string& why) {
    namespace fs = std::filesystem;
    std::vector<std::string> bases{fs::temp_directory_path().string(), "/tmp", "/var/tmp", "/dev/shm"};
    for (const std::string& base : bases) {
      if (!OthersMayPass(base)) continue;
      std::string pattern = (fs::path(base) / "corvel-open-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) continue;
      m_root = pattern;
      break;
    }
    if (m_root.empty()) {
      why = "no temporary folder that other users may pass";
      return false;
    }
    std::error_code ec;
    const auto open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec;
    const auto readable =
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
    fs::permissions(m_root, open, ec);
    fs::create_directory(m_root + "/bin", ec);
    fs::permissions(m_root + "/bin", open, ec);
    const fs::path from = fs::canonical(program, ec).parent_path();
    for (const auto& entry : fs::directory_iterator(from, ec)) {
      const std::string name = entry.path().filename().string();
      const bool sharedObject = name.size() > 3 && (name.ends_with(".so") || name.find(".so.") != std::string::npos);
      if (!entry.is_regular_file() || (name != fs::path(program).filename() && !sharedObject)) continue;
      const std::string to = m_root + "/bin/" + name;
      if (!fs::copy_file(entry.path(), to, ec)) {
        why = "cannot copy " + entry.path().string() + ": " + ec.message();
        return false;
      }
      fs::permissions(to, open, ec);
    }
    m_program = m_root + "/bin/" + fs::path(program).filename().string();
    m_home = m_root + "/home/";
    fs::copy(home.Path(), m_home, fs::copy_options::recursive, ec);
    if (ec) {
      why = "cannot copy the home folder: " + ec.message();
      return false;
    }
    for (const auto& entry : fs::recursive_directory_iterator(m_home))
      if (::lchown(entry.path().c_str(), user, user) != 0) {
        why = "cannot give " + entry.path().string() + " to the user: " + std::strerror(errno);
        return false;
      }
    if (::chown(m_home.c_str(), user, user) != 0) {
      why = "cannot give the home folder to the user: " + std::string(std::strerror(errno));
      return false;
    }
    // Suppression files the user can read.
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
      const char* options = std::getenv(name);
      if (options == nullptr) continue;
      std::string rewritten;
      std::string_view rest(options);
      while (!rest.empty()) {
        const size_t colon = rest.find(':');
        std::string option(rest.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (option.rfind("suppressions=", 0) == 0) {
          const std::string to = m_root + "/" + name + ".supp";
          if (!fs::copy_file(option.substr(13), to, ec)) {
            why = "cannot copy " + option.substr(13) + ": " + ec.message();
            return false;
          }
          fs::permissions(to, readable, ec);
          option = "suppressions=" + to;
        }
        rewritten += (rewritten.empty() ? "" : ":") + option;
      }
      m_options[name] = rewritten;
    }
    return true;
  }

  const std::string& Program() const { return m_program; }
  // With a trailing '/'.
  const std::string& Home() const { return m_home; }
  // The sanitizers' options of this process, naming the copies.
  const std::map<std::string, std::string>& SanitizerOptions() const { return m_options; }

 private:
  std::string m_root;
  std::string m_program;
  std::string m_home;
  std::map<std::string, std::string> m_options;
};

// An exception that ends the start ends the program with 1 and its line on
// standard error, so that a service host fails the service instead of
// keeping it without a server. The start throws when it cannot make a thread
// (a service's task limit, a user's process limit): here the program runs as
// a user of its own that may have no task besides the program's first
// thread, or a few more, so that the start fails at a later thread: the
// teardown then may make no thread to wait with (3), or the new-device
// worker has made only some of its threads, and its stop waits only for
// those (6, 12). The program and its home folder are copied where that user
// may reach them, wherever the build tree lies.
TEST_F(ProgramTest, AnExceptionThatEndsTheStartEndsTheProgramWith1AndItsLine) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the program as a user of its own";
  const std::string prlimit = FindOnPath("prlimit"), setpriv = FindOnPath("setpriv");
  if (prlimit.empty() || setpriv.empty()) GTEST_SKIP() << "needs prlimit and setpriv (util-linux)";
  // A user no other process runs as: the limit counts that user's tasks.
  const uid_t user = 0x40000000u + std::random_device()() % 0x3fff0000u;
  OpenLayout layout;
  std::string why;
  ASSERT_TRUE(layout.Make(ProgramPath(), home, user, why)) << why;

  const std::string id = std::to_string(user);
  for (const int tasks : {1, 3, 6, 12}) {
    SCOPED_TRACE("tasks " + std::to_string(tasks));
    ServerProcess server;
    server.UseProgram(layout.Program());
    server.RunThrough(
        {prlimit, "--nproc=" + std::to_string(tasks), setpriv, "--reuid=" + id, "--regid=" + id, "--clear-groups"});
    // The leak check at the end needs a thread of its own, which the limit denies.
    std::map<std::string, std::string> env = layout.SanitizerOptions();
    env["ASAN_OPTIONS"] += ":detect_leaks=0";
    ASSERT_TRUE(server.Start(layout.Home(), {}, env));
    ExpectFailedStart(server, "CORVELOPC: " + std::string(std::strerror(EAGAIN)));
  }
}

TEST_F(ProgramTest, ServiceThatFailsToStartIsReportedAndTheServerStaysInNormalMode) {
  TempHome tools;
  WriteSystemctl(tools, false, home.Path());
  ServerProcess server;
  ASSERT_NO_FATAL_FAILURE(StartReady(server, {}, {{"PATH", tools.File("bin") + ":" + std::getenv("PATH")}}));
  EXPECT_NE(server.Output().find("Service CORVEL_OPC_SERVER could not be started: Job for CORVEL_OPC_SERVER"),
            std::string::npos)
      << server.Output();
  // Not in service mode: the service host's stop changes nothing.
  EXPECT_EQ(platform::SendInstanceMessage(platform::InstanceSocketPath(home.Path()), {1046, 0, 0}, 30s), 0);
  EXPECT_TRUE(server.Running());
  server.Signal(SIGTERM);
  ExpectCleanExit(server);
}

TEST_F(ProgramTest, StartedServiceRunsInServiceModeAndItsStopEndsTheServer) {
  TempHome tools;
  WriteSystemctl(tools, true, home.Path());
  ServerProcess server;
  ASSERT_NO_FATAL_FAILURE(StartReady(server, {}, {{"PATH", tools.File("bin") + ":" + std::getenv("PATH")}}));
  struct stat created {};
  ASSERT_EQ(::stat(home.File("OPC.mdb").c_str(), &created), 0);
  // The stop is answered only once the close and the save are done.
  EXPECT_EQ(platform::SendInstanceMessage(platform::InstanceSocketPath(home.Path()), {1046, 0, 0}, 60s), 0);
  struct stat saved {};
  ASSERT_EQ(::stat(home.File("OPC.mdb").c_str(), &saved), 0);
  EXPECT_NE(saved.st_ino, created.st_ino);
  ExpectCleanExit(server);
}

// A copy with its own home folder beside the installed service of another
// one runs as a plain program: it does not start that service, and a stop
// meant for the service changes nothing here.
TEST_F(ProgramTest, AServiceOfAnotherHomeFolderIsLeftAloneAndTheCopyRunsPlain) {
  TempHome tools;
  WriteSystemctl(tools, true, "/var/lib/corvelopc/");
  ServerProcess server;
  ASSERT_NO_FATAL_FAILURE(StartReady(server, {}, {{"PATH", tools.File("bin") + ":" + std::getenv("PATH")}}));
  EXPECT_EQ(tools.Read("calls.log"), "show\n");
  EXPECT_EQ(platform::SendInstanceMessage(platform::InstanceSocketPath(home.Path()), {1046, 0, 0}, 30s), 0);
  EXPECT_TRUE(server.Running());
  server.Signal(SIGTERM);
  ExpectCleanExit(server);
}

}  // namespace
