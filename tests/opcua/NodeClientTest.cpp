// The layer against a real client: node-opcua-client (tests/npm) runs
// node/client_test.js against a server with items of every data type,
// read-only and writable, with properties and a counter that keeps changing.
// Optionally the same exchange is captured and tshark must decode it without
// a malformed packet.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "LineChild.h"
#include "ServerFixture.h"
#include "TestCertificates.h"
#include "opcua/CertificateStore.h"
#include "opcua/Limits.h"
#include "platform/TimeUtil.h"

extern char** environ;

namespace opcua::test {
namespace {

std::string SourceDir() {
  const char* dir = std::getenv("CORVEL_SOURCE_DIR");
  return dir ? dir : CORVEL_SOURCE_DIR_FALLBACK;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool HasProgram(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Starts a program with its output in a file; the caller waits for it.
pid_t Spawn(const std::vector<std::string>& args, const std::string& outputFile,
            const std::vector<std::string>& extraEnv = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const std::string& e : extraEnv) env.push_back(e);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits for the child; kills it (only it) when it overruns. Exit code or -1.
int WaitChild(pid_t pid, int timeoutMs) {
  int status = 0;
  bool done = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeoutMs);
  if (!done) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

FILETIME FileTimeOfUnixMs(int64_t ms) {
  return platform::TicksToFileTime(static_cast<uint64_t>((ms + 11644473600000LL) * 10000));
}

// A server for a node-opcua-client script under node/; skipped where node
// is not installed.
class NodePeerTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    m_modules = SourceDir() + "/build/npm/node_modules";
    if (!HasProgram("node")) GTEST_SKIP() << "node is not installed";
    ASSERT_TRUE(std::filesystem::exists(m_modules + "/node-opcua-client"))
        << "run scripts/setup to install the npm test peers into build/npm";
  }
  bool Ready() { return !IsSkipped() && !HasFatalFailure(); }

  // Runs node/<script> with the server's port and args; its output lands in
  // the test log and in output. Its exit code; -1 when it did not end
  // within timeoutMs.
  int RunScript(const std::string& script, const std::vector<std::string>& args, int timeoutMs, std::string& output) {
    const std::string file = m_home.File(script + ".log");
    std::vector<std::string> argv{"node", SourceDir() + "/tests/opcua/node/" + script, std::to_string(Port())};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = Spawn(argv, file, {"NODE_PATH=" + m_modules});
    if (pid < 0) return -1;
    int code = WaitChild(pid, timeoutMs);
    output = ReadFile(file);
    std::cout << output;
    return code;
  }

  std::string m_modules;
};

class NodeClientTest : public NodePeerTest {
 protected:
  void SetUp() override {
    NodePeerTest::SetUp();
    if (!Ready()) return;

    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BOOL;
    v.boolVal = 1;
    MakeItem("dev1.DI.ch0", v, false);
    v.vt = VT_I2;
    v.iVal = -5;
    m_ch0 = MakeItem("dev1.AI.ch0", v, true);
    m_ch1 = MakeItem("dev1.AI.ch1", MakeI4(100000), true);
    v.vt = VT_R4;
    v.fltVal = 1.5f;
    MakeItem("dev1.AI.ch2", v, false);
    MakeItem("dev1.AI.ch3", MakeR8(2.25), true);
    VariantSetString(&v, "hello");
    m_text = MakeItem("dev1.Status.text", v, true);
    VariantClear(&v);
    v.vt = VT_UI2;
    v.uiVal = 65000;
    MakeItem("dev1.AO.ch0", v, true);
    v.vt = VT_UI4;
    v.ulVal = 4000000000u;
    m_fail = MakeItem("dev1.AO.ch1", v, true);
    m_counter = MakeItem("dev1.counter", MakeI4(0), false);
    MakeItem("dev1.quality.uncertain", MakeI4(1), false, 0x40);
    MakeItem("dev1.quality.waiting", MakeI4(1), false, 0x20);
    MakeItem("dev1.quality.notConnected", MakeI4(1), false, 0x08);
    MakeItem("dev1.quality.bad", MakeI4(1), false, 0x04);
    for (int i = 0; i < 1200; ++i) MakeItem("dev2.many.ch" + std::to_string(i), MakeI4(i), false);
    VariantSetString(&v, std::string(200000, 'x').c_str());
    MakeItem("dev2.long", v, false);
    VariantClear(&v);

    VARIANT text;
    VariantInit(&text);
    VariantSetString(&text, "Analog input 0");
    SetTagProperties(m_ch0, 101, "Item Description", text);
    VariantSetString(&text, "mA");
    SetTagProperties(m_ch0, 100, "EU Units", text);
    VariantClear(&text);
    SetTagProperties(m_ch0, 108, "Item Timezone", MakeI4(8));

    Callbacks().With([&](CallbackLog& log) {
      log.failHandle = m_fail;
      log.deviceAnswers = true;
      log.deviceValue = 4242;
      log.deviceTime = FileTimeOfUnixMs(1704164645000);  // 2024-01-02 03:04:05 UTC
      return 0;
    });
    m_base = 1700000000000;
    m_updater = std::thread([this] {
      for (int n = 1; !m_stop; ++n) {
        UpdateTagWithTimeStamp(m_counter, MakeI4(n), 0xC0, FileTimeOfUnixMs(m_base + n * 1000LL));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
      }
    });
  }

