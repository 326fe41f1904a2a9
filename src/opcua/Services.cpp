/*
 * Serves one request message: it decodes the encoding id, looks it up in a fixed table, decodes
 * the body into its typed request, takes the server's lock, binds the session where the service
 * needs one, and runs the handler, which answers through ServiceCall. Decoding happens before the
 * lock is taken, and Reply or Fault releases the lock before sending. DecodeRequest runs the same
 * decoding without the lock, a session or a reply.
 */
#include "opcua/Services.h"

#include "opcua/Crypto.h"
#include "opcua/Server.h"
#include "opcua/StatusCodes.h"

namespace opcua {

namespace {

// One table row per request type: run decodes and serves, while decode only checks that the body
// decodes.
struct ServiceEntry {
  uint32_t encodingId;
  void (*run)(ServiceCall& call, Decoder& d);
  bool (*decode)(Decoder& d);
};

// The header is copied before the decode result is checked, so a fault can still carry whatever
// request handle was read.
template <typename Request, void (*Handler)(ServiceCall&, Request&), bool kNeedsSession>
void Run(ServiceCall& call, Decoder& d) {
  Request request;
  Decode(d, request);
  call.header = request.requestHeader;
  if (!d.Ok()) {
    call.Fault(d.Error() == status::BadEncodingLimitsExceeded ? status::BadRequestTooLarge : status::BadDecodingError);
    return;
  }
  // The lock is taken only now, so a long or malformed body is decoded without holding it.
  call.lock.lock();
  // BindSession has already answered with a fault when it returns false.
  if (kNeedsSession && !call.BindSession()) return;
  Handler(call, request);
}

template <typename Request>
bool DecodeOnly(Decoder& d) {
  Request request;
  Decode(d, request);
  return d.Ok();
}

template <typename Request, void (*Handler)(ServiceCall&, Request&), bool kNeedsSession>
constexpr ServiceEntry Entry() {
  return {Layout<Request>::kBinaryId, &Run<Request, Handler, kNeedsSession>, &DecodeOnly<Request>};
}

// The services of this server, by the encoding id of their request.
constexpr ServiceEntry kServices[] = {
    Entry<GetEndpointsRequest, service::GetEndpoints, false>(),
    Entry<FindServersRequest, service::FindServers, false>(),
    Entry<CreateSessionRequest, service::CreateSession, false>(),
    Entry<ActivateSessionRequest, service::ActivateSession, false>(),
    Entry<CloseSessionRequest, service::CloseSession, false>(),
    Entry<BrowseRequest, service::Browse, true>(),
    Entry<BrowseNextRequest, service::BrowseNext, true>(),
    Entry<TranslateBrowsePathsRequest, service::TranslateBrowsePaths, true>(),
    Entry<RegisterNodesRequest, service::RegisterNodes, true>(),
    Entry<UnregisterNodesRequest, service::UnregisterNodes, true>(),
    Entry<ReadRequest, service::Read, true>(),
    Entry<WriteRequest, service::Write, true>(),
    Entry<CreateSubscriptionRequest, service::CreateSubscription, true>(),
    Entry<ModifySubscriptionRequest, service::ModifySubscription, true>(),
    Entry<DeleteSubscriptionsRequest, service::DeleteSubscriptions, true>(),
    Entry<SetPublishingModeRequest, service::SetPublishingMode, true>(),
    Entry<PublishRequest, service::Publish, true>(),
    Entry<RepublishRequest, service::Republish, true>(),
    Entry<CreateMonitoredItemsRequest, service::CreateMonitoredItems, true>(),
    Entry<ModifyMonitoredItemsRequest, service::ModifyMonitoredItems, true>(),
    Entry<DeleteMonitoredItemsRequest, service::DeleteMonitoredItems, true>(),
    Entry<SetMonitoringModeRequest, service::SetMonitoringMode, true>(),
};

// Only numeric ids in namespace 0 can match; the table is scanned linearly and the first matching
// row wins.
const ServiceEntry* FindService(const NodeId& typeId) {
  if (typeId.ns != 0 || typeId.kind != NodeId::Kind::Numeric) return nullptr;
  for (const ServiceEntry& entry : kServices) {
    if (entry.encodingId == typeId.numeric) return &entry;
  }
  return nullptr;
}

}  // namespace

// The lock starts unlocked; Run locks it once the request has decoded.
ServiceCall::ServiceCall(Server& s, std::shared_ptr<Connection> c, uint32_t id)
    : server(s), connection(std::move(c)), requestId(id), lock(s.Mutex(), std::defer_lock) {}

// Checks run in order: the token is known, then the session belongs to this channel, then it is
// activated. Only a request that passes all three refreshes the session's last activity, so
// refused requests do not hold a session open.
bool ServiceCall::BindSession() {
  session = server.FindSession(header.authenticationToken);
  if (!session) {
    Fault(status::BadSessionIdInvalid);
    return false;
  }
  if (session->channelId != connection->ChannelId()) {
    Fault(status::BadSecureChannelIdInvalid);
    return false;
  }
  if (!session->activated) {
    Fault(status::BadSessionNotActivated);
    return false;
  }
  session->Touch(std::chrono::steady_clock::now());
  return true;
}

// Reply stamps the time and the request handle and releases the lock if it is held.
void ServiceCall::Fault(StatusCode code) {
  ServiceFault fault;
  fault.responseHeader.serviceResult = code;
  Reply(fault);
}

void ServiceCall::Send(const std::string& message) {
  connection->SendResponse(requestId, header.requestHandle, message);
}

void DispatchRequest(Server& server, const std::shared_ptr<Connection>& connection, uint32_t requestId,
                     std::string&& message) {
  // An ActivateSession may carry a password in the clear (on a channel that
  // encrypts): no request's bytes outlive its service.
  crypto::CleanseOnExit cleanseMessage(message);
  Decoder d(message);
  NodeId typeId;
  Decode(d, typeId);
  ServiceCall call(server, connection, requestId);
  // If even the type id fails to decode, no service is looked up.
  const ServiceEntry* entry = d.Ok() ? FindService(typeId) : nullptr;
  if (!entry) {
    // Answer with the request's handle where its header can be read.
    Decode(d, call.header);
    call.Fault(d.Ok() ? status::BadServiceUnsupported : status::BadDecodingError);
    return;
  }
  entry->run(call, d);
}

// Mirrors DispatchRequest's decoding, but returns the decoder's own error instead of mapping it to
// BadRequestTooLarge or BadDecodingError; Good only when the whole typed request decodes.
StatusCode DecodeRequest(std::string_view message) {
  Decoder d(message);
  NodeId typeId;
  Decode(d, typeId);
  if (!d.Ok()) return d.Error();
  const ServiceEntry* entry = FindService(typeId);
  if (!entry) {
    RequestHeader header;
    Decode(d, header);
    return d.Ok() ? status::BadServiceUnsupported : d.Error();
  }
  return entry->decode(d) ? status::Good : d.Error();
}

}  // namespace opcua
