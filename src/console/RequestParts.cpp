/*
 * Parses the parts of a request the console reads itself: the peer's text into a 16-byte address
 * key, one cookie out of a Cookie header, HTTP Basic credentials and a JSON login body. The
 * functions keep no state and share none. Both password readers decode into a local buffer that
 * CleanseOnExit wipes when the function returns, and they hand the password over only through
 * AppendCleansing.
 */
#include "console/RequestParts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>

#include <cstring>
#include <string_view>

#include "opcua/Crypto.h"
#include "pubsub/RapidJson.h"

namespace console {

namespace crypto = opcua::crypto;

opcua::PeerAddress PeerOf(const std::string& remote) {
  opcua::PeerAddress address{};
  in_addr v4{};
  if (::inet_pton(AF_INET, remote.c_str(), &v4) == 1) {
    address[10] = 0xff;
    address[11] = 0xff;
    std::memcpy(address.data() + 12, &v4, 4);
  } else if (::inet_pton(AF_INET6, remote.c_str(), address.data()) != 1) {
    // The IPv6 parse wrote straight into address, so it is reset here to keep the all-zero result
    // for any text that is not an address.
    address = {};
  }
  return address;
}

std::string CookieIn(const std::string& header, const char* name) {
  const std::string prefix = std::string(name) + "=";
  size_t start = 0;
  // Each ';'-separated part is tried with its leading spaces skipped, and the first part starting
  // with "name=" wins. With "a=1; sid=xy" and name "sid" the result is "xy". Because the prefix
  // includes the '=', "sidx=1" does not match.
  while (start < header.size()) {
    size_t end = header.find(';', start);
    if (end == std::string::npos) end = header.size();
    const size_t begin = header.find_first_not_of(' ', start);
    if (begin != std::string::npos && begin < end && end - begin >= prefix.size() &&
        header.compare(begin, prefix.size(), prefix) == 0)
      return header.substr(begin + prefix.size(), end - begin - prefix.size());
    start = end + 1;
  }
  return {};
}

bool BasicCredentials(const std::string& header, std::string& user, std::string& password) {
  static constexpr std::string_view kScheme = "Basic ";
  // The scheme match is case-sensitive, and at least one byte must follow "Basic ".
  if (header.size() <= kScheme.size() || header.compare(0, kScheme.size(), kScheme) != 0) return false;
  const std::string_view coded = std::string_view(header).substr(kScheme.size());
  // Base64 text must come in whole 4-character groups and stay under 4 KB, so the
  // 3-bytes-per-group buffer below is always large enough.
  if (coded.size() > 4 * 1024 || coded.size() % 4 != 0) return false;
  std::string plain(coded.size() / 4 * 3 + 1, '\0');
  crypto::CleanseOnExit wipe(plain);
  const int length =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(plain.data()),
                      reinterpret_cast<const unsigned char*>(coded.data()), static_cast<int>(coded.size()));
  if (length < 0) return false;
  // The decoder counts the padding as bytes.
  size_t size = static_cast<size_t>(length);
  // Each trailing '=' removes one byte. For "YQ==" the decoder reports 3 bytes and the two '='
  // bring size down to 1.
  for (size_t i = coded.size(); i > 0 && coded[i - 1] == '=' && size > 0; --i) --size;
  const size_t colon = plain.find(':');
  // Only the first colon splits, so a password may hold colons. A colon found in the zero fill
  // past size does not count.
  if (colon == std::string::npos || colon >= size) return false;
  user = plain.substr(0, colon);
  crypto::AppendCleansing(password, std::string_view(plain).substr(colon + 1, size - colon - 1));
  return true;
}

bool LoginFields(const std::string& body, std::string& user, std::string& password) {
  // Parsed in place, so that the texts stay in this one copy, which is wiped.
  std::string text = body;
  crypto::CleanseOnExit wipe(text);
  rapidjson::Document document;
  document.ParseInsitu<rapidjson::kParseDefaultFlags>(text.data());
  if (document.HasParseError() || !document.IsObject()) return false;
  if (!document.HasMember("user") || !document.HasMember("password")) return false;
  const rapidjson::Value& name = document["user"];
  const rapidjson::Value& secret = document["password"];
  if (!name.IsString() || !secret.IsString()) return false;
  user.assign(name.GetString(), name.GetStringLength());
  crypto::AppendCleansing(password, std::string_view(secret.GetString(), secret.GetStringLength()));
  return true;
}

}  // namespace console
