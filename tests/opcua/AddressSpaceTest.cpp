// The items as nodes: folders from the dotted ids, properties, attributes,
// references, and what observers of an item hear.

#include <gtest/gtest.h>

#include <algorithm>

#include "TestValues.h"
#include "opcua/AddressSpace.h"
#include "opcua/ItemListener.h"
#include "opcua/StatusCodes.h"

namespace opcua {
namespace {

// Builds a VARIANT that holds the string t; the tests VariantClear each such VARIANT once the
// space has been given it.
VARIANT Text(const char* t) {
  VARIANT x;
  VariantInit(&x);
  VariantSetString(&x, t);
  return x;
}

// Items, their folders ("dev1.AI") and their properties ("dev1.AI.ch0:EU Units") are all named by
// string ids in namespace 1.
NodeId Item(const std::string& id) { return NodeId::String(1, id); }

// Keeps every DataValue an observer is given, in arrival order, so a test can count notifications
// and inspect the latest one.
class Recorder : public ValueObserver {
 public:
  void OnValue(const DataValue& value) override { values.push_back(value); }
  std::vector<DataValue> values;
};

class AddressSpaceTest : public ::testing::Test {
 protected:
  // Browse names of the hierarchical children of a node, in order.
  std::vector<std::string> Children(const NodeId& id) {
    // Takes every reference of the resolved node, then keeps only forward ones of a hierarchical
    // type, so the inverse link to the parent and HasTypeDefinition drop out; names come in the
    // order ReferencesOf reports them.
    std::vector<Reference> refs;
    space.ReferencesOf(space.Resolve(id), refs);
    std::vector<std::string> names;
    for (const Reference& r : refs) {
      if (r.forward && IsSubtypeOf(r.type, id::HierarchicalReferences)) {
        names.push_back(space.BrowseNameOf(r.target).name);
      }
    }
    return names;
  }
  // An unknown id still yields a DataValue, with status BadNodeIdUnknown, as the attribute test
  // checks.
  DataValue Attribute(const NodeId& id, uint32_t attribute) {
    return space.ReadAttribute(space.Resolve(id), attribute);
  }