  void TearDown() override {
    m_stop = true;
    if (m_updater.joinable()) m_updater.join();
    ServerFixture::TearDown();
  }

  // Runs the client script; its output lands in the test log.
  int RunClient() {
    std::string output;
    return RunScript("client_test.js", {std::to_string(m_base)}, 120000, output);
  }

  void ExpectCallbacksSawTheClient() {
    Callbacks().With([&](CallbackLog& log) {
      auto wrote = [&](OpcItemHandle h, VARTYPE vt, double number) {
        for (auto& w : log.writes) {
          if (w.handle == h && w.vt == vt && w.number == number) return true;
        }
        return false;
      };
      EXPECT_TRUE(wrote(m_ch0, VT_I2, 123));
      EXPECT_TRUE(wrote(m_ch1, VT_I4, 8));  // 7.6 rounded into the item's Int32
      bool text = false, longText = false;
      for (auto& w : log.writes) text |= w.handle == m_text && w.vt == VT_BSTR && w.text == "world";
      for (auto& w : log.writes) longText |= w.handle == m_text && w.text == std::string(150000, 'y');
      EXPECT_TRUE(text);
      EXPECT_TRUE(longText);
      EXPECT_TRUE(wrote(m_fail, VT_UI4, 1));
      EXPECT_EQ(log.writes.size(), 5u) << "refused writes must not reach the program";
      EXPECT_NE(std::find(log.deviceReads.begin(), log.deviceReads.end(), m_counter), log.deviceReads.end());
      ASSERT_EQ(log.unknownItems.size(), 1u);
      EXPECT_EQ(log.unknownItems[0].second, "datalogging\\dev1\\192.168.1.10\\4000\\name\\1");
    });
    // The client's session was counted and its end reported.
    EXPECT_TRUE(WaitFor([] {
      return Callbacks().With(
          [](CallbackLog& log) { return !log.clientCounts.empty() && log.clientCounts.back() == 0; });
    }));
    EXPECT_EQ(NumbrClientConnections(), 0u);
  }

