// The server's administration through the console's API beside the
// window's own menus and dialogs: the same settings in the store, the same
// listeners, users, certificates and service; bad input refused with the
// reason and nothing changed; every change logged once with who made it;
// an observer and a page of another origin refused on every route.

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <filesystem>
#include <fstream>

#include "CommandsTestKit.h"
#include "FakeTools.h"
#include "TestCertificates.h"
#include "base/Globals.h"
#include "opcua/CertificateStore.h"
#include "opcua/StatusCodes.h"
#include "opcua/UserStore.h"
#include "platform/SettingsStore.h"
#include "shell/SecurityDialog.h"
#include "shell/ServerPorts.h"
#include "shell/SpinDialogs.h"

using namespace corvel_test;

namespace {

// One QApplication for the whole test program, made before the first test and deleted after the
// last; Qt needs it to exist before any widget or action is created.
class AppEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The variables are static because QApplication keeps references to argc and argv for its
    // whole lifetime.
    static int argc = 1;
    static char name[] = "shell_admin_commands_tests";
    static char* argv[] = {name, nullptr};
    m_app = new QApplication(argc, argv);
  }
  void TearDown() override { delete m_app; }

 private:
  QApplication* m_app = nullptr;
};
// Registering in a namespace-scope initializer runs before main; gtest owns the environment from
// then on, and the pointer is kept only so the call has somewhere to go.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new AppEnvironment);

// Gives "" when the body is not a JSON object, lacks the key or holds a non-string there.
// Expecting "" therefore also checks that no message or error was sent.
std::string Member(const Answer& answer, const char* key) {
  const auto json = ParseJson(answer.body);
  return json.IsObject() && json.HasMember(key) && json[key].IsString() ? json[key].GetString() : "";
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The log, folder and network-interface routes change process-wide globals; SetUp saves them and
// TearDown puts them back, so no later test starts from this test's values. TearDown also drops
// the two environment variables the service test sets, before the base class cleans up.
class AdminCommandTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    saved = {gShowLog.load(), gSaveLog.load(), gLogPath, gNicIp, gNicList};
  }
  void TearDown() override {
    gShowLog = saved.show;
    gSaveLog = saved.save;
    gLogPath = saved.logPath;
    gNicIp = saved.nicIp;
    gNicList = saved.nics;
    ::unsetenv("CORVELOPC_SYSTEMCTL");
    ::unsetenv("CORVELOPC_UNIT_DIR");
    CommandsTest::TearDown();
  }
  // The whole settings file is read, so a snapshot taken before refused requests can be compared
  // with one taken after, to show nothing was written.
  static std::string Store() { return ReadAll(platform::SettingsStore::DefaultPath()); }
  std::string UsersFile() const { return ReadAll(opcua::UserStore::PathIn(home.Path())); }
  std::string Pki() const { return opcua::CertificateStore::PkiFolder(home.Path()); }
  // The revocation-list route takes the file's bytes as the body, not JSON.
  Answer Upload(const std::string& path, const std::string& bytes, const Credentials& who) {
    return Send("POST", path, bytes, who, "application/octet-stream");
  }
  // A client certificate the store refused and kept in rejected/.
  std::string RejectClient(const std::string& name) {
    std::filesystem::create_directories(Pki() + "/rejected");
    opcua::CertificateStore store(Pki());
    auto client = opcua::test::IssueCertificate(
        {.commonName = name, .applicationUri = "urn:plant:" + name, .key = opcua::test::TestKey(0)}, nullptr);
    const auto cert = opcua::crypto::Certificate::FromBytes(client.der);
    std::string why;
    EXPECT_EQ(store.Validate(cert, why), opcua::status::BadCertificateUntrusted) << why;
    return cert.ThumbprintHex();
  }

  struct Saved {
    int show, save;
    std::string logPath, nicIp;
    std::vector<tIPNODE> nics;
  } saved;
};

// MAC[5] is the last byte of the address; the network-interface case expects it back in gNicMac[5]
// (0x77 for eth7).
tIPNODE Nic(const std::string& ip, const std::string& name, uint8_t last) {
  tIPNODE node;
  node.IP = ip;
  node.Description = name;
  node.Type = 6;
  node.OperStatus = 1;
  node.MAC[5] = last;
  return node;
}

