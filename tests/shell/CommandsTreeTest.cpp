// The tree's and the configuration's commands through the console's API
// beside the window's: device and group renames, deleting a device and
// Delete All (after the question), the sort order, Save, Export and Import
// (a file that fails, whole or halfway, changes nothing, from either face);
// an observer refused on every command route.

#include <QAction>
#include <QLineEdit>
#include <QPushButton>
#include <fstream>
#include <iterator>

#include "CommandsTestKit.h"
#include "config/SpreadsheetFiles.h"
#include "shell/DevPropertyDialog.h"
#include "shell/GrpPropertyDialog.h"

using namespace corvel_test;

namespace {

// The application: CommandsApiTest.cpp makes it for the whole program.

std::string Member(const Answer& answer, const char* key) {
  const auto json = ParseJson(answer.body);
  return json.IsObject() && json.HasMember(key) && json[key].IsString() ? json[key].GetString() : "";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The sheets of an .xlsx file, row by row, as text.
std::vector<std::string> SheetText(const std::string& path) {
  ConfigTableSet set;
  std::string error;
  if (!ReadXlsxTables(path, set, error)) return {"<" + error + ">"};
  std::vector<std::string> lines;
  for (const ConfigTable* table : {&set.device, &set.group, &set.tag, &set.systemInfo}) {
    std::string header;
    for (const auto& column : table->columns) header += column + "|";
    lines.push_back(header);
    for (const auto& row : table->rows) {
      std::string line;
      for (const auto& value : row) line += value.toString().toStdString() + "|";
      lines.push_back(line);
    }
  }
  return lines;
}

class TreeCommandTest : public CommandsTest {
 protected:
  // Two devices of two tags, one of them in a group; their rows in OPC.mdb.
  void AddPlant() {
    for (const char* name : {"press1", "press2"}) {
      auto device = AddDevice(name, std::string("10.0.0.") + (name[5] == '1' ? "1" : "2"));
      AddTag(device.get(), device.get(), "ai0", TAG_R4, 2001);
      CGROUP* group = device->AddGroup("slot1", "DI-A");
      group->SetName("slot1");
      AddTag(group, device.get(), "di0", TAG_BOOL, 1001);
      device->SaveDeviceToDb();
    }
    w->RefreshDeviceTree();
  }
  Credentials anna;
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CommandsTest::SetUp());
    anna = Operator();
  }
};

