// Session: CreateSession, ActivateSession and CloseSession. Activation
// decides the session's role: anonymous sessions get the role of "Anonymous
// Access", user-name sessions the role of their user in the users file.

#include <algorithm>

#include "opcua/Binary.h"
#include "opcua/Limits.h"
#include "opcua/SecurityPolicy.h"
#include "opcua/Server.h"
#include "opcua/Services.h"
#include "opcua/StatusCodes.h"
#include "opcua/UaLog.h"

namespace opcua::service {

namespace {

ByteString RandomBytes(size_t count) {
  ByteString out;
  out.data = crypto::RandomBytes(count);
  return out;
}

std::string Peer(const ServiceCall& call) { return call.connection->Peer(); }

// Refuses an activation. A session that was never activated stays for the
// client's next try (or its CloseSession) until its time-out, still never
// activated (a full table may close it to make room); it goes at the
// kMaxFailedActivations-th refusal in a row, so that a client cannot go on
// guessing in it. Past a few refusals of an address in a minute, they are
// counted instead of logged (RefusalLines).
void Refuse(ServiceCall& call, Session* session, StatusCode code, const std::string& why) {
  const bool logged = call.server.Refusals().Take(call.connection->Address());
  if (logged) {
    LogLine("session \"" + session->Name() + "\" from " + Peer(call) + " refused: " + why + " (" +
            status::Name(code) + ")");
  }
  if (!session->activated && ++session->failedActivations >= limits::kMaxFailedActivations) {
    if (logged) {
      LogLine("session \"" + session->Name() + "\" from " + Peer(call) + " closed after " +
              std::to_string(session->failedActivations) + " refused activations in a row");
    } else {
      call.server.Refusals().CountClosed();
    }
    std::vector<Outgoing> out;
    call.server.CloseSession(session, out);
    call.session = nullptr;
    call.Fault(code);
    SendAll(out);
    return;
  }
  call.Fault(code);
}

void Complete(ServiceCall& call, Session* session, Role role, const std::string& userName, size_t results) {
  // A session may move to a new channel (the client reconnected).
  session->channelId = call.connection->ChannelId();
  session->channel.Bind(call.connection, true);
  bool first = !session->activated;
  session->activated = true;
  session->failedActivations = 0;
  session->role = role;
  session->userName = userName;
  const SecurityPolicy* policy = call.connection->Channel().Policy();
  session->securityPolicy = policy ? policy->shortName : "None";
  switch (call.connection->Channel().Mode()) {
    case MessageSecurityMode::Sign:
      session->securityMode = "Sign";
      break;
    case MessageSecurityMode::SignAndEncrypt:
      session->securityMode = "SignAndEncrypt";
      break;
    default:
      session->securityMode = "None";
      break;
  }
  session->Touch(std::chrono::steady_clock::now());
  session->serverNonce = crypto::RandomBytes(limits::kNonceLength);
  call.server.SessionsChanged();
  if (first) {
    LogLine("session \"" + session->Name() + "\" from " + Peer(call) + " activated for " + session->UserText() +
            " (" + RoleName(role) + ")");
  }
  ActivateSessionResponse response;
  response.serverNonce.data = session->serverNonce;
  response.results.assign(results, status::Good);
  call.Reply(response);
}

// The password of a user-name token: decrypted with our key where the
// token policy asks for it. Not Good: why says what was wrong. The caller
// cleanses password; the decrypted bytes are cleansed here, on every way out.
StatusCode TokenPassword(const ServiceCall& call, const Session& session, const UserNameIdentityToken& token,
                         std::string& password, std::string& why) {
  const SecureChannel& channel = call.connection->Channel();
  const auto& security = call.server.Security();
  if (token.encryptionAlgorithm.empty()) {
    // Only a channel that encrypts may carry a password as it is.
    if (channel.Mode() != MessageSecurityMode::SignAndEncrypt) {
      why = "password not encrypted on a channel without encryption";
      return status::BadIdentityTokenRejected;
    }
    password = token.password.data;
    return status::Good;
  }
  const SecurityPolicy* policy = channel.Policy() ? channel.Policy() : FindSecurityPolicy(kSecurityPolicyBasic256Sha256);
  if (!security || !policy || token.encryptionAlgorithm != policy->asymmetricEncryptionUri) {
    why = "password encryption \"" + token.encryptionAlgorithm.substr(0, 128) + "\" not the token policy's";
    return status::BadIdentityTokenInvalid;
  }
  std::string plain;
  crypto::CleanseOnExit cleansePlain(plain);
  if (!crypto::RsaDecrypt(security->ownKey, policy->asymmetricEncryption, token.password.data, plain)) {
    why = "password not encrypted with the server's certificate";
    return status::BadIdentityTokenInvalid;
  }
  Decoder d(plain);
  uint32_t length = d.U32();
  size_t nonceLength = session.serverNonce.size();
  if (!d.Ok() || length > plain.size() - 4 || length < nonceLength) {
    why = "encrypted password malformed";
    return status::BadIdentityTokenInvalid;
  }
  std::string_view secret(plain.data() + 4, length);
  if (!crypto::ConstantTimeEqual(secret.substr(length - nonceLength), session.serverNonce)) {
    why = "encrypted password without the session's nonce";
    return status::BadIdentityTokenInvalid;
  }
  password.assign(secret.substr(0, length - nonceLength));
  return status::Good;
}

}  // namespace

void CreateSession(ServiceCall& call, CreateSessionRequest& request) {
  const SecureChannel& channel = call.connection->Channel();
  const SecurityPolicy* policy = channel.Policy();
  if (!policy && !call.server.OffersNone()) {
    // A channel without security still serves discovery, where clients
    // learn the server's certificate, but no session.
    LogLine("CreateSession from " + Peer(call) + " refused: security policy None not offered");
    return call.Fault(status::BadSecurityPolicyRejected);
  }
  if (policy) {
    if (request.clientNonce.data.size() < policy->nonceLength) {
      LogLine("CreateSession from " + Peer(call) + " refused: client nonce too short");
      return call.Fault(status::BadNonceInvalid);
    }
    crypto::Certificate certificate = crypto::Certificate::FromBytes(request.clientCertificate.data);
    if (!certificate.Valid() || certificate.Der() != channel.ClientCertificate().Der()) {
      LogLine("CreateSession from " + Peer(call) + " refused: client certificate not the channel's");
      return call.Fault(status::BadCertificateInvalid);
    }
    if (certificate.ApplicationUri() != request.clientDescription.applicationUri) {
      LogLine("CreateSession from " + Peer(call) + " refused: application URI \"" +
              request.clientDescription.applicationUri.substr(0, 256) + "\" not the certificate's \"" +
              certificate.ApplicationUri().substr(0, 256) + "\"");
      return call.Fault(status::BadCertificateUriInvalid);
    }
  }
  double timeout =
      request.requestedSessionTimeout > 0 ? request.requestedSessionTimeout : limits::kDefaultSessionTimeoutMs;
  timeout = std::clamp(timeout, limits::kMinSessionTimeoutMs, limits::kMaxSessionTimeoutMs);
  NodeId sessionId(1, call.server.NextSessionNumber());
  NodeId token = NodeId::Opaque(0, RandomBytes(limits::kNonceLength).data);
  auto session = std::make_unique<Session>(sessionId, token, request.sessionName, timeout);
  session->channelId = call.connection->ChannelId();
  session->channel.Bind(call.connection, false);
  session->serverNonce = crypto::RandomBytes(limits::kNonceLength);
  if (policy) session->clientCertificate = channel.ClientCertificate().Der();
  std::string nonce = session->serverNonce;
  std::vector<Outgoing> closed;  // the last answers of a session closed to make room
  if (!call.server.AddSession(std::move(session), closed)) {
    call.Fault(status::BadTooManySessions);
    return;
  }
  CreateSessionResponse response;
  response.sessionId = sessionId;
  response.authenticationToken = token;
  response.revisedSessionTimeout = timeout;
  response.serverNonce.data = nonce;
  // The same list as GetEndpoints gave for the same URL: clients compare them.
  response.serverEndpoints = call.server.Endpoints(request.endpointUrl);
  response.maxRequestMessageSize = TransportLimits{}.maxMessageSize;
  if (const auto& security = call.server.Security()) {
    response.serverCertificate.data = security->own.Der();
    if (policy) {
      // Proves to the client that we hold the key of our certificate.
      std::string data = request.clientCertificate.data + request.clientNonce.data;
      response.serverSignature.algorithm = policy->asymmetricSignatureUri;
      crypto::RsaSign(security->ownKey, policy->asymmetricSignature, data, response.serverSignature.signature.data);
    }
  }
  call.Reply(response);  // releases the lock
  SendAll(closed);
}

void ActivateSession(ServiceCall& call, ActivateSessionRequest& request) {
  Session* session = call.server.FindSession(request.requestHeader.authenticationToken);
  if (!session) {
    call.Fault(status::BadSessionIdInvalid);
    return;
  }
  // One activation at a time: a check in progress or queued keeps the
  // session's place, and a second would be a second check for one session.
  if (session->Activating()) return call.Fault(status::BadTooManyOperations);
  const SecureChannel& channel = call.connection->Channel();
  const SecurityPolicy* policy = channel.Policy();
  const auto& security = call.server.Security();
  if (policy) {
    if (channel.ClientCertificate().Der() != session->clientCertificate) {
      return Refuse(call, session, status::BadApplicationSignatureInvalid,
                    "channel certificate not the one that created the session");
    }
    std::string data = security->own.Der() + session->serverNonce;
    if (!IsSignatureAlgorithm(*policy, request.clientSignature.algorithm) ||
        !crypto::RsaVerify(channel.ClientCertificate().PublicKey(), policy->asymmetricSignature, data,
                           request.clientSignature.signature.data)) {
      return Refuse(call, session, status::BadApplicationSignatureInvalid, "client signature does not verify");
    }
  } else if (!session->clientCertificate.empty()) {
    return Refuse(call, session, status::BadSecurityChecksFailed, "secured session activated on a None channel");
  }
  size_t results = request.clientSoftwareCertificates.size();

  const ExtensionObject& identity = request.userIdentityToken;
  AnonymousIdentityToken anonymous;
  if (identity.IsNull() || DecodeExtension(identity, anonymous)) {
    Role role = call.server.AnonymousRole();
    if (role == Role::None) return Refuse(call, session, status::BadIdentityTokenRejected, "anonymous access is off");
    return Complete(call, session, role, "", results);
  }
  // A user-name token holds a password, in the clear where the channel
  // encrypts; the token and every copy of the password are cleansed on
  // every way out (the request's message is cleansed once served).
  UserNameIdentityToken user;
  crypto::CleanseOnExit cleanseToken(request.userIdentityToken.body);
  crypto::CleanseOnExit cleanseTokenPassword(user.password.data);
  if (!DecodeExtension(identity, user)) {
    return Refuse(call, session, status::BadIdentityTokenInvalid, "identity token of a kind not offered");
  }
  std::string password, why;
  crypto::CleanseOnExit cleansePassword(password);
  StatusCode code = TokenPassword(call, *session, user, password, why);
  if (code != status::Good) return Refuse(call, session, code, "user \"" + user.userName.substr(0, 64) + "\": " + why);
  if (!UserStore::ValidName(user.userName) || password.size() > UserStore::kMaxPasswordLength) {
    return Refuse(call, session, status::BadUserAccessDenied, "user name or password not valid");
  }
  if (!call.server.Users()) return Refuse(call, session, status::BadUserAccessDenied, "no users file");

  // The password hash takes a while: it is checked outside the server's
  // lock, by the password check threads, the checks of each address in
  // their turn (PasswordChecks); the answer goes out when it is done. The
  // session holds the check's ticket: closed before the check's turn, it
  // drops the check unrun.
  Server& server = call.server;
  const PeerAddress address = call.connection->Address();
  PasswordChecks::Ticket ticket = server.PostPasswordCheck(
      address,
      [&server, connection = call.connection, requestId = call.requestId, header = call.header,
       token = session->AuthenticationToken(), users = *server.Users(), name = user.userName,
       password = crypto::Secret(password), results, address, before = server.BeforePasswordCheck()]() mutable {
        ServiceCall call(server, std::move(connection), requestId);
        call.header = header;
        if (!call.connection->IsOpen()) {
          // The client went away before the check's turn: nobody waits for
          // the answer. A session never activated goes with its connection.
          call.lock.lock();
          if (Session* session = server.FindSession(token)) session->EndActivation();
          return;
        }
        if (before) before(AddressText(address));
        Role role = users.Check(name, password.View());
        call.lock.lock();
        Session* session = server.FindSession(token);
        if (!session) return call.Fault(status::BadSessionClosed);
        session->EndActivation();
        if (role == Role::None) {
          return Refuse(call, session, status::BadUserAccessDenied,
                        "user \"" + name + "\": wrong user name or password");
        }
        Complete(call, session, role, name, results);
      });
  if (!ticket) return call.Fault(status::BadShutdown);  // the server is stopping
  session->BeginActivation(std::move(ticket), call.connection, call.requestId, call.header.requestHandle);
}

void CloseSession(ServiceCall& call, CloseSessionRequest& request) {
  Session* session = call.server.FindSession(request.requestHeader.authenticationToken);
  if (!session) {
    call.Fault(status::BadSessionIdInvalid);
    return;
  }
  if (session->channelId != call.connection->ChannelId()) {
    call.Fault(status::BadSecureChannelIdInvalid);
    return;
  }
  std::vector<Outgoing> out;
  call.server.CloseSession(session, out);
  call.server.SessionsChanged();
  call.session = nullptr;
  CloseSessionResponse response;
  call.Reply(response);  // releases the lock
  SendAll(out);
}

}  // namespace opcua::service
