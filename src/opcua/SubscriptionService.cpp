// Subscription: CreateSubscription, ModifySubscription, DeleteSubscriptions,
// SetPublishingMode, Publish and Republish.

#include <algorithm>
#include <cmath>

#include "opcua/Limits.h"
#include "opcua/Server.h"
#include "opcua/Services.h"
#include "opcua/StatusCodes.h"

namespace opcua::service {

namespace {

// The settings the server grants: a publishing interval no shorter than the
// server's rate, a keep-alive count of at least one and a lifetime of at
// least three keep-alive periods.
Subscription::Settings Revise(double interval, uint32_t lifetime, uint32_t keepAlive, uint32_t maxNotifications,
                              uint8_t priority, uint32_t rateMs) {
  Subscription::Settings s;
  if (!std::isfinite(interval) || interval < rateMs) interval = rateMs;
  s.publishingInterval = std::min(interval, limits::kMaxPublishingIntervalMs);
  s.maxKeepAliveCount = std::clamp<uint32_t>(keepAlive ? keepAlive : 10, 1, limits::kMaxKeepAliveCount);
  s.lifetimeCount = std::clamp<uint32_t>(std::max(lifetime, 3 * s.maxKeepAliveCount), 3, limits::kMaxLifetimeCount);
  s.maxNotifications = maxNotifications;
  s.priority = priority;
  return s;
}

}  // namespace

void CreateSubscription(ServiceCall& call, CreateSubscriptionRequest& request) {
  Session& session = *call.session;
  if (session.Subscriptions().size() >= limits::kMaxSubscriptionsPerSession) {
    return call.Fault(status::BadTooManySubscriptions);
  }
  Subscription::Settings settings =
      Revise(request.requestedPublishingInterval, request.requestedLifetimeCount, request.requestedMaxKeepAliveCount,
             request.maxNotificationsPerPublish, request.priority, call.server.RateMs());
  uint32_t id = call.server.NextSubscriptionId();
  session.AddSubscription(
      std::make_unique<Subscription>(id, settings, request.publishingEnabled, std::chrono::steady_clock::now()));
  call.server.WakePublisher();
  CreateSubscriptionResponse response;
  response.subscriptionId = id;
  response.revisedPublishingInterval = settings.publishingInterval;
  response.revisedLifetimeCount = settings.lifetimeCount;
  response.revisedMaxKeepAliveCount = settings.maxKeepAliveCount;
  call.Reply(response);
}

void ModifySubscription(ServiceCall& call, ModifySubscriptionRequest& request) {
  Subscription* subscription = call.session->FindSubscription(request.subscriptionId);
  if (!subscription) return call.Fault(status::BadSubscriptionIdInvalid);
  Subscription::Settings settings =
      Revise(request.requestedPublishingInterval, request.requestedLifetimeCount, request.requestedMaxKeepAliveCount,
             request.maxNotificationsPerPublish, request.priority, call.server.RateMs());
  subscription->Modify(settings, std::chrono::steady_clock::now());
  call.server.WakePublisher();
  ModifySubscriptionResponse response;
  response.revisedPublishingInterval = settings.publishingInterval;
  response.revisedLifetimeCount = settings.lifetimeCount;
  response.revisedMaxKeepAliveCount = settings.maxKeepAliveCount;
  call.Reply(response);
}

void DeleteSubscriptions(ServiceCall& call, DeleteSubscriptionsRequest& request) {
  if (request.subscriptionIds.empty()) return call.Fault(status::BadNothingToDo);
  Session& session = *call.session;
  DeleteSubscriptionsResponse response;
  for (uint32_t id : request.subscriptionIds) {
    if (session.FindSubscription(id)) {
      session.RemoveSubscription(id);
      response.results.push_back(status::Good);
    } else {
      response.results.push_back(status::BadSubscriptionIdInvalid);
    }
  }
  std::vector<Outgoing> out;
  if (session.Subscriptions().empty()) session.FailPendingPublishes(status::BadNoSubscription, out);
  call.Reply(response);
  SendAll(out);
}

void SetPublishingMode(ServiceCall& call, SetPublishingModeRequest& request) {
  if (request.subscriptionIds.empty()) return call.Fault(status::BadNothingToDo);
  SetPublishingModeResponse response;
  for (uint32_t id : request.subscriptionIds) {
    Subscription* subscription = call.session->FindSubscription(id);
    if (subscription) subscription->SetEnabled(request.publishingEnabled);
    response.results.push_back(subscription ? status::Good : status::BadSubscriptionIdInvalid);
  }
  call.Reply(response);
}

void Publish(ServiceCall& call, PublishRequest& request) {
  Session& session = *call.session;
  PendingPublish pending;
  pending.connection = call.connection;
  pending.requestId = call.requestId;
  pending.requestHandle = request.requestHeader.requestHandle;
  if (request.requestHeader.timeoutHint) {
    pending.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(request.requestHeader.timeoutHint);
  }
  for (const SubscriptionAcknowledgement& ack : request.subscriptionAcknowledgements) {
    Subscription* subscription = session.FindSubscription(ack.subscriptionId);
    pending.acknowledgements.push_back(subscription ? subscription->Acknowledge(ack.sequenceNumber)
                                                    : status::BadSubscriptionIdInvalid);
  }
  std::vector<Outgoing> out;
  session.QueuePublish(std::move(pending), out);
  call.server.WakePublisher();
  call.lock.unlock();
  SendAll(out);
}

void Republish(ServiceCall& call, RepublishRequest& request) {
  Subscription* subscription = call.session->FindSubscription(request.subscriptionId);
  if (!subscription) return call.Fault(status::BadSubscriptionIdInvalid);
  const NotificationMessage* message = subscription->FindSent(request.retransmitSequenceNumber);
  if (!message) return call.Fault(status::BadMessageNotAvailable);
  RepublishResponse response;
  response.notificationMessage = *message;
  call.Reply(response);
}

}  // namespace opcua::service
