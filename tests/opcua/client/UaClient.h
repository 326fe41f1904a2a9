#pragma once

// A small OPC UA client over our own encoding, for tests and the benchmark:
// it speaks the binary protocol byte for byte, so tests can also send what a
// well-behaved client never would.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "opcua/Crypto.h"
#include "opcua/SecurityPolicy.h"
#include "opcua/Structures.h"

namespace opcua::test {

// What a secured client brings: its policy and mode, its key and
// certificate, and the server's certificate (from GetEndpoints).
struct ClientSecurity {
  const SecurityPolicy* policy = nullptr;  // null: None
  MessageSecurityMode mode = MessageSecurityMode::None;
  crypto::KeyPtr key;
  std::string certificate;  // DER
  crypto::Certificate server;
};

// A client key and self-signed certificate (made once per process and
// application URI; making RSA keys takes a while).
ClientSecurity MakeClientIdentity(const std::string& applicationUri = "urn:corvel:test-client", int keyBits = 2048);

// Ways to spoil the next message chunk sent, for the tests of refusals.
enum class Tamper { None, FlipLastByte, RepeatSequence, SkipSequence };

class UaClient {
 public:
  UaClient() = default;
  ~UaClient();
  UaClient(const UaClient&) = delete;
  UaClient& operator=(const UaClient&) = delete;

  // TCP connect only; from the source address when one is given.
  bool ConnectTcp(uint16_t port, const std::string& host = "127.0.0.1", const std::string& source = "");
  // Hello/Acknowledge and OpenSecureChannel.
  bool OpenChannel(uint32_t receiveBufferSize = 65536, uint32_t maxMessageSize = 0);
  // The two steps of OpenChannel, for a client that pauses between them.
  bool SayHello(uint32_t receiveBufferSize = 65536, uint32_t maxMessageSize = 0);
  bool OpenSecureChannel();
  // CreateSession and ActivateSession with an anonymous token.
  bool OpenSession(const std::string& name = "test");
  // CreateSession then ActivateSession as the user (anonymous when empty);
  // the service result of the step that failed. The answer to a user's
  // activation is waited for up to kPasswordCheckMs.
  static constexpr int kPasswordCheckMs = 120000;
  // How long any other answer is waited for.
  static constexpr int kAnswerMs = 10000;
  StatusCode CreateAndActivate(const std::string& name, const std::string& user = "",
                               const std::string& password = "");
  // Its two steps; ActivateSession may be tried again on the same session.
  StatusCode CreateSession(const std::string& name, double timeoutMs = 60000);
  StatusCode ActivateSession(const std::string& user = "", const std::string& password = "");
  // Its two halves, for a test that does more before the answer: the
  // request's id (0 when the password could not be encrypted), then its
  // answer.
  uint32_t SendActivateSession(const std::string& user = "", const std::string& password = "");
  // The request it sends, for a test that changes it first; false when the
  // password could not be encrypted.
  bool MakeActivation(const std::string& user, const std::string& password, ActivateSessionRequest& activate);
  StatusCode WaitActivateSession(uint32_t requestId, int timeoutMs = kPasswordCheckMs);
  // Asks for a new security token (and new keys).
  bool RenewChannel();

  // Set before OpenChannel.
  ClientSecurity security;
  uint32_t requestedLifetimeMs = 600000;  // of the channel's security token
  // Encrypts the password with this key instead of the server's.
  crypto::KeyPtr passwordKeyOverride;
  // How the password goes in a user-name token: encrypted with the server's
  // certificate and followed by the session's nonce, as it is (for a channel
  // that encrypts), or encrypted without the nonce.
  enum class PasswordForm { Encrypted, InTheClear, EncryptedWithoutNonce };
  PasswordForm passwordForm = PasswordForm::Encrypted;
  // Encrypts the password as this policy does (padding), and names the
  // algorithm as this one does, instead of the channel's policy.
  const SecurityPolicy* passwordPaddingOf = nullptr;
  const SecurityPolicy* passwordAlgorithmOf = nullptr;
  // Spoils the next MSG chunk sent.
  Tamper tamperNext = Tamper::None;
  // All of the above.
  bool Connect(uint16_t port);
  // CloseSession, CloseSecureChannel, socket.
  void Disconnect();
  // CloseSecureChannel alone, leaving the session, as a client that
  // reconnects does; the server then closes the connection (WaitClosed).
  void CloseChannel();
  void CloseSocket();
  // Ends the client's half of the connection: the server reads what was
  // sent, then the end, and closes the connection (WaitClosed).
  void CloseSending();
  // Closes the socket with a reset (SO_LINGER 0) instead of an orderly end.
  void ResetSocket();

