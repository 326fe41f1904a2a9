#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "TreeFixture.h"

using namespace corvel_test;

namespace {

// An OPCTAG row with the table's field sizes.
struct TagRow {
  int TAG_NO;
  char FullName[210];
  char TagName[110];
  char Description[110];
  char Unit[110];
  int DataType, AccessRight, ChIndex, TagID, ActiveTag, IODirect, GRP_NO, DEV_NO, Quality, ChMode, ChIOIndex, SlotNo,
      IsScaled;
};

std::string TextProperty(OpcItemHandle handle, uint32_t id) {
  FakeItem item = FakeToolkit::Instance().Item(handle);
  auto it = item.properties.find(id);
  if (it == item.properties.end() || it->second.v.vt != VT_BSTR) return "<none>";
  return it->second.v.bstrVal;
}

// The calls of one function recorded after the first mark calls.
std::vector<ToolkitCall> CallsSince(size_t mark, const std::string& function) {
  std::vector<ToolkitCall> out;
  auto calls = FakeToolkit::Instance().Calls();
  for (size_t i = mark; i < calls.size(); ++i)
    if (calls[i].function == function) out.push_back(calls[i]);
  return out;
}

}  // namespace

class TagTest : public TreeTest {};

TEST_F(TagTest, CreateOpcItemMakesTheItemRegistersItAndSendsItsProperties) {
  CTestDevice* dev = AddDevice("io1");
  CGROUP* group = dev->AddGroup("AI", "AI-A");
  CTAG* tag = CTAG::Create(group, dev, TAG_R4, ItemMap());
  EXPECT_EQ(tag->GetItemHandle(), 0u);  // no item before CreateOpcItem
  EXPECT_EQ(tag->m_nTagID, -1);
  EXPECT_EQ(tag->m_byChMode, 255);

  ASSERT_TRUE(tag->CreateOpcItem("ch0", "Input.0", "mA", 0, 4, 5, TAGID_NAME_TAG));
  OpcItemHandle handle = tag->GetItemHandle();
  auto creates = FakeToolkit::Instance().Calls("CreateTag");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].text, "io1.AI.ch0");
  EXPECT_EQ(creates[0].quality, QUALITY_GOOD);
  EXPECT_FALSE(creates[0].flag);
  EXPECT_EQ(creates[0].value.v.vt, VT_R4);
  EXPECT_EQ(creates[0].handle, handle);
  EXPECT_TRUE(ItemMap()->Contains(handle));
  EXPECT_EQ(tag->GetFullName(), "io1.AI.ch0");
  EXPECT_EQ(tag->m_nIODirect, IODIRECT_OTHER);
  EXPECT_EQ(tag->m_nChIndex, 4);
  EXPECT_EQ(tag->m_nChIOIndex, 5);
  EXPECT_EQ(tag->m_nTagID, -1);  // the caller stores the tag number

  // The description is cleaned for the item: a dot becomes '_'.
  EXPECT_EQ(TextProperty(handle, OPC_PROP_DESC), "Input_0");
  EXPECT_EQ(TextProperty(handle, OPC_PROP_UNITS), "mA");
  auto props = FakeToolkit::Instance().Calls("SetTagProperties");
  ASSERT_EQ(props.size(), 2u);
  EXPECT_EQ(props[0].text, "Item Description");
  EXPECT_EQ(props[1].text, "EU Units");
}

TEST_F(TagTest, DescriptionComesFromTheDevicesAliasByItsSeries) {
  struct Case {
    int8_t series;
    int tagId;
    const char* alias;     // placed at the pair the series looks at
    const char* expected;  // the published description
  } cases[] = {
      {SERIES_JOLTA, 1000, "  Pump A ", "Pump A"},
      {SERIES_JOLTA, 2000, "", "given"},
      {SERIES_MIRRA, 1000, "Valve.1", "Valve_1"},
      {SERIES_SLOTPARDO, 3000, "Flow", "Flow"},
      {SERIES_RTU, 1000, "Ignored", "given"},
      {SERIES_JOLTA, TAGID_NAME_TAG, "Ignored", "given"},  // direction 2 takes the given text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.series) + " " + std::to_string(c.tagId));
    CTestDevice* dev = AddDevice("dev", c.series);
    CTAG* tag = CTAG::Create(dev, dev, TAG_I4, ItemMap());
    tag->m_nSlotNo = 3;
    int direction = c.tagId == 2000 ? IODIRECT_OUTPUT : IODIRECT_INPUT;
    switch (c.series) {
      case SERIES_JOLTA:
        dev->aliases[{direction, 7}] = c.alias;
        break;
      case SERIES_MIRRA:
        dev->aliases[{3, 6}] = c.alias;
        break;
      case SERIES_SLOTPARDO:
        dev->aliases[{3, 7}] = c.alias;
        break;
      default:
        dev->aliases[{0, 7}] = c.alias;
        break;
    }
    ASSERT_TRUE(tag->CreateOpcItem("t", "given", "", 1, 6, 7, c.tagId));
    EXPECT_EQ(tag->GetDescription(), c.expected);
    EXPECT_EQ(TextProperty(tag->GetItemHandle(), OPC_PROP_DESC), c.expected);

    // SetDescription takes the alias only when asked to.
    tag->SetDescription("plain.text", false);
    EXPECT_EQ(tag->GetDescription(), "plain_text");
    devices.pop_back();
  }
}

