#pragma once

// The security policies this server offers and what each one demands of a
// message: the asymmetric algorithms of OpenSecureChannel and of the
// session signatures, the symmetric ones of every other message, and the
// keys both sides derive from their nonces.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "opcua/Crypto.h"

namespace opcua {

constexpr const char* kSecurityPolicyBasic256Sha256 = "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";
constexpr const char* kSecurityPolicyAes128Sha256RsaOaep =
    "http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep";
constexpr const char* kSecurityPolicyAes256Sha256RsaPss =
    "http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss";
constexpr const char* kAlgorithmRsaSha256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
constexpr const char* kAlgorithmRsaPssSha256 = "http://opcfoundation.org/UA/security/rsa-pss-sha2-256";
// The name node-opcua gives the same RSA-PSS-SHA256 signature.
constexpr const char* kAlgorithmRsaPssSha256Alias = "http://www.w3.org/2001/04/xmldsig-more#rsa-pss-sha256";
constexpr const char* kAlgorithmRsaOaep = "http://www.w3.org/2001/04/xmlenc#rsa-oaep";
constexpr const char* kAlgorithmRsaOaepSha256 = "http://opcfoundation.org/UA/security/rsa-oaep-sha2-256";

struct SecurityPolicy {
  const char* uri;
  const char* shortName;
  crypto::RsaPadding asymmetricEncryption;
  const char* asymmetricEncryptionUri;  // for user token passwords
  crypto::RsaSignature asymmetricSignature;
  const char* asymmetricSignatureUri;  // for session signatures
  // Another name a client may give the same signature (null: none).
  const char* asymmetricSignatureAliasUri;
  size_t signingKeyLength;             // HMAC-SHA256 key
  size_t encryptingKeyLength;          // AES key: 32 or 16
  size_t nonceLength;
  int minKeyBits;
  int maxKeyBits;
  uint8_t securityLevel;  // of its Sign endpoint; SignAndEncrypt has 5 more
  static constexpr size_t kSignatureSize = 32;  // HMAC-SHA256
  static constexpr size_t kBlockSize = 16;      // AES
};

// The policies with security; null for an unknown URI (or None).
const SecurityPolicy* FindSecurityPolicy(std::string_view uri);
// Every policy with security, in the table's order (that of the server's
// endpoints).
std::vector<const SecurityPolicy*> AllSecurityPolicies();
// True when a session signature's algorithm is the policy's.
bool IsSignatureAlgorithm(const SecurityPolicy& policy, std::string_view uri);

// The policies a server offers ("OPC UA Security Policies"): policy names
// (None, Basic256Sha256, ...) separated by commas; empty: every policy,
// None included. A name not known is skipped with a line in lines; a list
// that names none known offers every policy but None.
struct PolicyChoice {
  bool none = true;
  std::vector<const SecurityPolicy*> secured = AllSecurityPolicies();
};
PolicyChoice ChooseSecurityPolicies(std::string_view setting, std::vector<std::string>& lines);

// The keys of one direction of a channel.
struct SymmetricKeys {
  std::string signingKey;
  std::string encryptingKey;
  std::string iv;
};

// Client keys from P_SHA256(serverNonce, clientNonce); server keys from
// P_SHA256(clientNonce, serverNonce).
SymmetricKeys DeriveKeys(const SecurityPolicy& policy, std::string_view secret, std::string_view seed);

}  // namespace opcua
