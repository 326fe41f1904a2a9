// The main window's views, commands and dialogs on the recording OPC layer:
// the tree in both orders with its pictures, the online state of a device's
// entries, new devices on the next refresh, the tag-list texts, the
// settings and property dialogs against a temporary settings store, and
// Delete All, Export and Import through the menus. One test takes a
// screenshot of the window with a simulated device.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <deque>
#include <filesystem>
#include <functional>

#include "DeviceListFixture.h"
#include "FakeToolkit.h"
#include "FakeTools.h"
#include "ShellTestKit.h"
#include "SimProcess.h"
#include "TempHome.h"
#include "TestPluginScript.h"
#include "TestSeries.h"
#include "base/RegSettings.h"
#include "base/SharedDefs.h"
#include "devices/Device.h"
#include "devices/DeviceMirra.h"
#include "devices/DeviceSlotPardo.h"
#include "platform/IniFile.h"
#include "shell/AboutDialog.h"
#include "shell/DevPropertyDialog.h"
#include "shell/FrmMain.h"
#include "shell/GrpPropertyDialog.h"
#include "shell/LogSettingDialogs.h"
#include "shell/MqttSettingsDialog.h"
#include "shell/SpinDialogs.h"
#include "shell/TagPropertyDialog.h"
#include "shell/TagRow.h"
#include "shell/TreeIcons.h"
#include "tree/Group.h"
#include "tree/Tag.h"

using namespace corvel_test;

namespace {

class AppEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // argc and argv are static because QApplication keeps references to them for its whole life,
    // and they must outlive the object made below.
    static int argc = 1;
    static char name[] = "shell_main_window_tests";
    static char* argv[] = {name, nullptr};
    // One QApplication serves the whole test binary. It is made before the first test and deleted
    // after the last, since widgets need it and a process may hold only one.
    m_app = new QApplication(argc, argv);
  }
  void TearDown() override { delete m_app; }

 private:
  QApplication* m_app = nullptr;
};
// Registering at namespace scope makes gtest run SetUp before any test. gtest takes ownership of
// the environment and deletes it at exit.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new AppEnvironment);

// Every test reads and writes the server's system values under this settings-store key: ports,
// sort order, timeouts, and the log and MQTT settings.
const std::string kSystemKey = "SOFTWARE\\VANDREL\\CorvelOPC\\System";

// A window whose questions, messages, dialogs and file choices come from a
// script.
class ScriptedWindow : public TfrmMain {
 public:
  using TfrmMain::TfrmMain;

  // Answers are taken front first, one per question. Once the queue is empty Ask answers No, so a
  // test that scripts nothing never confirms Delete All, Delete or an overwrite.
  std::deque<QMessageBox::StandardButton> answers;
  // Each question text is recorded in the order asked, so a test can check the last one with
  // back().
  std::vector<std::string> questions;
  // Every text passed to ShowMessage, in order. The Export test checks the whole vector, so its
  // count shows how many commands reported success.
  std::vector<std::string> messages;
  // Each ChooseFile call takes one name from the front. With the queue empty it returns an empty
  // QString.
  std::deque<QString> files;
  // Handed back as the chosen filter on every file choice. The Export test sets it to 1 and then
  // finds plant.xlsx instead of plant.mdb.
  int fileFilter = 0;
  // Runs instead of the dialog's own event loop; clicks what the test wants.
  std::function<void(QDialog&)> onDialog;

 protected:
  // Records the question, then pops the next scripted answer. The buttons offered are ignored, so
  // a script may return a button the window did not offer.
  QMessageBox::StandardButton Ask(const QString& text, QMessageBox::StandardButtons) override {
    questions.push_back(text.toStdString());
    if (answers.empty()) return QMessageBox::No;
    auto answer = answers.front();
    answers.pop_front();
    return answer;
  }
  void ShowMessage(const QString& text) override { messages.push_back(text.toStdString()); }
  // The dialog is never run modally. Its result is whatever the script's clicks left in it, which
  // is 0 (Rejected) when onDialog is empty or clicks nothing.
  int ExecDialog(QDialog& dialog) override {
    if (onDialog) onDialog(dialog);
    return dialog.result();
  }
  // The open/save flag and the caption and filter texts are ignored. Only the scripted filter
  // index and the next queued name come back.
  QString ChooseFile(bool, const QString&, const QString&, int& filterIndex) override {
    filterIndex = fileFilter;
    if (files.empty()) return {};
    QString file = files.front();
    files.pop_front();
    return file;
  }
  // Reports success without writing anything, so commands that save the configuration leave the
  // temporary home untouched.
  bool SaveConfiguration(CDBCONTROL::SaveOrigin, std::string&) override { return true; }
};

// "text/icon" per entry, indented two spaces per level, in tree order.
std::vector<std::string> Outline(QTreeWidget* tree) {
  // Walks every item in tree order, expanded or not, because QTreeWidgetItemIterator visits
  // collapsed children too.
  std::vector<std::string> lines;
  for (QTreeWidgetItemIterator it(tree); *it != nullptr; ++it) {
    int level = 0;
    // The depth is the number of ancestors. A device under host, root and connection is at level
    // 3, so it gets six spaces, as in "      a-dev/11".
    for (auto* p = (*it)->parent(); p != nullptr; p = p->parent()) ++level;
    auto* entry = dynamic_cast<CNodeTreeItem*>(*it);
    // Items that are not CNodeTreeItem print picture -1, so a foreign item in the tree shows up in
    // the outline.
    lines.push_back(std::string(2 * level, ' ') + (*it)->text(0).toStdString() + "/" +
                    std::to_string(entry != nullptr ? entry->ImageIndex() : -1));
  }
  return lines;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  // Each line ends in "\n", including the last, which is why the expected outlines end with "\n"
  // too.
  for (const auto& line : lines) out += line + "\n";
  return out;
}

QTreeWidgetItem* FindEntry(QTreeWidget* tree, const QString& text) {
  // Compares column 0 exactly and returns the first match in tree order, or nullptr. With two
  // entries of the same text only the upper one is found.
  for (QTreeWidgetItemIterator it(tree); *it != nullptr; ++it)
    if ((*it)->text(0) == text) return *it;
  return nullptr;
}