  OpcItemHandle m_ch0 = 0, m_ch1 = 0, m_text = 0, m_fail = 0, m_counter = 0;
  int64_t m_base = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_updater;
};

TEST_F(NodeClientTest, BrowsesReadsWritesAndSubscribes) {
  ASSERT_EQ(RunClient(), 0);
  ExpectCallbacksSawTheClient();
}

// The wire exchange with node-opcua decodes cleanly in Wireshark's dissector.
TEST_F(NodeClientTest, CaptureDecodesWithoutMalformedPackets) {
  if (!HasProgram("tshark") || !HasProgram("dumpcap")) GTEST_SKIP() << "tshark is not installed";
  std::string capture = m_home.File("exchange.pcapng");
  std::string captureLog = m_home.File("dumpcap.log");
  pid_t dumpcap =
      Spawn({"dumpcap", "-q", "-i", "lo", "-f", "tcp port " + std::to_string(Port()), "-w", capture}, captureLog);
  ASSERT_GT(dumpcap, 0);
  // dumpcap says nothing in quiet mode until it fails; give it a moment to
  // open the interface, and skip where capturing is not permitted.
  std::error_code ec;
  bool capturing = WaitFor([&] { return std::filesystem::file_size(capture, ec) > 0 && !ec; }, 5000);
  int status = 0;
  if (!capturing || waitpid(dumpcap, &status, WNOHANG) == dumpcap) {
    kill(dumpcap, SIGKILL);
    waitpid(dumpcap, &status, 0);
    GTEST_SKIP() << "cannot capture on lo: " << ReadFile(captureLog);
  }
  int client = RunClient();
  kill(dumpcap, SIGINT);
  WaitChild(dumpcap, 10000);
  ASSERT_EQ(client, 0);

  std::string decoded = m_home.File("decoded.txt");
  std::string port = std::to_string(Port());
  pid_t tshark = Spawn({"tshark", "-r", capture, "-d", "tcp.port==" + port + ",opcua", "-Y", "opcua"}, decoded);
  ASSERT_EQ(WaitChild(tshark, 60000), 0);
  std::string opcuaFrames = ReadFile(decoded);
  EXPECT_NE(opcuaFrames.find("OpenSecureChannel"), std::string::npos);
  EXPECT_NE(opcuaFrames.find("PublishResponse"), std::string::npos);

  std::string malformed = m_home.File("malformed.txt");
  tshark = Spawn({"tshark", "-r", capture, "-d", "tcp.port==" + port + ",opcua", "-Y", "_ws.malformed"}, malformed);
  ASSERT_EQ(WaitChild(tshark, 60000), 0);
  std::string bad = ReadFile(malformed);
  std::istringstream lines(bad);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) count += line.find("Malformed") != std::string::npos ? 1 : 0;
  EXPECT_EQ(count, 0) << bad;
}

// node-opcua-client on every security policy and mode: certificate trust,
// user names and the rights of each role (security_test.js).
class SecuredNodeClientTest : public NodePeerTest {
 protected:
  void SetUp() override {
    NodePeerTest::SetUp();
    if (!Ready()) return;
    MakeItem("dev1.AO.ch0", MakeI4(5), true);
    Callbacks().With([](CallbackLog& log) {
      log.deviceAnswers = true;
      log.deviceValue = 4242;
      log.deviceQuality = 0xC0;
      return 0;
    });
    AddUsers();
    // The client's own certificate and key, as PEM files.
    crypto::KeyPtr key = crypto::GenerateRsaKey(2048);
    crypto::CertificateRequest request;
    request.commonName = "node security test";
    request.applicationUri = "urn:corvel:node-security-test";
    request.dnsNames = {"localhost"};
    request.client = true;
    std::string der = crypto::MakeSelfSignedDer(key, request);
    ASSERT_FALSE(der.empty());
    std::ofstream(m_home.File("client.pem")) << Pem(der);
    std::ofstream(m_home.File("client-key.pem")) << crypto::PrivateKeyToPem(key);
  }

  static std::string Pem(const std::string& der) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string b64;
    for (size_t i = 0; i < der.size(); i += 3) {
      uint32_t n = static_cast<uint8_t>(der[i]) << 16;
      if (i + 1 < der.size()) n |= static_cast<uint8_t>(der[i + 1]) << 8;
      if (i + 2 < der.size()) n |= static_cast<uint8_t>(der[i + 2]);
      b64.push_back(kAlphabet[(n >> 18) & 63]);
      b64.push_back(kAlphabet[(n >> 12) & 63]);
      b64.push_back(i + 1 < der.size() ? kAlphabet[(n >> 6) & 63] : '=');
      b64.push_back(i + 2 < der.size() ? kAlphabet[n & 63] : '=');
    }
    std::string out = "-----BEGIN CERTIFICATE-----\n";
    for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
    return out + "-----END CERTIFICATE-----\n";
  }
};

TEST_F(SecuredNodeClientTest, TrustUsersAndRolesOnEveryPolicyAndMode) {
  std::string log;
  ASSERT_EQ(RunScript("security_test.js", {m_home.Path(), m_home.File("client.pem"), m_home.File("client-key.pem")},
                      240000, log),
            0);
  // What reached the program is exactly what the operators asked for.
  size_t at = log.find("counts writes=");
  ASSERT_NE(at, std::string::npos);
  int writes = 0, reads = 0, commands = 0;
  ASSERT_EQ(std::sscanf(log.c_str() + at, "counts writes=%d deviceReads=%d commands=%d", &writes, &reads, &commands),
            3);
  EXPECT_TRUE(WaitFor([&] {
    return Callbacks().With([&](CallbackLog& log) { return static_cast<int>(log.unknownItems.size()) == commands; });
  }));
  Callbacks().With([&](CallbackLog& log) {
    EXPECT_EQ(static_cast<int>(log.writes.size()), writes);
    EXPECT_EQ(static_cast<int>(log.deviceReads.size()), reads);
    EXPECT_EQ(static_cast<int>(log.unknownItems.size()), commands);
    return 0;
  });
  EXPECT_EQ(writes, 7);  // six secured endpoints and None
}

