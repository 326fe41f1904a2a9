// The channel form: Add Tag and its follow-up requests, the slot-tree
// parsers, the catalogue, Update Tag, Update Tag Channel Type and the
// waiting Write and Get Tag Value requests.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "nametag/AddTagMsg.h"
#include "nametag/ChannelInfoMgr.h"
#include "nametag/ChannelTypes.h"
#include "nametag/GetTagValueMsg.h"
#include "NameTagFakes.h"
#include "nametag/RtuDispatch.h"
#include "nametag/SetNameTagValueMsg.h"
#include "nametag/SetTagValueMsg.h"
#include "TempHome.h"
#include "base/Globals.h"

using namespace nametag_test;

namespace {

// There are three subtype ranges. Subtype 20, which the analog channels use, falls in Group2 and
// gets its unit mA from [Channel20]. Subtype 10 falls in Group1 and is writable by AccessRight=1.
// Subtype 300 alone makes up Group3 with TypeID 13 and AccessRight=0, which is the range of the
// Comm-Slot channels.
constexpr const char* kCatalogue =
    "[General]\nGroupCount=3\n"
    "[Group1]\nSubtypeBeginID=10\nSubtypeEndID=19\nTypeID=1\nTagDesc=Digital input\nAccessRight=1\nQuality=1\n"
    "[Group2]\nSubtypeBeginID=20\nSubtypeEndID=29\nTypeID=2\nTagDesc=Analog in\nAccessRight=1\nQuality=1\n"
    "[Group3]\nSubtypeBeginID=300\nSubtypeEndID=300\nTypeID=13\nTagDesc=Slot link\nAccessRight=0\nQuality=1\n"
    "[Channel20]\nUnit=mA\n";

// A home folder with a catalogue, read afresh.
class CatalogueHome {
 public:
  // With text set to nullptr, no DeviceInfo folder or Channel.ini is written. Releasing the
  // singleton makes the next GetInstance read this home afresh.
  explicit CatalogueHome(const char* text = kCatalogue) {
    gExeFolder = home.Path();
    if (text) {
      std::filesystem::create_directories(home.File("DeviceInfo"));
      std::ofstream(home.File("DeviceInfo/Channel.ini")) << text;
    }
    CChannelInfoMgrImp::ReleaseInstance();
  }
  ~CatalogueHome() {
    CChannelInfoMgrImp::ReleaseInstance();
    gExeFolder.clear();
  }
  // This member is built before the constructor body runs, so home.Path() is already valid there.
  corvel_test::TempHome home;
};

// A device that is always bound, a fake connection that records every frame sent, and an empty
// device list.
struct Bench {
  std::shared_ptr<FakeConnection> conn = std::make_shared<FakeConnection>();
  FakeDevList list;
  FakeDevice device;
  // A frame the server read at readAt.
  HRESULT Run(const Bytes& f, LearnedAt readAt = LearnedNow()) {
    return ExecuteRtuCommand(&list, &device, conn, f.data(), static_cast<int>(f.size()), readAt);
  }
  // Returns an empty Bytes when nothing has been sent yet.
  Bytes Last() {
    auto s = conn->Sent();
    return s.empty() ? Bytes() : s.back();
  }
  // The device's acknowledgement of request frame req.
  HRESULT Ack(const Bytes& req, const Bytes& data) {
    Bytes p;
    PutU16(p, FrameCode(req));
    p.insert(p.end(), data.begin(), data.end());
    return Run(Frame(FC_ACK, p, FrameSeq(req)));
  }
};

// Slot 0x6000 at index 0 holds two Comm-Slot channels with uids 100 and 101, and ten digital
// channels. The mask 0x0209 gives only DI-00, DI-03 and DI-09, and the values 0x0201 turn on DI-00
// and DI-09. Slot 0x55 at index 2 holds one analog channel of subtype 20. commSlotValue 0x01
// leaves Comm-Slot-02 off; 0x03 turns both links on.
Bytes AddTree(uint8_t commSlotValue) {
  return Tree({Slot(0x6000, 0,
                    {Digital(CHTYPE_COMM_SLOT, 2, {0x03}, {commSlotValue}, {{100, 300}, {101, 300}}),
                     Digital(0, 10, {0x09, 0x02}, {0x01, 0x02}, {{1, 10}, {2, 10}, {3, 10}})}),
               Slot(0x55, 2, {AnalogAdd(4, 2.5f, 7, 20, 0)})});
}

}  // namespace