// The modular controller and the slot series on the test plug-in, whose
// text exports write "Alias<c>", "On<c>" and "Off<c>" from the first row of
// the asked slot on. Their boolean channel 0 of a slot, with channel index
// and channel key apart so that a mix-up of the two shows.
struct SlotSeriesCase {
  const char* what;
  // Series code passed to AddDevice, which picks the device class that LoadChannelTexts and the
  // alias test cast to.
  int8_t series;
  // Slot number stored on the tag and passed to LoadChannelAlias and SetAliasName.
  int slot;
  // Channel index. It is the channel key for the modular controller, where it is 0; in the slot
  // series it is 3, so it must not be used there.
  int chIndex;
  // Channel I/O index. It is the key for the slot series, where it is 0; in the modular controller
  // it is 5, so a device that reads the wrong field asks for another channel and gets no "…0"
  // texts.
  int chIOIndex;
  const char* textCall;  // the arguments of the plug-in call that reads the texts
};
// Each case gives its own key 0 and the other key a nonzero value. LoadChannelTexts passes chIndex
// to the controller and chIOIndex to the slot series, so both should end up on the row that
// carries "Alias0", "On0" and "Off0".
const SlotSeriesCase kSlotSeriesCases[] = {
    // The plug-in counts the controller's slot rows from 1.
    {"modular controller", SERIES_MIRRA, 2, 0, 5, " 3 0 1"},
    {"slot series", SERIES_SLOTPARDO, 1, 3, 0, " 1 0 1"},
};

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake OPC toolkit and the plug-in script are process-wide singletons. They are cleared so
    // that items and recorded calls from an earlier test do not leak into this one.
    FakeToolkit::Instance().Reset();
    PluginScript().Reset();
    // The ini goes into the temporary home before any window exists, so FormCreate reads it at
    // start.
    home.Write("CORVELOPC.ini", kTestIni);
    // The listener ports are stored as 0 before start. A test that needs the real port reads it
    // back through ListeningPort, as the name-tag test does.
    RegWriteInt(kSystemKey, "Active Tag Port", 0);
    RegWriteInt(kSystemKey, "Tulmar&Vexo Port", 0);
    // No web console: its own tests start it.
    RegWriteInt(kSystemKey, "Web Console Port", 0);
    }
  void TearDown() override {
    // The window goes first, while the globals it may still read keep their test values. The
    // globals are then reset because they outlive each test in this process.
    w.reset();
    gShuttingDown = 0;
    gServiceMode = 0;
    gAutoSave = 0;
    gShowLog = 0;
    gSaveLog = 0;
    gExeFolder.clear();
    gLogPath.clear();
  }

  // Builds a fresh window for the test and returns it. Callers that must start from a clean store,
  // like the sort-order test, reset w themselves before calling again.
  ScriptedWindow& StartUp() {
    // Empty argument list; the second argument is false.
    w = std::make_unique<ScriptedWindow>(std::vector<std::string>{}, false);
    EXPECT_TRUE(w->FormCreate());
    // The slave, command and search ports are moved to 0 after FormCreate and before the window is
    // shown.
    w->Ports()->SetPort(PortKind::kSlave, 0);
    w->Ports()->SetPort(PortKind::kCommand, 0);
    w->SearchResponder()->SetPort(0);
    w->resize(1100, 700);
    w->show();
    // Startup finishes through the event loop, so the test pumps until the window reports it is
    // done. Only then is the tree there to inspect.
    EXPECT_TRUE(PumpUntil([&] { return w->IsInitDone(); }));
    return *w;
  }

  // A configured device of the test series with its type text and state.
  std::shared_ptr<CDEVICE> AddDevice(const std::string& name, const std::string& conn, const std::string& type,
                                     int8_t series = SERIES_JOLTA, uint16_t quality = 0xC0) {
    // A counter shared by every test in the process gives each device a distinct last MAC byte.
    // After the 255th device it wraps to 0.
    static uint8_t last = 0;
    const uint8_t mac[6] = {0x00, 0x0D, 0xE0, 0x00, 0x01, ++last};
    // Goes through the window's device list, so the device is registered exactly where the tree
    // and the commands look.
    auto device = w->DevList()->AddDevice(name, "TestModel", conn, mac, nullptr, 0, series);
    EXPECT_NE(device, nullptr);
    device->SetTypeName(type);
    // The default 0xC0 is reported as "GOOD" in the row-text table below. The tree tests pass 0x20
    // for a device shown with other pictures.
    device->m_nQuality = static_cast<int16_t>(quality);
    device->m_bActive = 1;
    device->m_bConfigured = 1;
    // The name lists are rebuilt after each addition, as the refresh lambda below also does before
    // it flags a tree change.
    w->DevList()->RebuildNameLists();
    return device;
  }

  // A device of the case's series with its boolean input channel.
  std::pair<std::shared_ptr<CDEVICE>, std::shared_ptr<CTAG>> AddSlotSeriesDevice(const SlotSeriesCase& c) {
    // Every case uses the same address. Each loop deletes its device at the end, so only one of
    // these devices exists at a time.
    auto device = AddDevice(c.what, "10.0.0.7", "TestType", c.series);
    device->SetChannelCount(8);
    // The tag is made directly on the device, with no group, so it is the only row in the device's
    // tag list.
    CTAG* tag = CTAG::Create(device.get(), device.get(), TAG_BOOL, nullptr);
    tag->m_nSlotNo = c.slot;
    tag->m_nChIndex = c.chIndex;
    tag->m_nChIOIndex = c.chIOIndex;
    tag->m_nIODirect = IODIRECT_INPUT;
    tag->m_nTagID = 1001;
    // The same index and I/O index are given to the OPC item as to the tag fields above, keeping
    // the two kinds of channel number apart here too.
    tag->CreateOpcItem("di", "di text", "", 0, c.chIndex, c.chIOIndex, 1001);
    // shared_from_this returns an owning pointer to the tag. It only works if a shared_ptr already
    // owns the tag, which CTAG::Create has to arrange.
    return {device, tag->shared_from_this()};
  }

  static CTAG* AddTag(CNODE* node, CDEVICE* device, const std::string& name, int dataType, int tagId) {
    CTAG* tag = CTAG::Create(node, device, dataType, nullptr);
    // The id is narrowed to int16_t. Every id in these tests, 1001 to 8800, fits.
    tag->m_nTagID = static_cast<int16_t>(tagId);
    // The description is the name plus " text". The group dialog test expects "di0 text" after a
    // Cancel for that reason.
    tag->CreateOpcItem(name, name + " text", "", 1, 0, 0, tagId);
    return tag;
  }

  // Declared before w, so on destruction w goes first and the window never outlives the folder it
  // works in.
  TempHome home;
  std::unique_ptr<ScriptedWindow> w;
};

// ---- Tree ----

TEST_F(MainWindowTest, TreeIsBuiltByConnectionAndByTypeWithItsPictures) {
  StartUp();
  // The series is registered before any device of it is added. Every tree test repeats this right
  // after StartUp.
  RegisterTestSeries(*w->DevList(), SERIES_JOLTA);
  auto b = AddDevice("b-dev", "10.0.0.2", "JoltaD");
  // Quality 0x20 gives a-dev and its groups pictures 11 and 12, while b-dev and C-dev, left at
  // 0xC0, show 6 and 7.
  auto a = AddDevice("a-dev", "10.0.0.1", "JoltaA", SERIES_JOLTA, 0x20);
  auto c = AddDevice("C-dev", "COM1", "JoltaF");
  a->AddGroup("slot2", "DI-A");
  // The groups are added as slot2 then Slot1, but the outline lists Slot1 first, so groups are
  // shown in the order the tree sorts them, not the order they were added.
  a->AddGroup("Slot1", "AI-A");
  b->AddGroup("rtd", "RTD-A");

  w->RebuildDeviceTree(TREE_ORDER_BY_CONNECTION);
  EXPECT_EQ(Join(Outline(w->TreeView())),
            gHostName + "/0\n" +
            "  Quillon/1\n"
            "    10.0.0.1/2\n"
            "      a-dev/11\n"
            "        Slot1/12\n"
            "        slot2/11\n"
            "    10.0.0.2/2\n"
            "      b-dev/6\n"
            "        rtd/7\n"
            "    COM1/3\n"
            "      C-dev/7\n");
  // The first device in tree order is selected.
  EXPECT_EQ(w->TreeView()->currentItem()->text(0), "a-dev");
  // The menu check follows the order actually built.
  EXPECT_TRUE(w->FindAction("By I/O Server Connection")->isChecked());
  // The stored value is the order constant: 1 here for by-connection, 4 below for by-type.
  EXPECT_EQ(RegReadInt(kSystemKey, "Sort Type", 0), 1);

  // Triggering the menu item rebuilds the whole tree by type. Each device moves under its type
  // text and its label gets the connection in parentheses.
  w->FindAction("By I/O Server Type")->trigger();
  EXPECT_EQ(Join(Outline(w->TreeView())),
            gHostName + "/0\n" +
            "  Quillon/1\n"
            "    JoltaA/15\n"
            "      a-dev(10.0.0.1)/11\n"
            "        Slot1/12\n"
            "        slot2/11\n"
            "    JoltaD/15\n"
            "      b-dev(10.0.0.2)/6\n"
            "        rtd/7\n"
            "    JoltaF/15\n"
            "      C-dev(COM1)/7\n");
  EXPECT_FALSE(w->FindAction("By I/O Server Connection")->isChecked());
  EXPECT_TRUE(w->FindAction("By I/O Server Type")->isChecked());
  EXPECT_EQ(w->SortType(), 4);
  EXPECT_EQ(RegReadInt(kSystemKey, "Sort Type", 0), 4);

  w->FindAction("Device Collapse")->trigger();
  // Collapse closes the top entry. Expand then opens entries down to the type level at least.
  EXPECT_FALSE(w->TreeView()->topLevelItem(0)->isExpanded());
  w->FindAction("Device Expand")->trigger();
  EXPECT_TRUE(FindEntry(w->TreeView(), "JoltaA")->isExpanded());
}

// "Sort Type" holds the order the whole tree was last built in: the first
// build at start writes the stored order (or the default), the Sort
// commands theirs; the once-a-second refresh of new devices writes nothing.
TEST_F(MainWindowTest, TheOrderIsWrittenEachTimeTheWholeTreeIsBuilt) {
  struct Case {
    const char* what;
    int stored;  // 0: no value in the store
    int built;
  };
  for (const Case& c : {Case{"no value: the default", 0, TREE_ORDER_BY_CONNECTION},
                        Case{"the stored order", TREE_ORDER_BY_TYPE, TREE_ORDER_BY_TYPE}}) {
    SCOPED_TRACE(c.what);
    // Each case gets its own empty store, so the first case really has no "Sort Type" value and
    // the second sees only the value written here.
    TempHome caseHome;
    caseHome.Write("CORVELOPC.ini", kTestIni);
    RegWriteInt(kSystemKey, "Active Tag Port", 0);
    RegWriteInt(kSystemKey, "Tulmar&Vexo Port", 0);
    if (c.stored != 0) RegWriteInt(kSystemKey, "Sort Type", c.stored);
    // The fixture's window from SetUp's home is not used. StartUp builds a new one against
    // caseHome.
    StartUp();
    EXPECT_EQ(w->SortType(), c.built);
    EXPECT_EQ(RegReadInt(kSystemKey, "Sort Type", 0), c.built);

    // A person's edit while the server runs stays until the tree is built.
    RegisterTestSeries(*w->DevList(), SERIES_JOLTA);
    // 9 is a value no build writes. If it is still there after the refresh, the refresh did not
    // write the order.
    RegWriteInt(kSystemKey, "Sort Type", 9);
    AddDevice("a-dev", "10.0.0.1", "JoltaA");
    // Flags a change so the once-a-second refresh adds the device on its own. The test does not
    // call the refresh.
    w->DevList()->SetTreeChanged();
    // By type the entry names its connection too.
    ASSERT_TRUE(PumpUntil(
        [&] {
          // The label depends on the case's order: plain by connection, with the address by type.
          return FindEntry(w->TreeView(), "a-dev") != nullptr || FindEntry(w->TreeView(), "a-dev(10.0.0.1)") != nullptr;
        },
        5s));
    EXPECT_EQ(RegReadInt(kSystemKey, "Sort Type", 0), 9);
    // A Sort command rebuilds the whole tree and so overwrites the edited 9.
    w->FindAction("By I/O Server Connection")->trigger();
    EXPECT_EQ(RegReadInt(kSystemKey, "Sort Type", 0), TREE_ORDER_BY_CONNECTION);
    // Destroyed inside the loop, so the window is gone before caseHome leaves scope and before the
    // next case starts a new one.
    w.reset();
  }
}

