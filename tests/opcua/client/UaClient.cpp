/*
 * A test OPC UA client that speaks the binary protocol over a raw TCP socket: ConnectTcp, then
 * SayHello and OpenSecureChannel, then CreateSession and ActivateSession, after which Send, Wait
 * and Call carry requests. Outgoing bodies are cut into chunks no larger than the size the server
 * acknowledged and sealed with the channel's symmetric keys. Incoming bytes collect in m_input;
 * ReadChunk cuts whole chunks off its front, and ReceiveFromSocket joins each request id's chunks
 * in m_partial. A response that arrives while another request is awaited is parked in m_complete
 * for a later WaitMessage or ReceiveAny. CloseSocket resets the per-connection state, so one
 * object can connect again.
 */
#include "UaClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>

#include "opcua/MessageSecurity.h"

namespace opcua::test {

namespace {

using Clock = std::chrono::steady_clock;

// Little-endian; the caller must make sure four bytes exist at `at`, e.g. bytes 10 00 00 00 read
// as 16.
uint32_t ReadU32(const std::string& s, size_t at) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data() + at);
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Overwrites bytes in place, so the string must already reach at+4; used to patch a message's size
// into its header after the body is encoded.
void PutU32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Clamped to 0 because poll treats a negative timeout as waiting forever, while an expired
// deadline should return at once.
int Remaining(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

// Making an RSA key is slow, so each pair of URI and key size gets one key and certificate, and
// every later call for that pair returns the same ones; the mutex guards the shared map against
// concurrent callers.
ClientSecurity MakeClientIdentity(const std::string& applicationUri, int keyBits) {
  static std::mutex mutex;
  static std::map<std::pair<std::string, int>, std::pair<crypto::KeyPtr, std::string>> made;
  std::lock_guard<std::mutex> lock(mutex);
  auto& entry = made[{applicationUri, keyBits}];
  // operator[] default-constructs the entry, so a null key means this pair is asked for the first
  // time.
  if (!entry.first) {
    entry.first = crypto::GenerateRsaKey(keyBits);
    crypto::CertificateRequest request;
    request.commonName = "test client";
    request.applicationUri = applicationUri;
    request.dnsNames = {"localhost"};
    request.client = true;
    entry.second = crypto::MakeSelfSignedDer(entry.first, request);
  }
  ClientSecurity s;
  s.key = entry.first;
  s.certificate = entry.second;
  return s;
}

UaClient::~UaClient() { CloseSocket(); }

bool UaClient::ConnectTcp(uint16_t port, const std::string& host, const std::string& source) {
  // Closing first drops the old connection's buffered bytes and tokens, so none of them reach the
  // new connection.
  CloseSocket();
  m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_fd < 0) return false;
  // An address that does not parse, or a bind that fails, closes the socket and reports failure
  // just as a failed connect does.
  if (!source.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      CloseSocket();
      return false;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    CloseSocket();
    return false;
  }
  // TCP_NODELAY makes small chunks go out at once instead of being held back to be merged with
  // later writes.
  int on = 1;
  ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return true;
}

void UaClient::ResetSocket() {
  if (m_fd < 0) return;
  // A linger time of zero makes close send a reset and drop unsent data instead of ending the
  // connection in order.
  const linger now{1, 0};
  ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  CloseSocket();
}

void UaClient::CloseSending() {
  if (m_fd >= 0) ::shutdown(m_fd, SHUT_WR);
}

// m_fd becomes -1 in every case, so a second call does nothing more; buffers are cleared so
// leftover bytes are never parsed as chunks of a later connection.
void UaClient::CloseSocket() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  // A new connection's channel has tokens of its own: none is a renewal.
  tokenId = 0;
  m_oldTokenId = 0;
  m_input.clear();
  m_partial.clear();
  m_complete.clear();
}

bool UaClient::OpenChannel(uint32_t receiveBufferSize, uint32_t maxMessageSize) {
  return SayHello(receiveBufferSize, maxMessageSize) && OpenSecureChannel();
}