// Every word and every change of quality a layout brings carries the time
// of its frame (the device's, in UTC by its zone): the tags it builds and
// the tags it finds again by their channel, the links of its slots, an
// update of the values and of the channel types.
TEST(NameTagAddTag, TheWordsAndStatesOfAFrameCarryItsTime) {
  CatalogueHome cat;
  Bench b;
  // The device bias of -120 is the same zone that frameTime passes to WireTimeToUtc, so the
  // expected times convert the same way as the device's.
  b.device.bias = -120;
  b.device.sections[0x55] = "AIO8";
  const auto frameTime = [&](int second) {
    return RTU_PROTOCOL::WireTimeToUtc(SYSTEMTIME{2024, 5, 0, 17, 13, 45, static_cast<uint16_t>(second), 0}, -120);
  };
  // Joins the two FILETIME halves into one 64-bit count, so that the times compare as whole
  // numbers.
  const auto ticks = [](const FILETIME& t) { return (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; };
  const auto layout = [](int second, uint8_t link) {
    return TreeAt(second, {Slot(0x6000, 0, {Digital(CHTYPE_COMM_SLOT, 2, {0x03}, {link}, {{100, 300}, {101, 300}}),
                                            Digital(0, 10, {0x09, 0x02}, {0x01, 0x02}, {{1, 10}, {2, 10}, {3, 10}})}),
                           Slot(0x55, 2, {AnalogAdd(4, 2.5f, 7, 20, 0)})});
  };
  // The exchange: the layout, then the slot's and the tags' names.
  ASSERT_EQ(b.Run(Frame(FC_ADD_TAG, layout(31, 0x01))), S_OK);
  // One slot, index 2, named Flowmeter.
  Bytes slotAck{1, 2};
  PutText(slotAck, "Flowmeter");
  b.Ack(b.Last(), slotAck);
  // Two slots answered. Slot 0 has one entry (uid 1, Pump), and slot 2 has one entry (uid 7,
  // Flow).
  Bytes nameAck{2, 0, 1, 0};
  Bytes e1 = TagNameEntry(1, "Pump");
  nameAck.insert(nameAck.end(), e1.begin(), e1.end());
  nameAck.insert(nameAck.end(), {2, 1, 0});
  Bytes e7 = TagNameEntry(7, "Flow");
  nameAck.insert(nameAck.end(), e7.begin(), e7.end());
  b.Ack(b.Last(), nameAck);
  ASSERT_NE(b.device.Group(2), nullptr);

  const auto expectAt = [&](int second, const std::vector<FakeTag*>& words, const std::vector<FakeNode*>& groups) {
    for (FakeTag* tag : words) {
      SCOPED_TRACE(tag->spec.name);
      EXPECT_EQ(ticks(tag->lastTime), ticks(frameTime(second)));
      EXPECT_EQ(ticks(tag->statusTime), ticks(frameTime(second)));
    }
    for (FakeNode* group : groups) EXPECT_EQ(ticks(group->statusTime), ticks(frameTime(second)));
  };
  FakeNode& root = b.device.root;
  FakeTag* di0 = root.Tag("DI-00");
  FakeTag* ai = b.device.Group(2)->tags[0].get();
  ASSERT_TRUE(di0 && ai);
  {
    SCOPED_TRACE("built");
    expectAt(31, {di0, root.Tag("DI-09"), root.Tag("Comm-Slot-02"), ai}, {b.device.Group(2)});
  }
  {
    // A layout of the same shape finds the tags again instead of building them. DI-00 keeps its
    // value yet still takes the time of second 33, and Comm-Slot-02 turning on moves slot 2's
    // status time with it.
    SCOPED_TRACE("found again");
    b.conn->Clear();
    ASSERT_EQ(b.Run(Frame(FC_ADD_TAG, layout(33, 0x03))), S_OK);
    expectAt(33, {di0, root.Tag("Comm-Slot-02"), ai}, {b.device.Group(2)});
  }
  {
    SCOPED_TRACE("updated");
    Bytes update = TreeAt(35, {Slot(0x6000, 0, {Digital(CHTYPE_COMM_SLOT, 2, {0x03}, {0x01}, {})}),
                               Slot(0x55, 2, {AnalogUpdate(4, 3.5f, 7)})});
    ASSERT_EQ(b.Run(Frame(FC_UPDATE_TAG, update)), S_OK);
    EXPECT_EQ(ticks(ai->lastTime), ticks(frameTime(35)));
    EXPECT_EQ(ticks(b.device.Group(2)->statusTime), ticks(frameTime(35)));
  }
  {
    SCOPED_TRACE("channel type");
    // Device time, one slot with id 0x55 at index 2, and one entry that reports channel 7 as type
    // 21.
    Bytes types;
    PutDeviceTime(types, 2024, 5, 17, 13, 45, 37);
    types.push_back(1);
    PutU16(types, 0x55);
    types.push_back(2);
    PutU16(types, 1);
    PutU16(types, 7);
    PutU16(types, 21);
    ASSERT_EQ(b.Run(Frame(FC_UPDATE_TAG_CHANNEL_TYPE, types)), S_OK);
    EXPECT_EQ(ai->reportedType, 21);
    EXPECT_EQ(ticks(ai->statusTime), ticks(frameTime(37)));
  }
}

TEST(NameTagAddTag, WholeExchangeBuildsTheTree) {
  CatalogueHome cat;
  Bench b;
  b.device.sections[0x55] = "AIO8";
  ASSERT_EQ(b.Run(Frame(FC_ADD_TAG, AddTree(0x01))), S_OK);
  auto sent = b.conn->Sent();
  ASSERT_EQ(sent.size(), 2u);
  // The first frame answers the Add Tag frame itself; only the second is a request.
  EXPECT_EQ(FramePayload(sent[0]), (Bytes{0xF9, 0x2A, 0}));
  EXPECT_EQ(FrameCode(sent[1]), FC_GET_SLOT_NAME);
  // Only slot index 2 is asked for a name.
  EXPECT_EQ(FramePayload(sent[1]), (Bytes{1, 2}));
  // The Add Tag message is kept on the device state while its follow-up requests are answered. It
  // is dropped only when Start Updating is acknowledged.
  ASSERT_NE(b.device.state.GetAddTagMsg(), nullptr);

  Bytes slotAck{1, 2};
  PutText(slotAck, "Flowmeter");
  b.Ack(sent[1], slotAck);
  const Bytes nameReq = b.Last();
  ASSERT_EQ(FrameCode(nameReq), FC_GET_TAG_NAME);
  // Two slots: slot 0 with uids 1, 2 and 3, and slot 2 with uid 7. The Comm-Slot uids 100 and 101
  // are not asked for.
  EXPECT_EQ(FramePayload(nameReq), (Bytes{2, 0, 3, 0, 1, 0, 2, 0, 3, 0, 2, 1, 0, 7, 0}));

  Bytes nameAck{2, 0, 1, 0};
  // This entry also carries the on and off texts, Run and Stop.
  Bytes e1 = TagNameEntry(1, "Pump", "Run", "Stop");
  nameAck.insert(nameAck.end(), e1.begin(), e1.end());
  nameAck.insert(nameAck.end(), {2, 1, 0});
  Bytes e7 = TagNameEntry(7, "Flow");
  nameAck.insert(nameAck.end(), e7.begin(), e7.end());
  b.Ack(nameReq, nameAck);
  const Bytes start = b.Last();
  ASSERT_EQ(FrameCode(start), FC_START_UPDATING);

  FakeNode& root = b.device.root;
  // The root holds exactly the two Comm-Slot tags, the three digital tags that the mask enabled,
  // and SysConnect-00.
  for (const char* name : {"Comm-Slot-01", "Comm-Slot-02", "DI-00", "DI-03", "DI-09", "SysConnect-00"})
    EXPECT_NE(root.Tag(name), nullptr) << name;
  EXPECT_EQ(root.tags.size(), 6u);
  EXPECT_EQ(root.Tag("DI-00")->spec.description, "Pump");
  EXPECT_EQ(root.Tag("DI-00")->on, "Run");
  EXPECT_EQ(root.Tag("DI-00")->tagId, 1000);
  EXPECT_TRUE(root.Tag("DI-00")->writable);
  EXPECT_EQ(root.Tag("DI-09")->value.boolVal, 1);
  EXPECT_EQ(root.Tag("DI-03")->value.boolVal, 0);
  // Both come from catalogue Group3, subtype 300. DI-00 is writable by Group1's AccessRight=1.
  EXPECT_EQ(root.Tag("Comm-Slot-01")->spec.description, "Slot link");
  EXPECT_FALSE(root.Tag("Comm-Slot-01")->writable);
  FakeTag* link = root.Tag("SysConnect-00");
  EXPECT_EQ(link->chType, 255);
  EXPECT_EQ(link->value.boolVal, 1);
  EXPECT_EQ(link->quality, 0xC0);

  FakeNode* g2 = b.device.Group(2);
  ASSERT_NE(g2, nullptr);
  // The group name is S followed by the two-digit slot index, a hyphen and the slot name.
  EXPECT_EQ(g2->name, "S02-Flowmeter");
  EXPECT_EQ(g2->slotId, 0x55);
  ASSERT_EQ(g2->tags.size(), 1u);
  FakeTag* ai = g2->tags[0].get();
  EXPECT_EQ(ai->spec.name, "AI-00");
  EXPECT_EQ(ai->spec.description, "Flow");
  // The unit comes from [Channel20], since the channel's subtype is 20.
  EXPECT_EQ(ai->spec.unit, "mA");
  EXPECT_FLOAT_EQ(ai->value.fltVal, 2.5f);
  EXPECT_EQ(ai->tagId, 5000);
  EXPECT_EQ(g2->quality, 0x08);  // Comm-Slot-02 is 0
  EXPECT_TRUE(b.device.treeChanged);

  // Acknowledging Start Updating ends the exchange.
  b.Ack(start, {});
  EXPECT_EQ(b.device.state.GetAddTagMsg(), nullptr);

  // The same layout again: no name requests, straight to Start Updating.
  b.conn->Clear();
  // With every name already known, the server skips the name requests. Both links are on this
  // time, so slot 2's quality comes back to 0xC0, and the description from the earlier answer is
  // kept.
  ASSERT_EQ(b.Run(Frame(FC_ADD_TAG, AddTree(0x03))), S_OK);
  sent = b.conn->Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(FrameCode(sent[1]), FC_START_UPDATING);
  EXPECT_EQ(b.device.Group(2)->quality, 0xC0);
  EXPECT_EQ(b.device.root.tags.size(), 6u);
  EXPECT_EQ(b.device.Group(2)->tags[0]->spec.description, "Flow");

  // Update Tag: values with the message's time, the slot group follows its
  // Comm-Slot tag.
  const int refreshes = b.device.refreshes;
  // Comm-Slot-02 is off again in this update, which is why the group's quality drops to 0x08
  // below.
  Bytes update = Tree(
      {Slot(0x6000, 0, {Digital(CHTYPE_COMM_SLOT, 2, {0x03}, {0x01}, {})}), Slot(0x55, 2, {AnalogUpdate(4, 3.5f, 7)})});
  ASSERT_EQ(b.Run(Frame(FC_UPDATE_TAG, update)), S_OK);
  EXPECT_EQ(FramePayload(b.Last()), (Bytes{0xFD, 0x2A, 0}));
  EXPECT_FLOAT_EQ(b.device.Group(2)->tags[0]->value.fltVal, 3.5f);
  EXPECT_NE(b.device.Group(2)->tags[0]->lastTime.dwHighDateTime, 0u);
  EXPECT_EQ(b.device.Group(2)->quality, 0x08);
  EXPECT_EQ(b.device.refreshes, refreshes + 1);
  // The same words a second time change nothing, so no refresh is posted. Update Tag leaves no
  // message waiting afterwards.
  ASSERT_EQ(b.Run(Frame(FC_UPDATE_TAG, update)), S_OK);
  EXPECT_EQ(b.device.refreshes, refreshes + 1);  // no change, no refresh
  EXPECT_EQ(b.device.state.GetUpdateTagMsg(), nullptr);
}

// A tag that holds a newer word than a message's (a value a client wrote
// since the server read the message, say) keeps it, and nothing else
// changes from the message's word about it: neither the tag's quality nor,
// for a Comm-Slot tag, its slot group's; nothing is published, and Update
// Tag posts no tree refresh. The tags that take the message's word go on
// as before.
TEST(NameTagAddTag, AWordATagRefusesChangesNothingElse) {
  CatalogueHome cat;
  Bench b;
  ASSERT_EQ(b.Run(Frame(FC_ADD_TAG, AddTree(0x03))), S_OK);
  // One slot, index 2, with an empty name.
  b.Ack(b.Last(), Bytes{1, 2, 0});
  Bytes nameAck{1, 0, 3, 0};  // slot 0's channels 1 to 3; slot 2's asked for, not answered
  for (uint16_t uid : {1, 2, 3}) {
    const Bytes e = TagNameEntry(uid, "d");
    nameAck.insert(nameAck.end(), e.begin(), e.end());
  }
  b.Ack(b.Last(), nameAck);
  ASSERT_EQ(FrameCode(b.Last()), FC_START_UPDATING);
  b.Ack(b.Last(), {});
  FakeNode& root = b.device.root;
  FakeNode* slot2 = b.device.Group(2);
  ASSERT_NE(slot2, nullptr);
  ASSERT_EQ(slot2->quality, 0xC0);
  FakeTag* link2 = root.Tag("Comm-Slot-02");
  FakeTag* input = root.Tag("DI-00");
  FakeTag* taking = root.Tag("DI-03");
  FakeTag* analog = slot2->tags.at(0).get();
  ASSERT_TRUE(link2 && input && taking);

  // These three tags are given a word learned one second after readAt. Every frame below is run at
  // readAt, so they refuse its word.
  const LearnedAt readAt = LearnedNow();
  for (FakeTag* newer : {link2, input, analog}) newer->learnedAt = readAt + std::chrono::seconds(1);
  struct Message {
    const char* name;
    Bytes frame;
    bool refreshes;  // the message refreshes the tree whatever its words
  } messages[] = {
      {"Update Tag",
       Frame(FC_UPDATE_TAG, Tree({Slot(0x6000, 0,
                                       {Digital(CHTYPE_COMM_SLOT, 2, {0x03}, {0x01}, {}),
                                        Digital(0, 10, {0x09, 0x02}, {0x08, 0x00}, {})}),
                                  Slot(0x55, 2, {AnalogUpdate(4, 3.5f, 7)})})),
       false},
      {"Add Tag", Frame(FC_ADD_TAG, AddTree(0x01)), true},
  };
  for (const Message& m : messages) {
    SCOPED_TRACE(m.name);
    const int linkPublished = link2->publishCount, inputPublished = input->publishCount,
              analogPublished = analog->publishCount, takingPublished = taking->publishCount;
    const int qualitySets = slot2->qualitySets, refreshes = b.device.refreshes;
    // A quality different from what the message would set, so that any overwrite would show.
    input->quality = 0x40;  // as the newer word left it
    ASSERT_EQ(b.Run(m.frame, readAt), S_OK);

    // These are the values from before the loop. The messages would have turned Comm-Slot-02 off,
    // DI-00 off and the analog value to 3.5.
    EXPECT_EQ(link2->value.boolVal, 1);
    EXPECT_EQ(input->value.boolVal, 1);
    EXPECT_FLOAT_EQ(analog->value.fltVal, 2.5f);
    EXPECT_EQ(input->quality, 0x40);
    EXPECT_EQ(link2->publishCount, linkPublished);
    EXPECT_EQ(input->publishCount, inputPublished);
    EXPECT_EQ(analog->publishCount, analogPublished);
    EXPECT_EQ(slot2->quality, 0xC0);
    EXPECT_EQ(slot2->qualitySets, qualitySets);
    // Add Tag refreshes the tree whatever its words, so the refresh count is checked only for
    // Update Tag.
    if (!m.refreshes) EXPECT_EQ(b.device.refreshes, refreshes);
    // DI-03 is turned on by Update Tag and off by Add Tag, so it takes a new word each time.
    EXPECT_GT(taking->publishCount, takingPublished);  // DI-03 took the message's word
  }
}

// Update Tag finds each digital channel's tag under the number Add Tag gave
// it: from 1 in a catalogue group of TypeID 13 and in a Comm-Slot group,
// from 0 otherwise.
TEST(NameTagAddTag, DigitalUpdatesReachTheTagsAddTagNamed) {
  // Subtypes 40 to 49 lie in a TypeID 13 group. Subtype 300 lies in a TypeID 1 group, so the
  // Comm-Slot case has to number from 1 by its channel type alone.
  CatalogueHome cat(
      "[General]\nGroupCount=3\n"
      "[Group1]\nSubtypeBeginID=10\nSubtypeEndID=19\nTypeID=1\nQuality=1\n"
      "[Group2]\nSubtypeBeginID=40\nSubtypeEndID=49\nTypeID=13\nQuality=1\n"
      "[Group3]\nSubtypeBeginID=300\nSubtypeEndID=300\nTypeID=1\nQuality=1\n");
  struct Case {
    const char* what;
    uint8_t channelType;
    uint16_t subtype;
    std::vector<const char*> names;  // channels 0, 1, 2
  };
  const Case cases[] = {
      {"TypeID 1", 0, 10, {"DI-00", "DI-01", "DI-02"}},
      {"TypeID 13", 0, 40, {"DI-01", "DI-02", "DI-03"}},
      {"Comm-Slot of TypeID 1", CHTYPE_COMM_SLOT, 300, {"Comm-Slot-01", "Comm-Slot-02", "Comm-Slot-03"}},
  };
  for (const auto& c : cases) {
    Bench b;
    ASSERT_EQ(b.Run(Frame(FC_ADD_TAG, Tree({Slot(0x6000, 0,
                                                 {Digital(c.channelType, 3, {0x07}, {0x00},
                                                          {{1, c.subtype}, {2, c.subtype}, {3, c.subtype}})})}))),
              S_OK)
        << c.what;
    // A name request, when one is sent, is answered with a slot count of 0. That still has to lead
    // to Start Updating.
    if (FrameCode(b.Last()) == FC_GET_TAG_NAME) b.Ack(b.Last(), {0});
    ASSERT_EQ(FrameCode(b.Last()), FC_START_UPDATING) << c.what;
    for (const char* name : c.names) ASSERT_NE(b.device.root.Tag(name), nullptr) << c.what << " " << name;

    // Each channel on in turn: only its own tag follows.
    for (int on = 0; on < 3; ++on) {
      // Walks one bit across the three channels: 0x01, then 0x02, then 0x04.
      const uint8_t bit = static_cast<uint8_t>(1 << on);
      ASSERT_EQ(b.Run(Frame(FC_UPDATE_TAG, Tree({Slot(0x6000, 0, {Digital(c.channelType, 3, {0x07}, {bit}, {})})}))),
                S_OK);
      for (int ch = 0; ch < 3; ++ch)
        EXPECT_EQ(b.device.root.Tag(c.names[ch])->value.boolVal, ch == on ? 1 : 0)
            << c.what << ": channel " << on << " on, tag " << c.names[ch];
    }
  }
}

TEST(NameTagAddTag, SlotOfAnotherModuleIsRebuilt) {
  CatalogueHome cat;
  Bench b;
  // Slot 2 already has a group, but for module 0x44. The new layout puts module 0x55 there, so the
  // old group is replaced, and the group for slot 5, which is absent from the layout, is removed.
  RtuNode old = b.device.AddSlotGroup("S02-Old", "", 2, 0x44);
  bool created;
  NewTagSpec spec;
  spec.chIOIndex = 7;
  b.device.TagSetChannelType(b.device.CreateTag(old, spec, false, created), 4);
  RtuNode gone = b.device.AddSlotGroup("S05-Gone", "", 5, 0x44);
  (void)gone;
  ASSERT_EQ(b.Run(Frame(FC_ADD_TAG, Tree({Slot(0x55, 2, {AnalogAdd(4, 1.0f, 7, 20, 0)})}))), S_OK);
  Bytes slotAck{1, 2, 0};  // an empty slot name
  b.Ack(b.Last(), slotAck);
  Bytes nameAck{1, 2, 1, 0};
  Bytes e = TagNameEntry(7, "");
  nameAck.insert(nameAck.end(), e.begin(), e.end());
  b.Ack(b.Last(), nameAck);
  EXPECT_EQ(FrameCode(b.Last()), FC_START_UPDATING);
  ASSERT_EQ(b.device.groups.size(), 1u);
  EXPECT_EQ(b.device.groups[0]->name, "S02-");  // no module row: ends in a hyphen
  // An empty name entry leaves the catalogue's description for subtype 20.
  EXPECT_EQ(b.device.groups[0]->tags[0]->spec.description, "Analog in");
}

TEST(NameTagAddTag, ChannelWithoutCatalogueGroupGetsNeutralDefaults) {
  CatalogueHome cat(nullptr);  // no Channel.ini at all
  Bench b;
  // One digital channel, present and on, with uid 1 and subtype 999, which no catalogue group
  // covers.
  ASSERT_EQ(b.Run(Frame(FC_ADD_TAG, Tree({Slot(0x6000, 0, {Digital(0, 1, {1}, {1}, {{1, 999}})})}))), S_OK);
  Bytes nameAck{1, 0, 1, 0};
  Bytes e = TagNameEntry(1, "");
  nameAck.insert(nameAck.end(), e.begin(), e.end());
  b.Ack(b.Last(), nameAck);
  FakeTag* t = b.device.root.Tag("DI-00");
  ASSERT_NE(t, nullptr);
  EXPECT_FALSE(t->writable);
  // Without a catalogue group, the tag is read-only, its quality is 0xFFFF and its description is
  // empty.
  EXPECT_EQ(t->quality, 0xFFFF);
  EXPECT_EQ(t->spec.description, "");
}

TEST(NameTagAddTag, TreesThatDoNotFitAreRefused) {
  CatalogueHome cat;
  Bytes good = AddTree(1);
  Bytes badType = Tree({Slot(0x55, 2, {AnalogAdd(4, 1.0f, 7, 20, 0)})});
  badType[10 + 4 + 1 + 2] = 6;  // a String value cannot travel in the tree
  struct Case {
    const char* what;
    Bytes payload;
  };
  const Case cases[] = {
      {"cut short", Bytes(good.begin(), good.end() - 1)},
      {"slot count larger",
       [&] {
         Bytes p = good;
         // Byte 9 holds the slot count; 3 claims one slot more than the two that follow.
         p[9] = 3;
         return p;
       }()},
      {"huge channel count", Tree({Slot(1, 0, {Digital(0, 0xFFFF, {1}, {1}, {})})})},
      {"analog value type 6", badType},
      {"only the time", Bytes(good.begin(), good.begin() + 5)},
  };
  for (const auto& c : cases) {
    Bench b;
    // Each refused tree gets a negative result and a single FC_WRONG_BUFFER_SIZE reply. No message
    // is kept and no tag is built, so nothing of a partly read tree is left behind.
    EXPECT_LT(b.Run(Frame(FC_ADD_TAG, c.payload)), 0) << c.what;
    EXPECT_EQ(FrameCode(b.Last()), FC_WRONG_BUFFER_SIZE) << c.what;
    EXPECT_EQ(b.device.state.GetAddTagMsg(), nullptr) << c.what;
    EXPECT_TRUE(b.device.root.tags.empty()) << c.what;
    EXPECT_EQ(b.conn->Sent().size(), 1u) << c.what;
  }
}

TEST(NameTagAddTag, UpdateOfAnUnknownAnalogChannelFailsTheMessage) {
  CatalogueHome cat;
  Bench b;
  // Analog uid 99 was never added, so the whole message is refused.
  EXPECT_LT(b.Run(Frame(FC_UPDATE_TAG, Tree({Slot(0, 0, {AnalogUpdate(4, 1.0f, 99)})}))), 0);
  EXPECT_EQ(FrameCode(b.Last()), FC_WRONG_BUFFER_SIZE);
  // A digital one is only logged.
  EXPECT_EQ(b.Run(Frame(FC_UPDATE_TAG, Tree({Slot(0, 0, {Digital(0, 1, {1}, {1}, {})})}))), S_OK);
}

TEST(NameTagAddTag, ChannelTypeUpdateMarksBadByCatalogue) {
  CatalogueHome cat(
      "[General]\nGroupCount=2\n[Group1]\nSubtypeBeginID=20\nSubtypeEndID=29\nQuality=1\n"
      "[Group2]\nSubtypeBeginID=40\nSubtypeEndID=49\nQuality=0\n");
  Bench b;
  bool created;
  NewTagSpec spec;
  spec.chIOIndex = 7;
  // A tag on the device node, with uid 7 and channel type 4. The reports below name slot index 0,
  // so they reach it.
  b.device.TagSetChannelType(b.device.CreateTag(b.device.DeviceNode(), spec, false, created), 4);
  auto report = [&](uint16_t subtype) {
    Bytes p;
    PutDeviceTime(p, 2024, 1, 1, 0, 0, 0);
    p.push_back(1);
    PutU16(p, 0x55);
    p.push_back(0);
    PutU16(p, 1);
    PutU16(p, 7);
    PutU16(p, subtype);
    return b.Run(Frame(FC_UPDATE_TAG_CHANNEL_TYPE, p));
  };
  // Subtype 41 falls in Group2, which has Quality=0, so the tag is marked bad. Subtype 22 falls in
  // Group1, which has Quality=1, and clears the mark.
  ASSERT_EQ(report(41), S_OK);
  EXPECT_TRUE(b.device.root.tags[0]->reportedBad);
  EXPECT_EQ(b.device.root.tags[0]->reportedType, 41);
  ASSERT_EQ(report(22), S_OK);
  EXPECT_FALSE(b.device.root.tags[0]->reportedBad);
}

TEST(NameTagCatalogue, GroupsAndChannels) {
  CatalogueHome cat(
      "[General]\nGroupCount=3\n[Group1]\nSubtypeBeginID=100\nSubtypeEndID=199\n"
      "[Group2]\nSubtypeBeginID=150\nSubtypeEndID=300\n[Group3]\nSubtypeBeginID= 400x\nSubtypeEndID=350\n"
      "[Channel7]\nUnit=bar\n");
  auto* c = CChannelInfoMgrImp::GetInstance();
  EXPECT_EQ(c->GetGroupCount(), 3);
  struct Case {
    uint32_t id;
    int group;  // 1-based, 0 none
  } cases[] = {{160, 1}, {250, 2}, {99, 0}, {375, 0}, {100, 1}, {300, 2}};
  for (auto cs : cases) {
    auto* g = c->FindGroup(cs.id);
    const uint32_t begin = cs.group == 1 ? 100u : cs.group == 2 ? 150u : 0u;
    EXPECT_EQ(g ? g->SubtypeBeginID : 0u, begin) << cs.id;
  }
  EXPECT_EQ(c->GetChannel(7)->Unit, "bar");
  // An unknown channel gives an entry with an empty unit, not a null pointer. It is the same entry
  // on each call.
  auto* none = c->GetChannel(8);
  EXPECT_EQ(none->Unit, "");
  EXPECT_EQ(c->GetChannel(8), none);
}

TEST(NameTagCatalogue, ChannelTypesAndContainers) {
  std::string name = "x";
  int base = -1;
  // On failure the output name is left as it was.
  EXPECT_LT(GetChannelTypeInfo(16, name, base), 0);
  EXPECT_EQ(name, "x");
  ASSERT_EQ(GetChannelTypeInfo(12, name, base), S_OK);
  EXPECT_EQ(name, "Comm-Slot");
  EXPECT_EQ(base, 9000);
  EXPECT_TRUE(IsDigitalChannelType(16));
  EXPECT_FALSE(IsDigitalChannelType(13));
  EXPECT_TRUE(IsDigitalChannelType(14));

  CThreadMap<int, std::string> map;
  map.Insert(1, new std::string("a"));
  map.Insert(1, new std::string("b"));  // the old item is deleted
  EXPECT_EQ(*map.Find(1), "b");
  CThreadList<int> list;
  list.Add(new int(5));
  // An index past the end gives nullptr.
  EXPECT_EQ(list.GetAt(1), nullptr);
  EXPECT_EQ(*list.GetAt(0), 5);
}

// ---- Waiting requests ----

struct RequestBench {
  std::shared_ptr<FakeConnection> conn = std::make_shared<FakeConnection>();
  FakeDevice device;
  FakeDevList list;
  // Answers every request on another thread, as the worker would.
  std::vector<std::thread> threads;
  // The destructor body runs before the members are destroyed. So every answering thread, which
  // uses list, device and conn, has finished before they go.
  ~RequestBench() {
    for (auto& t : threads) t.join();
  }
  // Each frame sent becomes an FC_ACK that carries the request's sequence number. It is dispatched
  // on a new thread after delayMs, so it arrives while Write is waiting.
  void AnswerWith(std::function<Bytes(const Bytes&)> payloadOf, int delayMs = 0) {
    conn->onSend = [this, payloadOf, delayMs](const Bytes& req) {
      Bytes p = payloadOf(req);
      threads.emplace_back([this, req, p, delayMs] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        Bytes f = Frame(FC_ACK, p, FrameSeq(req));
        ExecuteRtuCommand(&list, &device, conn, f.data(), static_cast<int>(f.size()), LearnedNow());
      });
    };
  }
};

