// What the console reads of a request itself: a Cookie header, an HTTP Basic
// header, a login's body and a peer's address, from any bytes.

#include <cstddef>
#include <cstdint>
#include <string>

#include "console/RequestParts.h"
#include "opcua/Crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string cookie = console::CookieIn(text, "corvel_session");
  // A cookie's value is a part of the header, without its name.
  if (!cookie.empty() && text.find("corvel_session=" + cookie) == std::string::npos) __builtin_trap();
  std::string user, password;
  // A user name ends at the first colon; the password may hold more.
  if (console::BasicCredentials("Basic " + text, user, password) && user.find(':') != std::string::npos)
    __builtin_trap();
  user.clear();
  opcua::crypto::Cleanse(password);
  console::LoginFields(text, user, password);
  opcua::crypto::Cleanse(password);
  console::PeerOf(text);
  return 0;
}
