// The commands through the console's API beside the window's own dialogs:
// the same rows in OPC.mdb, the same items, the same checks; the change
// logged once with who made it; an observer and a page of another origin
// refused on every route; the window and the console at the same moment
// one after the other.

#include <QLineEdit>
#include <QPushButton>

#include "CommandsTestKit.h"
#include "shell/TagPropertyDialog.h"

using namespace corvel_test;

namespace {

class AppEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    static int argc = 1;
    static char name[] = "shell_commands_tests";
    static char* argv[] = {name, nullptr};
    m_app = new QApplication(argc, argv);
  }
  void TearDown() override { delete m_app; }

 private:
  QApplication* m_app = nullptr;
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new AppEnvironment);

using TagCommandTest = CommandsTest;

std::string ErrorOf(const Answer& answer) {
  const auto json = ParseJson(answer.body);
  return json.IsObject() && json.HasMember("error") && json["error"].IsString() ? json["error"].GetString() : "";
}
std::string FieldOf(const Answer& answer) {
  const auto json = ParseJson(answer.body);
  return json.IsObject() && json.HasMember("field") && json["field"].IsString() ? json["field"].GetString() : "";
}

// The window's dialog on one device and the API on its twin make the same
// rename: the same rows, the same items; the console's is logged once with
// who made it, the window's as before (not at all).
TEST_F(TagCommandTest, ARenameThroughTheApiIsTheWindowsRename) {
  auto win = AddDevice("win", "10.0.0.1");
  auto api = AddDevice("api", "10.0.0.2");
  auto winTag = PinNode(AddTag(win.get(), win.get(), "ai0", TAG_R4, 2001));
  AddTag(win.get(), win.get(), "ai1", TAG_R4, 2002);
  AddTag(api.get(), api.get(), "ai0", TAG_R4, 2001);
  AddTag(api.get(), api.get(), "ai1", TAG_R4, 2002);
  win->SaveDeviceToDb();
  api->SaveDeviceToDb();
  w->RefreshDeviceTree();

  {
    TfrmTagProperity dialog(w.get(), win, winTag, DialogHooks{});
    dialog.etName->setText("Inlet(P)");
    dialog.btnOKClick();
    ASSERT_TRUE(dialog.IsAccepted());
  }
  const Credentials anna = Operator();
  const Answer answer = Post("/api/tags/rename", R"x({"id":"api.ai0","name":"Inlet(P)"})x", anna);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, R"({"done":true})");

  EXPECT_EQ(TagRows("api"), TagRows("win"));
  EXPECT_EQ(TagRows("api"), (std::vector<std::string>{".Inlet[P]|Inlet[P]|ai0 text|", ".ai1|ai1|ai1 text|"}));
  for (const char* device : {"win", "api"}) {
    EXPECT_NE(FakeToolkit::Instance().FindItem(std::string(device) + ".Inlet[P]"), 0u) << device;
    EXPECT_EQ(FakeToolkit::Instance().FindItem(std::string(device) + ".ai0"), 0u) << device;
  }
  EXPECT_TRUE(WaitForLog("web console: anna at 127.0.0.1 renamed api.ai0 to api.Inlet[P]"));
  EXPECT_EQ(LogCount("renamed"), 1u);
}

