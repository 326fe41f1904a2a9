#pragma once

// The commands (src/commands) from both faces in one process: the main
// window on the recording OPC layer with its web console on a free port,
// an operator (anna) and an observer (otto) in the home's users file, and
// an HTTPS client that sends its requests from a thread of its own while
// the test's main thread keeps handling events (the console hands each
// command to the main thread).

#include <gtest/gtest.h>
#include <httplib.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ConsoleTestKit.h"
#include "DbTestUtil.h"
#include "DeviceListFixture.h"
#include "FakeToolkit.h"
#include "ShellTestKit.h"
#include "TempHome.h"
#include "TestSeries.h"
#include "base/RegSettings.h"
#include "base/SharedDefs.h"
#include "devices/Device.h"
#include "shell/FrmMain.h"
#include "tree/Group.h"
#include "tree/Tag.h"

namespace corvel_test {

inline const std::string kCommandsSystemKey = "SOFTWARE\\VANDREL\\CorvelOPC\\System";

// A window whose questions, messages and file choices come from a script.
class CommandsWindow : public TfrmMain {
 public:
  using TfrmMain::TfrmMain;
  std::deque<QMessageBox::StandardButton> answers;
  std::vector<std::string> questions;
  std::vector<std::string> messages;
  std::deque<QString> files;
  int fileFilter = 0;
  std::function<void(QDialog&)> onDialog;

 protected:
  QMessageBox::StandardButton Ask(const QString& text, QMessageBox::StandardButtons) override {
    questions.push_back(text.toStdString());
    if (answers.empty()) return QMessageBox::No;
    auto answer = answers.front();
    answers.pop_front();
    return answer;
  }
  void ShowMessage(const QString& text) override { messages.push_back(text.toStdString()); }
  int ExecDialog(QDialog& dialog) override {
    if (onDialog) onDialog(dialog);
    return dialog.result();
  }
  QString ChooseFile(bool, const QString&, const QString&, int& filterIndex) override {
    filterIndex = fileFilter;
    if (files.empty()) return {};
    QString file = files.front();
    files.pop_front();
    return file;
  }
};

// An answer of the console.
struct Answer {
  int status = -1;
  std::string body;
  httplib::Headers headers;
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// How a request presents itself.
struct Credentials {
  std::string cookie;     // "corvel_session=..."
  std::string formToken;  // sent as X-CSRF-Token when not empty
  std::string origin;     // sent as Origin when not empty
  std::string basic;      // "user:password" for HTTP Basic
};

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeToolkit::Instance().Reset();
    RegWriteInt(kCommandsSystemKey, "Active Tag Port", 0);
    RegWriteInt(kCommandsSystemKey, "Tulmar&Vexo Port", 0);
    RegWriteInt(kCommandsSystemKey, "Web Console Port", FreePort());
    ASSERT_NO_FATAL_FAILURE(PlaceOwnCertificate(opcua::CertificateStore::PkiFolder(home.Path())));
    opcua::UserStore users(opcua::UserStore::PathIn(home.Path()));
    std::string error;
    ASSERT_TRUE(users.Add("anna", opcua::Role::Operator, kAnnaPassword, error)) << error;
    ASSERT_TRUE(users.Add("otto", opcua::Role::Observer, kOttoPassword, error)) << error;
    w = std::make_unique<CommandsWindow>(std::vector<std::string>{}, false);
    ASSERT_TRUE(w->FormCreate());
    w->Ports()->SetPort(PortKind::kSlave, 0);
    w->Ports()->SetPort(PortKind::kCommand, 0);
    w->SearchResponder()->SetPort(0);
    w->resize(1100, 700);
    w->show();
    ASSERT_TRUE(PumpUntil([&] { return w->IsInitDone(); }));
    ASSERT_NE(w->Console(), nullptr);
    ASSERT_TRUE(PumpUntil([&] { return w->Console()->Port() != 0; }));
    gAutoSave = 1;
  }
  void TearDown() override {
    w.reset();
    gShuttingDown = 0;
    gServiceMode = 0;
    gAutoSave = 0;
    gExeFolder.clear();
    gLogPath.clear();
  }

  int Port() const { return w->Console()->Port(); }
  std::string Origin() const { return "https://127.0.0.1:" + std::to_string(Port()); }
  std::string CaFile() const {
    return opcua::JoinPath(console::OwnCertificateFolder(opcua::CertificateStore::PkiFolder(home.Path())), "cert.pem");
  }