// Each setting through the API lands where the window's dialog puts it,
// and the console's change is logged once with who made it.
TEST_F(AdminCommandTest, SettingsThroughTheApiAreTheWindowsSettings) {
  // The window's dialogs first: what they store is what the API must store.
  w->onDialog = [](QDialog& d) {
    auto& spin = dynamic_cast<TfmSpinDialog&>(d);
    spin.CSpinEdit1->setValue(d.windowTitle() == "GW Socket timeout Setting" ? 40 : 20);
    spin.btnOK->click();
  };
  w->FindAction("Output Control Timeout")->trigger();
  w->FindAction("Heartbeat Tolerance")->trigger();
  EXPECT_EQ(RegReadInt(kCommandsSystemKey, "Socket Timeout", 0), 20000);
  EXPECT_EQ(RegReadInt(kCommandsSystemKey, "Modbus Timeout", 0), 20000);
  EXPECT_EQ(RegReadInt(kCommandsSystemKey, "Heartbeat Tolerance", 0), 40);
  // Changes made in the window are not logged as the console's.
  EXPECT_EQ(LogCount("web console"), 0u);

  // The loopback entry differs from Nic's defaults only in Type, and starts as the selected
  // interface; after the switch to eth7, the final GET offers one interface.
  gNicList = {Nic("127.0.0.1", "lo", 1), Nic("10.20.30.40", "eth7", 0x77)};
  gNicList[0].Type = 24;
  gNicIp = "127.0.0.1";
  const std::string logFolder = home.Path() + "logs/plant";
  const Credentials anna = Operator();
  QAction* autoSave = w->FindAction("Auto-save Updated Configuration");
  struct Case {
    const char* route;
    std::string body;
    std::function<void()> check;
    std::string line;
    std::string message;
  };
  // The cases run in order against one server. The timeout case expects 30 s stored as 30000 ms in
  // both globals and both keys. The log case expects the missing folder to be created and saved
  // with a trailing slash. The mqtt case expects the broker's blanks trimmed.
  const Case cases[] = {
      {"/api/settings/timeouts", R"({"seconds":30})",
       [] {
         EXPECT_EQ(gSocketTimeout.load(), 30000);
         EXPECT_EQ(gModbusTimeout.load(), 30000);
         EXPECT_EQ(RegReadInt(kCommandsSystemKey, "Socket Timeout", 0), 30000);
         EXPECT_EQ(RegReadInt(kCommandsSystemKey, "Modbus Timeout", 0), 30000);
       },
       "set the output control time-out to 30 s", ""},
      {"/api/settings/heartbeat", R"({"seconds":300})",
       [] {
         EXPECT_EQ(gHeartbeatTolerance.load(), 300);
         EXPECT_EQ(RegReadInt(kCommandsSystemKey, "Heartbeat Tolerance", 0), 300);
       },
       "set the heartbeat tolerance to 300 s", ""},
      {"/api/settings/auto-save", R"({"on":false})",
       [&] {
         EXPECT_EQ(gAutoSave.load(), 0);
         EXPECT_EQ(RegReadInt(kCommandsSystemKey, "Auto Save", -1), 0);
         EXPECT_FALSE(autoSave->isChecked());
       },
       "turned Auto Save off", ""},
      {"/api/settings/log", R"({"show":true,"save":true,"folder":")" + logFolder + R"(/"})",
       [&] {
         EXPECT_EQ(gSaveLog.load(), 1);
         EXPECT_EQ(gLogPath, logFolder + "/");
         EXPECT_TRUE(std::filesystem::is_directory(logFolder));
         EXPECT_EQ(RegReadString(kCommandsSystemKey, "Log Path", ""), logFolder + "/");
         EXPECT_EQ(RegReadInt(kCommandsSystemKey, "Save Log", -1), 1);
       },
       "turned the log files on, set the log folder to \"" + logFolder + "/\"", ""},
      {"/api/settings/network-interface", R"({"address":"10.20.30.40"})",
       [] {
         EXPECT_EQ(gNicIp, "10.20.30.40");
         EXPECT_EQ(gNicMac[5], 0x77);
         EXPECT_EQ(RegReadString(kCommandsSystemKey, "NIC_IP", ""), "10.20.30.40");
       },
       "chose the network interface eth7 (10.20.30.40)", ""},
      {"/api/settings/mqtt", R"({"broker":" mqtts://broker.plant ","user":"line3","queueLimitMB":256})",
       [] {
         EXPECT_EQ(RegReadString(kCommandsSystemKey, "MQTT Broker", ""), "mqtts://broker.plant");
         EXPECT_EQ(RegReadString(kCommandsSystemKey, "MQTT User", ""), "line3");
         EXPECT_EQ(RegReadInt(kCommandsSystemKey, "MQTT Queue Limit MB", 0), 256);
       },
       "changed the MQTT publisher's settings for the next start (MQTT Broker, MQTT User, MQTT Queue Limit MB)",
       "The settings take effect at the next start."},
      {"/api/settings/security", R"({"anonymous":0})",
       [] { EXPECT_EQ(RegReadInt(kCommandsSystemKey, "Anonymous Access", -1), 0); },
       "set the anonymous access of OPC UA to refused for the next start",
       "The settings take effect at the next start."},
  };
  // The log settings are fixed before the cases, so the log case's change of gSaveLog from 0 to 1
  // is its own; TearDown restores them.
  gShowLog = 1;
  gSaveLog = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    const Answer answer = Post(c.route, c.body, anna);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(Member(answer, "message"), c.message);
    c.check();
    const std::string line = "web console: anna at 127.0.0.1 " + c.line;
    EXPECT_TRUE(WaitForLog(line));
    // Exactly one line per change: a route that logged twice would fail here.
    EXPECT_EQ(LogCount(line), 1u);
  }

  // What the forms show (GET /api/server) follows.
  const Answer server = Send("GET", "/api/server", "", anna);
  ASSERT_EQ(server.status, 200) << server.body;
  const auto json = ParseJson(server.body);
  ASSERT_TRUE(json.IsObject()) << server.body;
  EXPECT_EQ(json["timeoutSeconds"].GetInt(), 30);
  EXPECT_FALSE(json["autoSave"].GetBool());
  EXPECT_STREQ(json["mqtt"]["broker"].GetString(), "mqtts://broker.plant");
  EXPECT_EQ(json["anonymous"].GetInt(), 0);
  // The loopback that was chosen is no longer offered.
  ASSERT_EQ(json["networkInterfaces"].Size(), 1u);
  EXPECT_TRUE(json["networkInterfaces"][0]["selected"].GetBool());
  EXPECT_TRUE(json["listening"].GetBool());
}