TEST_F(TagTest, TheItemCapRefusesThe5001stItemUnlessTestModeIsOn) {
  CTestDevice* dev = AddDevice("dev");
  for (size_t i = 0; i < COPCItemMap::kMaxItems; ++i)
    ASSERT_TRUE(
        CTAG::Create(dev, dev, TAG_BOOL, ItemMap())->CreateOpcItem("t" + std::to_string(i), "", "", 0, 0, 0, 0));
  size_t creates = FakeToolkit::Instance().Count("CreateTag");

  CTAG* refused = CTAG::Create(dev, dev, TAG_BOOL, ItemMap());
  EXPECT_FALSE(refused->CreateOpcItem("over", "", "", 0, 0, 0, 0));
  EXPECT_EQ(FakeToolkit::Instance().Count("CreateTag"), creates);
  EXPECT_EQ(refused->GetItemHandle(), 0u);
  EXPECT_EQ(dev->IndexOfTag(refused), static_cast<int>(COPCItemMap::kMaxItems));  // stays in its node
  EXPECT_EQ(ItemMap()->Size(), COPCItemMap::kMaxItems);

  gTestMode = 1;
  EXPECT_TRUE(refused->CreateOpcItem("over", "", "", 0, 0, 0, 0));
  EXPECT_EQ(ItemMap()->Size(), COPCItemMap::kMaxItems + 1);
}

TEST_F(TagTest, DirectionFollowsTheTagNumber) {
  struct Case {
    int tagId;
    int direct;
  } cases[] = {
      {-1, 2},   {0, 2},    {999, 2},  {1000, 0}, {1999, 0}, {2000, 1}, {2999, 1}, {3000, 0}, {4500, 1},
      {5000, 0}, {6999, 1}, {7000, 0}, {8799, 0}, {8800, 2}, {8801, 0}, {9998, 0}, {9999, 2}, {65535, 2},
  };
  CTestDevice* dev = AddDevice("dev");
  CTAG* tag = CTAG::Create(dev, dev, TAG_I4, ItemMap());
  for (const auto& c : cases) {
    tag->SetDirect(c.tagId);
    EXPECT_EQ(tag->m_nIODirect, c.direct) << c.tagId;
  }
}

