// Access control over real TCP with the test client: secured channels on
// every policy and mode, the certificate store's trust decisions, refusals
// of malformed and tampered messages, user-name logins and what each role
// may do.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "../support/Gate.h"
#include "ServerFixture.h"
#include "StoredKeys.h"
#include "TestCertificates.h"
#include "opcua/CertificateStore.h"
#include "opcua/MessageSecurity.h"
#include "opcua/SecureFile.h"
#include "opcua/StatusCodes.h"
#include "opcua/UaLog.h"
#include "opcua/UserStore.h"

namespace opcua::test {
namespace {

struct PolicyMode {
  const char* policy;
  MessageSecurityMode mode;
};
const PolicyMode kSecured[] = {
    {kSecurityPolicyBasic256Sha256, MessageSecurityMode::Sign},
    {kSecurityPolicyBasic256Sha256, MessageSecurityMode::SignAndEncrypt},
    {kSecurityPolicyAes128Sha256RsaOaep, MessageSecurityMode::Sign},
    {kSecurityPolicyAes128Sha256RsaOaep, MessageSecurityMode::SignAndEncrypt},
    {kSecurityPolicyAes256Sha256RsaPss, MessageSecurityMode::Sign},
    {kSecurityPolicyAes256Sha256RsaPss, MessageSecurityMode::SignAndEncrypt},
};

std::string Describe(const PolicyMode& pm) {
  return std::string(FindSecurityPolicy(pm.policy)->shortName) +
         (pm.mode == MessageSecurityMode::Sign ? " Sign" : " SignAndEncrypt");
}

size_t FilesIn(const std::string& folder) {
  std::error_code ec;
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) n += entry.is_regular_file() ? 1 : 0;
  return n;
}

class SecurityTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    m_store = std::make_unique<CertificateStore>(CertificateStore::PkiFolder(m_home.Path()));
    m_server = crypto::Certificate::FromFile(m_home.File("pki/own/cert.der"));
    ASSERT_TRUE(m_server.Valid()) << "the server makes its certificate at start";
    m_writable = MakeItem("dev1.AO.ch0", MakeI4(5), true);
    Callbacks().With([](CallbackLog& log) {
      log.deviceAnswers = true;
      log.deviceValue = 77;
      log.deviceQuality = 0xC0;
      return 0;
    });
  }

  ClientSecurity Secured(const PolicyMode& pm, const std::string& uri = "urn:corvel:test-client") {
    ClientSecurity s = MakeClientIdentity(uri);
    s.policy = FindSecurityPolicy(pm.policy);
    s.mode = pm.mode;
    s.server = m_server;
    return s;
  }

  void TrustClient(const ClientSecurity& s) {
    std::string file = m_home.File("client.der");
    std::FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(s.certificate.data(), 1, s.certificate.size(), f);
    std::fclose(f);
    std::string error;
    ASSERT_TRUE(m_store->TrustFile(file, error)) << error;
  }

  std::unique_ptr<CertificateStore> m_store;
  crypto::Certificate m_server;
  OpcItemHandle m_writable = 0;
};

TEST_F(SecurityTest, UntrustedClientsAreRefusedAndKeptTrustedOnesServedOnEveryPolicyAndMode) {
  for (const PolicyMode& pm : kSecured) {
    SCOPED_TRACE(Describe(pm));
    std::string uri = std::string("urn:corvel:client:") + FindSecurityPolicy(pm.policy)->shortName +
                      (pm.mode == MessageSecurityMode::Sign ? ":sign" : ":encrypt");
    size_t rejectedBefore = FilesIn(m_store->Folder(CertificateStore::List::Rejected));
    UaClient refused;
    refused.security = Secured(pm, uri);
    ASSERT_TRUE(refused.ConnectTcp(Port()));
    EXPECT_FALSE(refused.OpenChannel());
    EXPECT_EQ(refused.LastError(), status::BadCertificateUntrusted);
    EXPECT_TRUE(refused.WaitClosed(5000));
    // The administrator finds it in rejected/ and moves it to trusted/.
    auto rejected = m_store->Entries(CertificateStore::List::Rejected);
    ASSERT_EQ(rejected.size(), rejectedBefore + 1);
    std::string error;
    auto it = std::find_if(rejected.begin(), rejected.end(),
                           [&](const CertificateStore::Entry& e) { return e.applicationUri == uri; });
    ASSERT_NE(it, rejected.end());
    ASSERT_TRUE(m_store->TrustRejected(it->file, error)) << error;

    UaClient client;
    client.security = Secured(pm, uri);
    ASSERT_TRUE(client.ConnectTcp(Port()));
    ASSERT_TRUE(client.OpenChannel());
    ASSERT_EQ(client.CreateAndActivate("secured"), status::Good);
    EXPECT_EQ(client.WriteValue(Item("dev1.AO.ch0"), Variant::Int32(9)), status::Good);
    // A long answer spans several chunks, each signed (and encrypted).
    std::vector<ReferenceDescription> references;
    EXPECT_EQ(client.BrowseNode(NodeId(0, id::ObjectsFolder), references), status::Good);
    EXPECT_FALSE(references.empty());
    // New token, new keys; the old ones still open what is in flight.
    uint32_t oldToken = client.tokenId;
    ASSERT_TRUE(client.RenewChannel());
    EXPECT_NE(client.tokenId, oldToken);
    DataValue dv = client.ReadValue(Item("dev1.AO.ch0"));
    EXPECT_EQ(dv.status, status::Good);
    client.Disconnect();
  }
  EXPECT_TRUE(WaitFor([] { return NumbrClientConnections() == 0; }));
}

// Messages a well-behaved client never sends: the channel closes with the
// status that names the fault, and no session comes of them.
TEST_F(SecurityTest, TamperedAndReplayedMessagesCloseTheChannel) {
  const struct {
    Tamper tamper;
    StatusCode expected;
  } kCases[] = {
      {Tamper::FlipLastByte, status::BadSecurityChecksFailed},
      {Tamper::RepeatSequence, status::BadSequenceNumberInvalid},
      {Tamper::SkipSequence, status::BadSequenceNumberInvalid},
  };
  for (const PolicyMode& pm : kSecured) {
    TrustClient(Secured(pm));
    for (const auto& c : kCases) {
      SCOPED_TRACE(Describe(pm) + " tamper " + std::to_string(static_cast<int>(c.tamper)));
      UaClient client;
      client.security = Secured(pm);
      ASSERT_TRUE(client.ConnectTcp(Port()));
      ASSERT_TRUE(client.OpenChannel());
      GetEndpointsRequest ok;
      GetEndpointsResponse endpoints;
      ASSERT_EQ(client.Call(ok, endpoints), status::Good);  // sequence numbers in use
      client.tamperNext = c.tamper;
      CreateSessionRequest create;
      create.clientCertificate.data = client.security.certificate;
      create.clientNonce.data = std::string(32, 'n');
      CreateSessionResponse created;
      EXPECT_NE(client.Call(create, created, 3000), status::Good);
      EXPECT_TRUE(client.WaitClosed(5000));
      EXPECT_EQ(client.LastError(), c.expected);
    }
  }
  EXPECT_EQ(NumbrClientConnections(), 0u);
}