// Stop and start listening, and the active-tag port: the listeners move as
// the window's menu moves them; stopping asks first.
TEST_F(AdminCommandTest, TheListenersFollowTheApi) {
  ASSERT_TRUE(w->Ports()->IsListening());
  const Credentials anna = Operator();
  // Without "confirm" the stop is not done: 409 with the window's question, and the listeners keep
  // running.
  Answer answer = Post("/api/ports/listen", R"({"listen":false})", anna);
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(Member(answer, "error"), "Are you sure want to stop listen?");
  EXPECT_TRUE(w->Ports()->IsListening());

  answer = Post("/api/ports/listen", R"({"listen":false,"confirm":true})", anna);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_FALSE(w->Ports()->IsListening());
  EXPECT_NE(w->FindAction("Start Listen"), nullptr);
  EXPECT_TRUE(WaitForLog("web console: anna at 127.0.0.1 stopped listening"));

  // The window's menu starts them again; the console's answer is then a
  // change of nothing.
  w->FindAction("Start Listen")->trigger();
  EXPECT_TRUE(w->Ports()->IsListening());
  // The listeners are already started, so listen:true changes nothing; it is answered 200, and no
  // "started listening" line is logged.
  EXPECT_EQ(Post("/api/ports/listen", R"({"listen":true})", anna).status, 200);
  EXPECT_EQ(LogCount("started listening"), 0u);

  // A free port, so the listener can bind it. The new port must reach the global, the stored
  // setting, the running listener and the window's panel text.
  const int port = FreePort();
  answer = Post("/api/ports/active-tag", "{\"port\":" + std::to_string(port) + "}", anna);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(gActiveTagPort.load(), port);
  EXPECT_EQ(RegReadInt(kCommandsSystemKey, "Active Tag Port", 0), port);
  EXPECT_EQ(w->Ports()->ListeningPort(PortKind::kActiveTag), port);
  EXPECT_EQ(w->Ports()->PortPanelText(), "Start Listen Port:" + std::to_string(port));  // the window's words
  EXPECT_TRUE(WaitForLog("web console: anna at 127.0.0.1 set the active-tag listen port to " + std::to_string(port)));
}