TEST_F(TagTest, RawValuesByDataType) {
  const FILETIME when = StampOf(2024, 1, 2, 3, 4, 5);
  struct Case {
    int dataType;
    uint32_t raw;
    double expect;  // read back as a number
  } cases[] = {
      {TAG_BOOL, 5, 1},
      {TAG_I2, 0xFFFF, -1},
      {TAG_I4, 0xFFFFFFFE, -2},
      {TAG_UI2, 0x12345, 0x2345},
      {TAG_UI4, 0xFFFFFFFF, 4294967295.0},
      {TAG_R4, 0x3F800000, 1.0},                 // IEEE single 1.0
      {TAG_R8, 0x40490FDB, 3.1415927410125732},  // the single-precision pi, widened
  };
  CTestDevice* dev = AddDevice("dev");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dataType);
    CTAG* tag = AddTag(dev, "t" + std::to_string(c.dataType), c.dataType);
    EXPECT_TRUE(tag->SetRawValue(c.raw, when, LearnedNow()));
    EXPECT_EQ(static_cast<uint32_t>(tag->GetRawValue()), c.raw);
    ToolkitCall update = LastUpdate(FlushPublication(), tag->GetItemHandle());
    EXPECT_EQ(update.function, "UpdateTagWithTimeStamp");
    EXPECT_EQ(Ticks(update.time), Ticks(when));
    const VARIANT& v = update.value.v;
    double got = v.vt == VT_BOOL  ? (v.boolVal != 0)
                 : v.vt == VT_I2  ? v.iVal
                 : v.vt == VT_I4  ? v.lVal
                 : v.vt == VT_UI2 ? v.uiVal
                 : v.vt == VT_UI4 ? v.ulVal
                 : v.vt == VT_R4  ? v.fltVal
                                  : v.dblVal;
    EXPECT_DOUBLE_EQ(got, c.expect);
  }

  // A string tag keeps its value and publishes nothing.
  CTAG* text = AddTag(dev, "text", TAG_STRING);
  text->StoreValue(OwnedVariant::Text("abc").v);
  size_t before = CountUpdates(FlushPublication(), text->GetItemHandle());
  EXPECT_TRUE(text->SetRawValue(0x41, when, LearnedNow()));
  EXPECT_STREQ(ValueOf(text).v.bstrVal, "abc");
  EXPECT_EQ(CountUpdates(FlushPublication(), text->GetItemHandle()), before);
}

TEST_F(TagTest, AccessRightChangeRecreatesTheItemUnderANewHandle) {
  CTestDevice* dev = AddDevice("dev");
  CTAG* tag = AddTag(dev, "t", TAG_I4, 0, 1000);
  tag->SetTimeZone(9);
  tag->SetQuality(QUALITY_UNCERTAIN, StampOf(2021, 6, 7, 8, 9, 0));
  const FILETIME given = StampOf(2021, 6, 7, 8, 9, 10);
  ASSERT_TRUE(tag->SetValueWithTime(OwnedVariant::I4(17).v, given, LearnedNow()));
  OpcItemHandle old = tag->GetItemHandle();
  FlushPublication();  // the quality's update is published before the mark
  size_t mark = FakeToolkit::Instance().Calls().size();

  tag->SetAccessRight(0);  // unchanged: nothing happens
  EXPECT_EQ(FakeToolkit::Instance().Calls().size(), mark);

  tag->SetAccessRight(1);
  OpcItemHandle fresh = tag->GetItemHandle();
  EXPECT_NE(fresh, old);
  EXPECT_FALSE(ItemMap()->Contains(old));
  EXPECT_TRUE(ItemMap()->Contains(fresh));
  auto removes = CallsSince(mark, "RemoveTag");
  ASSERT_EQ(removes.size(), 1u);
  EXPECT_EQ(removes[0].handle, old);
  auto creates = CallsSince(mark, "CreateTag");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].text, "dev.t");
  EXPECT_TRUE(creates[0].flag);
  // The new item is made as the old one stood: value, quality and time.
  EXPECT_EQ(creates[0].quality, QUALITY_UNCERTAIN);
  EXPECT_EQ(creates[0].value.v.lVal, 17);
  EXPECT_EQ(Ticks(creates[0].time), Ticks(given));
  FakeItem item = FakeToolkit::Instance().Item(fresh);
  EXPECT_EQ(item.properties.count(OPC_PROP_DESC), 1u);
  EXPECT_EQ(item.properties.count(OPC_PROP_UNITS), 1u);
  ASSERT_EQ(item.properties.count(OPC_PROP_TIMEZONE), 1u);
  EXPECT_EQ(item.properties[OPC_PROP_TIMEZONE].v.lVal, 9);
  EXPECT_EQ(CountUpdates(FlushPublication(), fresh), 0u);

  // A client still writing to the old handle writes to an unknown item.
  EXPECT_EQ(FakeToolkit::Instance().CallWrite(old, OwnedVariant::I4(1).v), OPC_E_INVALIDHANDLE);
}

