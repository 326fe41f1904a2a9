// Subscriptions and monitored items on a clock of the test's own: the
// publishing cycle, keep-alives, lifetime, queues, filters, and the Publish
// requests a session holds.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "TestValues.h"
#include "UaClient.h"
#include "opcua/ItemListener.h"
#include "opcua/Session.h"
#include "opcua/StatusCodes.h"

namespace opcua {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Collects the monitored-item notifications of every data-change extension in a message, in order.
// Extensions that do not decode as a DataChangeNotification, such as a status change, are skipped,
// so a keep-alive gives an empty vector.
std::vector<MonitoredItemNotification> Notifications(const NotificationMessage& m) {
  std::vector<MonitoredItemNotification> all;
  for (const ExtensionObject& x : m.notificationData) {
    DataChangeNotification change;
    if (DecodeExtension(x, change)) all.insert(all.end(), change.monitoredItems.begin(), change.monitoredItems.end());
  }
  return all;
}

class SubscriptionTest : public ::testing::Test {
 protected:
  // The publishing interval of 100 fixes the cycle length that At() assumes, and keepAlive and
  // lifetime count those cycles. With the defaults a keep-alive is due every 3 cycles and, as the
  // lifetime test shows, expiry comes on the ninth cycle without requests. The split test shows
  // that a maxNotifications of 2 caps each message at two notifications.
  static Subscription::Settings Settings(uint32_t keepAlive = 3, uint32_t lifetime = 9, uint32_t maxNotifications = 0) {
    Subscription::Settings s;
    s.publishingInterval = 100;
    s.maxKeepAliveCount = keepAlive;
    s.lifetimeCount = lifetime;
    s.maxNotifications = maxNotifications;
    return s;
  }

  // A monitored item that follows an item's value, primed with its current value.
  MonitoredItem* Follow(Subscription& s, const std::string& itemId, uint32_t queueSize = 10, bool discardOldest = true,
                        DataChangeTrigger trigger = DataChangeTrigger::StatusValueTimestamp) {
    // The item reads the Value attribute of the string node in namespace 1 named by itemId and is
    // bound to the fixture's address space. Its id comes from the subscription's own counter.
    auto item = std::make_unique<MonitoredItem>(s, s.NextMonitoredItemId(),
                                                ReadValueId{Item(itemId), attr::Value, "", {}}, itemId, &space);
    MonitoredItem::Parameters p;
    // The client handle is the server id plus 1000. The first item of a fresh subscription gets id
    // 1, which gives 1001 as the change test expects.
    p.clientHandle = item->Id() + 1000;
    p.queueSize = queueSize;
    p.discardOldest = discardOldest;
    p.trigger = trigger;
    item->SetParameters(p);
    // Add takes ownership of the item. The returned pointer is what the tests keep to read the
    // parameters back.
    MonitoredItem* added = s.Add(std::move(item));
    // Primes the item with the item's current value, so the first message already carries one
    // notification per item. No value is fed in when the id is not in the space.
    if (opcua::Item* source = space.FindItem(itemId)) added->OnValue(AddressSpace::ItemValue(*source));
    return added;
  }

  // A monitored item of the value that reports changes beyond an absolute deadband.
  MonitoredItem* FollowWithDeadband(Subscription& s, const std::string& itemId, double deadband) {
    // Parameters are read back, changed and set again, so the queue size, client handle and
    // StatusValue trigger chosen by Follow stay in place. Only the deadband is added.
    MonitoredItem* item = Follow(s, itemId, 10, true, DataChangeTrigger::StatusValue);
    MonitoredItem::Parameters p = item->Params();
    p.deadbandType = DeadbandType::Absolute;
    p.deadbandValue = deadband;
    item->SetParameters(p);
    return item;
  }

  static NodeId Item(const std::string& id) { return NodeId::String(1, id); }

  // The cycle that falls due n intervals after t0.
  Clock::time_point At(int n) const { return t0 + n * 100ms; }