// The device dialog's rename and the API's make the same copy under the
// cleaned name: its rows, its items, the old ones gone.
TEST_F(TreeCommandTest, DeviceAndGroupRenamesAreTheWindows) {
  AddPlant();
  w->onDialog = [](QDialog& d) {
    auto& dialog = dynamic_cast<TfrmDevProperty&>(d);
    dialog.etName->setText("line(1)");
    dialog.btnOK->click();
  };
  w->SelectDeviceNode(w->DevList()->FindDeviceByName("press1").get());
  w->ShowNodeProperty();
  Answer answer = Post("/api/devices/rename", R"x({"name":"press2","newName":"line(2)"})x", anna);
  ASSERT_EQ(answer.status, 200) << answer.body;
  for (const char* name : {"line[1]", "line[2]"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(w->DevList()->FindDeviceByName(name), nullptr);
    EXPECT_NE(FakeToolkit::Instance().FindItem(std::string(name) + ".ai0"), 0u);
    EXPECT_NE(FakeToolkit::Instance().FindItem(std::string(name) + ".slot1.di0"), 0u);
  }
  EXPECT_EQ(TagRows("line[2]"), TagRows("line[1]"));
  EXPECT_EQ(TagRows("line[2]").size(), 2u);
  EXPECT_EQ(TagRows("press2"), std::vector<std::string>{});
  EXPECT_EQ(FakeToolkit::Instance().FindItem("press2.ai0"), 0u);
  // The console's device list follows at once.
  EXPECT_NE(w->Console()->Views().DevicesJson().find("\"line[2]\""), std::string::npos);
  EXPECT_TRUE(WaitForLog("web console: anna at 127.0.0.1 renamed the device press2 to line[2]"));

  // The group: the dialog's and the API's.
  auto line1 = w->DevList()->FindDeviceByName("line[1]");
  {
    TfrmGrpProperty dialog(w.get(), line1->GetGroups().front(), DialogHooks{});
    dialog.etName->setText("in.put");
    dialog.btnOKClick();
    ASSERT_EQ(dialog.result(), QDialog::Accepted);
  }
  answer = Post("/api/groups/rename", R"({"id":"line[2].slot1","name":"in.put"})", anna);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_NE(FakeToolkit::Instance().FindItem("line[1].in_put.di0"), 0u);
  EXPECT_NE(FakeToolkit::Instance().FindItem("line[2].in_put.di0"), 0u);
  EXPECT_EQ(FakeToolkit::Instance().FindItem("line[2].slot1.di0"), 0u);
  EXPECT_TRUE(WaitForLog("web console: anna at 127.0.0.1 renamed the group line[2].slot1 to line[2].in_put"));
}

// Bad input of each command: the window's reason, its field, nothing changed.
TEST_F(TreeCommandTest, BadInputOfEachCommandIsRefusedAndChangesNothing) {
  AddPlant();
  struct Case {
    const char* path;
    const char* body;
    int status;
    const char* error;
    const char* field;
  };
  const Case cases[] = {
      {"/api/devices/rename", R"({"name":"press1","newName":""})", 400, "Name is empty", "newName"},
      {"/api/devices/rename", R"({"name":"press1","newName":"press2"})", 400, "Duplicate name!", "newName"},
      {"/api/devices/rename", R"({"name":"nothing","newName":"x"})", 404, "No such device", "name"},
      {"/api/devices/rename", R"({"name":"press1"})", 400, "newName is missing", "newName"},
      {"/api/groups/rename", R"({"id":"press1.slot1","name":""})", 400, "Name is empty", "name"},
      {"/api/groups/rename", R"({"id":"press1.nothing","name":"x"})", 404, "No such group", "id"},
      {"/api/devices/delete", R"({"name":"nothing","confirm":true})", 404, "No such device", "name"},
      {"/api/devices/delete", R"({"name":"press1"})", 409, "Are you sure want to delete the device?", "confirm"},
      {"/api/devices/delete", R"({"name":"press1","confirm":"yes"})", 409, "Are you sure want to delete the device?",
       "confirm"},
      {"/api/devices/delete-all", R"({})", 409, "Are you sure want to delete all Devices?", "confirm"},
      {"/api/tree/sort", R"({"order":"name"})", 400, "The sort order is \"connection\" or \"type\"", "order"},
      {"/api/config/import?file=plant.xlsx&confirm=true", "not a workbook", 400, "Import failed!", "file"},
      {"/api/config/import?file=plant.txt&confirm=true", "text", 400, "Import failed!", "file"},
      {"/api/config/import?confirm=true", "text", 400, "Import failed!", "file"},
      {"/api/config/import?file=plant.xlsx&confirm=true", "", 400, "Import failed!", "file"},
  };
  const std::string long101(101, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    const Answer answer = Post(c.path, c.body, anna);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(Member(answer, "error"), c.error);
    EXPECT_EQ(Member(answer, "field"), c.field);
  }
  const Answer tooLong = Post("/api/devices/rename", "{\"name\":\"press1\",\"newName\":\"" + long101 + "\"}", anna);
  EXPECT_EQ(tooLong.status, 400);
  EXPECT_EQ(Member(tooLong, "error"), "Name is too long");
  const Answer export400 = Send("GET", "/api/config/export?format=csv", "", anna);
  EXPECT_EQ(export400.status, 400);
  EXPECT_EQ(Member(export400, "error"), "The format is \"xlsx\" or \"mdb\"");
  EXPECT_EQ(w->DeviceCount(), 2u);
  EXPECT_NE(FakeToolkit::Instance().FindItem("press1.ai0"), 0u);
  EXPECT_EQ(w->SortType(), TREE_ORDER_BY_CONNECTION);
  EXPECT_EQ(LogCount("web console: anna at"), 0u);
}

// Delete (after the question) and Delete All: from the API as from the
// window's menu; the rows leave OPC.mdb, the items go, the listeners open
// again.
TEST_F(TreeCommandTest, DeleteADeviceAndDeleteAllAfterTheQuestion) {
  AddPlant();
  Answer answer = Post("/api/devices/delete", R"({"name":"press2","confirm":true})", anna);
  ASSERT_EQ(answer.status, 200) << answer.body;
  w->SelectDeviceNode(w->DevList()->FindDeviceByName("press1").get());
  w->answers = {QMessageBox::Yes};
  w->DelMuItemClick();
  EXPECT_EQ(w->questions, std::vector<std::string>{"Are you sure want to delete the device?"});
  EXPECT_EQ(w->DeviceCount(), 0u);
  for (const char* name : {"press1", "press2"}) {
    EXPECT_EQ(TagRows(name), std::vector<std::string>{}) << name;
    EXPECT_EQ(FakeToolkit::Instance().FindItem(std::string(name) + ".ai0"), 0u) << name;
  }
  EXPECT_EQ(w->Console()->Views().DevicesJson(), "[]");
  EXPECT_TRUE(WaitForLog("web console: anna at 127.0.0.1 deleted the device press2"));
  EXPECT_EQ(LogCount("deleted the device"), 1u);

  AddPlant();
  answer = Post("/api/devices/delete-all", R"({"confirm":true})", anna);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(w->DeviceCount(), 0u);
  EXPECT_FALSE(w->IsReloading());
  EXPECT_TRUE(w->Ports()->IsListening());
  EXPECT_EQ(w->DevList()->m_bStopping.load(), 0);
  EXPECT_TRUE(WaitForLog("web console: anna at 127.0.0.1 deleted all devices (2)"));
}

// The sort order: the API's is the menu's (the tree, the setting).
TEST_F(TreeCommandTest, SortOrder) {
  AddPlant();
  ASSERT_EQ(Post("/api/tree/sort", R"({"order":"type"})", anna).status, 200);
  EXPECT_EQ(w->SortType(), TREE_ORDER_BY_TYPE);
  EXPECT_EQ(RegReadInt(kCommandsSystemKey, "Sort Type", 0), TREE_ORDER_BY_TYPE);
  EXPECT_TRUE(w->FindAction("By I/O Server Type")->isChecked());
  EXPECT_TRUE(WaitForLog("web console: anna at 127.0.0.1 sorted the tree by I/O server type"));
  w->FindAction("By I/O Server Connection")->trigger();
  EXPECT_EQ(w->SortType(), TREE_ORDER_BY_CONNECTION);
  EXPECT_EQ(RegReadInt(kCommandsSystemKey, "Sort Type", 0), TREE_ORDER_BY_CONNECTION);
}

// Save: the window's new menu item and the API write the same OPC.mdb.
// Export: the API's download is the window's file.
TEST_F(TreeCommandTest, SaveAndExportAreTheWindows) {
  AddPlant();
  gAutoSave = 0;
  // A description changed in memory only: the save writes it.
  w->DevList()->FindDeviceByName("press1")->FindTagByName("ai0")->SetDescriptionAndUnit("inlet", "bar");
  w->FindAction("Save Configuration")->trigger();
  EXPECT_EQ(w->messages.back(), "Save successfully!");
  const auto windowRows = TagRows("press1");
  EXPECT_EQ(windowRows.front(), ".ai0|ai0|inlet|bar");
  w->DevList()->FindDeviceByName("press2")->FindTagByName("ai0")->SetDescriptionAndUnit("inlet", "bar");
  const Answer saved = Post("/api/config/save", "", anna);
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, R"({"done":true,"message":"Save successfully!"})");
  EXPECT_EQ(TagRows("press2"), windowRows);
  EXPECT_TRUE(WaitForLog("web console: anna at 127.0.0.1 saved the configuration to OPC.mdb"));

  w->files = {QString::fromStdString(home.File("window"))};
  w->fileFilter = 1;
  w->FindAction("Export I/O Server List")->trigger();
  EXPECT_EQ(w->messages.back(), "Export successfully!");
  const Answer exported = Send("GET", "/api/config/export?format=xlsx", "", anna);
  ASSERT_EQ(exported.status, 200) << exported.body;
  EXPECT_EQ(exported.Header("Content-Disposition"), "attachment; filename=\"OPC.xlsx\"");
  EXPECT_EQ(exported.Header("Content-Type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  home.Write("api.xlsx", exported.body);
  EXPECT_EQ(SheetText(home.File("api.xlsx")), SheetText(home.File("window.xlsx")));
  EXPECT_GT(SheetText(home.File("api.xlsx")).size(), 6u);
  const Answer mdb = Send("GET", "/api/config/export?format=mdb", "", anna);
  ASSERT_EQ(mdb.status, 200);
  EXPECT_EQ(mdb.body.rfind("SQLite format 3", 0), 0u);
}

// Import: the question first when the tree has devices; the window's
// exported file brings its devices back; a broken, foreign or halfway-bad
// file changes nothing, from the API and from the window.
TEST_F(TreeCommandTest, ImportReplacesTheTreeOnlyWithAWholeFile) {
  AddPlant();
  w->files = {QString::fromStdString(home.File("plant"))};
  w->fileFilter = 1;
  w->FindAction("Export I/O Server List")->trigger();
  w->files = {QString::fromStdString(home.File("plant"))};
  w->fileFilter = 0;
  w->FindAction("Export I/O Server List")->trigger();
  const std::string xlsx = ReadFile(home.File("plant.xlsx"));
  ASSERT_FALSE(xlsx.empty());

  // A workbook without the device sheet, and an .mdb whose last tag row
  // cannot be read (so the devices before it would have been built).
  ConfigTableSet foreignSet;
  foreignSet.tag.present = true;
  foreignSet.tag.columns = {"Name"};
  foreignSet.tag.rows = {{QVariant("x")}};
  std::string error;
  ASSERT_TRUE(WriteXlsxTables(home.File("foreign.xlsx"), foreignSet, error)) << error;
  std::filesystem::copy_file(home.File("plant.mdb"), home.File("halfway.mdb"));
  ASSERT_TRUE(config_test::RunSql(
      home.File("halfway.mdb"), {"UPDATE OPCTAG SET DataType = 'many' WHERE TAG_NO = (SELECT MAX(TAG_NO) FROM OPCTAG)"},
      &error))
      << error;
  // The tree changes first, so that an import that took effect shows.
  Post("/api/devices/delete", R"({"name":"press2","confirm":true})", anna);
  ASSERT_EQ(w->DeviceCount(), 1u);

  struct Bad {
    const char* file;
    std::string bytes;
    const char* detail;
  };
  const Bad bad[] = {
      {"broken.xlsx", xlsx.substr(0, xlsx.size() / 2), ""},
      {"foreign.xlsx", ReadFile(home.File("foreign.xlsx")), "Table OPCDEVICE not found in foreign.xlsx"},
      {"halfway.mdb", ReadFile(home.File("halfway.mdb")), ""},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.file);
    const Answer answer = Send("POST", std::string("/api/config/import?file=") + b.file + "&confirm=true", b.bytes,
                               anna, "application/octet-stream");
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_EQ(Member(answer, "error"), "Import failed!");
    EXPECT_FALSE(Member(answer, "detail").empty());
    if (*b.detail) EXPECT_EQ(Member(answer, "detail"), b.detail);
    EXPECT_TRUE(WaitForLog(std::string("Import ") + b.file + " failed: "));
    EXPECT_EQ(w->DeviceCount(), 1u);
    EXPECT_NE(FakeToolkit::Instance().FindItem("press1.ai0"), 0u);
    EXPECT_TRUE(w->Ports()->IsListening());
  }
  w->files = {QString::fromStdString(home.File("halfway.mdb"))};
  w->FindAction("Import I/O Server List")->trigger();
  EXPECT_EQ(w->messages.back(), "Import failed!");
  EXPECT_EQ(w->DeviceCount(), 1u);
  EXPECT_NE(FakeToolkit::Instance().FindItem("press1.ai0"), 0u);
  EXPECT_EQ(TagRows("press1").size(), 2u);

  // A whole file: asked first, then the tree is the file's.
  Answer answer = Send("POST", "/api/config/import?file=plant.xlsx", xlsx, anna, "application/octet-stream");
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(Member(answer, "error"), "Are you sure want to replace all Devices with the imported ones?");
  answer = Send("POST", "/api/config/import?file=plant.xlsx&confirm=true", xlsx, anna, "application/octet-stream");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(w->DeviceCount(), 2u);
  EXPECT_NE(FakeToolkit::Instance().FindItem("press2.slot1.di0"), 0u);
  EXPECT_FALSE(w->IsReloading());
  EXPECT_TRUE(w->Ports()->IsListening());
  EXPECT_TRUE(WaitForLog("web console: anna at 127.0.0.1 imported plant.xlsx (2 devices)"));
}

// Every command route: an observer is refused (403, logged once), as is a
// browser's request from another origin.
TEST_F(TreeCommandTest, EveryCommandRouteRefusesObserversAndOtherOrigins) {
  AddPlant();
  const Credentials otto = Observer();
  Credentials foreign = anna;
  foreign.origin = "https://evil.example";
  struct Route {
    const char* method;
    const char* path;
    const char* body;
  };
  const Route routes[] = {
      {"POST", "/api/tags/rename", R"({"id":"press1.ai0","name":"x"})"},
      {"POST", "/api/tags/properties", R"({"id":"press1.ai0","description":"x"})"},
      {"POST", "/api/groups/rename", R"({"id":"press1.slot1","name":"x"})"},
      {"POST", "/api/devices/rename", R"({"name":"press1","newName":"x"})"},
      {"POST", "/api/devices/delete", R"({"name":"press1","confirm":true})"},
      {"POST", "/api/devices/delete-all", R"({"confirm":true})"},
      {"POST", "/api/tree/sort", R"({"order":"type"})"},
      {"POST", "/api/config/save", ""},
      {"POST", "/api/config/import?file=a.xlsx&confirm=true", "x"},
      {"GET", "/api/config/export?format=xlsx", ""},
  };
  for (const Route& r : routes) {
    SCOPED_TRACE(r.path);
    Answer answer = Send(r.method, r.path, r.body, otto);
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(Member(answer, "error"), "operators only");
    const std::string path = std::string(r.path).substr(0, std::string(r.path).find('?'));
    EXPECT_TRUE(WaitForLog("web console: refused " + std::string(r.method) + " " + path + " of otto"));
    if (std::string(r.method) == "GET") continue;  // a download changes nothing; another site cannot read it
    answer = Send(r.method, r.path, r.body, foreign);
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(Member(answer, "error"), "the request comes from another origin");
  }
  EXPECT_EQ(w->DeviceCount(), 2u);
  EXPECT_NE(FakeToolkit::Instance().FindItem("press1.ai0"), 0u);
  EXPECT_EQ(w->SortType(), TREE_ORDER_BY_CONNECTION);
  EXPECT_EQ(LogCount("web console: refused POST /api/config/save of otto"), 1u);
}

}  // namespace
