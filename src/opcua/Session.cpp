/*
 * Per-session publishing and browse state: Publish requests are queued ahead, answered as
 * subscriptions fall due, timed out at their deadlines, or used to report subscriptions that
 * expired. Every response is encoded into an Outgoing that is appended to the caller's out vector;
 * nothing here sends. Browse continuation points hold the references still owed, under ids that
 * are never 0. A pending password check stays attached to the session until it ends or the session
 * drops it.
 */
#include "opcua/Session.h"

#include "opcua/Limits.h"
#include "opcua/StatusCodes.h"

namespace opcua {

namespace {

// The connection is weak, so the fault can be built for a channel that is gone by the time it is
// sent.
Outgoing Fault(const std::weak_ptr<Connection>& connection, uint32_t requestId, uint32_t requestHandle,
               StatusCode code) {
  ServiceFault fault;
  fault.responseHeader.timestamp = Now();
  fault.responseHeader.requestHandle = requestHandle;
  fault.responseHeader.serviceResult = code;
  return Outgoing{connection, requestId, requestHandle, EncodeMessage(fault)};
}

Outgoing Fault(const PendingPublish& request, StatusCode code) {
  return Fault(request.connection, request.requestId, request.requestHandle, code);
}

}  // namespace

Session::Session(NodeId sessionId, NodeId authenticationToken, std::string name, double timeoutMs)
    : m_sessionId(std::move(sessionId)),
      m_token(std::move(authenticationToken)),
      m_name(std::move(name)),
      m_timeoutMs(timeoutMs),
      m_created(Clock::now()),
      m_lastActivity(m_created) {}

Session::~Session() = default;

void Session::BeginActivation(PasswordChecks::Ticket ticket, std::weak_ptr<Connection> connection, uint32_t requestId,
                              uint32_t requestHandle) {
  m_activation = Activation{std::move(ticket), std::move(connection), requestId, requestHandle};
}

// Drop() is true only for a check that had not begun; only that request is answered here. A
// running check answers it itself. The activation is cleared in both cases, so Activating() turns
// false.
void Session::DropActivation(std::vector<Outgoing>& out) {
  if (m_activation.check.Drop()) {
    out.push_back(
        Fault(m_activation.connection, m_activation.requestId, m_activation.requestHandle, status::BadSessionClosed));
  }
  m_activation = {};
}

// Strictly greater: with a 10000 ms time-out, the session is still alive exactly 10 s after its
// last activity and timed out just after that.
bool Session::TimedOut(Clock::time_point now) const {
  return now - m_lastActivity > std::chrono::duration<double, std::milli>(m_timeoutMs);
}

Subscription* Session::FindSubscription(uint32_t id) {
  auto it = m_subscriptions.find(id);
  return it == m_subscriptions.end() ? nullptr : it->second.get();
}

// emplace keeps any subscription already under this id; a duplicate id discards the new one.
void Session::AddSubscription(std::unique_ptr<Subscription> subscription) {
  uint32_t id = subscription->Id();
  m_subscriptions.emplace(id, std::move(subscription));
}

void Session::RemoveSubscription(uint32_t id) { m_subscriptions.erase(id); }

void Session::RemoveAllSubscriptions() { m_subscriptions.clear(); }

// These requests are removed without any answer.
void Session::DropDeadRequests() {
  // A response to a closed connection would only lose its notifications.
  for (auto it = m_publishQueue.begin(); it != m_publishQueue.end();) {
    auto connection = it->connection.lock();
    if (!connection || !connection->IsOpen()) {
      it = m_publishQueue.erase(it);
    } else {
      ++it;
    }
  }
}

// The order matters: dead requests are pruned, and every Publish resets each subscription's
// lifetime. Pending status changes are answered first, oldest first. Next comes the late
// subscription with the highest priority; on a tie the lowest id wins, because the map is ordered
// and the comparison is strict. BadNoSubscription comes only after that, so a session whose
// subscriptions all expired still learns why. Past the per-session cap the oldest queued requests
// are faulted, not the new one.
void Session::QueuePublish(PendingPublish&& request, std::vector<Outgoing>& out) {
  DropDeadRequests();
  for (auto& [id, subscription] : m_subscriptions) subscription->ResetLifetime();
  if (!m_statusChanges.empty()) {
    RespondStatusChange(request, out);
    return;
  }
  Subscription* late = nullptr;
  for (auto& [id, subscription] : m_subscriptions) {
    if (subscription->Late() && (!late || subscription->GetSettings().priority > late->GetSettings().priority)) {
      late = subscription.get();
    }
  }
  if (late) {
    Respond(request, *late, out);
    return;
  }
  if (m_subscriptions.empty()) {
    out.push_back(Fault(request, status::BadNoSubscription));
    return;
  }
  m_publishQueue.push_back(std::move(request));
  while (m_publishQueue.size() > limits::kMaxPublishRequestsPerSession) {
    out.push_back(Fault(m_publishQueue.front(), status::BadTooManyPublishRequests));
    m_publishQueue.pop_front();
  }
}

// Queued requests whose deadline has come (deadline <= now) are faulted BadTimeout before any
// cycle runs, so a cycle never answers a request that has already expired.
void Session::RunCycles(Clock::time_point now, AddressSpace& space, std::vector<Outgoing>& out) {
  DropDeadRequests();
  for (auto it = m_publishQueue.begin(); it != m_publishQueue.end();) {
    if (it->deadline <= now) {
      out.push_back(Fault(*it, status::BadTimeout));
      it = m_publishQueue.erase(it);
    } else {
      ++it;
    }
  }
  std::vector<uint32_t> expired;
  for (auto& [id, subscription] : m_subscriptions) {
    if (subscription->NextCycle() > now) continue;
    switch (subscription->Cycle(now, !m_publishQueue.empty(), space)) {
      case Subscription::Action::Publish:
        // One request is answered per pass; a subscription still late keeps consuming queued
        // requests until it catches up or the queue empties.
        do {
          PendingPublish request = std::move(m_publishQueue.front());
          m_publishQueue.pop_front();
          Respond(request, *subscription, out);
        } while (subscription->Late() && !m_publishQueue.empty());
        break;
      case Subscription::Action::Expired:
        expired.push_back(id);
        break;
      case Subscription::Action::None:
        break;
    }
  }
  // Expired ids are removed only after the loop, because erasing inside the range-for would break
  // iteration. The sequence number is read before removal, and the id is known to be present.
  for (uint32_t id : expired) {
    m_statusChanges.push_back({id, m_subscriptions[id]->NextSequenceNumber(), status::BadTimeout});
    RemoveSubscription(id);
  }
  // Each status change takes one queued request; any left over wait for the next Publish.
  while (!m_statusChanges.empty() && !m_publishQueue.empty()) {
    PendingPublish request = std::move(m_publishQueue.front());
    m_publishQueue.pop_front();
    RespondStatusChange(request, out);
  }
}

// Returns the earliest subscription cycle or publish deadline; time_point::max() when there is
// neither.
Session::Clock::time_point Session::NextWakeup() const {
  Clock::time_point next = Clock::time_point::max();
  for (const auto& [id, subscription] : m_subscriptions) next = std::min(next, subscription->NextCycle());
  for (const PendingPublish& request : m_publishQueue) next = std::min(next, request.deadline);
  return next;
}

void Session::FailPendingPublishes(StatusCode code, std::vector<Outgoing>& out) {
  for (const PendingPublish& request : m_publishQueue) out.push_back(Fault(request, code));
  m_publishQueue.clear();
}

// TakeMessage sets moreNotifications; the acknowledgement results travel with the request that
// carried them.
void Session::Respond(PendingPublish& request, Subscription& subscription, std::vector<Outgoing>& out) {
  PublishResponse response;
  response.responseHeader.timestamp = Now();
  response.responseHeader.requestHandle = request.requestHandle;
  response.subscriptionId = subscription.Id();
  response.notificationMessage = subscription.TakeMessage(response.moreNotifications);
  response.availableSequenceNumbers = subscription.AvailableSequenceNumbers();
  response.results = std::move(request.acknowledgements);
  out.push_back(Outgoing{request.connection, request.requestId, request.requestHandle, EncodeMessage(response)});
}

// The message carries a single StatusChangeNotification, and its publish time equals the response
// timestamp.
void Session::RespondStatusChange(PendingPublish& request, std::vector<Outgoing>& out) {
  StatusChange change = m_statusChanges.front();
  m_statusChanges.pop_front();
  PublishResponse response;
  response.responseHeader.timestamp = Now();
  response.responseHeader.requestHandle = request.requestHandle;
  response.subscriptionId = change.subscriptionId;
  response.notificationMessage.sequenceNumber = change.sequenceNumber;
  response.notificationMessage.publishTime = response.responseHeader.timestamp;
  StatusChangeNotification notification;
  notification.status = change.status;
  response.notificationMessage.notificationData.push_back(MakeExtension(notification));
  response.results = std::move(request.acknowledgements);
  out.push_back(Outgoing{request.connection, request.requestId, request.requestHandle, EncodeMessage(response)});
}

// Returns 0 when the table is full. The counter skips 0 when it wraps (4294967295 is followed by
// 1), so 0 always means no continuation point.
uint32_t Session::SaveContinuation(std::vector<ReferenceDescription>&& rest, uint32_t maxPerCall) {
  if (m_continuations.size() >= limits::kMaxContinuationPoints) return 0;
  uint32_t id = m_nextContinuation++;
  if (m_nextContinuation == 0) m_nextContinuation = 1;
  m_continuations.push_back({id, maxPerCall, std::move(rest)});
  return id;
}

// Taking a continuation point consumes it, so each id can be continued only once.
bool Session::TakeContinuation(uint32_t id, std::vector<ReferenceDescription>& rest, uint32_t& maxPerCall) {
  for (auto it = m_continuations.begin(); it != m_continuations.end(); ++it) {
    if (it->id == id) {
      rest = std::move(it->rest);
      maxPerCall = it->maxPerCall;
      m_continuations.erase(it);
      return true;
    }
  }
  return false;
}

// Releasing a continuation point takes it and discards the references.
bool Session::ReleaseContinuation(uint32_t id) {
  std::vector<ReferenceDescription> dropped;
  uint32_t max = 0;
  return TakeContinuation(id, dropped, max);
}

// The worker is created on first use; the caller may later move it out with TakeWorker.
JobThread& Session::Worker() {
  if (!m_worker) m_worker = std::make_unique<JobThread>();
  return *m_worker;
}

}  // namespace opcua