TEST_F(MainWindowTest, DeviceStateMessageMovesItsEntriesToTheOnlineOrOfflinePictures) {
  StartUp();
  RegisterTestSeries(*w->DevList(), SERIES_JOLTA);
  auto a = AddDevice("a-dev", "10.0.0.1", "JoltaA", SERIES_JOLTA, 0x20);
  a->AddGroup("slot", "AI-A");
  w->RefreshDeviceTree();
  // With 0x20 the device starts on picture 11.
  ASSERT_EQ(dynamic_cast<CNodeTreeItem*>(FindEntry(w->TreeView(), "a-dev"))->ImageIndex(), 11);

  a->m_nQuality = 0xC0;
  // The posted message is handled later on the event loop, so the picture changes only while
  // pumping.
  w->PostDeviceStateChanged(std::static_pointer_cast<CDEVICE>(a));
  ASSERT_TRUE(PumpUntil([&] { return dynamic_cast<CNodeTreeItem*>(FindEntry(w->TreeView(), "a-dev"))->ImageIndex() == 5; }));
  EXPECT_EQ(dynamic_cast<CNodeTreeItem*>(FindEntry(w->TreeView(), "slot"))->ImageIndex(), 6);

  a->m_nQuality = 0x40;  // uncertain counts as offline here
  // WMDeviceState is the handler itself, called directly. It updates the device entry and its
  // group entry at once, without pumping.
  w->WMDeviceState(std::static_pointer_cast<CDEVICE>(a));
  EXPECT_EQ(dynamic_cast<CNodeTreeItem*>(FindEntry(w->TreeView(), "a-dev"))->ImageIndex(), 11);
  EXPECT_EQ(dynamic_cast<CNodeTreeItem*>(FindEntry(w->TreeView(), "slot"))->ImageIndex(), 12);

  // Ignored during the teardown; a device already gone is ignored too.
  a->m_nQuality = 0xC0;
  // The global is restored right after the call, so TearDown and the rest of the test see 0.
  gShuttingDown = 1;
  w->WMDeviceState(std::static_pointer_cast<CDEVICE>(a));
  gShuttingDown = 0;
  // Still 11 although the quality is back to 0xC0, so the message was dropped while shutting down.
  EXPECT_EQ(dynamic_cast<CNodeTreeItem*>(FindEntry(w->TreeView(), "a-dev"))->ImageIndex(), 11);
  // An empty weak pointer stands for a device already freed. The call must return without touching
  // the tree.
  w->WMDeviceState(std::weak_ptr<CDEVICE>());
}

TEST_F(MainWindowTest, DeviceAddedByAWorkerAppearsOnTheNextRefreshWithTheSelectionKept) {
  StartUp();
  RegisterTestSeries(*w->DevList(), SERIES_JOLTA);
  auto a = AddDevice("a-dev", "10.0.0.1", "JoltaA");
  w->RefreshDeviceTree();
  // Selecting the device first lets the test check that the refresh keeps this selection.
  w->SelectDeviceNode(a.get());
  // As the new-device worker does it: from its own thread, then the flag.
  std::thread worker([&] {
    AddDevice("0-new", "10.0.0.9", "JoltaA");
    w->DevList()->SetTreeChanged();
  });
  // Joined before pumping, so the device and the flag are both set before the window's timer can
  // look.
  worker.join();
  // Up to five seconds, since the entry appears only when the periodic refresh runs.
  ASSERT_TRUE(PumpUntil([&] { return FindEntry(w->TreeView(), "0-new") != nullptr; }, 5s));
  EXPECT_EQ(w->TreeView()->currentItem()->text(0), "a-dev");
}

// The once-a-second refresh of the tree after the device list changed.
TEST_F(MainWindowTest, TreeRefreshKeepsTheStateOfEveryEntryThatStays) {
  StartUp();
  RegisterTestSeries(*w->DevList(), SERIES_JOLTA);
  auto a = AddDevice("a-dev", "10.0.0.1", "JoltaA");
  CGROUP* slot = a->AddGroup("Slot1", "AI-A");
  AddTag(slot, a.get(), "ai0", TAG_R4, 2001);
  AddTag(slot, a.get(), "ai1", TAG_R4, 2002);
  auto b = AddDevice("b-dev", "10.0.0.1", "JoltaD");
  b->AddGroup("rtd", "RTD-A");
  auto d = AddDevice("d-dev", "10.0.0.2", "JoltaD");
  d->AddGroup("di", "DI-A");
  w->RefreshDeviceTree();
  QTreeWidget* tree = w->TreeView();
  // Does by hand what the periodic timer does after a list change, so each step is checked right
  // away with no waiting.
  auto refresh = [&] {
    w->DevList()->RebuildNameLists();
    w->DevList()->SetTreeChanged();
    w->UITimer1Timer();
  };

  // A person collapses b-dev and the second connection, picks Slot1 and a
  // row of its tag list.
  QTreeWidgetItem* aItem = FindEntry(tree, "a-dev");
  QTreeWidgetItem* bItem = FindEntry(tree, "b-dev");
  QTreeWidgetItem* slotItem = FindEntry(tree, "Slot1");
  bItem->setExpanded(false);
  FindEntry(tree, "10.0.0.2")->setExpanded(false);
  tree->setCurrentItem(slotItem);
  // Selecting Slot1 filled the tag list with its two tags, ai0 and ai1.
  ASSERT_EQ(w->TagList()->topLevelItemCount(), 2);
  w->TagList()->topLevelItem(1)->setSelected(true);

  // A new device connects: it appears (open), everything else stays as it was.
  auto c = AddDevice("c-dev", "10.0.0.1", "JoltaA");
  c->AddGroup("out", "DO-A");
  refresh();
  // c-dev comes after b-dev under 10.0.0.1. All entries that existed keep the pictures they had
  // before the refresh.
  EXPECT_EQ(Join(Outline(tree)), gHostName + "/0\n" +
                                     "  Quillon/1\n"
                                     "    10.0.0.1/2\n"
                                     "      a-dev/5\n"
                                     "        Slot1/6\n"
                                     "      b-dev/6\n"
                                     "        rtd/7\n"
                                     "      c-dev/5\n"
                                     "        out/5\n"
                                     "    10.0.0.2/2\n"
                                     "      d-dev/6\n"
                                     "        di/5\n");
  EXPECT_FALSE(FindEntry(tree, "b-dev")->isExpanded());
  EXPECT_FALSE(FindEntry(tree, "10.0.0.2")->isExpanded());
  EXPECT_TRUE(FindEntry(tree, "a-dev")->isExpanded());
  EXPECT_TRUE(FindEntry(tree, "c-dev")->isExpanded());
  EXPECT_EQ(tree->currentItem()->text(0).toStdString(), "Slot1");
  // The entries that stay are the same items.
  ASSERT_EQ(FindEntry(tree, "a-dev"), aItem);
  ASSERT_EQ(FindEntry(tree, "b-dev"), bItem);
  ASSERT_EQ(tree->currentItem(), slotItem);
  // The tag list was not filled again: its selected row is still selected.
  ASSERT_EQ(w->TagList()->topLevelItemCount(), 2);
  EXPECT_TRUE(w->TagList()->topLevelItem(1)->isSelected());

  // b-dev is renamed in place and goes offline: same entry, new label and
  // picture, moved to its place in the order with its state.
  b->SetName("0-dev");
  // 0x20 makes the device's picture 12.
  b->m_nQuality = 0x20;
  refresh();
  EXPECT_EQ(FindEntry(tree, "0-dev"), bItem);
  EXPECT_EQ(dynamic_cast<CNodeTreeItem*>(bItem)->ImageIndex(), 12);
  // Moved to the top under its connection while keeping its collapsed state and its one child.
  EXPECT_EQ(bItem->parent()->indexOfChild(bItem), 0);
  EXPECT_FALSE(bItem->isExpanded());
  EXPECT_EQ(bItem->childCount(), 1);
  EXPECT_EQ(tree->currentItem(), slotItem);

  // The whole tree collapsed stays collapsed when a device connects.
  w->FindAction("Device Collapse")->trigger();
  AddDevice("e-dev", "10.0.0.3", "JoltaA");
  refresh();
  ASSERT_NE(FindEntry(tree, "e-dev"), nullptr);
  EXPECT_FALSE(tree->topLevelItem(0)->isExpanded());
  EXPECT_FALSE(FindEntry(tree, "Quillon")->isExpanded());
  EXPECT_FALSE(aItem->isExpanded());
  EXPECT_EQ(tree->currentItem(), slotItem);

  // c-dev and the second connection go; the selected entry's device too:
  // the first entry is selected and the tag list follows.
  w->DevList()->DeleteDevice(c.get());
  w->DevList()->DeleteDevice(d.get());
  // Deleting a removes Slot1, the selected entry, so the refresh must choose a new current item.
  w->DevList()->DeleteDevice(a.get());
  refresh();
  EXPECT_EQ(FindEntry(tree, "c-dev"), nullptr);
  EXPECT_EQ(FindEntry(tree, "10.0.0.2"), nullptr);
  EXPECT_EQ(FindEntry(tree, "Slot1"), nullptr);
  // The first entry is the host entry, which has no tags of its own, so the tag list is left
  // empty.
  EXPECT_EQ(tree->currentItem(), tree->topLevelItem(0));
  EXPECT_EQ(w->TagList()->topLevelItemCount(), 0);
}