  // Each test gets a fresh space and start time. Subscriptions built with t0 fall due at t0 + n ×
  // 100 ms, however much real time has passed.
  AddressSpace space;
  Clock::time_point t0 = Clock::now();
};

// With a keep-alive count of 3, the first cycle at At(1) publishes an empty keep-alive at once.
// Cycles 2 and 3 stay quiet, and cycle 4 sends the next keep-alive.
TEST_F(SubscriptionTest, FirstCycleSendsAKeepAliveThenEveryKeepAliveCount) {
  Subscription s(1, Settings(3), true, t0);
  EXPECT_EQ(s.NextCycle(), At(1));
  ASSERT_EQ(s.Cycle(At(1), true, space), Subscription::Action::Publish);
  bool more = true;
  NotificationMessage keepAlive = s.TakeMessage(more);
  EXPECT_TRUE(keepAlive.notificationData.empty());
  EXPECT_EQ(keepAlive.sequenceNumber, 1u);  // the next number, not used up
  EXPECT_FALSE(more);
  EXPECT_EQ(s.Cycle(At(2), true, space), Subscription::Action::None);
  EXPECT_EQ(s.Cycle(At(3), true, space), Subscription::Action::None);
  EXPECT_EQ(s.Cycle(At(4), true, space), Subscription::Action::Publish);
  // Because a keep-alive does not use up its number, the second keep-alive again shows 1.
  EXPECT_EQ(s.TakeMessage(more).sequenceNumber, 1u);
}

TEST_F(SubscriptionTest, ChangesGoOutWithSequenceNumbersAndStayForRepublish) {
  ItemHandle h = space.CreateItem("dev.x", test::MakeI4(1), 0xC0, false);
  Subscription s(1, Settings(), true, t0);
  Follow(s, "dev.x");
  ASSERT_EQ(s.Cycle(At(1), true, space), Subscription::Action::Publish);
  bool more = false;
  NotificationMessage first = s.TakeMessage(more);
  ASSERT_EQ(Notifications(first).size(), 1u);
  EXPECT_EQ(first.sequenceNumber, 1u);

  // Two updates between cycles queue two notifications in a queue of 10. The second message
  // delivers both in order as sequence number 2.
  space.UpdateItem(h, test::MakeI4(2), 0xC0, nullptr);
  space.UpdateItem(h, test::MakeI4(3), 0xC0, nullptr);
  ASSERT_EQ(s.Cycle(At(2), true, space), Subscription::Action::Publish);
  NotificationMessage second = s.TakeMessage(more);
  auto values = Notifications(second);
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].value.value, Variant::Int32(2));
  EXPECT_EQ(values[1].value.value, Variant::Int32(3));
  EXPECT_EQ(values[0].clientHandle, 1001u);
  EXPECT_EQ(second.sequenceNumber, 2u);

  // Sent messages stay available for republish until acknowledged. Acknowledging 1 removes it, so
  // a second acknowledgement is BadSequenceNumberUnknown and FindSent(1) is null while message 2
  // remains.
  EXPECT_EQ(s.AvailableSequenceNumbers(), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(s.Acknowledge(1), status::Good);
  EXPECT_EQ(s.Acknowledge(1), status::BadSequenceNumberUnknown);
  ASSERT_NE(s.FindSent(2), nullptr);
  EXPECT_EQ(Notifications(*s.FindSent(2)).size(), 2u);
  EXPECT_EQ(s.FindSent(1), nullptr);
  space.RemoveItem(h);
}

TEST_F(SubscriptionTest, WithoutRequestsItGoesLateAndExpiresAfterItsLifetime) {
  space.CreateItem("dev.late", test::MakeI4(1), 0xC0, false);
  Subscription s(1, Settings(3, 9), true, t0);
  Follow(s, "dev.late");
  // With no Publish request available the subscription cannot send its primed notification, so it
  // is Late from cycle 1. Cycles 1 to 8 do nothing, and cycle 9, equal to the lifetime count,
  // reports Expired.
  for (int n = 1; n < 9; ++n) {
    ASSERT_EQ(s.Cycle(At(n), false, space), Subscription::Action::None) << n;
    EXPECT_TRUE(s.Late());
  }
  EXPECT_EQ(s.Cycle(At(9), false, space), Subscription::Action::Expired);
}