// A session created on a secured channel is activated again (its client
// reconnected) only on a channel that the certificate which created it
// secures: not on one of another trusted certificate, whose holder could
// sign for it, nor on a channel without security.
TEST_F(SecurityTest, ASecuredSessionIsActivatedAgainOnlyWithItsCertificate) {
  PolicyMode pm{kSecurityPolicyBasic256Sha256, MessageSecurityMode::SignAndEncrypt};
  const ClientSecurity own = Secured(pm);
  const ClientSecurity other = Secured(pm, "urn:corvel:other");
  TrustClient(own);
  TrustClient(other);
  ClientSecurity none;
  none.server = m_server;
  UaClient client;
  client.security = own;
  ASSERT_TRUE(client.ConnectTcp(Port()) && client.OpenChannel());
  ASSERT_EQ(client.CreateAndActivate("secured"), status::Good);

  const struct {
    const char* what;
    const ClientSecurity& security;
    StatusCode expected;
  } kCases[] = {
      {"another trusted certificate", other, status::BadApplicationSignatureInvalid},
      {"a channel without security", none, status::BadSecurityChecksFailed},
      {"its own certificate", own, status::Good},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    client.security = c.security;
    ASSERT_TRUE(client.ConnectTcp(Port()) && client.OpenChannel());
    EXPECT_EQ(client.ActivateSession(), c.expected);
    EXPECT_EQ(client.ReadValue(NodeId(0, id::ServerStatusState)).status,
              c.expected == status::Good ? status::Good : status::BadSecureChannelIdInvalid)
        << "the session stays on its channel";
  }
}

TEST_F(SecurityTest, MalformedOpenSecureChannelRequestsAreRefused) {
  PolicyMode pm{kSecurityPolicyBasic256Sha256, MessageSecurityMode::SignAndEncrypt};
  ClientSecurity good = Secured(pm);
  TrustClient(good);
  ClientSecurity other = Secured(pm, "urn:corvel:other");

  const struct {
    const char* what;
    ClientSecurity security;
    StatusCode expected;
  } kCases[] = {
      {"certificate that is no certificate", [&] { auto s = good; s.certificate = std::string(900, 'x'); return s; }(),
       status::BadCertificateInvalid},
      {"oversized certificate", [&] { auto s = good; s.certificate += std::string(20000, '\0'); return s; }(),
       status::BadCertificateInvalid},
      {"signed with a key not the certificate's", [&] { auto s = good; s.key = other.key; return s; }(),
       status::BadSecurityChecksFailed},
      {"encrypted for another server", [&] { auto s = good; s.server = crypto::Certificate::FromBytes(other.certificate); return s; }(),
       status::BadSecurityChecksFailed},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    UaClient client;
    client.security = c.security;
    ASSERT_TRUE(client.ConnectTcp(Port()));
    EXPECT_FALSE(client.OpenChannel());
    EXPECT_TRUE(client.WaitClosed(5000));
    EXPECT_EQ(client.LastError(), c.expected);
  }
  // The server still serves.
  UaClient after;
  after.security = good;
  ASSERT_TRUE(after.ConnectTcp(Port()));
  ASSERT_TRUE(after.OpenChannel());
  EXPECT_EQ(after.CreateAndActivate("after"), status::Good);
}

class UserTest : public SecurityTest {
 protected:
  UserTest() { m_anonymousAccess = 0; }
};

TEST_F(UserTest, LoginsAreCheckedOnNoneAndSecuredChannels) {
  AddUsers();
  PolicyMode pm{kSecurityPolicyAes128Sha256RsaOaep, MessageSecurityMode::SignAndEncrypt};
  TrustClient(Secured(pm));
  ClientSecurity none;
  none.server = m_server;
  crypto::KeyPtr wrongKey = MakeClientIdentity("urn:corvel:other").key;
  for (const ClientSecurity& security : {none, Secured(pm)}) {
    SCOPED_TRACE(security.policy ? "secured" : "None");
    const struct {
      const char* user;
      const char* password;
      bool wrongKey;
      StatusCode expected;
    } kCases[] = {
        {"", "", false, status::BadIdentityTokenRejected},  // anonymous access is 0
        {"ops", "op-pass", false, status::Good},
        {"watch", "obs-pass", false, status::Good},
        {"ops", "obs-pass", false, status::BadUserAccessDenied},
        {"nobody", "op-pass", false, status::BadUserAccessDenied},
        {"ops", "op-pass", true, status::BadIdentityTokenInvalid},
    };
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(c.user) + "/" + c.password);
      UaClient client;
      client.security = security;
      if (c.wrongKey) client.passwordKeyOverride = wrongKey;
      ASSERT_TRUE(client.ConnectTcp(Port()));
      ASSERT_TRUE(client.OpenChannel());
      EXPECT_EQ(client.CreateAndActivate("login", c.user, c.password), c.expected);
      if (c.expected != status::Good) {
        // The refused session waits for another try: nothing else may be done with it.
        EXPECT_EQ(client.ReadValue(Item("dev1.AO.ch0")).status, status::BadSessionNotActivated);
        EXPECT_EQ(NumbrClientConnections(), 0u);
      }
      client.Disconnect();
    }
  }
}