// ---- Tag list ----

TEST_F(MainWindowTest, TagListShowsTheTagsOfTheSelectedNodeAndFollowsTheirValues) {
  StartUp();
  RegisterTestSeries(*w->DevList(), SERIES_JOLTA);
  auto a = AddDevice("a-dev", "10.0.0.1", "JoltaA");
  // Both tags sit on the device node itself, so selecting the device after the refresh lists both.
  CTAG* t = AddTag(a.get(), a.get(), "temp", TAG_R4, 2001);
  AddTag(a.get(), a.get(), "alarm", TAG_BOOL, 1001);
  w->RefreshDeviceTree();
  QTreeWidget* list = w->TagList();
  ASSERT_EQ(list->topLevelItemCount(), 2);
  // alarm, added second, is row 0, and temp is row 1. The value column of the R4 tag with id 2001
  // shows three decimals.
  EXPECT_EQ(list->topLevelItem(0)->text(COL_TAG_NAME), "alarm");
  EXPECT_EQ(list->topLevelItem(1)->text(COL_VALUE), "0.000");

  VARIANT v;
  VariantInit(&v);
  SetVariantFromDouble(v, 21.5);
  v.vt = VT_R4;
  v.fltVal = 21.5f;
  // SetValue reaches the list row only through the window's periodic update, so the test pumps for
  // up to five seconds.
  t->SetValue(v);
  ASSERT_TRUE(PumpUntil([&] { return list->topLevelItem(1)->text(COL_VALUE) == "21.500"; }, 5s));

  // A tag taken away by another thread: the row goes, nothing freed is read.
  a->DeleteTagAt(a->IndexOfTag(t));
  ASSERT_TRUE(PumpUntil([&] { return list->topLevelItemCount() == 1; }, 5s));
  EXPECT_EQ(list->topLevelItem(0)->text(COL_TAG_NAME), "alarm");
}

TEST(TagRowTexts, RowTextsFollowTheTablesAndTheTagNumberRules) {
  TempHome home;
  // A device with no parent node and its own quality 0x40. The "node quality" case takes its
  // quality from here.
  auto rtu = std::make_shared<CTestSeriesDevice>(nullptr, "dev", "TestModel", 0, SERIES_RTU);
  rtu->m_nQuality = 0x40;
  // Each case gives the tag fields set below and the six texts expected in the row.
  struct Case {
    const char* name;
    int dataType;
    int tagId;
    int chMode;
    double value;
    int chIndex;
    int16_t quality;
    int access;
    int direct;
    const char* valueText;
    const char* status;
    const char* channel;
    const char* qualityText;
    const char* access_;
    const char* type;
  } cases[] = {
      {"one decimal", TAG_R4, 7001, 12, 1.25, 3, 0xC0, 0, 2, "1.2", "", "3", "GOOD", "Read Only", "float"},
      {"mode 93 three", TAG_R4, 7001, 93, 1.25, 3, 0xC0, 1, 2, "1.250", "", "3", "GOOD", "Read/Write", "float"},
      {"name form three", TAG_R8, 8800, 12, 2.5, 0, 0xC0, 0, 2, "2.500", "", "0", "GOOD", "Read Only", "double"},
      {"plain float", TAG_R4, 2001, 12, -0.125, 1, 0x00, 0, 2, "-0.125", "", "1", "BAD", "Read Only", "float"},
      {"counter", TAG_I4, 3005, 0, 7, 5, 0x80, 0, 2, "7", "Counter", "5", "UNKNOWN", "Read Only", "signed 32bit"},
      {"node quality", TAG_I2, 2002, 0, 1, -1, -1, 0, 2, "1", "", "", "UNCERTAIN", "Read Only", "signed 16bit"},
      {"bool on", TAG_BOOL, 1001, 0, 1, 0, 0xC0, 0, 0, "1", "RUN", "0", "GOOD", "Read Only", "boolean-bit"},
      {"bool off", TAG_BOOL, 1001, 0, 0, 0, 0xC0, 0, 1, "0", "STOP", "0", "GOOD", "Read Only", "boolean-bit"},
      {"pulse", TAG_BOOL, 4005, 0, 1, 0, 0xC0, 0, 0, "1", "RUN(Pulse)", "0", "GOOD", "Read Only", "boolean-bit"},
      {"no number", TAG_BOOL, -1, 0, 1, 0, 0xC0, 0, 2, "1", "", "0", "GOOD", "Read Only", "boolean-bit"},
      {"other type", 9, 2003, 0, 0, 0, 0xC0, 5, 2, "", "", "0", "GOOD", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Type 9 cannot be given to Create, so the tag is made as TAG_I4. m_nDataType is overwritten
    // below, so the formatter sees 9.
    CTAG* tag = CTAG::Create(rtu.get(), rtu.get(), c.dataType == 9 ? TAG_I4 : c.dataType, nullptr);
    tag->SetName(c.name);
    tag->m_nTagID = static_cast<int16_t>(c.tagId);
    tag->m_byChMode = static_cast<uint8_t>(c.chMode);
    tag->m_nChIndex = c.chIndex;
    tag->m_nQuality = c.quality;
    tag->m_nAccessRight = c.access;
    tag->m_nIODirect = c.direct;
    tag->m_nDataType = c.dataType;
    // The same on and off texts on every tag. Only the direction and the tag id decide whether one
    // of them shows.
    tag->SetLogicOnText("RUN");
    tag->SetLogicOffText("STOP");
    VARIANT v;
    VariantInit(&v);
    if (c.dataType == TAG_R4) {
      v.vt = VT_R4;
      v.fltVal = static_cast<float>(c.value);
    } else if (c.dataType == TAG_R8) {
      v.vt = VT_R8;
      v.dblVal = c.value;
    } else if (c.dataType != 9) {
      v.vt = c.dataType == TAG_I4 ? VT_I4 : VT_I2;
      SetVariantFromInt(v, static_cast<int32_t>(c.value));
      // A boolean value is filled through the integer setter and then retyped as VT_BOOL.
      if (c.dataType == TAG_BOOL) v.vt = VT_BOOL;
    }
    // For type 9 the VARIANT stays empty. Its value cell is not checked below.
    tag->StoreValue(v);
    // The tag has its own value by now, so the test's VARIANT is released.
    VariantClear(&v);
    const TagRowTexts row = FormatTagRowTexts(*tag);
    if (c.dataType != 9) {
      EXPECT_EQ(row.cells[COL_VALUE], c.valueText);
    }
    EXPECT_EQ(row.cells[COL_STATUS], c.status);
    EXPECT_EQ(row.cells[COL_CHANNEL], c.channel);
    EXPECT_EQ(row.hasChannel, c.chIndex >= 0);
    EXPECT_EQ(row.cells[COL_QUALITY], c.qualityText);
    EXPECT_EQ(row.cells[COL_ACCESS], c.access_);
    EXPECT_EQ(row.cells[COL_TYPE], c.type);
    // The active-tag column is "N" in every case, since none of these tags is an active tag.
    EXPECT_EQ(row.cells[COL_ACTIVE_TAG], "N");
  }
}

// The texts of one channel loaded into the device through a plug-in session.
void LoadChannelTexts(CDEVICE& device, const SlotSeriesCase& c) {
  int handle = 0;
  // ASSERT in a void helper only returns from the helper. The calling test goes on, but already
  // counts as failed.
  ASSERT_EQ(device.CreateTempPluginDevice(&handle), 0);
  ASSERT_EQ(device.ConnectTemp(handle), 0);
  // The controller is keyed by chIndex and the slot series by chIOIndex. At most one of the two
  // casts succeeds.
  if (auto* mirra = dynamic_cast<CDEVICEMIRRA*>(&device)) mirra->LoadChannelAlias(c.slot, c.chIndex, handle);
  if (auto* slotPardo = dynamic_cast<CDEVICESLOTPARDO*>(&device))
    slotPardo->LoadChannelAlias(c.slot, c.chIOIndex, handle);
  // The session is closed and removed in the reverse order of its opening.
  device.DisconnectTemp(handle);
  device.RemoveTemp(handle);
}

void SetBool(CTAG& tag, bool on) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BOOL;
  // VT_BOOL true is -1 (VARIANT_TRUE), not 1.
  v.boolVal = on ? -1 : 0;
  tag.StoreValue(v);
}