// Bad input gets the window's reason beside its field, and changes nothing.
TEST_F(TagCommandTest, BadInputIsRefusedWithTheWindowsReason) {
  auto dev = AddDevice("dev", "10.0.0.1");
  AddTag(dev.get(), dev.get(), "ai0", TAG_R4, 2001);
  AddTag(dev.get(), dev.get(), "ai_1", TAG_R4, 2002);
  const Credentials anna = Operator();
  struct Case {
    const char* body;
    int status;
    const char* error;
    const char* field;
  };
  const std::string longName(101, 'n');
  const std::string longText(101, 'd');
  const Case cases[] = {
      {R"({"id":"dev.ai0","name":""})", 400, "Name is empty", "name"},
      {R"({"id":"dev.ai0","name":"ai.1"})", 400, "Duplicate name!", "name"},  // cleans to the other's name
      {R"({"id":"dev.nothing","name":"x"})", 404, "No such tag", "id"},
      {R"({"id":"dev.ai0"})", 400, "name is missing", "name"},
      {R"({"id":7,"name":"x"})", 400, "id is not text", "id"},
      {R"(["dev.ai0","x"])", 400, "the body is not a JSON object", ""},
      {R"({"id":"dev.ai0","name":)", 400, "the body is not a JSON object", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Answer answer = Post("/api/tags/rename", c.body, anna);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(ErrorOf(answer), c.error);
    EXPECT_EQ(FieldOf(answer), c.field);
  }
  const std::string tooLong[][2] = {
      {"{\"id\":\"dev.ai0\",\"name\":\"" + longName + "\"}", "Name is too long"},
      {"{\"id\":\"dev.ai0\",\"description\":\"" + longText + "\"}", "Description is too long"},
      {"{\"id\":\"dev.ai0\",\"unit\":\"" + longText + "\"}", "Unit is too long"},
  };
  for (const auto& c : tooLong) {
    const Answer answer = Post("/api/tags/properties", c[0], anna);
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_EQ(ErrorOf(answer), c[1]);
  }
  EXPECT_NE(FakeToolkit::Instance().FindItem("dev.ai0"), 0u);
  EXPECT_EQ(dev->FindTagByName("ai0")->GetDescription(), "ai0 text");
  EXPECT_EQ(LogCount("web console: anna"), 0u);
}

// The properties: every field the dialog edits, the members left out kept.
TEST_F(TagCommandTest, PropertiesChangeWhatTheyNameAndLogItOnce) {
  auto dev = AddDevice("dev", "10.0.0.1");
  AddTag(dev.get(), dev.get(), "ai0", TAG_R4, 2001);
  const Credentials anna = Operator();
  Answer answer = Post("/api/tags/properties", R"({"id":"dev.ai0","description":"Inlet pressure","unit":"bar"})", anna);
  ASSERT_EQ(answer.status, 200) << answer.body;
  CTAG* tag = dev->FindTagByName("ai0");
  ASSERT_NE(tag, nullptr);
  EXPECT_EQ(tag->GetDescription(), "Inlet pressure");
  EXPECT_EQ(tag->GetUnit(), "bar");
  EXPECT_TRUE(WaitForLog(
      "web console: anna at 127.0.0.1 set the description of dev.ai0 to \"Inlet pressure\", set the unit of dev.ai0 "
      "to \"bar\""));
  answer = Post("/api/tags/properties", R"({"id":"dev.ai0","name":"","unit":"mbar"})", anna);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(tag->GetTagName(), "ai0");
  EXPECT_EQ(tag->GetDescription(), "Inlet pressure");
  EXPECT_EQ(tag->GetUnit(), "mbar");
}

// The other way round: a click on the window's OK that comes in while the
// console's command runs (and waits with events) waits its turn: refused
// with a message, nothing changed; the console's command ends as asked.
TEST_F(TagCommandTest, AWindowCommandWhileTheConsolesRunsWaitsItsTurn) {
  auto dev = AddDevice("dev", "10.0.0.1");
  auto tag = PinNode(AddTag(dev.get(), dev.get(), "ai0", TAG_R4, 2001));
  std::vector<std::string> shown;
  DialogHooks hooks;
  hooks.commands = &w->Commands();
  hooks.showMessage = [&](QWidget*, const QString& text) { shown.push_back(text.toStdString()); };
  bool clicked = false;
  w->Commands().beforeEffect = [&](const char*) {
    if (clicked) return;
    clicked = true;
    TfrmTagProperity dialog(w.get(), dev, tag, hooks);
    dialog.etName->setText("window");
    dialog.btnOKClick();
    EXPECT_FALSE(dialog.IsAccepted());
  };
  const Answer answer = Post("/api/tags/rename", R"({"id":"dev.ai0","name":"console"})", Operator());
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_TRUE(clicked);
  EXPECT_EQ(shown, std::vector<std::string>{"Another command is running; try again when it has ended"});
  EXPECT_EQ(tag->GetTagName(), "console");
  EXPECT_EQ(FakeToolkit::Instance().FindItem("dev.window"), 0u);
  EXPECT_NE(FakeToolkit::Instance().FindItem("dev.console"), 0u);
}

// A dialog open in the window on a tag whose device the console deletes:
// its OK changes nothing and makes no item (the dialog closes).
TEST_F(TagCommandTest, ADialogOnATagTheConsoleDeletedChangesNothing) {
  auto dev = AddDevice("dev", "10.0.0.1");
  auto tag = PinNode(AddTag(dev.get(), dev.get(), "ai0", TAG_R4, 2001));
  TfrmTagProperity dialog(w.get(), dev, tag, DialogHooks{});
  const Answer answer = Post("/api/devices/delete", R"({"name":"dev","confirm":true})", Operator());
  ASSERT_EQ(answer.status, 200) << answer.body;
  dialog.etName->setText("late");
  dialog.btnOKClick();
  EXPECT_FALSE(dialog.IsAccepted());
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
  EXPECT_EQ(FakeToolkit::Instance().FindItem("dev.late"), 0u);
  EXPECT_EQ(FakeToolkit::Instance().FindItem("dev.ai0"), 0u);
}

// Every state-changing route refuses an observer (403, logged once) and a
// browser's request from another origin, or without the form token where
// the browser sends no origin; HTTP Basic from a script needs neither.
TEST_F(TagCommandTest, ObserversAndOtherOriginsChangeNothing) {
  auto dev = AddDevice("dev", "10.0.0.1");
  AddTag(dev.get(), dev.get(), "ai0", TAG_R4, 2001);
  const std::string body = R"({"id":"dev.ai0","name":"changed"})";
  const Credentials otto = Observer();
  const char* const routes[] = {"/api/tags/rename", "/api/tags/properties"};
  for (const char* route : routes) {
    SCOPED_TRACE(route);
    const Answer answer = Post(route, body, otto);
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(ErrorOf(answer), "operators only");
    EXPECT_TRUE(
        WaitForLog(std::string("web console: refused POST ") + route + " of otto at 127.0.0.1: operators only"));
  }
  Credentials anna = Operator();
  Credentials foreign = anna;
  foreign.origin = "https://evil.example";
  Credentials noToken = anna;
  noToken.origin.clear();
  noToken.formToken.clear();
  Credentials wrongToken = noToken;
  wrongToken.formToken = std::string(64, '0');
  for (const Credentials* who : {&foreign, &noToken, &wrongToken}) {
    const Answer answer = Post("/api/tags/rename", body, *who);
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(ErrorOf(answer), "the request comes from another origin");
  }
  const std::string refused =
      "refused POST /api/tags/rename of anna at 127.0.0.1: the request comes from another origin";
  EXPECT_TRUE(PumpUntil([&] { return LogCount(refused) >= 3; }));
  EXPECT_EQ(LogCount(refused), 3u);
  EXPECT_NE(FakeToolkit::Instance().FindItem("dev.ai0"), 0u);

  // The form token alone (no Origin) and HTTP Basic are let in.
  Credentials tokenOnly = anna;
  tokenOnly.origin.clear();
  EXPECT_EQ(Post("/api/tags/rename", R"({"id":"dev.ai0","name":"b1"})", tokenOnly).status, 200);
  Credentials script;
  script.basic = std::string("anna:") + kAnnaPassword;
  EXPECT_EQ(Post("/api/tags/rename", R"({"id":"dev.b1","name":"b2"})", script).status, 200);
  EXPECT_NE(FakeToolkit::Instance().FindItem("dev.b2"), 0u);
}

// The window's rename holds on a latch inside its command (the main thread
// handling events, as a command's waits do) while the console renames the
// same tag: the console's command finds the window's running and waits its
// turn; once the window's has ended it runs, and finds the tag gone under
// its old id.
TEST_F(TagCommandTest, TheWindowAndTheConsoleAtTheSameMomentAreOneAfterTheOther) {
  auto dev = AddDevice("dev", "10.0.0.1");
  auto tag = PinNode(AddTag(dev.get(), dev.get(), "ai0", TAG_R4, 2001));
  const Credentials anna = Operator();
  Answer answer;
  std::atomic<bool> answered{false};
  std::thread console;
  bool held = false;
  w->Commands().beforeEffect = [&](const char*) {
    if (held) return;  // the console's own command, later
    held = true;
    console = std::thread([&] {
      httplib::SSLClient http("127.0.0.1", Port());
      http.set_ca_cert_path(CaFile().c_str());
      http.enable_server_certificate_verification(true);
      http.set_read_timeout(60, 0);
      auto result = http.Post("/api/tags/rename",
                              {{"Cookie", anna.cookie}, {"X-CSRF-Token", anna.formToken}, {"Origin", anna.origin}},
                              R"({"id":"dev.ai0","name":"console"})", "application/json");
      if (result) {
        answer.status = result->status;
        answer.body = result->body;
      }
      answered = true;
    });
    // The console's command reached the main thread and was put off.
    EXPECT_TRUE(PumpUntil([&] { return w->Console()->CommandsPutOff() > 0; }));
    EXPECT_FALSE(answered.load());
  };
  DialogHooks hooks;
  hooks.commands = &w->Commands();
  {
    TfrmTagProperity dialog(w.get(), dev, tag, hooks);
    dialog.etName->setText("window");
    dialog.btnOKClick();
    EXPECT_TRUE(dialog.IsAccepted());
  }
  ASSERT_TRUE(PumpUntil([&] { return answered.load(); }));
  console.join();
  EXPECT_EQ(answer.status, 404) << answer.body;
  EXPECT_EQ(tag->GetTagName(), "window");
  EXPECT_NE(FakeToolkit::Instance().FindItem("dev.window"), 0u);
  EXPECT_EQ(FakeToolkit::Instance().FindItem("dev.console"), 0u);
}

}  // namespace