// A password travels encrypted as its channel's policy says, and only so:
// one encrypted or named the other way is refused as a malformed token,
// never decrypted into a password that is then checked.
TEST_F(UserTest, PasswordsAreTakenOnlyEncryptedAsTheChannelsPolicySays) {
  AddUsers();
  const SecurityPolicy* pss = FindSecurityPolicy(kSecurityPolicyAes256Sha256RsaPss);
  const SecurityPolicy* oaep = FindSecurityPolicy(kSecurityPolicyAes128Sha256RsaOaep);
  const struct {
    const char* what;
    const SecurityPolicy* channel;
    const SecurityPolicy* paddingOf;
    const SecurityPolicy* algorithmOf;
    StatusCode expected;
  } kCases[] = {
      {"Aes256_Sha256_RsaPss: RSA-OAEP-SHA256", pss, pss, pss, status::Good},
      {"Aes256_Sha256_RsaPss: RSA-OAEP (SHA-1)", pss, oaep, oaep, status::BadIdentityTokenInvalid},
      {"Aes256_Sha256_RsaPss: RSA-OAEP (SHA-1) named RSA-OAEP-SHA256", pss, oaep, pss,
       status::BadIdentityTokenInvalid},
      {"Aes256_Sha256_RsaPss: RSA-OAEP-SHA256 named RSA-OAEP", pss, pss, oaep, status::BadIdentityTokenInvalid},
      {"Aes128_Sha256_RsaOaep: RSA-OAEP-SHA256", oaep, pss, pss, status::BadIdentityTokenInvalid},
      {"Aes128_Sha256_RsaOaep: RSA-OAEP-SHA256 named RSA-OAEP", oaep, pss, oaep, status::BadIdentityTokenInvalid},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    PolicyMode pm{c.channel->uri, MessageSecurityMode::Sign};
    TrustClient(Secured(pm));
    UaClient client;
    client.security = Secured(pm);
    client.passwordPaddingOf = c.paddingOf;
    client.passwordAlgorithmOf = c.algorithmOf;
    ASSERT_TRUE(client.ConnectTcp(Port()) && client.OpenChannel());
    EXPECT_EQ(client.CreateAndActivate("password", "ops", "op-pass"), c.expected);
    client.Disconnect();
  }
}

TEST_F(UserTest, ObserversReadAndOperatorsAlsoWriteReadDevicesAndCommand) {
  AddUsers();
  const std::string command = "datalogging\\dev1\\192.168.1.10\\4000\\name\\1";
  for (Role role : {Role::Observer, Role::Operator}) {
    SCOPED_TRACE(RoleName(role));
    Callbacks().With([](CallbackLog& log) {
      log.writes.clear();
      log.deviceReads.clear();
      log.unknownItems.clear();
      return 0;
    });
    bool op = role == Role::Operator;
    UaClient client;
    ASSERT_TRUE(client.ConnectTcp(Port()));
    ASSERT_TRUE(client.OpenChannel());
    ASSERT_EQ(client.CreateAndActivate("roles", op ? "ops" : "watch", op ? "op-pass" : "obs-pass"), status::Good);

    EXPECT_EQ(client.WriteValue(Item("dev1.AO.ch0"), Variant::Int32(6)),
              op ? status::Good : status::BadUserAccessDenied);
    DataValue access = client.ReadValue(Item("dev1.AO.ch0"), attr::AccessLevel);
    DataValue userAccess = client.ReadValue(Item("dev1.AO.ch0"), attr::UserAccessLevel);
    EXPECT_EQ(access.value, Variant::Byte(kAccessRead | kAccessWrite));
    EXPECT_EQ(userAccess.value, Variant::Byte(op ? kAccessRead | kAccessWrite : kAccessRead));

    DataValue device = client.ReadValue(Item("dev1.AO.ch0"), attr::Value, 0);
    EXPECT_EQ(device.status, status::Good);
    EXPECT_EQ(device.value, Variant::Int32(op ? 77 : 5)) << "an observer gets the cached value";
    EXPECT_EQ(client.ReadValue(Item(command)).status, status::BadNodeIdUnknown);
    // The unknown-item report runs on the session's thread: wait for it.
    bool reported = WaitFor(
        [] { return Callbacks().With([](CallbackLog& log) { return !log.unknownItems.empty(); }); }, op ? 10000 : 300);
    EXPECT_EQ(reported, op);
    // The refusals leave the program's callbacks untouched.
    Callbacks().With([&](CallbackLog& log) {
      EXPECT_EQ(log.writes.size(), op ? 1u : 0u);
      EXPECT_EQ(log.deviceReads.size(), op ? 1u : 0u);
      EXPECT_EQ(log.unknownItems.size(), op ? 1u : 0u);
      return 0;
    });
    client.Disconnect();
  }
}

// A client that mistyped its password tries again in the same session, or
// closes it; only refusals in a row end the session.
TEST_F(UserTest, ARefusedSessionWaitsForAnotherTryUntilFiveRefusalsInARow) {
  AddUsers();
  const struct {
    int refusals;
    bool thenRightPassword;
    StatusCode activated;  // the last activation (right password)
    StatusCode closed;
  } kCases[] = {
      {1, true, status::Good, status::Good},
      {4, true, status::Good, status::Good},
      {1, false, status::Good, status::Good},
      {4, false, status::Good, status::Good},
      {5, true, status::BadSessionIdInvalid, status::BadSessionIdInvalid},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.refusals) +
                 (c.thenRightPassword ? " refusals, then the right password" : " refusals, then CloseSession"));
    UaClient client;
    ASSERT_TRUE(client.ConnectTcp(Port()));
    ASSERT_TRUE(client.OpenChannel());
    ASSERT_EQ(client.CreateSession("retry"), status::Good);
    for (int i = 0; i < c.refusals; ++i) {
      EXPECT_EQ(client.ActivateSession(i % 2 ? "nobody" : "ops", "obs-pass"), status::BadUserAccessDenied) << i;
    }
    EXPECT_EQ(client.ReadValue(Item("dev1.AO.ch0")).status,
              c.refusals < 5 ? status::BadSessionNotActivated : status::BadSessionIdInvalid);
    if (c.thenRightPassword) {
      EXPECT_EQ(client.ActivateSession("ops", "op-pass"), c.activated);
      if (c.activated == status::Good) {
        EXPECT_EQ(NumbrClientConnections(), 1u);
        EXPECT_EQ(client.WriteValue(Item("dev1.AO.ch0"), Variant::Int32(7)), status::Good) << "as the operator";
      }
    }
    CloseSessionRequest close;
    CloseSessionResponse closed;
    EXPECT_EQ(client.Call(close, closed), c.closed);
    EXPECT_EQ(client.ActivateSession("ops", "op-pass"), status::BadSessionIdInvalid) << "closed";
    EXPECT_EQ(NumbrClientConnections(), 0u);
    client.Disconnect();
  }
}

// A certificate the plant's authority issued for the server, put into
// pki/own by the administrator before the start.
class AdministratorCertificateTest : public SecurityTest {
 protected:
  void SetUp() override {
    m_authority = IssueCertificate({"Plant CA", "", {}, {}}, nullptr, true);
    m_admin = IssueCertificate({"opc", "urn:plant:corvelopc", {"opc.plant.example"}, {"192.0.2.7"}}, &m_authority);
    ASSERT_FALSE(m_admin.der.empty());
    std::filesystem::create_directories(m_home.File("pki/own/private"));
    ASSERT_TRUE(WriteFileAtomic(m_home.File("pki/own/cert.der"), m_admin.der, 0644));
    ASSERT_TRUE(WriteFileAtomic(m_home.File("pki/own/private/key.pem"), m_admin.keyPem, 0600));
    SecurityTest::SetUp();
  }