// What leaves a tag is what its item shows: the value of its word, a
// quality and the time of the item's last change. A word goes out with its
// own time, a change of quality with the time it was recognized; nothing
// goes out when nothing changed, and a word the tag refuses changes nothing.
// Within small disorder the item's time never goes back: a change stamped in
// no later a millisecond than the item's time goes out in the next one; a
// device clock that was set back is followed instead. A value given
// without a time of its own (a copy, a dialog) takes the device's stored
// time when it is known. A read answers what the item shows.
TEST_F(TagTest, WhatLeavesATagIsItsWordAtTheTimeOfItsItemsLastChange) {
  CTestDevice* dev = AddDevice("dev");
  CTAG* tag = AddTag(dev, "t");
  const OpcItemHandle h = tag->GetItemHandle();
  const auto expectShown = [&](int32_t value, uint16_t quality, uint64_t time) {
    ToolkitCall update = LastUpdate(FlushPublication(), h);
    EXPECT_EQ(update.function, "UpdateTagWithTimeStamp");
    EXPECT_EQ(update.value.v.lVal, value);
    EXPECT_EQ(update.quality, quality);
    EXPECT_EQ(Ticks(update.time), time);
    OwnedVariant shown;
    uint16_t shownQuality = 0;
    FILETIME shownTime{0, 0};
    ASSERT_TRUE(tag->GetShown(shown.v, shownQuality, shownTime));
    EXPECT_EQ(shown.v.lVal, value);
    EXPECT_EQ(shownQuality, quality);
    EXPECT_EQ(Ticks(shownTime), time);
  };

  // The device's stored time is not known yet: the server's clock.
  const uint64_t before = Ticks(ClockNow());
  tag->SetValue(OwnedVariant::I4(3).v);
  const ToolkitCall first = LastUpdate(FlushPublication(), h);
  EXPECT_EQ(first.value.v.lVal, 3);
  EXPECT_GE(Ticks(first.time), before);
  EXPECT_LE(Ticks(first.time), Ticks(ClockNow()));

  // A word with a time older than the item's goes out just after it, however
  // much older, while the item's time is not ahead of its device's clock.
  const FILETIME given = StampOf(2021, 6, 7, 8, 9, 10);
  const LearnedAt learned = LearnedNow();
  ASSERT_TRUE(tag->SetValueWithTime(OwnedVariant::I4(4).v, given, learned));
  expectShown(4, QUALITY_GOOD, NextMillisecond(Ticks(first.time)));
  OwnedVariant value;
  FILETIME time{0, 0};
  EXPECT_TRUE(tag->GetWord(value.v, time));  // the word keeps its own time
  EXPECT_EQ(Ticks(time), Ticks(given));

  // From a fresh item (no time of its own), a word goes out with its time.
  CTAG* fresh = AddTag(dev, "fresh");
  ASSERT_TRUE(fresh->SetValueWithTime(OwnedVariant::I4(4).v, given, learned));
  EXPECT_EQ(Ticks(LastUpdate(FlushPublication(), fresh->GetItemHandle()).time), Ticks(given));

  // A change of quality goes out with the time it was recognized...
  const FILETIME lost = StampOf(2030, 1, 1, 0, 0, 0);
  tag->SetQuality(QUALITY_UNCERTAIN, lost);
  expectShown(4, QUALITY_UNCERTAIN, Ticks(lost));
  // ...and nothing when nothing changed; a word older than the tag's is
  // refused and changes nothing.
  size_t published = CountUpdates(FlushPublication(), h);
  tag->SetQuality(QUALITY_UNCERTAIN, StampOf(2031, 1, 1, 0, 0, 0));
  EXPECT_FALSE(tag->SetValueWithTime(OwnedVariant::I4(5).v, StampOf(2032, 1, 1, 0, 0, 0), learned - std::chrono::seconds(1)));
  EXPECT_FALSE(tag->StoreValue(OwnedVariant::I4(5).v, StampOf(2032, 1, 1, 0, 0, 0), learned - std::chrono::seconds(1)));
  tag->PublishStatus(StampOf(2031, 1, 1, 0, 0, 0));
  EXPECT_EQ(CountUpdates(FlushPublication(), h), published);
  expectShown(4, QUALITY_UNCERTAIN, Ticks(lost));

  // A change recognized at the item's own time, or shortly before it, still
  // goes out after it: a store keyed by time keeps both.
  tag->SetQuality(QUALITY_USE_NODE, lost);
  expectShown(4, QUALITY_GOOD, NextMillisecond(Ticks(lost)));
  ASSERT_TRUE(tag->SetValueWithTime(OwnedVariant::I4(6).v, StampOf(2029, 12, 31, 23, 59, 10), LearnedNow()));
  expectShown(6, QUALITY_GOOD, NextMillisecond(NextMillisecond(Ticks(lost))));

  // The item's time is years ahead of its device's clock (the server's
  // here): a change further back than small disorder is on the clock as it
  // was set back, and goes out with its own time.
  const FILETIME setBack = StampOf(2029, 12, 31, 23, 58, 59);
  ASSERT_TRUE(tag->SetValueWithTime(OwnedVariant::I4(7).v, setBack, LearnedNow()));
  expectShown(7, QUALITY_GOOD, Ticks(setBack));

  // A stored word goes out at the next status publication with its own time
  // when only the value changed.
  const FILETIME stored = StampOf(2030, 6, 1, 0, 0, 0);
  ASSERT_TRUE(tag->StoreValue(OwnedVariant::I4(8).v, stored, LearnedNow()));
  tag->PublishStatus(StampOf(2030, 7, 1, 0, 0, 0));
  expectShown(8, QUALITY_GOOD, Ticks(stored));

  // A value given without a time takes the device's stored time.
  dev->SetDeviceTime(SYSTEMTIME{2034, 2, 0, 3, 4, 5, 6, 0}, LearnedNow(), true);
  tag->SetValue(OwnedVariant::I4(9).v);
  expectShown(9, QUALITY_GOOD, Ticks(StampOf(2034, 2, 3, 4, 5, 6)));
}