TEST_F(MainWindowTest, StatusColumnShowsTheLogicTextsOfTheModularControllerAndTheSlotSeries) {
  StartUp();
  for (const auto& c : kSlotSeriesCases) {
    SCOPED_TRACE(c.what);
    auto [device, tag] = AddSlotSeriesDevice(c);
    LoadChannelTexts(*device, c);
    w->RefreshDeviceTree();
    w->SelectDeviceNode(device.get());
    QTreeWidget* list = w->TagList();
    ASSERT_EQ(list->topLevelItemCount(), 1);
    // The tag holds false at first, so the row shows the loaded off text for channel 0.
    EXPECT_EQ(list->topLevelItem(0)->text(COL_STATUS).toStdString(), "Off0");
    SetBool(*tag, true);
    // Runs the periodic update once by hand, so the row shows the new value without pumping.
    w->UITimer1Timer();
    EXPECT_EQ(list->topLevelItem(0)->text(COL_STATUS).toStdString(), "On0");
    // The device is deleted so the next case's device is the only one in the list.
    w->DevList()->DeleteDevice(device.get());
  }
}

TEST_F(MainWindowTest, GetAliasNameReadsTheTextFromTheModularControllerAndTheSlotSeries) {
  StartUp();
  for (const auto& c : kSlotSeriesCases) {
    SCOPED_TRACE(c.what);
    auto [device, tag] = AddSlotSeriesDevice(c);
    // The text the device had when the tag was made; the device now says
    // otherwise.
    if (auto* mirra = dynamic_cast<CDEVICEMIRRA*>(device.get())) mirra->SetAliasName(c.slot, c.chIndex, "cached");
    if (auto* slotPardo = dynamic_cast<CDEVICESLOTPARDO*>(device.get()))
      slotPardo->SetAliasName(c.slot, c.chIOIndex, "cached");
    // Clears the recorded calls, so the counts below are only the dialog's.
    PluginScript().ClearCalls();
    TfrmTagProperity dialog(w.get(), device, tag, DialogHooks{});
    // btnAliasClick runs synchronously and fills etDescrip before it returns.
    dialog.btnAliasClick();
    EXPECT_EQ(dialog.etDescrip->text().toStdString(), "Alias0");
    EXPECT_TRUE(dialog.btnAlias->isEnabled());
    const auto calls = PluginScript().CallsOf("DEV_GetAliasName");
    ASSERT_EQ(calls.size(), 1u);
    // The call's arguments end with the slot, channel and count the plug-in expects. For the
    // controller, slot 2 becomes " 3".
    EXPECT_TRUE(calls[0].ends_with(c.textCall)) << calls[0];
    // The session is closed again.
    EXPECT_EQ(PluginScript().CallsOf("DEV_Remove").size(), 1u);
    w->DevList()->DeleteDevice(device.get());
  }
}

// The name-tag device simulator describes its slot tree to the window's
// active-tag port; the dialog asks it for one channel's text.
TEST_F(MainWindowTest, GetAliasNameAsksANameTagDeviceForTheChannelText) {
  std::filesystem::create_directories(home.File("DeviceInfo"));
  // The channel description file must be in the home's DeviceInfo folder before StartUp, which is
  // when the window reads it.
  std::filesystem::copy(CORVEL_CHANNEL_INI, home.File("DeviceInfo/Channel.ini"));
  StartUp();
  // The simulator connects to the port the window actually opened, read back through ListeningPort
  // since 0 was stored.
  SimProcess sim({"devsim.nametag", "--server",
                  "127.0.0.1:" + std::to_string(w->Ports()->ListeningPort(PortKind::kActiveTag)), "--mode", "1"});
  ASSERT_TRUE(PumpUntil([&] { return sim.Command("state").find("started=1") != std::string::npos; }));

  std::shared_ptr<CTAG> flow;
  std::shared_ptr<CNODE> node;
  // Looks through every group of every device for the tag the simulator described as "Flow 1". If
  // several match, the last one found is kept.
  for (const auto& device : w->DevList()->GetDevices())
    for (const auto& group : device->GetGroups())
      for (const auto& tag : group->GetTags())
        if (tag->GetDescription() == "Flow 1") {
          flow = tag;
          node = group;
        }
  ASSERT_NE(flow, nullptr);
  // The checks fail the test at once if the tree the simulator described differs from the one the
  // log pattern below assumes.
  ASSERT_EQ(flow->m_nSlotNo.load(), 1);
  ASSERT_EQ(flow->m_nChIOIndex.load(), 7);

  // Empties the simulator's log, so the log read below holds only the dialog's request.
  sim.Command("clear");
  TfrmTagProperity dialog(w.get(), node, flow, DialogHooks{});
  EXPECT_TRUE(dialog.btnAlias->isVisibleTo(&dialog));
  // A hand-typed text is put in first, so the result shows that the device's answer replaced it.
  dialog.etDescrip->setText("typed by hand");
  dialog.btnAliasClick();
  EXPECT_EQ(dialog.etDescrip->text().toStdString(), "Flow 1");
  // One Get Tag Name (11003): one slot, slot 1, one channel, unique id 7.
  const std::string log = sim.Command("log");
  EXPECT_NE(log.find("11003:"), std::string::npos) << log;
  EXPECT_NE(log.find(":010101000700"), std::string::npos) << log;
}

// ---- Settings dialogs ----

// Enter in the spin edit of the shown dialog: true when it did not press
// the default button (OK), so that the dialog is still open.
bool EnterInSpinEditKeepsTheDialogOpen(TfmSpinDialog& dialog) {
  // Only a visible default button answers Enter: the dialog is shown.
  dialog.show();
  // Returns false if the dialog never becomes visible, so the caller's EXPECT fails rather than
  // the test hanging.
  if (!PumpUntil([&] { return dialog.isVisible() && dialog.btnOK->isVisible(); })) return false;
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  // sendEvent delivers the key synchronously to the spin edit, so the checks right after see its
  // effect.
  QApplication::sendEvent(dialog.CSpinEdit1, &enter);
  // Still visible with result 0: Enter did not accept the dialog.
  return dialog.isVisible() && dialog.result() == 0;
}