  IssuedCertificate m_authority, m_admin;
};

TEST_F(AdministratorCertificateTest, IsServedWithItsApplicationUriAcrossStarts) {
  PolicyMode pm{kSecurityPolicyBasic256Sha256, MessageSecurityMode::SignAndEncrypt};
  TrustClient(Secured(pm));
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    if (start > 0) {
      ASSERT_TRUE(UninitWTOPCsvr());
      ASSERT_TRUE(InitWTOPCsvr("{00000000-0000-0000-0000-000000000001}", m_rateMs));
    }
    UaClient client;
    client.security = Secured(pm);
    ASSERT_TRUE(client.ConnectTcp(Port()));
    ASSERT_TRUE(client.OpenChannel()) << "the channel opens with the administrator's key";
    GetEndpointsRequest get;
    GetEndpointsResponse endpoints;
    ASSERT_EQ(client.Call(get, endpoints), status::Good);
    ASSERT_EQ(endpoints.endpoints.size(), 7u);
    for (const EndpointDescription& e : endpoints.endpoints) {
      EXPECT_EQ(e.serverCertificate.data, m_admin.der);
      EXPECT_EQ(e.server.applicationUri, "urn:plant:corvelopc") << "the certificate's URI, not urn:<host>:...";
    }
    ASSERT_EQ(client.CreateAndActivate("admin certificate"), status::Good);
    EXPECT_EQ(client.ReadValue(NodeId(0, id::ServerArray)).value, Variant::StringArray({"urn:plant:corvelopc"}));
    client.Disconnect();
  }
  EXPECT_EQ(crypto::Certificate::FromFile(m_home.File("pki/own/cert.der")).Der(), m_admin.der);
  EXPECT_EQ(FilesIn(m_home.File("pki/own")), 1u) << "nothing kept aside, nothing made";
}

// The layer's log lines while a test runs.
class LayerLog {
 public:
  LayerLog() { SetLogSink(&Collect); }
  ~LayerLog() {
    SetLogSink(nullptr);
    std::lock_guard lock(s_mutex);
    s_lines.clear();
  }
  LayerLog(const LayerLog&) = delete;
  LayerLog& operator=(const LayerLog&) = delete;

  static bool Has(const std::string& part) {
    std::lock_guard lock(s_mutex);
    return HasLocked(part);
  }
  static bool WaitFor(const std::string& part) {
    std::unique_lock lock(s_mutex);
    return s_changed.wait_for(lock, std::chrono::seconds(30), [&] { return HasLocked(part); });
  }
  // How many lines hold part.
  static size_t Count(const std::string& part) {
    std::lock_guard lock(s_mutex);
    return static_cast<size_t>(std::count_if(
        s_lines.begin(), s_lines.end(), [&](const std::string& line) { return line.find(part) != std::string::npos; }));
  }

 private:
  static void Collect(const char* line) {
    std::lock_guard lock(s_mutex);
    s_lines.emplace_back(line);
    s_changed.notify_all();
  }
  static bool HasLocked(const std::string& part) {
    return std::any_of(s_lines.begin(), s_lines.end(),
                       [&](const std::string& line) { return line.find(part) != std::string::npos; });
  }
  static inline std::mutex s_mutex;
  static inline std::condition_variable s_changed;
  static inline std::vector<std::string> s_lines;
};

// An OpenSecureChannel on the client's policy, signed and encrypted as it
// should be, but whose padding bytes do not all say its count.
std::string OpenWithBadPadding(const ClientSecurity& s) {
  OpenSecureChannelRequest request;
  request.requestType = SecurityTokenRequestType::Issue;
  request.securityMode = s.mode;
  request.requestedLifetime = 600000;
  request.clientNonce.data = std::string(s.policy->nonceLength, 'n');
  const std::string message = EncodeMessage(request);
  std::string chunk = "OPNF";
  Encoder e(chunk);
  e.U32(0);  // size, below
  e.U32(0);
  e.Text(s.policy->uri);
  e.Bytes(s.certificate);
  e.Bytes(s.server.Thumbprint());
  const size_t headerEnd = chunk.size();
  const size_t plainBlock = static_cast<size_t>(crypto::RsaPlainBlock(s.server.PublicKey(), s.policy->asymmetricEncryption));
  const size_t signatureSize = static_cast<size_t>(crypto::KeyBytes(s.key));
  const size_t fixed = 8 + message.size() + 1 + signatureSize;
  const size_t padding = (plainBlock - fixed % plainBlock) % plainBlock + plainBlock;  // at least one byte
  const size_t encryptedSize = (fixed + padding) / plainBlock * static_cast<size_t>(crypto::KeyBytes(s.server.PublicKey()));
  const uint32_t size = static_cast<uint32_t>(headerEnd + encryptedSize);
  for (int i = 0; i < 4; ++i) chunk[4 + i] = static_cast<char>(size >> (8 * i));
  e.U32(1);
  e.U32(1);
  e.Raw(message);
  chunk.append(padding, static_cast<char>(padding & 0xFF));
  chunk[chunk.size() - 2] ^= 1;  // one byte that says otherwise
  chunk.push_back(static_cast<char>(padding & 0xFF));
  std::string signature, encrypted;
  EXPECT_TRUE(crypto::RsaSign(s.key, s.policy->asymmetricSignature, chunk, signature));
  chunk += signature;
  EXPECT_TRUE(crypto::RsaEncrypt(s.server.PublicKey(), s.policy->asymmetricEncryption,
                                 std::string_view(chunk).substr(headerEnd), encrypted));
  chunk.resize(headerEnd);
  return chunk + encrypted;
}

// Bad input on Aes256_Sha256_RsaPss: the channel is refused or closed, or
// the activation refused, with the status that names the fault and a line
// that says what it was.
class RefusalTest : public SecurityTest {
 protected:
  // A client whose key has that many bits, on the policy and mode.
  ClientSecurity WithKey(int bits, const PolicyMode& pm) {
    ClientSecurity s;
    if (bits == 4096 || bits == 4104) {
      s.key = crypto::PrivateKeyFromPem(bits == 4096 ? kKeyOf4096Bits : kKeyOf4104Bits);
      crypto::CertificateRequest request;
      request.commonName = "test client";
      request.applicationUri = "urn:corvel:test-client";
      request.client = true;
      s.certificate = crypto::MakeSelfSignedDer(s.key, request);
    } else {
      s = MakeClientIdentity("urn:corvel:test-client", bits);
    }
    s.policy = FindSecurityPolicy(pm.policy);
    s.mode = pm.mode;
    s.server = m_server;
    return s;
  }

