// Service control against a fake systemctl and a unit folder of the test's
// own: what is asked of the service manager, in which order, which results
// count as failures, and the unit file that Install writes.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "FakeTools.h"
#include "TempHome.h"
#include "base/SharedDefs.h"
#include "platform/HomeFolder.h"
#include "service/Halvex.h"
#include "shell/ObjService.h"

using corvel_test::FakeTools;
using corvel_test::TempHome;

namespace {

// The whole file as bytes; empty when the file cannot be opened.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ObjServiceTest : public ::testing::Test {
 protected:
  // The two variables point the service code at the fake systemctl and at a units folder inside
  // the test's home.
  void SetUp() override {
    ::setenv("CORVELOPC_SYSTEMCTL", fakes.Add("systemctl").c_str(), 1);
    ::setenv("CORVELOPC_UNIT_DIR", home.File("units").c_str(), 1);
  }
  // Unset so the variables do not reach tests outside this fixture.
  void TearDown() override {
    ::unsetenv("CORVELOPC_SYSTEMCTL");
    ::unsetenv("CORVELOPC_UNIT_DIR");
  }
  // The unit as the manager shows it; it runs in this test's home folder
  // unless where says otherwise (the lines that tell its home folder).
  void Show(const std::string& load, const std::string& file, const std::string& active, std::string where = "") {
    // By default the unit's Environment names this home, so the service counts as this copy's.
    if (where.empty()) where = "Environment=CORVELOPC_HOME=" + home.Path() + "\n";
    // Sets what the fake prints for the show verb; the keys are the properties the service code
    // asks for.
    fakes.SetOutput("systemctl", "show",
                    "LoadState=" + load + "\nUnitFileState=" + file + "\nActiveState=" + active + "\n" + where);
  }
  std::string UnitFile() const { return home.File("units/CORVEL_OPC_SERVER.service"); }

  // How the fake records a show call: each argument in brackets, the six properties in this order,
  // and the unit name last.
  static constexpr const char* kShow =
      "systemctl [show] [--property=LoadState] [--property=UnitFileState] [--property=ActiveState] "
      "[--property=Environment] [--property=WorkingDirectory] [--property=ExecStart] [CORVEL_OPC_SERVER.service]";

  TempHome home;
  FakeTools fakes;
  CObjService service{kServiceName};
};

TEST_F(ObjServiceTest, InstalledMeansLoadedAndEnabled) {
  // Installed needs LoadState loaded and UnitFileState enabled or enabled-runtime; disabled,
  // not-found and masked units are not installed.
  const struct {
    const char* load;
    const char* file;
    bool installed;
  } cases[] = {
      {"loaded", "enabled", true}, {"loaded", "enabled-runtime", true}, {"loaded", "disabled", false},
      {"not-found", "", false},    {"masked", "masked", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.load) + " " + c.file);
    Show(c.load, c.file, "inactive");
    EXPECT_EQ(service.IsInstalled(), c.installed);
  }
  // A show that fails makes IsInstalled false rather than an error.
  fakes.SetExit("systemctl", "show", 1);
  EXPECT_FALSE(service.IsInstalled()) << "a manager that does not answer";
}

