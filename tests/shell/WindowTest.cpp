// The main window in one process on the recording OPC layer: start-up in its
// order, the registration switches, the close request with and without a
// person at the window, the service host's messages, the log view and the
// instance socket. Every port is a free one.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "ChildProcesses.h"
#include "DeviceListFixture.h"
#include "FakeToolkit.h"
#include "ShellTestKit.h"
#include "TempHome.h"
#include "TestPluginScript.h"
#include "TestSeries.h"
#include "base/RegSettings.h"
#include "base/SharedDefs.h"
#include "platform/InstanceChannel.h"
#include "platform/SettingsStore.h"
#include "shell/FrmMain.h"
#include "shell/SingleInstance.h"
#include "shell/WindowMessages.h"
#include "tree/Tag.h"
#include "tree/TagProcessThread.h"

using namespace corvel_test;

namespace {

// Made once for the whole test binary and registered below, so every test, including the
// instance-socket test that has no window, finds a QApplication whose event loop PumpUntil can
// run.
class AppEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Static because QApplication keeps references to argc and argv, and they must stay valid for
    // as long as the application object lives.
    static int argc = 1;
    static char name[] = "shell_window_tests";
    static char* argv[] = {name, nullptr};
    m_app = new QApplication(argc, argv);
  }
  void TearDown() override { delete m_app; }

 private:
  QApplication* m_app = nullptr;
};
// Registration at namespace scope runs before main hands control to gtest, which then owns the
// environment and runs its SetUp before the first test.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new AppEnvironment);

// A window whose questions are answered from a script and whose save is
// recorded.
class ScriptedFrmMain : public TfrmMain {
 public:
  using TfrmMain::TfrmMain;

  // Consumed front first by Ask, one per question, so a case lists its answers in the order the
  // window asks.
  std::deque<QMessageBox::StandardButton> answers;
  // Every question text Ask received, in order, including ones asked after the answers ran out.
  std::vector<std::string> questions;
  // One entry per save attempt, whether it was recorded only or really written.
  std::vector<CDBCONTROL::SaveOrigin> saves;
  // Outcome of a recorded save; when false, the error text is "disk full", which the failure line
  // in ACloseThatCannotSaveSaysWhyEverywhereAndEndsWithOne expects.
  bool saveResult = true;
  bool realSave = false;  // write OPC.mdb as the program does

 protected:
  // An unscripted question fails the test and gets No, which as the answer to the exit question
  // leaves the window running.
  QMessageBox::StandardButton Ask(const QString& text, QMessageBox::StandardButtons) override {
    questions.push_back(text.toStdString());
    if (answers.empty()) {
      ADD_FAILURE() << "unexpected question: " << text.toStdString();
      return QMessageBox::No;
    }
    auto answer = answers.front();
    answers.pop_front();
    return answer;
  }
  // The origin is pushed before the real save runs, so tests count attempts the same way whether
  // OPC.mdb is written or not.
  bool SaveConfiguration(CDBCONTROL::SaveOrigin origin, std::string& error) override {
    saves.push_back(origin);
    if (realSave) return TfrmMain::SaveConfiguration(origin, error);
    if (!saveResult) error = "disk full";
    return saveResult;
  }
};

// Short aliases so the answer lists in the case tables read as Yes/No sequences.
constexpr auto Yes = QMessageBox::Yes;
constexpr auto No = QMessageBox::No;
constexpr auto Cancel = QMessageBox::Cancel;
constexpr auto Ignore = QMessageBox::Ignore;

// Key path handed to RegWriteInt, RegReadString and RegWriteString in these tests.
const std::string kSystemKey = "SOFTWARE\\VANDREL\\CorvelOPC\\System";
// Exact texts compared against the questions vector, so they must match the window's wording
// character for character.
const std::string kExitQuestion = "Exit Corvel OPC Server, Are you sure?";
const std::string kSaveQuestion = "Are you sure want to save the configuration?";

class WindowTest : public ::testing::Test {
 protected:
  // The recording toolkit is cleared first so Calls() and Count() see only what this test's window
  // does.
  void SetUp() override {
    FakeToolkit::Instance().Reset();
    // Free ports for the two configurable listeners.
    RegWriteInt(kSystemKey, "Active Tag Port", 0);
    // Port 0 for each listener lets the system pick a free port.
    RegWriteInt(kSystemKey, "Tulmar&Vexo Port", 0);
    // No web console: its own tests start it.
    RegWriteInt(kSystemKey, "Web Console Port", 0);
  }
  // The window goes first, then the globals that windows and tests change (the close sets
  // gShuttingDown, service mode sets gServiceMode, tests set gAutoSave), so the next test starts
  // from zero.
  void TearDown() override {
    frm.reset();
    gShuttingDown = 0;
    gServiceMode = 0;
    gAutoSave = 0;
    gExeFolder.clear();
    gLogPath.clear();
  }

  // The returned reference is owned by frm and stays valid until the next Make or frm.reset(); the
  // new window is constructed before the old one is released.
  ScriptedFrmMain& Make(std::vector<std::string> args = {}, bool headless = false) {
    frm = std::make_unique<ScriptedFrmMain>(args, headless);
    return *frm;
  }

  // Creation (unless done), the fixed ports moved to free ones, the first
  // show and the end of start-up.
  void StartUp(ScriptedFrmMain& w) {
    // Tests that need a series registered call FormCreate themselves first; Ports() being null
    // tells this helper that creation has not happened yet.
    if (w.Ports() == nullptr) {
      ASSERT_TRUE(w.FormCreate());
    }
    // Must come after FormCreate, when the port objects exist, and before show, which is when
    // start-up opens them; otherwise the fixed ports would be bound.
    w.Ports()->SetPort(PortKind::kSlave, 0);
    w.Ports()->SetPort(PortKind::kCommand, 0);
    w.SearchResponder()->SetPort(0);
    w.show();
    // The rest of start-up runs on the event loop after the first show, so only pumping events
    // lets IsInitDone become true.
    ASSERT_TRUE(PumpUntil([&] { return w.IsInitDone(); }));
  }

  // Needs a live frm; the view holds only the lines the log thread has already handed to the main
  // thread.
  std::string LogText() { return frm->LogView()->toPlainText().toStdString(); }

  // Waits until the log thread has handed the view a line containing text.
  bool WaitForLogLine(const std::string& text) {
    // Lines arrive through the main thread's events, so the wait pumps rather than sleeps.
    return PumpUntil([&] { return LogText().find(text) != std::string::npos; });
  }