// The change of status goes out with the time the channel type was
// reported at, not the time of the tag's word nor the clock at the call.
TEST_F(TagTest, ReportedChannelTypeFlagPublishesBadOrTheNodeQuality) {
  CTestDevice* dev = AddDevice("dev");
  CTAG* tag = AddTag(dev, "t");
  ASSERT_TRUE(tag->SetValueWithTime(OwnedVariant::I4(1).v, ClockNow(), LearnedNow()));
  const FILETIME disabled = StampOf(2030, 1, 1, 0, 0, 0);
  EXPECT_TRUE(tag->SetReportedChannelType(13, true, disabled));
  ToolkitCall update = LastUpdate(FlushPublication(), tag->GetItemHandle());
  EXPECT_EQ(update.quality, QUALITY_BAD);
  EXPECT_EQ(Ticks(update.time), Ticks(disabled));
  EXPECT_EQ(tag->GetReportedChannelType(), 13);
  EXPECT_EQ(tag->m_nQuality.load(), 0);

  const FILETIME enabled = StampOf(2030, 1, 1, 0, 0, 5);
  EXPECT_TRUE(tag->SetReportedChannelType(14, false, enabled));
  update = LastUpdate(FlushPublication(), tag->GetItemHandle());
  EXPECT_EQ(update.quality, QUALITY_GOOD);
  EXPECT_EQ(Ticks(update.time), Ticks(enabled));
  EXPECT_EQ(tag->m_nQuality.load(), QUALITY_USE_NODE);
}

TEST_F(TagTest, ChannelTypeSetsTheUnit) {
  struct Case {
    int code;
    bool wantScaled;
    uint8_t isScaled;
    const char* scaleUnit;
    int tagId;
    const char* expectUnit;
    bool asksDevice;
    int8_t series = SERIES_JOLTA;
  } cases[] = {
      {12, true, 1, "bar", 1000, "bar", true},         // scaled analog: the device's unit
      {2, true, 1, "l/min", 1000, "l/min", true},      // counter
      {12, true, 1, "", 1000, "+/-500mV", true},       // no scale text: the table's
      {12, false, 1, "bar", 1000, "+/-500mV", false},  // not asked for
      {12, true, 0, "bar", 1000, "+/-500mV", false},   // not a scaled channel
      {51, true, 1, "bar", 1000, "C[Type K]", false},  // no scaled range; cleaned like every unit
      {250, true, 1, "bar", 1000, "", false},          // unknown code
      {12, true, 1, "bar", TAGID_NAME_TAG, "kept", false},
      {255, false, 0, "", TAGID_CONNECTION, "Link Up/Down", false},
      {12, false, 1, "bar", 2000, "+/-500mV", false, SERIES_SLOTPARDO},
      {12, false, 1, "bar", 1000, "+/-500mV", false, SERIES_MIRRA},
      // A name-tag device's channel tags keep the unit of its Get Tag Name
      // answer or of the catalogue (subtype 10 is "Disable" in the table);
      // its connection tag takes the table's like every series'.
      {10, false, 0, "", 1000, "kept", false, SERIES_RTU},
      {20, true, 1, "bar", 5000, "kept", false, SERIES_RTU},
      {255, false, 0, "", TAGID_CONNECTION, "Link Up/Down", false, SERIES_RTU},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.series) + " " + std::to_string(c.code) + " " + c.expectUnit);
    CTestDevice* dev = AddDevice("dev", c.series);
    dev->scaleUnit = c.scaleUnit;
    CTAG* tag = AddTag(dev, "t");
    tag->SetEUUnits("kept");
    tag->m_nTagID = static_cast<int16_t>(c.tagId);
    tag->m_bIsScaled = c.isScaled;
    tag->m_nSlotNo = 1;
    tag->m_nChIOIndex = 2;
    tag->SetChannelType(c.code, c.wantScaled, 20005);
    EXPECT_EQ(tag->m_byChMode, c.code);
    EXPECT_EQ(tag->GetUnit(), c.expectUnit);
    EXPECT_EQ(TextProperty(tag->GetItemHandle(), OPC_PROP_UNITS), c.expectUnit);
    std::vector<std::string> calls = dev->Calls();
    EXPECT_EQ(calls.size(), c.asksDevice ? 1u : 0u);
    if (c.asksDevice && !calls.empty()) {
      EXPECT_EQ(calls[0], "GetScaleUnitName 1 2 20005");
    }
    devices.pop_back();
  }
}