TEST_F(MainWindowTest, SpinDialogsStoreOnOkAndChangeNothingOnCancel) {
  StartUp();
  RegisterTestSeries(*w->DevList(), SERIES_JOLTA);
  AddDevice("a-dev", "10.0.0.1", "JoltaA");
  // The timeouts are stored in milliseconds, while the dialog shows seconds. 2000 ms therefore
  // opens as 2.
  gSocketTimeout = 2000;
  gModbusTimeout = 2000;
  gHeartbeatTolerance = 5;

  w->onDialog = [](QDialog& d) {
    auto& spin = dynamic_cast<TfmSpinDialog&>(d);
    EXPECT_EQ(spin.CSpinEdit1->value(), 2);
    EXPECT_EQ(spin.CSpinEdit1->maximum(), 240);
    spin.CSpinEdit1->setValue(240);
    EXPECT_TRUE(EnterInSpinEditKeepsTheDialogOpen(spin));
    spin.btnOK->click();
  };
  w->FindAction("Output Control Timeout")->trigger();
  // 240 seconds is stored as 240 × 1000 = 240000 ms, for both timeouts from the one dialog.
  EXPECT_EQ(gSocketTimeout.load(), 240000);
  EXPECT_EQ(gModbusTimeout.load(), 240000);
  EXPECT_EQ(RegReadInt(kSystemKey, "Socket Timeout", 0), 240000);
  EXPECT_EQ(RegReadInt(kSystemKey, "Modbus Timeout", 0), 240000);

  w->onDialog = [](QDialog& d) {
    auto& spin = dynamic_cast<TfmSpinDialog&>(d);
    spin.CSpinEdit1->setValue(30);
    spin.btnCancel->click();
  };
  w->FindAction("Heartbeat Tolerance")->trigger();
  EXPECT_EQ(gHeartbeatTolerance.load(), 5);
  // -1 is the default returned only when no value is stored, so Cancel wrote nothing.
  EXPECT_EQ(RegReadInt(kSystemKey, "Heartbeat Tolerance", -1), -1);
  w->onDialog = [](QDialog& d) {
    auto& spin = dynamic_cast<TfmSpinDialog&>(d);
    EXPECT_EQ(d.windowTitle(), "GW Socket timeout Setting");
    // QSpinBox clamps setValue to its range, so 500 becomes the maximum, 300, before OK is
    // pressed.
    spin.CSpinEdit1->setValue(500);  // above the range: 300
    EXPECT_TRUE(EnterInSpinEditKeepsTheDialogOpen(spin));
    spin.btnOK->click();
  };
  w->FindAction("Heartbeat Tolerance")->trigger();
  EXPECT_EQ(gHeartbeatTolerance.load(), 300);
  EXPECT_EQ(RegReadInt(kSystemKey, "Heartbeat Tolerance", -1), 300);

  // A new listen port moves the active-tag listener.
  w->onDialog = [](QDialog& d) {
    auto& spin = dynamic_cast<TfmSpinDialog&>(d);
    EXPECT_EQ(d.windowTitle(), "Corvel OPC Server Listen Port");
    // Clamped up to the minimum, 1, so port 0 cannot be stored from this dialog.
    spin.CSpinEdit1->setValue(0);  // below the range: 1
    EXPECT_TRUE(EnterInSpinEditKeepsTheDialogOpen(spin));
    spin.btnOK->click();
  };
  w->FindAction("Active Tag Listen Port")->trigger();
  EXPECT_EQ(gActiveTagPort.load(), 1);
  EXPECT_EQ(RegReadInt(kSystemKey, "Active Tag Port", -1), 1);
}

TEST_F(MainWindowTest, LogSettingsDialog) {
  // The dialogs read gExeFolder and gLogPath, and TearDown clears both afterwards.
  gExeFolder = home.Path();
  gLogPath = home.Path() + "Log/";
  // Opening it while "Show Log" is off clears "Save Log", even on Cancel.
  gShowLog = 0;
  gSaveLog = 1;
  RegWriteInt(kSystemKey, "Save Log", 1);
  {
    // Built without hooks and never run modally. The Cancel click is enough, and the constructor
    // already cleared Save Log, as the checks after the block show.
    TfrmLogSetting dialog;
    EXPECT_FALSE(dialog.ckSave->isEnabled());
    EXPECT_FALSE(dialog.btnChange->isEnabled());
    dialog.btnCancel->click();
  }
  EXPECT_EQ(gSaveLog.load(), 0);
  EXPECT_EQ(RegReadInt(kSystemKey, "Save Log", -1), 0);

  // OK stores what changed; the chosen folder comes back with a trailing '/'.
  DialogHooks hooks;
  // Runs in place of the folder chooser's own event loop. The chooser opens on the current log
  // path without its trailing '/'.
  hooks.exec = [&](QDialog& d) {
    auto& chooser = dynamic_cast<TfrmLogPathSet&>(d);
    EXPECT_EQ(chooser.etPath->text().toStdString(), home.Path() + "Log");
    // The new folder must exist before OK; the path is typed without a trailing '/'.
    std::filesystem::create_directories(home.Path() + "other");
    chooser.etPath->setText(QString::fromStdString(home.Path() + "other"));
    chooser.BitBtn1->click();
    return d.result();
  };
  TfrmLogSetting dialog(nullptr, hooks);
  // Each click enables the next control: Enable makes Save clickable, and Save makes Change
  // clickable.
  dialog.ckEnable->click();
  EXPECT_TRUE(dialog.ckSave->isEnabled());
  dialog.ckSave->click();
  EXPECT_TRUE(dialog.btnChange->isEnabled());
  dialog.btnChange->click();
  dialog.btnOK->click();
  EXPECT_EQ(gShowLog.load(), 1);
  EXPECT_EQ(gSaveLog.load(), 1);
  EXPECT_EQ(gLogPath, home.Path() + "other/");
  EXPECT_EQ(RegReadInt(kSystemKey, "Show Log", -1), 1);
  EXPECT_EQ(RegReadInt(kSystemKey, "Save Log", -1), 1);
  EXPECT_EQ(RegReadString(kSystemKey, "Log Path", ""), home.Path() + "other/");
}

// The publisher's settings: shown as stored, written on OK, nothing written
// for a broker URL that does not parse (the reason is shown) nor on Cancel.
TEST_F(MainWindowTest, MqttSettingsDialogWritesTheSettingsForTheNextStart) {
  // Stored before the dialog is built, which reads them in its constructor.
  RegWriteString(kSystemKey, "MQTT Broker", "mqtt://old:1883");
  RegWriteString(kSystemKey, "MQTT User", "line3");
  std::vector<QString> shown;
  DialogHooks hooks;
  hooks.showMessage = [&](QWidget*, const QString& text) { shown.push_back(text); };
  {
    TfrmMqttSettings dialog(nullptr, hooks);
    EXPECT_EQ(dialog.etBroker->text(), "mqtt://old:1883");
    EXPECT_EQ(dialog.etUser->text(), "line3");
    // Nothing is stored for the queue limit, so 1024 is the value the dialog starts with.
    EXPECT_EQ(dialog.seQueueLimit->value(), 1024);
    dialog.etBroker->setText("ftp://new");
    dialog.btnOK->click();
    ASSERT_EQ(shown.size(), 1u);
    // The message quotes the broker text as typed.
    EXPECT_EQ(shown[0].toStdString(), "MQTT Broker \"ftp://new\" is not mqtt:// or mqtts://");
    EXPECT_EQ(RegReadString(kSystemKey, "MQTT Broker", ""), "mqtt://old:1883");
    dialog.btnCancel->click();
  }
  TfrmMqttSettings dialog(nullptr, hooks);
  // Leading and trailing spaces are trimmed before checking and storing.
  dialog.etBroker->setText(" mqtts://broker.plant ");
  dialog.etPasswordFile->setText("/etc/corvelopc/mqtt.pw");
  dialog.etUser->setText("");
  dialog.seQueueLimit->setValue(256);
  dialog.btnOK->click();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  // Still one message: the accepted OK showed nothing new.
  EXPECT_EQ(shown.size(), 1u);
  EXPECT_EQ(RegReadString(kSystemKey, "MQTT Broker", ""), "mqtts://broker.plant");
  EXPECT_EQ(RegReadString(kSystemKey, "MQTT Password File", ""), "/etc/corvelopc/mqtt.pw");
  // The default "x" does not come back, so the empty user was written, not skipped.
  EXPECT_EQ(RegReadString(kSystemKey, "MQTT User", "x"), "");
  EXPECT_EQ(RegReadInt(kSystemKey, "MQTT Queue Limit MB", 0), 256);
}

TEST_F(MainWindowTest, LogPathThatCannotBeCreatedFallsBackToTheLogFolder) {
  gExeFolder = home.Path();
  // A file where a folder should be, so no path under "blocker" can be created.
  home.Write("blocker", "a file, not a folder");
  gLogPath = home.Path() + "blocker/sub/";
  TfrmLogPathSet dialog;
  dialog.BitBtn2->click();
  // Cancel gives back gLogPath unchanged, even though that folder cannot be made.
  EXPECT_EQ(dialog.Path(), gLogPath);  // Cancel gives the old path back
  TfrmLogPathSet again;
  // A new dialog falls back to the Log folder under gExeFolder and creates it, as the next check
  // shows.
  EXPECT_EQ(again.etPath->text().toStdString(), home.Path() + "Log");
  EXPECT_TRUE(std::filesystem::is_directory(home.Path() + "Log"));
  again.BitBtn1->click();
  // OK adds the trailing '/'.
  EXPECT_EQ(again.Path(), home.Path() + "Log/");
}

TEST_F(MainWindowTest, AboutShowsTheVersionOfInfoIni) {
  // The About box reads Info.ini from the home folder when it is built; no window is needed.
  home.Write("Info.ini", "[Info]\nVersion=1.15.0 build 7\n");
  TfmAbout about;
  EXPECT_EQ(about.m_lblVersion->text(), "1.15.0 build 7");
}

// ---- Property dialogs ----