  // Names in call order since the last Reset, one entry per call.
  std::vector<std::string> Calls() { return FakeToolkit::Instance().FunctionNames(); }
  // An absent name gives calls.size(), larger than any real index: with calls {"A","B"},
  // IndexOf(calls, "C") is 2, so EXPECT_LT(IndexOf(a), IndexOf(b)) also passes when only b is
  // missing.
  static size_t IndexOf(const std::vector<std::string>& calls, const std::string& name) {
    for (size_t i = 0; i < calls.size(); ++i)
      if (calls[i] == name) return i;
    return calls.size();
  }

  TempHome home;
  std::unique_ptr<ScriptedFrmMain> frm;
};

// FormCreate is split from show here to check which toolkit calls creation alone makes, and that
// the listeners open only after the first show.
TEST_F(WindowTest, StartUpRunsInOrderAndEndsWithTheToolkitServingAndThePortsOpen) {
  auto& w = Make();
  ASSERT_TRUE(w.FormCreate());
  w.Ports()->SetPort(PortKind::kSlave, 0);
  w.Ports()->SetPort(PortKind::kCommand, 0);
  w.SearchResponder()->SetPort(0);
  auto created = Calls();
  EXPECT_EQ(IndexOf(created, "SetServerOptions"), 0u);
  EXPECT_LT(IndexOf(created, "UpdateRegistry"), IndexOf(created, "SetServerVersion"));
  EXPECT_LT(IndexOf(created, "EnableWriteNotification"), IndexOf(created, "SetServerVersion"));
  EXPECT_LT(IndexOf(created, "SetServerVersion"), created.size());
  // Equal to size means InitWTOPCsvr was not called during creation.
  EXPECT_EQ(IndexOf(created, "InitWTOPCsvr"), created.size());
  EXPECT_FALSE(w.Ports()->IsOpen(PortKind::kActiveTag));
  // Before start-up the port panel offers to stop listening.
  EXPECT_EQ(w.PortPanelText(), "Stop Listen Port:0");

  auto& fake = FakeToolkit::Instance();
  EXPECT_EQ(fake.Calls("SetServerOptions")[0].number, 4840u);
  EXPECT_EQ(fake.Calls("SetServerOptions")[0].text, kServerClsid);
  // Packed version number: 1 shifted into the third byte and 16 into the second, i.e. 65536 + 4096
  // = 69632.
  EXPECT_EQ(fake.Calls("SetServerVersion")[0].number, (1u << 16) | (16u << 8));
  EXPECT_EQ(fake.Calls("SetVendorInfo")[0].text, "Vandrel Inc.");
  EXPECT_TRUE(w.IsOpcServerChecked());
  EXPECT_TRUE(std::filesystem::is_directory(home.File("Log")));
  // Creation makes the Log folder under home and stores its path with a trailing slash.
  EXPECT_EQ(RegReadString(kSystemKey, "Log Path", ""), home.File("Log/"));

  w.show();
  ASSERT_TRUE(PumpUntil([&] { return w.IsInitDone(); }));
  const auto init = fake.Calls("InitWTOPCsvr");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0].text, kServerClsid);
  EXPECT_EQ(init[0].number, 100u);
  // All four listeners are open only once start-up has ended; the panel text then switches from
  // "Stop" to "Start".
  for (PortKind kind : {PortKind::kActiveTag, PortKind::kMaster, PortKind::kSlave, PortKind::kCommand})
    EXPECT_TRUE(w.Ports()->IsOpen(kind));
  EXPECT_EQ(w.PortPanelText(), "Start Listen Port:0");
  EXPECT_TRUE(WaitForLogLine("Corvel OPC Server initializes successfully : "));
}

// A device of the test series (on the test plug-in) goes to OPC.mdb at close
// and comes back at the next start, its items made before the toolkit serves.
TEST_F(WindowTest, StoredConfigurationIsLoadedBeforeTheToolkitServesAndSavedAtClose) {
  // Two windows in turn: the first saves a device to OPC.mdb at close, the second must load it
  // before the toolkit serves.
  home.Write("CORVELOPC.ini", kTestIni);
  PluginScript().Reset();
  {
    auto& w = Make();
    ASSERT_TRUE(w.FormCreate());
    // The series has to be registered before start-up so the stored device can be matched to it at
    // load.
    RegisterTestSeries(*w.DevList(), SERIES_JOLTA);
    w.Ports()->SetPort(PortKind::kSlave, 0);
    w.Ports()->SetPort(PortKind::kCommand, 0);
    w.SearchResponder()->SetPort(0);
    w.show();
    ASSERT_TRUE(PumpUntil([&] { return w.IsInitDone(); }));
    EXPECT_TRUE(std::filesystem::exists(home.File("OPC.mdb")));
    EXPECT_EQ(w.DeviceCount(), 0u);
    const uint8_t mac[6] = {0x00, 0x0D, 0xE0, 0x00, 0x00, 0x42};
    auto device = w.DevList()->AddDevice("press1", "TestModel", "10.0.0.5", mac, nullptr, 0, SERIES_JOLTA);
    ASSERT_NE(device, nullptr);
    device->m_bConfigured = 1;
    CTAG* tag = CTAG::Create(device.get(), device.get(), TAG_R4, nullptr);
    ASSERT_TRUE(tag->CreateOpcItem("temperature", "Oven", "C", 0, 0, 0, 2001));
    // The real save is needed here because the second window reads the file this close writes.
    w.realSave = true;
    // Yes to the exit question, then Yes to the save question.
    w.answers = {Yes, Yes};
    ASSERT_TRUE(w.CloseWindow());
    ASSERT_EQ(w.saves.size(), 1u);
    // The first window is fully torn down before the second is made, so OPC.mdb is closed and
    // complete.
    frm.reset();
  }

  // Cleared so the order checks below see only the second start's calls.
  FakeToolkit::Instance().Reset();
  auto& w = Make();
  ASSERT_TRUE(w.FormCreate());
  RegisterTestSeries(*w.DevList(), SERIES_JOLTA);
  ASSERT_NO_FATAL_FAILURE(StartUp(w));
  EXPECT_EQ(w.DeviceCount(), 1u);
  EXPECT_EQ(gDeviceNameCounter.load(), 1);
  const auto calls = Calls();
  const size_t created = IndexOf(calls, "CreateTag");
  ASSERT_LT(created, calls.size());
  // The loaded item's tag is created before the toolkit is initialised, so it is there from the
  // first moment the toolkit serves.
  EXPECT_LT(created, IndexOf(calls, "InitWTOPCsvr"));
  // The item is looked up by device name and item name joined with a dot.
  EXPECT_NE(FakeToolkit::Instance().FindItem("press1.temperature"), 0u);
}

