#pragma once

// One opc.tcp connection's protocol state: Hello/Acknowledge, the secure
// channel (open, renew, close) with security policy None or one of the
// policies of SecurityPolicy.h in mode Sign or SignAndEncrypt, sequence
// numbers and message chunks in both directions. It knows nothing of sockets: bytes
// come in through OnBytes and go out through the writer it is given, so the
// same code runs under the network thread, the fuzzer and the unit tests.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "opcua/CertificateStore.h"
#include "opcua/Crypto.h"
#include "opcua/SecurityPolicy.h"
#include "opcua/Structures.h"
#include "opcua/Types.h"

namespace opcua {

// What secured channels need of the server: its certificate and key, the
// store that judges client certificates and the policies it offers.
struct ChannelSecurityConfig {
  crypto::Certificate own;
  crypto::KeyPtr ownKey;
  std::shared_ptr<CertificateStore> store;
  std::vector<const SecurityPolicy*> policies = AllSecurityPolicies();

  bool Offers(const SecurityPolicy* policy) const {
    for (const SecurityPolicy* offered : policies) {
      if (offered == policy) return true;
    }
    return false;
  }
};

struct TransportLimits {
  uint32_t receiveBufferSize = 65536;          // largest chunk we accept
  uint32_t sendBufferSize = 65536;             // largest chunk we send
  uint32_t maxMessageSize = 16 * 1024 * 1024;  // largest request we accept
  uint32_t maxChunkCount = 4096;               // most chunks of one request
  uint32_t minTokenLifetimeMs = 1000;
  uint32_t maxTokenLifetimeMs = 3600000;
  // Seconds without a word from the peer (keep-alive probes unanswered, or
  // data left unacknowledged) before the connection is given up.
  uint32_t deadPeerSeconds = 90;
  // How often the network thread looks whether the trust folders of the
  // store changed; when they did, it judges the certificates of the open
  // channels again and closes those a new revocation list revokes.
  uint32_t revocationCheckMs = 30000;
  // The clock that period runs on: the steady clock, unless a test steps
  // one of its own (null).
  std::function<std::chrono::steady_clock::time_point()> revocationClock;
  // Null: security policy None only.
  std::shared_ptr<const ChannelSecurityConfig> security;
};

// Message header values.
constexpr size_t kHeaderSize = 8;
constexpr size_t kSymmetricHeaderSize = 24;  // header, channel, token, sequence, request
constexpr uint32_t kMinBufferSize = 8192;
constexpr uint32_t kMaxEndpointUrlLength = 4096;

class SecureChannel {
 public:
  // Hands bytes to the connection's socket. Called with the channel's send
  // lock held, so the chunks of one message stay together and in sequence;
  // it must not block.
  using Writer = std::function<void(std::string&& bytes)>;
  // Receives each complete request message (its encoding id and body) on the
  // thread that called OnBytes; the sink cleanses it once served (it may hold
  // a password).
  using RequestSink = std::function<void(uint32_t requestId, std::string&& message)>;

  SecureChannel(const TransportLimits& limits, Writer writer, RequestSink sink);
  ~SecureChannel();  // cleanses what it decrypted and still holds
  SecureChannel(const SecureChannel&) = delete;
  SecureChannel& operator=(const SecureChannel&) = delete;

  // Feeds bytes from the peer. False when the connection must be closed (an
  // Error message has then been written where the protocol asks for one).
  bool OnBytes(const uint8_t* data, size_t size);

  // Sends one response message, chunked as negotiated. A message that does
  // not fit the peer's limits is replaced by a ServiceFault
  // BadResponseTooLarge for the given request handle. Thread-safe.
  void SendResponse(uint32_t requestId, uint32_t requestHandle, const std::string& message);
  // Writes an Error message (the caller closes the connection afterwards).
  // It is the last message of the channel: any response sent after it, by
  // any thread, is dropped, and so is a second Error.
  void SendError(StatusCode code, std::string_view reason);