// The queue sees 1 (primed) and then 2 to 5. Size 3 with discardOldest keeps 3, 4, 5 and flags the
// first one kept. Discarding the newest keeps 1, 2 and puts 5 in the last slot with the flag. Size
// 1 keeps only 5 and sets no flag.
TEST_F(SubscriptionTest, QueueOverflowKeepsTheNewestOrTheOldest) {
  struct Case {
    uint32_t queueSize;
    bool discardOldest;
    std::vector<int32_t> values;
    int overflowAt;  // index of the value that carries the overflow bit, -1 none
  } cases[] = {
      {3, true, {3, 4, 5}, 0},
      {3, false, {1, 2, 5}, 2},
      {1, true, {5}, -1},
  };
  int round = 0;
  for (const Case& c : cases) {
    // Each round needs its own item name because the shared space keeps the items of earlier
    // rounds.
    std::string id = "dev.q" + std::to_string(round++);
    ItemHandle h = space.CreateItem(id, test::MakeI4(1), 0xC0, false);
    Subscription s(1, Settings(), true, t0);
    Follow(s, id, c.queueSize, c.discardOldest);
    for (int v = 2; v <= 5; ++v) space.UpdateItem(h, test::MakeI4(v), 0xC0, nullptr);
    bool more = false;
    // TakeMessage is called without a Cycle here and still returns the queued values.
    auto got = Notifications(s.TakeMessage(more));
    ASSERT_EQ(got.size(), c.values.size()) << id;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].value.value, Variant::Int32(c.values[i])) << id << " #" << i;
      // A value counts as overflowed only when every bit of kOverflowBits is set in its status.
      bool overflow = (got[i].value.status & status::kOverflowBits) == status::kOverflowBits;
      EXPECT_EQ(overflow, static_cast<int>(i) == c.overflowAt) << id << " #" << i;
    }
  }
}

TEST_F(SubscriptionTest, TriggerAndDeadbandDecideWhatIsAChange) {
  ItemHandle h = space.CreateItem("dev.f", test::MakeI4(10), 0xC0, false);
  Subscription s(1, Settings(), true, t0);
  // Four items with different filters watch the same node, so one series of updates shows how each
  // filter decides what is a change.
  MonitoredItem* statusOnly = Follow(s, "dev.f", 10, true, DataChangeTrigger::Status);
  MonitoredItem* valueOnly = Follow(s, "dev.f", 10, true, DataChangeTrigger::StatusValue);
  MonitoredItem* deadband = FollowWithDeadband(s, "dev.f", 1.0);
  MonitoredItem* everything = Follow(s, "dev.f");
  bool more = false;
  s.TakeMessage(more);  // the first values

  // This gives a source time later than now while the value stays 10, so only the timestamp
  // changes.
  DateTime later = Now() + 10000000;
  space.UpdateItem(h, test::MakeI4(10), 0xC0, &later);   // the time alone
  space.UpdateItem(h, test::MakeI4(11), 0xC0, nullptr);  // within the deadband
  space.UpdateItem(h, test::MakeI4(13), 0xC0, nullptr);  // beyond it
  space.UpdateItem(h, test::MakeI4(13), 0x08, nullptr);  // the status
  // The Status trigger counts only the last update. StatusValue counts 11, 13 and the status. The
  // deadband of 1.0 drops 11, since |11 − 10| = 1 is not beyond it, leaving 2.
  // StatusValueTimestamp adds the time-only update, making 4.
  std::map<uint32_t, int> counts;
  for (auto& n : Notifications(s.TakeMessage(more))) counts[n.clientHandle]++;
  EXPECT_EQ(counts[statusOnly->Params().clientHandle], 1);
  EXPECT_EQ(counts[valueOnly->Params().clientHandle], 3);
  EXPECT_EQ(counts[deadband->Params().clientHandle], 2);
  EXPECT_EQ(counts[everything->Params().clientHandle], 4);
}