  // Sends a request (header filled in) and returns its request id.
  // The last chunk's type may be 'C', for a test of a message that never
  // ends, or one there is none of, for a test of a malformed chunk.
  template <Structure T>
  uint32_t Send(T& request, uint32_t timeoutHint = 0, char lastChunkType = 'F') {
    request.requestHeader.authenticationToken = authenticationToken;
    request.requestHeader.requestHandle = ++m_requestHandle;
    request.requestHeader.timestamp = Now();
    request.requestHeader.timeoutHint = timeoutHint;
    return SendMessage(EncodeMessage(request), lastChunkType);
  }
  // Waits for the response to requestId; Good with the response decoded, a
  // ServiceFault's result, or BadTimeout / BadDecodingError.
  template <Structure Resp>
  StatusCode Wait(uint32_t requestId, Resp& response, int timeoutMs = kAnswerMs) {
    std::string message;
    StatusCode code = WaitMessage(requestId, message, timeoutMs);
    if (code != 0) return code;
    return DecodeResponse(message, response);
  }
  template <Structure Req, Structure Resp>
  StatusCode Call(Req& request, Resp& response, int timeoutMs = kAnswerMs) {
    return Wait(Send(request), response, timeoutMs);
  }
  template <Structure Resp>
  static StatusCode DecodeResponse(const std::string& message, Resp& response) {
    Decoder d(message);
    NodeId type;
    Decode(d, type);
    if (type.IsNumeric(0, id::ServiceFaultEncoding)) {
      ServiceFault fault;
      Decode(d, fault);
      return d.Ok() ? fault.responseHeader.serviceResult : 0x80070000u;
    }
    if (!type.IsNumeric(0, Layout<Resp>::kBinaryId)) return 0x80070000u;
    Decode(d, response);
    return d.Ok() ? 0u : 0x80070000u;
  }

  // Any complete response message (request id and body); false on time-out
  // or when the connection ended.
  bool ReceiveAny(uint32_t& requestId, std::string& message, int timeoutMs);

  // Raw access for protocol tests.
  uint32_t SendMessage(const std::string& body, char chunkType = 'F');
  bool SendRaw(const std::string& bytes);
  // One raw chunk from the server (type, whole chunk); false on time-out or close.
  bool ReadChunk(std::string& type, std::string& chunk, int timeoutMs);
  // True when the server closed the connection within the time.
  bool WaitClosed(int timeoutMs);
  // The server's nonce of the session (CreateSession, then each activation).
  const std::string& SessionNonce() const { return m_sessionNonce; }
  // The keys this client signs and encrypts its messages with.
  const SymmetricKeys& SendingKeys() const { return m_clientKeys; }
  // The Error message the server sent last (0 if none).
  StatusCode LastError() const { return m_lastError; }

  // Convenience calls.
  StatusCode Read(const std::vector<ReadValueId>& nodes, std::vector<DataValue>& results, double maxAge = 60000);
  DataValue ReadValue(const NodeId& node, uint32_t attributeId = attr::Value, double maxAge = 60000);
  StatusCode WriteValue(const NodeId& node, const Variant& value);
  StatusCode BrowseNode(const NodeId& node, std::vector<ReferenceDescription>& references, uint32_t maxReferences = 0);

  NodeId authenticationToken;
  uint32_t channelId = 0;
  uint32_t tokenId = 0;
  uint32_t sendBufferSize = 8192;  // negotiated chunk size we send

 private:
  bool FillTo(size_t size, int timeoutMs);
  bool SendOpen(SecurityTokenRequestType type);
  bool ReceiveOpen();
  std::string SealMessage(const char* type, char chunkType, uint32_t requestId, std::string_view body);
  bool ReceiveFromSocket(uint32_t& requestId, std::string& message, int timeoutMs);
  StatusCode WaitMessage(uint32_t requestId, std::string& message, int timeoutMs);

  int m_fd = -1;
  std::string m_input;
  uint32_t m_sequence = 1;
  uint32_t m_requestId = 0;
  uint32_t m_requestHandle = 0;
  StatusCode m_lastError = 0;
  std::string m_clientNonce;
  SymmetricKeys m_clientKeys;  // what we sign and encrypt with
  SymmetricKeys m_serverKeys;  // what the server signs and encrypts with
  SymmetricKeys m_oldServerKeys;  // those of the token before a renewal
  uint32_t m_oldTokenId = 0;
  std::string m_sessionNonce;  // the server's nonce of the session
  std::string m_sessionCertificate;            // the server's certificate CreateSession gave
  std::map<uint32_t, std::string> m_partial;   // chunks of responses being assembled
  std::map<uint32_t, std::string> m_complete;  // responses nobody waited for yet
};

}  // namespace opcua::test