  // One request from a thread of its own while this thread handles events.
  Answer Send(const std::string& method, const std::string& path, const std::string& body, const Credentials& who,
              const std::string& contentType = "application/json") {
    Answer answer;
    std::atomic<bool> done{false};
    const int port = Port();
    const std::string ca = CaFile();
    std::thread client([&] {
      httplib::SSLClient http("127.0.0.1", port);
      http.set_ca_cert_path(ca.c_str());
      http.enable_server_certificate_verification(true);
      http.set_read_timeout(120, 0);
      httplib::Headers headers;
      if (!who.cookie.empty()) headers.emplace("Cookie", who.cookie);
      if (!who.formToken.empty()) headers.emplace("X-CSRF-Token", who.formToken);
      if (!who.origin.empty()) headers.emplace("Origin", who.origin);
      if (!who.basic.empty()) {
        const size_t colon = who.basic.find(':');
        http.set_basic_auth(who.basic.substr(0, colon).c_str(), who.basic.substr(colon + 1).c_str());
      }
      httplib::Result result = method == "GET"      ? http.Get(path.c_str(), headers)
                               : method == "DELETE" ? http.Delete(path.c_str(), headers, body, contentType.c_str())
                               : method == "PUT"    ? http.Put(path.c_str(), headers, body, contentType.c_str())
                                                    : http.Post(path.c_str(), headers, body, contentType.c_str());
      if (result) {
        answer.status = result->status;
        answer.body = result->body;
        answer.headers = result->headers;
      }
      done = true;
    });
    PumpUntil([&] { return done.load(); }, std::chrono::seconds(120));
    client.join();
    return answer;
  }
  Answer Post(const std::string& path, const std::string& body, const Credentials& who) {
    return Send("POST", path, body, who);
  }

  // A browser's login: its cookie and form token, and its own origin.
  Credentials LogIn(const std::string& user, const std::string& password) {
    const Answer answer =
        Post("/api/login", "{\"user\":\"" + user + "\",\"password\":\"" + password + "\"}", Credentials{});
    EXPECT_EQ(answer.status, 200) << answer.body;
    Credentials who;
    const std::string cookie = answer.Header("Set-Cookie");
    who.cookie = cookie.substr(0, cookie.find(';'));
    const auto json = ParseJson(answer.body);
    if (json.IsObject() && json.HasMember("formToken") && json["formToken"].IsString())
      who.formToken = json["formToken"].GetString();
    who.origin = Origin();
    return who;
  }
  Credentials Operator() { return LogIn("anna", kAnnaPassword); }
  Credentials Observer() { return LogIn("otto", kOttoPassword); }

  // A configured device of the test series.
  std::shared_ptr<CDEVICE> AddDevice(const std::string& name, const std::string& conn) {
    static uint8_t last = 0;
    const uint8_t mac[6] = {0x00, 0x0D, 0xE0, 0x00, 0x02, ++last};
    auto device = w->DevList()->AddDevice(name, "TestModel", conn, mac, nullptr, 0, SERIES_JOLTA);
    EXPECT_NE(device, nullptr);
    device->SetTypeName("JoltaA");
    device->m_bActive = 1;
    device->m_bConfigured = 1;
    w->DevList()->RebuildNameLists();
    return device;
  }
  static CTAG* AddTag(CNODE* node, CDEVICE* device, const std::string& name, int dataType, int tagId) {
    CTAG* tag = CTAG::Create(node, device, dataType, nullptr);
    tag->m_nTagID = static_cast<int16_t>(tagId);
    tag->CreateOpcItem(name, name + " text", "", 1, 0, 0, tagId);
    return tag;
  }

  // The configuration file's tag rows of a device ("FullName|TagName|
  // Description|Unit"), with the device's name left out of the full name.
  std::vector<std::string> TagRows(const std::string& device) {
    auto rows =
        config_test::QueryRows(home.File("OPC.mdb"),
                               "SELECT t.FullName, t.TagName, t.Description, t.Unit FROM OPCTAG t JOIN OPCDEVICE d "
                               "ON t.DEV_NO = d.DEV_NO WHERE d.DevName = '" +
                                   device + "' ORDER BY t.TagName");
    for (auto& row : rows)
      if (row.rfind(device + ".", 0) == 0) row = row.substr(device.size());
    return rows;
  }

  // Log lines holding text, as the window's log view shows them.
  size_t LogCount(const std::string& text) {
    const std::string all = w->LogView()->toPlainText().toStdString();
    size_t count = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
    return count;
  }
  bool WaitForLog(const std::string& text) {
    return PumpUntil([&] { return LogCount(text) > 0; });
  }

  TempHome home;
  std::unique_ptr<CommandsWindow> w;
};

}  // namespace corvel_test