// While an item is Bad its notifications carry no value, so a new value
// behind the Bad status is no change; its return to Good is, even with the
// value it had before, for every filter.
TEST_F(SubscriptionTest, ABadSpellIsReportedWithoutValuesAndItsEndWithTheValue) {
  ItemHandle h = space.CreateItem("dev.b", test::MakeI4(5), 0xC0, false);
  Subscription s(1, Settings(), true, t0);
  MonitoredItem* statusOnly = Follow(s, "dev.b", 10, true, DataChangeTrigger::Status);
  MonitoredItem* value = Follow(s, "dev.b", 10, true, DataChangeTrigger::StatusValue);
  MonitoredItem* deadband = FollowWithDeadband(s, "dev.b", 1.0);
  bool more = false;
  s.TakeMessage(more);  // the first values

  // The statuses each quality maps to are given by the expected array: 0x08 → BadNotConnected,
  // 0x00 → Bad, 0xC0 → Good, 0x40 → Uncertain. The second update is the only one dropped, since
  // its status equals the one before.
  space.UpdateItem(h, test::MakeI4(5), 0x08, nullptr);   // the device goes away
  space.UpdateItem(h, test::MakeI4(6), 0x08, nullptr);   // a value nobody may see
  space.UpdateItem(h, test::MakeI4(0), 0x00, nullptr);   // another bad status
  space.UpdateItem(h, test::MakeI4(5), 0xC0, nullptr);   // back, with the old value
  space.UpdateItem(h, test::MakeI4(10), 0x40, nullptr);  // uncertain, with its value
  std::map<uint32_t, std::vector<DataValue>> got;
  for (auto& n : Notifications(s.TakeMessage(more))) got[n.clientHandle].push_back(n.value);
  for (MonitoredItem* item : {statusOnly, value, deadband}) {
    SCOPED_TRACE(item->Id());
    const auto& values = got[item->Params().clientHandle];
    ASSERT_EQ(values.size(), 4u);
    // These values hold for all three filters. Both Bad notifications carry no value. Good reports
    // 5 even though 5 was the last value seen before the Bad spell, and Uncertain reports 10.
    const std::pair<StatusCode, Variant> expected[] = {{status::BadNotConnected, Variant()},
                                                       {status::Bad, Variant()},
                                                       {status::Good, Variant::Int32(5)},
                                                       {status::Uncertain, Variant::Int32(10)}};
    for (size_t i = 0; i < values.size(); ++i) {
      EXPECT_EQ(values[i].status, expected[i].first) << i;
      EXPECT_EQ(values[i].hasValue, !expected[i].second.IsNull()) << i;
      EXPECT_EQ(values[i].value, expected[i].second) << i;
    }
  }
}

TEST_F(SubscriptionTest, MaxNotificationsSplitsTheChangesOverMessages) {
  // Five items, each primed with one value, give five notifications. A limit of 2 per message
  // splits them 2, 2, 1 over sequence numbers 1 to 3.
  Subscription s(1, Settings(3, 9, 2), true, t0);
  for (int i = 0; i < 5; ++i) {
    std::string id = "dev.m" + std::to_string(i);
    space.CreateItem(id, test::MakeI4(i), 0xC0, false);
    Follow(s, id);
  }
  std::vector<size_t> sizes;
  std::vector<uint32_t> sequence;
  // more starts true so the loop runs at least once. TakeMessage clears it with the last part.
  bool more = true;
  while (more) {
    NotificationMessage m = s.TakeMessage(more);
    sizes.push_back(Notifications(m).size());
    sequence.push_back(m.sequenceNumber);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{2, 2, 1}));
  EXPECT_EQ(sequence, (std::vector<uint32_t>{1, 2, 3}));
}

