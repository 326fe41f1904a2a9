// No freed heap block of the server holds a logon's password. While the
// server serves logons of every kind (the password encrypted with its
// certificate, or in the clear on a channel that encrypts or on one that
// does not; right, wrong,
// refused before its check, dropped before its turn; a request in several
// chunks, cut off, discarded over a limit or followed by a malformed chunk;
// the bytes of a request in the clear that the peer's close cut off),
// every block the process frees is searched for the password, through the
// sanitizers' free hook, until the server has stopped and freed what it
// held. The blocks the test's own client frees are left out (its threads are
// marked); those the server's threads free, and those of its stop, are not.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/Gate.h"
#include "FreedBlocks.h"
#include "ServerFixture.h"
#include "opcua/CertificateStore.h"
#include "opcua/MessageSecurity.h"
#include "opcua/SecureChannel.h"
#include "opcua/SecureFile.h"
#include "opcua/Server.h"
#include "opcua/StatusCodes.h"
#include "opcua/UserStore.h"

namespace opcua::test {
namespace {

// How a logon brings its password.
enum class Way {
  EncryptedRight,          // encrypted with the server's certificate, the user's password
  EncryptedWrong,          // the same, another password
  RefusedBeforeItsCheck,   // a user name that cannot be one: refused before the check
  EncryptedWithoutNonce,   // decrypts, but without the session's nonce: refused
  ClearOnNone,             // in the clear on a channel that does not encrypt: refused
  ClearOnEncryptingRight,  // in the clear on a channel that encrypts
  ClearOnEncryptingWrong,
  EncryptedOnEncrypting,
  ClearInChunks,         // in the clear on a channel that encrypts, the request in several chunks
  ClearCutOff,           // the same, the client gone before the request's last chunk
  ClearOverChunkCount,   // the same, more chunks than a request may have: the request is discarded
  ClearOverMessageSize,  // the same, larger than a request may be: the request is discarded
  ClearThenMalformed,    // the same, a malformed chunk after the token's, in one read: the connection closes
  ClearCutOffOnNone,     // in the clear on a channel that does not encrypt, the client gone before the chunk's end
  DroppedBeforeItsTurn,  // its session closes while every thread holds a check
};

bool Chunked(Way way) {
  return way == Way::ClearInChunks || way == Way::ClearCutOff || way == Way::ClearOverChunkCount ||
         way == Way::ClearOverMessageSize || way == Way::ClearThenMalformed || way == Way::ClearCutOffOnNone;
}

struct Logon {
  Way way;
  const char* name;
  bool userPassword;  // the password is the user's
  bool encryptingChannel;
  UaClient::PasswordForm form;
  StatusCode expected;
};

constexpr Logon kLogons[] = {
    {Way::EncryptedRight, "EncryptedRight", true, false, UaClient::PasswordForm::Encrypted, status::Good},
    {Way::EncryptedWrong, "EncryptedWrong", false, false, UaClient::PasswordForm::Encrypted,
     status::BadUserAccessDenied},
    {Way::RefusedBeforeItsCheck, "RefusedBeforeItsCheck", true, false, UaClient::PasswordForm::Encrypted,
     status::BadUserAccessDenied},
    {Way::EncryptedWithoutNonce, "EncryptedWithoutNonce", true, false, UaClient::PasswordForm::EncryptedWithoutNonce,
     status::BadIdentityTokenInvalid},
    {Way::ClearOnNone, "ClearOnNone", true, false, UaClient::PasswordForm::InTheClear,
     status::BadIdentityTokenRejected},
    {Way::ClearOnEncryptingRight, "ClearOnEncryptingRight", true, true, UaClient::PasswordForm::InTheClear,
     status::Good},
    {Way::ClearOnEncryptingWrong, "ClearOnEncryptingWrong", false, true, UaClient::PasswordForm::InTheClear,
     status::BadUserAccessDenied},
    {Way::EncryptedOnEncrypting, "EncryptedOnEncrypting", true, true, UaClient::PasswordForm::Encrypted, status::Good},
    {Way::ClearInChunks, "ClearInChunks", true, true, UaClient::PasswordForm::InTheClear, status::Good},
    {Way::ClearCutOff, "ClearCutOff", true, true, UaClient::PasswordForm::InTheClear, status::Good},  // no answer
    {Way::ClearOverChunkCount, "ClearOverChunkCount", true, true, UaClient::PasswordForm::InTheClear,
     status::BadRequestTooLarge},
    {Way::ClearOverMessageSize, "ClearOverMessageSize", true, true, UaClient::PasswordForm::InTheClear,
     status::BadRequestTooLarge},
    {Way::ClearThenMalformed, "ClearThenMalformed", true, true, UaClient::PasswordForm::InTheClear,
     status::Good},  // no answer
    {Way::ClearCutOffOnNone, "ClearCutOffOnNone", true, false, UaClient::PasswordForm::InTheClear,
     status::Good},  // no answer
    {Way::DroppedBeforeItsTurn, "DroppedBeforeItsTurn", true, false, UaClient::PasswordForm::Encrypted,
     status::BadSessionClosed},
};

// A password held in the heap by every string that copies it, and one short
// enough to sit inside the string objects that hold it.
constexpr const char* kLongPassword = "Long-logon-password-7Hq2xZ9vKp4mWn";
constexpr const char* kShortPassword = "Sh0rt#pw9";

using Param = std::tuple<Logon, const char*>;

void PrintTo(const Logon& logon, std::ostream* out) { *out << logon.name; }

class PasswordMemoryTest : public ServerFixture, public ::testing::WithParamInterface<Param> {
 protected:
  void SetUp() override {
    if (!FreedBlocks::Available())
      GTEST_SKIP() << "needs a sanitizer's free hook (AddressSanitizer or ThreadSanitizer)";
    ServerFixture::SetUp();
    m_server = crypto::Certificate::FromFile(m_home.File("pki/own/cert.der"));
    ASSERT_TRUE(m_server.Valid());
  }
  void TearDown() override {
    FreedBlocks::StopLooking();
    Server::Instance().SetBeforePasswordCheck(nullptr);
    ServerFixture::TearDown();
  }

