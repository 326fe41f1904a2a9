// The CORVELOPC executable stopped with SIGTERM, as a service manager stops
// it. A stop that cannot write OPC.mdb (its home folder on a full file
// system) says so and why, on standard error and in the log file, leaves the
// old file as it was and ends with exit code 1. A stop after a flood of
// refused logons and a flood of CreateSession requests writes what it
// counted instead of logging it one by one, to the output and the log file.
// Binds the fixed ports 9500 and 9300.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ServerProcess.h"
#include "TempHome.h"
#include "UaClient.h"
#include "opcua/Limits.h"
#include "opcua/StatusCodes.h"
#include "platform/SettingsStore.h"

using namespace corvel_test;
using namespace std::chrono_literals;

namespace {

const std::string kSystemKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\VANDREL\\CorvelOPC\\System";
constexpr const char* kReady = "Corvel OPC Server initializes successfully";

// A small tmpfs over a folder, in a mount namespace of this test's own: the
// programs it starts see it, the rest of the machine does not, and it goes
// with the test's process at the latest.
class SmallFileSystem {
 public:
  SmallFileSystem() = default;
  ~SmallFileSystem() {
    if (!m_folder.empty()) ::umount2(m_folder.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  // false with the reason when this machine does not allow it.
  bool Mount(const std::string& folder, size_t bytes, std::string& why) {
    if (::unshare(CLONE_NEWNS) != 0) {
      why = std::string("no mount namespace of its own (unshare: ") + std::strerror(errno) + ")";
      return false;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why = std::string("mounts cannot be made private: ") + std::strerror(errno);
      return false;
    }
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      why = std::string("no tmpfs can be mounted: ") + std::strerror(errno);
      return false;
    }
    m_folder = folder;
    return true;
  }

  // Writes a file until no byte more fits; true when it got there.
  static bool FillUp(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::vector<char> block(64 * 1024, 'x');
    ssize_t n = 0;
    while ((n = ::write(fd, block.data(), block.size())) > 0) {
    }
    const bool full = n < 0 && errno == ENOSPC;
    ::close(fd);
    return full;
  }

 private:
  std::string m_folder;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The text of every log file in a folder.
std::string LogFilesIn(const std::string& folder) {
  std::string text;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
    if (entry.path().extension() == ".Log") text += ReadAll(entry.path().string());
  return text;
}

class StopProgramTest : public ::testing::Test {
 protected:
  // The program's settings in home: free ports, and the log view saved
  // into logFolder at the stop ("Save Log").
  void WriteSettings(const std::string& logFolder) {
    platform::SettingsStore store(home.File("Registry.ini"));
    tagPort = FreePort();
    masterPort = FreePort();
    opcPort = FreePort();
    ASSERT_TRUE(store.WriteDWord(kSystemKey, "Active Tag Port", static_cast<uint32_t>(tagPort)));
    ASSERT_TRUE(store.WriteDWord(kSystemKey, "Tulmar&Vexo Port", static_cast<uint32_t>(masterPort)));
    ASSERT_TRUE(store.WriteDWord(kSystemKey, "OPC UA Port", static_cast<uint32_t>(opcPort)));
    ASSERT_TRUE(store.WriteDWord(kSystemKey, "Web Console Port", 0));
    ASSERT_TRUE(store.WriteDWord(kSystemKey, "Save Log", 1));
    ASSERT_TRUE(store.WriteString(kSystemKey, "Log Path", logFolder));
  }

  void StartReady() {
    ASSERT_TRUE(server.Start(home.Path()));
    ASSERT_TRUE(server.WaitForOutput(kReady)) << server.State() << "\n" << server.Output();
    ASSERT_TRUE(server.WaitForListening({tagPort, masterPort, 9500, 9300, opcPort})) << server.State() << "\n"
                                                                                     << server.Output();
  }

  TempHome logs;
  TempHome home;
  int tagPort = 0;
  int masterPort = 0;
  int opcPort = 0;
  ServerProcess server;
};

TEST_F(StopProgramTest, AStopThatCannotSaveSaysWhyKeepsTheOldFileAndEndsWithOne) {
  SmallFileSystem disk;
  std::string why;
  if (!disk.Mount(home.Path(), 4 << 20, why)) GTEST_SKIP() << why;
  ASSERT_NO_FATAL_FAILURE(WriteSettings(logs.Path()));
  ASSERT_NO_FATAL_FAILURE(StartReady());
  const std::string path = home.File("OPC.mdb");
  const std::string before = ReadAll(path);
  ASSERT_FALSE(before.empty());
  ASSERT_TRUE(SmallFileSystem::FillUp(home.File("filler")));

  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(), 1) << server.Output();
  // The failure, with the database's own reason, as one line on standard
  // error and in the log file.
  const std::string said = "The configuration could not be saved to " + path + ": ";
  const std::string reason = "database or disk is full";
  const std::string output = server.Output();
  const size_t at = output.find(said);
  ASSERT_NE(at, std::string::npos) << output;
  const std::string line = output.substr(at, output.find('\n', at) - at);
  EXPECT_NE(line.find(reason), std::string::npos) << line;
  EXPECT_NE(line.find("; " + path + " is left as it was : "), std::string::npos) << line;
  const std::string logged = LogFilesIn(logs.Path());
  EXPECT_NE(logged.find(line.substr(0, line.rfind(" : "))), std::string::npos) << logged;
  EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
  // The old file as it was, and nothing half-written beside it.
  EXPECT_EQ(ReadAll(path), before);
  for (const auto& entry : std::filesystem::directory_iterator(home.Path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name.rfind("OPC.mdb", 0) != 0 || name == "OPC.mdb") << name;
  }
}

TEST_F(StopProgramTest, TheStopWritesTheCountsOfRefusedLogonsAndOfSessionsClosedToMakeRoom) {
  using namespace opcua;
  ASSERT_NO_FATAL_FAILURE(WriteSettings(home.File("Log/")));
  ASSERT_NO_FATAL_FAILURE(StartReady());

  // Refused logons from one address: the first few are logged one by one
  // (the fifth in a row closes its session), the two after them only
  // counted. A password in the clear on a channel without encryption is
  // refused without a check.
  test::UaClient guesser;
  guesser.passwordForm = test::UaClient::PasswordForm::InTheClear;
  ASSERT_TRUE(guesser.ConnectTcp(static_cast<uint16_t>(opcPort), "127.0.0.1", "127.0.0.2") && guesser.OpenChannel());
  for (uint32_t refusals : {static_cast<uint32_t>(limits::kRefusalLinesPerAddress), 2u}) {
    ASSERT_EQ(guesser.CreateSession("guessing", 3600000), status::Good);
    for (uint32_t i = 0; i < refusals; ++i)
      ASSERT_EQ(guesser.ActivateSession("ops", "guess"), status::BadIdentityTokenRejected) << i;
  }
  // CreateSession from another address until the table (with the session
  // left above) is full and one more: the first session closed to make
  // room is logged at once; the two closed after that line are counted
  // until the minute ends.
  test::UaClient flood;
  ASSERT_TRUE(flood.ConnectTcp(static_cast<uint16_t>(opcPort), "127.0.0.1", "127.0.0.3") && flood.OpenChannel());
  for (uint32_t i = 0; i < limits::kMaxSessions; ++i)
    ASSERT_EQ(flood.CreateSession("flood", 3600000), status::Good) << i;
  ASSERT_TRUE(server.WaitForOutput("closed 1 sessions never activated to make room for new ones")) << server.Output();
  for (int i = 0; i < 2; ++i) ASSERT_EQ(flood.CreateSession("flood", 3600000), status::Good) << i;

  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(), 0) << server.Output();
  const std::string output = server.Output();
  const std::string logged = LogFilesIn(home.File("Log"));
  for (const std::string counted : {"not logged one by one: 2 refused activations (2 from 127.0.0.2)",
                                    "closed 2 sessions never activated to make room for new ones"}) {
    EXPECT_NE(output.find(counted), std::string::npos) << counted << "\n" << output;
    EXPECT_NE(logged.find(counted), std::string::npos) << counted << "\n" << logged;
  }
  EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
}

}  // namespace
