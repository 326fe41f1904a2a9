// The unit file of the service: what it holds, how odd folder names are
// written into it (checked by systemd's own parser where it is installed),
// and that the package ships the same unit that service control writes.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "TempHome.h"
#include "platform/Process.h"
#include "platform/SystemService.h"

using corvel_test::TempHome;

namespace {

// Reads the whole file byte for byte, so the packaged unit can be compared with the formatted text
// exactly; a file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The fields are, in order, the service name (also written as Description= and used as the unit's
// file name), the host program, the home folder with its trailing slash, and the user. Three tests
// share these values, so the packaged unit and the expected lines stay tied to one layout.
platform::ServiceUnit PackageUnit() {
  return {"CORVEL_OPC_SERVER", "/usr/lib/corvelopc/Halvex", "/var/lib/corvelopc/", "corvelopc"};
}

// Each expected line is looked for anywhere in the text, so the order of the directives is not
// checked. ExecStart and Environment carry their value in double quotes; WorkingDirectory carries
// it bare.
TEST(UnitFileTest, HoldsTheServiceSettings) {
  std::string text, error;
  ASSERT_TRUE(platform::FormatServiceUnit(PackageUnit(), text, error)) << error;
  for (const char* line :
       {"Description=CORVEL_OPC_SERVER\n", "ExecStart=\"/usr/lib/corvelopc/Halvex\"\n",
        "Environment=\"CORVELOPC_HOME=/var/lib/corvelopc/\"\n", "WorkingDirectory=/var/lib/corvelopc/\n",
        "User=corvelopc\n", "AmbientCapabilities=CAP_NET_BIND_SERVICE\n", "KillMode=mixed\n",
        "WantedBy=multi-user.target\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // With an empty user the formatter must leave out User= altogether, not write an empty one; a
  // system unit without User= runs as root.
  platform::ServiceUnit asRoot = PackageUnit();
  asRoot.user.clear();
  ASSERT_TRUE(platform::FormatServiceUnit(asRoot, text, error)) << error;
  EXPECT_EQ(text.find("User="), std::string::npos);
}

// Only the percent sign is doubled ("100%" becomes "100%%", "/srv/50%/" becomes "/srv/50%%/"),
// since systemd reads % as the start of a specifier. The space, "$HOME" and ";" are expected
// unchanged inside the quotes, in all three places the folder or program appears.
TEST(UnitFileTest, EscapesWhatTheManagerWouldReadOtherwise) {
  platform::ServiceUnit unit = PackageUnit();
  unit.hostProgram = "/opt/a b/100% $HOME;x/Halvex";
  unit.homeFolder = "/srv/50%/";
  std::string text, error;
  ASSERT_TRUE(platform::FormatServiceUnit(unit, text, error)) << error;
  EXPECT_NE(text.find("ExecStart=\"/opt/a b/100%% $HOME;x/Halvex\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Environment=\"CORVELOPC_HOME=/srv/50%%/\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("WorkingDirectory=/srv/50%%/\n"), std::string::npos) << text;
}

// Each case must fail and give a reason. A line break in a value would begin a new directive line
// in the unit (here ExecStartPre=, or a second User=). A quote or backslash in a path, a relative
// host, an empty home, a home with a trailing blank and a name with a space are refused as well.
TEST(UnitFileTest, RefusesValuesAUnitCannotHold) {
  const struct {
    const char* name;
    platform::ServiceUnit unit;
  } cases[] = {
      {"relative host", {"CORVEL_OPC_SERVER", "Halvex", "/var/lib/corvelopc/", ""}},
      {"empty home", {"CORVEL_OPC_SERVER", "/usr/lib/corvelopc/Halvex", "", ""}},
      {"line break", {"CORVEL_OPC_SERVER", "/usr/lib/x\nExecStartPre=/bin/evil", "/var/lib/c/", ""}},
      {"quote", {"CORVEL_OPC_SERVER", "/usr/lib/\"x\"/Halvex", "/var/lib/c/", ""}},
      {"backslash", {"CORVEL_OPC_SERVER", "/usr/lib/x\\y/Halvex", "/var/lib/c/", ""}},
      {"trailing blank", {"CORVEL_OPC_SERVER", "/usr/lib/corvelopc/Halvex", "/var/lib/c ", ""}},
      {"bad user", {"CORVEL_OPC_SERVER", "/usr/lib/corvelopc/Halvex", "/var/lib/c/", "root\nUser=x"}},
      {"bad name", {"CORVEL OPC", "/usr/lib/corvelopc/Halvex", "/var/lib/c/", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text, error;
    EXPECT_FALSE(platform::FormatServiceUnit(c.unit, text, error));
    EXPECT_FALSE(error.empty());
  }
}

// Only a run that fails to exit counts as "not installed"; any exit code, even a failing one, lets
// the test go on.
TEST(UnitFileTest, SystemdReadsOddFolderNamesBack) {
  if (platform::RunProcess({"systemd-analyze", "--version"}, std::chrono::seconds(20), true).status !=
      platform::ProcessResult::Status::kExited)
    GTEST_SKIP() << "systemd-analyze is not installed";
  TempHome home;
  // A space, a percent sign, "$" and ";" all sit in the folder's name, so every escape the
  // formatter writes is read back by systemd's own parser.
  const std::string folder = home.File("odd dir 100% $USER;x");
  std::filesystem::create_directories(folder);
  const std::string host = folder + "/Halvex";
  // The real host binary is copied in, so the path in ExecStart= names a file that exists.
  std::filesystem::copy_file(HALVEX_PATH, host);
  platform::ServiceUnit unit{"CORVEL_OPC_SERVER", host, folder + "/", ""};
  std::string text, error;
  ASSERT_TRUE(platform::FormatServiceUnit(unit, text, error)) << error;
  const std::string path = home.File("CORVEL_OPC_SERVER.service");
  // The ".service" suffix tells systemd-analyze which kind of unit the file holds.
  std::ofstream(path) << text;
  // verify names an ExecStart= program it cannot find, and bad syntax.
  const auto result = platform::RunProcess({"systemd-analyze", "verify", path}, std::chrono::seconds(60), true);
  EXPECT_TRUE(result.Succeeded()) << result.output << "\n" << text;
  // Any complaint about the program in ExecStart= would quote its path, which ends in "Halvex"; so
  // even a warning that still lets verify succeed fails the test.
  EXPECT_EQ(result.output.find("Halvex"), std::string::npos) << result.output;
}

TEST(UnitFileTest, ThePackageShipsTheUnitServiceControlWrites) {
  std::string text, error;
  ASSERT_TRUE(platform::FormatServiceUnit(PackageUnit(), text, error)) << error;
  // The shipped file must equal FormatServiceUnit's text for PackageUnit() exactly, so a change to
  // the formatter or to those values needs the packaged unit changed with it.
  EXPECT_EQ(ReadFile(PACKAGED_UNIT), text);
}

}  // namespace