// The Hello is built with "HELF" and a size placeholder that PutU32 fills in last; its fields are
// protocol version, receive buffer size, send buffer size, maximum message size, maximum chunk
// count and endpoint URL.
bool UaClient::SayHello(uint32_t receiveBufferSize, uint32_t maxMessageSize) {
  std::string hello = "HELF0000";
  Encoder e(hello);
  e.U32(0);
  e.U32(receiveBufferSize);
  e.U32(65536);
  e.U32(maxMessageSize);
  e.U32(0);
  e.Text("opc.tcp://127.0.0.1/");
  PutU32(hello, 4, static_cast<uint32_t>(hello.size()));
  if (!SendRaw(hello)) return false;
  std::string type, chunk;
  if (!ReadChunk(type, chunk, 5000) || type != "ACK") return false;
  // Offset 12 is the acknowledged receive buffer size, after the 8-byte header and the protocol
  // version; it limits the size of the chunks this client sends.
  sendBufferSize = ReadU32(chunk, 12);
  return true;
}

bool UaClient::OpenSecureChannel() { return SendOpen(SecurityTokenRequestType::Issue) && ReceiveOpen(); }

// Renew names the current channel and Issue names channel 0; the sequence number is used then
// incremented, and the request id incremented then used, so the first request id is 1.
bool UaClient::SendOpen(SecurityTokenRequestType type) {
  OpenSecureChannelRequest request;
  request.requestHeader.timestamp = Now();
  request.requestType = type;
  request.securityMode = security.policy ? security.mode : MessageSecurityMode::None;
  request.requestedLifetime = requestedLifetimeMs;
  if (security.policy) {
    // The client nonce is kept because ReceiveOpen needs it to derive both directions' keys.
    m_clientNonce = crypto::RandomBytes(security.policy->nonceLength);
    request.clientNonce.data = m_clientNonce;
    AsymmetricSecurity s{security.policy, security.key, security.certificate, security.server.PublicKey(),
                         security.server.Thumbprint()};
    std::string open;
    if (!SealAsymmetric(s, type == SecurityTokenRequestType::Renew ? channelId : 0, m_sequence++, ++m_requestId,
                        EncodeMessage(request), open)) {
      return false;
    }
    return SendRaw(open);
  }
  // Without a policy the asymmetric header is written by hand: channel id, the None policy URI,
  // and empty sender certificate and thumbprint, then the sequence header.
  std::string open = "OPNF0000";
  Encoder o(open);
  o.U32(type == SecurityTokenRequestType::Renew ? channelId : 0);
  o.Text(kSecurityPolicyNone);
  o.Bytes("");
  o.Bytes("");
  o.U32(m_sequence++);
  o.U32(++m_requestId);
  o.Raw(EncodeMessage(request));
  PutU32(open, 4, static_cast<uint32_t>(open.size()));
  return SendRaw(open);
}

bool UaClient::ReceiveOpen() {
  std::string type, chunk;
  if (!ReadChunk(type, chunk, kAnswerMs) || type != "OPN") return false;
  // The decoder skips the 8-byte message header and reads the channel id and the header's three
  // strings only to learn where the sequence header starts; headerEnd is that offset within the
  // whole chunk.
  Decoder header(std::string_view(chunk).substr(8));
  header.U32();
  std::string skip;
  header.Text(skip);
  header.Text(skip);
  header.Text(skip);
  if (!header.Ok()) return false;
  size_t headerEnd = 8 + header.Position();
  std::string plain;
  if (security.policy) {
    AsymmetricSecurity s{security.policy, security.key, security.certificate, security.server.PublicKey(),
                         security.server.Thumbprint()};
    std::string why;
    if (OpenAsymmetric(s, reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size(), headerEnd, plain, why) != 0)
      return false;
  } else {
    plain = chunk.substr(headerEnd);
  }
  Decoder d(plain);
  // The sequence number and request id are read past without being checked.
  d.U32();
  d.U32();
  NodeId typeId;
  Decode(d, typeId);
  OpenSecureChannelResponse response;
  Decode(d, response);
  if (!d.Ok()) return false;
  // The previous token and server keys are kept so chunks the server still sends under the old
  // token after a renewal verify with the keys they were sealed with.
  m_oldTokenId = tokenId;
  m_oldServerKeys = m_serverKeys;
  channelId = response.securityToken.channelId;
  tokenId = response.securityToken.tokenId;
  if (security.policy) {
    // The same two nonces, in opposite order, give the keys for each direction.
    m_clientKeys = DeriveKeys(*security.policy, response.serverNonce.data, m_clientNonce);
    m_serverKeys = DeriveKeys(*security.policy, m_clientNonce, response.serverNonce.data);
  }
  return true;
}

