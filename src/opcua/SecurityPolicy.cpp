/*
 * Holds the fixed table of the three secured policies and the lookups over it: by URI, by the
 * short names used in the "OPC UA Security Policies" setting, and by a session signature's
 * algorithm URI. ChooseSecurityPolicies parses the comma-separated setting into a PolicyChoice and
 * writes a log line into lines for each unknown name. DeriveKeys cuts one P_SHA256 output into the
 * keys of one channel direction. Every list returned here keeps the table's order.
 */
#include "opcua/SecurityPolicy.h"

#include <algorithm>
#include <iterator>

namespace opcua {

namespace {

// In SecurityPolicy's field order: a 32-byte signing key, a 32-byte AES key, a 32-byte nonce, RSA
// keys of 2048 to 4096 bits, and security level 20 for Sign (25 for SignAndEncrypt).
constexpr SecurityPolicy kBasic256Sha256{kSecurityPolicyBasic256Sha256,
                                         "Basic256Sha256",
                                         crypto::RsaPadding::OaepSha1,
                                         kAlgorithmRsaOaep,
                                         crypto::RsaSignature::Pkcs1Sha256,
                                         kAlgorithmRsaSha256,
                                         nullptr,
                                         32,
                                         32,
                                         32,
                                         2048,
                                         4096,
                                         20};

// Differs from Basic256Sha256 only in its URI, its short name, a 16-byte AES key and security
// level 10.
constexpr SecurityPolicy kAes128Sha256RsaOaep{kSecurityPolicyAes128Sha256RsaOaep,
                                              "Aes128_Sha256_RsaOaep",
                                              crypto::RsaPadding::OaepSha1,
                                              kAlgorithmRsaOaep,
                                              crypto::RsaSignature::Pkcs1Sha256,
                                              kAlgorithmRsaSha256,
                                              nullptr,
                                              32,
                                              16,
                                              32,
                                              2048,
                                              4096,
                                              10};

// Uses OAEP-SHA256 and PSS-SHA256, with security level 30. It is the only entry with a signature
// alias URI.
constexpr SecurityPolicy kAes256Sha256RsaPss{kSecurityPolicyAes256Sha256RsaPss,
                                             "Aes256_Sha256_RsaPss",
                                             crypto::RsaPadding::OaepSha256,
                                             kAlgorithmRsaOaepSha256,
                                             crypto::RsaSignature::PssSha256,
                                             kAlgorithmRsaPssSha256,
                                             kAlgorithmRsaPssSha256Alias,
                                             32,
                                             32,
                                             32,
                                             2048,
                                             4096,
                                             30};

// The endpoints are listed in this order, and AllSecurityPolicies and ChooseSecurityPolicies both
// return policies in it.
const SecurityPolicy* const kPolicies[] = {&kBasic256Sha256, &kAes128Sha256RsaOaep, &kAes256Sha256RsaPss};

// Strips only spaces and tabs, from both ends. Any other whitespace stays part of the name, so
// that name matches no policy.
std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

// The comparison is exact and case-sensitive. The None URI is not in the table, so it also yields
// null.
const SecurityPolicy* FindSecurityPolicy(std::string_view uri) {
  for (const SecurityPolicy* policy : kPolicies) {
    if (uri == policy->uri) return policy;
  }
  return nullptr;
}

std::vector<const SecurityPolicy*> AllSecurityPolicies() { return {std::begin(kPolicies), std::end(kPolicies)}; }

// The alias is compared only when the policy has one, so a null alias is never compared.
bool IsSignatureAlgorithm(const SecurityPolicy& policy, std::string_view uri) {
  return uri == policy.asymmetricSignatureUri ||
         (policy.asymmetricSignatureAliasUri && uri == policy.asymmetricSignatureAliasUri);
}

PolicyChoice ChooseSecurityPolicies(std::string_view setting, std::vector<std::string>& lines) {
  PolicyChoice choice;
  // An empty or blank setting keeps the defaults: None plus every secured policy.
  if (Trimmed(setting).empty()) return choice;
  choice.none = false;
  // From here, secured holds only the named policies, not the defaults.
  choice.secured.clear();
  std::vector<const SecurityPolicy*> named;
  bool known = false;
  // Example: " Basic256Sha256 ,,None" yields the names Basic256Sha256 and None; the empty piece
  // between the commas is skipped.
  while (!setting.empty()) {
    size_t comma = setting.find(',');
    std::string_view name = Trimmed(setting.substr(0, comma));
    // With no further comma, the whole rest is consumed, which ends the loop.
    setting.remove_prefix(comma == std::string_view::npos ? setting.size() : comma + 1);
    if (name.empty()) continue;
    if (name == "None") {
      choice.none = known = true;
      continue;
    }
    const SecurityPolicy* found = nullptr;
    for (const SecurityPolicy* policy : kPolicies) {
      if (name == policy->shortName) found = policy;
    }
    if (!found) {
      // The name is cut to 64 characters in the log line.
      lines.push_back("OPC UA Security Policies: \"" + std::string(name.substr(0, 64)) +
                      "\" is not a policy this server offers; skipped");
      continue;
    }
    // known records that at least one name was recognised, None included.
    known = true;
    named.push_back(found);
  }
  // Example: a setting of only "Basic265" logs two lines and returns none false with every secured
  // policy.
  if (!known) {
    // A list of typos never opens the endpoint without security.
    lines.push_back("OPC UA Security Policies names no policy this server offers; every policy but None is offered");
    choice.secured = AllSecurityPolicies();
    return choice;
  }
  // Each once, in the table's order, whatever the setting's.
  for (const SecurityPolicy* policy : kPolicies) {
    // Example: "Aes256_Sha256_RsaPss,Basic256Sha256,Basic256Sha256" yields Basic256Sha256, then
    // Aes256_Sha256_RsaPss. "None" alone yields none true and an empty secured list.
    if (std::find(named.begin(), named.end(), policy) != named.end()) choice.secured.push_back(policy);
  }
  return choice;
}

// Example for Aes128_Sha256_RsaOaep: total is 32 + 16 + 16 = 64 bytes. Bytes 0–31 are the signing
// key, 32–47 the encrypting key and 48–63 the IV. The order of secret and seed selects the
// direction.
SymmetricKeys DeriveKeys(const SecurityPolicy& policy, std::string_view secret, std::string_view seed) {
  size_t total = policy.signingKeyLength + policy.encryptingKeyLength + SecurityPolicy::kBlockSize;
  std::string bytes = crypto::PSha256(secret, seed, total);
  SymmetricKeys keys;
  keys.signingKey = bytes.substr(0, policy.signingKeyLength);
  keys.encryptingKey = bytes.substr(policy.signingKeyLength, policy.encryptingKeyLength);
  keys.iv = bytes.substr(policy.signingKeyLength + policy.encryptingKeyLength, SecurityPolicy::kBlockSize);
  return keys;
}

}  // namespace opcua