TEST_F(WindowTest, RegisteredServerIsNotRegisteredAgain) {
  // With the server's path already stored under the local-server key, creation neither registers
  // again nor clears the OPC Server check.
  platform::SettingsStore::Default().WriteString(ServerLocalServerKey(), "", "/opt/corvel/CORVELOPC");
  auto& w = Make();
  ASSERT_TRUE(w.FormCreate());
  EXPECT_EQ(FakeToolkit::Instance().Count("UpdateRegistry"), 0u);
  EXPECT_TRUE(w.IsOpcServerChecked());
}

// Each switch makes FormCreate return false after doing its one registry call, with no log, tag
// thread, database or toolkit start; the first two rows show the switch is matched regardless of
// case.
TEST_F(WindowTest, RegistrationSwitchesEndTheProgramBeforeAnythingStarts) {
  const struct {
    const char* arg;
    const char* call;
  } cases[] = {{"regserver", "UpdateRegistry"}, {"REGSERVER", "UpdateRegistry"}, {"UnRegServer", "UnregisterServer"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    FakeToolkit::Instance().Reset();
    auto& w = Make({c.arg});
    EXPECT_FALSE(w.FormCreate());
    EXPECT_EQ(FakeToolkit::Instance().Count(c.call), 1u);
    EXPECT_EQ(FakeToolkit::Instance().Count("SetServerVersion"), 0u);
    EXPECT_EQ(gLog.load(), nullptr);
    EXPECT_EQ(gTagProcessThread.load(), nullptr);
    // OPC.mdb is checked after destruction too, so neither creation nor teardown writes it.
    frm.reset();
    EXPECT_FALSE(std::filesystem::exists(home.File("OPC.mdb")));
    EXPECT_EQ(FakeToolkit::Instance().Count("InitWTOPCsvr"), 0u);
  }
}

// Service mode is decided in the constructor, before FormCreate; only the exact spelling "Service"
// sets it and adds the service keys under the name checked below.
TEST_F(WindowTest, ServiceArgumentSelectsServiceModeInExactCaseOnly) {
  {
    auto& w = Make({"service"});
    EXPECT_EQ(gServiceMode.load(), 0);
    EXPECT_FALSE(w.IsAsServiceChecked());
  }
  FakeToolkit::Instance().Reset();
  auto& w = Make({"Service"});
  EXPECT_EQ(gServiceMode.load(), 1);
  EXPECT_TRUE(w.IsAsServiceChecked());
  const auto added = FakeToolkit::Instance().Calls("AddLocalServiceKeysToRegistry");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].text, "CORVEL_OPC_SERVER");
}

// A close request before IsInitDone returns false without asking anything and without tearing
// down.
TEST_F(WindowTest, CloseBeforeStartUpHasEndedIsRefusedSilently) {
  auto& w = Make();
  ASSERT_TRUE(w.FormCreate());
  EXPECT_FALSE(w.CloseWindow());
  EXPECT_TRUE(w.questions.empty());
  EXPECT_FALSE(w.IsTornDown());
}

// Each row gives the client count, the answers in order, and the questions expected; the client
// question appears only when the count is above zero and embeds that count.
TEST_F(WindowTest, ClosingWithAPersonAtTheWindow) {
  const struct {
    const char* name;
    uint32_t clients;
    std::vector<QMessageBox::StandardButton> answers;
    bool closes;
    bool saves;
    std::vector<std::string> questions;
  } cases[] = {
      {"no to exit", 0, {No}, false, false, {kExitQuestion}},
      {"exit and save", 0, {Yes, Yes}, true, true, {kExitQuestion, kSaveQuestion}},
      {"exit without saving", 0, {Yes, No}, true, false, {kExitQuestion, kSaveQuestion}},
      {"clients stay",
       2,
       {Yes, No},
       false,
       false,
       {kExitQuestion, "2 clients are current connected to this server,Exit anyway?"}},
      {"clients go",
       2,
       {Yes, Yes, Yes},
       true,
       true,
       {kExitQuestion, "2 clients are current connected to this server,Exit anyway?", kSaveQuestion}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeToolkit::Instance().Reset();
    FakeToolkit::Instance().SetClientCount(c.clients);
    auto& w = Make();
    StartUp(w);
    // Set after start-up so the row can show that confirming the exit turns it off even when a
    // later answer keeps the window open.
    gAutoSave = 1;
    w.answers.assign(c.answers.begin(), c.answers.end());
    EXPECT_EQ(w.CloseWindow(), c.closes);
    EXPECT_EQ(w.questions, c.questions);
    EXPECT_EQ(w.IsTornDown(), c.closes);
    EXPECT_EQ(w.saves.size(), c.saves ? 1u : 0u);
    if (c.saves) {
      EXPECT_EQ(w.saves[0], CDBCONTROL::SaveOrigin::User);
    }
    // Clients are asked to disconnect once, and only when there are clients and the close goes
    // through.
    EXPECT_EQ(FakeToolkit::Instance().Count("RequestDisconnect"), c.clients > 0 && c.closes ? 1u : 0u);
    // Auto-save is off for the rest of the run once the exit was confirmed.
    EXPECT_EQ(gAutoSave.load(), c.answers[0] == Yes ? 0 : 1);
    // A refused close leaves the shutdown flag clear and the listeners running.
    if (!c.closes) {
      EXPECT_EQ(gShuttingDown.load(), 0);
      EXPECT_TRUE(w.Ports()->IsListening());
    }
    frm.reset();
    // Reset so the next row's window is made with auto-save off, like the first row's.
    gAutoSave = 0;
  }
}

// A failed save answered Cancel keeps the program running, but by then the device listener has
// been stopped and stays stopped while the command port remains open.
TEST_F(WindowTest, FailedSaveAnsweredCancelKeepsRunningWithTheDevicePortStopped) {
  auto& w = Make();
  StartUp(w);
  w.saveResult = false;
  w.answers = {Yes, Yes, Cancel};
  EXPECT_FALSE(w.CloseWindow());
  EXPECT_FALSE(w.IsTornDown());
  EXPECT_EQ(gShuttingDown.load(), 0);
  EXPECT_FALSE(w.Ports()->IsListening());
  EXPECT_FALSE(w.Ports()->IsOpen(PortKind::kActiveTag));
  EXPECT_TRUE(w.Ports()->IsOpen(PortKind::kCommand));
  EXPECT_EQ(w.PortPanelText(), "Stop Listen Port:0");
  EXPECT_EQ(w.questions.back(), "Failed to save configuration file?");
  EXPECT_EQ(w.ExitCode(), 0) << "the program runs on";

  // A second close asks all three questions again; Ignore ends the program with exit code 1.
  w.answers = {Yes, Yes, Ignore};
  EXPECT_TRUE(w.CloseWindow());
  EXPECT_TRUE(w.IsTornDown());
  EXPECT_EQ(w.ExitCode(), 1) << "ends without its configuration";
}

// First pass keeps the start-up line in the view and expects one file; second pass clears the view
// and expects none.
TEST_F(WindowTest, LogViewIsSavedAtCloseOnlyWhenItHoldsLines) {
  for (bool empty : {false, true}) {
    SCOPED_TRACE(empty);
    // Removed each pass so the count sees only this pass's file.
    std::filesystem::remove_all(home.File("Log"));
    RegWriteInt(kSystemKey, "Save Log", 1);
    auto& w = Make();
    StartUp(w);
    ASSERT_TRUE(WaitForLogLine("initializes successfully"));
    if (empty) w.LogView()->clear();
    // Yes to exit, No to the configuration save: the log is still saved.
    w.answers = {Yes, No};
    ASSERT_TRUE(w.CloseWindow());
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(home.File("Log"))) {
      ++files;
      EXPECT_EQ(entry.path().extension(), ".Log");
      EXPECT_EQ(entry.path().stem().string().size(), 14u);  // yyyymmddhhnnss
    }
    EXPECT_EQ(files, empty ? 0u : 1u);
    frm.reset();
  }
}

