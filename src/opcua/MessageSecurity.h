#pragma once

// Securing and opening message chunks. Asymmetric (OpenSecureChannel): the
// part from the sequence header on is padded, signed with the sender's
// private key and encrypted with the receiver's public key. Symmetric
// (every other message): signed with HMAC-SHA256 and, in SignAndEncrypt,
// padded and encrypted with AES-CBC from the sequence header on, with the
// keys derived from the channel's nonces. Both ends of a channel use these
// functions: the server and the test client.

#include <cstdint>
#include <string>
#include <string_view>

#include "opcua/Crypto.h"
#include "opcua/SecurityPolicy.h"
#include "opcua/Structures.h"

namespace opcua {

// One side's view of an asymmetric exchange.
struct AsymmetricSecurity {
  const SecurityPolicy* policy = nullptr;
  crypto::KeyPtr ownKey;        // signs what we send, decrypts what we receive
  std::string ownCertificate;   // DER, sent in the security header
  crypto::KeyPtr peerKey;       // verifies what we receive, encrypts what we send
  std::string peerThumbprint;   // SHA-1 of the peer's certificate
};

// A whole OPN chunk (final) for the message.
bool SealAsymmetric(const AsymmetricSecurity& s, uint32_t channelId, uint32_t sequenceNumber, uint32_t requestId,
                    std::string_view message, std::string& chunk);
// Opens an OPN chunk whose security header ends at securityHeaderEnd:
// decrypts, verifies the signature and removes the padding. plain is then
// the sequence header and the body. Not Good: BadSecurityChecksFailed with
// the reason in why.
StatusCode OpenAsymmetric(const AsymmetricSecurity& s, const uint8_t* chunk, size_t size, size_t securityHeaderEnd,
                          std::string& plain, std::string& why);

// The bytes of body one symmetric chunk of chunkSize bytes carries.
size_t MaxSymmetricBody(const SecurityPolicy* policy, MessageSecurityMode mode, size_t chunkSize);
// Appends one symmetric chunk (MSG or CLO) to out.
void SealSymmetric(const SecurityPolicy* policy, MessageSecurityMode mode, const SymmetricKeys& keys,
                   const char* type, char chunkType, uint32_t channelId, uint32_t tokenId, uint32_t sequenceNumber,
                   uint32_t requestId, std::string_view body, std::string& out);
// Opens a symmetric chunk in place: decrypts it and verifies its signature;
// bodySize is then the length of the body that starts at byte 24 of chunk.
StatusCode OpenSymmetric(const SecurityPolicy* policy, MessageSecurityMode mode, const SymmetricKeys& keys,
                         std::string& chunk, size_t& bodySize, std::string& why);

}  // namespace opcua
