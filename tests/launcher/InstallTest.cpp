// The package launcher as a process, in a folder of installation media,
// with fake systemctl and apt-get first on PATH recording their arguments.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "FakeTools.h"
#include "TempHome.h"
#include "launcher/Install.h"
#include "platform/Process.h"

using corvel_test::FakeTools;
using corvel_test::TempHome;

namespace {

// Fake systemctl and apt-get are first on PATH and append each call to a log. The variable is
// unset so that every test runs without it.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes.Add("systemctl");
    fakes.Add("apt-get");
    fakes.PutFirstOnPath();
    ::unsetenv("CORVELOPC_SYSTEMCTL");
    media = media_home.File("media");
    std::filesystem::create_directories(media);
  }

  // Creates any missing parent folders and writes a non-empty file, so the launcher finds a real
  // package file.
  void Touch(const std::string& relative) {
    const std::filesystem::path path = std::filesystem::path(media) / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "package";
  }

  // Runs Install in the media folder; its exit code and console output.
  int RunInstall(std::string& output) {
    // chdir changes the directory of the whole test process, so the old one is restored for the
    // tests that follow. A process that did not exit normally yields -1.
    char old[4096];
    EXPECT_NE(::getcwd(old, sizeof old), nullptr);
    EXPECT_EQ(::chdir(media.c_str()), 0);
    const auto result = platform::RunProcess({INSTALL_PATH}, std::chrono::seconds(60), true);
    EXPECT_EQ(::chdir(old), 0);
    output = result.output;
    return result.status == platform::ProcessResult::Status::kExited ? result.code : -1;
  }

  // The fakes record each argument in brackets. A path with spaces therefore still shows as one
  // bracketed argument.
  std::string AptCall(const std::string& package) const {
    return "apt-get [install] [--reinstall] [--allow-downgrades] [--yes] [-o] [Dpkg::Options::=--force-confdef] "
           "[-o] [Dpkg::Options::=--force-confold] [" +
           package + "]";
  }

  static constexpr const char* kStop = "systemctl [stop] [CORVEL_OPC_SERVER.service]";

  TempHome media_home;
  std::string media;
  FakeTools fakes;
};

// Versions compare by number, so 1.15.0 beats 1.9.0 although it sorts lower as text. The subfolder
// is searched, and other_2.0 is passed over.
TEST_F(InstallTest, StopsTheServiceThenReinstallsTheNewestPackage) {
  Touch("corvelopc_1.9.0_amd64.deb");
  Touch("CorvelOPC/corvelopc_1.15.0_amd64.deb");
  Touch("CorvelOPC/other_2.0_amd64.deb");
  std::string output;
  EXPECT_EQ(RunInstall(output), 0) << output;
  EXPECT_EQ(fakes.Calls(), (std::vector<std::string>{kStop, AptCall(media + "/CorvelOPC/corvelopc_1.15.0_amd64.deb")}));
  EXPECT_NE(output.find("OPC Core Components"), std::string::npos) << output;
  EXPECT_NE(output.find("skipped"), std::string::npos) << output;
}

// A stop that exits 5 (service not installed) still counts as success. Exit 1 from the stop, or
// 100 from apt-get, makes the whole run exit 1.
TEST_F(InstallTest, StepResults) {
  const struct {
    const char* name;
    int stopExit;
    int aptExit;
    int expected;
  } cases[] = {
      {"service not installed", 5, 0, 0},
      {"service cannot be stopped", 1, 0, 1},
      {"apt-get fails", 0, 100, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The call log is removed each round so that Calls shows only this round's commands.
    std::filesystem::remove(fakes.PathOf("calls.log"));
    Touch("corvelopc_1.15.0_amd64.deb");
    fakes.SetExit("systemctl", "stop", c.stopExit);
    fakes.SetExit("apt-get", "install", c.aptExit);
    std::string output;
    EXPECT_EQ(RunInstall(output), c.expected) << output;
    // Every step runs whatever the one before returned.
    EXPECT_EQ(fakes.Calls(), (std::vector<std::string>{kStop, AptCall(media + "/corvelopc_1.15.0_amd64.deb")}));
  }
}

// The service is still stopped first, but with no package apt-get is never called and the run
// exits 1.
TEST_F(InstallTest, WithoutAPackageTheProductIsLeftAlone) {
  std::string output;
  EXPECT_EQ(RunInstall(output), 1) << output;
  EXPECT_EQ(fakes.Calls(), std::vector<std::string>{kStop});
  EXPECT_NE(output.find("No product package"), std::string::npos) << output;
}

// The path, full of shell characters, must reach apt-get as one bracketed argument, untouched by a
// shell.
TEST_F(InstallTest, AFolderNameReachesAptGetAsOneArgument) {
  media = media_home.File("usb stick; rm -rf x $(id)");
  std::filesystem::create_directories(media);
  Touch("corvelopc_1.15.0_amd64.deb");
  std::string output;
  EXPECT_EQ(RunInstall(output), 0) << output;
  EXPECT_EQ(fakes.Calls(), (std::vector<std::string>{kStop, AptCall(media + "/corvelopc_1.15.0_amd64.deb")}));
}

// A program that cannot be started gives kNotStarted instead of an exit code.
TEST(RunAndWaitTest, ExitCodeOrNotStarted) {
  EXPECT_EQ(launcher::RunAndWait({"sh", "-c", "exit 7"}), 7);
  EXPECT_EQ(launcher::RunAndWait({"/no/such/program"}), launcher::kNotStarted);
}

}  // namespace
