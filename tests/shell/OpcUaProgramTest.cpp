// The CORVELOPC executable serves OPC UA once start-up has ended: a
// node-opcua client (tests/npm, installed into build/npm by scripts/setup)
// reads the server status and browses the still empty tree. Binds the fixed
// ports 9500 and 9300: runs one at a time with the other program tests.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/RegSettings.h"
#include "ServerProcess.h"
#include "TempHome.h"

using namespace corvel_test;
using namespace std::chrono_literals;

namespace {

const std::string kSystemKey = "SOFTWARE\\VANDREL\\CorvelOPC\\System";

std::string SourceDir() {
  const char* dir = std::getenv("CORVEL_SOURCE_DIR");
  return dir != nullptr ? dir : CORVEL_SOURCE_DIR_FALLBACK;
}

// Runs the probe and returns its one line of output.
std::string RunProbe(int port, int& exitCode) {
  TempHome scratch;
  const std::string output = scratch.File("probe.txt");
  const std::string command = "NODE_PATH='" + SourceDir() + "/build/npm/node_modules' timeout 120 node '" +
                              SourceDir() + "/tests/shell/node/server_probe.js' " + std::to_string(port) + " > '" +
                              output + "' 2>&1";
  const int status = std::system(command.c_str());
  exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return scratch.Read("probe.txt");
}

TEST(OpcUaProgramTest, ClientReadsTheServerStatusAndBrowsesTheEmptyTree) {
  if (std::system("command -v node > /dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  ASSERT_TRUE(std::filesystem::exists(SourceDir() + "/build/npm/node_modules/node-opcua-client"))
      << "run scripts/setup to install the npm test peers into build/npm";

  TempHome home;
  const int tagPort = FreePort();
  const int masterPort = FreePort();
  const int opcPort = FreePort();
  RegWriteInt(kSystemKey, "Active Tag Port", tagPort);
  RegWriteInt(kSystemKey, "Tulmar&Vexo Port", masterPort);
  RegWriteInt(kSystemKey, "OPC UA Port", opcPort);
  RegWriteInt(kSystemKey, "Web Console Port", 0);

  ServerProcess server;
  ASSERT_TRUE(server.Start(home.Path()));
  ASSERT_TRUE(server.WaitForListening({tagPort, masterPort, 9500, 9300, opcPort})) << server.State() << "\n"
                                                                                   << server.Output();

  int exitCode = -1;
  const std::string probe = RunProbe(opcPort, exitCode);
  EXPECT_EQ(exitCode, 0) << probe;
  EXPECT_NE(probe.find("\"statusGood\":true"), std::string::npos) << probe;
  EXPECT_NE(probe.find("\"state\":0"), std::string::npos) << probe;  // Running
  // The version and vendor the program set at start-up.
  EXPECT_NE(probe.find("\"manufacturerName\":\"Vandrel Inc.\""), std::string::npos) << probe;
  EXPECT_NE(probe.find("\"softwareVersion\":\"1.16.0\""), std::string::npos) << probe;
  EXPECT_NE(probe.find("\"Server\""), std::string::npos) << probe;
  // Nothing of the server's own namespace yet: no device, no item.
  EXPECT_NE(probe.find("\"serverNodes\":0"), std::string::npos) << probe;

  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(), 0) << server.Output();
  EXPECT_EQ(server.Output().find("Sanitizer"), std::string::npos) << server.Output();
}

}  // namespace