// Bad input: the reason and its field, nothing written, nothing logged.
TEST_F(AdminCommandTest, BadInputIsRefusedAndChangesNothing) {
  const Credentials anna = Operator();
  gNicList = {Nic("10.20.30.40", "eth7", 0x77)};
  gNicIp = "10.20.30.40";
  // field is the JSON member the error is about; a request for a confirmation reports "confirm".
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    int status;
    std::string error;
    const char* field;
  };
  // The limits are probed at their edges: 0 and 241 around 1..240, 4 below 5, port 65536, a
  // password of 257 characters. Type errors ("5" as text, 1 for a boolean, 7 for a user) get their
  // own messages. A path that climbs out with "../" finds no revocation list.
  const Case cases[] = {
      {"POST", "/api/settings/timeouts", R"({"seconds":0})", 400, "The time-out must be between 1 and 240", "seconds"},
      {"POST", "/api/settings/timeouts", R"({"seconds":241})", 400, "The time-out must be between 1 and 240",
       "seconds"},
      {"POST", "/api/settings/timeouts", R"({"seconds":"5"})", 400, "seconds is not a whole number", "seconds"},
      {"POST", "/api/settings/heartbeat", R"({"seconds":4})", 400, "The heartbeat tolerance must be between 5 and 300",
       "seconds"},
      {"POST", "/api/ports/active-tag", R"({"port":65536})", 400, "The port must be between 1 and 65535", "port"},
      {"POST", "/api/ports/listen", R"({"listen":false})", 409, "Are you sure want to stop listen?", "confirm"},
      {"POST", "/api/settings/auto-save", R"({"on":1})", 400, "on is not true or false", "on"},
      {"POST", "/api/settings/auto-save", R"({})", 400, "on is missing", "on"},
      {"POST", "/api/settings/log", R"({"folder":"relative/logs"})", 400, "The log folder must be an absolute path",
       "folder"},
      {"POST", "/api/settings/log", R"({"folder":"/tmp/../etc"})", 400, "The log folder is not a usable path",
       "folder"},
      {"POST", "/api/settings/log", R"({"folder":"/proc/1/none"})", 400, "The log folder cannot be made", "folder"},
      {"POST", "/api/settings/network-interface", R"({"address":"10.9.9.9"})", 400, "No such network interface",
       "address"},
      {"POST", "/api/settings/mqtt", R"({"broker":"ftp://x"})", 400,
       "MQTT Broker \"ftp://x\" is not mqtt:// or mqtts://", "broker"},
      {"POST", "/api/settings/mqtt", R"({"queueLimitMB":0})", 400, "MQTT Queue Limit MB must be between 1 and 1048576",
       "queueLimitMB"},
      {"POST", "/api/settings/mqtt", R"({"user":"a\nb"})", 400, "MQTT User is not a usable text", "user"},
      {"POST", "/api/settings/mqtt", R"({"user":7})", 400, "user is not text", "user"},
      {"POST", "/api/settings/security", R"({"anonymous":3})", 400, "The anonymous access must be between 0 and 2",
       "anonymous"},
      {"POST", "/api/users", R"({"name":"bad name","role":"operator","password":"pw"})", 400,
       "a user name has 1 to 64 letters, digits or . _ - @", "name"},
      {"POST", "/api/users", R"({"name":"bob","role":"admin","password":"pw"})", 400,
       "the role is observer or operator", "role"},
      {"POST", "/api/users", R"({"name":"bob","role":"operator","password":""})", 400,
       "the password has 1 to 256 characters", "password"},
      {"POST", "/api/users", "{\"name\":\"bob\",\"role\":\"operator\",\"password\":\"" + std::string(257, 'p') + "\"}",
       400, "the password has 1 to 256 characters", "password"},
      {"PUT", "/api/users/nobody", R"({"role":"observer"})", 404, "no user nobody", "name"},
      {"PUT", "/api/users/otto", R"({})", 400, "role or password is missing", "role"},
      {"DELETE", "/api/users/nobody", R"({"confirm":true})", 404, "no user nobody", "name"},
      {"DELETE", "/api/users/otto", R"({})", 409, "Are you sure want to remove the user?", "confirm"},
      {"POST", "/api/certificates/trust", R"({"thumbprint":"00ff"})", 404,
       "No rejected certificate with that thumbprint", "thumbprint"},
      {"POST", "/api/certificates/remove-trusted", R"({"thumbprint":""})", 404,
       "No trusted certificate with that thumbprint", "thumbprint"},
      {"POST", "/api/certificates/crl/remove", R"({"file":"trusted/crl/../../users"})", 404, "No such revocation list",
       "file"},
      {"POST", "/api/service/unregister", R"({})", 409, "Are you sure want to unregister OPC Server?", "confirm"},
      {"POST", "/api/service/run-as-service", R"({"on":"yes"})", 400, "on is not true or false", "on"},
  };
  // Snapshots taken before the refused requests; after all of them the files must be byte for byte
  // the same.
  const std::string store = Store();
  const std::string users = UsersFile();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    const Answer answer = Send(c.method, c.path, c.body, anna);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(Member(answer, "error"), c.error);
    EXPECT_EQ(Member(answer, "field"), c.field);
  }
  // A list file that is none, or of an authority the store does not hold.
  auto other =
      opcua::test::IssueCertificate({.commonName = "Other Root", .key = opcua::test::TestKey(1)}, nullptr, true);
  // Three uploads: bytes that are no list, an empty body, and a well-formed list from an unknown
  // authority. Each must get 400 with the field "file".
  const std::pair<std::string, std::string> lists[] = {
      {"not a list", "The file is not a certificate revocation list"},
      {"", "The file is empty"},
      {opcua::test::MakeRevocationList(other, {}), "No certificate of its authority \"Other Root\" in the store"},
  };
  for (const auto& [bytes, error] : lists) {
    const Answer answer = Upload("/api/certificates/crl", bytes, anna);
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_EQ(Member(answer, "error"), error);
    EXPECT_EQ(Member(answer, "field"), "file");
  }
  EXPECT_EQ(Store(), store);
  EXPECT_EQ(UsersFile(), users);
  EXPECT_TRUE(w->Ports()->IsListening());
  EXPECT_FALSE(std::filesystem::exists(Pki() + "/trusted/crl"));
  // Refused requests log nothing under the operator's name.
  EXPECT_EQ(LogCount("web console: anna"), 0u);
}