TEST_F(MainWindowTest, DeviceRenameCleansTheNameAndReplacesTheDevice) {
  StartUp();
  auto old = AddDevice("press1", "10.0.0.5", "JoltaA");
  AddTag(old.get(), old.get(), "temp", TAG_R4, 2001);
  auto other = AddDevice("press_2", "10.0.0.6", "JoltaA");
  w->RefreshDeviceTree();
  w->SelectDeviceNode(old.get());

  std::vector<std::string> shown;
  DialogHooks hooks;
  hooks.showMessage = [&](QWidget*, const QString& text) { shown.push_back(text.toStdString()); };
  {
    TfrmDevProperty same(w.get(), old, hooks);
    // 17 characters: six bytes as two digits each with five separators, 6 × 2 + 5 = 17.
    EXPECT_EQ(same.lbMAC->text().toStdString().size(), 17u);
    EXPECT_EQ(same.lbIP->text(), "10.0.0.5");
    // Keeping the same name is accepted, and the result is the very same device object.
    same.btnOKClick();
    EXPECT_EQ(same.result(), QDialog::Accepted);
    EXPECT_EQ(same.GetResultNode().get(), old.get());
    TfrmDevProperty empty(w.get(), old, hooks);
    empty.etName->clear();
    // An empty name is refused with "Name is empty", the first of the two messages checked below.
    empty.btnOKClick();
    // "press.2" cleans to the name of the other device.
    TfrmDevProperty duplicate(w.get(), old, hooks);
    duplicate.etName->setText("press.2");
    duplicate.btnOKClick();
    EXPECT_EQ(duplicate.result(), 0);
    // After the refusal OK stays enabled, so the name can be corrected in the same dialog.
    EXPECT_TRUE(duplicate.btnOK->isEnabled());
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"Name is empty", "Duplicate name!"}));

  w->onDialog = [](QDialog& d) {
    auto& dialog = dynamic_cast<TfrmDevProperty&>(d);
    // Parentheses become brackets and ':' becomes '_', giving "line[1]_a".
    dialog.etName->setText("line(1):a");
    dialog.btnOK->click();
  };
  w->ShowNodeProperty();
  // The rename replaces the device: the old object is no longer in the list and a new one is found
  // by the new name.
  EXPECT_EQ(w->DevList()->IndexOfDevice(old.get()), -1);
  auto renamed = w->DevList()->FindDeviceByName("line[1]_a");
  ASSERT_NE(renamed, nullptr);
  EXPECT_EQ(w->TreeView()->currentItem()->text(0), "line[1]_a");
  // The OPC items follow the new name: the tag's item is under "line[1]_a", and none is left under
  // "press1".
  EXPECT_NE(FakeToolkit::Instance().FindItem("line[1]_a.temp"), 0u);
  EXPECT_EQ(FakeToolkit::Instance().FindItem("press1.temp"), 0u);
  (void)other;
}

TEST_F(MainWindowTest, GroupAndTagDialogs) {
  StartUp();
  RegisterTestSeries(*w->DevList(), SERIES_JOLTA);
  auto dev = AddDevice("dev", "10.0.0.5", "JoltaA");
  CGROUP* slot = dev->AddGroup("slot1", "DI-A");
  // The name is set again after AddGroup, so the group is named exactly "slot1".
  slot->SetName("slot1");
  AddTag(slot, dev.get(), "di0", TAG_BOOL, 1001);
  dev->AddGroup("slot_2", "DI-A");
  w->RefreshDeviceTree();

  std::vector<std::string> shown;
  DialogHooks hooks;
  hooks.showMessage = [&](QWidget*, const QString& text) { shown.push_back(text.toStdString()); };
  {
    TfrmGrpProperty duplicate(w.get(), PinNode(slot), hooks);
    // "slot:2" cleans to "slot_2", the sibling group's name, so it is refused.
    duplicate.etName->setText("slot:2");
    duplicate.btnOKClick();
    EXPECT_EQ(duplicate.result(), 0);
  }
  EXPECT_EQ(shown, std::vector<std::string>{"Duplicate name!"});
  TfrmGrpProperty rename(w.get(), PinNode(slot), hooks);
  rename.etName->setText("in.put");
  rename.btnOKClick();
  ASSERT_EQ(rename.result(), QDialog::Accepted);
  ASSERT_NE(rename.GetResultNode(), nullptr);
  // "." becomes "_".
  EXPECT_EQ(rename.GetResultNode()->GetName(), "in_put");
  EXPECT_EQ(dev->GetGroupCount(), 2);
  // The count stays 2 while the old group object is gone, so the rename replaced the group with a
  // new one.
  EXPECT_EQ(dev->IndexOfGroup(slot), -1);

  auto group = std::static_pointer_cast<CGROUP>(rename.GetResultNode());
  // The new group carries the one tag of the old group. tags[0] is that tag.
  auto tags = group->GetTags();
  ASSERT_EQ(tags.size(), 1u);
  // A second tag gives the next dialog a sibling name to collide with.
  CTAG* second = AddTag(group.get(), dev.get(), "di_1", TAG_BOOL, 1002);
  (void)second;
  shown.clear();
  {
    TfrmTagProperity dialog(w.get(), group, tags[0], hooks);
    EXPECT_EQ(dialog.windowTitle(), "Tag Properities Setting-di0");
    EXPECT_TRUE(dialog.btnAlias->isVisibleTo(&dialog));
    // This tag has the alias button but not the tag-test panel.
    EXPECT_FALSE(dialog.pnlTagTest->isVisibleTo(&dialog));
    dialog.etName->setText("di.1");  // cleans to the other tag's name
    dialog.btnOKClick();
    EXPECT_FALSE(dialog.IsAccepted());
  }
  EXPECT_EQ(shown, std::vector<std::string>{"Duplicate name!"});
  {
    TfrmTagProperity dialog(w.get(), group, tags[0], hooks);
    dialog.etName->clear();
    dialog.etDescrip->setText("door contact");
    dialog.etUnit->setText("-");
    dialog.btnCancelClick();
    EXPECT_FALSE(dialog.IsAccepted());
    // Cancel leaves the description it had from AddTag.
    EXPECT_EQ(tags[0]->GetDescription(), "di0 text");
  }
  {
    TfrmTagProperity dialog(w.get(), group, tags[0], hooks);
    dialog.etName->clear();
    dialog.etDescrip->setText("door contact");
    dialog.btnOKClick();
    EXPECT_TRUE(dialog.IsAccepted());
    // An empty name on OK keeps the old name, while the other fields are still stored.
    EXPECT_EQ(tags[0]->GetTagName(), "di0");
    EXPECT_EQ(tags[0]->GetDescription(), "door contact");
  }
  {
    TfrmTagProperity dialog(w.get(), group, tags[0], hooks);
    dialog.etName->setText("door(a)");
    dialog.btnOKClick();
    EXPECT_TRUE(dialog.IsAccepted());
    EXPECT_EQ(tags[0]->GetTagName(), "door[a]");
    // The OPC item is found under the device, the renamed group and the cleaned tag name.
    EXPECT_NE(FakeToolkit::Instance().FindItem("dev.in_put.door[a]"), 0u);
  }
}

// ---- File menu ----