// The unit's name is the host's, its home folder one copy's: the service
// is this copy's only when it runs the server in this home folder.
TEST_F(ObjServiceTest, TheServiceIsThisHomesOnlyWhenItRunsInThisHomeFolder) {
  // A symlink to the home lets the same folder be named by another path.
  std::filesystem::create_directory_symlink(home.Path(), home.File("link"));
  const std::string other = "/var/lib/corvelopc/";
  // The home is read from the last CORVELOPC_HOME in Environment, matched as the same folder
  // through a link or without the trailing slash; without the variable, from ExecStart's folder;
  // with an unprintable Environment, from WorkingDirectory even when ExecStart names another
  // folder; with none of these the unit is not this home's.
  const struct {
    const char* name;
    std::string where;
    bool ours;
  } cases[] = {
      {"its CORVELOPC_HOME", "Environment=LANG=C CORVELOPC_HOME=" + home.Path() + "\n", true},
      {"the same folder by another path", "Environment=CORVELOPC_HOME=" + home.File("link") + "\n", true},
      {"the same folder without the slash",
       "Environment=CORVELOPC_HOME=" + home.Path().substr(0, home.Path().size() - 1) + "\n", true},
      {"the package's home", "Environment=CORVELOPC_HOME=" + other + "\n", false},
      {"the last setting counts", "Environment=CORVELOPC_HOME=" + home.Path() + " CORVELOPC_HOME=" + other + "\n",
       false},
      {"without the variable, the service host's folder",
       "Environment=\nExecStart={ path=" + home.Path() + "Halvex ; argv[]=" + home.Path() +
           "Halvex ; ignore_errors=no ; start_time=[n/a] }\n",
       true},
      {"another service host's folder",
       "ExecStart={ path=/usr/lib/corvelopc/Halvex ; argv[]=/usr/lib/corvelopc/Halvex }\n", false},
      {"a home with a blank: its working folder",
       "Environment=[unprintable]\nWorkingDirectory=" + home.Path() +
           "\nExecStart={ path=/usr/lib/corvelopc/Halvex }\n",
       true},
      {"nothing that tells", "Environment=\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Show("loaded", "enabled", "inactive", c.where);
    // Every case is loaded and enabled, so IsInstalled turns only on whether the unit runs in this
    // home.
    EXPECT_EQ(service.IsInstalled(), c.ours);
  }

  // Another home's unit is neither enabled nor removed from here.
  Show("loaded", "enabled", "active", "Environment=CORVELOPC_HOME=" + other + "\n");
  // Removing the fake's call log clears the calls recorded so far, so only the coming ones are
  // compared.
  std::filesystem::remove(fakes.PathOf("calls.log"));
  std::string error;
  EXPECT_FALSE(service.Install(error));
  // The error names the other home folder.
  EXPECT_NE(error.find("another home folder (/var/lib/corvelopc/)"), std::string::npos) << error;
  EXPECT_FALSE(service.Remove(error));
  // Install and Remove each ask show once and stop there: no reload, enable, stop or disable.
  EXPECT_EQ(fakes.Calls(), (std::vector<std::string>{kShow, kShow}));
  // Nor is a unit file written.
  EXPECT_FALSE(std::filesystem::exists(UnitFile()));
}

TEST_F(ObjServiceTest, InstallWritesTheUnitReloadsAndEnables) {
  // A not-found unit makes Install write the unit, reload the manager and enable the unit, without
  // starting it.
  Show("not-found", "", "inactive");
  std::string error;
  ASSERT_TRUE(service.Install(error)) << error;
  EXPECT_EQ(fakes.Calls(), (std::vector<std::string>{kShow, "systemctl [daemon-reload]",
                                                     "systemctl [enable] [CORVEL_OPC_SERVER.service]"}));
  const std::string unit = ReadFile(UnitFile());
  // The unit runs Halvex from the program folder, quoted, with this home in CORVELOPC_HOME and as
  // its working folder, may bind privileged ports through CAP_NET_BIND_SERVICE, and is wanted by
  // multi-user.target.
  EXPECT_NE(unit.find("ExecStart=\"" + platform::ProgramFolder() + "Halvex\"\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("Environment=\"CORVELOPC_HOME=" + home.Path() + "\"\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("WorkingDirectory=" + home.Path() + "\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("AmbientCapabilities=CAP_NET_BIND_SERVICE\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("WantedBy=multi-user.target\n"), std::string::npos) << unit;
  // Only the permission bits are compared: read-write for the owner, read for group and others.
  EXPECT_EQ(std::filesystem::status(UnitFile()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
}

TEST_F(ObjServiceTest, InstallingAgainKeepsTheFirstUnit) {
  Show("not-found", "", "inactive");
  std::string error;
  ASSERT_TRUE(service.Install(error)) << error;
  // Appends a line, so a rewritten unit would differ from the first.
  std::ofstream(UnitFile(), std::ios::app) << "# edited by the site\n";
  const std::string first = ReadFile(UnitFile());
  Show("loaded", "enabled", "active");
  // A second Install with the unit loaded and enabled succeeds and leaves the file as it was.
  ASSERT_TRUE(service.Install(error)) << error;
  EXPECT_EQ(ReadFile(UnitFile()), first);
}

TEST_F(ObjServiceTest, FailuresOfTheManagerAreReported) {
  const struct {
    const char* name;
    const char* verb;  // the systemctl verb that fails
    bool (CObjService::*call)(std::string&);
    const char* load;
    const char* active;
  } cases[] = {
      {"install: reload", "daemon-reload", &CObjService::Install, "not-found", "inactive"},
      {"install: enable", "enable", &CObjService::Install, "not-found", "inactive"},
      {"install: show", "show", &CObjService::Install, "not-found", "inactive"},
      {"remove: stop", "stop", &CObjService::Remove, "loaded", "active"},
      {"remove: disable", "disable", &CObjService::Remove, "loaded", "inactive"},
      {"remove: reload", "daemon-reload", &CObjService::Remove, "loaded", "inactive"},
      {"start", "start", &CObjService::Start, "loaded", "inactive"},
      {"stop", "stop", &CObjService::Stop, "loaded", "active"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake per case, so the exit code set for one verb does not carry into the next case;
    // the variable is repointed to it, leaving the fixture's fake unused.
    FakeTools local;
    ::setenv("CORVELOPC_SYSTEMCTL", local.Add("systemctl").c_str(), 1);
    local.SetOutput("systemctl", "show",
                    std::string("LoadState=") + c.load + "\nUnitFileState=enabled\nActiveState=" + c.active +
                        "\nEnvironment=CORVELOPC_HOME=" + home.Path() + "\n");
    // For the show case this replaces the output set above, so show fails printing only the error
    // text.
    local.SetOutput("systemctl", c.verb, "Failed to " + std::string(c.verb) + ": Access denied\n");
    local.SetExit("systemctl", c.verb, 1);
    std::string error;
    EXPECT_FALSE((service.*c.call)(error));
    // The error carries what the failing tool printed.
    EXPECT_NE(error.find("Access denied"), std::string::npos) << error;
  }
}

TEST_F(ObjServiceTest, RemoveStopsWithoutWaitingDisablesAndDeletesTheUnit) {
  Show("not-found", "", "inactive");
  std::string error;
  ASSERT_TRUE(service.Install(error)) << error;
  ASSERT_TRUE(std::filesystem::exists(UnitFile()));
  // Clears the calls of the Install above.
  std::filesystem::remove(fakes.PathOf("calls.log"));
  Show("loaded", "enabled", "active");
  ASSERT_TRUE(service.Remove(error)) << error;
  // Remove stops without waiting, through --no-block, then disables, reloads and deletes the unit
  // file.
  EXPECT_EQ(fakes.Calls(),
            (std::vector<std::string>{kShow, "systemctl [stop] [--no-block] [CORVEL_OPC_SERVER.service]",
                                      "systemctl [disable] [CORVEL_OPC_SERVER.service]", "systemctl [daemon-reload]"}));
  EXPECT_FALSE(std::filesystem::exists(UnitFile()));
}

TEST_F(ObjServiceTest, RemovingWhatIsNotInstalledFails) {
  Show("not-found", "", "inactive");
  std::string error;
  EXPECT_FALSE(service.Remove(error));
  EXPECT_NE(error.find("not installed"), std::string::npos) << error;
  // Remove of a not-found unit stops after show.
  EXPECT_EQ(fakes.Calls(), std::vector<std::string>{kShow});
}

TEST_F(ObjServiceTest, StartWaitsAndStopDoesNot) {
  std::string error;
  EXPECT_TRUE(service.Start(error)) << error;
  EXPECT_TRUE(service.Stop(error)) << error;
  // Start has no --no-block, so it waits for the start; Stop returns at once; neither asks show
  // first.
  EXPECT_EQ(fakes.Calls(), (std::vector<std::string>{"systemctl [start] [CORVEL_OPC_SERVER.service]",
                                                     "systemctl [stop] [--no-block] [CORVEL_OPC_SERVER.service]"}));
}

// The variable names a path with no program at all.
TEST_F(ObjServiceTest, AMissingSystemctlIsAFailure) {
  ::setenv("CORVELOPC_SYSTEMCTL", fakes.PathOf("no-such-systemctl").c_str(), 1);
  std::string error;
  // IsInstalled reports false rather than an error, and Start's error names the missing program.
  EXPECT_FALSE(service.IsInstalled());
  EXPECT_FALSE(service.Start(error));
  EXPECT_NE(error.find("no-such-systemctl"), std::string::npos) << error;
}

// The service host finds the program under the class the program registers.
TEST(ServiceHostContractTest, OneClassIdentifierInBothPrograms) { EXPECT_STREQ(halvex::kServerClsid, kServerClsid); }

}  // namespace