// Every route of the administration refuses an observer, and a browser's
// request from another origin; nothing changes.
TEST_F(AdminCommandTest, ObserversAndOtherOriginsChangeNothing) {
  // All 22 administration routes, reads included.
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/api/server"},
      {"POST", "/api/ports/listen"},
      {"POST", "/api/ports/active-tag"},
      {"POST", "/api/settings/timeouts"},
      {"POST", "/api/settings/heartbeat"},
      {"POST", "/api/settings/auto-save"},
      {"POST", "/api/settings/log"},
      {"POST", "/api/settings/network-interface"},
      {"POST", "/api/settings/mqtt"},
      {"POST", "/api/settings/security"},
      {"GET", "/api/users"},
      {"POST", "/api/users"},
      {"PUT", "/api/users/otto"},
      {"DELETE", "/api/users/otto"},
      {"POST", "/api/certificates/trust"},
      {"POST", "/api/certificates/delete-rejected"},
      {"POST", "/api/certificates/remove-trusted"},
      {"POST", "/api/certificates/crl"},
      {"POST", "/api/certificates/crl/remove"},
      {"POST", "/api/service/run-as-service"},
      {"POST", "/api/service/register"},
      {"POST", "/api/service/unregister"},
  };
  // One body with every member any route reads, all of them usable and with confirm true, so a
  // refusal here can only come from the role or origin check and not from validation.
  const std::string body =
      R"({"listen":false,"port":1,"seconds":9,"on":false,"folder":"/tmp","address":"127.0.0.1","broker":"",)"
      R"("anonymous":2,"name":"otto","role":"operator","password":"pw","thumbprint":"00","file":"x","confirm":true})";
  const std::string store = Store();
  const std::string users = UsersFile();
  const Credentials otto = Observer();
  Credentials foreign = Operator();
  // An operator's credentials with a different origin, so the refusal cannot be put down to the
  // role.
  foreign.origin = "https://evil.example";
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(std::string(method) + " " + path);
    Answer answer = Send(method, path, body, otto);
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(Member(answer, "error"), "operators only");
    // Each refusal of the observer is logged with the method, the path, the user and the address.
    EXPECT_TRUE(WaitForLog(std::string("web console: refused ") + method + " " + path + " of otto at 127.0.0.1"));
    // Only the routes that change something are also tried from the other origin.
    if (std::string(method) == "GET") continue;
    answer = Send(method, path, body, foreign);
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(Member(answer, "error"), "the request comes from another origin");
  }
  EXPECT_EQ(Store(), store);
  EXPECT_EQ(UsersFile(), users);
  EXPECT_TRUE(w->Ports()->IsListening());
}

