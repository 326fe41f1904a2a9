// The service host with the real main program, as the package sets it up:
// the program registers itself ("regserver"), the host starts it with
// "Service", and the stop request closes it and saves its configuration
// before the host ends. Binds the fixed ports 9500 and 9300.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "ChildProcesses.h"
#include "FakeTools.h"
#include "TempHome.h"
#include "platform/Process.h"
#include "platform/SettingsStore.h"
#include "service/Halvex.h"

using corvel_test::FakeTools;
using corvel_test::FreePort;
using corvel_test::TempHome;
using namespace std::chrono_literals;

namespace {

const std::string kSystemKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\VANDREL\\CorvelOPC\\System";

// Ends the service host and the main program it started, whichever way the
// test ends: a program left running would hold the fixed ports, and make
// every later start of it end as a second copy.
class HostGuard {
 public:
  explicit HostGuard(pid_t host) : m_host(host) {}
  ~HostGuard() {
    int status = 0;
    if (m_host > 0 && !Wait(0ms, status)) End(status);
  }
  HostGuard(const HostGuard&) = delete;
  HostGuard& operator=(const HostGuard&) = delete;

  // Whether the host ended within the time; reaped then.
  bool Wait(std::chrono::milliseconds timeout, int& status) {
    if (!platform::WaitProcess(m_host, timeout, status)) return false;
    m_host = -1;
    return true;
  }

  // Kills the host's children, then the host, and reaps the host.
  void End(int& status) {
    for (pid_t child : corvel_test::ChildrenOf(m_host)) ::kill(child, SIGKILL);
    ::kill(m_host, SIGKILL);
    platform::WaitProcess(m_host, 10s, status);
    m_host = -1;
  }

 private:
  pid_t m_host;
};

bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(HalvexProgramTest, RunsTheRegisteredServerAndStopsItWithItsSave) {
  TempHome home;
  FakeTools fakes;
  fakes.Add("systemctl");
  fakes.PutFirstOnPath();
  ::setenv("CORVELOPC_SYSTEMCTL", fakes.PathOf("systemctl").c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  const int tagPort = FreePort();
  platform::SettingsStore store(home.File("Registry.ini"));
  ASSERT_TRUE(store.WriteDWord(kSystemKey, "Active Tag Port", static_cast<uint32_t>(tagPort)));
  ASSERT_TRUE(store.WriteDWord(kSystemKey, "Tulmar&Vexo Port", static_cast<uint32_t>(FreePort())));
  ASSERT_TRUE(store.WriteDWord(kSystemKey, "OPC UA Port", static_cast<uint32_t>(FreePort())));
  ASSERT_TRUE(store.WriteDWord(kSystemKey, "Web Console Port", 0));

  // Registration, as the package's postinst runs it.
  const auto reg = platform::RunProcess({CORVELOPC_PATH, "regserver"}, 60s, true);
  ASSERT_TRUE(reg.Succeeded()) << reg.Describe();
  ASSERT_EQ(halvex::ReadServerPath(store), std::filesystem::canonical(CORVELOPC_PATH).string());
  EXPECT_FALSE(std::filesystem::exists(home.File("OPC.mdb"))) << "regserver only registers";
  // Outside service mode the program looks for the service first (nothing
  // more: the fake reports none).
  EXPECT_EQ(fakes.Calls().size(), 1u);
  std::filesystem::remove(fakes.PathOf("calls.log"));

  const int out = ::open(home.File("halvex.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(out, 0);
  std::string error;
  pid_t host = platform::StartProcess({HALVEX_PATH}, out, error);
  ::close(out);
  ASSERT_GT(host, 0) << error;
  HostGuard guard(host);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!Accepts(tagPort) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(Accepts(tagPort)) << ReadFile(home.File("halvex.log"))
                                << "copies of the program running: " << corvel_test::ProcessesOf(CORVELOPC_PATH).size();
  struct stat created {};
  ASSERT_EQ(::stat(home.File("OPC.mdb").c_str(), &created), 0);

  ::kill(host, SIGTERM);
  int status = 0;
  const bool ended = guard.Wait(120s, status);
  if (!ended) guard.End(status);
  const std::string log = ReadFile(home.File("halvex.log"));
  ASSERT_TRUE(ended) << log;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
  EXPECT_NE(log.find("the main window has closed"), std::string::npos) << log;
  EXPECT_NE(log.find("the main program ended with exit code 0"), std::string::npos) << log;
  EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
  EXPECT_FALSE(Accepts(tagPort));
  // Saved on the way out: a new file took the old one's place.
  struct stat saved {};
  ASSERT_EQ(::stat(home.File("OPC.mdb").c_str(), &saved), 0);
  EXPECT_NE(saved.st_ino, created.st_ino);
  // The program run by the service asked the service manager nothing.
  EXPECT_TRUE(fakes.Calls().empty()) << fakes.Calls().front();
  ::unsetenv("CORVELOPC_SYSTEMCTL");
}

}  // namespace