// The echoed function code, the device time, a zero u16, the tag count, and then the tail that
// carries the value.
Bytes ValueAck(uint16_t code, uint16_t count, const Bytes& tail) {
  Bytes p;
  PutU16(p, code);
  PutDeviceTime(p, 2024, 5, 17, 13, 45, 30);
  PutU16(p, 0);
  PutU16(p, count);
  p.insert(p.end(), tail.begin(), tail.end());
  return p;
}

TEST(NameTagRequests, WriteTagValuePayloadTable) {
  struct Case {
    const char* what;
    VARIANT v;
    Bytes payload;
  };
  VARIANT r4{}, b{}, ui2{};
  r4.vt = VT_R4;
  r4.fltVal = 1.0f;
  b.vt = VT_BOOL;
  b.boolVal = -1;
  ui2.vt = VT_UI2;
  ui2.uiVal = 0x1234;
  const Case cases[] = {
      {"float, slot 2, id 7", r4, {1, 2, 1, 0, 7, 0, 5, 0, 0, 0x80, 0x3F}},
      {"true goes out as 0xFF", b, {1, 2, 1, 0, 7, 0, 1, 0xFF}},
      {"word", ui2, {1, 2, 1, 0, 7, 0, 2, 0x34, 0x12}},
  };
  for (const auto& c : cases) {
    CSetTagValueMsg msg(nullptr, nullptr, 2, 7, c.v);
    std::vector<uint8_t> payload;
    ASSERT_EQ(msg.Parse(payload), S_OK) << c.what;
    EXPECT_EQ(payload, c.payload) << c.what;
  }
  VARIANT r8{};
  r8.vt = VT_R8;
  // A VT_R8 value cannot be written, so Parse fails.
  CSetTagValueMsg refused(nullptr, nullptr, 2, 7, r8);
  std::vector<uint8_t> payload;
  EXPECT_LT(refused.Parse(payload), 0);
}