// Standard error goes to a file while the object lives.
class StderrCapture {
 public:
  // stderr is flushed before fd 2 is swapped so earlier buffered output does not land in the file;
  // the original fd 2 is kept in m_saved.
  explicit StderrCapture(const std::string& path) : m_path(path) {
    std::fflush(stderr);
    m_saved = ::dup(2);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() { Restore(); }
  // Safe to call twice: m_saved is set to -1 after the first restore, and the destructor calls it
  // so an early ASSERT return still puts fd 2 back.
  void Restore() {
    if (m_saved < 0) return;
    std::fflush(stderr);
    ::dup2(m_saved, 2);
    ::close(m_saved);
    m_saved = -1;
  }
  // Flushes first so lines still buffered in stdio are in the file before it is read whole.
  std::string Text() {
    std::fflush(stderr);
    std::ifstream in(m_path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  std::string m_path;
  int m_saved = -1;
};

// Without a window each log line is written to standard error as text, " : ", a 19-character stamp
// and a newline; the CR LF inside the text becomes two blanks.
TEST_F(WindowTest, WithoutAWindowEveryLogLineAlsoGoesToStandardErrorAsOneLineWithItsTime) {
  StderrCapture err(home.File("stderr.txt"));
  auto& w = Make({}, /*headless=*/true);
  StartUp(w);
  ShowLog("Pump 3 stopped\r\nby the operator", 1);
  ASSERT_TRUE(WaitForLogLine("by the operator"));
  const std::string text = err.Text();
  err.Restore();
  // Start-up's own line came the same way.
  EXPECT_NE(text.find("Corvel OPC Server initializes successfully : "), std::string::npos) << text;
  // One line: the text with its line break as blanks, then the time stamp.
  const std::string head = "\nPump 3 stopped  by the operator : ";
  // A newline is put in front so head's leading newline also matches a line at the very start of
  // the capture; at and the substr use the same prefixed string.
  const size_t at = ("\n" + text).find(head);
  ASSERT_NE(at, std::string::npos) << text;
  const std::string stamp = ("\n" + text).substr(at + head.size(), 20);
  ASSERT_EQ(stamp.size(), 20u) << text;
  // Positions 4, 7, 10, 13 and 16 hold the separators of yyyy/mm/dd hh:nn:ss; every other of the
  // first 19 must be a digit, and the 20th is the newline.
  for (size_t i = 0; i < 19; ++i) {
    const bool digit = std::string("0123456789").find(stamp[i]) != std::string::npos;
    EXPECT_EQ(digit, i != 4 && i != 7 && i != 10 && i != 13 && i != 16) << stamp;  // yyyy/mm/dd hh:nn:ss
  }
  EXPECT_EQ(stamp[19], '\n') << stamp;
}

// With a window, lines go only to the view, so the capture must not hold the test's line.
TEST_F(WindowTest, WithAWindowTheLogStaysInTheView) {
  StderrCapture err(home.File("stderr.txt"));
  auto& w = Make();
  StartUp(w);
  ShowLog("Pump 3 stopped by the operator", 1);
  ASSERT_TRUE(WaitForLogLine("by the operator"));
  const std::string text = err.Text();
  err.Restore();
  EXPECT_EQ(text.find("by the operator"), std::string::npos) << text;
}

// The text of the log files in the home folder's log folder.
std::string LogFilesText(const TempHome& home) {
  // With an error code a missing Log folder yields empty text instead of throwing.
  std::string text;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(home.File("Log"), ec))
    text += home.Read("Log/" + entry.path().filename().string());
  return text;
}

// A close whose save fails goes on when nobody may be asked (a signal, the
// service host's stop) or the person answers Ignore. It then says so, with
// the database's reason, in the log view, on standard error (with or
// without a window) and in the log file ("Save Log"); the service host is
// answered that the configuration was not saved; the exit code is 1. A
// close that saved ends with 0.
TEST_F(WindowTest, ACloseThatCannotSaveSaysWhyEverywhereAndEndsWithOne) {
  // Each row stops the window one way with the recorded save failing or succeeding; a failure must
  // appear once on standard error and in both the view and the log file, a success nowhere.
  enum class Way { Signal, ServiceStop, PersonIgnores };
  const struct {
    const char* name;
    Way way;
    bool headless;
    bool saves;
  } cases[] = {
      {"signal without a window", Way::Signal, true, false},
      {"signal with a window", Way::Signal, false, false},
      {"service host's stop", Way::ServiceStop, true, false},
      {"a person answers Ignore", Way::PersonIgnores, false, false},
      {"signal, saved", Way::Signal, true, true},
      {"service host's stop, saved", Way::ServiceStop, true, true},
  };
  // Set once; each row's window reads it at creation.
  RegWriteInt(kSystemKey, "Save Log", 1);
  const std::string path = home.File("OPC.mdb");
  // The error part is the recorded save's "disk full"; the timestamp follows after " : ".
  const std::string line =
      "The configuration could not be saved to " + path + ": disk full; " + path + " is left as it was";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed each row so the file check sees only this row's log file; the new capture also
    // truncates stderr.txt.
    std::filesystem::remove_all(home.File("Log"));
    StderrCapture err(home.File("stderr.txt"));
    auto& w = Make({}, c.headless);
    StartUp(w);
    w.saveResult = c.saves;
    std::vector<int64_t> replies;
    switch (c.way) {
      case Way::Signal:
        w.RequestStop();
        break;
      case Way::ServiceStop:
        // Service mode must be entered first; in normal mode the stop message does not close the
        // window (see ServiceStopMessage).
        w.WMServiceStarted();
        w.HandleInstanceMessage({WM_SERVICESTOPPING, 0, 0}, [&](int64_t result) { replies.push_back(result); });
        // The host is told whether the configuration was saved through the reply value.
        EXPECT_EQ(replies, std::vector<int64_t>{c.saves ? platform::kStopAnswered : platform::kStopNotSaved});
        break;
      case Way::PersonIgnores:
        w.answers = {Yes, Yes, Ignore};
        w.CloseWindow();
        EXPECT_EQ(w.questions.back(), "Failed to save configuration file?");
        break;
    }
    ASSERT_TRUE(w.IsTornDown());
    ASSERT_EQ(w.saves.size(), 1u);
    EXPECT_EQ(w.ExitCode(), c.saves ? 0 : 1);
    const std::string errText = err.Text();
    err.Restore();
    const bool said = !c.saves;
    EXPECT_EQ(errText.find(line + " : ") != std::string::npos, said) << errText;
    // First and last match equal means the line appears at most once; with the check above it
    // means exactly once when expected.
    EXPECT_EQ(errText.find(line + " : "), errText.rfind(line + " : ")) << "once: " << errText;
    EXPECT_EQ(LogText().find(line + " : ") != std::string::npos, said) << LogText();
    const std::string logged = LogFilesText(home);
    EXPECT_EQ(logged.find(line + " : ") != std::string::npos, said) << logged;
    frm.reset();
    // Reset per row because the ServiceStop rows set it and TearDown runs only after the whole
    // loop.
    gServiceMode = 0;
  }
}

// Every line a part of the server writes while it stops reaches the log:
// the OPC layer writes what it counted when it stops, late in the
// teardown; that line reaches the view, standard error and the log file.
TEST_F(WindowTest, LinesWrittenDuringTheTeardownReachTheLogAndTheLogFile) {
  // The recording toolkit writes its line only when stopped, late in the teardown, so this checks
  // that the log still reaches all three places that late.
  RegWriteInt(kSystemKey, "Save Log", 1);
  StderrCapture err(home.File("stderr.txt"));
  auto& w = Make({}, /*headless=*/true);
  StartUp(w);
  const std::string counted = "not logged one by one: 7 refused activations (7 from 127.0.0.2)";
  FakeToolkit::Instance().SetLineAtStop(counted);
  w.RequestStop();
  ASSERT_TRUE(w.IsTornDown());
  EXPECT_EQ(w.ExitCode(), 0);
  const std::string errText = err.Text();
  err.Restore();
  EXPECT_NE(errText.find(counted + " : "), std::string::npos) << errText;
  EXPECT_NE(LogText().find(counted + " : "), std::string::npos) << LogText();
  EXPECT_NE(LogFilesText(home).find(counted + " : "), std::string::npos) << LogFilesText(home);
}

// Headless, a close asks nothing, saves with the Automatic origin, and still asks the one client
// to disconnect.
TEST_F(WindowTest, WithoutAPersonTheCloseAsksNothingAndSavesAutomatically) {
  auto& w = Make({}, /*headless=*/true);
  StartUp(w);
  FakeToolkit::Instance().SetClientCount(1);
  EXPECT_TRUE(w.CloseWindow());
  EXPECT_TRUE(w.questions.empty());
  ASSERT_EQ(w.saves.size(), 1u);
  EXPECT_EQ(w.saves[0], CDBCONTROL::SaveOrigin::Automatic);
  EXPECT_EQ(FakeToolkit::Instance().Count("RequestDisconnect"), 1u);
}

TEST_F(WindowTest, TeardownEndsEveryThreadAndTheToolkit) {
  auto& w = Make();
  StartUp(w);
  // A device connected to the active tag port, registered by the server before the close, so the
  // teardown has a live connection to end.
  const int port = w.Ports()->ListeningPort(PortKind::kActiveTag);
  TestClient device(port);
  ASSERT_TRUE(PumpUntil([&] { return w.Ports()->m_mapTagSockets.Size() == 1; }));
  w.answers = {Yes, No};
  ASSERT_TRUE(w.CloseWindow());
  EXPECT_EQ(gShuttingDown.load(), 1);
  EXPECT_EQ(gLog.load(), nullptr);
  EXPECT_EQ(gTagProcessThread.load(), nullptr);
  EXPECT_EQ(gObjectEraseThread.load(), nullptr);
  EXPECT_EQ(w.Ports(), nullptr);
  EXPECT_EQ(FakeToolkit::Instance().Count("UninitWTOPCsvr"), 1u);
  // The client sees the server close its end, and a new connection to the same port is refused
  // afterwards.
  EXPECT_TRUE(device.WaitClosedPumping());
  EXPECT_FALSE(TestClient().Connect(port));
}

// In service mode a close only hides the window: no save, no teardown.
TEST_F(WindowTest, ServiceModeCloseOnlyHidesTheWindowAndTheTrayDoubleClickShowsIt) {
  auto& w = Make();
  StartUp(w);
  w.WMServiceStarted();
  EXPECT_EQ(gServiceMode.load(), 1);
  EXPECT_EQ(FakeToolkit::Instance().Count("AddLocalServiceKeysToRegistry"), 1u);
  EXPECT_FALSE(w.CloseWindow());
  EXPECT_FALSE(w.isVisible());
  EXPECT_TRUE(w.saves.empty());
  EXPECT_FALSE(w.IsTornDown());

  // A tray code other than the left double-click leaves the window hidden; only
  // kTrayLeftDoubleClick shows it.
  w.WMTrayIcon(0, 514);
  EXPECT_FALSE(w.isVisible());
  w.WMTrayIcon(0, kTrayLeftDoubleClick);
  EXPECT_TRUE(w.isVisible());
}

// Outside service mode the tray double-click does not show a hidden window.
TEST_F(WindowTest, TrayMessageInNormalModeLeavesTheWindowAlone) {
  auto& w = Make();
  StartUp(w);
  w.hide();
  w.WMTrayIcon(0, kTrayLeftDoubleClick);
  EXPECT_FALSE(w.isVisible());
}

TEST_F(WindowTest, ServiceStopMessage) {
  struct Case {
    const char* name;
    bool serviceMode;
    bool started;
    bool closes;
  };
  const Case cases[] = {
      {"in service mode", true, true, true},
      {"in normal mode", false, true, false},
      {"before start-up has ended", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto& w = Make();
    if (c.started) {
      StartUp(w);
    } else {
      ASSERT_TRUE(w.FormCreate());
    }
    if (c.serviceMode) w.WMServiceStarted();
    std::vector<int64_t> replies;
    // Records whether the teardown had already happened when the reply was sent, so the host is
    // answered only after the close in service mode.
    bool tornDownAtReply = false;
    w.HandleInstanceMessage({WM_SERVICESTOPPING, 0, 0}, [&](int64_t result) {
      replies.push_back(result);
      tornDownAtReply = w.IsTornDown();
    });
    // Every row is answered 0, including those that do not close.
    EXPECT_EQ(replies, std::vector<int64_t>{0});
    EXPECT_EQ(tornDownAtReply, c.closes);
    EXPECT_EQ(w.IsTornDown(), c.closes);
    EXPECT_TRUE(w.questions.empty());
    // All three rows leave service mode off after the message.
    EXPECT_EQ(gServiceMode.load(), 0);
    if (c.closes) {
      ASSERT_EQ(w.saves.size(), 1u);
      EXPECT_EQ(w.saves[0], CDBCONTROL::SaveOrigin::Automatic);
    }
    frm.reset();
    gServiceMode = 0;
  }
}

// A stop requested before start-up ends is held: nothing closes until show lets start-up finish,
// then the close runs with an automatic save and no questions.
TEST_F(WindowTest, StopSignalBeforeStartUpEndsClosesOnceStartUpHasEnded) {
  auto& w = Make();
  ASSERT_TRUE(w.FormCreate());
  w.Ports()->SetPort(PortKind::kSlave, 0);
  w.Ports()->SetPort(PortKind::kCommand, 0);
  w.SearchResponder()->SetPort(0);
  w.RequestStop();
  EXPECT_FALSE(w.IsTornDown());
  w.show();
  ASSERT_TRUE(PumpUntil([&] { return w.IsTornDown(); }));
  EXPECT_EQ(FakeToolkit::Instance().Count("InitWTOPCsvr"), 1u);
  ASSERT_EQ(w.saves.size(), 1u);
  EXPECT_EQ(w.saves[0], CDBCONTROL::SaveOrigin::Automatic);
  EXPECT_TRUE(w.questions.empty());
}

// gShowLog 0 hides level-0 lines from the view; level-1 lines show as text, " : " and the stamp.
TEST_F(WindowTest, LogViewShowsLinesByLevelAndOverflowsIntoALogFile) {
  auto& w = Make();
  StartUp(w);
  gShowLog = 0;
  w.LogView()->clear();
  w.AddLogLine("quiet line", 0);
  w.AddLogLine("loud line", 1);
  EXPECT_EQ(LogText().find("quiet line"), std::string::npos);
  EXPECT_EQ(LogText().rfind("loud line : ", 0), 0u);

  std::filesystem::remove_all(home.File("Log"));
  gSaveLog = 1;
  // After the clear the view holds "loud line" plus kLogViewLines - 2 numbered lines,
  // kLogViewLines - 1 blocks in all, one short of the limit, so no file yet.
  for (int i = 1; i < TfrmMain::kLogViewLines - 1; ++i) w.AddLogLine("line " + std::to_string(i), 1);
  EXPECT_EQ(w.LogView()->blockCount(), TfrmMain::kLogViewLines - 1);
  EXPECT_FALSE(std::filesystem::exists(home.File("Log")));
  // This line reaches the limit: the view is written to a log file including this very line, then
  // emptied.
  w.AddLogLine("the 4000th", 1);
  EXPECT_TRUE(w.LogView()->toPlainText().isEmpty());
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(home.File("Log"))) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  const std::string saved = home.Read("Log/" + files[0].filename().string());
  EXPECT_NE(saved.find("loud line : "), std::string::npos);
  EXPECT_NE(saved.find("the 4000th : "), std::string::npos);
  EXPECT_EQ(gLogActive.load(), 1);
  // Reset here because TearDown does not restore gSaveLog.
  gSaveLog = 0;
}

TEST_F(WindowTest, StatusBarShowsClientsDevicesAndGatewayConnections) {
  auto& w = Make();
  StartUp(w);
  FakeToolkit::Instance().SetClientCount(2);
  // The clock tick refreshes the status panels from the current counts.
  w.TimerClkTimer();
  EXPECT_EQ(w.StatusText(0), "Device Count :0");
  EXPECT_EQ(w.StatusText(1), "9500 Connection: 0");
  EXPECT_EQ(w.StatusText(2), "Client Count :2");
  // Panel 4 holds the clock as yyyy/mm/dd hh:nn:ss, 19 characters.
  EXPECT_EQ(w.StatusText(4).size(), 19u);  // yyyy/mm/dd hh:nn:ss
}

// The web console: made with the window, serving once start-up has ended
// (following the items from then on), given the device list and the
// publisher's state on the status bar's clock and at once when a device's
// state changes, and stopped first in the teardown, before the devices
// take their items away. "Web Console Port" 0: nothing of it runs.
TEST_F(WindowTest, TheWebConsoleServesFromTheEndOfStartUpToTheTeardown) {
  const int port = FreePort();
  RegWriteInt(kSystemKey, "Web Console Port", port);
  auto& w = Make();
  ASSERT_TRUE(w.FormCreate());
  // The console object exists after creation but is not serving (port 0) and follows no items
  // until start-up ends.
  ASSERT_NE(w.Console(), nullptr);
  EXPECT_EQ(w.Console()->Port(), 0);
  EXPECT_EQ(FakeToolkit::Instance().Count("AddItemListener"), 0u);
  RegisterTestSeries(*w.DevList(), SERIES_JOLTA);
  ASSERT_NO_FATAL_FAILURE(StartUp(w));
  EXPECT_EQ(w.Console()->Port(), port);
  auto calls = Calls();
  // The console begins following items only after the toolkit is initialised.
  EXPECT_LT(IndexOf(calls, "InitWTOPCsvr"), IndexOf(calls, "AddItemListener"));
  EXPECT_TRUE(WaitForLogLine("Web console: https://"));
  EXPECT_NE(LogText().find("SHA-256 fingerprint " + w.Console()->Identity().fingerprint), std::string::npos);

  const uint8_t mac[6] = {0x00, 0x0D, 0xE0, 0x00, 0x00, 0x42};
  auto device = w.DevList()->AddDevice("press1", "TestModel", "10.0.0.5", mac, nullptr, 0, SERIES_JOLTA);
  ASSERT_NE(device, nullptr);
  device->m_bConfigured = 1;
  ASSERT_TRUE(CTAG::Create(device.get(), device.get(), TAG_R4, nullptr)->CreateOpcItem("t", "", "", 0, 0, 0, 2001));
  // The tick hands the console the device list; the device is not online yet, so its state is
  // "lost".
  w.TimerClkTimer();
  const std::string lost = w.Console()->Views().DevicesJson();
  EXPECT_NE(
      lost.find(R"("name":"press1","model":"TestModel","address":"10.0.0.5","mac":"00-0D-E0-00-00-42","state":"lost")"),
      std::string::npos)
      << lost;
  // No tick here: the state change alone reaches the console, so pumping events is enough.
  device->SetOnline(1, 1, 1, LearnedNow());
  ASSERT_TRUE(PumpUntil(
      [&] { return w.Console()->Views().DevicesJson().find(R"("state":"connected")") != std::string::npos; }));
  EXPECT_EQ(w.Console()->Views().PublisherJson(), R"({"enabled":false})");

  w.answers = {Yes, No};
  ASSERT_TRUE(w.CloseWindow());
  EXPECT_EQ(w.Console()->Port(), 0);
  calls = Calls();
  // The console lets go of the items before the devices remove their tags in the teardown.
  const size_t letGo = IndexOf(calls, "RemoveItemListener");
  ASSERT_LT(letGo, calls.size());
  EXPECT_LT(letGo, IndexOf(calls, "RemoveTag"));
  frm.reset();

  // With port 0 creation makes no console at all.
  RegWriteInt(kSystemKey, "Web Console Port", 0);
  auto& off = Make();
  ASSERT_TRUE(off.FormCreate());
  EXPECT_EQ(off.Console(), nullptr);
}

// With "MQTT Broker" set, the publisher follows the items from before the
// stored configuration is loaded (so the start's key frames hold them) to
// the teardown, where it lets go of them before the devices take them away
// (their removal is no change of the configuration to the broker); its
// state is in the status bar. Without it nothing of it runs.
TEST_F(WindowTest, ThePublisherFollowsTheItemsFromBeforeTheLoadToTheTeardown) {
  // First phase without a broker: saves a device so the second start has items to load, and shows
  // nothing of the publisher runs.
  home.Write("CORVELOPC.ini", kTestIni);
  PluginScript().Reset();
  {
    auto& w = Make();
    ASSERT_TRUE(w.FormCreate());
    RegisterTestSeries(*w.DevList(), SERIES_JOLTA);
    ASSERT_NO_FATAL_FAILURE(StartUp(w));
    auto device = w.DevList()->AddDevice("press1", "TestModel", "10.0.0.5", nullptr, nullptr, 0, SERIES_JOLTA);
    ASSERT_NE(device, nullptr);
    device->m_bConfigured = 1;
    ASSERT_TRUE(CTAG::Create(device.get(), device.get(), TAG_R4, nullptr)->CreateOpcItem("t", "", "", 0, 0, 0, 2001));
    w.TimerClkTimer();
    EXPECT_EQ(w.Publisher(), nullptr);
    EXPECT_EQ(w.StatusText(5), "");
    w.realSave = true;
    w.answers = {Yes, Yes};
    ASSERT_TRUE(w.CloseWindow());
    frm.reset();
  }
  EXPECT_EQ(FakeToolkit::Instance().Count("AddItemListener"), 0u);
  EXPECT_FALSE(std::filesystem::exists(home.File("MqttQueue.db")));

  // A broker nobody listens at: the publisher queues and says it is not
  // connected.
  RegWriteString(kSystemKey, "MQTT Broker", "mqtt://127.0.0.1:1");
  FakeToolkit::Instance().Reset();
  auto& w = Make();
  ASSERT_TRUE(w.FormCreate());
  RegisterTestSeries(*w.DevList(), SERIES_JOLTA);
  ASSERT_NO_FATAL_FAILURE(StartUp(w));
  ASSERT_NE(w.Publisher(), nullptr);
  auto calls = Calls();
  // The listener is added before the stored tags are created, which in turn happens before the
  // toolkit serves.
  const size_t followed = IndexOf(calls, "AddItemListener");
  ASSERT_LT(followed, calls.size());
  EXPECT_LT(followed, IndexOf(calls, "CreateTag"));
  EXPECT_LT(IndexOf(calls, "CreateTag"), IndexOf(calls, "InitWTOPCsvr"));
  EXPECT_TRUE(std::filesystem::exists(home.File("MqttQueue.db")));
  // Ticks the clock on each pump until panel 5 reports that the broker is not connected.
  ASSERT_TRUE(PumpUntil([&] {
    w.TimerClkTimer();
    return w.StatusText(5).rfind("MQTT not connected (", 0) == 0;
  })) << w.StatusText(5);
  w.answers = {Yes, No};
  ASSERT_TRUE(w.CloseWindow());
  calls = Calls();
  // The loop keeps overwriting letGo, so it ends on the last RemoveItemListener after the one that
  // started following.
  size_t letGo = calls.size();
  for (size_t i = followed + 1; i < calls.size(); ++i)
    if (calls[i] == "RemoveItemListener") letGo = i;
  ASSERT_LT(letGo, calls.size());
  // The first RemoveTag at or after letGo; none found leaves calls.size() and fails the second
  // check.
  size_t removed = calls.size();
  for (size_t i = letGo; i < calls.size() && removed == calls.size(); ++i)
    if (calls[i] == "RemoveTag") removed = i;
  EXPECT_LT(letGo, removed);
  EXPECT_LT(removed, calls.size());
}

// A server that offers no OPC UA endpoint says so beside its client count,
// with the reason as the panel's tip, for as long as the layer says so.
TEST_F(WindowTest, StatusBarShowsThatNoEndpointIsOffered) {
  // Panel 2 gains the suffix and a tip while the layer reports a reason; an empty reason clears
  // both on the next tick.
  auto& w = Make();
  StartUp(w);
  const std::string reason =
      "\"OPC UA Security Policies\" leaves None out, and the secured endpoints need the "
      "certificate store (cannot create /home/pki)";
  FakeToolkit::Instance().SetNoEndpointReason(reason);
  w.TimerClkTimer();
  EXPECT_EQ(w.StatusText(2), "Client Count :0 - no OPC UA endpoint offered");
  EXPECT_EQ(w.StatusTip(2), "No OPC UA endpoint offered: " + reason);
  FakeToolkit::Instance().SetNoEndpointReason("");
  w.TimerClkTimer();
  EXPECT_EQ(w.StatusText(2), "Client Count :0");
  EXPECT_EQ(w.StatusTip(2), "");
}

// A cellular device's registration frame on the gateway slave port.
Bytes RegistrationFrame(const uint8_t mac[6]) {
  // Eight header bytes, the six MAC bytes and five zero bytes, 19 in all; the last byte is then
  // set to minus the sum, so all 19 bytes add up to 0 modulo 256 (a sum of 0x37 gives 0xC9, and
  // 0x37 + 0xC9 = 0x100).
  Bytes frame = {'D', 'A', 'C', '?', 0x01, 0x00, 0x36, 0x95};
  frame.insert(frame.end(), mac, mac + 6);
  frame.insert(frame.end(), {0, 0, 0, 0, 0});
  uint8_t sum = 0;
  for (uint8_t b : frame) sum = static_cast<uint8_t>(sum + b);
  frame.back() = static_cast<uint8_t>(-sum);
  return frame;
}

TEST_F(WindowTest, SlaveConnectionsAreFoundByMacAndCounted) {
  auto& w = Make();
  StartUp(w);
  const uint8_t first[6] = {0x00, 0x0D, 0xE0, 0x00, 0x00, 0x01};
  const uint8_t second[6] = {0x00, 0x0D, 0xE0, 0x00, 0x00, 0x02};
  const uint8_t unknown[6] = {0x00, 0x0D, 0xE0, 0x00, 0x00, 0x03};
  TestClient a(w.Ports()->ListeningPort(PortKind::kSlave));
  TestClient b(w.Ports()->ListeningPort(PortKind::kSlave));
  // Wait until the server holds both connections before checking the monitor.
  ASSERT_TRUE(PumpUntil([&] { return w.Ports()->m_mapSlaveSockets.ObjectCount() == 2; }));
  // Not registered yet: watched by the window's monitor, not found by MAC.
  EXPECT_EQ(w.MonitorSlave()->Count(), 2u);
  EXPECT_EQ(w.FindSlaveDeviceByMac(second), nullptr);

  a.Send(RegistrationFrame(first));
  b.Send(RegistrationFrame(second));
  // These seven bytes are expected back on b after its registration frame.
  EXPECT_EQ(b.ReceivePumping(7), Bytes({'q', 'u', 'i', 'l', 'l', 'o', 'n'}));
  // Registration moves both connections out of the monitor and makes them findable by MAC; an
  // unknown MAC still finds nothing.
  ASSERT_TRUE(PumpUntil([&] { return w.FindSlaveDeviceByMac(first) && w.FindSlaveDeviceByMac(second); }));
  EXPECT_EQ(w.MonitorSlave()->Count(), 0u);
  auto found = w.FindSlaveDeviceByMac(second);
  EXPECT_TRUE(found->MacEquals(second));
  EXPECT_EQ(w.FindSlaveDeviceByMac(unknown), nullptr);
  w.TimerClkTimer();
  EXPECT_EQ(w.StatusText(1), "9500 Connection: 2");

  // A device may still hold the connection after its end.
  b.Close();
  // Once the server has dropped b's connection, the MAC lookup fails, but the object found earlier
  // stays usable.
  ASSERT_TRUE(PumpUntil([&] { return w.Ports()->m_mapSlaveSockets.Size() == 1; }));
  EXPECT_EQ(w.FindSlaveDeviceByMac(second), nullptr);
  EXPECT_TRUE(found->MacEquals(second));
}

// Counts deletions of the objects handed to the deferred-delete path.
struct CountedObject {
  // The counter is atomic because the erase thread deletes these objects off the main thread.
  explicit CountedObject(std::atomic<int>* deleted) : deleted(deleted) {}
  ~CountedObject() { ++*deleted; }
  std::atomic<int>* deleted;
};

TEST_F(WindowTest, ErasedObjectsGoToTheEraseThreadOrAreDeletedAtOnceDuringShutdown) {
  auto& w = Make();
  StartUp(w);
  std::atomic<int> deleted{0};
  w.WMEraseObject(MakeEraseItem(WM_ERASE_SLAVE_CONNECTION, new CountedObject(&deleted)));
  // Normally the object is deleted later by the erase thread, so the test pumps until the count
  // rises.
  EXPECT_TRUE(PumpUntil([&] { return deleted == 1; }));
  gShuttingDown = 1;
  // During shutdown the object is deleted inside WMEraseObject, so the count is already 2 when the
  // call returns.
  w.WMEraseObject(MakeEraseItem(WM_ERASE_MASTER_CONNECTION, new CountedObject(&deleted)));
  EXPECT_EQ(deleted, 2);
  gShuttingDown = 0;
}

// The instance socket: a request is answered once the handler replies, also
// when it replies later; a request that is no message gets no result.
TEST(InstanceServerTest, RequestsAreAnsweredWhenTheHandlerReplies) {
  // No window here; the QApplication from AppEnvironment runs the server's events while PumpUntil
  // waits.
  TempHome home;
  const std::string path = platform::InstanceSocketPath(home.Path());
  CInstanceServer server;
  std::string error;
  ASSERT_TRUE(server.Listen(path, error)) << error;
  std::vector<platform::InstanceMessage> seen;
  CInstanceServer::Reply held;
  // Stop messages keep their reply to answer later; any other message is answered 7 at once.
  server.SetHandler([&](const platform::InstanceMessage& msg, CInstanceServer::Reply reply) {
    seen.push_back(msg);
    if (msg.message == WM_SERVICESTOPPING)
      held = std::move(reply);
    else
      reply(7);
  });

  std::optional<int64_t> wake;
  // The sender blocks, so it runs on its own thread while the main thread pumps the server's
  // events.
  std::thread second([&] { wake = platform::SendInstanceMessage(path, {WM_TRAYICON, 0, 515}, 20s); });
  ASSERT_TRUE(PumpUntil([&] { return seen.size() == 1; }));
  second.join();
  EXPECT_EQ(wake, 7);
  EXPECT_EQ(seen[0].lParam, 515);

  std::atomic<bool> answered{false};
  std::optional<int64_t> stop;
  std::thread host([&] {
    stop = platform::SendInstanceMessage(path, {WM_SERVICESTOPPING, 0, 0}, 20s);
    answered = true;
  });
  ASSERT_TRUE(PumpUntil([&] { return seen.size() == 2; }));
  // The held reply has not been called, so the sender is still waiting.
  EXPECT_FALSE(answered.load());
  held(0);
  ASSERT_TRUE(PumpUntil([&] { return answered.load(); }));
  host.join();
  EXPECT_EQ(stop, 0);

  // A line that is no message gets "ERR".
  std::string answer;
  std::atomic<bool> closed{false};
  // A raw client sends a line that is no message and reads until the server closes, expecting
  // "ERR\n" and no handler call.
  std::thread bad([&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      // sizeof line - 1 leaves out the terminating NUL, so only the text and its newline are sent.
      const char line[] = "hello there\n";
      ::send(fd, line, sizeof line - 1, MSG_NOSIGNAL);
      char buffer[64];
      ssize_t n;
      while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    closed = true;
  });
  // The server answers and closes; the answer is read once the thread is done.
  ASSERT_TRUE(PumpUntil([&] { return closed.load(); }));
  bad.join();
  EXPECT_EQ(answer, "ERR\n");
  EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