bool UaClient::RenewChannel() { return SendOpen(SecurityTokenRequestType::Renew) && ReceiveOpen(); }

bool UaClient::OpenSession(const std::string& name) { return CreateAndActivate(name) == 0; }

StatusCode UaClient::CreateAndActivate(const std::string& name, const std::string& user, const std::string& password) {
  StatusCode code = CreateSession(name);
  // A failed CreateSession is returned as it is, and no activation is tried.
  return code != 0 ? code : ActivateSession(user, password);
}

StatusCode UaClient::CreateSession(const std::string& name, double timeoutMs) {
  CreateSessionRequest create;
  create.sessionName = name;
  create.requestedSessionTimeout = timeoutMs;
  create.clientDescription.applicationUri = "urn:test:client";
  create.clientDescription.applicationType = ApplicationType::Client;
  // On a secured channel the client sends its certificate and a 32-byte nonce, and its application
  // URI is taken from its own certificate.
  if (security.policy) {
    crypto::Certificate own = crypto::Certificate::FromBytes(security.certificate);
    create.clientDescription.applicationUri = own.ApplicationUri();
    create.clientCertificate.data = security.certificate;
    create.clientNonce.data = crypto::RandomBytes(32);
  }
  CreateSessionResponse created;
  StatusCode code = Call(create, created);
  if (code != 0) return code;
  authenticationToken = created.authenticationToken;
  m_sessionNonce = created.serverNonce.data;
  m_sessionCertificate = created.serverCertificate.data;
  crypto::Certificate server = crypto::Certificate::FromBytes(created.serverCertificate.data);
  if (security.policy) {
    // The server's signature must cover the client certificate followed by the client nonce and
    // name the policy's algorithm. The server's nonce and certificate are kept even when this
    // check fails.
    if (created.serverSignature.algorithm != security.policy->asymmetricSignatureUri ||
        !crypto::RsaVerify(server.PublicKey(), security.policy->asymmetricSignature,
                           create.clientCertificate.data + create.clientNonce.data,
                           created.serverSignature.signature.data)) {
      return 0x80580000u;  // BadApplicationSignatureInvalid
    }
  }
  return 0;
}

StatusCode UaClient::ActivateSession(const std::string& user, const std::string& password) {
  const uint32_t requestId = SendActivateSession(user, password);
  // No request was sent because the password could not be encrypted, so there is nothing to wait
  // for.
  if (requestId == 0) return 0x80020000u;
  // The server checks a password with a hash made to be slow, on a thread
  // of its own: on a busy machine its answer takes far longer than others,
  // and the test waits for it rather than for a time it hopes is enough.
  return WaitActivateSession(requestId, user.empty() ? kAnswerMs : kPasswordCheckMs);
}

StatusCode UaClient::WaitActivateSession(uint32_t requestId, int timeoutMs) {
  ActivateSessionResponse activated;
  StatusCode code = Wait(requestId, activated, timeoutMs);
  // Each activation brings a new server nonce, which the next activation signs and appends to the
  // password.
  if (code == 0) m_sessionNonce = activated.serverNonce.data;
  return code;
}

uint32_t UaClient::SendActivateSession(const std::string& user, const std::string& password) {
  ActivateSessionRequest activate;
  return MakeActivation(user, password, activate) ? Send(activate) : 0;
}