TEST(NameTagRequests, WriteTagValueAcceptedAndRefused) {
  CWriteMsg::SetAckTimeoutOverride(5000);
  // Status 0x00 is accepted and 0x80 is refused. In both cases the acknowledgement time is set and
  // the pending list is left empty.
  for (uint8_t status : {0x00, 0x80}) {
    RequestBench rb;
    rb.AnswerWith([&](const Bytes&) { return ValueAck(FC_WRITE_TAG_VALUE, 1, {status}); });
    VARIANT v{};
    v.vt = VT_I4;
    v.lVal = 5;
    CSetTagValueMsg msg(rb.conn, &rb.device, 0, 3, v);
    msg.RegisterPending(rb.device.state.PendingWrites());
    EXPECT_EQ(msg.Write() >= 0, status == 0);
    FILETIME t;
    msg.GetAckTime(t);
    EXPECT_NE(t.dwHighDateTime, 0u);
    EXPECT_EQ(rb.device.state.PendingWrites().Count(), 0u);
  }
  CWriteMsg::SetAckTimeoutOverride(0);
}

TEST(NameTagRequests, GetTagValueTable) {
  CWriteMsg::SetAckTimeoutOverride(5000);
  struct Case {
    const char* what;
    VARTYPE vt;
    Bytes tail;
    uint16_t count;
    bool ok;
    int32_t expect;
  };
  // The acknowledgement must name uid 7, give a count of 1 and hold enough bytes for the value.
  // For example, 2A 00 00 00 read as VT_I4 gives 42.
  const Case cases[] = {
      {"bool 00 reads false", VT_BOOL, {7, 0, 0}, 1, true, 0},
      {"i4", VT_I4, {7, 0, 0x2A, 0, 0, 0}, 1, true, 42},
      {"another unique id", VT_I4, {8, 0, 1, 0, 0, 0}, 1, false, 0},
      {"tag count 2", VT_I4, {7, 0, 1, 0, 0, 0}, 2, false, 0},
      {"short acknowledgement", VT_I4, {7, 0, 1}, 1, false, 0},
  };
  for (const auto& c : cases) {
    RequestBench rb;
    rb.AnswerWith([&](const Bytes&) { return ValueAck(FC_GET_TAG_VALUE, c.count, c.tail); });
    CGetTagValueMsg msg(rb.conn, &rb.device, 0, 7, c.vt);
    msg.RegisterPending(rb.device.state.PendingWrites());
    EXPECT_EQ(msg.Write() >= 0, c.ok) << c.what;
    if (!c.ok) continue;
    VARIANT v;
    msg.GetValue(v);
    EXPECT_EQ(v.vt, c.vt) << c.what;
    EXPECT_EQ(c.vt == VT_BOOL ? v.boolVal : v.lVal, c.expect) << c.what;
    VariantClear(&v);
  }
  CWriteMsg::SetAckTimeoutOverride(0);
}