  uint32_t ChannelId() const { return m_channelId.load(); }
  bool IsOpen() const { return m_state == State::Open; }
  // True once the current token has lived a quarter past its lifetime
  // without a renewal; the connection is then closed.
  bool TokenExpired(std::chrono::steady_clock::time_point now) const;
  // No secure channel yet: still waiting for the Hello, or for the
  // OpenSecureChannel after it.
  bool Opening() const { return m_state == State::ExpectHello || m_state == State::ExpectOpen; }
  std::chrono::steady_clock::time_point Created() const { return m_created; }
  // When the last whole message chunk came in; the creation until one has.
  std::chrono::steady_clock::time_point LastMessage() const { return m_lastMessage; }
  // True while the channel is still opening the given time after creation.
  bool OpeningOverdue(std::chrono::steady_clock::time_point now, std::chrono::milliseconds limit) const;
  // Last status that closed the channel from our side, for the log, and
  // what exactly failed.
  StatusCode CloseReason() const { return m_closeReason; }
  const std::string& CloseDetail() const { return m_closeDetail; }

  // The channel's security, fixed when it opens (network thread): the
  // policy (null for None), the mode and the client's certificate.
  const SecurityPolicy* Policy() const { return m_policy; }
  MessageSecurityMode Mode() const { return m_mode; }
  const crypto::Certificate& ClientCertificate() const { return m_clientCertificate; }
  // What the client sent as its certificate: its own, then the rest of its
  // chain where it sends one ("" for None).
  const std::string& ClientChain() const { return m_clientChain; }
  const std::shared_ptr<const ChannelSecurityConfig>& Security() const { return m_limits.security; }

  // Largest sender certificate accepted.
  static constexpr size_t kMaxCertificateSize = 16384;

 private:
  enum class State { ExpectHello, ExpectOpen, Open, Closed };

  bool ProcessChunk(const uint8_t* chunk, size_t size);
  bool OnHello(const uint8_t* chunk, size_t size);
  bool OnOpen(const uint8_t* chunk, size_t size);
  bool OnSymmetric(char type, char chunkType, const uint8_t* chunk, size_t size);
  bool CheckSequence(uint32_t sequenceNumber);
  bool Fail(StatusCode code, std::string_view reason, std::string_view detail = {});
  bool OpenSecured(const SecurityPolicy& policy, const uint8_t* chunk, size_t size, size_t securityHeaderEnd,
                   const std::string& senderCertificate, const std::string& thumbprint, std::string& plain,
                   crypto::Certificate& clientCertificate);
  void WriteChunks(const char* type, uint32_t requestId, std::string_view body);
  void WriteOpenResponse(uint32_t requestId, const std::string& message);

  struct TokenKeys {
    uint32_t tokenId = 0;
    SymmetricKeys client;  // what the client signs and encrypts with
    SymmetricKeys server;  // what we sign and encrypt with
  };

  TransportLimits m_limits;
  Writer m_writer;
  RequestSink m_sink;

  State m_state = State::ExpectHello;
  std::string m_input;  // bytes read and not yet taken; cleansed before its buffer is freed
  std::chrono::steady_clock::time_point m_created;
  std::chrono::steady_clock::time_point m_lastMessage;
  StatusCode m_closeReason = 0;
  std::string m_closeDetail;

  const SecurityPolicy* m_policy = nullptr;
  MessageSecurityMode m_mode = MessageSecurityMode::None;
  crypto::Certificate m_clientCertificate;
  std::string m_clientChain;
  TokenKeys m_keys;          // the newest token (network thread)
  TokenKeys m_previousKeys;  // the token before a renewal, until the peer moves on
  std::string m_chunkBuffer;

  // Negotiated with the peer's Hello.
  uint32_t m_recvChunkLimit;
  uint32_t m_sendChunkSize;
  uint32_t m_peerMaxMessage = 0;
  uint32_t m_peerMaxChunks = 0;

  std::atomic<uint32_t> m_channelId{0};
  uint32_t m_tokenId = 0;
  uint32_t m_previousTokenId = 0;
  uint32_t m_lifetimeMs = 0;
  std::chrono::steady_clock::time_point m_tokenCreated;

  bool m_haveSequence = false;
  uint32_t m_lastSequence = 0;

  // The request being assembled from chunks.
  std::string m_partial;
  uint32_t m_partialRequestId = 0;
  uint32_t m_partialChunks = 0;
  bool m_assembling = false;
  bool m_discarding = false;  // an oversized request: its chunks are dropped

  std::mutex m_sendMutex;
  bool m_errorSent = false;  // nothing goes out after the Error
  uint32_t m_sendSequence = 1;
  uint32_t m_sendTokenId = 0;  // switches to a renewed token once the peer uses it
  SymmetricKeys m_sendKeys;    // the keys of m_sendTokenId
};

}  // namespace opcua