  // A client of the way's channel, connected, with a session.
  std::unique_ptr<UaClient> Client(const Logon& logon) {
    auto client = std::make_unique<UaClient>();
    client->passwordForm = logon.form;
    if (logon.encryptingChannel) {
      client->security = m_security;
    } else {
      client->security.server = m_server;
    }
    EXPECT_TRUE(client->ConnectTcp(Port()) && client->OpenChannel());
    EXPECT_EQ(client->CreateSession("memory", 3600000), status::Good);
    return client;
  }
  void TrustTheClient() {
    m_security = MakeClientIdentity();
    m_security.policy = FindSecurityPolicy(kSecurityPolicyBasic256Sha256);
    m_security.mode = MessageSecurityMode::SignAndEncrypt;
    m_security.server = m_server;
    const std::string file = m_home.File("client.der");
    ASSERT_TRUE(WriteFileAtomic(file, m_security.certificate, 0644));
    CertificateStore store(CertificateStore::PkiFolder(m_home.Path()));
    std::string error;
    ASSERT_TRUE(store.TrustFile(file, error)) << error;
  }

  crypto::Certificate m_server;
  ClientSecurity m_security;
};

TEST_P(PasswordMemoryTest, NoFreedBlockOfTheServerHoldsThePassword) {
  const Logon& logon = std::get<0>(GetParam());
  const std::string sent = std::get<1>(GetParam());
  const std::string user = logon.way == Way::RefusedBeforeItsCheck ? "not a user name!" : "memo";
  {
    UserStore users(UserStore::PathIn(m_home.Path()));
    std::string error;
    ASSERT_TRUE(users.Add("memo", Role::Operator, logon.userPassword ? sent : "the user's own", error)) << error;
  }
  if (logon.encryptingChannel) TrustTheClient();
  ASSERT_FALSE(HasFatalFailure());

  FreedBlocks::LookFor(sent);
  {
    FreedBlocks::ClientThread client;
    if (Chunked(logon.way)) {
      // The token comes in the first chunks, a signature too long for any
      // key after it: the request being put together outgrows its buffer.
      std::unique_ptr<UaClient> client = Client(logon);
      ActivateSessionRequest activate;
      ASSERT_TRUE(client->MakeActivation(user, sent, activate));
      std::string& signature = activate.userTokenSignature.signature.data;
      const TransportLimits limits;
      switch (logon.way) {
        case Way::ClearInChunks:
          signature.assign(3 * client->sendBufferSize, 's');
          EXPECT_EQ(client->WaitActivateSession(client->Send(activate)), logon.expected);
          break;
        case Way::ClearCutOff:
          signature.assign(3 * client->sendBufferSize, 's');
          client->Send(activate, 0, 'C');
          client->CloseSending();
          EXPECT_TRUE(client->WaitClosed(UaClient::kAnswerMs)) << "the server read the chunks and closed";
          break;
        case Way::ClearOverChunkCount:
          // Small chunks, far below the size limit.
          client->sendBufferSize = 256;
          signature.assign(
              (limits.maxChunkCount + 1) * MaxSymmetricBody(m_security.policy, m_security.mode, client->sendBufferSize),
              's');
          ASSERT_LT(signature.size(), limits.maxMessageSize / 2);
          EXPECT_EQ(client->WaitActivateSession(client->Send(activate)), logon.expected);
          break;
        case Way::ClearOverMessageSize:
          signature.assign(limits.maxMessageSize, 's');
          ASSERT_LT(signature.size() / MaxSymmetricBody(m_security.policy, m_security.mode, client->sendBufferSize),
                    limits.maxChunkCount / 2);
          EXPECT_EQ(client->WaitActivateSession(client->Send(activate)), logon.expected);
          break;
        case Way::ClearThenMalformed:
          // Two chunks in one write, which the server reads at once: the
          // token's, then one of a chunk type there is none of.
          client->sendBufferSize = kMinBufferSize;
          signature.assign(client->sendBufferSize, 's');
          client->Send(activate, 0, 'X');
          EXPECT_TRUE(client->WaitClosed(UaClient::kAnswerMs)) << "the server refused the chunk and closed";
          EXPECT_EQ(client->LastError(), status::BadTcpMessageTypeInvalid);
          break;
        case Way::ClearCutOffOnNone: {
          // The request's one chunk but its last byte, then the end: the
          // server holds the bytes, the password among them, untaken until
          // the channel ends.
          std::string chunk;
          SealSymmetric(nullptr, MessageSecurityMode::None, SymmetricKeys{}, "MSG", 'F', client->channelId,
                        client->tokenId, 1000, 1000, EncodeMessage(activate), chunk);
          ASSERT_NE(chunk.find(sent), std::string::npos) << "the password is in the clear";
          ASSERT_TRUE(client->SendRaw(chunk.substr(0, chunk.size() - 1)));
          client->CloseSending();
          EXPECT_TRUE(client->WaitClosed(UaClient::kAnswerMs)) << "the server read the bytes and closed";
          break;
        }
        default:
          FAIL() << "not a way in chunks";
      }
    } else if (logon.way != Way::DroppedBeforeItsTurn) {
      std::unique_ptr<UaClient> client = Client(logon);
      EXPECT_EQ(client->ActivateSession(user, sent), logon.expected);
      // A larger request after it: the channel's buffers grow past the
      // logon's.
      GetEndpointsRequest get;
      get.profileUris.assign(4 * client->sendBufferSize / 64, std::string(60, 'p'));
      GetEndpointsResponse endpoints;
      EXPECT_EQ(client->Call(get, endpoints), status::Good);
    } else {
      // Every thread holds a logon's check; one more waits for its turn,
      // and its session closes.
      corvel_test::Gate gate;
      std::atomic<size_t> held{0};
      Server::Instance().SetBeforePasswordCheck([&](const std::string&) {
        ++held;
        gate.Wait();
      });
      const size_t threads = Server::Instance().PasswordCheckThreads();
      std::vector<std::unique_ptr<UaClient>> clients;
      std::vector<std::thread> logons;
      std::vector<StatusCode> results(threads, status::BadTimeout);
      // Every client is made before the first logon's thread reads its own:
      // the vector does not move them under it.
      for (size_t i = 0; i < threads; ++i) clients.push_back(Client(logon));
      for (size_t i = 0; i < threads; ++i) {
        logons.emplace_back([&, i] {
          FreedBlocks::ClientThread thread;
          results[i] = clients[i]->ActivateSession(user, sent);
        });
      }
      struct Release {  // however the test ends, the held checks go on
        corvel_test::Gate& gate;
        std::vector<std::thread>& threads;
        ~Release() {
          gate.Open();
          for (std::thread& t : threads) t.join();
        }
      } release{gate, logons};
      ASSERT_TRUE(WaitFor([&] { return held.load() == threads; }, 60000));
      std::unique_ptr<UaClient> last = Client(logon);
      const uint32_t activation = last->SendActivateSession(user, sent);
      ASSERT_TRUE(WaitFor([] { return Server::Instance().PasswordChecksWaiting() == 1; }, 60000));
      CloseSessionRequest close;
      CloseSessionResponse closed;
      ASSERT_EQ(last->Call(close, closed), status::Good);
      EXPECT_EQ(last->WaitActivateSession(activation, UaClient::kAnswerMs), logon.expected);
      gate.Open();
      for (std::thread& t : logons) t.join();
      logons.clear();
      for (size_t i = 0; i < threads; ++i) EXPECT_EQ(results[i], status::Good) << i;
    }
  }
  // The stop frees what the server still holds: connections, sessions.
  ASSERT_TRUE(UninitWTOPCsvr());
  FreedBlocks::StopLooking();
  EXPECT_EQ(FreedBlocks::Holding(), 0u) << "blocks freed holding the password (where: above)";
}

INSTANTIATE_TEST_SUITE_P(Logons, PasswordMemoryTest,
                         ::testing::Combine(::testing::ValuesIn(kLogons),
                                            ::testing::Values(kLongPassword, kShortPassword)),
                         [](const ::testing::TestParamInfo<Param>& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == kLongPassword ? "Long" : "Short");
                         });

}  // namespace
}  // namespace opcua::test
