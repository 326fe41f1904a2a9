#pragma once

// What the console reads of a request itself (the HTTP library reads the
// rest): the peer's address, a cookie, HTTP Basic credentials and a login's
// body. Each takes any bytes a client sends and says whether they were what
// it reads; a password read is appended to its string with
// crypto::AppendCleansing, and every copy made on the way is wiped.

#include <string>

#include "opcua/PeerAddress.h"

namespace console {

// A peer's address as the OPC UA door keys it (IPv4 as IPv4-mapped IPv6);
// all zero when the text is no address.
opcua::PeerAddress PeerOf(const std::string& remote);
// The value of the cookie name in one Cookie header ("a=1; name=value");
// "" when it holds none.
std::string CookieIn(const std::string& header, const char* name);
// "Basic <base64 of user:password>"; false when the header is none such.
bool BasicCredentials(const std::string& header, std::string& user, std::string& password);
// {"user": "...", "password": "..."}; false when the body is none such.
bool LoginFields(const std::string& body, std::string& user, std::string& password);

}  // namespace console