// A data type change gives a tag that holds no value yet the zero of the new
// type; a value a word set stays, with its time, until the next word, which
// comes in the new type (a report the tag refuses must not wipe it).
TEST_F(TagTest, DataTypeChangeKeepsAValueAWordSetUntilTheNextWord) {
  CTestDevice* dev = AddDevice("dev");
  CTAG* fresh = AddTag(dev, "fresh", TAG_I4);
  fresh->SetDataType(TAG_STRING);
  EXPECT_EQ(ValueOf(fresh).v.vt, VT_BSTR);
  EXPECT_STREQ(ValueOf(fresh).v.bstrVal, "");
  fresh->SetDataType(TAG_R8);
  EXPECT_EQ(ValueOf(fresh).v.vt, VT_R8);
  EXPECT_EQ(ValueOf(fresh).v.dblVal, 0.0);
  EXPECT_EQ(fresh->m_nDataType, TAG_R8);

  CTAG* tag = AddTag(dev, "t", TAG_I4);
  const FILETIME given = StampOf(2021, 6, 7, 8, 9, 10);
  ASSERT_TRUE(tag->SetRawValue(99, given, LearnedNow()));
  tag->SetDataType(TAG_R8);
  EXPECT_EQ(tag->m_nDataType, TAG_R8);
  OwnedVariant value;
  FILETIME time{0, 0};
  ASSERT_TRUE(tag->GetWord(value.v, time));
  EXPECT_EQ(value.v.vt, VT_I4);
  EXPECT_EQ(value.v.lVal, 99);
  EXPECT_EQ(Ticks(time), Ticks(given));
  ASSERT_TRUE(tag->SetRawValue(0x3F800000, given, LearnedNow()));
  EXPECT_EQ(ValueOf(tag).v.vt, VT_R8);
  EXPECT_EQ(ValueOf(tag).v.dblVal, 1.0);

  // An integer word after a retype takes the new type, on every road that
  // stores one: a raw value, the connection state's integer.
  struct Retype {
    int from;
    int to;
    VARTYPE vt;
    bool connectionState;
  } retypes[] = {
      {TAG_I4, TAG_UI2, VT_UI2, false},
      {TAG_BOOL, TAG_I4, VT_I4, false},
      {TAG_I4, TAG_BOOL, VT_BOOL, true},
      {TAG_UI2, TAG_I2, VT_I2, true},
  };
  for (const Retype& r : retypes) {
    SCOPED_TRACE(std::to_string(r.from) + " to " + std::to_string(r.to));
    CTAG* retyped = AddTag(dev, "r" + std::to_string(r.from) + std::to_string(r.to), r.from);
    ASSERT_TRUE(retyped->SetRawValue(1, given, LearnedNow()));
    retyped->SetDataType(r.to);
    if (r.connectionState)
      retyped->SetIntegerValue(0, given);
    else
      ASSERT_TRUE(retyped->SetRawValue(5, given, LearnedNow()));
    EXPECT_EQ(ValueOf(retyped).v.vt, r.vt);
    EXPECT_EQ(VariantToText(ValueOf(retyped).v), r.connectionState ? "0" : "5");
  }
}