  // Each test gets a fresh space, which already holds the standard nodes, such as Server under
  // Objects.
  AddressSpace space;
};

TEST_F(AddressSpaceTest, DottedIdsMakeFoldersBelowObjects) {
  // Every segment before the last becomes a folder, and shared prefixes are made once: these four
  // ids give the folders dev1, dev1.AI, dev1.DI and dev2.
  for (const char* id : {"dev1.AI.ch0", "dev1.AI.ch1", "dev1.DI.ch0", "dev2.x"}) {
    // Handle 0 means refused; the arguments after the value are the quality word and whether the
    // item is writable.
    ASSERT_NE(space.CreateItem(id, test::MakeI4(1), 0xC0, false), 0u) << id;
  }
  // Objects lists the standard Server node first, then the new top folders in the order they were
  // made.
  auto top = Children(NodeId(0, id::ObjectsFolder));
  EXPECT_EQ(top, (std::vector<std::string>{"Server", "dev1", "dev2"}));
  EXPECT_EQ(Children(Item("dev1")), (std::vector<std::string>{"AI", "DI"}));
  EXPECT_EQ(Children(Item("dev1.AI")), (std::vector<std::string>{"ch0", "ch1"}));
  // Resolve tells a node that only carries a path (Folder) from one backed by an item.
  EXPECT_EQ(space.Resolve(Item("dev1.AI")).kind, NodeRef::Kind::Folder);
  EXPECT_EQ(space.Resolve(Item("dev1.AI.ch0")).kind, NodeRef::Kind::Item);
  // The browse name is only the last dotted segment, in namespace 1.
  EXPECT_EQ(space.BrowseNameOf(space.Resolve(Item("dev1.AI.ch0"))), (QualifiedName{1, "ch0"}));
  EXPECT_EQ(space.TypeDefinitionOf(space.Resolve(Item("dev1.AI"))), NodeId(0, id::FolderType));

  // Every node can be found again from its parent through an inverse reference.
  std::vector<Reference> refs;
  space.ReferencesOf(space.Resolve(Item("dev1")), refs);
  // The first reference that is not forward is taken as the way back up to the parent.
  auto up = std::find_if(refs.begin(), refs.end(), [](const Reference& r) { return !r.forward; });
  ASSERT_NE(up, refs.end());
  EXPECT_EQ(space.IdOf(up->target), NodeId(0, id::ObjectsFolder));
}

TEST_F(AddressSpaceTest, RemovingTheLastItemRemovesItsFolders) {
  ItemHandle a = space.CreateItem("dev1.AI.ch0", test::MakeI4(1), 0xC0, false);
  ItemHandle b = space.CreateItem("dev1.DI.ch0", test::MakeI4(1), 0xC0, false);
  space.CreateItem("dev2.x", test::MakeI4(1), 0xC0, false);
  // Removing ch0 leaves dev1.AI empty, so that folder goes; dev1 still holds DI and stays.
  EXPECT_TRUE(space.RemoveItem(a));
  EXPECT_FALSE(space.Resolve(Item("dev1.AI")));
  EXPECT_TRUE(space.Resolve(Item("dev1")));
  EXPECT_TRUE(space.RemoveItem(b));
  EXPECT_FALSE(space.Resolve(Item("dev1")));
  // dev2 stays because its item remains, and the surviving children keep their order.
  EXPECT_EQ(Children(NodeId(0, id::ObjectsFolder)), (std::vector<std::string>{"Server", "dev2"}));
  EXPECT_FALSE(space.RemoveItem(b)) << "a removed handle names nothing";
}

TEST_F(AddressSpaceTest, HandlesAreNeverZeroNorReused) {
  // Each new handle must be strictly greater than the one before, although the same id is made
  // again after every removal, so a handle is never zero and never comes back.
  ItemHandle last = 0;
  for (int round = 0; round < 50; ++round) {
    ItemHandle h = space.CreateItem("dev.item", test::MakeI4(round), 0xC0, false);
    ASSERT_GT(h, last);
    last = h;
    ASSERT_TRUE(space.RemoveItem(h));
    // An update through the removed handle must fail rather than reach a later item with the same
    // id.
    EXPECT_FALSE(space.UpdateItem(h, test::MakeI4(1), 0xC0, nullptr));
  }
}

TEST_F(AddressSpaceTest, EmptyAndDuplicateIdsAreRefused) {
  // An empty id and a second item with an existing id both get handle 0, whatever the value; only
  // the first dev.a is counted.
  EXPECT_EQ(space.CreateItem("", test::MakeI4(1), 0xC0, false), 0u);
  EXPECT_NE(space.CreateItem("dev.a", test::MakeI4(1), 0xC0, false), 0u);
  EXPECT_EQ(space.CreateItem("dev.a", test::MakeI4(2), 0xC0, false), 0u);
  EXPECT_EQ(space.ItemCount(), 1u);
}

TEST_F(AddressSpaceTest, AnItemMayHoldOtherItemsAndBecomesAFolderWhenRemoved) {
  ItemHandle parent = space.CreateItem("dev1.AI", test::MakeI4(1), 0xC0, false);
  ItemHandle child = space.CreateItem("dev1.AI.ch0", test::MakeI4(2), 0xC0, false);
  // dev1.AI is made as an item before its child, so ch0 hangs under an item node rather than a
  // folder.
  EXPECT_EQ(space.Resolve(Item("dev1.AI")).kind, NodeRef::Kind::Item);
  EXPECT_EQ(Children(Item("dev1.AI")), (std::vector<std::string>{"ch0"}));
  // Once the item goes, ch0 still needs the path, so the node lives on as a Folder; it goes with
  // the last item beneath it.
  space.RemoveItem(parent);
  EXPECT_EQ(space.Resolve(Item("dev1.AI")).kind, NodeRef::Kind::Folder);
  space.RemoveItem(child);
  EXPECT_FALSE(space.Resolve(Item("dev1.AI")));
}

TEST_F(AddressSpaceTest, PropertiesAreVariablesOfTheItem) {
  ItemHandle h = space.CreateItem("dev1.AI.ch0", test::MakeI4(1), 0xC0, false);
  VARIANT description = Text("Tank level");
  VARIANT units = Text("mA");
  // Properties are keyed by number: setting 100 again replaces its value, so three children
  // remain, in the order each number was first set.
  EXPECT_TRUE(space.SetProperty(h, 101, "Item Description", description));
  EXPECT_TRUE(space.SetProperty(h, 100, "EU Units", units));
  EXPECT_TRUE(space.SetProperty(h, 108, "Item Timezone", test::MakeI4(8)));
  EXPECT_TRUE(space.SetProperty(h, 100, "EU Units", description));  // set again: replaced, not added
  // The values are read back after these VARIANTs are cleared, so SetProperty has to keep values
  // of its own.
  VariantClear(&description);
  VariantClear(&units);

  // Property children are named by the description passed to SetProperty, not by their number.
  EXPECT_EQ(Children(Item("dev1.AI.ch0")), (std::vector<std::string>{"Item Description", "EU Units", "Item Timezone"}));
  // A property's id is the item id, a colon and the property's name.
  NodeRef zone = space.Resolve(Item("dev1.AI.ch0:Item Timezone"));
  ASSERT_EQ(zone.kind, NodeRef::Kind::Property);
  EXPECT_EQ(space.IdOf(zone), Item("dev1.AI.ch0:Item Timezone"));
  EXPECT_EQ(space.TypeDefinitionOf(zone), NodeId(0, id::PropertyType));
  DataValue value = space.ReadAttribute(zone, attr::Value);
  EXPECT_EQ(value.value, Variant::Int32(8));
  // DataType follows the VARIANT type stored: an I4 shows as Int32.
  EXPECT_EQ(space.ReadAttribute(zone, attr::DataType).value, Variant::Node(NodeId(0, id::Int32)));
  // EU Units now holds the description's text, which shows that the second set replaced the first
  // value.
  EXPECT_EQ(Attribute(Item("dev1.AI.ch0:EU Units"), attr::Value).value, Variant::String("Tank level"));
  // Property 101's text also serves as the item node's Description attribute, with an empty
  // locale.
  EXPECT_EQ(Attribute(Item("dev1.AI.ch0"), attr::Description).value, Variant::Text(LocalizedText{"", "Tank level"}));
  EXPECT_FALSE(space.Resolve(Item("dev1.AI.ch0:Nothing")));
  // h + 100 names no item, so SetProperty refuses it.
  EXPECT_FALSE(space.SetProperty(h + 100, 101, "x", test::MakeI4(1)));
}

TEST_F(AddressSpaceTest, ItemAttributesFollowTheItem) {
  ItemHandle ro = space.CreateItem("dev.ro", test::MakeI4(5), 0xC0, false);
  // Quality 0x08 with writable true: the access level comes from the flag and does not depend on
  // quality.
  space.CreateItem("dev.rw", test::MakeI4(5), 0x08, true);
  EXPECT_EQ(Attribute(Item("dev.ro"), attr::NodeClass).value, Variant::Int32(2));
  EXPECT_EQ(Attribute(Item("dev.ro"), attr::AccessLevel).value, Variant::Byte(kAccessRead));
  EXPECT_EQ(Attribute(Item("dev.rw"), attr::AccessLevel).value, Variant::Byte(kAccessRead | kAccessWrite));
  // A Bad quality word (0x08) reads back as status BadNotConnected on Value.
  EXPECT_EQ(Attribute(Item("dev.rw"), attr::Value).status, status::BadNotConnected);
  // ValueRank -1 marks a scalar value.
  EXPECT_EQ(Attribute(Item("dev.ro"), attr::ValueRank).value, Variant::Int32(-1));
  EXPECT_EQ(Attribute(Item("dev.ro"), attr::DataType).value, Variant::Node(NodeId(0, id::Int32)));
  VARIANT real;
  VariantInit(&real);
  real.vt = VT_R8;
  real.dblVal = 1.5;
  // DataType follows the latest value: updating with a VT_R8 turns Int32 into Double.
  space.UpdateItem(ro, real, 0xC0, nullptr);
  EXPECT_EQ(Attribute(Item("dev.ro"), attr::DataType).value, Variant::Node(NodeId(0, id::Double)));
  EXPECT_EQ(Attribute(Item("dev.ro"), attr::Value).value, Variant::Double(1.5));
  // An attribute the node class does not have returns BadAttributeIdInvalid; a folder has no Value
  // but answers EventNotifier with 0.
  EXPECT_EQ(Attribute(Item("dev.ro"), attr::IsAbstract).status, status::BadAttributeIdInvalid);
  EXPECT_EQ(Attribute(Item("dev"), attr::Value).status, status::BadAttributeIdInvalid);
  EXPECT_EQ(Attribute(Item("dev"), attr::EventNotifier).value, Variant::Byte(0));
  EXPECT_EQ(Attribute(Item("nothing"), attr::Value).status, status::BadNodeIdUnknown);
}

TEST_F(AddressSpaceTest, ObserversHearChangesAndFollowTheIdAcrossRecreation) {
  Recorder recorder;
  // Watching goes by id and can start before the item exists; creation counts as the first
  // notification.
  space.Watch("dev.x", &recorder);
  ItemHandle h = space.CreateItem("dev.x", test::MakeI4(1), 0xC0, false);
  ASSERT_EQ(recorder.values.size(), 1u);  // the new item's first value

  // Observers hear only a difference in value, quality or source time: the same value and quality
  // is silent, while a change of quality alone is heard.
  space.UpdateItem(h, test::MakeI4(1), 0xC0, nullptr);
  EXPECT_EQ(recorder.values.size(), 1u) << "same value and quality: no change";
  space.UpdateItem(h, test::MakeI4(1), 0x08, nullptr);
  ASSERT_EQ(recorder.values.size(), 2u);
  EXPECT_EQ(recorder.values[1].status, status::BadNotConnected);
  DateTime stamp = 133000000000000000;
  space.UpdateItem(h, test::MakeI4(1), 0x08, &stamp);
  ASSERT_EQ(recorder.values.size(), 3u) << "a new source time is a change";
  EXPECT_EQ(recorder.values[2].sourceTimestamp, stamp);
  // The same source time as before is no change, so the count stays at three.
  space.UpdateItem(h, test::MakeI4(1), 0x08, &stamp);
  EXPECT_EQ(recorder.values.size(), 3u);

  // Removal reaches observers as a value with status BadNodeIdUnknown.
  space.RemoveItem(h);
  ASSERT_EQ(recorder.values.size(), 4u);
  EXPECT_EQ(recorder.values[3].status, status::BadNodeIdUnknown);
  // The observer follows the id, not the handle, so the remade item reaches it with its new value
  // 9.
  space.CreateItem("dev.x", test::MakeI4(9), 0xC0, true);
  ASSERT_EQ(recorder.values.size(), 5u);
  EXPECT_EQ(recorder.values[4].value, Variant::Int32(9));
  // Unwatch comes before recorder goes out of scope.
  space.Unwatch("dev.x", &recorder);
}

// What the item listeners are told besides changes: each item as it is made
// (with its device, data type, access and confirmed clock), retyped and
// removed; one that joins late hears of the items there are, in the order
// they were made, while the others hear nothing again; one that leaves hears
// nothing more, the others go on.
TEST_F(AddressSpaceTest, EveryItemListenerIsToldOfEveryItemMadeRetypedAndRemoved) {
  // Each callback becomes one line of text, so a whole sequence of events compares in a single
  // EXPECT_EQ.
  struct Heard : ItemListener {
    void OnItemCreated(uint32_t handle, const std::string& itemId, const ItemOwner& owner, uint32_t dataType,
                       const DataValue& value) override {
      lines.push_back("made " + std::to_string(handle) + " " + itemId + " writer " + std::to_string(owner.writerId) +
                      " " + owner.deviceName + " type " + std::to_string(dataType) + " status " +
                      status::Name(value.status) + (value.hasValue ? " with value" : ""));
    }
    // The clock appears only when one was given, read at the time of the call.
    void OnItemAccess(uint32_t handle, bool writable, const std::shared_ptr<const ConfirmedClock>& confirmed) override {
      lines.push_back("access " + std::to_string(handle) + (writable ? " writable" : " read only") +
                      (confirmed ? " clock " + std::to_string(confirmed->load()) : ""));
    }
    void OnItemRetyped(uint32_t handle, uint32_t dataType) override {
      lines.push_back("retyped " + std::to_string(handle) + " " + std::to_string(dataType));
    }
    void OnItemChanged(uint32_t handle, const DataValue&) override {
      lines.push_back("changed " + std::to_string(handle));
    }
    void OnItemRemoved(uint32_t handle) override { lines.push_back("removed " + std::to_string(handle)); }
    std::vector<std::string> lines;
  };
  Heard early;
  space.AddListener(&early);
  // The shared clock starts at 42, which the access line then shows.
  auto clock = std::make_shared<std::atomic<int64_t>>(42);
  // The extra arguments are the confirmed clock, the source time (nullptr here) and the owner's
  // writer id and device name.
  ItemHandle a = space.CreateItem("dev1.AI.ch0", test::MakeI4(1), 0xC0, true, clock, nullptr, {7, "dev1"});
  VARIANT text = Text("t");
  // A text value with quality 0x08 is reported as type 12 with status BadNotConnected and without
  // "with value", since a Bad value carries none.
  ItemHandle b = space.CreateItem("dev2.x", text, 0x08, false, nullptr, nullptr, {9, "dev2"});
  VariantClear(&text);
  // Each item gives a "made" line, then an "access" line.
  const std::vector<std::string> made{
      "made " + std::to_string(a) + " dev1.AI.ch0 writer 7 dev1 type 6 status Good with value",
      "access " + std::to_string(a) + " writable clock 42",
      "made " + std::to_string(b) + " dev2.x writer 9 dev2 type 12 status BadNotConnected",
      "access " + std::to_string(b) + " read only"};
  EXPECT_EQ(early.lines, made);
  Heard late;
  space.AddListener(&late);
  // Adding a listener replays the existing items to that listener alone; adding the same one again
  // neither replays them nor doubles later events, as the shared "after" list shows.
  space.AddListener(&late);  // once is enough
  EXPECT_EQ(late.lines, made);
  EXPECT_EQ(early.lines, made);
  early.lines.clear();
  late.lines.clear();
  // c has no owner, so writer 0 and an empty device name, hence the double space before "type".
  ItemHandle c = space.CreateItem("free", test::MakeR8(2), 0xC0, false);
  // VT_R4 is reported as type 10; the second identical call succeeds but tells nobody.
  EXPECT_TRUE(space.SetItemDataType(a, VT_R4));
  EXPECT_TRUE(space.SetItemDataType(a, VT_R4));  // no change, nothing told
  // An I4 value on an item retyped to VT_R4 is heard only as "changed", not as a new type.
  EXPECT_TRUE(space.UpdateItem(a, test::MakeI4(5), 0xC0, nullptr));
  EXPECT_TRUE(space.RemoveItem(b));
  // A second removal fails and tells nobody.
  EXPECT_FALSE(space.RemoveItem(b));
  const std::vector<std::string> after{"made " + std::to_string(c) + " free writer 0  type 11 status Good with value",
                                       "access " + std::to_string(c) + " read only",
                                       "retyped " + std::to_string(a) + " 10", "changed " + std::to_string(a),
                                       "removed " + std::to_string(b)};
  EXPECT_EQ(late.lines, after);
  EXPECT_EQ(early.lines, after);
  // After RemoveListener, late hears nothing more; early alone gets the removal of a.
  space.RemoveListener(&late);
  space.RemoveItem(a);
  EXPECT_EQ(late.lines.size(), after.size());
  ASSERT_EQ(early.lines.size(), after.size() + 1);
  EXPECT_EQ(early.lines.back(), "removed " + std::to_string(a));
  space.RemoveListener(&early);
}

// An item is made with the source time it is given: a time, none (zero: a
// value no source stamped), or, given nothing, the time it was made. A Read
// and an observer watching its id get the same.
TEST_F(AddressSpaceTest, AnItemIsMadeWithTheSourceTimeItIsGiven) {
  const DateTime stamped = 133000000000000000;
  // Zero is passed through as given, not replaced by the server time.
  const DateTime none = 0;
  const struct {
    const char* what;
    const DateTime* given;
  } cases[] = {{"a time", &stamped}, {"none", &none}, {"nothing", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A separate id for each case makes sure each case starts with a new item and its own first
    // notification.
    const std::string id = std::string("dev.made-") + c.what;
    Recorder recorder;
    space.Watch(id, &recorder);
    const ItemHandle h = space.CreateItem(id, test::MakeI4(1), 0xC0, false, nullptr, c.given);
    ASSERT_NE(h, 0u);
    // Given nullptr, the source time must equal the item's serverTime at creation, which is
    // checked to be nonzero.
    const DateTime expected = c.given != nullptr ? *c.given : space.FindItem(h)->serverTime;
    if (c.given == nullptr) EXPECT_NE(expected, 0);
    // A Read and the observer both get the same source timestamp.
    EXPECT_EQ(Attribute(Item(id), attr::Value).sourceTimestamp, expected);
    ASSERT_EQ(recorder.values.size(), 1u);
    EXPECT_EQ(recorder.values[0].sourceTimestamp, expected);
    space.Unwatch(id, &recorder);
  }
}

// Clients get no value beside a Bad status, in a Read as from an observer;
// Uncertain and Good keep theirs.
TEST_F(AddressSpaceTest, ABadQualityCarriesNoValue) {
  struct Case {
    uint16_t quality;
    StatusCode status;
    bool hasValue;
  } cases[] = {
      {0xC0, status::Good, true},
      {0x40, status::Uncertain, true},
      {0x08, status::BadNotConnected, false},
      {0x20, status::BadWaitingForInitialData, false},
      {0x00, status::Bad, false},
      {0x1C, status::Bad, false},  // some other bad word
  };
  Recorder recorder;
  space.Watch("dev.q", &recorder);
  // The item starts Uncertain (0x40).
  ItemHandle h = space.CreateItem("dev.q", test::MakeR8(0.5), 0x40, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quality);
    // The value depends on the quality, so each update differs from the last and is heard: for
    // 0x40 it is 64.25.
    ASSERT_TRUE(space.UpdateItem(h, test::MakeR8(c.quality + 0.25), c.quality, nullptr));
    DataValue read = Attribute(Item("dev.q"), attr::Value);
    EXPECT_EQ(read.status, c.status);
    EXPECT_EQ(read.hasValue, c.hasValue);
    // A Bad status leaves the value an empty Variant, while Good and Uncertain keep the number.
    EXPECT_EQ(read.value, c.hasValue ? Variant::Double(c.quality + 0.25) : Variant());
    // The source timestamp is set even when the status is Bad.
    EXPECT_NE(read.sourceTimestamp, 0);
    ASSERT_FALSE(recorder.values.empty());
    // The observer's latest value must equal the Read in every field.
    EXPECT_EQ(recorder.values.back(), read);
  }
  space.Unwatch("dev.q", &recorder);
}

// A Read of a Good item answers as its ServerTimestamp the later of its
// last change and its source's last confirmation; the source time stays the
// change's. Other qualities and an item without a clock keep the time of the
// change, and observers hear nothing of a confirmation.
TEST_F(AddressSpaceTest, AReadOfAGoodValueCarriesItsSourcesLastConfirmation) {
  // Ten million ticks to a second, so 90 * kSecond is 90 seconds.
  constexpr DateTime kSecond = 10000000;
  struct Case {
    const char* what;
    uint16_t quality;
    // Where the confirmation lands, measured from the server time of the change.
    DateTime confirmedAfterChange;
    bool moved;
  } cases[] = {
      {"Good, confirmed since the change", 0xC0, 90 * kSecond, true},
      {"Good, confirmed before the change", 0xC0, -kSecond, false},
      {"Uncertain", 0x40, 90 * kSecond, false},
      {"Bad", 0x08, 90 * kSecond, false},
  };
  // The clock starts at 0, earlier than any change.
  auto clock = std::make_shared<std::atomic<int64_t>>(0);
  Recorder recorder;
  space.Watch("dev.c", &recorder);
  const ItemHandle h = space.CreateItem("dev.c", test::MakeR8(0.5), 0xC0, false, clock);
  const ItemHandle unclocked = space.CreateItem("dev.u", test::MakeR8(0.5), 0xC0, false);
  // next grows on each round, so every update is a change.
  double next = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(space.UpdateItem(h, test::MakeR8(next), c.quality, nullptr));
    // The item without a clock gets the same updates, so its server timestamp can be checked
    // unmoved.
    ASSERT_TRUE(space.UpdateItem(unclocked, test::MakeR8(next++), 0xC0, nullptr));
    const opcua::Item& item = *space.FindItem(h);
    const size_t heard = recorder.values.size();
    // For the first case the clock is set 90 s after the change, for the second 1 s before it.
    clock->store(item.serverTime + c.confirmedAfterChange);
    const DataValue read = Attribute(Item("dev.c"), attr::Value);
    // Only a Good value confirmed after its change reports the confirmation as ServerTimestamp;
    // otherwise the change's time stays.
    EXPECT_EQ(read.serverTimestamp, c.moved ? item.serverTime + c.confirmedAfterChange : item.serverTime);
    EXPECT_EQ(read.sourceTimestamp, item.sourceTime);
    EXPECT_EQ(Attribute(Item("dev.u"), attr::Value).serverTimestamp, space.FindItem(unclocked)->serverTime);
    // Setting the clock tells the observer nothing.
    EXPECT_EQ(recorder.values.size(), heard);
  }
  space.Unwatch("dev.c", &recorder);
}

TEST_F(AddressSpaceTest, ReadAppliesIndexRangeAndEncoding) {
  space.Identity().applicationUri = "urn:test";
  // The fields are node, attribute, index range and data encoding; range "1" picks the element
  // that holds the applicationUri set above.
  ReadValueId rv{NodeId(0, id::NamespaceArray), attr::Value, "1", {}};
  EXPECT_EQ(space.Read(rv).value, Variant::StringArray({"urn:test"}));
  // The range 0:5 runs past the end and is cut down to the two elements there are.
  rv.indexRange = "0:5";
  EXPECT_EQ(space.Read(rv).value.array.size(), 2u);
  // A single index past the end gives BadIndexRangeNoData, while a start after the end (2:1) is
  // invalid.
  rv.indexRange = "5";
  EXPECT_EQ(space.Read(rv).status, status::BadIndexRangeNoData);
  rv.indexRange = "2:1";
  EXPECT_EQ(space.Read(rv).status, status::BadIndexRangeInvalid);
  rv.indexRange = "";
  // A request for the Default XML encoding is refused.
  rv.dataEncoding = QualifiedName{0, "Default XML"};
  EXPECT_EQ(space.Read(rv).status, status::BadDataEncodingUnsupported);
}

TEST_F(AddressSpaceTest, StandardNodesDescribeTheServer) {
  space.Identity().softwareVersion = "1.15.0";
  EXPECT_EQ(Children(NodeId(0, id::RootFolder)), (std::vector<std::string>{"Objects", "Types", "Views"}));
  auto server = Children(NodeId(0, id::Server));
  // Only presence is checked here, not order.
  for (const char* name : {"ServerArray", "NamespaceArray", "ServerStatus", "ServerCapabilities"}) {
    EXPECT_NE(std::find(server.begin(), server.end(), name), server.end()) << name;
  }
  DataValue status = Attribute(NodeId(0, id::ServerStatus), attr::Value);
  ServerStatusDataType decoded;
  // ServerStatus is an ExtensionObject whose buildInfo carries the software version set through
  // Identity.
  ASSERT_TRUE(DecodeExtension(std::get<ExtensionObject>(status.value.scalar), decoded));
  EXPECT_EQ(decoded.buildInfo.softwareVersion, "1.15.0");
  EXPECT_EQ(Attribute(NodeId(0, id::HasComponent), attr::InverseName).value,
            Variant::Text(LocalizedText{"", "ComponentOf"}));
  EXPECT_TRUE(IsSubtypeOf(id::HasProperty, id::HierarchicalReferences));
  EXPECT_FALSE(IsSubtypeOf(id::HasTypeDefinition, id::HierarchicalReferences));
  EXPECT_TRUE(IsSubtypeOf(id::UtcTime, id::BaseDataType));
  // Every type a node points to is itself a node.
  for (const StandardNode& n : StandardNodes()) {
    // Zero means no target; any nonzero typeDefinition, dataType or parent must itself be a
    // standard node.
    for (uint32_t target : {n.typeDefinition, n.dataType, n.parent}) {
      EXPECT_TRUE(target == 0 || FindStandardNode(target)) << n.browseName << " points to " << target;
    }
  }
}

}  // namespace
}  // namespace opcua
