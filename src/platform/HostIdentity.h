#pragma once

// What names this machine on the network: its host name and its IP
// addresses, for the subject alternative names of the certificates the
// server makes for itself (the OPC UA endpoint's, the web console's).

#include <string>
#include <vector>

namespace platform {

// The host name; "localhost" when the system gives none.
std::string HostName();
// The host's IP addresses as text (inet_ntop), each once, link-local IPv6
// addresses left out.
std::vector<std::string> HostAddresses();

}  // namespace platform
