// Discovery: GetEndpoints and FindServers, answered without a session. Both
// name the server by the host the client wrote in its request's URL.

#include <algorithm>

#include "opcua/Server.h"
#include "opcua/Services.h"

namespace opcua::service {

void GetEndpoints(ServiceCall& call, GetEndpointsRequest& request) {
  GetEndpointsResponse response;
  const auto& profiles = request.profileUris;
  if (profiles.empty() || std::find(profiles.begin(), profiles.end(), kTransportProfileBinary) != profiles.end()) {
    response.endpoints = call.server.Endpoints(request.endpointUrl);
  }
  call.Reply(response);
}

void FindServers(ServiceCall& call, FindServersRequest& request) {
  FindServersResponse response;
  ApplicationDescription self = call.server.Application(request.endpointUrl);
  const auto& uris = request.serverUris;
  if (uris.empty() || std::find(uris.begin(), uris.end(), self.applicationUri) != uris.end()) {
    response.servers.push_back(std::move(self));
  }
  call.Reply(response);
}

}  // namespace opcua::service
