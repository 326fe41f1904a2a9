// The command homes on a device list without a window: the question before
// what cannot be undone, the reload around Delete All, the checks and the
// one log line of a change with who made it (none for the window's), and
// what the host is told.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DeviceListFixture.h"
#include "base/SharedDefs.h"
#include "commands/Context.h"
#include "commands/TagCommands.h"
#include "commands/TreeCommands.h"
#include "tree/Group.h"
#include "tree/Tag.h"

namespace corvel_test {
namespace {

// The shell's side, recorded.
class RecordingHost : public commands::ITreeHost {
 public:
  // Each callback appends a label, so tests compare host.calls with the exact sequence the command
  // sent to the shell.
  void TreeChanged(const CNODEBASE*) override { calls.push_back("tree changed"); }
  void BeginReload() override { calls.push_back("begin reload"); }
  void EndReload() override { calls.push_back("end reload"); }
  // SortType reports the last value given to SetSortType, starting at 1.
  int SortType() const override { return sortType; }
  void SetSortType(int type) override {
    sortType = type;
    calls.push_back("sort " + std::to_string(type));
  }
  std::vector<std::string> calls;
  int sortType = 1;
};

class CommandHomesTest : public DeviceListTest {
 protected:
  void SetUp() override {
    DeviceListTest::SetUp();
    // Both pointers must be set before any command runs; commands reach the devices and the shell
    // only through the context.
    context.devList = list.get();
    context.tree = &host;
  }
  // dev1 with a group AI of two tags, ch0 and ch_1.
  void AddDev1() {
    auto device = AddTestDevice("dev1");
    CGROUP* group = device->AddGroup("AI", "AI-A");
    group->SetName("AI");
    int id = 2001;
    for (const char* name : {"ch0", "ch_1"}) {
      CTAG* tag = CTAG::Create(group, device.get(), TAG_R4, nullptr);
      // Ids start at 2001 and rise by one per tag. "ch_1" is the name that "ch:1" cleans to, which
      // drives the duplicate case below.
      tag->CreateOpcItem(name, std::string(name) + " text", "", 1, 0, 0, id++);
    }
  }

  RecordingHost host;
  commands::Context context;
  const commands::Actor alice{"alice", "10.0.0.7"};
};

TEST_F(CommandHomesTest, ARenameIsCheckedLoggedOnceWithWhoMadeItAndToldToTheHost) {
  AddDev1();
  struct Bad {
    const char* id;
    const char* name;
    commands::Outcome outcome;
    const char* text;
  };
  // "dev1.ch0" is not found because the tag sits under group AI; a tag id needs the device, group
  // and tag parts.
  const Bad bad[] = {
      {"dev1.AI.ch0", "", commands::Outcome::Refused, "Name is empty"},
      {"dev1.AI.ch0", "ch:1", commands::Outcome::Refused, "Duplicate name!"},  // cleans to the other's name
      {"dev1.AI.ch9", "x", commands::Outcome::NotFound, "No such tag"},
      {"dev1.ch0", "x", commands::Outcome::NotFound, "No such tag"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(std::string(b.id) + " " + b.name);
    const commands::Result result = commands::RenameTag(context, alice, b.id, b.name);
    EXPECT_EQ(result.outcome, b.outcome);
    EXPECT_EQ(result.text, b.text);
  }
  // No refused or missing-tag case may reach the host.
  EXPECT_TRUE(host.calls.empty());

  const commands::Result done = commands::RenameTag(context, alice, "dev1.AI.ch0", "Inlet.Pressure");
  ASSERT_TRUE(done.IsDone()) << done.text;
  // "Inlet.Pressure" is cleaned to Inlet_Pressure before use, so the toolkit holds the cleaned id
  // and no longer the old one.
  EXPECT_NE(FakeToolkit::Instance().FindItem("dev1.AI.Inlet_Pressure"), 0u);
  EXPECT_EQ(FakeToolkit::Instance().FindItem("dev1.AI.ch0"), 0u);
  EXPECT_EQ(host.calls, std::vector<std::string>{"tree changed"});
  const auto lines = log->Lines();
  EXPECT_EQ(CountLines(lines, "web console: alice at 10.0.0.7 renamed dev1.AI.ch0 to dev1.AI.Inlet_Pressure"), 1u);
  // Counting the "web console:" prefix as well proves the rename wrote exactly one line.
  EXPECT_EQ(CountLines(lines, "web console:"), 1u);

  // The window's own change logs nothing new.
  ASSERT_TRUE(commands::RenameTag(context, commands::Actor::Window(), "dev1.AI.ch_1", "Outlet").IsDone());
  EXPECT_EQ(CountLines(log->Lines(), "Outlet"), 0u);
}

TEST_F(CommandHomesTest, DeleteAllAsksFirstThenReloadsAroundTheDeletes) {
  AddTestDevice("a");
  const uint8_t mac[6] = {0x00, 0x0D, 0xE0, 0x00, 0x00, 0x02};
  AddTestDevice("b", "TestModel", mac);
  commands::Result result = commands::DeleteAllDevices(context, alice, false);
  // With confirm false nothing is deleted and the host hears nothing. The result carries the
  // question and names the "confirm" field.
  EXPECT_EQ(result.outcome, commands::Outcome::NeedsConfirmation);
  EXPECT_EQ(result.text, "Are you sure want to delete all Devices?");
  EXPECT_EQ(result.field, "confirm");
  EXPECT_EQ(list->GetDeviceCount(), 2u);
  EXPECT_TRUE(host.calls.empty());

  result = commands::DeleteAllDevices(context, alice, true);
  ASSERT_TRUE(result.IsDone());
  EXPECT_EQ(list->GetDeviceCount(), 0u);
  // With confirm true, the deletes run between one begin reload and one end reload. The log line
  // then counts the two devices removed.
  EXPECT_EQ(host.calls, (std::vector<std::string>{"begin reload", "end reload"}));
  EXPECT_TRUE(log->WaitForLine("web console: alice at 10.0.0.7 deleted all devices (2)"));
}

TEST_F(CommandHomesTest, TheSortOrderIsOneOfTheTwoAndLoggedWhenItChanges) {
  // Only "type" is accepted here: the text "name" and the number 2 are both refused.
  EXPECT_EQ(commands::SortTree(context, alice, "name").outcome, commands::Outcome::Refused);
  EXPECT_EQ(commands::SortTree(context, alice, 2).outcome, commands::Outcome::Refused);
  EXPECT_TRUE(commands::SortTree(context, alice, "type").IsDone());
  EXPECT_TRUE(commands::SortTree(context, alice, "type").IsDone());
  // Both "type" calls reach the host as sort 4, but only the first changes the value from 1. The
  // line is logged once, when the order changes.
  EXPECT_EQ(host.calls, (std::vector<std::string>{"sort 4", "sort 4"}));
  EXPECT_EQ(CountLines(log->Lines(), "web console: alice at 10.0.0.7 sorted the tree by I/O server type"), 1u);
}

}  // namespace
}  // namespace corvel_test