TEST_F(MainWindowTest, ExportDeleteAllAndImportThroughTheMenus) {
  StartUp();
  RegisterTestSeries(*w->DevList(), SERIES_JOLTA);
  auto a = AddDevice("a-dev", "10.0.0.1", "JoltaA");
  AddTag(a.get(), a.get(), "temp", TAG_R4, 2001);
  AddDevice("b-dev", "10.0.0.2", "JoltaA");
  w->RefreshDeviceTree();
  const QString exported = QString::fromStdString(home.Path() + "plant");

  // No extension is given. Filter 0 gives plant.mdb.
  w->files = {exported};
  w->FindAction("Export I/O Server List")->trigger();
  EXPECT_TRUE(std::filesystem::exists(home.Path() + "plant.mdb"));
  // Overwriting asks; No leaves it.
  w->files = {exported + ".xlsx"};
  w->answers = {QMessageBox::No};
  w->FindAction("Export")->trigger();
  EXPECT_EQ(w->questions.back(), "File already exist.Overwrite?");
  // Filter 1 on the same bare name writes plant.xlsx.
  w->fileFilter = 1;
  w->files = {exported};
  w->FindAction("Export I/O Server List")->trigger();
  EXPECT_TRUE(std::filesystem::exists(home.Path() + "plant.xlsx"));
  EXPECT_EQ(w->messages, (std::vector<std::string>{"Export successfully!", "Export successfully!"}));

  // Delete All asks first; No keeps everything.
  w->answers = {QMessageBox::No};
  // The No answer leaves both devices in place.
  w->FindAction("Delete All Device")->trigger();
  EXPECT_EQ(w->DeviceCount(), 2u);
  w->answers = {QMessageBox::Yes};
  w->FindAction("Delete All Device")->trigger();
  EXPECT_EQ(w->questions.back(), "Are you sure want to delete all Devices?");
  EXPECT_EQ(w->DeviceCount(), 0u);
  EXPECT_EQ(FindEntry(w->TreeView(), "a-dev"), nullptr);
  // After Delete All the window is not left reloading, and its listeners are still up.
  EXPECT_FALSE(w->IsReloading());
  EXPECT_TRUE(w->Ports()->IsListening());
  // Drops the test's last reference to the deleted device before the import makes new ones.
  a.reset();

  // The .mdb export from above brings back both devices, the tree entries and the tag's OPC item.
  w->files = {exported + ".mdb"};
  w->FindAction("Import I/O Server List")->trigger();
  EXPECT_EQ(w->DeviceCount(), 2u);
  EXPECT_NE(FindEntry(w->TreeView(), "a-dev"), nullptr);
  EXPECT_NE(FakeToolkit::Instance().FindItem("a-dev.temp"), 0u);
  // The list's stopping flag is back to 0 after the import.
  EXPECT_EQ(w->DevList()->m_bStopping.load(), 0);

  // A file that is not a configuration: "Import failed!", and the tree, its
  // items and the listeners as they were (the file is checked whole before
  // the tree is touched).
  home.Write("junk.mdb", "not a database");
  w->files = {QString::fromStdString(home.Path() + "junk.mdb")};
  w->FindAction("Import")->trigger();
  EXPECT_EQ(w->messages.back(), "Import failed!");
  EXPECT_EQ(w->DeviceCount(), 2u);
  EXPECT_NE(FakeToolkit::Instance().FindItem("a-dev.temp"), 0u);
  EXPECT_TRUE(w->Ports()->IsListening());
  EXPECT_EQ(w->DevList()->m_bStopping.load(), 0);
}

// No keeps the selected device. Yes deletes it from both the list and the tree.
TEST_F(MainWindowTest, DeleteDeviceAsksAndRemovesItFromListAndTree) {
  StartUp();
  RegisterTestSeries(*w->DevList(), SERIES_JOLTA);
  auto a = AddDevice("a-dev", "10.0.0.1", "JoltaA");
  w->RefreshDeviceTree();
  w->SelectDeviceNode(a.get());
  w->answers = {QMessageBox::No};
  w->DelMuItemClick();
  EXPECT_EQ(w->DeviceCount(), 1u);
  w->answers = {QMessageBox::Yes};
  w->DelMuItemClick();
  EXPECT_EQ(w->questions.back(), "Are you sure want to delete the device?");
  EXPECT_EQ(w->DeviceCount(), 0u);
  EXPECT_EQ(FindEntry(w->TreeView(), "a-dev"), nullptr);
}

TEST_F(MainWindowTest, AutoSaveToggleAndDisabledItems) {
  StartUp();
  QAction* autoSave = w->FindAction("Auto-save Updated Configuration");
  ASSERT_NE(autoSave, nullptr);
  // Each trigger flips the check, the global and the stored value together.
  autoSave->trigger();
  EXPECT_EQ(gAutoSave.load(), 1);
  EXPECT_TRUE(autoSave->isChecked());
  EXPECT_EQ(RegReadInt(kSystemKey, "Auto Save", -1), 1);
  autoSave->trigger();
  EXPECT_EQ(gAutoSave.load(), 0);
  EXPECT_EQ(RegReadInt(kSystemKey, "Auto Save", -1), 0);
  // The security, network interface and gateway monitor items open their
  // windows.
  const std::pair<const char*, const char*> windows[] = {{"OPC UA Security...", "OPC UA Security"},
                                                          {"Network Interface", "Select Host Network Interface"},
                                                          {"Master-Slave List", "Master-Slave List"},
                                                          {"TulmarCmd", "Tulmar Command"},
                                                          {"ModbusGW", "ModbusGW"}};
  for (const auto& [item, caption] : windows) {
    std::string opened;
    // Records the title of whatever dialog the item opens, instead of running it.
    w->onDialog = [&opened](QDialog& dialog) { opened = dialog.windowTitle().toStdString(); };
    ASSERT_NE(w->FindAction(item), nullptr) << item;
    // The two command-port and gateway traffic windows show in debug view only.
    w->FindAction(item)->setVisible(true);
    EXPECT_TRUE(w->FindAction(item)->isEnabled()) << item;
    w->FindAction(item)->trigger();
    EXPECT_EQ(opened, caption);
  }
  w->onDialog = nullptr;
  // Service registration, against a service manager stand-in: installed
  // and started, then removed; a manager that refuses fails the item.
  corvel_test::FakeTools fakes;
  ::setenv("CORVELOPC_SYSTEMCTL", fakes.Add("systemctl").c_str(), 1);
  ::setenv("CORVELOPC_UNIT_DIR", home.File("units").c_str(), 1);
  // "not-found" makes the item install: it writes the unit file and starts the service.
  fakes.SetOutput("systemctl", "show", "LoadState=not-found\nUnitFileState=\nActiveState=inactive\n");
  QAction* asService = w->FindAction("Register OPC as Service");
  asService->trigger();
  EXPECT_TRUE(asService->isChecked());
  EXPECT_TRUE(std::filesystem::exists(home.File("units/CORVEL_OPC_SERVER.service")));
  EXPECT_EQ(fakes.Calls().back(), "systemctl [start] [CORVEL_OPC_SERVER.service]");
  // A loaded, active unit whose CORVELOPC_HOME is this home counts as this server's service, so
  // the trigger removes it.
  fakes.SetOutput("systemctl", "show",
                  "LoadState=loaded\nUnitFileState=enabled\nActiveState=active\nEnvironment=CORVELOPC_HOME=" +
                      home.Path() + "\n");
  asService->trigger();
  EXPECT_FALSE(asService->isChecked());
  EXPECT_FALSE(std::filesystem::exists(home.File("units/CORVEL_OPC_SERVER.service")));
  fakes.SetOutput("systemctl", "show", "LoadState=not-found\nUnitFileState=\nActiveState=inactive\n");
  // With daemon-reload failing, the item shows the failure, stays unchecked and is disabled.
  fakes.SetExit("systemctl", "daemon-reload", 1);
  asService->trigger();
  EXPECT_EQ(w->messages.back(), "Register OPC as Service Fail");
  EXPECT_FALSE(asService->isChecked());
  EXPECT_FALSE(asService->isEnabled());
  ::unsetenv("CORVELOPC_SYSTEMCTL");
  ::unsetenv("CORVELOPC_UNIT_DIR");
}

// ---- Screenshot ----

// Under Xvfb (the "screenshot" CTest entry) the window is drawn by a real X
// server; the picture is kept as a build artefact.
TEST_F(MainWindowTest, Screenshot) {
  const char* out = std::getenv("CORVEL_SCREENSHOT");
  // Skipped when the variable names no output file, so a normal run passes without X.
  if (out == nullptr) GTEST_SKIP() << "CORVEL_SCREENSHOT names no file";
  // Set before StartUp, so the window is built with logging on. TearDown resets it.
  gShowLog = 1;
  StartUp();
  RegisterTestSeries(*w->DevList(), SERIES_JOLTA);
  auto press = AddDevice("press-line-1", "192.168.1.20", "JoltaD");
  AddDevice("oven-2", "192.168.1.21", "JoltaA", SERIES_JOLTA, 0x20);
  CGROUP* slot = press->AddGroup("Slot1", "AI-A");
  const char* names[] = {"ai0", "ai1", "ai2", "ai3"};
  for (int i = 0; i < 4; ++i) {
    // The ids run 2001 to 2004 and the values 1.5, 3.0, 4.5 and 6.0, all in bar.
    CTAG* t = AddTag(slot, press.get(), names[i], TAG_R4, static_cast<int>(2001 + i));
    t->SetEUUnits("bar");
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_R4;
    v.fltVal = 1.5f * static_cast<float>(i + 1);
    t->SetValue(v);
  }
  // A boolean tag with id 0 on the device itself, next to Slot1's tags.
  AddTag(press.get(), press.get(), "SysConnect-00", TAG_BOOL, 0);
  w->RefreshDeviceTree();
  // Selecting Slot1 fills the tag list with its four analog tags for the picture.
  w->SelectDeviceNode(slot);
  ShowLog("Device(press-line-1:192.168.1.20) online", 1);
  // The condition never holds, so the loop pumps for the full 1.5 s while the window's timers fill
  // the rows and the log.
  PumpUntil([] { return false; }, 1500ms);
  // grab renders the window into a pixmap.
  const QPixmap shot = w->grab();
  // The output folder is created first, since save only writes the file and does not create
  // folders.
  std::filesystem::create_directories(std::filesystem::path(out).parent_path());
  ASSERT_TRUE(shot.save(out));
}

}  // namespace