// The users: added, a new role, a new password, removed after the
// question; each counts at the next login, and no password reaches the log
// or an answer. The window's dialog saves a user the same way.
TEST_F(AdminCommandTest, UsersThroughTheApiCountAtTheNextLogin) {
  const Credentials anna = Operator();
  Answer answer = Post("/api/users", R"({"name":"bob","role":"operator","password":"bob-Secret1"})", anna);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(Member(answer, "message"), "User bob saved as operator.");
  EXPECT_TRUE(WaitForLog("web console: anna at 127.0.0.1 added the user bob as operator"));
  // A fresh login for each check below, since a role or password change is expected to count only
  // at the next login.
  Credentials bob = LogIn("bob", "bob-Secret1");
  EXPECT_EQ(Send("GET", "/api/users", "", bob).status, 200);

  answer = Send("PUT", "/api/users/bob", R"({"role":"observer"})", anna);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_TRUE(WaitForLog("web console: anna at 127.0.0.1 set the role of the user bob to observer"));
  bob = LogIn("bob", "bob-Secret1");
  EXPECT_EQ(Send("GET", "/api/users", "", bob).status, 403);

  // After the change the old password must fail with 401 and the new one must work.
  answer = Send("PUT", "/api/users/bob", R"({"password":"bob-Secret2"})", anna);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_TRUE(WaitForLog("web console: anna at 127.0.0.1 changed the password of the user bob"));
  EXPECT_EQ(Post("/api/login", R"({"user":"bob","password":"bob-Secret1"})", Credentials{}).status, 401);
  LogIn("bob", "bob-Secret2");

  answer = Send("GET", "/api/users", "", anna);
  ASSERT_EQ(answer.status, 200);
  // The list is exactly names and roles in this order, with no password or hash in it.
  EXPECT_EQ(answer.body, R"({"users":[{"name":"anna","role":"operator"},{"name":"otto","role":"observer"},)"
                         R"({"name":"bob","role":"observer"}]})");

  answer = Send("DELETE", "/api/users/bob", R"({"confirm":true})", anna);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_TRUE(WaitForLog("web console: anna at 127.0.0.1 removed the user bob"));
  EXPECT_EQ(Post("/api/login", R"({"user":"bob","password":"bob-Secret2"})", Credentials{}).status, 401);
  // Every password used contains "Secret", so no log line may contain that word.
  EXPECT_EQ(LogCount("Secret"), 0u);

  // The window's dialog: the same command, the same entry, nothing logged
  // as the console's.
  {
    // The dialog is handed the same command object the API uses; its status label must show the
    // API's message text.
    TSecurityDialog dialog(nullptr, {}, &w->Commands());
    dialog.findChild<QLineEdit*>("userName")->setText("carl");
    dialog.findChild<QComboBox*>("userRole")->setCurrentText("operator");
    dialog.findChild<QLineEdit*>("userPassword")->setText("carl-Secret1");
    dialog.findChild<QPushButton*>("addUser")->click();
    EXPECT_EQ(dialog.findChild<QLabel*>("status")->text(), "User carl saved as operator.");
  }
  opcua::UserStore store(opcua::UserStore::PathIn(home.Path()));
  EXPECT_EQ(store.Check("carl", "carl-Secret1"), opcua::Role::Operator);
  // The dialog's change is stored, but it writes no log line about carl.
  EXPECT_EQ(LogCount("carl"), 0u);
}

