#include "opcua/SecureChannel.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "opcua/Binary.h"
#include "opcua/MessageSecurity.h"
#include "opcua/StatusCodes.h"
#include "opcua/Structures.h"

namespace opcua {

namespace {

std::atomic<uint32_t> g_nextChannelId{1};

// Sequence numbers wrap to a small number once they pass this value.
constexpr uint32_t kSequenceWrapLimit = 4294966271u;
constexpr uint32_t kSequenceRestartBelow = 1024;
constexpr uint32_t kMinPeerBufferSize = 1024;

uint32_t ReadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void PutHeader(std::string& out, const char* type, char chunkType, uint32_t size) {
  out.append(type, 3);
  out.push_back(chunkType);
  Encoder e(out);
  e.U32(size);
}

std::string FaultMessage(uint32_t requestHandle, StatusCode code) {
  ServiceFault fault;
  fault.responseHeader.timestamp = Now();
  fault.responseHeader.requestHandle = requestHandle;
  fault.responseHeader.serviceResult = code;
  return EncodeMessage(fault);
}

}  // namespace

SecureChannel::SecureChannel(const TransportLimits& limits, Writer writer, RequestSink sink)
    : m_limits(limits),
      m_writer(std::move(writer)),
      m_sink(std::move(sink)),
      m_created(std::chrono::steady_clock::now()),
      m_lastMessage(m_created),
      m_recvChunkLimit(kMinBufferSize),
      m_sendChunkSize(kMinBufferSize) {}

SecureChannel::~SecureChannel() {
  crypto::Cleanse(m_input);
  crypto::Cleanse(m_partial);
  crypto::Cleanse(m_chunkBuffer);
}

bool SecureChannel::OnBytes(const uint8_t* data, size_t size) {
  if (m_state == State::Closed) return false;
  // The bytes as they came: a password a client sent in the clear on a
  // channel that does not encrypt is among them.
  crypto::AppendCleansing(m_input, std::string_view(reinterpret_cast<const char*>(data), size));
  size_t pos = 0;
  bool ok = true;
  while (ok && m_input.size() - pos >= kHeaderSize) {
    const uint8_t* chunk = reinterpret_cast<const uint8_t*>(m_input.data()) + pos;
    std::string_view type(reinterpret_cast<const char*>(chunk), 3);
    if (type != "HEL" && type != "OPN" && type != "MSG" && type != "CLO") {
      // Judged at once: a stream that is not OPC UA need not fill a buffer first.
      ok = Fail(status::BadTcpMessageTypeInvalid, "unknown message type");
      break;
    }
    uint32_t chunkSize = ReadU32(chunk + 4);
    uint32_t limit = m_state == State::ExpectHello ? kMinBufferSize : m_recvChunkLimit;
    if (chunkSize < kHeaderSize) {
      ok = Fail(status::BadDecodingError, "message size below the header size");
      break;
    }
    if (chunkSize > limit) {
      ok = Fail(status::BadTcpMessageTooLarge, "message chunk larger than the receive buffer");
      break;
    }
    if (m_input.size() - pos < chunkSize) break;
    ok = ProcessChunk(chunk, chunkSize);
    pos += chunkSize;
  }
  if (pos != 0) m_lastMessage = std::chrono::steady_clock::now();
  if (!ok) {
    m_input.clear();
    crypto::Cleanse(m_partial);
    return false;
  }
  m_input.erase(0, pos);
  return true;
}

bool SecureChannel::ProcessChunk(const uint8_t* chunk, size_t size) {
  std::string_view type(reinterpret_cast<const char*>(chunk), 3);
  char chunkType = static_cast<char>(chunk[3]);
  if (type == "HEL") {
    if (m_state != State::ExpectHello) return Fail(status::BadTcpMessageTypeInvalid, "unexpected Hello");
    if (chunkType != 'F') return Fail(status::BadTcpMessageTypeInvalid, "invalid chunk type");
    return OnHello(chunk, size);
  }
  if (m_state == State::ExpectHello) return Fail(status::BadTcpMessageTypeInvalid, "expected Hello");
  if (type == "OPN") {
    if (chunkType != 'F') return Fail(status::BadTcpMessageTypeInvalid, "chunked OpenSecureChannel");
    return OnOpen(chunk, size);
  }
  // MSG or CLO.
  if (m_state != State::Open) return Fail(status::BadTcpSecureChannelUnknown, "no secure channel open");
  if (chunkType != 'F' && chunkType != 'C' && chunkType != 'A') {
    return Fail(status::BadTcpMessageTypeInvalid, "invalid chunk type");
  }
  if (type == "CLO" && chunkType != 'F') return Fail(status::BadTcpMessageTypeInvalid, "chunked CloseSecureChannel");
  return OnSymmetric(type[0], chunkType, chunk, size);
}

bool SecureChannel::OnHello(const uint8_t* chunk, size_t size) {
  Decoder d(chunk + kHeaderSize, size - kHeaderSize);
  d.U32();  // protocol version: every version is answered with version 0
  uint32_t peerReceive = d.U32();
  uint32_t peerSend = d.U32();
  uint32_t peerMaxMessage = d.U32();
  uint32_t peerMaxChunks = d.U32();
  std::string endpointUrl;
  d.Text(endpointUrl);
  if (!d.Ok()) return Fail(status::BadDecodingError, "malformed Hello");
  if (endpointUrl.size() > kMaxEndpointUrlLength)
    return Fail(status::BadTcpEndpointUrlInvalid, "endpoint URL too long");
  if (peerReceive < kMinPeerBufferSize || peerSend < kMinPeerBufferSize) {
    return Fail(status::BadTcpInternalError, "buffer sizes too small");
  }
  std::string ack;
  PutHeader(ack, "ACK", 'F', kHeaderSize + 20);
  Encoder e(ack);
  {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    m_sendChunkSize = std::min(m_limits.sendBufferSize, peerReceive);
    m_recvChunkLimit = std::min(m_limits.receiveBufferSize, peerSend);
    m_peerMaxMessage = peerMaxMessage;
    m_peerMaxChunks = peerMaxChunks;
    e.U32(0);
    e.U32(m_recvChunkLimit);
    e.U32(m_sendChunkSize);
    e.U32(m_limits.maxMessageSize);
    e.U32(m_limits.maxChunkCount);
    m_writer(std::move(ack));
  }
  m_state = State::ExpectOpen;
  return true;
}

bool SecureChannel::OnOpen(const uint8_t* chunk, size_t size) {
  Decoder header(chunk + kHeaderSize, size - kHeaderSize);
  uint32_t channelId = header.U32();
  std::string policyUri, senderCertificate, thumbprint;
  header.Text(policyUri);
  header.Text(senderCertificate);
  header.Text(thumbprint);
  if (!header.Ok()) return Fail(status::BadDecodingError, "malformed OpenSecureChannel");
  size_t securityHeaderEnd = kHeaderSize + header.Position();

  const SecurityPolicy* policy = nullptr;
  if (policyUri != kSecurityPolicyNone) {
    policy = FindSecurityPolicy(policyUri);
    if (!policy || !m_limits.security || !m_limits.security->Offers(policy)) {
      return Fail(status::BadSecurityPolicyRejected, "security policy not offered",
                  "security policy " + policyUri.substr(0, 128) + " not offered");
    }
  }
  if (m_state == State::Open && policy != m_policy) {
    return Fail(status::BadSecurityPolicyRejected, "renewal with another security policy");
  }
  std::string plain;
  crypto::Certificate clientCertificate;
  if (policy) {
    if (!OpenSecured(*policy, chunk, size, securityHeaderEnd, senderCertificate, thumbprint, plain,
                     clientCertificate)) {
      return false;
    }
  } else {
    plain.assign(reinterpret_cast<const char*>(chunk) + securityHeaderEnd, size - securityHeaderEnd);
  }

  Decoder d(plain);
  uint32_t sequenceNumber = d.U32();
  uint32_t requestId = d.U32();
  NodeId typeId;
  Decode(d, typeId);
  OpenSecureChannelRequest request;
  Decode(d, request);
  if (!d.Ok()) return Fail(status::BadDecodingError, "malformed OpenSecureChannel");
  if (!typeId.IsNumeric(0, id::OpenSecureChannelRequestEncoding)) {
    return Fail(status::BadDecodingError, "not an OpenSecureChannel request");
  }
  if (m_state == State::ExpectOpen) {
    m_haveSequence = false;
  }
  if (!CheckSequence(sequenceNumber)) return false;
  if (policy) {
    if (request.securityMode != MessageSecurityMode::Sign &&
        request.securityMode != MessageSecurityMode::SignAndEncrypt) {
      return Fail(status::BadSecurityModeRejected, "security mode not offered with this policy");
    }
    if (request.clientNonce.data.size() != policy->nonceLength) {
      return Fail(status::BadNonceInvalid, "client nonce of the wrong length");
    }
  } else if (request.securityMode != MessageSecurityMode::None) {
    return Fail(status::BadSecurityModeRejected, "security policy None goes with mode None");
  }
  bool renew = request.requestType == SecurityTokenRequestType::Renew;
  if (request.requestType != SecurityTokenRequestType::Issue && !renew) {
    return Fail(status::BadRequestTypeInvalid, "unknown token request type");
  }
  if (renew != (m_state == State::Open)) {
    return Fail(status::BadRequestTypeInvalid, renew ? "renew without a channel" : "issue on an open channel");
  }
  if (renew && channelId != m_channelId.load()) return Fail(status::BadTcpSecureChannelUnknown, "wrong channel id");
  if (renew && request.securityMode != m_mode) {
    return Fail(status::BadSecurityModeRejected, "renewal with another security mode");
  }
  if (renew && policy && clientCertificate.Der() != m_clientCertificate.Der()) {
    return Fail(status::BadSecurityChecksFailed, "renewal with another certificate");
  }
  if (!renew) m_channelId = g_nextChannelId.fetch_add(1);

  uint32_t lifetime = request.requestedLifetime == 0 ? m_limits.maxTokenLifetimeMs : request.requestedLifetime;
  lifetime = std::clamp(lifetime, m_limits.minTokenLifetimeMs, m_limits.maxTokenLifetimeMs);
  m_previousTokenId = renew ? m_tokenId : 0;
  m_tokenId = m_tokenId + 1 == 0 ? 1 : m_tokenId + 1;
  m_lifetimeMs = lifetime;
  m_tokenCreated = std::chrono::steady_clock::now();

  OpenSecureChannelResponse response;
  response.responseHeader.timestamp = Now();
  response.responseHeader.requestHandle = request.requestHeader.requestHandle;
  response.securityToken.channelId = m_channelId;
  response.securityToken.tokenId = m_tokenId;
  response.securityToken.createdAt = response.responseHeader.timestamp;
  response.securityToken.revisedLifetime = lifetime;
  TokenKeys keys;
  keys.tokenId = m_tokenId;
  if (policy) {
    response.serverNonce.data = crypto::RandomBytes(policy->nonceLength);
    if (response.serverNonce.data.size() != policy->nonceLength) {
      return Fail(status::BadInternalError, "no random numbers");
    }
    keys.client = DeriveKeys(*policy, response.serverNonce.data, request.clientNonce.data);
    keys.server = DeriveKeys(*policy, request.clientNonce.data, response.serverNonce.data);
  }
  m_previousKeys = renew ? std::move(m_keys) : TokenKeys{};
  m_keys = keys;
  if (!renew) {
    m_policy = policy;
    m_mode = request.securityMode;
    m_clientCertificate = std::move(clientCertificate);
    if (policy) m_clientChain = senderCertificate;
    std::lock_guard<std::mutex> lock(m_sendMutex);
    m_sendTokenId = m_tokenId;
    m_sendKeys = keys.server;
  }
  WriteOpenResponse(requestId, EncodeMessage(response));
  m_state = State::Open;
  return true;
}

bool SecureChannel::OpenSecured(const SecurityPolicy& policy, const uint8_t* chunk, size_t size,
                                size_t securityHeaderEnd, const std::string& senderCertificate,
                                const std::string& thumbprint, std::string& plain,
                                crypto::Certificate& clientCertificate) {
  const ChannelSecurityConfig& config = *m_limits.security;
  if (senderCertificate.empty()) return Fail(status::BadCertificateInvalid, "no client certificate");
  if (senderCertificate.size() > kMaxCertificateSize) {
    return Fail(status::BadCertificateInvalid, "client certificate too large",
                "client certificate of " + std::to_string(senderCertificate.size()) + " bytes");
  }
  clientCertificate = crypto::Certificate::FromBytes(senderCertificate);
  if (!clientCertificate.Valid()) {
    return Fail(status::BadCertificateInvalid, "client certificate malformed",
                "client certificate is not an X.509 certificate with an RSA key");
  }
  int bits = clientCertificate.KeyBits();
  if (bits < policy.minKeyBits || bits > policy.maxKeyBits) {
    return Fail(status::BadCertificatePolicyCheckFailed, "client key length not allowed by the policy",
                CertificateText(clientCertificate) + " refused: client key of " + std::to_string(bits) + " bits for " +
                    policy.shortName + ", which takes " + std::to_string(policy.minKeyBits) + " to " +
                    std::to_string(policy.maxKeyBits));
  }
  if (thumbprint != config.own.Thumbprint()) {
    return Fail(status::BadSecurityChecksFailed, "encrypted for another certificate",
                "OpenSecureChannel encrypted for another server certificate");
  }
  AsymmetricSecurity s;
  s.policy = &policy;
  s.ownKey = config.ownKey;
  s.peerKey = clientCertificate.PublicKey();
  std::string why;
  StatusCode code = OpenAsymmetric(s, chunk, size, securityHeaderEnd, plain, why);
  if (code != status::Good) return Fail(code, "security checks failed", why);
  if (config.store) {
    code = config.store->Validate(clientCertificate, senderCertificate, why);
    if (code != status::Good) return Fail(code, "client certificate refused", why);
  }
  return true;
}

bool SecureChannel::OnSymmetric(char type, char chunkType, const uint8_t* chunk, size_t size) {
  if (size < kSymmetricHeaderSize) return Fail(status::BadDecodingError, "message chunk too short");
  uint32_t channelId = ReadU32(chunk + 8);
  uint32_t tokenId = ReadU32(chunk + 12);
  if (channelId != m_channelId.load()) return Fail(status::BadTcpSecureChannelUnknown, "wrong channel id");
  const TokenKeys* keys = &m_keys;
  if (tokenId == m_tokenId) {
    if (m_previousTokenId != 0) {
      // The peer has switched to the renewed token; so do our replies.
      m_previousTokenId = 0;
      m_previousKeys = TokenKeys{};
      std::lock_guard<std::mutex> lock(m_sendMutex);
      m_sendTokenId = m_tokenId;
      m_sendKeys = m_keys.server;
    }
  } else if (m_previousTokenId == 0 || tokenId != m_previousTokenId) {
    return Fail(status::BadSecureChannelTokenUnknown, "unknown security token");
  } else {
    keys = &m_previousKeys;
  }

  size_t bodySize = size - kSymmetricHeaderSize;
  const uint8_t* body = chunk + kSymmetricHeaderSize;
  // What a chunk decrypts to (a password in the clear, say) goes to the
  // request being assembled, and leaves nothing behind here.
  crypto::CleanseOnExit cleanseChunk(m_chunkBuffer);
  if (m_policy) {
    m_chunkBuffer.assign(reinterpret_cast<const char*>(chunk), size);
    std::string why;
    StatusCode code = OpenSymmetric(m_policy, m_mode, keys->client, m_chunkBuffer, bodySize, why);
    if (code != status::Good) return Fail(code, "security checks failed", why);
    chunk = reinterpret_cast<const uint8_t*>(m_chunkBuffer.data());
    body = chunk + kSymmetricHeaderSize;
  }
  uint32_t sequenceNumber = ReadU32(chunk + 16);
  uint32_t requestId = ReadU32(chunk + 20);
  if (!CheckSequence(sequenceNumber)) return false;

  if (type == 'C') {  // CLO: the peer closes; no answer
    m_closeReason = status::Good;
    m_state = State::Closed;
    return false;
  }

  if (chunkType == 'A') {
    if (m_assembling && requestId == m_partialRequestId) {
      m_assembling = false;
      crypto::Cleanse(m_partial);
    }
    return true;
  }
  if (m_assembling && requestId != m_partialRequestId) {
    return Fail(status::BadTcpMessageTypeInvalid, "chunks of two requests interleaved");
  }
  if (!m_assembling) {
    m_assembling = true;
    m_discarding = false;
    m_partialRequestId = requestId;
    m_partialChunks = 0;
    crypto::Cleanse(m_partial);
  }
  ++m_partialChunks;
  if (!m_discarding) {
    if (m_partialChunks > m_limits.maxChunkCount || m_partial.size() + bodySize > m_limits.maxMessageSize) {
      m_discarding = true;
      crypto::Cleanse(m_partial);
      std::string().swap(m_partial);
    } else {
      // A buffer outgrown holds the chunks before: cleansed, not just freed.
      crypto::AppendCleansing(m_partial, std::string_view(reinterpret_cast<const char*>(body), bodySize));
    }
  }
  if (chunkType == 'F') {
    m_assembling = false;
    if (m_discarding) {
      SendResponse(requestId, 0, FaultMessage(0, status::BadRequestTooLarge));
    } else {
      std::string message;
      message.swap(m_partial);
      m_sink(requestId, std::move(message));
    }
  }
  return true;
}

bool SecureChannel::CheckSequence(uint32_t sequenceNumber) {
  if (m_haveSequence) {
    bool next = sequenceNumber == m_lastSequence + 1;
    bool wrapped = m_lastSequence > kSequenceWrapLimit && sequenceNumber < kSequenceRestartBelow;
    if (!next && !wrapped) return Fail(status::BadSequenceNumberInvalid, "sequence number out of order");
  }
  m_haveSequence = true;
  m_lastSequence = sequenceNumber;
  return true;
}

bool SecureChannel::Fail(StatusCode code, std::string_view reason, std::string_view detail) {
  SendError(code, reason);
  m_closeReason = code;
  m_closeDetail = std::string(detail.empty() ? reason : detail);
  m_state = State::Closed;
  return false;
}

void SecureChannel::SendError(StatusCode code, std::string_view reason) {
  std::string err;
  PutHeader(err, "ERR", 'F', static_cast<uint32_t>(kHeaderSize + 8 + reason.size()));
  Encoder e(err);
  e.U32(code);
  e.Text(reason);
  std::lock_guard<std::mutex> lock(m_sendMutex);
  if (std::exchange(m_errorSent, true)) return;
  m_writer(std::move(err));
}

void SecureChannel::SendResponse(uint32_t requestId, uint32_t requestHandle, const std::string& message) {
  std::lock_guard<std::mutex> lock(m_sendMutex);
  if (m_errorSent) return;
  size_t maxBody = MaxSymmetricBody(m_policy, m_mode, m_sendChunkSize);
  size_t chunks = std::max<size_t>(1, (message.size() + maxBody - 1) / maxBody);
  if ((m_peerMaxMessage && message.size() > m_peerMaxMessage) || (m_peerMaxChunks && chunks > m_peerMaxChunks)) {
    WriteChunks("MSG", requestId, FaultMessage(requestHandle, status::BadResponseTooLarge));
    return;
  }
  WriteChunks("MSG", requestId, message);
}

void SecureChannel::WriteChunks(const char* type, uint32_t requestId, std::string_view body) {
  size_t maxBody = MaxSymmetricBody(m_policy, m_mode, m_sendChunkSize);
  std::string out;
  size_t chunks = std::max<size_t>(1, (body.size() + maxBody - 1) / maxBody);
  out.reserve(body.size() + chunks * (kSymmetricHeaderSize + 64));
  size_t offset = 0;
  for (size_t i = 0; i < chunks; ++i) {
    size_t slice = std::min(maxBody, body.size() - offset);
    SealSymmetric(m_policy, m_mode, m_sendKeys, type, i + 1 == chunks ? 'F' : 'C', m_channelId.load(),
                  m_sendTokenId, m_sendSequence, requestId, body.substr(offset, slice), out);
    offset += slice;
    m_sendSequence = m_sendSequence >= kSequenceWrapLimit ? 1 : m_sendSequence + 1;
  }
  m_writer(std::move(out));
}

void SecureChannel::WriteOpenResponse(uint32_t requestId, const std::string& message) {
  std::lock_guard<std::mutex> lock(m_sendMutex);
  if (m_errorSent) return;
  uint32_t sequence = m_sendSequence;
  m_sendSequence = m_sendSequence >= kSequenceWrapLimit ? 1 : m_sendSequence + 1;
  std::string out;
  if (m_policy) {
    AsymmetricSecurity s;
    s.policy = m_policy;
    s.ownKey = m_limits.security->ownKey;
    s.ownCertificate = m_limits.security->own.Der();
    s.peerKey = m_clientCertificate.PublicKey();
    s.peerThumbprint = m_clientCertificate.Thumbprint();
    if (!SealAsymmetric(s, m_channelId.load(), sequence, requestId, message, out)) {
      m_closeReason = status::BadSecurityChecksFailed;
      m_closeDetail = "cannot encrypt the OpenSecureChannel response";
      return;
    }
    m_writer(std::move(out));
    return;
  }
  std::string body;
  Encoder e(body);
  e.U32(m_channelId.load());
  e.Text(kSecurityPolicyNone);
  e.Bytes("");  // sender certificate
  e.Bytes("");  // receiver certificate thumbprint
  e.U32(sequence);
  e.U32(requestId);
  PutHeader(out, "OPN", 'F', static_cast<uint32_t>(kHeaderSize + body.size() + message.size()));
  out += body;
  out += message;
  m_writer(std::move(out));
}

bool SecureChannel::TokenExpired(std::chrono::steady_clock::time_point now) const {
  if (m_state != State::Open) return false;
  auto lived = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_tokenCreated).count();
  return lived > static_cast<int64_t>(m_lifetimeMs) * 5 / 4;
}

bool SecureChannel::OpeningOverdue(std::chrono::steady_clock::time_point now, std::chrono::milliseconds limit) const {
  return Opening() && now - m_created > limit;
}

}  // namespace opcua