  LayerLog m_log;
};

// A client key outside the 2048 to 4096 bits every policy takes fails the
// policy's check, on every policy; the line names the certificate and the
// key.
TEST_F(RefusalTest, AClientKeyOutsideThePolicysLengthsFailsItsCheckOnEveryPolicy) {
  for (const PolicyMode& pm : kSecured) {
    if (pm.mode != MessageSecurityMode::SignAndEncrypt) continue;
    for (const int bits : {1024, 2040, 4104}) {
      const ClientSecurity s = WithKey(bits, pm);
      SCOPED_TRACE(Describe(pm) + ", " + std::to_string(bits) + " bits");
      UaClient client;
      client.security = s;
      ASSERT_TRUE(client.ConnectTcp(Port()));
      EXPECT_FALSE(client.OpenChannel());
      EXPECT_TRUE(client.WaitClosed(5000));
      EXPECT_EQ(status::Name(client.LastError()), "BadCertificatePolicyCheckFailed");
      const crypto::Certificate certificate = crypto::Certificate::FromBytes(s.certificate);
      const std::string line = "BadCertificatePolicyCheckFailed (certificate \"" + certificate.CommonName() + "\" [" +
                               certificate.ThumbprintHex() + "] refused: client key of " + std::to_string(bits) +
                               " bits for " + FindSecurityPolicy(pm.policy)->shortName + ", which takes 2048 to 4096)";
      EXPECT_TRUE(LayerLog::WaitFor(line)) << line;
    }
  }
}

// A trusted client key of either end of the 2048 to 4096 bits every policy
// takes gets a channel and a session, on every policy.
TEST_F(RefusalTest, AClientKeyOfEitherEndOfThePolicysLengthsIsTakenOnEveryPolicy) {
  for (const PolicyMode& pm : kSecured) {
    if (pm.mode != MessageSecurityMode::SignAndEncrypt) continue;
    for (const int bits : {2048, 4096}) {
      const ClientSecurity s = WithKey(bits, pm);
      SCOPED_TRACE(Describe(pm) + ", " + std::to_string(bits) + " bits");
      ASSERT_EQ(crypto::Certificate::FromBytes(s.certificate).KeyBits(), bits);
      TrustClient(s);
      UaClient client;
      client.security = s;
      ASSERT_TRUE(client.ConnectTcp(Port()));
      ASSERT_TRUE(client.OpenChannel()) << status::Name(client.LastError());
      EXPECT_EQ(client.CreateAndActivate("key " + std::to_string(bits)), status::Good);
      EXPECT_EQ(client.ReadValue(Item("dev1.AO.ch0")).status, status::Good);
      client.Disconnect();
    }
  }
}