// node-opcua-client logs on while another address floods the server with
// CreateSession requests on one connection: every round gets its session,
// anonymous and as a user, and reads (session_flood_test.js).
class SessionFloodNodeClientTest : public NodePeerTest {};

TEST_F(SessionFloodNodeClientTest, ARealClientLogsOnThroughAFloodFromAnotherAddress) {
  AddUsers();
  SessionFlood flood(Port(), SessionFlood::Way::OneConnection, "127.0.0.2");
  ASSERT_TRUE(WaitFor([&] { return flood.Created() >= limits::kMaxSessions; })) << "the flood fills the table";
  std::string log;
  EXPECT_EQ(RunScript("session_flood_test.js", {"6"}, 120000, log), 0);
}

// node-opcua-client with the certificates of a plant's authority (a root
// in pki/trusted, an intermediate it issued, clients of each), its sessions
// held open while the administrator puts the authority's revocation lists in
// place (revocation_peer.js). The server looks at the trust folders every
// 100 ms here instead of every 30 s.
class RevocationNodeClientTest : public NodePeerTest {
 protected:
  RevocationNodeClientTest() { m_revocationCheckMs = 100; }

  void SetUp() override {
    NodePeerTest::SetUp();
    if (!Ready()) return;
    m_root = IssueCertificate({.commonName = "Plant Root", .key = TestKey(0), .serial = 1}, nullptr, true);
    m_intermediate = IssueCertificate({.commonName = "Plant Line CA", .key = TestKey(1), .serial = 2}, &m_root, true);
    m_rootClient = IssueCertificate({.commonName = "Root Client",
                                     .applicationUri = "urn:plant:root-client",
                                     .dnsNames = {"localhost"},
                                     .key = TestKey(2),
                                     .serial = 10},
                                    &m_root);
    m_lineClient = IssueCertificate({.commonName = "Line Client",
                                     .applicationUri = "urn:plant:line-client",
                                     .dnsNames = {"localhost"},
                                     .key = TestKey(2),
                                     .serial = 11},
                                    &m_intermediate);
    ASSERT_FALSE(m_root.der.empty() || m_intermediate.der.empty() || m_rootClient.der.empty() ||
                 m_lineClient.der.empty());
    std::ofstream(m_home.File("root-client.pem")) << CertificatePem(m_rootClient.der);
    std::ofstream(m_home.File("line-client.pem")) << CertificatePem(m_lineClient.der);
    std::ofstream(m_home.File("line-client-chain.pem"))
        << CertificatePem(m_lineClient.der) + CertificatePem(m_intermediate.der);
    std::ofstream(m_home.File("client-key.pem")) << m_rootClient.keyPem;
    CollectLogLines();
    corvel_test::LineChild::Options options;
    options.argv = {"node", SourceDir() + "/tests/opcua/node/revocation_peer.js", std::to_string(Port()),
                    m_home.Path()};
    options.env = {"NODE_PATH=" + m_modules};
    options.stderrFile = m_home.File("revocation_peer.err");
    ASSERT_TRUE(m_peer.Start(options));
    ASSERT_EQ(Answer(), "{\"ready\":true}");
  }

  void TearDown() override {
    m_peer.Stop("quit", std::chrono::seconds(10));
    if (HasFailure()) {
      for (const std::string& line : LogLinesWith({""})) std::cout << "server: " << line << "\n";
      std::cout << "peer's stderr:\n" << ReadFile(m_home.File("revocation_peer.err"));
    }
    StopCollectingLogLines();
    NodePeerTest::TearDown();
  }