// A value given without a time, the device's time unknown, takes the
// server's clock: not the time of the word before it.
TEST_F(TagTest, AValueWithoutATimeDoesNotTakeTheTimeOfTheWordBefore) {
  CTestDevice* dev = AddDevice("dev");
  CTAG* tag = AddTag(dev, "t");
  ASSERT_TRUE(tag->SetValueWithTime(OwnedVariant::I4(1).v, StampOf(2021, 1, 1, 0, 0, 0), LearnedNow()));
  for (const auto& store : std::vector<std::function<void(const VARIANT&)>>{
           [&](const VARIANT& v) { tag->SetValue(v); }, [&](const VARIANT& v) { tag->StoreValue(v); }}) {
    const uint64_t before = Ticks(ClockNow());
    store(OwnedVariant::I4(2).v);
    OwnedVariant value;
    FILETIME time{0, 0};
    ASSERT_TRUE(tag->GetWord(value.v, time));
    EXPECT_EQ(value.v.lVal, 2);
    EXPECT_GE(Ticks(time), before);
    EXPECT_LE(Ticks(time), Ticks(ClockNow()));
  }
}

TEST_F(TagTest, CopyToRefusedByTheCapLeavesNoTagAndLogsIt) {
  LogCapture log;
  CTestDevice* dev = AddDevice("io1");
  CTAG* source = AddTag(dev, "src");
  for (size_t i = ItemMap()->Size(); i < COPCItemMap::kMaxItems; ++i) ItemMap()->Insert(900000 + i, nullptr);
  CGROUP* target = dev->AddGroup("g", "");

  EXPECT_EQ(source->CopyTo(target, "copy"), nullptr);
  EXPECT_EQ(target->GetTagCount(), 0);
  bool logged = false;
  for (const auto& line : log.Lines())
    logged |= line.text == "Total tags surpassed.(io1:192.168.1.5)" && line.level == 0;
  EXPECT_TRUE(logged);
  ItemMap()->Clear();
}

TEST_F(TagTest, TagRowKeepsTheStoredOverrideAndCutsLongTexts) {
  CTestDevice* dev = AddDevice("dev");
  CTAG* tag = AddTag(dev, "t", TAG_UI2, 1, 2003);
  tag->SetDescription(std::string(300, 'd'), false);
  tag->m_byChMode = 31;
  tag->m_nChIOIndex = 9;
  tag->m_nSlotNo = 2;
  tag->m_bIsScaled = 1;
  tag->m_bActiveTag = 1;
  TagRow row{};
  tag->SetTagStruct(row, 11, 22);
  EXPECT_STREQ(row.FullName, "dev.t");
  EXPECT_STREQ(row.TagName, "t");
  EXPECT_EQ(std::string(row.Description), std::string(109, 'd'));
  EXPECT_STREQ(row.Unit, "unit");
  EXPECT_EQ(row.Quality, -1);
  EXPECT_EQ(row.DataType, TAG_UI2);
  EXPECT_EQ(row.AccessRight, 1);
  EXPECT_EQ(row.TagID, 2003);
  EXPECT_EQ(row.IODirect, IODIRECT_OUTPUT);
  EXPECT_EQ(row.DEV_NO, 11);
  EXPECT_EQ(row.GRP_NO, 22);
  EXPECT_EQ(row.ChMode, 31);
  EXPECT_EQ(row.ChIOIndex, 9);
  EXPECT_EQ(row.SlotNo, 2);
  EXPECT_EQ(row.IsScaled, 1);
  EXPECT_EQ(row.ActiveTag, 1);
}

TEST_F(TagTest, AnItemHandleOfZeroNeverReachesTheLayer) {
  CTestDevice* dev = AddDevice("dev");
  FakeToolkit::Instance().SetCreateReturnsZero(true);
  CTAG* tag = AddTag(dev, "t");
  EXPECT_EQ(tag->GetItemHandle(), 0u);
  EXPECT_EQ(ItemMap()->Size(), 0u);
  tag->SetValue(OwnedVariant::I4(1).v);
  tag->SetTimeZone(3);
  EXPECT_EQ(CountUpdates(FlushPublication(), 0), 0u);
  dev->DeleteTagItem(tag);
  EXPECT_EQ(FakeToolkit::Instance().Count("SetTagProperties"), 0u);
  EXPECT_EQ(FakeToolkit::Instance().Count("RemoveTag"), 0u);
}
