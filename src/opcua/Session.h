#pragma once

// One client session: its identity and time-out, its subscriptions, the
// Publish requests it has sent ahead, its browse continuation points and the
// thread that runs its calls into the program's callbacks.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "opcua/AddressSpace.h"
#include "opcua/Connection.h"
#include "opcua/JobThread.h"
#include "opcua/PasswordChecks.h"
#include "opcua/Subscription.h"
#include "opcua/UserStore.h"

namespace opcua {

struct PendingPublish {
  std::weak_ptr<Connection> connection;
  uint32_t requestId = 0;
  uint32_t requestHandle = 0;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::vector<StatusCode> acknowledgements;
};

class Session {
 public:
  using Clock = std::chrono::steady_clock;

  Session(NodeId sessionId, NodeId authenticationToken, std::string name, double timeoutMs);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const NodeId& SessionId() const { return m_sessionId; }
  const NodeId& AuthenticationToken() const { return m_token; }
  const std::string& Name() const { return m_name; }
  double TimeoutMs() const { return m_timeoutMs; }
  Clock::time_point Created() const { return m_created; }

  bool activated = false;
  uint32_t channelId = 0;
  // The connection of the channel the session was created on, then of the
  // one it was last activated on; it holds that connection once activated.
  // That connection's peer address is the session's, also once the
  // connection is gone; a full table makes room by it (limits::kMaxSessions).
  BoundChannel channel;
  // Until then a full table does not close the session to make room, unless
  // its address holds another session never activated.
  Clock::time_point youngUntil;

  // Who the session acts for, set by ActivateSession.
  Role role = Role::None;
  std::string userName;  // empty: anonymous
  // The security of the channel it was last activated on, for the
  // administration: the policy's short name ("None") and the mode.
  std::string securityPolicy;
  std::string securityMode;
  // The nonce of our latest CreateSession/ActivateSession answer, which the
  // client's signature and an encrypted password must contain.
  std::string serverNonce;
  // The client's certificate (DER) of the channel that created the session.
  std::string clientCertificate;
  // An activation with a user name whose password is being checked (its
  // check waits for its turn or runs); one at a time. A full table does not
  // close the session to make room meanwhile.
  bool Activating() const { return m_activation.check.Held(); }
  // The request whose password check holds ticket; it is answered by the
  // check, or BadSessionClosed when the session closes before its turn.
  void BeginActivation(PasswordChecks::Ticket ticket, std::weak_ptr<Connection> connection, uint32_t requestId,
                       uint32_t requestHandle);
  // The check ran (or was given up): the session may be activated again.
  void EndActivation() { m_activation = {}; }
  // The session closes: a check that has not begun is dropped unrun and its
  // request answered BadSessionClosed (to out); one in progress answers
  // when it is done and finds the session gone.
  void DropActivation(std::vector<Outgoing>& out);
  // Activations refused in a row while the session was never activated.
  uint32_t failedActivations = 0;
  // "user "name"" or "anonymous client", for log lines.
  std::string UserText() const { return userName.empty() ? "anonymous client" : "user \"" + userName + "\""; }

  void Touch(Clock::time_point now) { m_lastActivity = now; }
  // The connection of the channel the session is bound to is still open.
  bool ChannelOpen() const {
    auto connection = channel.lock();
    return connection && connection->IsOpen();
  }
  bool TimedOut(Clock::time_point now) const;

  // Subscriptions.
  std::map<uint32_t, std::unique_ptr<Subscription>>& Subscriptions() { return m_subscriptions; }
  Subscription* FindSubscription(uint32_t id);
  void AddSubscription(std::unique_ptr<Subscription> subscription);
  void RemoveSubscription(uint32_t id);
  void RemoveAllSubscriptions();

  // Publishing. Responses are appended to out and sent by the caller.
  void QueuePublish(PendingPublish&& request, std::vector<Outgoing>& out);
  void RunCycles(Clock::time_point now, AddressSpace& space, std::vector<Outgoing>& out);
  Clock::time_point NextWakeup() const;
  void FailPendingPublishes(StatusCode code, std::vector<Outgoing>& out);

  // Browse continuation points: the references still to be returned.
  // 0 when the session holds as many as it may.
  uint32_t SaveContinuation(std::vector<ReferenceDescription>&& rest, uint32_t maxPerCall);
  bool TakeContinuation(uint32_t id, std::vector<ReferenceDescription>& rest, uint32_t& maxPerCall);
  bool ReleaseContinuation(uint32_t id);

  // The thread for this session's callback calls, made on first use.
  JobThread& Worker();
  std::unique_ptr<JobThread> TakeWorker() { return std::move(m_worker); }

 private:
  struct StatusChange {
    uint32_t subscriptionId;
    uint32_t sequenceNumber;
    StatusCode status;
  };
  struct Continuation {
    uint32_t id;
    uint32_t maxPerCall;
    std::vector<ReferenceDescription> rest;
  };

  void DropDeadRequests();
  void Respond(PendingPublish& request, Subscription& subscription, std::vector<Outgoing>& out);
  void RespondStatusChange(PendingPublish& request, std::vector<Outgoing>& out);

  // Whatever road a session goes by, its destruction drops its check.
  struct Activation {
    PasswordChecks::Ticket check;
    std::weak_ptr<Connection> connection;
    uint32_t requestId = 0;
    uint32_t requestHandle = 0;
  };

  NodeId m_sessionId;
  NodeId m_token;
  std::string m_name;
  double m_timeoutMs;
  Clock::time_point m_created;
  Clock::time_point m_lastActivity;
  std::map<uint32_t, std::unique_ptr<Subscription>> m_subscriptions;
  std::deque<PendingPublish> m_publishQueue;
  std::deque<StatusChange> m_statusChanges;
  std::deque<Continuation> m_continuations;
  uint32_t m_nextContinuation = 1;
  std::unique_ptr<JobThread> m_worker;
  Activation m_activation;
};

}  // namespace opcua
