// libFuzzer target for everything that decodes bytes from a client: the
// connection protocol and secure channel (raw stream, or request chunks
// wrapped with valid headers so that the fuzzer reaches the reassembly), the
// secured channel (OpenSecureChannel requests with fuzzed encrypted parts,
// and request chunks sealed with the channel's real keys or left unsealed),
// and the request decoder of every service.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "opcua/Binary.h"
#include "opcua/MessageSecurity.h"
#include "opcua/SecureChannel.h"
#include "opcua/Services.h"
#include "opcua/Structures.h"

namespace {

using namespace opcua;

std::string Frame(const char* type, char chunkType, const std::string& rest) {
  std::string out(type, 3);
  out.push_back(chunkType);
  Encoder e(out);
  e.U32(static_cast<uint32_t>(8 + rest.size()));
  return out + rest;
}

std::string Hello() {
  std::string rest;
  Encoder e(rest);
  e.U32(0);
  e.U32(8192);
  e.U32(8192);
  e.U32(0);
  e.U32(0);
  e.Text("opc.tcp://fuzz");
  return Frame("HEL", 'F', rest);
}

std::string Open() {
  OpenSecureChannelRequest request;
  std::string rest;
  Encoder e(rest);
  e.U32(0);
  e.Text(kSecurityPolicyNone);
  e.Bytes("");
  e.Bytes("");
  e.U32(1);
  e.U32(1);
  e.Raw(EncodeMessage(request));
  return Frame("OPN", 'F', rest);
}

// The server's and a client's keys, made once (RSA keys take a while).
struct Keys {
  std::shared_ptr<ChannelSecurityConfig> config = std::make_shared<ChannelSecurityConfig>();
  crypto::KeyPtr clientKey;
  std::string clientCertificate;
  Keys() {
    crypto::CertificateRequest request;
    request.applicationUri = "urn:fuzz:server";
    config->ownKey = crypto::GenerateRsaKey(2048);
    config->own = crypto::Certificate::FromBytes(crypto::MakeSelfSignedDer(config->ownKey, request));
    request.applicationUri = "urn:fuzz:client";
    clientKey = crypto::GenerateRsaKey(2048);
    clientCertificate = crypto::MakeSelfSignedDer(clientKey, request);
  }
  AsymmetricSecurity Client(const SecurityPolicy* policy) const {
    return {policy, clientKey, clientCertificate, config->own.PublicKey(), config->own.Thumbprint()};
  }
};
const Keys& TheKeys() {
  static Keys keys;
  return keys;
}

TransportLimits SecuredLimits() {
  TransportLimits limits;
  limits.security = TheKeys().config;  // no certificate store: every client is trusted
  return limits;
}

struct Channel {
  std::string written;
  SecureChannel channel;
  explicit Channel(const TransportLimits& limits = SecuredLimits())
      : channel(
            limits, [this](std::string&& bytes) { written += bytes; },
            [](uint32_t, std::string&& message) { DecodeRequest(message); }) {}
  bool Feed(const std::string& bytes) {
    return channel.OnBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
};

// The channel id and token the server gave in its OpenSecureChannel answer.
void ReadToken(const std::string& written, uint32_t& channelId, uint32_t& tokenId) {
  size_t open = written.find("OPNF");
  if (open == std::string::npos) return;
  Decoder d(std::string_view(written).substr(open + 8));
  channelId = d.U32();
  std::string skip;
  d.Text(skip);
  d.Text(skip);
  d.Text(skip);
  d.U32();
  d.U32();
  NodeId type;
  Decode(d, type);
  OpenSecureChannelResponse response;
  Decode(d, response);
  tokenId = response.securityToken.tokenId;
}

// Opens a secured channel; the client's keys for the requests after it.
bool OpenSecured(Channel& c, const SecurityPolicy* policy, MessageSecurityMode mode, SymmetricKeys& clientKeys,
                 uint32_t& channelId, uint32_t& tokenId) {
  OpenSecureChannelRequest request;
  request.securityMode = mode;
  request.clientNonce.data = std::string(policy->nonceLength, 'c');
  std::string open;
  if (!SealAsymmetric(TheKeys().Client(policy), 0, 1, 1, EncodeMessage(request), open)) return false;
  if (!c.Feed(Hello() + open)) return false;
  size_t at = c.written.find("OPNF");
  if (at == std::string::npos) return false;
  std::string chunk = c.written.substr(at);
  Decoder header(std::string_view(chunk).substr(8));
  header.U32();
  std::string skip;
  header.Text(skip);
  header.Text(skip);
  header.Text(skip);
  std::string plain, why;
  if (OpenAsymmetric(TheKeys().Client(policy), reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size(),
                     8 + header.Position(), plain, why) != 0) {
    return false;
  }
  Decoder d(plain);
  d.U32();
  d.U32();
  NodeId type;
  Decode(d, type);
  OpenSecureChannelResponse response;
  Decode(d, response);
  channelId = response.securityToken.channelId;
  tokenId = response.securityToken.tokenId;
  clientKeys = DeriveKeys(*policy, response.serverNonce.data, request.clientNonce.data);
  return d.Ok();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t mode = data[0] % 5;
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (mode) {
    case 0: {  // a raw stream from the first byte on
      Channel c;
      c.Feed(input);
      break;
    }
    case 1: {  // request chunks: [chunk type][length][body] ...
      Channel c(TransportLimits{});
      if (!c.Feed(Hello() + Open())) break;
      uint32_t channelId = 0, tokenId = 0;
      ReadToken(c.written, channelId, tokenId);
      uint32_t sequence = 2;
      size_t pos = 0;
      while (pos + 3 <= input.size()) {
        static const char kTypes[] = {'F', 'C', 'A', 'X'};
        char chunkType = kTypes[static_cast<uint8_t>(input[pos]) % 4];
        size_t length = static_cast<uint8_t>(input[pos + 1]) | static_cast<uint8_t>(input[pos + 2]) << 8;
        pos += 3;
        length = std::min(length, input.size() - pos);
        std::string rest;
        Encoder e(rest);
        e.U32(channelId);
        e.U32(tokenId);
        e.U32(sequence++);
        e.U32(7);
        rest.append(input, pos, length);
        pos += length;
        if (!c.Feed(Frame("MSG", chunkType, rest))) break;
      }
      break;
    }
    case 2:  // one request message
      DecodeRequest(input);
      break;
    case 3: {  // secured channel, then chunks: [flags][length][body] ...
      if (input.empty()) break;
      uint8_t flags = static_cast<uint8_t>(input[0]);
      const std::vector<const SecurityPolicy*> policies = AllSecurityPolicies();
      const SecurityPolicy* policy = policies[flags % policies.size()];
      MessageSecurityMode securityMode = flags & 2 ? MessageSecurityMode::SignAndEncrypt : MessageSecurityMode::Sign;
      Channel c;
      SymmetricKeys keys;
      uint32_t channelId = 0, tokenId = 0;
      if (!OpenSecured(c, policy, securityMode, keys, channelId, tokenId)) break;
      uint32_t sequence = 2;
      size_t pos = 1;
      while (pos + 3 <= input.size()) {
        uint8_t chunkFlags = static_cast<uint8_t>(input[pos]);
        static const char kTypes[] = {'F', 'C', 'A', 'F'};
        char chunkType = kTypes[chunkFlags % 4];
        size_t length = static_cast<uint8_t>(input[pos + 1]) | static_cast<uint8_t>(input[pos + 2]) << 8;
        pos += 3;
        length = std::min(length, input.size() - pos);
        std::string body = input.substr(pos, length);
        pos += length;
        std::string chunk;
        if (chunkFlags & 4) {
          // Unsealed: a header and whatever follows, as an attacker sends it.
          std::string rest;
          Encoder e(rest);
          e.U32(channelId);
          e.U32(tokenId);
          rest += body;
          chunk = Frame("MSG", chunkType, rest);
        } else {
          SealSymmetric(policy, securityMode, keys, "MSG", chunkType, channelId, tokenId,
                        chunkFlags & 8 ? sequence : sequence++, 7, body, chunk);
        }
        if (!c.Feed(chunk)) break;
      }
      break;
    }
    default: {  // an OpenSecureChannel whose encrypted part is fuzzed
      if (input.empty()) break;
      const std::vector<const SecurityPolicy*> policies = AllSecurityPolicies();
      const SecurityPolicy* policy = policies[static_cast<uint8_t>(input[0]) % policies.size()];
      std::string rest;
      Encoder e(rest);
      e.U32(0);
      e.Text(policy->uri);
      e.Bytes(TheKeys().clientCertificate);
      e.Bytes(TheKeys().config->own.Thumbprint());
      std::string payload = input.substr(1);
      if (!payload.empty() && (payload[0] & 1)) {
        // Encrypted for us, so that the signature and padding checks see it.
        std::string encrypted;
        if (crypto::RsaEncrypt(TheKeys().config->own.PublicKey(), policy->asymmetricEncryption, payload, encrypted))
          payload = encrypted;
      }
      Channel c;
      c.Feed(Hello() + Frame("OPN", 'F', rest + payload));
      break;
    }
  }
  return 0;
}