TEST_F(SubscriptionTest, DisabledPublishingSendsKeepAlivesOnly) {
  space.CreateItem("dev.d", test::MakeI4(1), 0xC0, false);
  // Publishing is disabled and the keep-alive count is 1, so the first cycle publishes an empty
  // keep-alive while the primed value is held. Once SetEnabled(true) is called, the next cycle
  // delivers that held notification.
  Subscription s(1, Settings(1), false, t0);
  Follow(s, "dev.d");
  ASSERT_EQ(s.Cycle(At(1), true, space), Subscription::Action::Publish);
  bool more = true;
  EXPECT_TRUE(s.TakeMessage(more).notificationData.empty());
  s.SetEnabled(true);
  ASSERT_EQ(s.Cycle(At(2), true, space), Subscription::Action::Publish);
  EXPECT_EQ(Notifications(s.TakeMessage(more)).size(), 1u);
}

TEST_F(SubscriptionTest, SampledAttributesAreReadOnTheCycle) {
  // A keep-alive count of 100 means any Publish within these three cycles comes from a sample, not
  // a keep-alive. The sampling interval equals the publishing interval, so each cycle reads the
  // attribute once.
  Subscription s(1, Settings(100), true, t0);
  auto item = std::make_unique<MonitoredItem>(
      s, 1, ReadValueId{NodeId(0, id::ServerStatusCurrentTime), attr::Value, "", {}}, std::string());
  MonitoredItem::Parameters p;
  p.samplingInterval = 100;
  item->SetParameters(p);
  s.Add(std::move(item));
  int messages = 0;
  for (int n = 1; n <= 3; ++n) {
    auto before = Now();
    // Waiting until Now() moves makes each sample read a different time.
    while (Now() == before) {
    }  // the clock must move between samples
    if (s.Cycle(At(n), true, space) == Subscription::Action::Publish) {
      bool more = false;
      // A cycle counts only when its message carries exactly one notification.
      messages += Notifications(s.TakeMessage(more)).size() == 1 ? 1 : 0;
    }
  }
  EXPECT_EQ(messages, 3);
}

// Publish requests as a session holds and answers them.
class SessionPublishTest : public SubscriptionTest {
 protected:
  void SetUp() override {
    // Publish requests need a connection to refer to. Its send callback drops everything, so
    // answers are read from the out vector instead.
    connection = std::make_shared<Connection>(-1, -1, -1, "test", TransportLimits{},
                                              [](const std::shared_ptr<Connection>&, uint32_t, std::string&&) {});
  }
  void TearDown() override { session.RemoveAllSubscriptions(); }
  // The default deadline of time_point::max() never falls due. The request handle simply mirrors
  // the id.
  PendingPublish Request(uint32_t id, Clock::time_point deadline = Clock::time_point::max()) {
    PendingPublish p;
    p.connection = connection;
    p.requestId = id;
    p.requestHandle = id;
    p.deadline = deadline;
    return p;
  }
  // The status and, when Good, the response of an answer.
  static StatusCode Decode(const Outgoing& out, PublishResponse& response) {
    return test::UaClient::DecodeResponse(out.message, response);
  }

  std::shared_ptr<Connection> connection;
  Session session{NodeId(1, 1), NodeId::Opaque(0, "token"), "test", 60000};
};

TEST_F(SessionPublishTest, RequestsWithoutSubscriptionsAreRefused) {
  std::vector<Outgoing> out;
  // With no subscription in the session, the request is answered at once with BadNoSubscription
  // instead of being held.
  session.QueuePublish(Request(1), out);
  ASSERT_EQ(out.size(), 1u);
  PublishResponse response;
  EXPECT_EQ(Decode(out[0], response), status::BadNoSubscription);
}