// The client signs the server's certificate followed by the latest session nonce. The password
// block is a 4-byte length of password plus nonce, then both: "pw" with a 32-byte nonce gives 34,
// 38 bytes in all.
bool UaClient::MakeActivation(const std::string& user, const std::string& password, ActivateSessionRequest& activate) {
  if (security.policy) {
    activate.clientSignature.algorithm = security.policy->asymmetricSignatureUri;
    crypto::RsaSign(security.key, security.policy->asymmetricSignature, m_sessionCertificate + m_sessionNonce,
                    activate.clientSignature.signature.data);
  }
  if (user.empty()) {
    activate.userIdentityToken = MakeExtension(AnonymousIdentityToken{"anonymous"});
  } else {
    // Without a channel policy the password is still encrypted, and its algorithm named, as
    // Basic256Sha256 does unless the overrides below say otherwise.
    const SecurityPolicy* policy =
        security.policy ? security.policy : FindSecurityPolicy(kSecurityPolicyBasic256Sha256);
    const std::string nonce = passwordForm == PasswordForm::EncryptedWithoutNonce ? "" : m_sessionNonce;
    std::string plain;
    Encoder e(plain);
    e.U32(static_cast<uint32_t>(password.size() + nonce.size()));
    e.Raw(password);
    e.Raw(nonce);
    const SecurityPolicy* named = passwordAlgorithmOf ? passwordAlgorithmOf : policy;
    UserNameIdentityToken token{"username", user, {}, named->asymmetricEncryptionUri};
    crypto::Certificate server = crypto::Certificate::FromBytes(m_sessionCertificate);
    crypto::KeyPtr key = passwordKeyOverride ? passwordKeyOverride : server.PublicKey();
    // InTheClear sends the password bytes unencrypted and with no algorithm named; the other forms
    // encrypt the block, and a failed encryption sends no request.
    if (passwordForm == PasswordForm::InTheClear) {
      token.password.data = password;
      token.encryptionAlgorithm.clear();
    } else if (!crypto::RsaEncrypt(key, (passwordPaddingOf ? passwordPaddingOf : policy)->asymmetricEncryption,
                                   plain, token.password.data)) {
      return false;
    }
    activate.userIdentityToken = MakeExtension(token);
  }
  return true;
}

bool UaClient::Connect(uint16_t port) { return ConnectTcp(port) && OpenChannel() && OpenSession(); }

void UaClient::Disconnect() {
  if (m_fd < 0) return;
  CloseSessionRequest close;
  CloseSessionResponse closed;
  // The CloseSession answer is waited for at most 3 seconds and ignored; no answer to
  // CloseSecureChannel is read before the socket closes.
  Call(close, closed, 3000);
  CloseChannel();
  CloseSocket();
}

void UaClient::CloseChannel() {
  CloseSecureChannelRequest request;
  SendRaw(SealMessage("CLO", 'F', ++m_requestId, EncodeMessage(request)));
}