TEST(NameTagRequests, SilentDeviceTimesOutAndLeavesThePendingList) {
  CWriteMsg::SetAckTimeoutOverride(150);
  RequestBench rb;
  VARIANT v{};
  v.vt = VT_BOOL;
  CSetNameTagValueMsg msg(rb.conn, &rb.device, "Tag", v);
  msg.RegisterPending(rb.device.state.PendingWrites());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_LT(msg.Write(), 0);
  // The check allows 140 ms rather than 150 ms, to leave room for clock slack.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(140));
  EXPECT_EQ(rb.device.state.PendingWrites().Count(), 0u);
  // A late acknowledgement finds nothing waiting and is ignored.
  Bytes late = Frame(FC_ACK, ValueAck(FC_WRITE_NAME_TAG, 1, {}), msg.GetSequence());
  EXPECT_LT(ExecuteRtuCommand(&rb.list, &rb.device, rb.conn, late.data(), static_cast<int>(late.size()), LearnedNow()),
            0);
  CWriteMsg::SetAckTimeoutOverride(0);
}

TEST(NameTagRequests, DisconnectCancelsWaitingRequests) {
  CWriteMsg::SetAckTimeoutOverride(20000);
  RequestBench rb;
  VARIANT v{};
  v.vt = VT_UI4;
  CSetTagValueMsg msg(rb.conn, &rb.device, 0, 1, v);
  msg.RegisterPending(rb.device.state.PendingWrites());
  // Waits until the request is on the wire, then cancels. Write must then fail long before its 20
  // s timeout.
  std::thread drop([&] {
    while (rb.conn->Sent().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    rb.device.state.CancelRequests();
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_LT(msg.Write(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  drop.join();
  CWriteMsg::SetAckTimeoutOverride(0);
}

TEST(NameTagRequests, NameTagWriteAckTable) {
  CWriteMsg::SetAckTimeoutOverride(5000);
  struct Case {
    const char* what;
    Bytes ack;
    bool ok;
  };
  const Case cases[] = {
      {"accepted", {0x15, 0x27, 0, 124, 5, 17, 13, 45, 30}, true},
      {"refused", {0x15, 0x27, 0x80, 124, 5, 17, 13, 45, 30}, false},
      {"other echoed code", {0x16, 0x27, 0, 124, 5, 17, 13, 45, 30}, false},
      {"short acknowledgement", {0x15, 0x27, 0}, false},
  };
  for (const auto& c : cases) {
    RequestBench rb;
    rb.AnswerWith([&](const Bytes&) { return c.ack; });
    VARIANT v{};
    v.vt = VT_BSTR;
    VariantSetString(&v, "hello");
    CSetNameTagValueMsg msg(rb.conn, &rb.device, "Tag", v);
    VariantClear(&v);
    msg.RegisterPending(rb.device.state.PendingWrites());
    EXPECT_EQ(msg.Write() >= 0, c.ok) << c.what;
    const Bytes req = rb.conn->Sent().at(0);
    // The name and the string each go out with their length in front: 3 for Tag and 5 for hello.
    EXPECT_EQ(FramePayload(req), (Bytes{1, 0, 3, 'T', 'a', 'g', 6, 0, 5, 'h', 'e', 'l', 'l', 'o'})) << c.what;
  }
  CWriteMsg::SetAckTimeoutOverride(0);
}

TEST(NameTagRequests, TagNameQueryOfTheDialog) {
  CWriteMsg::SetAckTimeoutOverride(5000);
  RequestBench rb;
  rb.AnswerWith([](const Bytes&) {
    // The echoed code, then one slot (index 3) with one entry: uid 9, named Level.
    Bytes p{0xFB, 0x2A, 1, 3, 1, 0};
    Bytes e = TagNameEntry(9, "Level");
    p.insert(p.end(), e.begin(), e.end());
    return p;
  });
  std::string text;
  EXPECT_EQ(QueryTagName(rb.device, rb.conn, 3, 9, text), S_OK);
  EXPECT_EQ(text, "Level");
  CWriteMsg::SetAckTimeoutOverride(0);
}
