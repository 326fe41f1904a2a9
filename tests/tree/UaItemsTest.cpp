// Tags as items a real client browses: they appear with their tags, carry
// their properties, vanish with their tag, group or device, and stop at the
// item cap.

#include <algorithm>

#include "TreeTestKit.h"
#include "UaTreeFixture.h"

using namespace corvel_test;

namespace {

// Returns a sorted copy, so a browse result can be compared with a fixed list whatever order the
// server gives the references in; the single-child browse of dev1.AI.sub needs no sorting.
std::vector<std::string> Sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// ObjectsFolder also holds nodes that are not devices, so the tests check that a name is present
// rather than compare the whole list.
bool Contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// dev1 gets two tags of its own, a group AI with a tag, and a group sub nested in AI; dev2 has one
// tag. Both dev1 and AI hold a "ch0", and the two stay apart because a node id carries the whole
// dotted path.
TEST_F(UaTreeTest, ItemsAppearWithTheirTagsAndVanishWithTagGroupAndDevice) {
  CTestDevice* dev1 = AddDevice("dev1");
  AddTag(dev1, "ch0", TAG_I4, 1);
  CTAG* ch1 = AddTag(dev1, "ch1", TAG_R4, 0);
  CGROUP* ai = dev1->AddGroup("AI", "AI-8");
  AddTag(ai, "ch0", TAG_I2);
  CGROUP* sub = ai->AddGroup("sub", "AI-8");
  CTAG* x = AddTag(sub, "x", TAG_BOOL);
  CTestDevice* dev2 = AddDevice("dev2");
  AddTag(dev2, "t");

  std::vector<std::string> objects = client.BrowseNames("ObjectsFolder");
  EXPECT_TRUE(Contains(objects, "dev1"));
  EXPECT_TRUE(Contains(objects, "dev2"));
  // A node id is "ns=1;s=" followed by the dotted full name, so each group level adds one segment.
  EXPECT_EQ(Sorted(client.BrowseNames("ns=1;s=dev1")), (std::vector<std::string>{"AI", "ch0", "ch1"}));
  EXPECT_EQ(Sorted(client.BrowseNames("ns=1;s=dev1.AI")), (std::vector<std::string>{"ch0", "sub"}));
  EXPECT_EQ(client.BrowseNames("ns=1;s=dev1.AI.sub"), (std::vector<std::string>{"x"}));

  // Each item has its tag's type and access right.
  struct Expect {
    const char* id;
    const char* dataType;
    int accessLevel;
  } items[] = {
      {"dev1.ch0", "Int32", 3},
      {"dev1.ch1", "Float", 1},
      {"dev1.AI.ch0", "Int16", 3},
      {"dev1.AI.sub.x", "Boolean", 3},
  };
  // An access right of 1 from AddTag gives access level 3 (read and write), and 0 gives 1 (read
  // only); only ch1 was made with 0. The data type follows the tag type, for example TAG_R4
  // becomes Float.
  for (const auto& item : items) {
    SCOPED_TRACE(item.id);
    QJsonObject attrs = client.Attributes(ItemNode(item.id));
    EXPECT_EQ(attrs.value("nodeClass").toString(), "Variable");
    EXPECT_EQ(attrs.value("dataType").toString(), item.dataType);
    EXPECT_EQ(attrs.value("accessLevel").toInt(), item.accessLevel);
    EXPECT_EQ(Status(client.Read(ItemNode(item.id))), "Good");
  }

  // A subscriber hears of the removal too.
  ASSERT_EQ(client.Subscribe({Node(x)}), (std::vector<std::string>{"Good"}));
  // The initial value is taken here, so a count of 2 further down means exactly that value plus
  // the removal notice.
  ASSERT_EQ(client.Changes(Node(x), 1).size(), 1);

  // Deleting one tag item removes only that node; its siblings and the group stay browsable.
  ASSERT_EQ(dev1->DeleteTagItem(ch1), S_OK);
  EXPECT_EQ(Sorted(client.BrowseNames("ns=1;s=dev1")), (std::vector<std::string>{"AI", "ch0"}));
  EXPECT_EQ(Status(client.Read("ns=1;s=dev1.ch1")), "BadNodeIdUnknown");

  // Deleting a group also takes its nested group and their tags, including x, which is still
  // subscribed.
  dev1->DeleteGroupAt(dev1->IndexOfGroup(ai));
  EXPECT_EQ(client.BrowseNames("ns=1;s=dev1"), (std::vector<std::string>{"ch0"}));
  for (const char* gone : {"dev1.AI.ch0", "dev1.AI.sub.x"})
    EXPECT_EQ(Status(client.Read(ItemNode(gone))), "BadNodeIdUnknown");
  EXPECT_EQ(client.Attributes("ns=1;s=dev1.AI").value("status").toString(), "BadNodeIdUnknown");
  // The second change on x is the removal itself, delivered to the subscriber as a
  // BadNodeIdUnknown status.
  QJsonArray changes = client.Changes("ns=1;s=dev1.AI.sub.x", 2);
  ASSERT_EQ(changes.size(), 2);
  EXPECT_EQ(Status(changes[1].toObject()), "BadNodeIdUnknown");

  // DropDevice tears the device down, so its items go at once while dev1 keeps serving.
  DropDevice(dev2);
  objects = client.BrowseNames("ObjectsFolder");
  EXPECT_FALSE(Contains(objects, "dev2"));
  EXPECT_TRUE(Contains(objects, "dev1"));
  EXPECT_EQ(Status(client.Read("ns=1;s=dev2.t")), "BadNodeIdUnknown");
  EXPECT_EQ(Status(client.Read("ns=1;s=dev1.ch0")), "Good");
}

TEST_F(UaTreeTest, PropertiesReachTheClientAndSurviveTheItemMadeAgainForANewAccessRight) {
  CTestDevice* dev = AddDevice("dev");
  // An access right of 0 makes the item read only, which the failed write below confirms; the
  // description holds a dot on purpose.
  CTAG* tag = AddTag(dev, "level", TAG_R8, 0, 2000, "Tank 1.level", "m3");
  tag->SetTimeZone(8);
  OwnedVariant value = OwnedVariant::R8(42.5);
  tag->SetValue(value.v);
  // Drained so that the value has reached the layer before the properties and attributes are read.
  DrainPublication();

  auto expectProperties = [&] {
    QJsonObject props = client.Properties(Node(tag));
    // A dot would split the item id, so the text carries '_' instead.
    EXPECT_EQ(props.value("Item Description").toObject().value("value").toString(), "Tank 1_level");
    EXPECT_EQ(props.value("EU Units").toObject().value("value").toString(), "m3");
    EXPECT_EQ(props.value("Item Timezone").toObject().value("value").toInt(), 8);
    EXPECT_EQ(props.value("Item Timezone").toObject().value("dataType").toString(), "Int32");
    EXPECT_EQ(client.Attributes(Node(tag)).value("description").toString(), "Tank 1_level");
  };
  expectProperties();
  EXPECT_EQ(client.Attributes(Node(tag)).value("accessLevel").toInt(), 1);
  EXPECT_EQ(client.Write(Node(tag), "Double", 1.0), "BadNotWritable");

  // A client watching the item keeps following it through the new item.
  ASSERT_EQ(client.Subscribe({Node(tag)}), (std::vector<std::string>{"Good"}));
  ASSERT_EQ(client.Changes(Node(tag), 1).size(), 1);
  // The handle is kept to show that SetAccessRight replaces the item rather than editing it.
  OpcItemHandle before = tag->GetItemHandle();
  tag->SetAccessRight(1);
  EXPECT_NE(tag->GetItemHandle(), before);
  EXPECT_EQ(client.Attributes(Node(tag)).value("accessLevel").toInt(), 3);
  expectProperties();
  QJsonObject read = client.Read(Node(tag));
  // The value set before the change of access right is still read from the new item without being
  // set again.
  EXPECT_EQ(read.value("value").toDouble(), 42.5);
  EXPECT_EQ(read.value("dataType").toString(), "Double");

  EXPECT_EQ(client.Write(Node(tag), "Double", 1.25), "Good");
  std::vector<std::string> calls = dev->Calls();
  // The write from the client reaches the device as a recorded SetTagValue call carrying the
  // written value.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "SetTagValue 20001 1.25"), calls.end());
  // Waits until a change with 1.25 arrives, which proves the existing subscription follows the new
  // item.
  QJsonObject seen = client.ChangesUntil(Node(tag), 1.25).last().toObject();
  EXPECT_EQ(seen.value("value").toDouble(), 1.25);
  EXPECT_EQ(Status(seen), "Good");
}

TEST_F(UaTreeTest, TheCapRefusesThe5001stItemUntilOneGoesOrTheTestSwitchIsOn) {
  CTestDevice* dev = AddDevice("cap");
  for (int i = 0; i < static_cast<int>(COPCItemMap::kMaxItems); ++i) {
    // Every item is made straight through CreateOpcItem, and each one must succeed until the map
    // reaches kMaxItems.
    CTAG* tag = CTAG::Create(dev, dev, TAG_I4, &opc->m_mapItems);
    ASSERT_TRUE(tag->CreateOpcItem("t" + std::to_string(i), "", "", 0, 0, 0, 2000)) << i;
  }
  ASSERT_EQ(opc->m_mapItems.Size(), COPCItemMap::kMaxItems);

  CTAG* extra = CTAG::Create(dev, dev, TAG_I4, &opc->m_mapItems);
  // A refused item keeps handle 0 and gets no node on the server.
  EXPECT_FALSE(extra->CreateOpcItem("extra", "", "", 0, 0, 0, 2000));
  EXPECT_EQ(extra->GetItemHandle(), 0u);
  EXPECT_EQ(Status(client.Read("ns=1;s=cap.extra")), "BadNodeIdUnknown");

  {
    // Log lines are captured only inside this scope; copying a tag is refused by the same cap,
    // returns nullptr and writes a line naming the device.
    LogCapture log;
    EXPECT_EQ(dev->GetTag(0)->CopyTo(dev, "copy"), nullptr);
    EXPECT_EQ(Status(client.Read("ns=1;s=cap.copy")), "BadNodeIdUnknown");
    bool logged = false;
    for (const auto& line : log.Lines()) logged |= line.text == "Total tags surpassed.(cap:192.168.1.5)";
    EXPECT_TRUE(logged);
  }
  EXPECT_EQ(Status(client.Read("ns=1;s=cap.t4999")), "Good");

  // The cap counts the items there are, not the items ever made.
  dev->DeleteTagAt(0);
  // With one item gone the map holds one below kMaxItems, so the same refused tag can now get its
  // item.
  EXPECT_EQ(Status(client.Read("ns=1;s=cap.t0")), "BadNodeIdUnknown");
  EXPECT_TRUE(extra->CreateOpcItem("extra", "", "", 0, 0, 0, 2000));
  EXPECT_EQ(Status(client.Read("ns=1;s=cap.extra")), "Good");

  // gTestMode 1 lets the map grow past the cap to kMaxItems + 1; TearDown sets it back to 0.
  gTestMode = 1;
  CTAG* beyond = CTAG::Create(dev, dev, TAG_I4, &opc->m_mapItems);
  EXPECT_TRUE(beyond->CreateOpcItem("beyond", "", "", 0, 0, 0, 2000));
  EXPECT_EQ(opc->m_mapItems.Size(), COPCItemMap::kMaxItems + 1);
  EXPECT_EQ(Status(client.Read("ns=1;s=cap.beyond")), "Good");
}

// At start-up the whole configuration is built before the layer serves.
TEST_F(UaTreeTest, TagsMadeBeforeTheLayerServesAreServedWithTheirPropertiesAndValues) {
  // The client and the layer are stopped first, so the group, the tag and the value exist before
  // anything is served.
  DisconnectAndStopServing();
  CTestDevice* dev = AddDevice("early");
  CGROUP* group = dev->AddGroup("AO", "AO-4");
  CTAG* tag = AddTag(group, "ch0", TAG_R4, 1, 2000, "valve", "mA");
  tag->SetTimeZone(3);
  OwnedVariant value = OwnedVariant::R4(12.5f);
  tag->SetValue(value.v);
  // The value has to reach the tree before ServeAndConnect, which must then publish the items that
  // already exist.
  DrainPublication();

  ASSERT_NO_FATAL_FAILURE(ServeAndConnect());
  EXPECT_EQ(client.BrowseNames("ns=1;s=early.AO"), (std::vector<std::string>{"ch0"}));
  QJsonObject read = client.Read(Node(tag));
  EXPECT_EQ(read.value("value").toDouble(), 12.5);
  EXPECT_EQ(read.value("dataType").toString(), "Float");
  EXPECT_EQ(Status(read), "Good");
  QJsonObject props = client.Properties(Node(tag));
  EXPECT_EQ(props.value("Item Description").toObject().value("value").toString(), "valve");
  EXPECT_EQ(props.value("EU Units").toObject().value("value").toString(), "mA");
  EXPECT_EQ(props.value("Item Timezone").toObject().value("value").toInt(), 3);
  // The tag was made with access right 1, so the item is writable from the start.
  EXPECT_EQ(client.Write(Node(tag), "Float", 50), "Good");
}