  // The next answer (a JSON line); whatever else the stack prints is shown.
  std::string Answer() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    std::string line;
    while (m_peer.ReadLine(line, deadline) == corvel_test::LineChild::Read::kLine) {
      if (line.rfind("{", 0) == 0) return line;
      std::cout << "      | " << line << "\n";
    }
    return "(no answer)";
  }
  std::string Command(const std::string& line) {
    std::cout << "peer: " << line << "\n";
    if (!m_peer.WriteLine(line)) return "(the peer is gone)";
    std::string answer = Answer();
    std::cout << "      " << answer << "\n";
    return answer;
  }
  // Opens a session as name with the certificate file (its key is the one
  // key of both clients); whether it got in.
  bool Open(const std::string& name, const std::string& uri, const std::string& certificateFile) {
    return Command("open " + name + " " + uri + " " + m_home.File(certificateFile) + " " +
                   m_home.File("client-key.pem")) == "{\"ok\":true}";
  }
  // Whether the server ended the held session within the time.
  bool Ended(const std::string& name) { return Command("ended " + name + " 20000").rfind("{\"ended\":true", 0) == 0; }
  // Puts a file under pki/ as an administrator copies it: whole, at once.
  void Place(const std::string& path, const std::string& bytes) {
    const std::string target = m_home.File("pki/" + path);
    const std::string beside = m_home.File("placing.tmp");
    std::ofstream(beside, std::ios::binary) << bytes;
    std::filesystem::rename(beside, target);
  }
  static std::string Thumbprint(const IssuedCertificate& certificate) {
    return crypto::Certificate::FromBytes(certificate.der).ThumbprintHex();
  }

  IssuedCertificate m_root, m_intermediate, m_rootClient, m_lineClient;
  corvel_test::LineChild m_peer;
};

TEST_F(RevocationNodeClientTest, AClientIsShutOutOnceRevokedAndItsSessionHeldOpenEndsWithoutARestart) {
  Place("trusted/root.der", m_root.der);
  Place("trusted/crl/root.crl", MakeRevocationList(m_root, {}));
  // The chain runs through the intermediate the client sends, then through
  // the one of pki/issuers.
  EXPECT_TRUE(Open("sent", "urn:plant:line-client", "line-client-chain.pem"));
  EXPECT_FALSE(Open("unknown", "urn:plant:line-client", "line-client.pem")) << "no intermediate, no chain";
  EXPECT_TRUE(WaitForLogLine("BadCertificateUntrusted (certificate \"Line Client\""));
  Place("issuers/certs/line-ca.der", m_intermediate.der);
  Place("issuers/crl/line-ca.crl", MakeRevocationList(m_intermediate, {}));
  EXPECT_TRUE(Open("line", "urn:plant:line-client", "line-client.pem"));
  EXPECT_TRUE(Open("root", "urn:plant:root-client", "root-client.pem"));

  // The root revokes its client: the session held open ends, and the
  // client gets in no more; the others stay.
  Place("trusted/crl/root.crl", MakeRevocationList(m_root, {&m_rootClient}));
  EXPECT_TRUE(Ended("root"));
  EXPECT_TRUE(WaitForLogLine("BadCertificateRevoked (certificate \"Root Client\" [" + Thumbprint(m_rootClient) +
                             "] refused: revoked by its authority \"Plant Root\" [" + Thumbprint(m_root) +
                             "]); 1 session closed"));
  EXPECT_FALSE(Open("root-again", "urn:plant:root-client", "root-client.pem"));
  // Refused at the door too: the line of the held session and this one.
  EXPECT_TRUE(WaitFor([&] { return LogLinesWith({"BadCertificateRevoked", Thumbprint(m_rootClient)}).size() == 2; }));
  EXPECT_EQ(Command("read line"), "{\"ok\":true}");
  EXPECT_EQ(Command("read sent"), "{\"ok\":true}");

  // The root revokes the intermediate: its clients follow, however their
  // chain runs.
  Place("trusted/crl/root.crl", MakeRevocationList(m_root, {&m_rootClient, &m_intermediate}));
  EXPECT_TRUE(Ended("line"));
  EXPECT_TRUE(Ended("sent"));
  EXPECT_TRUE(WaitForLogLine("BadCertificateIssuerRevoked (certificate \"Line Client\" [" + Thumbprint(m_lineClient) +
                             "] refused: its authority \"Plant Line CA\" [" + Thumbprint(m_intermediate) +
                             "] revoked by \"Plant Root\""));
  EXPECT_FALSE(Open("line-again", "urn:plant:line-client", "line-client.pem"));
  EXPECT_FALSE(Open("sent-again", "urn:plant:line-client", "line-client-chain.pem"));
  // Two connections closed, two refused at the door.
  EXPECT_TRUE(WaitFor([&] {
    return LogLinesWith({"BadCertificateIssuerRevoked", Thumbprint(m_lineClient)}).size() == 4;
  }));
  EXPECT_TRUE(WaitFor([] { return NumbrClientConnections() == 0; }));
  const std::string rejected = m_home.File("pki/rejected");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(rejected), {}), 1)
      << "only the client without a chain is kept in rejected; the revoked are not";
}

