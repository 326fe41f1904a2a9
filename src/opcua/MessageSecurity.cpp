#include "opcua/MessageSecurity.h"

#include "opcua/Binary.h"
#include "opcua/StatusCodes.h"

namespace opcua {

namespace {

constexpr size_t kSequenceHeaderSize = 8;
constexpr size_t kSymmetricPrefix = 16;  // message header, channel id, token id: never encrypted

void PutU32At(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

bool SealAsymmetric(const AsymmetricSecurity& s, uint32_t channelId, uint32_t sequenceNumber, uint32_t requestId,
                    std::string_view message, std::string& chunk) {
  if (!s.policy || !s.ownKey || !s.peerKey) return false;
  size_t cipherBlock = static_cast<size_t>(crypto::KeyBytes(s.peerKey));
  int plainBlockInt = crypto::RsaPlainBlock(s.peerKey, s.policy->asymmetricEncryption);
  if (plainBlockInt <= 0) return false;
  size_t plainBlock = static_cast<size_t>(plainBlockInt);
  size_t signatureSize = static_cast<size_t>(crypto::KeyBytes(s.ownKey));
  bool extra = cipherBlock > 256;
  size_t fixed = kSequenceHeaderSize + message.size() + 1 + (extra ? 1 : 0) + signatureSize;
  size_t padding = (plainBlock - fixed % plainBlock) % plainBlock;
  size_t encryptedSize = (fixed + padding) / plainBlock * cipherBlock;

  chunk.assign("OPNF");
  Encoder e(chunk);
  e.U32(0);  // message size, below
  e.U32(channelId);
  e.Text(s.policy->uri);
  e.Bytes(s.ownCertificate);
  e.Bytes(s.peerThumbprint);
  size_t headerEnd = chunk.size();
  PutU32At(chunk, 4, static_cast<uint32_t>(headerEnd + encryptedSize));
  e.U32(sequenceNumber);
  e.U32(requestId);
  e.Raw(message);
  chunk.push_back(static_cast<char>(padding & 0xFF));
  chunk.append(padding, static_cast<char>(padding & 0xFF));
  if (extra) chunk.push_back(static_cast<char>(padding >> 8));
  std::string signature;
  if (!crypto::RsaSign(s.ownKey, s.policy->asymmetricSignature, chunk, signature)) return false;
  chunk += signature;
  std::string encrypted;
  if (!crypto::RsaEncrypt(s.peerKey, s.policy->asymmetricEncryption, std::string_view(chunk).substr(headerEnd),
                          encrypted) ||
      encrypted.size() != encryptedSize) {
    return false;
  }
  chunk.resize(headerEnd);
  chunk += encrypted;
  return true;
}

StatusCode OpenAsymmetric(const AsymmetricSecurity& s, const uint8_t* chunk, size_t size, size_t securityHeaderEnd,
                          std::string& plain, std::string& why) {
  std::string_view whole(reinterpret_cast<const char*>(chunk), size);
  std::string_view encrypted = whole.substr(securityHeaderEnd);
  if (!crypto::RsaDecrypt(s.ownKey, s.policy->asymmetricEncryption, encrypted, plain)) {
    why = "OpenSecureChannel does not decrypt with our key";
    return status::BadSecurityChecksFailed;
  }
  size_t signatureSize = static_cast<size_t>(crypto::KeyBytes(s.peerKey));
  bool extra = crypto::KeyBytes(s.ownKey) > 256;
  if (plain.size() < kSequenceHeaderSize + signatureSize + 1 + (extra ? 1 : 0)) {
    why = "OpenSecureChannel too short for its signature";
    return status::BadSecurityChecksFailed;
  }
  size_t signedSize = plain.size() - signatureSize;
  std::string signedPart(whole.substr(0, securityHeaderEnd));
  signedPart.append(plain, 0, signedSize);
  if (!crypto::RsaVerify(s.peerKey, s.policy->asymmetricSignature, signedPart,
                         std::string_view(plain).substr(signedSize))) {
    why = "OpenSecureChannel signature does not verify";
    return status::BadSecurityChecksFailed;
  }
  plain.resize(signedSize);
  size_t n = plain.size();
  uint8_t low = static_cast<uint8_t>(plain[n - 1 - (extra ? 1 : 0)]);
  size_t padding = low;
  if (extra) padding |= static_cast<size_t>(static_cast<uint8_t>(plain[n - 1])) << 8;
  size_t total = padding + 1 + (extra ? 1 : 0);
  if (n < kSequenceHeaderSize + total) {
    why = "OpenSecureChannel padding longer than the message";
    return status::BadSecurityChecksFailed;
  }
  size_t start = n - total;
  for (size_t i = start; i < start + padding + 1; ++i) {
    if (static_cast<uint8_t>(plain[i]) != low) {
      why = "OpenSecureChannel padding malformed";
      return status::BadSecurityChecksFailed;
    }
  }
  plain.resize(start);
  return status::Good;
}

size_t MaxSymmetricBody(const SecurityPolicy* policy, MessageSecurityMode mode, size_t chunkSize) {
  constexpr size_t kHeader = kSymmetricPrefix + kSequenceHeaderSize;
  if (!policy || mode == MessageSecurityMode::None) return chunkSize - kHeader;
  if (mode == MessageSecurityMode::Sign) return chunkSize - kHeader - SecurityPolicy::kSignatureSize;
  size_t encrypted = (chunkSize - kSymmetricPrefix) / SecurityPolicy::kBlockSize * SecurityPolicy::kBlockSize;
  return encrypted - kSequenceHeaderSize - 1 - SecurityPolicy::kSignatureSize;
}

void SealSymmetric(const SecurityPolicy* policy, MessageSecurityMode mode, const SymmetricKeys& keys,
                   const char* type, char chunkType, uint32_t channelId, uint32_t tokenId, uint32_t sequenceNumber,
                   uint32_t requestId, std::string_view body, std::string& out) {
  bool secured = policy && mode != MessageSecurityMode::None;
  bool encrypt = secured && mode == MessageSecurityMode::SignAndEncrypt;
  size_t padding = 0;
  if (encrypt) {
    size_t plain = kSequenceHeaderSize + body.size() + 1 + SecurityPolicy::kSignatureSize;
    padding = (SecurityPolicy::kBlockSize - plain % SecurityPolicy::kBlockSize) % SecurityPolicy::kBlockSize;
  }
  size_t total = kSymmetricPrefix + kSequenceHeaderSize + body.size() + (encrypt ? padding + 1 : 0) +
                 (secured ? SecurityPolicy::kSignatureSize : 0);
  size_t start = out.size();
  out.append(type, 3);
  out.push_back(chunkType);
  Encoder e(out);
  e.U32(static_cast<uint32_t>(total));
  e.U32(channelId);
  e.U32(tokenId);
  e.U32(sequenceNumber);
  e.U32(requestId);
  e.Raw(body);
  if (!secured) return;
  if (encrypt) out.append(padding + 1, static_cast<char>(padding));
  out += crypto::HmacSha256(keys.signingKey, std::string_view(out).substr(start));
  if (encrypt) {
    crypto::AesCbc(keys.encryptingKey, keys.iv, out.data() + start + kSymmetricPrefix,
                   total - kSymmetricPrefix, true);
  }
}

StatusCode OpenSymmetric(const SecurityPolicy* policy, MessageSecurityMode mode, const SymmetricKeys& keys,
                         std::string& chunk, size_t& bodySize, std::string& why) {
  constexpr size_t kHeader = kSymmetricPrefix + kSequenceHeaderSize;
  if (!policy || mode == MessageSecurityMode::None) {
    bodySize = chunk.size() - kHeader;
    return status::Good;
  }
  bool encrypt = mode == MessageSecurityMode::SignAndEncrypt;
  if (encrypt) {
    size_t encrypted = chunk.size() - kSymmetricPrefix;
    if (encrypted % SecurityPolicy::kBlockSize != 0 ||
        !crypto::AesCbc(keys.encryptingKey, keys.iv, chunk.data() + kSymmetricPrefix, encrypted, false)) {
      why = "message is not whole cipher blocks";
      return status::BadSecurityChecksFailed;
    }
  }
  if (chunk.size() < kHeader + SecurityPolicy::kSignatureSize + (encrypt ? 1 : 0)) {
    why = "message too short for its signature";
    return status::BadSecurityChecksFailed;
  }
  size_t signedSize = chunk.size() - SecurityPolicy::kSignatureSize;
  std::string expected = crypto::HmacSha256(keys.signingKey, std::string_view(chunk).substr(0, signedSize));
  if (!crypto::ConstantTimeEqual(expected, std::string_view(chunk).substr(signedSize))) {
    why = "message signature does not verify";
    return status::BadSecurityChecksFailed;
  }
  size_t end = signedSize;
  if (encrypt) {
    uint8_t padding = static_cast<uint8_t>(chunk[end - 1]);
    if (end < kHeader + padding + 1u) {
      why = "message padding longer than the message";
      return status::BadSecurityChecksFailed;
    }
    for (size_t i = end - padding - 1; i < end; ++i) {
      if (static_cast<uint8_t>(chunk[i]) != padding) {
        why = "message padding malformed";
        return status::BadSecurityChecksFailed;
      }
    }
    end -= padding + 1u;
  }
  bodySize = end - kHeader;
  return status::Good;
}

}  // namespace opcua