TEST_F(SessionPublishTest, ALateSubscriptionAnswersTheNextRequestAtOnce) {
  space.CreateItem("dev.s", test::MakeI4(1), 0xC0, false);
  session.AddSubscription(std::make_unique<Subscription>(7, Settings(), true, t0));
  Follow(*session.FindSubscription(7), "dev.s");
  std::vector<Outgoing> out;
  // The cycle has a notification but no request to answer, so nothing goes out and the
  // subscription turns late. The next queued request is then answered at once with message 1,
  // which is also listed as available for republish.
  session.RunCycles(At(1), space, out);
  EXPECT_TRUE(out.empty());
  session.QueuePublish(Request(1), out);
  ASSERT_EQ(out.size(), 1u);
  PublishResponse response;
  ASSERT_EQ(Decode(out[0], response), status::Good);
  EXPECT_EQ(response.subscriptionId, 7u);
  EXPECT_EQ(Notifications(response.notificationMessage).size(), 1u);
  EXPECT_EQ(response.availableSequenceNumbers, (std::vector<uint32_t>{1}));
}

TEST_F(SessionPublishTest, QueuedRequestsAreLimitedAndTimeOut) {
  // The large keep-alive and lifetime counts keep the subscription from expiring or using up the
  // queued requests on its own.
  session.AddSubscription(std::make_unique<Subscription>(7, Settings(1000, 100000), true, t0));
  std::vector<Outgoing> out;
  for (uint32_t id = 1; id <= 65; ++id)
    session.QueuePublish(Request(id, id == 2 ? At(1) : Clock::time_point::max()), out);
  ASSERT_EQ(out.size(), 1u);  // 65 > 64: the oldest goes
  PublishResponse response;
  EXPECT_EQ(Decode(out[0], response), status::BadTooManyPublishRequests);
  EXPECT_EQ(out[0].requestId, 1u);
  out.clear();
  session.RunCycles(At(1), space, out);
  ASSERT_GE(out.size(), 1u);
  // Request 2 is answered with BadTimeout as the first output of the cycle. Any keep-alive answer
  // on a remaining request comes after it, so ASSERT_GE allows more than one output.
  EXPECT_EQ(out[0].requestId, 2u);
  EXPECT_EQ(Decode(out[0], response), status::BadTimeout);
}

TEST_F(SessionPublishTest, AnExpiredSubscriptionIsReportedOnTheNextRequest) {
  // With a lifetime of 3 and no requests, the third cycle removes the subscription from the
  // session. The next request still gets a Good response for id 7, carrying one
  // StatusChangeNotification with BadTimeout.
  session.AddSubscription(std::make_unique<Subscription>(7, Settings(1, 3), true, t0));
  std::vector<Outgoing> out;
  for (int n = 1; n <= 3; ++n) session.RunCycles(At(n), space, out);
  EXPECT_EQ(session.FindSubscription(7), nullptr);
  session.QueuePublish(Request(1), out);
  ASSERT_EQ(out.size(), 1u);
  PublishResponse response;
  ASSERT_EQ(Decode(out[0], response), status::Good);
  EXPECT_EQ(response.subscriptionId, 7u);
  ASSERT_EQ(response.notificationMessage.notificationData.size(), 1u);
  StatusChangeNotification change;
  ASSERT_TRUE(DecodeExtension(response.notificationMessage.notificationData[0], change));
  EXPECT_EQ(change.status, status::BadTimeout);
}

TEST_F(SessionPublishTest, RequestsOfAClosedConnectionAreDropped) {
  space.CreateItem("dev.c", test::MakeI4(1), 0xC0, false);
  session.AddSubscription(std::make_unique<Subscription>(7, Settings(), true, t0));
  Follow(*session.FindSubscription(7), "dev.c");
  std::vector<Outgoing> out;
  // The request is queued while the connection is open and closed before the cycle runs. The
  // closed connection's request is not used: nothing is sent and the notification stays queued.
  session.QueuePublish(Request(1), out);  // the keep-alive of the first cycle waits for it
  connection->Close();
  session.RunCycles(At(1), space, out);
  EXPECT_TRUE(out.empty()) << "the notification must stay for a live request";
  EXPECT_TRUE(session.FindSubscription(7)->HasNotifications());
}