// The certificate stores: a rejected client trusted by its thumbprint (any
// case), removed from the trusted again; a revocation list put in place by
// the API and by the dialog's new button alike, and removed.
TEST_F(AdminCommandTest, CertificatesThroughTheApi) {
  const std::string thumbprint = RejectClient("hmi");
  const Credentials anna = Operator();
  std::string upper = thumbprint;
  // The thumbprint is sent in upper case to check that matching ignores case; the trusted entry
  // keeps the thumbprint as ThumbprintHex gave it.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Answer answer = Post("/api/certificates/trust", "{\"thumbprint\":\"" + upper + "\"}", anna);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(Member(answer, "message"), "Certificate trusted.");
  // This store object is asked again after each change below and is expected to see it.
  opcua::CertificateStore store(Pki());
  ASSERT_EQ(store.Entries(opcua::CertificateStore::List::Trusted).size(), 1u);
  EXPECT_EQ(store.Entries(opcua::CertificateStore::List::Trusted)[0].thumbprint, thumbprint);
  EXPECT_TRUE(store.Entries(opcua::CertificateStore::List::Rejected).empty());
  EXPECT_TRUE(WaitForLog("web console: anna at 127.0.0.1 trusted the client certificate \"hmi\" [" + thumbprint + "]"));

  answer = Post("/api/certificates/remove-trusted", "{\"thumbprint\":\"" + thumbprint + "\"}", anna);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_TRUE(store.Entries(opcua::CertificateStore::List::Trusted).empty());
  EXPECT_TRUE(WaitForLog("removed the trusted certificate \"hmi\" [" + thumbprint + "]"));

  // A second rejection of "hmi" gives the thumbprint that delete-rejected removes.
  const std::string again = RejectClient("hmi");
  EXPECT_EQ(Post("/api/certificates/delete-rejected", "{\"thumbprint\":\"" + again + "\"}", anna).status, 200);
  EXPECT_TRUE(store.Entries(opcua::CertificateStore::List::Rejected).empty());

  // A plant's authority in trusted/ and its list, as PEM: kept as DER
  // under the authority's thumbprint, and in use.
  auto root =
      opcua::test::IssueCertificate({.commonName = "Plant Root", .key = opcua::test::TestKey(2)}, nullptr, true);
  auto laptop = opcua::test::IssueCertificate({.commonName = "Stolen Laptop", .key = opcua::test::TestKey(3)}, &root);
  // The authority is written straight into trusted/, so the store holds the issuer of the list
  // that is then uploaded.
  std::filesystem::create_directories(Pki() + "/trusted");
  std::ofstream(Pki() + "/trusted/root.der", std::ios::binary) << root.der;
  const std::string rootThumbprint = opcua::crypto::Certificate::FromBytes(root.der).ThumbprintHex();
  // The list is expected under trusted/crl/, named by its authority's thumbprint with ".crl".
  const std::string file = "trusted/crl/" + rootThumbprint + ".crl";
  answer = Upload("/api/certificates/crl", opcua::test::MakeRevocationList(root, {&laptop}, 30, nullptr, true), anna);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(Member(answer, "detail"), file);
  auto lists = store.RevocationLists();
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].file, file);
  EXPECT_EQ(lists[0].state, "in use");
  // One entry: the revoked laptop certificate.
  EXPECT_EQ(lists[0].entries, 1u);
  EXPECT_TRUE(WaitForLog("web console: anna at 127.0.0.1 put the revocation list " + file +
                         " of the authority \"Plant Root\""));

  answer = Post("/api/certificates/crl/remove", "{\"file\":\"" + file + "\"}", anna);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_TRUE(store.RevocationLists().empty());
  EXPECT_TRUE(WaitForLog("web console: anna at 127.0.0.1 removed the revocation list " + file));

  // The dialog's "Add..." puts the same list at the same place; "Remove"
  // takes it away.
  const std::string listFile = home.File("root.crl");
  std::ofstream(listFile, std::ios::binary) << opcua::test::MakeRevocationList(root, {});
  TSecurityDialog dialog(nullptr, {}, &w->Commands());
  // The file picker is replaced by a function that returns the list's path.
  dialog.chooseListFile = [&] { return QString::fromStdString(listFile); };
  dialog.findChild<QPushButton*>("putRevocationList")->click();
  auto* table = dialog.findChild<QTableWidget*>("revocationLists");
  ASSERT_EQ(table->rowCount(), 1);
  EXPECT_EQ(table->item(0, 4)->text().toStdString(), file);
  // The same place now holds the dialog's list, which has no entries, so the uploaded list was
  // replaced, not added to.
  EXPECT_EQ(store.RevocationLists()[0].entries, 0u);
  table->selectRow(0);
  dialog.findChild<QPushButton*>("removeRevocationList")->click();
  EXPECT_EQ(table->rowCount(), 0);
  // The two lines come from the API's put and remove; the dialog's put and remove add none.
  EXPECT_EQ(LogCount("revocation list"), 2u);  // the console's two, none of the window's
}