TEST_F(RefusalTest, BadInputOnAes256Sha256RsaPssIsRefusedWithItsStatusAndALine) {
  const PolicyMode pm{kSecurityPolicyAes256Sha256RsaPss, MessageSecurityMode::SignAndEncrypt};
  const ClientSecurity good = Secured(pm);
  TrustClient(good);
  // Each step returns what the client was told: the channel's Error, or the service's result.
  using Step = std::function<StatusCode(UaClient&)>;
  auto opening = [](UaClient& c) {
    EXPECT_FALSE(c.OpenChannel());
    EXPECT_TRUE(c.WaitClosed(5000));
    return c.LastError();
  };
  auto sendingOpen = [](std::function<std::string(const UaClient&)> make) {
    return [make](UaClient& c) {
      EXPECT_TRUE(c.SayHello());
      EXPECT_TRUE(c.SendRaw(make(c)));
      EXPECT_TRUE(c.WaitClosed(5000));
      return c.LastError();
    };
  };
  auto sendingMessage = [](std::function<std::string(const UaClient&)> make) {
    return [make](UaClient& c) {
      EXPECT_TRUE(c.OpenChannel());
      EXPECT_TRUE(c.SendRaw(make(c)));
      EXPECT_TRUE(c.WaitClosed(5000));
      return c.LastError();
    };
  };
  // A message chunk as the client seals it in mode Sign, then encrypted:
  // its body's end stands where the padding goes.
  auto encryptedAsSigned = [](const UaClient& c, const std::string& body) {
    std::string chunk;
    SealSymmetric(c.security.policy, MessageSecurityMode::Sign, c.SendingKeys(), "MSG", 'F', c.channelId,
                  c.tokenId, 2, 2, body, chunk);
    crypto::AesCbc(c.SendingKeys().encryptingKey, c.SendingKeys().iv, chunk.data() + 16, chunk.size() - 16, true);
    return chunk;
  };
  const struct {
    const char* what;
    ClientSecurity security;
    Step step;
    StatusCode expected;
    const char* line;
  } kCases[] = {
      {"OpenSecureChannel signed with a key not the certificate's",
       [&] { auto s = good; s.key = Secured(pm, "urn:corvel:other").key; return s; }(), opening,
       status::BadSecurityChecksFailed, "(OpenSecureChannel signature does not verify)"},
      {"OpenSecureChannel cut inside an RSA block", good, sendingOpen([](const UaClient& c) {
         std::string open = OpenWithBadPadding(c.security);
         open.resize(open.size() - 100);
         const auto size = static_cast<uint32_t>(open.size());
         for (int i = 0; i < 4; ++i) open[4 + i] = static_cast<char>(size >> (8 * i));
         return open;
       }),
       status::BadSecurityChecksFailed, "(OpenSecureChannel does not decrypt with our key)"},
      {"OpenSecureChannel padding malformed", good,
       sendingOpen([](const UaClient& c) { return OpenWithBadPadding(c.security); }), status::BadSecurityChecksFailed,
       "(OpenSecureChannel padding malformed)"},
      {"message cut inside an AES block", good, sendingMessage([](const UaClient& c) {
         std::string chunk = "MSGF";
         Encoder e(chunk);
         e.U32(16 + 40);
         e.U32(c.channelId);
         e.U32(c.tokenId);
         chunk.append(40, 'x');
         return chunk;
       }),
       status::BadSecurityChecksFailed, "(message is not whole cipher blocks)"},
      {"message padding malformed", good,
       sendingMessage([&](const UaClient& c) { return encryptedAsSigned(c, "body\x03\x02\x03\x03"); }),
       status::BadSecurityChecksFailed, "(message padding malformed)"},
      {"message padding longer than the message", good,
       sendingMessage([&](const UaClient& c) { return encryptedAsSigned(c, "body\x03\x03\x03\xff"); }),
       status::BadSecurityChecksFailed, "(message padding longer than the message)"},
      {"message signature", good,
       [](UaClient& c) {
         EXPECT_TRUE(c.OpenChannel());
         c.tamperNext = Tamper::FlipLastByte;
         GetEndpointsRequest get;
         GetEndpointsResponse endpoints;
         EXPECT_NE(c.Call(get, endpoints, 3000), status::Good);
         EXPECT_TRUE(c.WaitClosed(5000));
         return c.LastError();
       },
       status::BadSecurityChecksFailed, "(message signature does not verify)"},
      {"ActivateSession signed with PKCS#1 v1.5 instead of PSS", good,
       [](UaClient& c) {
         EXPECT_TRUE(c.OpenChannel());
         EXPECT_EQ(c.CreateSession("pkcs1"), status::Good);
         ActivateSessionRequest activate;
         EXPECT_TRUE(c.MakeActivation("", "", activate));
         // What the policy signs, under the policy's name, but PKCS#1 v1.5.
         EXPECT_TRUE(crypto::RsaSign(c.security.key, crypto::RsaSignature::Pkcs1Sha256,
                                     c.security.server.Der() + c.SessionNonce(),
                                     activate.clientSignature.signature.data));
         return c.WaitActivateSession(c.Send(activate), UaClient::kAnswerMs);
       },
       status::BadApplicationSignatureInvalid, "refused: client signature does not verify"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    UaClient client;
    client.security = c.security;
    ASSERT_TRUE(client.ConnectTcp(Port()));
    EXPECT_EQ(c.step(client), c.expected);
    EXPECT_TRUE(LayerLog::WaitFor(c.line)) << c.line;
  }
  // The server still serves.
  UaClient after;
  after.security = good;
  ASSERT_TRUE(after.ConnectTcp(Port()) && after.OpenChannel());
  EXPECT_EQ(after.CreateAndActivate("after"), status::Good);
}

// "OPC UA Security Policies" leaves None out: a channel without security
// still gives the endpoints (where a client learns the server's
// certificate) but no session; a policy not named is refused.
class ChosenPoliciesTest : public SecurityTest {
 protected:
  ChosenPoliciesTest() { m_securityPolicies = "Aes256_Sha256_RsaPss, Basic128Rsa15"; }
  LayerLog m_log;
};

TEST_F(ChosenPoliciesTest, OnlyTheNamedPoliciesAreOfferedAndNoneServesDiscoveryAlone) {
  EXPECT_TRUE(LayerLog::Has("\"Basic128Rsa15\" is not a policy this server offers; skipped"));
  UaClient discovery;
  ASSERT_TRUE(discovery.ConnectTcp(Port()) && discovery.OpenChannel());
  GetEndpointsRequest get;
  GetEndpointsResponse endpoints;
  ASSERT_EQ(discovery.Call(get, endpoints), status::Good);
  ASSERT_EQ(endpoints.endpoints.size(), 2u);
  for (const EndpointDescription& e : endpoints.endpoints) {
    EXPECT_EQ(e.securityPolicyUri, kSecurityPolicyAes256Sha256RsaPss);
  }
  EXPECT_EQ(discovery.CreateSession("none"), status::BadSecurityPolicyRejected);
  EXPECT_TRUE(LayerLog::WaitFor("refused: security policy None not offered"));

  const PolicyMode refused{kSecurityPolicyBasic256Sha256, MessageSecurityMode::SignAndEncrypt};
  TrustClient(Secured(refused));
  UaClient other;
  other.security = Secured(refused);
  ASSERT_TRUE(other.ConnectTcp(Port()));
  EXPECT_FALSE(other.OpenChannel());
  EXPECT_TRUE(other.WaitClosed(5000));
  EXPECT_EQ(other.LastError(), status::BadSecurityPolicyRejected);

  UaClient client;
  client.security = Secured({kSecurityPolicyAes256Sha256RsaPss, MessageSecurityMode::Sign});
  ASSERT_TRUE(client.ConnectTcp(Port()) && client.OpenChannel());
  EXPECT_EQ(client.CreateAndActivate("chosen"), status::Good);
  EXPECT_EQ(client.ReadValue(Item("dev1.AO.ch0")).status, status::Good);
}

// The administrator's certificate names the host by none of its names or
// addresses, so the server looks up the host's full domain names for the
// line that says so; behind a name server that does not answer, the lookup
// waits on a gate until the test opens it.
class SilentNameServerTest : public AdministratorCertificateTest {
 protected:
  struct Lookup {
    corvel_test::Gate gate;
    std::thread::id starter = std::this_thread::get_id();
    std::atomic<bool> onStartRoad{false};
  };

  void SetUp() override {
    m_domainNameLookup = [lookup = m_lookup](const std::string&) {
      // Held on the thread that starts the server, the test itself would
      // wait: a start that waits for the lookup is noted instead.
      if (std::this_thread::get_id() == lookup->starter) {
        lookup->onStartRoad = true;
      } else {
        lookup->gate.Wait();
      }
      return std::vector<std::string>{"hostx.plant.example"};
    };
    AdministratorCertificateTest::SetUp();
    ASSERT_FALSE(m_lookup->onStartRoad) << "the start waited for the domain name lookup";
    ASSERT_TRUE(m_lookup->gate.WaitEntered()) << "the lookup runs";
  }
  void TearDown() override {
    AdministratorCertificateTest::TearDown();
    m_lookup->gate.Open();
  }

  LayerLog m_log;
  std::shared_ptr<Lookup> m_lookup = std::make_shared<Lookup>();
};

TEST_F(SilentNameServerTest, TheEndpointServesWhileTheLookupWaitsAndItsLineComesWithTheAnswer) {
  UaClient client;
  ASSERT_TRUE(client.Connect(Port()));
  EXPECT_EQ(client.ReadValue(Item("dev1.AO.ch0")).status, status::Good);
  GetEndpointsRequest get;
  GetEndpointsResponse endpoints;
  ASSERT_EQ(client.Call(get, endpoints), status::Good);
  ASSERT_FALSE(endpoints.endpoints.empty());
  EXPECT_EQ(endpoints.endpoints.back().serverCertificate.data, m_admin.der);
  EXPECT_FALSE(LayerLog::Has("was not made by this server"));

  m_lookup->gate.Open();
  EXPECT_TRUE(LayerLog::WaitFor("hostx.plant.example")) << "the line names the host by the names looked up";
  EXPECT_TRUE(LayerLog::Has("), only opc.plant.example, 192.0.2.7"));
  EXPECT_EQ(client.ReadValue(Item("dev1.AO.ch0")).status, status::Good);
}

TEST_F(SilentNameServerTest, AStopDoesNotWaitForTheLookup) {
  UaClient client;
  ASSERT_TRUE(client.Connect(Port()));
  // A stop that waited for the lookup would wait for the gate: the deadline
  // only keeps such a test from hanging.
  auto stop = std::async(std::launch::async, [] { return UninitWTOPCsvr(); });
  const bool stoppedWhileHeld = stop.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // The answer comes to a server that is gone.
  m_lookup->gate.Open();
  EXPECT_TRUE(stoppedWhileHeld) << "the stop waited for the lookup";
  EXPECT_TRUE(stop.get());
  EXPECT_TRUE(client.WaitClosed(5000));
}

// A plant's roots, a client of each, and a server that looks at its trust
// folders every 100 ms (unless a test says otherwise) while the test puts
// the roots' lists in place and takes them away.
class PlantTest : public SecurityTest {
 protected:
  struct Plant {
    test::IssuedCertificate root, client, otherRoot, otherClient, unlistedRoot, unlistedClient;
  };
  static const Plant& Certificates() {
    static const Plant plant = [] {
      using test::IssueCertificate;
      Plant p;
      p.root = IssueCertificate({.commonName = "Plant Root", .key = test::TestKey(0), .serial = 1}, nullptr, true);
      p.client = IssueCertificate({.commonName = "Root Client",
                                   .applicationUri = "urn:plant:root-client",
                                   .key = test::TestKey(2),
                                   .serial = 10},
                                  &p.root);
      p.otherRoot = IssueCertificate({.commonName = "Other Root", .key = test::TestKey(1), .serial = 2}, nullptr, true);
      p.otherClient = IssueCertificate({.commonName = "Other Client",
                                        .applicationUri = "urn:plant:other-client",
                                        .key = test::TestKey(2),
                                        .serial = 11},
                                       &p.otherRoot);
      p.unlistedRoot =
          IssueCertificate({.commonName = "Unlisted Root", .key = test::TestKey(3), .serial = 3}, nullptr, true);
      p.unlistedClient = IssueCertificate({.commonName = "Unlisted Client",
                                           .applicationUri = "urn:plant:unlisted-client",
                                           .key = test::TestKey(2),
                                           .serial = 12},
                                          &p.unlistedRoot);
      return p;
    }();
    return plant;
  }

  PlantTest() { m_revocationCheckMs = 100; }

  // The client of that certificate on Basic256Sha256 SignAndEncrypt.
  ClientSecurity As(const test::IssuedCertificate& certificate) {
    ClientSecurity s;
    s.policy = FindSecurityPolicy(kSecurityPolicyBasic256Sha256);
    s.mode = MessageSecurityMode::SignAndEncrypt;
    s.key = certificate.key;
    s.certificate = certificate.der;
    s.server = m_server;
    return s;
  }
  // Puts a file under pki/ as an administrator copies it: whole, at once.
  void Place(const std::string& path, const std::string& bytes) {
    const std::string beside = m_home.File("placing.tmp");
    std::ofstream(beside, std::ios::binary) << bytes;
    std::filesystem::rename(beside, m_home.File("pki/" + path));
  }
  static std::string Named(const test::IssuedCertificate& certificate) {
    const crypto::Certificate c = crypto::Certificate::FromBytes(certificate.der);
    return "\"" + c.CommonName() + "\" [" + c.ThumbprintHex() + "]";
  }

  LayerLog m_log;
};

// A revoked certificate's sessions end wherever they are: on its open
// connection, which hears why, and the one its client left without a
// connection (closed its channel to come back on another). The line of
// the connection counts its own session only.
TEST_F(PlantTest, ARevokedCertificatesSessionsEndAlsoWithoutTheirConnection) {
  const Plant& p = Certificates();
  Place("trusted/root.der", p.root.der);
  Place("trusted/crl/root.crl", test::MakeRevocationList(p.root, {}));
  UaClient left, held, other;
  for (UaClient* client : {&left, &held, &other}) {
    client->security = As(client == &other ? p.otherClient : p.client);
    if (client == &other) Place("trusted/other-root.der", p.otherRoot.der);
    ASSERT_TRUE(client->ConnectTcp(Port()) && client->OpenChannel());
    ASSERT_EQ(client->CreateAndActivate("plant"), status::Good);
  }
  left.CloseChannel();
  ASSERT_TRUE(left.WaitClosed(5000));
  EXPECT_EQ(NumbrClientConnections(), 3u) << "a session left without its connection waits for its client";

  Place("trusted/crl/root.crl", test::MakeRevocationList(p.root, {&p.client}));
  EXPECT_TRUE(held.WaitClosed(10000));
  EXPECT_EQ(status::Name(held.LastError()), "BadCertificateRevoked");
  EXPECT_TRUE(WaitFor([] { return NumbrClientConnections() == 1; })) << "both sessions of the certificate end";
  EXPECT_TRUE(LayerLog::WaitFor("BadCertificateRevoked (certificate " + Named(p.client) +
                                " refused: revoked by its authority " + Named(p.root) + "); 1 session closed"));
  EXPECT_EQ(other.ReadValue(Item("dev1.AO.ch0")).status, status::Good);
}

// By default the server looks at its trust folders every 30 s: a list put
// in place closes the channel it revokes at the first look 30 s after the
// start, not before. The clock of the looks is the test's, stepped by hand;
// each look reads it.
class DefaultRevocationPeriodTest : public PlantTest {
 protected:
  DefaultRevocationPeriodTest() {
    m_revocationCheckMs = ServerOptions{}.revocationCheckMs;
    m_revocationClock = [this] {
      ++m_clockReads;
      return kStart + std::chrono::milliseconds(m_clockMs.load());
    };
  }
  // Until the server has read the clock twice more: a whole look has passed
  // with the time the test set.
  bool LookedTwice() {
    const int from = m_clockReads.load();
    return WaitFor([&] { return m_clockReads.load() >= from + 2; });
  }

  static constexpr std::chrono::steady_clock::time_point kStart{std::chrono::hours(1)};
  std::atomic<int64_t> m_clockMs{0};
  std::atomic<int> m_clockReads{0};
};

TEST_F(DefaultRevocationPeriodTest, AListCountsForOpenChannelsAtTheLookEvery30Seconds) {
  const Plant& p = Certificates();
  Place("trusted/root.der", p.root.der);
  Place("trusted/crl/root.crl", test::MakeRevocationList(p.root, {}));
  UaClient client;
  client.security = As(p.client);
  ASSERT_TRUE(client.ConnectTcp(Port()) && client.OpenChannel());
  ASSERT_EQ(client.CreateAndActivate("period"), status::Good);
  Place("trusted/crl/root.crl", test::MakeRevocationList(p.root, {&p.client}));

  m_clockMs = 29999;
  ASSERT_TRUE(LookedTwice());
  EXPECT_EQ(client.ReadValue(Item("dev1.AO.ch0")).status, status::Good) << "no look before 30 s";
  m_clockMs = 30000;
  EXPECT_TRUE(client.WaitClosed(10000));
  EXPECT_EQ(status::Name(client.LastError()), "BadCertificateRevoked");
}

// "Reject Unknown Revocation" 2 refuses as 1 does, and says so. A list
// taken away leaves the channels it let in open, said once: an open channel
// is judged again only when a list revokes it.
class RejectUnknownRevocationTest : public PlantTest {
 protected:
  RejectUnknownRevocationTest() { m_rejectUnknownRevocation = 2; }
};

TEST_F(RejectUnknownRevocationTest, AValueOtherThan0Or1RefusesAndAChannelThatLostItsListStaysWithALine) {
  EXPECT_TRUE(LayerLog::Has("Reject Unknown Revocation 2 is not 0 or 1; 1 (refused) is used"));
  const Plant& p = Certificates();
  Place("trusted/root.der", p.root.der);
  Place("trusted/other-root.der", p.otherRoot.der);
  Place("trusted/unlisted-root.der", p.unlistedRoot.der);
  Place("trusted/crl/root.crl", test::MakeRevocationList(p.root, {}));
  Place("trusted/crl/other-root.crl", test::MakeRevocationList(p.otherRoot, {}));
  auto refused = [&](const test::IssuedCertificate& certificate) {
    UaClient client;
    client.security = As(certificate);
    EXPECT_TRUE(client.ConnectTcp(Port()));
    EXPECT_FALSE(client.OpenChannel());
    EXPECT_TRUE(client.WaitClosed(5000));
    return status::Name(client.LastError());
  };
  EXPECT_EQ(refused(p.unlistedClient), "BadCertificateRevocationUnknown");

  UaClient client, other;
  for (UaClient* c : {&client, &other}) {
    c->security = As(c == &client ? p.client : p.otherClient);
    ASSERT_TRUE(c->ConnectTcp(Port()) && c->OpenChannel());
    ASSERT_EQ(c->CreateAndActivate("listed"), status::Good);
  }
  const std::string stays =
      "a revocation list that open channels depend on was removed (Reject Unknown Revocation 1): they stay open";
  std::filesystem::remove(m_home.File("pki/trusted/crl/root.crl"));
  EXPECT_TRUE(LayerLog::WaitFor(stays));
  EXPECT_TRUE(LayerLog::Has("certificate " + Named(p.client) + " refused: no revocation list of its authority " +
                            Named(p.root)));
  EXPECT_EQ(client.ReadValue(Item("dev1.AO.ch0")).status, status::Good);
  EXPECT_EQ(refused(p.client), "BadCertificateRevocationUnknown") << "a new connection is refused";
  // The next look, which closes the other client's channel, says nothing
  // more of the first.
  Place("trusted/crl/other-root.crl", test::MakeRevocationList(p.otherRoot, {&p.otherClient}));
  EXPECT_TRUE(other.WaitClosed(10000));
  EXPECT_EQ(status::Name(other.LastError()), "BadCertificateRevoked");
  EXPECT_EQ(LayerLog::Count(stays), 1u);
  EXPECT_EQ(client.ReadValue(Item("dev1.AO.ch0")).status, status::Good);
}

// "OPC UA Security Policies" leaves None out and the certificate store
// cannot be opened (a file stands where its folder goes): no endpoint is
// offered, and each start says so, and why.
class NoEndpointTest : public ServerFixture {
 protected:
  NoEndpointTest() {
    m_securityPolicies = "Basic256Sha256,Aes128_Sha256_RsaOaep,Aes256_Sha256_RsaPss";
    std::ofstream(m_home.File("pki")) << "not a folder";
  }
  LayerLog m_log;
};

TEST_F(NoEndpointTest, EachStartSaysThatNoEndpointIsOfferedAndWhy) {
  const std::string line =
      "no endpoint offered, no client can connect: \"OPC UA Security Policies\" leaves None "
      "out, and the secured endpoints need the certificate store (";
  EXPECT_EQ(LayerLog::Count(line), 1u);
  EXPECT_EQ(NoEndpointReason().rfind("\"OPC UA Security Policies\" leaves None out", 0), 0u) << NoEndpointReason();
  UaClient discovery;
  ASSERT_TRUE(discovery.ConnectTcp(Port()) && discovery.OpenChannel());
  GetEndpointsRequest get;
  GetEndpointsResponse endpoints;
  ASSERT_EQ(discovery.Call(get, endpoints), status::Good);
  EXPECT_TRUE(endpoints.endpoints.empty());

  ASSERT_TRUE(UninitWTOPCsvr());
  EXPECT_EQ(NoEndpointReason(), "");
  ASSERT_TRUE(InitWTOPCsvr("{00000000-0000-0000-0000-000000000001}", m_rateMs));
  EXPECT_EQ(LayerLog::Count(line), 2u) << "at each start";
  // A store that opens offers the secured endpoints: nothing to say.
  ASSERT_TRUE(UninitWTOPCsvr());
  std::filesystem::remove(m_home.File("pki"));
  ASSERT_TRUE(InitWTOPCsvr("{00000000-0000-0000-0000-000000000001}", m_rateMs));
  EXPECT_EQ(NoEndpointReason(), "");
  EXPECT_EQ(LayerLog::Count(line), 2u);
}

class ObserverDefaultTest : public SecurityTest {
 protected:
  ObserverDefaultTest() { m_anonymousAccess = 1; }
};

TEST_F(ObserverDefaultTest, AnonymousSessionsAreObservers) {
  UaClient client;
  ASSERT_TRUE(client.Connect(Port()));
  EXPECT_EQ(client.WriteValue(Item("dev1.AO.ch0"), Variant::Int32(6)), status::BadUserAccessDenied);
  EXPECT_EQ(client.ReadValue(Item("dev1.AO.ch0")).status, status::Good);
  Callbacks().With([](CallbackLog& log) {
    EXPECT_TRUE(log.writes.empty());
    return 0;
  });
}

}  // namespace
}  // namespace opcua::test