// The item listener (the publisher to a message broker) hears an item's
// changes exactly as a client subscribed with the trigger
// StatusValueTimestamp does: the same values, statuses and source times, in
// the same order; a change of the time alone too, which a client that
// subscribes after it is told of.
TEST_F(SubscriptionTest, TheItemListenerHearsWhatATimestampSubscriptionReports) {
  struct Heard : ItemListener {
    // Only OnItemChanged records anything. The other callbacks are empty because the test compares
    // change values alone.
    void OnItemCreated(uint32_t, const std::string&, const ItemOwner&, uint32_t, const DataValue&) override {}
    void OnItemRetyped(uint32_t, uint32_t) override {}
    void OnItemChanged(uint32_t, const DataValue& value) override { values.push_back(value); }
    void OnItemRemoved(uint32_t) override {}
    std::vector<DataValue> values;
  } heard;
  ItemHandle h = space.CreateItem("dev.v", test::MakeR8(1.0), 0xC0, false);
  space.AddListener(&heard);
  Subscription s(1, Settings(), true, t0);
  // A queue of 100 holds every change of the fourteen steps, so no overflow bit disturbs the
  // comparison.
  MonitoredItem* item = Follow(s, "dev.v", 100, true, DataChangeTrigger::StatusValueTimestamp);
  bool more = false;
  s.TakeMessage(more);  // the first value

  const DateTime base = Now();
  struct Step {
    double value;
    uint16_t quality;
    DateTime offset;  // of the source time from base; -1: none given
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Step steps[] = {
      {1.0, 0xC0, 10},   // the time alone
      {1.0, 0xC0, 10},   // nothing: no change
      {2.0, 0xC0, 20},   // the value
      {2.0, 0x40, -1},   // the status
      {2.0, 0x40, 30},   // the time alone
      {-0.0, 0x40, 40},  // a value
      {0.0, 0x40, 40},   // the same number, other bits: no change
      {nan, 0xC0, 60},   // a status and a value
      {nan, 0xC0, 70},   // NaN equals nothing, itself neither: a change
      {3.0, 0x08, 80},   // Bad: no value
      {4.0, 0x08, 80},   // a value behind Bad: no change
      {4.0, 0x08, 90},   // the time of Bad
      {4.0, 0x00, 90},   // another Bad status
      {4.0, 0xC0, -1},   // back, with the value
  };
  for (const Step& step : steps) {
    const DateTime at = base + step.offset;
    space.UpdateItem(h, test::MakeR8(step.value), step.quality, step.offset < 0 ? nullptr : &at);
  }
  std::vector<DataValue> reported;
  for (auto& n : Notifications(s.TakeMessage(more)))
    if (n.clientHandle == item->Params().clientHandle) reported.push_back(n.value);
  // Fourteen steps minus the three marked as no change (the second, seventh and eleventh) leave 11
  // changes.
  ASSERT_EQ(heard.values.size(), 11u);
  ASSERT_EQ(heard.values.size(), reported.size());
  for (size_t i = 0; i < reported.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(heard.values[i].status, reported[i].status);
    EXPECT_EQ(heard.values[i].hasValue, reported[i].hasValue);
    EXPECT_EQ(heard.values[i].sourceTimestamp, reported[i].sourceTimestamp);
    if (heard.values[i].hasValue) {
      // Values are compared as numbers, with NaN matched only through isnan. Since -0.0 == 0.0,
      // the sign of zero is not checked here.
      const double a = ScalarDouble(heard.values[i].value.scalar), b = ScalarDouble(reported[i].value.scalar);
      EXPECT_TRUE(a == b || (std::isnan(a) && std::isnan(b))) << a << " " << b;
    }
  }
  // heard is a local of this test, so it is taken off the space's listeners before it goes out of
  // scope.
  space.RemoveListener(&heard);
}

}  // namespace
}  // namespace opcua
