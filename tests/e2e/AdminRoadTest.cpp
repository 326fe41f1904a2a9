// The server's administration in the web console of the program itself:
// an OPC UA client with a certificate the server does not know is refused
// and its certificate kept among the rejected; an operator in Debian's
// chromium trusts it on the Certificates view; the client comes in.
// Binds the fixed ports 9500 and 9300: runs one at a time with the other
// program tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "LineChild.h"
#include "ProgramRoadFixture.h"
#include "TestCertificates.h"
#include "opcua/UserStore.h"

namespace corvel_test {
namespace {

using namespace std::chrono_literals;

// SetUp gives this password to anna, and the browser's login command sends it again. The two must
// match for the login to succeed.
constexpr const char* kPassword = "anna-Passw0rd";

// A JSON-line child of the tests' node scripts.
class LinePeer {
 public:
  // Stop gets the quit line chosen at Start: the revocation peer takes "quit", the browser script
  // a JSON quit command.
  ~LinePeer() { m_child.Stop(m_quit, 20s); }
  bool Start(std::vector<std::string> argv, const std::string& stderrFile, std::string quit) {
    m_quit = std::move(quit);
    LineChild::Options options;
    options.argv = std::move(argv);
    // node finds the build tree's npm modules through NODE_PATH. The child's stderr goes to the
    // given file in the home.
    options.env = {"NODE_PATH=" + SourceDir() + "/build/npm/node_modules"};
    options.stderrFile = stderrFile;
    return m_child.Start(options);
  }
  // An empty line writes nothing and only waits for the next answer, which is how each peer's
  // first line is read. Lines that do not start with '{' are skipped. A timeout or an ended child
  // gives an object holding only "error", so a caller's value("ok") reads false.
  QJsonObject Say(const std::string& line, std::chrono::milliseconds timeout = 90s) {
    if (!line.empty() && !m_child.WriteLine(line)) return QJsonObject{{"error", "the peer is gone"}};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string text;
    while (m_child.ReadLine(text, deadline) == LineChild::Read::kLine)
      if (!text.empty() && text[0] == '{') return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
    return QJsonObject{{"error", "no answer in time"}};
  }

 private:
  LineChild m_child;
  std::string m_quit;
};

class AdminRoadTest : public ProgramRoadTest {
 protected:
  // The test relies on the console this option starts, through consolePort and
  // pki/console/cert.pem.
  AdminRoadTest() : ProgramRoadTest(RoadOptions{.console = true}) {}

