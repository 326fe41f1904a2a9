#include "opcua/SecurityPolicy.h"

namespace opcua {

namespace {

constexpr SecurityPolicy kBasic256Sha256{kSecurityPolicyBasic256Sha256,
                                         "Basic256Sha256",
                                         crypto::RsaPadding::OaepSha1,
                                         kAlgorithmRsaOaep,
                                         crypto::RsaSignature::Pkcs1Sha256,
                                         kAlgorithmRsaSha256,
                                         32,
                                         32,
                                         32,
                                         2048,
                                         4096};

constexpr SecurityPolicy kAes128Sha256RsaOaep{kSecurityPolicyAes128Sha256RsaOaep,
                                              "Aes128_Sha256_RsaOaep",
                                              crypto::RsaPadding::OaepSha1,
                                              kAlgorithmRsaOaep,
                                              crypto::RsaSignature::Pkcs1Sha256,
                                              kAlgorithmRsaSha256,
                                              32,
                                              16,
                                              32,
                                              2048,
                                              4096};

const SecurityPolicy* const kPolicies[] = {&kBasic256Sha256, &kAes128Sha256RsaOaep};

}  // namespace

const SecurityPolicy* FindSecurityPolicy(std::string_view uri) {
  for (const SecurityPolicy* policy : kPolicies) {
    if (uri == policy->uri) return policy;
  }
  return nullptr;
}

const SecurityPolicy* const* SecurityPolicies(size_t& count) {
  count = sizeof kPolicies / sizeof kPolicies[0];
  return kPolicies;
}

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
