// The event stream: every change of every item reaches every stream once, in
// the order the changes were made, after the items the stream's reader took;
// a reader that takes nothing is cut off once its backlog passes the limit,
// said once in the log, while the items go on; log lines and device states
// are events too.

#include <map>

#include "ConsoleTestKit.h"
#include "opcua/Toolkit.h"
#include "pubsub/RapidJson.h"

namespace corvel_test {
namespace {

using EventStreamTest = ConsoleTest;

VARIANT Real(double value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_R8;
  v.dblVal = value;
  return v;
}

// The value of an item event or of an item of /api/items.
double ValueOf(const rapidjson::Value& item) { return item["value"].IsNumber() ? item["value"].GetDouble() : -1; }

// Two streams are compared: the early one opens before the first 50 changes and the item fetch,
// the late one after both, so the late one also checks that a stream opened mid-flow gets
// contiguous numbers.
TEST_F(EventStreamTest, EveryChangeReachesEveryStreamInOrderAfterTheItemsItsReaderTook) {
  const ItemOwner owner{0, "evt"};
  VARIANT zero = Real(0);
  const OpcItemHandle a = CreateTag("evt.AI.a", zero, 0xC0, true, nullptr, nullptr, &owner);
  const OpcItemHandle b = CreateTag("evt.AI.b", zero, 0xC0, false, nullptr, nullptr, &owner);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string cookie = Login("anna", kAnnaPassword);
  // The early stream sees the changes 1..50 as events, so its events overlap what the item list at
  // 317 already holds.
  auto early = std::make_unique<StreamReader>(Port(), CaFile(), cookie);
  ASSERT_TRUE(early->WaitFor("event: ready"));
  for (int i = 1; i <= 50; ++i) UpdateTag(a, Real(i), 0xC0);
  // The reader takes the items after opening its stream, as the page does.
  auto items = Client()->Get("/api/items", {{"Cookie", cookie}});
  ASSERT_TRUE(items);
  ASSERT_EQ(items->status, 200);
  // The test treats this header as the sequence number the item list reflects: only events
  // numbered above it are replayed onto the list below.
  const uint64_t taken = std::stoull(items->get_header_value("X-Item-Sequence"));
  std::map<std::string, double> state;
  const auto list = ParseJson(items->body);
  ASSERT_TRUE(list.IsArray());
  for (const auto& item : list.GetArray()) state[item["id"].GetString()] = ValueOf(item);
  ASSERT_EQ(state.count("evt.AI.a"), 1u);
  auto late = std::make_unique<StreamReader>(Port(), CaFile(), cookie);
  ASSERT_TRUE(late->WaitFor("event: ready"));
  // Item a takes 51..300; b takes -i on each multiple of 3, 100 changes from -51 to -300, so only
  // a's values rise and can show order.
  for (int i = 51; i <= 300; ++i) {
    UpdateTag(a, Real(i), 0xC0);
    if (i % 3 == 0) UpdateTag(b, Real(-i), 0xC0);
  }
  // The removal is the last change, so once both streams show it, every earlier change has had its
  // chance to arrive.
  ASSERT_TRUE(RemoveTag(b));
  for (auto* stream : {early.get(), late.get()})
    ASSERT_TRUE(stream->WaitFor(R"({"id":"evt.AI.b","removed":true})")) << stream->Text();

  for (auto* stream : {early.get(), late.get()}) {
    SCOPED_TRACE(stream == early.get() ? "the stream opened before the items were taken" : "the stream opened after");
    const auto events = stream->Events();
    ASSERT_FALSE(events.empty());
    ASSERT_EQ(events[0].name, "ready");
    // The ready event's sequence is where numbering starts; each item event must be exactly one
    // higher than the one before, so a repeat or gap fails.
    uint64_t sequence = ParseJson(events[0].data)["sequence"].GetUint64();
    // Starting below every value lets a's first event pass the rising check; ending at 300 shows
    // the last change arrived.
    double lastA = -1e9;
    for (size_t i = 1; i < events.size(); ++i) {
      if (events[i].name != "item") continue;
      // Every change once, in order: the numbers follow one another.
      EXPECT_EQ(events[i].id, sequence + 1);
      sequence = events[i].id;
      const auto event = ParseJson(events[i].data);
      const std::string id = event["id"].GetString();
      if (id == "evt.AI.a") {
        EXPECT_GT(ValueOf(event), lastA);
        lastA = ValueOf(event);
        EXPECT_TRUE(event["writable"].GetBool());
        EXPECT_STREQ(event["dataType"].GetString(), "Double");
        EXPECT_STREQ(event["status"].GetString(), "Good");
      }
    }
    EXPECT_EQ(lastA, 300);
  }
  // The items taken, with the early stream's later changes on them, are
  // what the items are now.
  for (const auto& event : early->Events()) {
    // Events at or below the taken sequence are already in the list; applying the rest must leave
    // a at 300 and b gone.
    if (event.name != "item" || event.id <= taken) continue;
    const auto data = ParseJson(event.data);
    if (data.HasMember("removed"))
      state.erase(data["id"].GetString());
    else
      state[data["id"].GetString()] = ValueOf(data);
  }
  EXPECT_EQ(state["evt.AI.a"], 300);
  EXPECT_EQ(state.count("evt.AI.b"), 0u);
  RemoveTag(a);
}

TEST_F(EventStreamTest, AReaderThatTakesNothingIsCutOffAfterItsBacklogSaidOnceWhileTheItemsGoOn) {
  const ItemOwner owner{0, "slow"};
  VARIANT zero = Real(0);
  const OpcItemHandle item = CreateTag("slow.AI.x", zero, 0xC0, false, nullptr, nullptr, &owner);
  auto config = Config();
  // This limit is the "64 KB" the log line must name.
  config.streamBacklogBytes = 64 * 1024;
  ASSERT_NO_FATAL_FAILURE(Start(config));
  const std::string cookie = Login("anna", kAnnaPassword);
  RawTls reader;
  // A 4096-byte receive buffer lets the kernel's side fill after few events, so the console's own
  // backlog is reached sooner.
  ASSERT_TRUE(reader.Connect(Port(), 4096));
  ASSERT_TRUE(reader.Handshake());
  ASSERT_TRUE(reader.Write("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie + "\r\n\r\n"));
  ASSERT_NE(reader.ReadUntil("event: ready").find("event: ready"), std::string::npos);
  // The reader takes nothing more; the kernel's buffers fill, then the
  // stream's backlog.
  std::string line;
  // Up to 2,000,000 changes, checking the log for 1 ms every 2000 and stopping once the line
  // appears; the bound ends the loop if it never does.
  for (int i = 1; i <= 2000000 && line.empty(); ++i) {
    UpdateTag(item, Real(i), 0xC0);
    if (i % 2000 == 0) line = log.WaitFor({"was cut off"}, 1ms);
  }
  line = log.WaitFor({"Web console: the event stream of 127.0.0.1 (user \"anna\") was cut off", "64 KB"});
  EXPECT_NE(line, "");
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (console->StreamCount() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(console->StreamCount(), 0u);
  // Draining the bytes already buffered must end in a closed connection, not a read time-out.
  EXPECT_TRUE(reader.ReadToEnd(30s));
  // Another 1000 changes after the cut-off must not log it a second time.
  for (int i = 0; i < 1000; ++i) UpdateTag(item, Real(-i), 0xC0);
  EXPECT_EQ(log.Count("was cut off"), 1u);
  // Others are served as before.
  StreamReader other(Port(), CaFile(), cookie);
  EXPECT_TRUE(other.WaitFor("event: ready"));
  RemoveTag(item);
}

TEST_F(EventStreamTest, LogLinesAndDeviceStatesAreEventsAndTheLogIsSearched) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const ItemOwner owner{0, "press1"};
  VARIANT zero = Real(0);
  const OpcItemHandle item = CreateTag("press1.AI-00", zero, 0xC0, false, nullptr, nullptr, &owner);
  const std::string cookie = Login("anna", kAnnaPassword);
  console::DeviceRow press{"press1", "JoltaA", "10.0.0.5", "00-0D-E0-A0-00-11", false};
  console->SetDevices({press});
  StreamReader stream(Port(), CaFile(), cookie);
  ASSERT_TRUE(stream.WaitFor("event: ready"));
  // Level and text pass through to the event unchanged, markup included.
  console->AddLogLine("Pump 1 started", 1);
  console->AddLogLine("a detail <b>line</b>", 0);
  EXPECT_TRUE(stream.WaitFor(R"("level":1,"text":"Pump 1 started"})"));
  EXPECT_TRUE(stream.WaitFor(R"("level":0,"text":"a detail <b>line</b>"})"));
  press.connected = true;
  console->SetDevices({press});
  EXPECT_TRUE(stream.WaitFor(R"("state":"connected")"));
  // The identical list brings no event, so the stream holds exactly two device events: connected,
  // then removed; the list set before the stream opened sent none to it.
  console->SetDevices({press});  // no change, no event
  console->SetDevices({});
  EXPECT_TRUE(stream.WaitFor(R"({"name":"press1","removed":true})"));
  size_t deviceEvents = 0;
  for (const auto& event : stream.Events()) deviceEvents += event.name == "device" ? 1 : 0;
  EXPECT_EQ(deviceEvents, 2u);
  // The device is put back before /api/devices is read; its one item is the tag created with owner
  // "press1".
  console->SetDevices({press});
  auto devices = ParseJson(Client()->Get("/api/devices", {{"Cookie", cookie}})->body);
  ASSERT_TRUE(devices.IsArray());
  ASSERT_EQ(devices.Size(), 1u);
  EXPECT_STREQ(devices[0]["model"].GetString(), "JoltaA");
  EXPECT_STREQ(devices[0]["mac"].GetString(), "00-0D-E0-A0-00-11");
  EXPECT_STREQ(devices[0]["state"].GetString(), "connected");
  EXPECT_TRUE(devices[0]["since"].IsString());
  EXPECT_EQ(devices[0]["items"].GetUint(), 1u);

  struct Case {
    const char* query;
    int status;
    std::vector<std::string> texts;
  };
  // The two added lines come in order; lines=1 yields only the later one, a search matches
  // regardless of case, and a zero or non-numeric count is refused with 400.
  const Case cases[] = {
      {"?lines=1", 200, {"a detail <b>line</b>"}},
      {"?lines=2", 200, {"Pump 1 started", "a detail <b>line</b>"}},
      {"?search=PUMP", 200, {"Pump 1 started"}},
      {"?search=nothing-like-it", 200, {}},
      {"?lines=0", 400, {}},
      {"?lines=x", 400, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto result = Client()->Get(std::string("/api/log") + c.query, {{"Cookie", cookie}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    if (c.status != 200) continue;
    std::vector<std::string> texts;
    const auto lines = ParseJson(result->body);
    for (const auto& line : lines.GetArray())
      if (std::string(line["text"].GetString()).rfind("Web console:", 0) != 0)
        texts.push_back(line["text"].GetString());
    EXPECT_EQ(texts, c.texts);
  }
  // The tag is removed so later tests do not see it; the result is not checked.
  RemoveTag(item);
}

}  // namespace
}  // namespace corvel_test