  void SetUp() override {
    ProgramRoadTest::SetUp();
    // A skipped or fatally failed base SetUp ends this one before the user store is touched.
    if (IsSkipped() || HasFatalFailure()) return;
    // anna is stored as an operator before the test body calls StartServer.
    opcua::UserStore users(opcua::UserStore::PathIn(home.Path()));
    std::string error;
    ASSERT_TRUE(users.Add("anna", opcua::Role::Operator, kPassword, error)) << error;
  }
};

TEST_F(AdminRoadTest, AClientTrustedInTheBrowserComesIn) {
  // A new client certificate that the server has never seen. Its PEM and key go into the home for
  // the node peer to load.
  auto hmi = opcua::test::IssueCertificate({.commonName = "hmi", .applicationUri = "urn:plant:hmi"}, nullptr);
  ASSERT_FALSE(hmi.der.empty());
  std::ofstream(home.File("hmi.pem")) << opcua::test::CertificatePem(hmi.der);
  std::ofstream(home.File("hmi-key.pem")) << hmi.keyPem;
  // The browser's trust command names this thumbprint, and the server's log line quotes it.
  const std::string thumbprint = opcua::crypto::Certificate::FromBytes(hmi.der).ThumbprintHex();
  StartServer();
  if (HasFatalFailure()) return;

  LinePeer peer;
  ASSERT_TRUE(
      peer.Start({"node", SourceDir() + "/tests/opcua/node/revocation_peer.js", std::to_string(opcPort), home.Path()},
                 home.File("peer.err"), "quit"));
  // The empty Say only reads the peer's greeting; a peer that never reports ready fails here.
  ASSERT_TRUE(peer.Say("").value("ready").toBool());
  const std::string open = "open hmi urn:plant:hmi " + home.File("hmi.pem") + " " + home.File("hmi-key.pem");
  // The first open, with the unknown certificate, must be refused. The server must then keep the
  // certificate in a non-empty pki/rejected directory.
  QJsonObject refused = peer.Say(open);
  ASSERT_FALSE(refused.value("ok").toBool()) << NodeClient::ToText(refused);
  const std::string rejected = home.Path() + "pki/rejected";
  ASSERT_TRUE(std::filesystem::is_directory(rejected));
  ASSERT_FALSE(std::filesystem::is_empty(rejected));

  LinePeer browser;
  ASSERT_TRUE(
      browser.Start({"node", SourceDir() + "/tests/e2e/node/admin_browser.js",
                     "https://127.0.0.1:" + std::to_string(consolePort) + "/", home.File("pki/console/cert.pem")},
                    home.File("browser.err"), "{\"do\":\"quit\"}"));
  // Chromium's start and the first page load get 120 s, and the page must answer with HTTP status
  // 200.
  const QJsonObject ready = browser.Say("", 120s);
  ASSERT_EQ(ready.value("status").toInt(), 200) << NodeClient::ToText(ready);
  const QJsonObject login = browser.Say(R"({"do":"login","user":"anna","password":")" + std::string(kPassword) + "\"}");
  ASSERT_TRUE(login.value("ok").toBool()) << NodeClient::ToText(login);
  // After the trust, the answer must report success and no longer list the thumbprint among the
  // rejected. The page must show no errors.
  const QJsonObject trusted = browser.Say(R"({"do":"trust","thumbprint":")" + thumbprint + "\"}");
  ASSERT_TRUE(trusted.value("ok").toBool()) << NodeClient::ToText(trusted);
  EXPECT_EQ(trusted.value("message").toString().toStdString(), "Certificate trusted.");
  EXPECT_FALSE(trusted.value("rejected").toArray().contains(QString::fromStdString(thumbprint)));
  EXPECT_TRUE(trusted.value("errors").toArray().isEmpty()) << NodeClient::ToText(trusted);

  // The store is read afresh at each connection: the client comes in.
  const QJsonObject admitted =
      peer.Say("open hmi2 urn:plant:hmi " + home.File("hmi.pem") + " " + home.File("hmi-key.pem"));
  EXPECT_TRUE(admitted.value("ok").toBool()) << NodeClient::ToText(admitted);
  // The new session hmi2 must also serve a Read, not only open.
  EXPECT_TRUE(peer.Say("read hmi2").value("ok").toBool());
  // The settings view's forms and the users view, as an operator uses them.
  const QJsonObject settings = browser.Say(R"({"do":"settings","heartbeat":45,"broker":"ftp://broker.plant"})");
  EXPECT_EQ(settings.value("message").toString().toStdString(), "Saved.") << NodeClient::ToText(settings);
  EXPECT_EQ(settings.value("heartbeat").toInt(), 45);
  EXPECT_EQ(settings.value("refusal").toString().toStdString(),
            "MQTT Broker \"ftp://broker.plant\" is not mqtt:// or mqtts://");
  EXPECT_TRUE(settings.value("errors").toArray().isEmpty()) << NodeClient::ToText(settings);
  const QJsonObject users = browser.Say(R"({"do":"adduser","name":"bob","role":"observer","password":"bob-Secret1"})");
  EXPECT_EQ(users.value("message").toString().toStdString(), "User bob saved as observer.")
      << NodeClient::ToText(users);
  EXPECT_TRUE(users.value("errors").toArray().isEmpty()) << NodeClient::ToText(users);
  // The user store is opened afresh from the home, and bob's password must map to the Observer
  // role.
  EXPECT_EQ(opcua::UserStore(opcua::UserStore::PathIn(home.Path())).Check("bob", "bob-Secret1"), opcua::Role::Observer);
  // The server's output records each change with the user and the address: the heartbeat change,
  // and the trust naming the certificate's common name "hmi" and its thumbprint.
  EXPECT_NE(server->Output().find("web console: anna at 127.0.0.1 set the heartbeat tolerance to 45 s"),
            std::string::npos);
  EXPECT_NE(server->Output().find("web console: anna at 127.0.0.1 trusted the client certificate \"hmi\" [" +
                                  thumbprint + "]"),
            std::string::npos)
      << server->Output();
}

}  // namespace
}  // namespace corvel_test
