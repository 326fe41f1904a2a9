/*
 * Tests the tree node classes on the TreeTest fixture: full names, tag and group lookups and
 * deletion, what a device's or a group's connection change publishes, the icons and texts nodes
 * build into a tree view, selection moves, duplication and the group table row. RecordingTree
 * implements ITreeView by keeping each added item as an Entry with its parent, texts, images and
 * node, so a test can read back what BuildTreeNode made. Publication is checked through
 * FlushPublication, which waits until queued jobs reach the recording toolkit and returns their
 * updates, and item lifetimes through the toolkit and the item map.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TreeFixture.h"

using namespace corvel_test;

namespace {

// The tree view as the main window would keep it.
class RecordingTree : public ITreeView {
 public:
  // Handles passed to the tree code are Entry pointers; a null parent marks a top-level item.
  struct Entry {
    Entry* parent;
    std::string text;
    int image;
    int selectedImage;
    CNODEBASE* data;
  };

  // Entries are owned by the vector and never removed, so each returned handle stays valid while
  // the tree lives.
  TreeItemHandle AddItem(TreeItemHandle parent, const std::string& text, int imageIndex, int selectedIndex,
                         CNODEBASE* data) override {
    entries.push_back(
        std::make_unique<Entry>(Entry{static_cast<Entry*>(parent), text, imageIndex, selectedIndex, data}));
    return entries.back().get();
  }
  TreeItemHandle GetSelected() override { return selected; }
  TreeItemHandle GetParentItem(TreeItemHandle item) override { return static_cast<Entry*>(item)->parent; }
  // The level is the number of parents, so a top-level item is level 0; in MoveSelectionAbove the
  // root is 0, the heading 1, a device 2 and its first groups 3.
  int GetLevel(TreeItemHandle item) override {
    int level = 0;
    for (Entry* e = static_cast<Entry*>(item)->parent; e != nullptr; e = e->parent) ++level;
    return level;
  }
  CNODEBASE* GetItemData(TreeItemHandle item) override { return static_cast<Entry*>(item)->data; }
  // A null handle clears the selection.
  void SelectItem(TreeItemHandle item) override { selected = static_cast<Entry*>(item); }

  // Returns the first entry with exactly that text, or null when none has it.
  Entry* Find(const std::string& text) {
    for (auto& e : entries)
      if (e->text == text) return e.get();
    return nullptr;
  }

  std::vector<std::unique_ptr<Entry>> entries;
  Entry* selected = nullptr;
};

// An OPCGROUP row with the table's field sizes.
struct GroupRow {
  int GRP_NO;
  // GrpName's 110 bytes leave room for 109 characters and the closing zero, which is why a longer
  // group name comes out cut to 109.
  char GrpName[110];
  char ModelName[110];
  char FullName[212];
  int GRP_NO2, SlotIndex, DEV_NO, SlotType, SlotID, EnChNumber, ChLocked;
};

}  // namespace

class NodeTest : public TreeTest {};

TEST_F(NodeTest, FullNamesFollowTheParentChainAndRenames) {
  CTestDevice* io1 = AddDevice("io1");
  CGROUP* ai = io1->AddGroup("AI", "AI-A");
  CGROUP* ch = ai->AddGroup("ch", "");
  EXPECT_EQ(io1->GetFullName(), "io1");
  EXPECT_EQ(ai->GetFullName(), "io1.AI");
  EXPECT_EQ(ch->GetFullName(), "io1.AI.ch");

  CTAG* tag = AddTag(ai, "t1");
  EXPECT_EQ(tag->GetFullName(), "io1.AI.t1");
  EXPECT_EQ(FakeToolkit::Instance().Item(tag->GetItemHandle()).itemId, "io1.AI.t1");

  // A rename gives new full names to what is made afterwards; existing items
  // keep their ids until their owners make them again.
  ai->SetName("AX");
  EXPECT_EQ(ai->GetFullName(), "io1.AX");
  EXPECT_EQ(FakeToolkit::Instance().Item(tag->GetItemHandle()).itemId, "io1.AI.t1");

  // A device made without a parent gets an empty full name, not its own name.
  auto lonely = CTestDevice::Make(nullptr, "lonely");
  EXPECT_EQ(lonely->GetFullName(), "");
}

// A new device starts waiting, and a group added to it takes the device's quality as it stands at
// that moment.
TEST_F(NodeTest, QualityStartsWaitingAndGroupsCopyTheirDevice) {
  auto fresh = std::make_shared<CTestDevice>(root.get(), "fresh", SERIES_JOLTA, "JoltaA");
  EXPECT_EQ(fresh->GetQuality(), QUALITY_WAITING);
  EXPECT_EQ(fresh->AddGroup("g0", "")->m_nQuality.load(), QUALITY_WAITING);
  fresh->m_nQuality = QUALITY_NOT_CONNECTED;
  CGROUP* group = fresh->AddGroup("g1", "DI-A");
  EXPECT_EQ(group->m_nQuality.load(), QUALITY_NOT_CONNECTED);
  EXPECT_EQ(group->GetTypeName(), "DI-A");
  EXPECT_EQ(group->m_pDevice, fresh.get());
}

TEST_F(NodeTest, TagLookups) {
  CTestDevice* dev = AddDevice("dev");
  CTAG* conn = AddTag(dev, "SysConnect-00", TAG_BOOL, 0, 0);  // ChMode stays 255
  conn->m_nChIOIndex = 3;
  CTAG* a = AddTag(dev, "Ain", TAG_I4, 1, 1000);
  a->m_byChMode = 12;
  a->m_nChIOIndex = 3;
  CTAG* b = AddTag(dev, "Bin", TAG_I4, 1, 1000);
  b->m_byChMode = 12;

  EXPECT_EQ(dev->FindTagByName("Ain"), a);
  EXPECT_EQ(dev->FindTagByName("ain"), nullptr);
  // The index is the position in the device's own tag list: Ain comes after the connection tag, so
  // 1.
  EXPECT_EQ(dev->IndexOfTagId(1000), 1);
  EXPECT_EQ(dev->IndexOfTagId(4242), -1);
  EXPECT_EQ(dev->FindTagByChannel(3), a);  // the connection tag is skipped
  EXPECT_EQ(dev->FindConnectTag(), conn);
  EXPECT_EQ(dev->GetTag(2), b);
  // GetTag returns null for any index outside 0 to count-1.
  EXPECT_EQ(dev->GetTag(3), nullptr);
  EXPECT_EQ(dev->GetTag(-1), nullptr);
  dev->DeleteTagAt(7);  // out of range: nothing
  EXPECT_EQ(dev->GetTagCount(), 3);
}

// Marked tags are removed whatever their channel mode, except the connection tag, and their items
// leave both the toolkit and the item map.
TEST_F(NodeTest, DeleteMarkedTagsKeepsOnlyTheConnectionTagAndRemovesTheOtherItems) {
  CTestDevice* dev = AddDevice("dev");
  CTAG* conn = AddTag(dev, "SysConnect-00", TAG_BOOL, 0, 0);
  CTAG* a = AddTag(dev, "a");
  CTAG* b = AddTag(dev, "b");
  a->m_byChMode = 12;
  b->m_byChMode = 0;
  OpcItemHandle ha = a->GetItemHandle(), hb = b->GetItemHandle();

  dev->MarkAllTags();
  dev->DeleteMarkedTags();

  ASSERT_EQ(dev->GetTagCount(), 1);
  EXPECT_EQ(dev->GetTag(0), conn);
  for (OpcItemHandle h : {ha, hb}) {
    EXPECT_FALSE(FakeToolkit::Instance().HasItem(h));
    EXPECT_FALSE(ItemMap()->Contains(h));
  }
  EXPECT_TRUE(ItemMap()->Contains(conn->GetItemHandle()));
}

TEST_F(NodeTest, DeleteTagItemOnlyDeletesTagsOfItsOwnNode) {
  CTestDevice* dev = AddDevice("dev");
  CGROUP* group = dev->AddGroup("g", "");
  CTAG* own = AddTag(dev, "own");
  CTAG* foreign = AddTag(group, "foreign");
  OpcItemHandle foreignHandle = foreign->GetItemHandle();
  OpcItemHandle ownHandle = own->GetItemHandle();

  // A tag of a sub-group is refused with E_FAIL and left in place along with its item.
  EXPECT_EQ(dev->DeleteTagItem(foreign), E_FAIL);
  EXPECT_EQ(group->GetTagCount(), 1);
  EXPECT_TRUE(FakeToolkit::Instance().HasItem(foreignHandle));

  EXPECT_EQ(dev->DeleteTagItem(own), S_OK);
  EXPECT_EQ(dev->GetTagCount(), 0);
  EXPECT_FALSE(FakeToolkit::Instance().HasItem(ownHandle));
  EXPECT_FALSE(ItemMap()->Contains(ownHandle));
}

TEST_F(NodeTest, GroupsBySlotAndDeletingAGroupRemovesEveryItemBelowIt) {
  CTestDevice* dev = AddDevice("dev");
  CGROUP* s1 = dev->AddGroup("S01", "");
  CGROUP* s2 = dev->AddGroup("S02", "");
  s1->m_nSlotIndex = 1;
  s2->m_nSlotIndex = 2;
  CGROUP* sub = s2->AddGroup("sub", "");
  AddTag(s2, "a");
  AddTag(sub, "b");
  AddTag(dev, "c");

  // Slot lookups search only direct groups: S02 sits at index 1, and sub, one level down, is not
  // found by IndexOfGroup.
  EXPECT_EQ(dev->IndexOfGroupBySlot(2), 1);
  EXPECT_EQ(dev->FindGroupBySlot(1), s1);
  EXPECT_EQ(dev->FindGroupBySlot(9), nullptr);
  EXPECT_EQ(dev->IndexOfGroup(sub), -1);
  // Three items: a under S02, b under sub and c on the device.
  ASSERT_EQ(FakeToolkit::Instance().ItemCount(), 3u);

  // Deleting S02 also takes the items of a and of b below sub, leaving only c's.
  dev->DeleteGroupAt(dev->IndexOfGroupBySlot(2));
  EXPECT_EQ(dev->GetGroupCount(), 1);
  EXPECT_EQ(FakeToolkit::Instance().ItemCount(), 1u);
  EXPECT_EQ(ItemMap()->Size(), 1u);

  devices.clear();  // the device's destructor takes the rest
  EXPECT_EQ(FakeToolkit::Instance().ItemCount(), 0u);
  EXPECT_EQ(ItemMap()->Size(), 0u);
}

TEST_F(NodeTest, DeviceConnectionStatePublication) {
  struct Case {
    bool connected;
    // Tag id 0 is the connection tag in these cases, 2000 an ordinary tag.
    int tagId;
    int16_t qualityOverride;
    int32_t expectValue;  // the connection tag's new value, or the kept 42
    uint16_t expectQuality;
  } cases[] = {
      // Not connected: the device's quality wins over an override, except on
      // the connection tag, which drops to 0.
      {false, 0, QUALITY_USE_NODE, 0, QUALITY_NOT_CONNECTED},
      {false, 0, 0x00, 0, 0x00},
      {false, 2000, QUALITY_USE_NODE, 42, QUALITY_NOT_CONNECTED},
      {false, 2000, static_cast<int16_t>(QUALITY_GOOD), 42, QUALITY_NOT_CONNECTED},
      {false, 2000, 0x00, 42, QUALITY_NOT_CONNECTED},
      // Connected: overrides stand; the connection tag goes to 1.
      {true, 0, QUALITY_USE_NODE, 1, QUALITY_GOOD},
      {true, 2000, QUALITY_USE_NODE, 42, QUALITY_GOOD},
      {true, 2000, 0x00, 42, 0x00},
      {true, 2000, static_cast<int16_t>(QUALITY_UNCERTAIN), 42, QUALITY_UNCERTAIN},
  };
  // Traced row: {false, 2000, QUALITY_GOOD} publishes QUALITY_NOT_CONNECTED over the good override
  // and keeps 42, while {false, 0, 0x00} keeps the connection tag's own 0x00 and drops its value
  // to 0.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    // Each case gets a device of its own, named d0, d1 and so on, so no state carries from one
    // case into the next.
    CTestDevice* dev = AddDevice("d" + std::to_string(n++));
    CTAG* tag = AddTag(dev, "t", TAG_I4, 1, c.tagId);
    tag->m_nQuality = c.qualityOverride;
    // 42 is stored first so that a value left alone can be told from one the connection change
    // wrote.
    tag->SetIntegerValue(42, ClockNow());

    // The device quality is set by hand to match the connected flag before each change is
    // announced.
    dev->m_nQuality = static_cast<int16_t>(c.connected ? QUALITY_GOOD : QUALITY_NOT_CONNECTED);
    dev->SetConnectionState(c.connected, ClockNow());

    ToolkitCall update = LastUpdate(FlushPublication(), tag->GetItemHandle());
    EXPECT_EQ(update.value.v.vt, VT_I4);
    EXPECT_EQ(update.value.v.lVal, c.expectValue);
    EXPECT_EQ(update.quality, c.expectQuality);
    EXPECT_EQ(ValueOf(tag).v.lVal, c.expectValue);
    EXPECT_EQ(tag->GetRawValue(), c.expectValue);
    EXPECT_EQ(tag->m_nQuality.load(), c.qualityOverride);  // the override itself stays
  }
}

// A connection change publishes the tags whose quality or value it changes,
// with the time the change was recognized: a loss and a return each keep a
// time of their own, on the connection tag (its value) and on every other
// tag (its quality). Nothing goes out when nothing changed.
TEST_F(NodeTest, ConnectionStatePublishesWhatChangedWithTheTimeOfTheChange) {
  CTestDevice* dev = AddDevice("dev");
  CTAG* tag = AddTag(dev, "t");
  CTAG* connection = AddTag(dev, "connection", TAG_BOOL, 0, TAGID_CONNECTION);
  const FILETIME reported = StampOf(2021, 6, 7, 8, 9, 10);
  connection->SetQuality(QUALITY_GOOD, reported);  // as the workers make it
  ASSERT_TRUE(tag->SetValueWithTime(OwnedVariant::I4(7).v, reported, LearnedNow()));
  const FILETIME up = StampOf(2021, 6, 7, 8, 9, 11);
  // The first connect publishes the connection tag as 1 with the time of the change, not the time
  // its quality was reported.
  dev->SetConnectionState(true, up);
  ToolkitCall update = LastUpdate(FlushPublication(), connection->GetItemHandle());
  EXPECT_EQ(update.value.v.boolVal, 1);
  EXPECT_EQ(Ticks(update.time), Ticks(up));

  dev->SetDeviceTime(SYSTEMTIME{2023, 11, 0, 2, 3, 4, 5, 0}, LearnedNow(), true);  // beside the point
  const FILETIME lost = StampOf(2021, 6, 7, 8, 10, 0);
  dev->m_nQuality = static_cast<int16_t>(QUALITY_NOT_CONNECTED);
  dev->SetConnectionState(false, lost);
  auto updates = FlushPublication();
  update = LastUpdate(updates, tag->GetItemHandle());
  EXPECT_EQ(update.quality, QUALITY_NOT_CONNECTED);
  EXPECT_EQ(Ticks(update.time), Ticks(lost));
  update = LastUpdate(updates, connection->GetItemHandle());
  EXPECT_EQ(update.value.v.boolVal, 0);
  EXPECT_EQ(update.quality, QUALITY_GOOD);  // the connection tag's own quality
  EXPECT_EQ(Ticks(update.time), Ticks(lost));

  // Nothing changed: nothing goes out.
  const size_t tagUpdates = CountUpdates(updates, tag->GetItemHandle());
  const size_t connectionUpdates = CountUpdates(updates, connection->GetItemHandle());
  // A second loss at a later time changes nothing, so no new update carries that time.
  dev->SetConnectionState(false, StampOf(2021, 6, 7, 8, 11, 0));
  updates = FlushPublication();
  EXPECT_EQ(CountUpdates(updates, tag->GetItemHandle()), tagUpdates);
  EXPECT_EQ(CountUpdates(updates, connection->GetItemHandle()), connectionUpdates);

  // Back: the word as it was, with the time of the return.
  const FILETIME back = StampOf(2021, 6, 7, 8, 12, 0);
  // The quality goes back to good before the return, as it stood before the loss.
  dev->m_nQuality = static_cast<int16_t>(QUALITY_GOOD);
  dev->SetConnectionState(true, back);
  updates = FlushPublication();
  update = LastUpdate(updates, tag->GetItemHandle());
  EXPECT_EQ(update.quality, QUALITY_GOOD);
  EXPECT_EQ(update.value.v.lVal, 7);
  EXPECT_EQ(Ticks(update.time), Ticks(back));
  EXPECT_EQ(Ticks(LastUpdate(updates, connection->GetItemHandle()).time), Ticks(back));
}

// A lost device's tags show its quality, whatever their own; a group that is
// down shows on its tags and its sub-groups', over an override that would
// let the value be used, not over a bad one (a disabled channel). Values
// stay as they were.
TEST_F(NodeTest, GroupConnectionStateSetsGroupQualityAndKeepsOverridesAndValues) {
  CTestDevice* dev = AddDevice("dev");
  CGROUP* group = dev->AddGroup("g", "");
  CGROUP* sub = group->AddGroup("sub", "");
  CTAG* plain = AddTag(group, "plain");
  CTAG* overridden = AddTag(group, "overridden");
  CTAG* disabled = AddTag(group, "disabled");
  CTAG* deep = AddTag(sub, "deep");
  overridden->m_nQuality = static_cast<int16_t>(QUALITY_UNCERTAIN);
  disabled->m_nQuality = static_cast<int16_t>(QUALITY_BAD);
  plain->StoreValue(OwnedVariant::I4(5).v);

  dev->m_nQuality = static_cast<int16_t>(QUALITY_NOT_CONNECTED);
  dev->SetConnectionState(false, ClockNow());  // reaches the groups too
  auto updates = FlushPublication();
  EXPECT_EQ(group->m_nQuality.load(), QUALITY_NOT_CONNECTED);
  EXPECT_EQ(sub->m_nQuality.load(), QUALITY_NOT_CONNECTED);
  EXPECT_EQ(LastUpdate(updates, plain->GetItemHandle()).quality, QUALITY_NOT_CONNECTED);
  EXPECT_EQ(LastUpdate(updates, plain->GetItemHandle()).value.v.lVal, 5);
  // Neither the UNCERTAIN nor the BAD override holds against a lost device.
  EXPECT_EQ(LastUpdate(updates, overridden->GetItemHandle()).quality, QUALITY_NOT_CONNECTED);
  EXPECT_EQ(LastUpdate(updates, disabled->GetItemHandle()).quality, QUALITY_NOT_CONNECTED);
  EXPECT_EQ(LastUpdate(updates, deep->GetItemHandle()).quality, QUALITY_NOT_CONNECTED);

  // The device is back, its group still down.
  dev->m_nQuality = static_cast<int16_t>(QUALITY_GOOD);
  dev->SetConnectionState(true, ClockNow());
  // With the device back but its group down, the group's state covers the UNCERTAIN override but
  // not the BAD one.
  group->SetConnectionState(false, ClockNow());
  updates = FlushPublication();
  EXPECT_EQ(group->m_nQuality.load(), QUALITY_NOT_CONNECTED);
  EXPECT_EQ(LastUpdate(updates, plain->GetItemHandle()).quality, QUALITY_NOT_CONNECTED);
  EXPECT_EQ(LastUpdate(updates, overridden->GetItemHandle()).quality, QUALITY_NOT_CONNECTED);
  EXPECT_EQ(LastUpdate(updates, disabled->GetItemHandle()).quality, QUALITY_BAD);
  EXPECT_EQ(LastUpdate(updates, deep->GetItemHandle()).quality, QUALITY_NOT_CONNECTED);

  // Once the group is back, the overrides show again and the stored value 5 comes out unchanged.
  group->SetConnectionState(true, ClockNow());
  updates = FlushPublication();
  EXPECT_EQ(group->m_nQuality.load(), QUALITY_GOOD);
  EXPECT_EQ(LastUpdate(updates, plain->GetItemHandle()).quality, QUALITY_GOOD);
  EXPECT_EQ(LastUpdate(updates, plain->GetItemHandle()).value.v.lVal, 5);
  EXPECT_EQ(LastUpdate(updates, overridden->GetItemHandle()).quality, QUALITY_UNCERTAIN);
  EXPECT_EQ(LastUpdate(updates, deep->GetItemHandle()).quality, QUALITY_GOOD);
}

TEST_F(NodeTest, TreeIconsOfDevicesByTypeAndQuality) {
  struct Case {
    const char* typeName;
    uint16_t quality;
    int icon;
  } cases[] = {
      {"Mirra", QUALITY_GOOD, 4},        {"JoltaD", QUALITY_GOOD, 6}, {"DorvaE", QUALITY_GOOD, 6},
      {"JoltaF", QUALITY_GOOD, 7},       {"JoltaG", QUALITY_GOOD, 7}, {"DorvaH", QUALITY_GOOD, 7},
      {"DorvaK", QUALITY_GOOD, 7},       {"JoltaA", QUALITY_GOOD, 5}, {"Mirra", QUALITY_NOT_CONNECTED, 10},
      {"JoltaA", QUALITY_UNCERTAIN, 11}, {"JoltaF", QUALITY_BAD, 13},
  };
  // Each case builds one device and pops it from the fixture's list at the end, which destroys it
  // before the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.typeName) + " " + std::to_string(c.quality));
    RecordingTree tree;
    CTestDevice* dev = AddDevice("io1", SERIES_JOLTA, c.typeName);
    dev->m_nQuality = static_cast<int16_t>(c.quality);
    // The device's entry carries the device itself as its data, and its normal and selected images
    // use the same index.
    auto* entry = static_cast<RecordingTree::Entry*>(dev->BuildTreeNode(&tree, nullptr, 1));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->image, c.icon);
    EXPECT_EQ(entry->selectedImage, c.icon);
    EXPECT_EQ(entry->data, dev);
    devices.pop_back();
  }
}

TEST_F(NodeTest, TreeTextsChildrenAndRememberedView) {
  RecordingTree tree;
  CTestDevice* dev = AddDevice("io1");
  dev->AddGroup("S01", "DI-A");
  CGROUP* unnamed = dev->AddGroup("", "DI-A");
  unnamed->AddGroup("hidden", "");
  dev->AddGroup("S02", "AO-B")->AddGroup("inner", "");

  auto* byType = static_cast<RecordingTree::Entry*>(dev->BuildTreeNode(&tree, nullptr, TREE_ORDER_BY_TYPE));
  // Ordering by type adds the address after the name; plain order (1) shows only the name.
  EXPECT_EQ(byType->text, "io1(192.168.1.5)");
  ASSERT_EQ(tree.entries.size(), 4u);  // the unnamed group and its children add nothing
  EXPECT_EQ(tree.entries[1]->text, "S01");
  EXPECT_EQ(tree.entries[2]->text, "S02");
  EXPECT_EQ(tree.entries[3]->text, "inner");
  EXPECT_EQ(tree.entries[3]->parent, tree.entries[2].get());
  EXPECT_EQ(tree.entries[1]->parent, byType);
  // Building the node also records the view on the device.
  EXPECT_EQ(dev->m_pTreeView.load(), &tree);
  // An unnamed group builds no entry and returns null.
  EXPECT_EQ(unnamed->BuildTreeNode(&tree, nullptr, 1), nullptr);

  RecordingTree plain;
  EXPECT_EQ(static_cast<RecordingTree::Entry*>(dev->BuildTreeNode(&plain, nullptr, 1))->text, "io1");
}

TEST_F(NodeTest, TreeIconsOfGroupsByTypeAndDeviceQuality) {
  struct Case {
    const char* typeName;
    int online;
  } cases[] = {
      {"DI-A", 5},   {"DO-K", 5},   {"AI-L", 6},   {"AO-G", 6},   {"RTD-A", 7},  {"TC-A", 7},
      {"DorvaC", 5}, {"DorvaG", 5}, {"DorvaH", 7}, {"DorvaK", 7}, {"DorvaF", 6}, {"Serial", 5},
  };
  for (const auto& c : cases) {
    // QUALITY_UNCERTAIN stands for every quality other than good in this table.
    for (uint16_t quality : {QUALITY_GOOD, QUALITY_UNCERTAIN}) {
      SCOPED_TRACE(std::string(c.typeName) + " " + std::to_string(quality));
      RecordingTree tree;
      CTestDevice* dev = AddDevice("io1");
      dev->m_nQuality = static_cast<int16_t>(quality);
      CGROUP* group = dev->AddGroup("g", c.typeName);
      auto* entry = static_cast<RecordingTree::Entry*>(group->BuildTreeNode(&tree, nullptr, 1));
      ASSERT_NE(entry, nullptr);
      // Offline icons are six above online ones: e.g. AI-L is 6 online and 12 uncertain, DI-A 5
      // and 11.
      EXPECT_EQ(entry->image, quality == QUALITY_GOOD ? c.online : c.online + 6);
      devices.pop_back();
    }
  }
}

TEST_F(NodeTest, SlotSeriesGroupShowsOfflineWhileItsSlotIsDown) {
  enum Probe { kNone, kStatusTag, kCommSlotTag };
  struct Case {
    Probe probe;
    int value;
    bool offline;
  } cases[] = {
      {kNone, 0, false},       {kStatusTag, 0, true},    {kStatusTag, 1, false},
      {kCommSlotTag, 0, true}, {kCommSlotTag, 1, false},
  };
  for (const auto& c : cases) {
    // The trace id is probe times ten plus value, e.g. 11 for the status tag holding 1.
    SCOPED_TRACE(static_cast<int>(c.probe) * 10 + c.value);
    RecordingTree tree;
    CTestDevice* dev = AddDevice("slot1", SERIES_SLOTPARDO, "PardoB");
    dev->m_nHWID = 0x104;
    CGROUP* group = dev->AddGroup("S01", "DI-A");
    group->m_nSlotIndex = 1;
    if (c.probe == kStatusTag) {
      // The status tag's id is the base plus 1, the same slot index the group holds.
      CTAG* status = AddTag(dev, "Slot-01", TAG_I4, 0, TAGID_SLOT_STATUS_BASE + 1);
      status->SetIntegerValue(c.value, ClockNow());
    } else if (c.probe == kCommSlotTag) {
      // This tag's id is TAGID_NAME_TAG, so only its name Comm-Slot-01 links it to slot 1.
      CTAG* comm = AddTag(dev, "Comm-Slot-01", TAG_BOOL, 0, TAGID_NAME_TAG);
      comm->StoreValue(OwnedVariant::Bool(c.value != 0).v);
    }
    auto* entry = static_cast<RecordingTree::Entry*>(group->BuildTreeNode(&tree, nullptr, 1));
    // A DI-A group shows 11 while its slot is down and 5 otherwise, the same icons as for its
    // device's quality.
    EXPECT_EQ(entry->image, c.offline ? 11 : 5);
    devices.pop_back();
  }
}

TEST_F(NodeTest, MoveSelectionAboveLeavesTheDevicesGroups) {
  RecordingTree tree;
  CTestDevice* dev = AddDevice("dev");
  CTestDevice* other = AddDevice("other");
  CGROUP* g1 = dev->AddGroup("g1", "");
  g1->AddGroup("g2", "")->AddGroup("g3", "");
  other->AddGroup("o1", "")->AddGroup("o2", "");
  // A root and a heading above the devices put their nodes at level 2 and their first groups at
  // level 3.
  auto* rootEntry = tree.AddItem(nullptr, "Quillon", 1, 1, root.get());
  auto* heading = tree.AddItem(rootEntry, "192.168.1.5", 2, 2, nullptr);
  dev->BuildTreeNode(&tree, heading, 1);
  other->BuildTreeNode(&tree, heading, 1);

  tree.SelectItem(tree.Find("g3"));  // level 5
  // From g3, two levels below g1, the selection climbs to the device's first group level.
  dev->MoveSelectionAbove(dev);
  EXPECT_EQ(tree.selected, tree.Find("g1"));  // level 3

  tree.SelectItem(tree.Find("o2"));  // another device's group stays selected
  dev->MoveSelectionAbove(dev);
  EXPECT_EQ(tree.selected, tree.Find("o2"));

  // With nothing selected, nothing gets selected.
  tree.SelectItem(nullptr);
  dev->MoveSelectionAbove(dev);
  EXPECT_EQ(tree.selected, nullptr);
}

TEST_F(NodeTest, DuplicateCopiesAGroupWithItsTagsAndSubgroupsUnderNewItemIds) {
  CTestDevice* dev = AddDevice("io1");
  CGROUP* ai = dev->AddGroup("AI", "AI-A");
  ai->m_nSlotIndex = 2;
  ai->m_nSlotID = 0xB0C6;
  CTAG* t1 = AddTag(ai, "t1", TAG_R4, 1, 1001);
  t1->SetTimeZone(5);
  t1->m_byChMode = 12;
  // The word's time, and a later change of quality: the item shows that.
  const FILETIME wordTime = StampOf(2021, 1, 1, 0, 0, 0);
  t1->SetRawAndValue(7, OwnedVariant::R4(7.5f).v, wordTime, LearnedNow());
  t1->SetQuality(QUALITY_UNCERTAIN, StampOf(2021, 1, 1, 0, 0, 5));
  AddTag(ai->AddGroup("sub", ""), "t2");

  // The copy is added beside the source under the same device, and its tags and sub-groups get new
  // items under the new name.
  CGROUP* copy = ai->Duplicate("AI2");
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(dev->GetGroupCount(), 2);
  EXPECT_EQ(copy->GetFullName(), "io1.AI2");
  EXPECT_EQ(copy->m_strModelName, "AI-A");
  EXPECT_EQ(copy->GetTypeName(), "AI-A");
  EXPECT_EQ(copy->m_nSlotIndex, 2);
  EXPECT_EQ(copy->m_nSlotID, 0xB0C6);

  CTAG* c1 = copy->FindTagByName("t1");
  ASSERT_NE(c1, nullptr);
  // The item id follows the copy's name, and a new handle keeps the source's item alive.
  EXPECT_EQ(FakeToolkit::Instance().Item(c1->GetItemHandle()).itemId, "io1.AI2.t1");
  EXPECT_NE(c1->GetItemHandle(), t1->GetItemHandle());
  EXPECT_EQ(c1->m_nTagID, 1001);
  EXPECT_EQ(c1->m_nTimeZone, 5);
  EXPECT_EQ(c1->m_nQuality.load(), QUALITY_UNCERTAIN);
  EXPECT_EQ(c1->m_byChMode, 12);
  EXPECT_EQ(c1->GetRawValue(), 7);
  EXPECT_FLOAT_EQ(ValueOf(c1).v.fltVal, 7.5f);
  // The copy's item is made as the source's item stands, with its time.
  ToolkitCall made;
  for (const auto& call : FakeToolkit::Instance().Calls("CreateTag"))
    if (call.handle == c1->GetItemHandle()) made = call;
  EXPECT_FLOAT_EQ(made.value.v.fltVal, 7.5f);
  EXPECT_EQ(made.quality, QUALITY_UNCERTAIN);
  OwnedVariant shown;
  uint16_t quality = 0;
  FILETIME time{0, 0};
  ASSERT_TRUE(t1->GetShown(shown.v, quality, time));
  // The shown time is that of the later quality change, 00:00:05, not the word's midnight.
  EXPECT_EQ(Ticks(time), Ticks(StampOf(2021, 1, 1, 0, 0, 5)));
  EXPECT_EQ(Ticks(made.time), Ticks(time));
  // As the item is made with the current value, quality and time, no further update is published
  // for the copy.
  EXPECT_EQ(CountUpdates(FlushPublication(), c1->GetItemHandle()), 0u);
  // The copy holds the source's word with the word's own time.
  ASSERT_TRUE(c1->GetWord(shown.v, time));
  EXPECT_EQ(Ticks(time), Ticks(wordTime));

  ASSERT_EQ(copy->GetGroupCount(), 1);
  CTAG* c2 = copy->GetGroup(0)->FindTagByName("t2");
  ASSERT_NE(c2, nullptr);
  EXPECT_EQ(FakeToolkit::Instance().Item(c2->GetItemHandle()).itemId, "io1.AI2.sub.t2");
  EXPECT_EQ(ai->GetTagCount(), 1);  // the source stays as it was
  EXPECT_EQ(FakeToolkit::Instance().Item(t1->GetItemHandle()).itemId, "io1.AI.t1");
}

TEST_F(NodeTest, GroupRowTakesSlotColumnsFromModularControllersOnly) {
  // Only a SERIES_MIRRA device writes its slot type, enabled channel number and lock mask; a
  // SERIES_JOLTA device writes 0 for all three even with the same type name.
  for (int8_t series : {SERIES_JOLTA, SERIES_MIRRA}) {
    SCOPED_TRACE(static_cast<int>(series));
    CTestDevice* dev = AddDevice("m1", series, "Mirra");
    dev->slotType = 16;
    dev->slotEnChNumber = 0xFF;
    dev->slotChLocked = 0x0F;
    // The 150-character name is cut to 109 in GrpName, while FullName holds the whole
    // 153-character path.
    CGROUP* group = dev->AddGroup(std::string(150, 'G'), "AI-A");
    group->m_nSlotIndex = 3;
    group->m_nSlotID = 0xB0C6;
    GroupRow row{};
    // 7 lands in DEV_NO and 4 in GRP_NO2, as the checks below show.
    group->SetGroupStruct(row, 7, 4);
    EXPECT_EQ(std::string(row.GrpName), std::string(109, 'G'));  // cut to the field
    EXPECT_STREQ(row.ModelName, "AI-A");
    EXPECT_EQ(std::string(row.FullName), "m1." + std::string(150, 'G'));
    EXPECT_EQ(row.GRP_NO2, 4);
    EXPECT_EQ(row.DEV_NO, 7);
    EXPECT_EQ(row.SlotIndex, 3);
    EXPECT_EQ(row.SlotID, 0xB0C6);
    bool mirra = series == SERIES_MIRRA;
    EXPECT_EQ(row.SlotType, mirra ? 16 : 0);
    EXPECT_EQ(row.EnChNumber, mirra ? 0xFF : 0);
    EXPECT_EQ(row.ChLocked, mirra ? 0x0F : 0);
    devices.pop_back();
  }
}