// The service registration against a service manager stand-in, as the
// window's System menu does it; removing asks first.
TEST_F(AdminCommandTest, TheServiceThroughTheApi) {
  // CORVELOPC_SYSTEMCTL and CORVELOPC_UNIT_DIR send the service manager calls and unit writes into
  // this home. The "show" output the test sets makes the service look absent.
  FakeTools fakes;
  ::setenv("CORVELOPC_SYSTEMCTL", fakes.Add("systemctl").c_str(), 1);
  ::setenv("CORVELOPC_UNIT_DIR", home.File("units").c_str(), 1);
  fakes.SetOutput("systemctl", "show", "LoadState=not-found\nUnitFileState=\nActiveState=inactive\n");
  const Credentials anna = Operator();
  QAction* asService = w->FindAction("Register OPC as Service");
  Answer answer = Post("/api/service/run-as-service", R"({"on":true})", anna);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_TRUE(asService->isChecked());
  EXPECT_TRUE(std::filesystem::exists(home.File("units/CORVEL_OPC_SERVER.service")));
  EXPECT_TRUE(WaitForLog("web console: anna at 127.0.0.1 installed the service CORVEL_OPC_SERVER"));

  // Now the service looks loaded and active with this home folder in its environment, so removing
  // it is a real change and must be asked first.
  fakes.SetOutput(
      "systemctl", "show",
      "LoadState=loaded\nUnitFileState=enabled\nActiveState=active\nEnvironment=CORVELOPC_HOME=" + home.Path() + "\n");
  answer = Post("/api/service/run-as-service", R"({"on":false})", anna);
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(Member(answer, "error"), "Are you sure want to remove the service?");
  EXPECT_TRUE(asService->isChecked());
  answer = Post("/api/service/run-as-service", R"({"on":false,"confirm":true})", anna);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_FALSE(asService->isChecked());
  EXPECT_FALSE(std::filesystem::exists(home.File("units/CORVEL_OPC_SERVER.service")));

  // A manager that refuses: the window's text, and the item no longer offered.
  fakes.SetOutput("systemctl", "show", "LoadState=not-found\nUnitFileState=\nActiveState=inactive\n");
  // daemon-reload exiting with 1 makes the install fail with the window's text and a 500; the menu
  // item is then disabled.
  fakes.SetExit("systemctl", "daemon-reload", 1);
  answer = Post("/api/service/run-as-service", R"({"on":true})", anna);
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(Member(answer, "error"), "Register OPC as Service Fail");
  EXPECT_FALSE(asService->isEnabled());

  // Unregister (after the question) and register again.
  const size_t unregistered = FakeToolkit::Instance().Count("UnregisterServer");
  const size_t registered = FakeToolkit::Instance().Count("UpdateRegistry");
  answer = Post("/api/service/unregister", R"({"confirm":true})", anna);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(FakeToolkit::Instance().Count("UnregisterServer"), unregistered + 1);
  EXPECT_FALSE(w->FindAction("Register OPC Server")->isChecked());
  answer = Post("/api/service/register", "", anna);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(FakeToolkit::Instance().Count("UpdateRegistry"), registered + 1);
  EXPECT_TRUE(w->FindAction("Register OPC Server")->isChecked());
  EXPECT_TRUE(WaitForLog("web console: anna at 127.0.0.1 unregistered the OPC server"));
  EXPECT_TRUE(WaitForLog("web console: anna at 127.0.0.1 registered the OPC server"));
}

}  // namespace
