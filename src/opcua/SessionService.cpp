// Session: CreateSession, ActivateSession (anonymous only) and CloseSession.

#include <sys/random.h>

#include <algorithm>

#include "opcua/Limits.h"
#include "opcua/Server.h"
#include "opcua/Services.h"
#include "opcua/StatusCodes.h"

namespace opcua::service {

namespace {

ByteString RandomBytes(size_t count) {
  ByteString out;
  out.data.resize(count);
  size_t filled = 0;
  while (filled < count) {
    ssize_t n = ::getrandom(out.data.data() + filled, count - filled, 0);
    if (n <= 0) break;
    filled += static_cast<size_t>(n);
  }
  return out;
}

// A session may use anonymous access only: a null token or an anonymous one.
StatusCode CheckIdentity(const ExtensionObject& token) {
  if (token.IsNull()) return status::Good;
  AnonymousIdentityToken anonymous;
  if (DecodeExtension(token, anonymous)) return status::Good;
  return status::BadIdentityTokenInvalid;
}

}  // namespace

void CreateSession(ServiceCall& call, CreateSessionRequest& request) {
  double timeout =
      request.requestedSessionTimeout > 0 ? request.requestedSessionTimeout : limits::kDefaultSessionTimeoutMs;
  timeout = std::clamp(timeout, limits::kMinSessionTimeoutMs, limits::kMaxSessionTimeoutMs);
  NodeId sessionId(1, call.server.NextSessionNumber());
  NodeId token = NodeId::Opaque(0, RandomBytes(limits::kNonceLength).data);
  auto session = std::make_unique<Session>(sessionId, token, request.sessionName, timeout);
  session->channelId = call.connection->ChannelId();
  session->channel = call.connection;
  if (!call.server.AddSession(std::move(session))) {
    call.Fault(status::BadTooManySessions);
    return;
  }
  CreateSessionResponse response;
  response.sessionId = sessionId;
  response.authenticationToken = token;
  response.revisedSessionTimeout = timeout;
  response.serverNonce = RandomBytes(limits::kNonceLength);
  response.serverEndpoints.push_back(call.server.Endpoint());
  response.maxRequestMessageSize = TransportLimits{}.maxMessageSize;
  call.Reply(response);
}

void ActivateSession(ServiceCall& call, ActivateSessionRequest& request) {
  Session* session = call.server.FindSession(request.requestHeader.authenticationToken);
  if (!session) {
    call.Fault(status::BadSessionIdInvalid);
    return;
  }
  StatusCode identity = CheckIdentity(request.userIdentityToken);
  if (identity != status::Good) {
    call.Fault(identity);
    return;
  }
  // A session may move to a new channel (the client reconnected).
  session->channelId = call.connection->ChannelId();
  session->channel = call.connection;
  session->activated = true;
  session->Touch(std::chrono::steady_clock::now());
  call.server.SessionsChanged();
  ActivateSessionResponse response;
  response.serverNonce = RandomBytes(limits::kNonceLength);
  response.results.assign(request.clientSoftwareCertificates.size(), status::Good);
  call.Reply(response);
}

void CloseSession(ServiceCall& call, CloseSessionRequest& request) {
  Session* session = call.server.FindSession(request.requestHeader.authenticationToken);
  if (!session) {
    call.Fault(status::BadSessionIdInvalid);
    return;
  }
  if (session->channelId != call.connection->ChannelId()) {
    call.Fault(status::BadSecureChannelIdInvalid);
    return;
  }
  std::vector<Outgoing> out;
  call.server.CloseSession(session, out);
  call.server.SessionsChanged();
  call.session = nullptr;
  CloseSessionResponse response;
  call.Reply(response);  // releases the lock
  SendAll(out);
}

}  // namespace opcua::service