// One certificate holds two connections, a session on each with Publish
// requests that the server holds. Once a list revokes it, each connection
// hears its Error, with the revocation's status, and nothing else: no
// answer to what its session held, neither before the Error (the other
// connection's close ends its session too) nor after it. Each connection's
// line counts its own session.
TEST_F(RevocationNodeClientTest, EachConnectionOfARevokedCertificateHearsItsErrorAloneAndLast) {
  Place("trusted/root.der", m_root.der);
  Place("trusted/crl/root.crl", MakeRevocationList(m_root, {}));
  const std::vector<std::string> names{"first", "second"};
  for (const std::string& name : names) {
    ASSERT_TRUE(Open(name, "urn:plant:root-client", "root-client.pem"));
    const std::string subscribed = Command("subscribe " + name);
    ASSERT_EQ(subscribed.rfind("{\"ok\":true,\"pending\":", 0), 0u) << subscribed;
  }
  Place("trusted/crl/root.crl", MakeRevocationList(m_root, {&m_rootClient}));
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(Ended(name));
    EXPECT_EQ(Command("heard " + name), "{\"heard\":[\"ERR 0x801d0000\"],\"closed\":true}");
  }
  const std::string closed = "BadCertificateRevoked (certificate \"Root Client\" [" + Thumbprint(m_rootClient) +
                             "] refused: revoked by its authority \"Plant Root\" [" + Thumbprint(m_root) +
                             "]); 1 session closed";
  EXPECT_TRUE(WaitFor([&] { return LogLinesWith({closed}).size() == 2; })) << closed;
  EXPECT_TRUE(LogLinesWith({"sessions closed"}).empty());
}

// One list revokes two certificates at once, each on a connection of its
// own that holds a different number of sessions: each connection's line
// counts the sessions of that connection.
TEST_F(RevocationNodeClientTest, EachRevokedConnectionsLineCountsTheSessionsOfThatConnection) {
  Place("trusted/root.der", m_root.der);
  Place("trusted/crl/root.crl", MakeRevocationList(m_root, {}));
  Place("issuers/certs/line-ca.der", m_intermediate.der);
  Place("issuers/crl/line-ca.crl", MakeRevocationList(m_intermediate, {}));
  ASSERT_TRUE(Open("root", "urn:plant:root-client", "root-client.pem"));
  ASSERT_TRUE(Open("line", "urn:plant:line-client", "line-client.pem"));
  for (const std::string name : {"line-2", "line-3"}) ASSERT_EQ(Command("another " + name + " line"), "{\"ok\":true}");

  Place("trusted/crl/root.crl", MakeRevocationList(m_root, {&m_rootClient, &m_intermediate}));
  for (const std::string name : {"root", "line", "line-2", "line-3"}) EXPECT_TRUE(Ended(name)) << name;
  const std::string root = "BadCertificateRevoked (certificate \"Root Client\" [" + Thumbprint(m_rootClient) +
                           "] refused: revoked by its authority \"Plant Root\" [" + Thumbprint(m_root) +
                           "]); 1 session closed";
  const std::string line = "BadCertificateIssuerRevoked (certificate \"Line Client\" [" + Thumbprint(m_lineClient) +
                           "] refused: its authority \"Plant Line CA\" [" + Thumbprint(m_intermediate) +
                           "] revoked by \"Plant Root\" [" + Thumbprint(m_root) + "]); 3 sessions closed";
  EXPECT_TRUE(WaitFor([] { return LogLinesWith({"Revoked (certificate"}).size() == 2; }));
  const std::vector<std::string> closed = LogLinesWith({"Revoked (certificate"});
  EXPECT_EQ(LogLinesWith({root}).size(), 1u)
      << "expected: " << root << "\nlogged: " << ::testing::PrintToString(closed);
  EXPECT_EQ(LogLinesWith({line}).size(), 1u)
      << "expected: " << line << "\nlogged: " << ::testing::PrintToString(closed);
}

}  // namespace
}  // namespace opcua::test
