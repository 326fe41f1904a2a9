#pragma once

// The services: one dispatch table from request encoding to handler, the
// context each handler runs in, and the handlers, grouped by service set in
// DiscoveryService.cpp, SessionService.cpp, ViewService.cpp,
// AttributeService.cpp, SubscriptionService.cpp and MonitoredItemService.cpp.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "opcua/Connection.h"
#include "opcua/Structures.h"

namespace opcua {

class Server;
class Session;

// One request being served. Handlers run with the server's lock held
// (lock); Reply and Fault release it before they encode and send.
class ServiceCall {
 public:
  ServiceCall(Server& server, std::shared_ptr<Connection> connection, uint32_t requestId);

  Server& server;
  std::shared_ptr<Connection> connection;
  uint32_t requestId;
  RequestHeader header;
  Session* session = nullptr;
  std::unique_lock<std::mutex> lock;

  // Finds the request's session; it must be activated and bound to this
  // channel. On failure the call has been answered with a fault.
  bool BindSession();

  template <Structure T>
  void Reply(T& response) {
    response.responseHeader.timestamp = Now();
    response.responseHeader.requestHandle = header.requestHandle;
    if (lock.owns_lock()) lock.unlock();
    Send(EncodeMessage(response));
  }
  void Fault(StatusCode code);

 private:
  void Send(const std::string& message);
};

// Handles one request message (its encoding id and body) from a channel.
void DispatchRequest(Server& server, const std::shared_ptr<Connection>& connection, uint32_t requestId,
                     std::string&& message);
// Decodes a request message as the dispatcher would, without serving it.
StatusCode DecodeRequest(std::string_view message);

namespace service {
void GetEndpoints(ServiceCall& call, GetEndpointsRequest& request);
void FindServers(ServiceCall& call, FindServersRequest& request);
void CreateSession(ServiceCall& call, CreateSessionRequest& request);
void ActivateSession(ServiceCall& call, ActivateSessionRequest& request);
void CloseSession(ServiceCall& call, CloseSessionRequest& request);
void Browse(ServiceCall& call, BrowseRequest& request);
void BrowseNext(ServiceCall& call, BrowseNextRequest& request);
void TranslateBrowsePaths(ServiceCall& call, TranslateBrowsePathsRequest& request);
void RegisterNodes(ServiceCall& call, RegisterNodesRequest& request);
void UnregisterNodes(ServiceCall& call, UnregisterNodesRequest& request);
void Read(ServiceCall& call, ReadRequest& request);
void Write(ServiceCall& call, WriteRequest& request);
void CreateSubscription(ServiceCall& call, CreateSubscriptionRequest& request);
void ModifySubscription(ServiceCall& call, ModifySubscriptionRequest& request);
void DeleteSubscriptions(ServiceCall& call, DeleteSubscriptionsRequest& request);
void SetPublishingMode(ServiceCall& call, SetPublishingModeRequest& request);
void Publish(ServiceCall& call, PublishRequest& request);
void Republish(ServiceCall& call, RepublishRequest& request);
void CreateMonitoredItems(ServiceCall& call, CreateMonitoredItemsRequest& request);
void ModifyMonitoredItems(ServiceCall& call, ModifyMonitoredItemsRequest& request);
void DeleteMonitoredItems(ServiceCall& call, DeleteMonitoredItemsRequest& request);
void SetMonitoringMode(ServiceCall& call, SetMonitoringModeRequest& request);
}  // namespace service

}  // namespace opcua