// send may take only part of the bytes, so it loops; MSG_NOSIGNAL makes a write to a closed peer
// fail here instead of raising SIGPIPE.
bool UaClient::SendRaw(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string UaClient::SealMessage(const char* type, char chunkType, uint32_t requestId, std::string_view body) {
  // A tamper mode spoils one chunk only. With m_sequence at 10, RepeatSequence sends 9 again and
  // the next chunk gets 10; SkipSequence sends 16 where 10 was due.
  Tamper tamper = tamperNext;
  tamperNext = Tamper::None;
  uint32_t sequence = m_sequence++;
  if (tamper == Tamper::RepeatSequence) sequence = --m_sequence - 1;
  if (tamper == Tamper::SkipSequence) sequence = m_sequence += 5;
  std::string chunk;
  SealSymmetric(security.policy, security.mode, m_clientKeys, type, chunkType, channelId, tokenId, sequence,
                requestId, body, chunk);
  // The byte is flipped after sealing, so any signature the chunk carries no longer matches what
  // is sent.
  if (tamper == Tamper::FlipLastByte) chunk.back() = static_cast<char>(chunk.back() ^ 0x01);
  return chunk;
}

// All chunks share one request id; each chunk but the last is 'C'. With maxBody 8000, a 20000-byte
// body goes as 8000, 8000 and 4000, and do-while makes an empty body still one chunk. The id is
// returned whether or not sending succeeds.
uint32_t UaClient::SendMessage(const std::string& body, char chunkType) {
  uint32_t requestId = ++m_requestId;
  size_t maxBody = MaxSymmetricBody(security.policy, security.mode, sendBufferSize);
  size_t offset = 0;
  std::string out;
  do {
    size_t slice = std::min(maxBody, body.size() - offset);
    bool last = offset + slice == body.size();
    out += SealMessage("MSG", last ? chunkType : 'C', requestId, std::string_view(body).substr(offset, slice));
    offset += slice;
  } while (offset < body.size());
  SendRaw(out);
  return requestId;
}

// The deadline covers the whole fill, not each poll; recv may bring more than needed, and the
// extra stays for the next chunk. A closed socket, a time-out or the peer's end all give false.
bool UaClient::FillTo(size_t size, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (m_input.size() < size) {
    if (m_fd < 0) return false;
    pollfd p{m_fd, POLLIN, 0};
    int r = ::poll(&p, 1, Remaining(deadline));
    if (r <= 0) return false;
    char buffer[65536];
    ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    m_input.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

bool UaClient::ReadChunk(std::string& type, std::string& chunk, int timeoutMs) {
  if (!FillTo(8, timeoutMs)) return false;
  // Bytes 4 to 7 give the chunk's size including its 8-byte header, so a size below 8 cannot be a
  // chunk.
  uint32_t size = ReadU32(m_input, 4);
  if (size < 8 || !FillTo(size, timeoutMs)) return false;
  chunk = m_input.substr(0, size);
  m_input.erase(0, size);
  type = chunk.substr(0, 3);
  // An Error chunk's status code at offset 8 is kept for LastError.
  if (type == "ERR" && chunk.size() >= 12) m_lastError = ReadU32(chunk, 8);
  return true;
}

bool UaClient::WaitClosed(int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // A chunk is consumed only when it is wholly buffered, so ReadChunk with time-out 0 never waits;
  // Error chunks read here still set LastError.
  auto consumeBuffered = [this] {
    std::string type, chunk;
    while (m_input.size() >= 8 && ReadU32(m_input, 4) >= 8 && m_input.size() >= ReadU32(m_input, 4)) {
      ReadChunk(type, chunk, 0);
    }
  };
  for (;;) {
    consumeBuffered();
    if (m_fd < 0) return true;
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, Remaining(deadline)) <= 0) return false;
    char buffer[65536];
    ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
    // recv returning 0 or failing means the server ended the connection, which is what this waits
    // for.
    if (n <= 0) {
      consumeBuffered();
      return true;
    }
    m_input.append(buffer, static_cast<size_t>(n));
  }
}

bool UaClient::ReceiveAny(uint32_t& requestId, std::string& message, int timeoutMs) {
  // m_complete is ordered by request id, so the parked response with the lowest id comes first.
  if (!m_complete.empty()) {
    auto it = m_complete.begin();
    requestId = it->first;
    message = std::move(it->second);
    m_complete.erase(it);
    return true;
  }
  return ReceiveFromSocket(requestId, message, timeoutMs);
}

bool UaClient::ReceiveFromSocket(uint32_t& requestId, std::string& message, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string type, chunk;
  while (ReadChunk(type, chunk, Remaining(deadline))) {
    // Chunks other than MSG, and chunks too short for their headers, are dropped. The token id
    // sits at offset 12, the request id at 20, and the body starts at 24.
    if (type != "MSG" || chunk.size() < 24) continue;
    size_t bodySize = 0;
    std::string why;
    const SymmetricKeys& keys = ReadU32(chunk, 12) == m_oldTokenId ? m_oldServerKeys : m_serverKeys;
    if (OpenSymmetric(security.policy, security.mode, keys, chunk, bodySize, why) != 0) {
      m_lastError = 0x80130000u;  // BadSecurityChecksFailed: the server's message does not verify
      return false;
    }
    uint32_t id = ReadU32(chunk, 20);
    // Bodies of intermediate chunks accumulate per request id until a final chunk.
    m_partial[id].append(chunk, 24, bodySize);
    // An aborted message ('A') drops what was gathered for that request, and reading goes on.
    if (chunk[3] == 'A') {
      m_partial.erase(id);
      continue;
    }
    if (chunk[3] == 'F') {
      requestId = id;
      message = std::move(m_partial[id]);
      m_partial.erase(id);
      return true;
    }
  }
  return false;
}

// A response parked earlier is taken first; while waiting, responses to other requests are parked.
// BadTimeout is also returned when the connection ends or a chunk fails to verify.
StatusCode UaClient::WaitMessage(uint32_t requestId, std::string& message, int timeoutMs) {
  auto found = m_complete.find(requestId);
  if (found != m_complete.end()) {
    message = std::move(found->second);
    m_complete.erase(found);
    return 0;
  }
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  uint32_t id = 0;
  std::string body;
  while (ReceiveFromSocket(id, body, Remaining(deadline))) {
    if (id == requestId) {
      message = std::move(body);
      return 0;
    }
    m_complete[id] = std::move(body);
  }
  return 0x800A0000u;  // BadTimeout
}

StatusCode UaClient::Read(const std::vector<ReadValueId>& nodes, std::vector<DataValue>& results, double maxAge) {
  ReadRequest request;
  request.maxAge = maxAge;
  request.timestampsToReturn = TimestampsToReturn::Both;
  request.nodesToRead = nodes;
  ReadResponse response;
  StatusCode code = Call(request, response);
  // Results are moved out even when the call failed.
  results = std::move(response.results);
  return code;
}

DataValue UaClient::ReadValue(const NodeId& node, uint32_t attributeId, double maxAge) {
  ReadValueId rv;
  rv.nodeId = node;
  rv.attributeId = attributeId;
  std::vector<DataValue> results;
  StatusCode code = Read({rv}, results, maxAge);
  if (code != 0) return DataValue::Bad(code);
  // One node was read, so anything but one result gets the code DecodeResponse gives to an
  // undecodable message.
  return results.size() == 1 ? results[0] : DataValue::Bad(0x80070000u);
}

StatusCode UaClient::WriteValue(const NodeId& node, const Variant& value) {
  WriteRequest request;
  opcua::WriteValue wv;
  wv.nodeId = node;
  wv.value = DataValue::Of(value);
  request.nodesToWrite.push_back(wv);
  WriteResponse response;
  StatusCode code = Call(request, response);
  if (code != 0) return code;
  return response.results.size() == 1 ? response.results[0] : 0x80070000u;
}

StatusCode UaClient::BrowseNode(const NodeId& node, std::vector<ReferenceDescription>& references,
                                uint32_t maxReferences) {
  BrowseRequest request;
  request.requestedMaxReferencesPerNode = maxReferences;
  BrowseDescription what;
  what.nodeId = node;
  what.browseDirection = BrowseDirection::Forward;
  // Follows forward hierarchical references and their subtypes from the node.
  what.referenceTypeId = NodeId(0, id::HierarchicalReferences);
  what.includeSubtypes = true;
  what.resultMask = 0x3F;
  request.nodesToBrowse.push_back(what);
  BrowseResponse response;
  StatusCode code = Call(request, response);
  if (code != 0) return code;
  if (response.results.size() != 1) return 0x80070000u;
  references = std::move(response.results[0].references);
  ByteString point = response.results[0].continuationPoint;
  // Each continuation point is passed to BrowseNext until the server returns none, appending its
  // references; a failure returns its code and leaves the references gathered so far.
  while (!point.empty()) {
    BrowseNextRequest next;
    next.continuationPoints.push_back(point);
    BrowseNextResponse more;
    code = Call(next, more);
    if (code != 0 || more.results.size() != 1) return code ? code : 0x80070000u;
    for (auto& r : more.results[0].references) references.push_back(std::move(r));
    point = more.results[0].continuationPoint;
  }
  // The status is the first result's, not one from a BrowseNext.
  return response.results[0].statusCode;
}

}  // namespace opcua::test
