// The security building blocks without a network: the key derivation, the
// message sealing both ends share, the users file and the certificate store.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <set>
#include <thread>

#include "../support/Gate.h"
#include "FreedBlocks.h"
#include "StoredKeys.h"
#include "TempHome.h"
#include "TestCertificates.h"
#include "opcua/CertificateStore.h"
#include "opcua/MessageSecurity.h"
#include "opcua/SecureFile.h"
#include "opcua/StatusCodes.h"
#include "opcua/TrustList.h"
#include "opcua/UserStore.h"

namespace opcua {
namespace {

std::string Hex(const char* hex) {
  std::string bytes;
  EXPECT_TRUE(crypto::FromHex(hex, bytes));
  return bytes;
}

TEST(SecurityCrypto, PSha256MatchesThePublishedTestVector) {
  std::string out = crypto::PSha256(Hex("9bbe436ba940f017b17652849a71db35"),
                                    "test label" + Hex("a0ba9f936cda311827a6f796ffd5198c"), 100);
  EXPECT_EQ(crypto::ToHex(out),
            "e3f229ba727be17b8d122620557cd453c2aab21d07c3d495329b52d4e61edb5a6b301791e90d35c9c9a46b4e14baf9af0fa0"
            "22f7077def17abfd3797c0564bab4fbc91666e9def9b97fce34f796789baa48082d122ee42c5a72e5a5110fff70187347b66");
}

// Known answers made with the openssl command (3.0) for one key and message:
// a signature RSA-PSS-SHA256 with MGF1-SHA256 and a salt as long as the hash
// (and one with a salt of 20 bytes), RSA-OAEP encryptions with SHA-256 and
// with SHA-1, and P_SHA256 as its TLS1-PRF (SHA256) gives it.
constexpr const char* kKnownKeyPem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIEvgIBADANBgkqhkiG9w0BAQEFAASCBKgwggSkAgEAAoIBAQCtYFs5TxvtOeZP\n"
    "lRL7C2GccZJLO+6BKMKVAYg4eOdFbw0bJPbxQsFi1kiRzZ5jr8z+bvvLksNgpcuh\n"
    "JQPf7j1v6PhVaQQsKNmm/JKnhAd3mFUUjs2RKCh9mklYwZlyihOx/MFgiEhwb0op\n"
    "bykbecHhGGLlXAahmNobplxV5+h2FLFSXVBmYlTb6goVEVxMZ8dDZGh9GoYb7zOg\n"
    "QAUt+FNUG/whlvQDqioTJQuZUgk2V/IQVFfS/59tWuo7X0WsaTYXnFxwDB1PY0A1\n"
    "dyb90ZazPTmTODHf4Q39gn2eGJa12mAmS+0xboKpOQOBrqqG/S2qDFGXZsQRQgxG\n"
    "It9MCTrdAgMBAAECggEAJygEKk8K0lq5gH89VGvnXXcL8IhmTw7W1WLNcl2h891H\n"
    "EzqXt/jY5rrZFG7hJwf5DvyfSwSIMi93rBsJQz2R7BCsZ1PKsLOAJpXUBFfN/O1v\n"
    "R6+Rz0cH0Ag0qQI+Zu820AOy49ubqqMD15RGrzEiP7Vrfnv4dm4oUkbSA0fXSTV3\n"
    "TW055a3jPytdtqFNEXLmS7qK0WkaGN3WiJICZAZn0J5KPomNXfNeyr55JWyAuowb\n"
    "ek/YzY1vh00KZC9DiQhzbFrmCLABYoBQ8AglEyI4zplAnedCBVWlgUNA9b4rv1Pk\n"
    "iDOR91pFLrdZpxQ9OqnXT1uRxxF79ItRvk/G+9LUsQKBgQDhlBTaqshBFbWzTEC3\n"
    "EPD9m3+HV80AkrOz6Cmu/m2yckDIN+sMo2VWXvyBmOxwHTTa6Syjx4ojs202075S\n"
    "DdwctNxbObQ57y6aNSvspbp2QWoaHgCMa7X0+lj6py4QfHVR+BBwJhS3xu70r0LT\n"
    "/YQjQhORFap0iDyLxusGlQDzzQKBgQDEwgpCKrs4v1cizCuP2JJA69+y1SWKy2cw\n"
    "nkA4HcYIpNWxLkzybq9mU8S1myufw857rGWHlDMzLvbDywQ9KRHGulxfvb47EMnR\n"
    "Q9ZFiLVH6H6mjqqBQ9UNvuU020ijyGYMShXm1e2wSH6ASuJg3LUzSkFU5N7sbxYB\n"
    "fuS8JRNzUQKBgEQCsHLpEK1GzVx8ffpzuiTMMBvvJdipYlK4iXDANvSZK9zxtwU9\n"
    "cj0jMEAmigqXU6s4qAPNEmIHI8Nm/behhB6HjPRYJnVdHpDRvSeBJAGpYUL0jrfH\n"
    "dbmhjRgtNV81Fu4au2IEqTRrXvoYqS5e/erfbiTNAnJV7OM7mvqGDB51AoGBAL5g\n"
    "DTL2S45dvH7D1AZrgx9j2l8bUybXJfHpvLNPQ5SLgOPdq8AKjpXQyYz6JZyBBaGu\n"
    "LdKf92Y3s7XAEkrnGPcSzFwqqAxYcx2SqJlA7D42W4zmj11hd5zELtwUrFUkinCr\n"
    "okNmjIO7sQKK8jzMcFq/JzVv+a4E0eMCl2jf6tDxAoGBANBd8R5XLVzsCXHPVBn0\n"
    "u7T6vsvZTigExwO2nqtQQGCdzDBlqDqtFVnJDNB94TVKChTXzp+gSEROKrtgMPpQ\n"
    "i2u/7njOxzJKzDtKRUDwwG7JijL7L4PzChOqkTDiDk28JWmtqY1k1RYLliNadtNX\n"
    "1rMRDbbKZr2mfzCyRz9guhTW\n"
    "-----END PRIVATE KEY-----\n";
constexpr const char* kKnownMessage = "CORVELOPC known answer";

TEST(SecurityCrypto, Aes256Sha256RsaPssAlgorithmsMatchOpenSslKnownAnswers) {
  const SecurityPolicy* policy = FindSecurityPolicy(kSecurityPolicyAes256Sha256RsaPss);
  ASSERT_NE(policy, nullptr);
  crypto::KeyPtr key = crypto::PrivateKeyFromPem(kKnownKeyPem);
  ASSERT_TRUE(key);
  const std::string pssSalt32 = Hex(
      "0297f34669e88e1566cd82b01505224ee4a2e560680fd59aeb61ea0f4009e4faa3b83e5f07d881eae40836bdd8219c96302f"
      "ad4de923f59f5e1e3581cf9bf5444e9f6c19f62cd08080ebf99000c2e0d8edc403db45493092672adb45dd587cfcd3a219dd"
      "49c43e6210cd8d230eb71b2222113f9cc333af6c8dcdf960fe22aff318af84706a6b017622dbdc6c43b73e638f10e79aa17c"
      "493243a9b410bbf4d31f9b76decffe0d63a81cc3548078597e373407a68f3594dc5639ec7a2855f48303d3854b7fc901c809"
      "6b8c63bfcf72fc022d4dafee6a17210d9b23b1184121702db07bd6eb88460b6c81b409cd52a17b20ced4485b170b14ddd070"
      "7f20b374f17e");
  const std::string pssSalt20 = Hex(
      "37d1fed86523ac1788b82bc11aa3e6d3c13d3272fc6be22f9d6d36a2ac92c7a19bdd9317a54bbf8f336e14d8838d734861e7"
      "bd593e81b890c07b4d4b3cd32f03b8a54671ee42c7a7bc18ef27d982ad8ec93aea7dca21200fdf0f53852f423342653aa8f3"
      "67f1496a578b03eb9301bb543d7255985e3eb0aade972c228a566b7e1b8f9e06f629eb0aa83dac0924bdb35fd73860c3f7fc"
      "c355cdcc8ff84457e05e448314ceab3a42247a53edd808512cc478f9370c2e18a4016da9a2b6c32b78926c23befbedc74124"
      "a015bf3a820140495db3b96b644bb969fb544719e9f620d499928e95ebf31adc78ec632f199a1c4f75524005d047e0df20b0"
      "72eb09f4be80");
  const std::string oaepSha256 = Hex(
      "72b201dbe3bce8303e2f2aab8c6f72cc05828b86af4691dc96acf60f996bfd2366b510f279fd7b1ef53126dfbc6c0082837c"
      "727c9bf9f253e41a374e00c9e78b1e25cfcee68a6c70280648ef25f386d90c0f06873681deb484bd2aaf003879de2cc8abbd"
      "ddd170b7f22aaed93b1685af0d6661aa130c1db617673569a18e2d337e2ea7e143cb88db03c86a637cc30127a09dcbd52219"
      "772a01d0557241b1fbb380072317605ef984de23d62ce9106a96eaf9ac0b33b4506bfce872426dd5326c062601d576ab1080"
      "2cf89a6c3f05890d981d6e2ded1371ee604ab6be4146bb2a26eea23bb06bb9c669226689c09724531d9d23a5512d7506e26b"
      "b758736a9224");
  const std::string oaepSha1 = Hex(
      "52667e2c584ec541f52950b95cd6efab5d2daf3d8fee1eb70b0c35e7e1506915be939ad7e769a530a1dbce79ea291543ea46"
      "133a94a47609c981bea79bac7f57d24114bf70b94c6d8d2121a8eebf948a88bfa21ba25bf45ad04278322f41716178219d40"
      "7155296ed68307717673046252a65792803110381a30b8658f20a9f4f07debb3e930843f649dd0f627054291a6af64672d0f"
      "62dea2a8cb7570277aa289902708f8758ff5d75ec0fbabcad32c25deb27a47141407f31f669eb939da57f2633dfef05387e7"
      "948521dc3a25601fdfa6270d2c5b6952719e77631d753e81c0892017a632ffdcbadb7c24ebd7b4fc54189d6ea5b0e43818a4"
      "cb5c043acb73");

  EXPECT_TRUE(crypto::RsaVerify(key, policy->asymmetricSignature, kKnownMessage, pssSalt32));
  EXPECT_FALSE(crypto::RsaVerify(key, policy->asymmetricSignature, kKnownMessage, pssSalt20)) << "salt of 20 bytes";
  EXPECT_FALSE(crypto::RsaVerify(key, policy->asymmetricSignature, "CORVELOPC known answeR", pssSalt32));
  std::string signature;
  ASSERT_TRUE(crypto::RsaSign(key, policy->asymmetricSignature, kKnownMessage, signature));
  EXPECT_EQ(signature.size(), 256u);
  EXPECT_TRUE(crypto::RsaVerify(key, policy->asymmetricSignature, kKnownMessage, signature));

  std::string plain;
  ASSERT_TRUE(crypto::RsaDecrypt(key, policy->asymmetricEncryption, oaepSha256, plain));
  EXPECT_EQ(plain, kKnownMessage);
  EXPECT_FALSE(crypto::RsaDecrypt(key, policy->asymmetricEncryption, oaepSha1, plain)) << "OAEP with SHA-1";
  EXPECT_EQ(crypto::RsaPlainBlock(key, policy->asymmetricEncryption), 256 - 66);
  std::string encrypted;
  ASSERT_TRUE(crypto::RsaEncrypt(key, policy->asymmetricEncryption, std::string(191, 'p'), encrypted));
  EXPECT_EQ(encrypted.size(), 512u) << "190 bytes a block";
  ASSERT_TRUE(crypto::RsaDecrypt(key, policy->asymmetricEncryption, encrypted, plain));
  EXPECT_EQ(plain, std::string(191, 'p'));

  // Keys of 32 + 32 bytes and a block of 16, in that order.
  SymmetricKeys keys = DeriveKeys(*policy, std::string(32, 's'), std::string(32, 'c'));
  EXPECT_EQ(crypto::ToHex(keys.signingKey + keys.encryptingKey + keys.iv),
            "715e6892e921df000f45bf5cdfbaee09c45c1443f600e689b4adcf31b697d8dfd2cc94d0bb6112ba04220ca0c460acb793e9"
            "069cea6cc69315cacf6cad713fc91e035878ce6be1b342d8c66eef514a72");
  EXPECT_EQ(policy->nonceLength, 32u);
  EXPECT_EQ(policy->asymmetricEncryptionUri, std::string("http://opcfoundation.org/UA/security/rsa-oaep-sha2-256"));
  EXPECT_EQ(policy->asymmetricSignatureUri, std::string("http://opcfoundation.org/UA/security/rsa-pss-sha2-256"));
}

TEST(SecurityPolicyChoice, NamesChooseThePoliciesAndTyposNeverOpenNone) {
  const struct {
    const char* setting;
    bool none;
    std::vector<std::string> secured;
    size_t lines;
  } kCases[] = {
      {"", true, {"Basic256Sha256", "Aes128_Sha256_RsaOaep", "Aes256_Sha256_RsaPss"}, 0},
      {" , ", false, {"Basic256Sha256", "Aes128_Sha256_RsaOaep", "Aes256_Sha256_RsaPss"}, 1},
      {"Basic256Sha256,Aes128_Sha256_RsaOaep,Aes256_Sha256_RsaPss", false,
       {"Basic256Sha256", "Aes128_Sha256_RsaOaep", "Aes256_Sha256_RsaPss"}, 0},
      {" Aes256_Sha256_RsaPss , None,Aes256_Sha256_RsaPss", true, {"Aes256_Sha256_RsaPss"}, 0},
      {"None", true, {}, 0},
      {"Aes256_Sha256_RsaPss,Basic128Rsa15", false, {"Aes256_Sha256_RsaPss"}, 1},
      {"none,Basic256", false, {"Basic256Sha256", "Aes128_Sha256_RsaOaep", "Aes256_Sha256_RsaPss"}, 3},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.setting);
    std::vector<std::string> lines;
    PolicyChoice choice = ChooseSecurityPolicies(c.setting, lines);
    EXPECT_EQ(choice.none, c.none);
    std::vector<std::string> names;
    for (const SecurityPolicy* policy : choice.secured) names.emplace_back(policy->shortName);
    EXPECT_EQ(names, c.secured);
    EXPECT_EQ(lines.size(), c.lines);
  }
  std::vector<std::string> lines;
  ChooseSecurityPolicies("Basic128Rsa15", lines);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "OPC UA Security Policies: \"Basic128Rsa15\" is not a policy this server offers; skipped");
  EXPECT_EQ(lines[1], "OPC UA Security Policies names no policy this server offers; every policy but None is offered");
}

TEST(SecurityCrypto, SymmetricChunksOpenOnlyWithTheirKeysAndUntouched) {
  for (const SecurityPolicy* policy : AllSecurityPolicies()) {
    SymmetricKeys keys = DeriveKeys(*policy, std::string(32, 'a'), std::string(32, 'b'));
    SymmetricKeys other = DeriveKeys(*policy, std::string(32, 'b'), std::string(32, 'a'));
    EXPECT_EQ(keys.encryptingKey.size(), policy->encryptingKeyLength);
    for (auto mode : {MessageSecurityMode::Sign, MessageSecurityMode::SignAndEncrypt}) {
      for (size_t length : {0u, 1u, 15u, 16u, 17u, 1000u}) {
        SCOPED_TRACE(std::string(policy->shortName) + " " + std::to_string(length));
        std::string body(length, 'z');
        std::string chunk;
        SealSymmetric(policy, mode, keys, "MSG", 'F', 7, 1, 42, 9, body, chunk);
        EXPECT_LE(length, MaxSymmetricBody(policy, mode, chunk.size()));
        EXPECT_EQ(chunk.size() % (mode == MessageSecurityMode::Sign ? 1 : 16), 0u);
        if (mode == MessageSecurityMode::SignAndEncrypt && length > 0) {
          EXPECT_EQ(chunk.find(body), std::string::npos) << "the body travels encrypted";
        }
        std::string copy = chunk, why;
        size_t bodySize = 0;
        ASSERT_EQ(OpenSymmetric(policy, mode, keys, copy, bodySize, why), status::Good) << why;
        EXPECT_EQ(copy.substr(24, bodySize), body);
        copy = chunk;
        EXPECT_EQ(OpenSymmetric(policy, mode, other, copy, bodySize, why), status::BadSecurityChecksFailed);
        for (size_t at : {size_t{9}, size_t{20}, chunk.size() - 1}) {
          copy = chunk;
          copy[at] = static_cast<char>(copy[at] ^ 0x40);
          EXPECT_EQ(OpenSymmetric(policy, mode, keys, copy, bodySize, why), status::BadSecurityChecksFailed) << at;
        }
        copy = chunk.substr(0, chunk.size() - 1);
        EXPECT_EQ(OpenSymmetric(policy, mode, keys, copy, bodySize, why), status::BadSecurityChecksFailed) << "cut";
      }
    }
    // Padding that does not check under a good signature: a signed chunk
    // whose body ends as padding would, then encrypted.
    for (const std::string tail : {"\x03\x02\x03\x03", "\x03\x03\x03\xff"}) {
      std::string chunk;
      SealSymmetric(policy, MessageSecurityMode::Sign, keys, "MSG", 'F', 7, 1, 42, 9, "body" + tail, chunk);
      ASSERT_EQ(chunk.size() % 16, 0u);
      ASSERT_TRUE(crypto::AesCbc(keys.encryptingKey, keys.iv, chunk.data() + 16, chunk.size() - 16, true));
      size_t bodySize = 0;
      std::string why;
      EXPECT_EQ(OpenSymmetric(policy, MessageSecurityMode::SignAndEncrypt, keys, chunk, bodySize, why),
                status::BadSecurityChecksFailed);
      EXPECT_NE(why.find("padding"), std::string::npos) << why;
    }
  }
}

TEST(SecurityCrypto, AsymmetricChunksOpenWithTheRightKeysOnly) {
  crypto::KeyPtr client = crypto::GenerateRsaKey(2048);
  crypto::KeyPtr server = crypto::GenerateRsaKey(2048);
  crypto::KeyPtr stranger = crypto::GenerateRsaKey(2048);
  for (const SecurityPolicy* policy : AllSecurityPolicies()) {
    AsymmetricSecurity sender{policy, client, "CERT", server, std::string(20, 't')};
    for (size_t length : {0u, 100u, 213u, 214u, 1500u}) {
      SCOPED_TRACE(std::string(policy->shortName) + " " + std::to_string(length));
      std::string message(length, 'm'), chunk;
      ASSERT_TRUE(SealAsymmetric(sender, 3, 1, 2, message, chunk));
      Decoder d(std::string_view(chunk).substr(12));
      std::string skip;
      d.Text(skip);
      d.Text(skip);
      d.Text(skip);
      size_t end = 12 + d.Position();
      auto open = [&](const crypto::KeyPtr& own, const crypto::KeyPtr& peer, size_t size) {
        std::string plain, why;
        AsymmetricSecurity receiver{policy, own, "", peer, ""};
        StatusCode code =
            OpenAsymmetric(receiver, reinterpret_cast<const uint8_t*>(chunk.data()), size, end, plain, why);
        if (code == status::Good) EXPECT_EQ(plain.substr(8), message);
        return code;
      };
      EXPECT_EQ(open(server, client, chunk.size()), status::Good);
      EXPECT_EQ(open(stranger, client, chunk.size()), status::BadSecurityChecksFailed) << "wrong receiver";
      EXPECT_EQ(open(server, stranger, chunk.size()), status::BadSecurityChecksFailed) << "wrong sender";
      EXPECT_EQ(open(server, client, chunk.size() - 1), status::BadSecurityChecksFailed) << "cut in a block";
      EXPECT_EQ(open(server, client, chunk.size() - 256), status::BadSecurityChecksFailed) << "a block short";
    }
  }
}

// The wiping helpers leave no copy of a secret in a freed block: a string
// cleansed (its spare capacity too), a buffer outgrown while bytes are
// appended, a Secret destroyed, copied and moved from. Each string and
// Secret lives on the heap itself, so that a short secret, which sits in
// the object rather than in a buffer of its own, is searched for too.
TEST(SecurityCrypto, CleansedBytesLeaveNoCopyInFreedBlocks) {
  if (!test::FreedBlocks::Available()) GTEST_SKIP() << "needs a sanitizer's free hook";
  const std::vector<std::string> secrets = {"Sh0rt#pw9", "A-longer-secret-that-needs-a-buffer-4829"};
  for (const std::string& secret : secrets) {
    test::FreedBlocks::LookFor(secret);
    {
      auto bytes = std::make_unique<std::string>("x" + secret);
      bytes->resize(1);  // the rest stays in the spare capacity
      crypto::Cleanse(*bytes);
      EXPECT_TRUE(bytes->empty());
    }
    {
      auto bytes = std::make_unique<std::string>();
      crypto::AppendCleansing(*bytes, secret);
      for (int i = 0; i < 8; ++i) crypto::AppendCleansing(*bytes, std::string(100, 'x'));
      EXPECT_EQ(std::string_view(*bytes).substr(0, secret.size()), secret);
      crypto::Cleanse(*bytes);
    }
    {
      auto held = std::make_unique<crypto::Secret>(secret);
      auto copy = std::make_unique<crypto::Secret>(*held);
      auto moved = std::make_unique<crypto::Secret>(std::move(*held));
      EXPECT_EQ(copy->View(), secret);
      EXPECT_EQ(moved->View(), secret);
      EXPECT_TRUE(held->View().empty());
    }
    test::FreedBlocks::StopLooking();
    EXPECT_EQ(test::FreedBlocks::Holding(), 0u) << secret;
  }
}

TEST(UserStoreTest, KeepsSaltedHashesInAnOwnerOnlyFile) {
  corvel_test::TempHome home;
  UserStore users(UserStore::PathIn(home.Path()));
  std::string error;
  EXPECT_EQ(users.Check("anna", "secret"), Role::None) << "no file: no users";
  ASSERT_TRUE(users.Add("anna", Role::Operator, "secret", error)) << error;
  ASSERT_TRUE(users.Add("bert", Role::Observer, "secret", error)) << error;
  EXPECT_EQ(users.Check("anna", "secret"), Role::Operator);
  EXPECT_EQ(users.Check("bert", "secret"), Role::Observer);
  EXPECT_EQ(users.Check("anna", "Secret"), Role::None);
  EXPECT_EQ(users.Check("carl", "secret"), Role::None);

  struct stat st {};
  ASSERT_EQ(stat(users.Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(users.Path());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text.find("secret"), std::string::npos);
  // Same password, different salt: different hashes.
  std::vector<UserStore::User> list;
  ASSERT_TRUE(users.Load(list, error));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_NE(list[0].hash, list[1].hash);

  ASSERT_TRUE(users.Add("anna", Role::Observer, "new", error));  // replaces
  EXPECT_EQ(users.Check("anna", "new"), Role::Observer);
  EXPECT_EQ(users.Check("anna", "secret"), Role::None);
  ASSERT_TRUE(users.Remove("anna", error));
  EXPECT_EQ(users.Check("anna", "new"), Role::None);
  EXPECT_FALSE(users.Remove("anna", error));

  const std::string kBadNames[] = {"", "two words", "semi;colon", "../x", std::string(65, 'a')};
  for (const std::string& bad : kBadNames) {
    EXPECT_FALSE(users.Add(bad, Role::Observer, "pw", error)) << bad;
  }
  EXPECT_FALSE(users.Add("dora", Role::None, "pw", error));
  EXPECT_FALSE(users.Add("dora", Role::Observer, "", error));
}

TEST(UserStoreTest, MalformedLinesAreSkipped) {
  corvel_test::TempHome home;
  UserStore users(UserStore::PathIn(home.Path()));
  std::string good = UserStore::HashPassword("pw");
  std::ofstream(users.Path()) << "# comment\n"
                              << "eve operator " << good << "\n"
                              << "mallory admin " << good << "\n"
                              << "trent operator pbkdf2-sha256$0$00$00\n"
                              << "victor operator pbkdf2-sha256$99999999999$00$00\n"
                              << "walter observer " << good << " extra\n";
  EXPECT_EQ(users.Check("eve", "pw"), Role::Operator);
  EXPECT_EQ(users.Check("mallory", "pw"), Role::None);
  EXPECT_EQ(users.Check("trent", "pw"), Role::None);
  EXPECT_EQ(users.Check("victor", "pw"), Role::None);
  EXPECT_EQ(users.Check("walter", "pw"), Role::None);
}

TEST(CertificateStoreTest, MakesItsCertificateOnceAndJudgesClients) {
  corvel_test::TempHome home;
  std::string pki = CertificateStore::PkiFolder(home.Path());
  OwnCertificateRequest request{"urn:testhost:CORVELOPC", "CORVELOPC", "testhost", {"192.0.2.7"}};
  std::string error, der;
  {
    CertificateStore store(pki);
    ASSERT_TRUE(store.Open(request, error)) << error;
    EXPECT_EQ(store.Own().ApplicationUri(), "urn:testhost:CORVELOPC");
    EXPECT_EQ(store.Own().KeyBits(), 2048);
    der = store.Own().Der();
  }
  struct stat st {};
  ASSERT_EQ(stat((pki + "/own/private/key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  CertificateStore store(pki);
  ASSERT_TRUE(store.Open(request, error)) << error;
  EXPECT_EQ(store.Own().Der(), der) << "the second start keeps the certificate";

  crypto::KeyPtr key = crypto::GenerateRsaKey(2048);
  crypto::CertificateRequest cr;
  cr.commonName = "client/../x";
  cr.applicationUri = "urn:client";
  crypto::Certificate client = crypto::Certificate::FromBytes(crypto::MakeSelfSignedDer(key, cr));
  ASSERT_TRUE(client.Valid());
  std::string why;
  EXPECT_EQ(store.Validate(client, why), status::BadCertificateUntrusted);
  auto rejected = store.Entries(CertificateStore::List::Rejected);
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].file.find('/'), std::string::npos);
  EXPECT_EQ(rejected[0].applicationUri, "urn:client");
  ASSERT_TRUE(store.TrustRejected(rejected[0].file, error)) << error;
  EXPECT_TRUE(store.Entries(CertificateStore::List::Rejected).empty());
  EXPECT_EQ(store.Validate(client, why), status::Good) << why;
  EXPECT_EQ(store.Validate(crypto::Certificate(), why), status::BadCertificateInvalid);
  EXPECT_FALSE(store.TrustRejected("../own/cert.der", error));

  cr.validDays = -1;  // expired yesterday... and trusted
  crypto::Certificate old = crypto::Certificate::FromBytes(crypto::MakeSelfSignedDer(key, cr));
  std::ofstream(home.File("old.der"), std::ios::binary) << old.Der();
  ASSERT_TRUE(store.TrustFile(home.File("old.der"), error)) << error;
  EXPECT_EQ(store.Validate(old, why), status::BadCertificateTimeInvalid);
  std::ofstream(home.File("junk.der")) << "not a certificate";
  EXPECT_FALSE(store.TrustFile(home.File("junk.der"), error));
}

// What the store logged, for the tests that read it.
std::vector<std::string> g_securityLines;
void CollectSecurityLine(const std::string& line) { g_securityLines.push_back(line); }

// Where the store records the certificates it made.
const std::string kMadeRecord = "made-by-this-server.txt";

// The regular files of a folder (names only), sorted.
std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(CertificateStoreTest, ACertificateThatNoLongerNamesTheApplicationIsReplacedAndKeptBeside) {
  struct Case {
    const char* what;
    OwnCertificateRequest second;
    bool replaced;
  };
  const OwnCertificateRequest first{"urn:hosta:CORVELOPC", "CORVELOPC", "hosta", {"192.0.2.7"}};
  const Case cases[] = {
      {"host renamed", {"urn:hostb:CORVELOPC", "CORVELOPC", "hostb", {"192.0.2.7"}}, true},
      {"application URI changed on the same host", {"urn:hosta:OTHER", "OTHER", "hosta", {}}, true},
      {"same URI, host not named", {"urn:hosta:CORVELOPC", "CORVELOPC", "hostc", {}}, true},
      {"host name in other case", {"urn:hosta:CORVELOPC", "CORVELOPC", "HostA", {}}, false},
      {"other addresses only", {"urn:hosta:CORVELOPC", "CORVELOPC", "hosta", {"198.51.100.1"}}, false},
  };
  SetSecurityLogSink(&CollectSecurityLine);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_securityLines.clear();
    corvel_test::TempHome home;
    const std::string pki = CertificateStore::PkiFolder(home.Path());
    const std::string own = pki + "/own";
    std::string error;
    crypto::Certificate before;
    {
      CertificateStore store(pki);
      ASSERT_TRUE(store.Open(first, error)) << error;
      before = store.Own();
    }
    CertificateStore store(pki);
    ASSERT_TRUE(store.Open(c.second, error)) << error;
    if (!c.replaced) {
      EXPECT_EQ(store.Own().ThumbprintHex(), before.ThumbprintHex());
      EXPECT_EQ(FilesIn(own), (std::vector<std::string>{"cert.der", kMadeRecord}));
      EXPECT_EQ(FilesIn(own + "/private"), std::vector<std::string>{"key.pem"});
      continue;
    }
    const crypto::Certificate& now = store.Own();
    EXPECT_NE(now.ThumbprintHex(), before.ThumbprintHex());
    EXPECT_EQ(now.ApplicationUri(), c.second.applicationUri);
    std::vector<std::string> dns = now.DnsNames();
    EXPECT_NE(std::find(dns.begin(), dns.end(), c.second.hostName), dns.end());
    std::string signature;
    ASSERT_TRUE(crypto::RsaSign(store.OwnKey(), crypto::RsaSignature::Pkcs1Sha256, "x", signature));
    EXPECT_TRUE(crypto::RsaVerify(now.PublicKey(), crypto::RsaSignature::Pkcs1Sha256, "x", signature));

    // The previous pair, whole and together, under names the store does not load.
    const std::string suffix = ".previous-" + before.ThumbprintHex();
    EXPECT_EQ(FilesIn(own), (std::vector<std::string>{"cert.der", "cert" + suffix + ".der", kMadeRecord}));
    ASSERT_EQ(FilesIn(own + "/private"), (std::vector<std::string>{"key.pem", "key" + suffix + ".pem"}));
    EXPECT_EQ(crypto::Certificate::FromFile(own + "/cert" + suffix + ".der").ThumbprintHex(), before.ThumbprintHex());
    const std::string keptKey = own + "/private/key" + suffix + ".pem";
    struct stat st {};
    ASSERT_EQ(stat(keptKey.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream keyFile(keptKey);
    std::string pem((std::istreambuf_iterator<char>(keyFile)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(crypto::RsaSign(crypto::PrivateKeyFromPem(pem), crypto::RsaSignature::Pkcs1Sha256, "x", signature));
    EXPECT_TRUE(crypto::RsaVerify(before.PublicKey(), crypto::RsaSignature::Pkcs1Sha256, "x", signature));
    EXPECT_TRUE(std::any_of(g_securityLines.begin(), g_securityLines.end(), [&](const std::string& line) {
      return line.find("kept as " + own + "/cert" + suffix + ".der") != std::string::npos;
    })) << "the replacement is logged";

    // The next start with the same name keeps the new certificate.
    CertificateStore again(pki);
    ASSERT_TRUE(again.Open(c.second, error)) << error;
    EXPECT_EQ(again.Own().ThumbprintHex(), now.ThumbprintHex());
    EXPECT_EQ(FilesIn(own).size(), 3u);
  }
  SetSecurityLogSink(nullptr);
}

// Puts a certificate and its key where the store keeps its own pair (or,
// with a suffix, a kept pair).
void PutOwnPair(const std::string& pki, const test::IssuedCertificate& pair, const std::string& suffix = "") {
  std::filesystem::create_directories(pki + "/own/private");
  std::string certName = suffix.empty() ? "cert.der" : "cert.previous-" + suffix + ".der";
  std::string keyName = suffix.empty() ? "key.pem" : "key.previous-" + suffix + ".pem";
  ASSERT_TRUE(WriteFileAtomic(pki + "/own/" + certName, pair.der, 0644));
  ASSERT_TRUE(WriteFileAtomic(pki + "/own/private/" + keyName, pair.keyPem, 0600));
}

// Opens the store afresh (a start) with what it logs then: the thumbprint of
// the own certificate it serves.
std::string OpenedThumbprint(const std::string& pki, const OwnCertificateRequest& request) {
  g_securityLines.clear();
  CertificateStore store(pki);
  std::string error;
  EXPECT_TRUE(store.Open(request, error)) << error;
  return store.Own().ThumbprintHex();
}

bool Logged(const std::string& text) {
  return std::any_of(g_securityLines.begin(), g_securityLines.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

TEST(CertificateStoreTest, AnAdministratorsCertificateStaysAndWhatDoesNotFitIsLogged) {
  const std::string uri = "urn:hosta:CORVELOPC";
  const test::IssuedCertificate authority = test::IssueCertificate({"Plant CA", "", {}, {}}, nullptr, true);
  ASSERT_FALSE(authority.der.empty());
  struct Case {
    const char* what;
    test::CertificateSubject subject;
    bool selfSigned;
    const char* warning;  // part of the logged warning; null: nothing logged
    const char* endpointUri;
    bool looksUpDomainNames;  // the host is named by none of its other names
  };
  const Case cases[] = {
      {"full domain name and address", {"opc", uri, {"HostA.Plant.Example"}, {"192.0.2.7"}}, false, nullptr, "", false},
      {"full domain name only", {"opc", uri, {"hosta.plant.example"}, {}}, false, nullptr, "", true},
      {"address only", {"opc", uri, {"opc.plant.example"}, {"192.0.2.7"}}, false, nullptr, "", false},
      {"another host, and the loopback address every host has",
       {"opc", uri, {"hostb.plant.example", "localhost"}, {"127.0.0.1"}},
       false,
       "does not name this host (hosta, hosta.plant.example, 192.0.2.7), only hostb.plant.example, localhost, "
       "127.0.0.1",
       "",
       true},
      {"another application URI",
       {"opc", "urn:plant:opc", {"hosta.plant.example"}, {}},
       false,
       "is made for the application URI urn:plant:opc, not urn:hosta:CORVELOPC: the endpoints use urn:plant:opc",
       "urn:plant:opc",
       true},
      {"no application URI", {"opc", "", {"hosta"}, {}}, false, "names no application URI", "", false},
      {"self-signed by the administrator, issued long ago",
       {"opc", uri, {"hosta.plant.example"}, {"192.0.2.7"}, 400},
       true,
       "is outside its validity",
       "",
       false},
  };
  OwnCertificateRequest request{uri, "CORVELOPC", "hosta", {"127.0.0.1", "192.0.2.7", "::1"}};
  SetSecurityLogSink(&CollectSecurityLine);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    corvel_test::TempHome home;
    const std::string pki = CertificateStore::PkiFolder(home.Path());
    const test::IssuedCertificate admin = test::IssueCertificate(c.subject, c.selfSigned ? nullptr : &authority);
    ASSERT_FALSE(admin.der.empty());
    PutOwnPair(pki, admin);
    std::atomic<int> lookups{0};
    for (int start = 0; start < 2; ++start) {
      g_securityLines.clear();
      request.domainNames = std::make_shared<DomainNameLookup>([&lookups] {
        ++lookups;
        return std::vector<std::string>{"hosta.plant.example"};
      });
      CertificateStore store(pki);
      std::string error;
      ASSERT_TRUE(store.Open(request, error)) << error;
      // The line that needs the full domain names comes with them.
      if (request.domainNames->Started()) request.domainNames->Wait();
      EXPECT_EQ(store.Own().Der(), admin.der) << "start " << start;
      EXPECT_EQ(store.ApplicationUri(), *c.endpointUri ? c.endpointUri : uri);
      std::string signature;
      ASSERT_TRUE(crypto::RsaSign(store.OwnKey(), crypto::RsaSignature::Pkcs1Sha256, "x", signature));
      EXPECT_TRUE(crypto::RsaVerify(store.Own().PublicKey(), crypto::RsaSignature::Pkcs1Sha256, "x", signature));
      if (c.warning) {
        EXPECT_TRUE(Logged("was not made by this server and stays in use, but it ")) << start;
        EXPECT_TRUE(Logged(c.warning)) << (g_securityLines.empty() ? "" : g_securityLines.front());
      } else {
        EXPECT_TRUE(g_securityLines.empty()) << g_securityLines.front();
      }
    }
    EXPECT_EQ(FilesIn(pki + "/own"), std::vector<std::string>{"cert.der"});
    EXPECT_EQ(FilesIn(pki + "/own/private"), std::vector<std::string>{"key.pem"});
    EXPECT_EQ(lookups, c.looksUpDomainNames ? 2 : 0) << "the domain names are looked up only when needed";
  }
  SetSecurityLogSink(nullptr);
}

TEST(CertificateStoreTest, AnUnusableCertificateIsKeptAsideBeforeANewOneIsMade) {
  const test::IssuedCertificate admin = test::IssueCertificate({"opc", "urn:hosta:CORVELOPC", {"hosta"}, {}}, nullptr);
  const test::IssuedCertificate other = test::IssueCertificate({"other", "urn:other", {"hosta"}, {}}, nullptr);
  const struct {
    const char* what;
    std::string keyPem;  // none when empty
  } kCases[] = {{"no key", ""}, {"the key of another certificate", other.keyPem}, {"no key in the key file", "junk"}};
  const OwnCertificateRequest request{"urn:hosta:CORVELOPC", "CORVELOPC", "hosta", {}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    corvel_test::TempHome home;
    const std::string pki = CertificateStore::PkiFolder(home.Path());
    std::filesystem::create_directories(pki + "/own/private");
    ASSERT_TRUE(WriteFileAtomic(pki + "/own/cert.der", admin.der, 0644));
    if (!c.keyPem.empty()) ASSERT_TRUE(WriteFileAtomic(pki + "/own/private/key.pem", c.keyPem, 0600));
    CertificateStore store(pki);
    std::string error;
    ASSERT_TRUE(store.Open(request, error)) << error;
    EXPECT_NE(store.Own().Der(), admin.der);
    const std::string suffix = ".previous-" + crypto::ToHex(crypto::Sha1(admin.der));
    EXPECT_EQ(FilesIn(pki + "/own"), (std::vector<std::string>{"cert.der", "cert" + suffix + ".der", kMadeRecord}));
    EXPECT_EQ(crypto::Certificate::FromFile(pki + "/own/cert" + suffix + ".der").Der(), admin.der);
    std::vector<std::string> keys{"key.pem"};
    if (!c.keyPem.empty()) keys.push_back("key" + suffix + ".pem");
    EXPECT_EQ(FilesIn(pki + "/own/private"), keys);
  }
}

// An administrator's certificate in own/ is served with a key of 2048 to
// 4096 bits, both ends included; one with a key shorter or longer is kept
// aside and a pair of the store's making takes its place.
TEST(CertificateStoreTest, AnOwnCertificateIsServedWithAKeyOf2048To4096BitsAndKeptAsideOtherwise) {
  const std::string uri = "urn:hosta:CORVELOPC";
  const OwnCertificateRequest request{uri, "CORVELOPC", "hosta", {}};
  const struct {
    int bits;
    bool served;
  } kCases[] = {{2040, false}, {2048, true}, {4096, true}, {4104, false}};
  SetSecurityLogSink(&CollectSecurityLine);
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits");
    g_securityLines.clear();
    crypto::KeyPtr key = c.bits == 4096   ? crypto::PrivateKeyFromPem(test::kKeyOf4096Bits)
                         : c.bits == 4104 ? crypto::PrivateKeyFromPem(test::kKeyOf4104Bits)
                                          : crypto::GenerateRsaKey(c.bits);
    const test::IssuedCertificate admin = test::IssueCertificate(
        {.commonName = "opc", .applicationUri = uri, .dnsNames = {"hosta"}, .key = key}, nullptr);
    ASSERT_EQ(crypto::Certificate::FromBytes(admin.der).KeyBits(), c.bits);
    corvel_test::TempHome home;
    const std::string pki = CertificateStore::PkiFolder(home.Path());
    PutOwnPair(pki, admin);
    CertificateStore store(pki);
    std::string error;
    ASSERT_TRUE(store.Open(request, error)) << error;
    EXPECT_EQ(store.Own().Der() == admin.der, c.served) << ::testing::PrintToString(g_securityLines);
    EXPECT_EQ(Logged("is unusable with its key (it takes an RSA key of 2048 to 4096 bits that belongs to it)"),
              !c.served);
    EXPECT_EQ(FilesIn(pki + "/own").size(), c.served ? 1u : 3u) << "the certificate, and one kept aside and a record";
  }
  SetSecurityLogSink(nullptr);
}

TEST(CertificateStoreTest, AHostRenamedAndNamedBackServesItsCertificateOfBefore) {
  SetSecurityLogSink(&CollectSecurityLine);
  corvel_test::TempHome home;
  const std::string pki = CertificateStore::PkiFolder(home.Path());
  const OwnCertificateRequest a{"urn:hosta:CORVELOPC", "CORVELOPC", "hosta", {"192.0.2.7"}};
  const OwnCertificateRequest b{"urn:hostb:CORVELOPC", "CORVELOPC", "hostb", {"192.0.2.7"}};
  auto open = [&](const OwnCertificateRequest& request) { return OpenedThumbprint(pki, request); };
  const std::string first = open(a);
  const std::string second = open(b);
  ASSERT_NE(first, second);
  EXPECT_EQ(open(a), first) << "a -> b -> a serves a's certificate";
  EXPECT_TRUE(Logged("own certificate " + pki + "/own/cert.previous-" + first + ".der (urn:hosta:CORVELOPC, made "));
  EXPECT_TRUE(Logged("taken back as " + pki + "/own/cert.der"));
  EXPECT_EQ(FilesIn(pki + "/own"),
            (std::vector<std::string>{"cert.der", "cert.previous-" + second + ".der", kMadeRecord}));
  EXPECT_EQ(FilesIn(pki + "/own/private"), (std::vector<std::string>{"key.pem", "key.previous-" + second + ".pem"}));
  EXPECT_EQ(open(b), second);
  EXPECT_EQ(open(b), second);
  EXPECT_EQ(FilesIn(pki + "/own"),
            (std::vector<std::string>{"cert.der", "cert.previous-" + first + ".der", kMadeRecord}));

  // Of several kept pairs, the newest that fits and can be used.
  const std::string uri = "urn:hostc:CORVELOPC";
  const test::IssuedCertificate authority = test::IssueCertificate({"Plant CA", "", {}, {}}, nullptr, true);
  struct Kept {
    const char* name;
    test::CertificateSubject subject;
    bool withKey;
  };
  const Kept kept[] = {
      {"older", {"c", uri, {"hostc"}, {}, 30}, true},
      {"newest", {"c", uri, {"hostc.plant.example"}, {}, 2}, true},
      {"newer, without its key", {"c", uri, {"hostc"}, {}, 1}, false},
      {"newer, for another application URI", {"c", "urn:hostc:OTHER", {"hostc"}, {}, 1}, true},
      {"newer, for another host", {"c", uri, {"hostd"}, {}, 1}, true},
      {"newer, expired", {"c", uri, {"hostc"}, {}, 400}, true},
  };
  std::string newest;
  for (const Kept& k : kept) {
    test::IssuedCertificate pair = test::IssueCertificate(k.subject, &authority);
    std::string thumbprint = crypto::Certificate::FromBytes(pair.der).ThumbprintHex();
    if (std::string(k.name) == "newest") newest = thumbprint;
    if (!k.withKey) pair.keyPem.clear();
    PutOwnPair(pki, pair, thumbprint);
    if (!k.withKey) std::filesystem::remove(pki + "/own/private/key.previous-" + thumbprint + ".pem");
  }
  OwnCertificateRequest c{uri, "CORVELOPC", "hostc", {}};
  c.domainNames = std::make_shared<DomainNameLookup>([] { return std::vector<std::string>{"hostc.plant.example"}; });
  g_securityLines.clear();
  CertificateStore store(pki);
  std::string error;
  ASSERT_TRUE(store.Open(c, error)) << error;
  EXPECT_EQ(store.Own().ThumbprintHex(), newest);
  EXPECT_TRUE(Logged("cert.previous-" + newest + ".der (" + uri + ", made "));
  EXPECT_FALSE(Logged("own certificate made"));
  // b's certificate was kept aside; the other kept pairs stay where they were.
  EXPECT_EQ(FilesIn(pki + "/own").size(), 1u + 2u + std::size(kept) - 1u + 1u) << "and the record";
  SetSecurityLogSink(nullptr);
}

TEST(CertificateStoreTest, OnlyAPairThisServerMadeIsReplacedWhenTheHostIsRenamed) {
  // Each pair in the server's form stands in pki/own when the host, once
  // hosta, is now hostb.
  struct Case {
    const char* what;
    const char* organization;
    const char* host;
    const char* applicationUri;
    bool madeHere;
    bool issuedByAnAuthority = false;  // else self-signed
  };
  const Case cases[] = {
      {"an administrator's look-alike", "PlantOPC", "hosta", "urn:plant:opc", false},
      {"this server's name with another application URI", "CORVELOPC", "hosta", "urn:plant:opc", false},
      {"another name with the application URI of that name", "PlantOPC", "hosta", "urn:hosta:PlantOPC", false},
      {"the whole form, issued by the plant's authority", "CORVELOPC", "hosta", "urn:hosta:CORVELOPC", false, true},
      {"made by an earlier version", "CORVELOPC", "hosta", "urn:hosta:CORVELOPC", true},
      {"made by an earlier version under another host name", "CORVELOPC", "hostz", "urn:hostz:CORVELOPC", true},
  };
  const test::IssuedCertificate authority = test::IssueCertificate({"Plant CA", "", {}, {}}, nullptr, true);
  const OwnCertificateRequest renamed{"urn:hostb:CORVELOPC", "CORVELOPC", "hostb", {}};
  SetSecurityLogSink(&CollectSecurityLine);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_securityLines.clear();
    corvel_test::TempHome home;
    const std::string pki = CertificateStore::PkiFolder(home.Path());
    const std::string organization = c.organization;
    const test::IssuedCertificate pair =
        c.issuedByAnAuthority
            ? test::IssueCertificate(
                  {organization + "@" + c.host, c.applicationUri, {c.host}, {}, 1, organization, c.host}, &authority)
            : test::IssueInServerForm(c.organization, c.host, c.applicationUri);
    ASSERT_FALSE(pair.der.empty());
    PutOwnPair(pki, pair);
    const std::string thumbprint = crypto::Certificate::FromBytes(pair.der).ThumbprintHex();
    CertificateStore store(pki);
    std::string error;
    ASSERT_TRUE(store.Open(renamed, error)) << error;
    if (c.madeHere) {
      EXPECT_NE(store.Own().ThumbprintHex(), thumbprint);
      EXPECT_TRUE(Logged("kept as " + pki + "/own/cert.previous-" + thumbprint + ".der"));
      EXPECT_EQ(crypto::Certificate::FromFile(pki + "/own/cert.previous-" + thumbprint + ".der").ThumbprintHex(),
                thumbprint);
    } else {
      EXPECT_EQ(store.Own().ThumbprintHex(), thumbprint);
      EXPECT_TRUE(Logged("was not made by this server and stays in use"));
      EXPECT_EQ(FilesIn(pki + "/own"), std::vector<std::string>{"cert.der"});
      EXPECT_EQ(FilesIn(pki + "/own/private"), std::vector<std::string>{"key.pem"});
    }
  }
  SetSecurityLogSink(nullptr);
}

TEST(CertificateStoreTest, APairThisServerMadeIsKnownByItsRecordWhileKeptAsideAndTakenBack) {
  // An application URI of no host: the form alone would not tell that this
  // server made the certificate.
  const OwnCertificateRequest a{"urn:plant:opc", "CORVELOPC", "hosta", {}};
  const OwnCertificateRequest b{"urn:plant:opc", "CORVELOPC", "hostb", {}};
  SetSecurityLogSink(&CollectSecurityLine);
  corvel_test::TempHome home;
  const std::string pki = CertificateStore::PkiFolder(home.Path());
  auto open = [&](const OwnCertificateRequest& request) { return OpenedThumbprint(pki, request); };
  const std::string first = open(a);
  const std::string second = open(b);
  EXPECT_NE(second, first) << "renamed: replaced";
  EXPECT_EQ(open(a), first) << "named back: taken back";
  EXPECT_EQ(open(b), second) << "the pair taken back is still known, and replaced";
  EXPECT_TRUE(Logged("taken back as " + pki + "/own/cert.der"));

  // Lines of the record that are no thumbprints are logged and skipped.
  const std::string record = pki + "/own/" + kMadeRecord;
  { std::ofstream(record, std::ios::app) << "not a thumbprint\n"; }
  EXPECT_EQ(open(a), first);
  EXPECT_TRUE(Logged(record + ": 1 line that is not a certificate thumbprint skipped"));

  // Without the record, the certificate in place is one this server did
  // not make: it stays.
  ASSERT_TRUE(std::filesystem::remove(record));
  EXPECT_EQ(open(b), first);
  EXPECT_TRUE(Logged("was not made by this server and stays in use"));
  SetSecurityLogSink(nullptr);
}

TEST(CertificateStoreTest, TheLineThatNeedsTheFullDomainNamesComesWithThemAndNeverOnceAbandoned) {
  // An administrator's certificate that names the host by none of its other
  // names: only the log line asks whether a full domain name names it.
  const test::IssuedCertificate admin =
      test::IssueCertificate({"opc", "urn:hosta:CORVELOPC", {"hostx.plant.example"}, {}}, nullptr);
  ASSERT_FALSE(admin.der.empty());
  SetSecurityLogSink(&CollectSecurityLine);
  for (bool abandoned : {false, true}) {
    SCOPED_TRACE(abandoned ? "abandoned before the answer" : "answered");
    g_securityLines.clear();
    corvel_test::TempHome home;
    const std::string pki = CertificateStore::PkiFolder(home.Path());
    PutOwnPair(pki, admin);
    // A name server that does not answer until the gate opens. Held on the
    // thread that opens the store, the test itself would wait: an Open that
    // waits for the look-up is noted instead.
    auto gate = std::make_shared<corvel_test::Gate>();
    std::atomic<bool> onOpen{false};
    OwnCertificateRequest request{"urn:hosta:CORVELOPC", "CORVELOPC", "hosta", {}};
    request.domainNames = std::make_shared<DomainNameLookup>([gate, &onOpen, opener = std::this_thread::get_id()] {
      if (std::this_thread::get_id() == opener) {
        onOpen = true;
      } else {
        gate->Wait();
      }
      return std::vector<std::string>{"hosta.plant.example"};
    });
    CertificateStore store(pki);
    std::string error;
    ASSERT_TRUE(store.Open(request, error)) << error;
    ASSERT_FALSE(onOpen) << "Open waited for the look-up";
    EXPECT_EQ(store.Own().Der(), admin.der);
    ASSERT_TRUE(gate->WaitEntered());
    EXPECT_TRUE(g_securityLines.empty()) << g_securityLines.front();

    if (abandoned) request.domainNames->Abandon();
    gate->Open();
    request.domainNames->Wait();
    EXPECT_EQ(Logged("was not made by this server and stays in use, but it does not name this host (hosta, "
                     "hosta.plant.example), only hostx.plant.example"),
              !abandoned);
  }
  SetSecurityLogSink(nullptr);
}

// A file, folder or link as it stood: its inode, and a file's bytes when
// they can be read.
struct Entry {
  bool there = false;
  ino_t inode = 0;
  std::string bytes;
};

Entry EntryAt(const std::string& path) {
  Entry entry;
  struct stat st {};
  entry.there = ::lstat(path.c_str(), &st) == 0;
  entry.inode = st.st_ino;
  if (entry.there && S_ISREG(st.st_mode)) ReadSmallFile(path, 1 << 20, entry.bytes);
  return entry;
}

// The suffix of the name "<prefix><suffix><extension>" under which an entry
// of the folder holds what stood there (the same file, or its bytes); ""
// when none does.
std::string KeptSuffix(const std::string& folder, const Entry& before, const std::string& prefix,
                       const std::string& extension) {
  for (const auto& file : std::filesystem::directory_iterator(folder)) {
    const std::string name = file.path().filename().string();
    if (name.size() <= prefix.size() + extension.size() || name.rfind(prefix, 0) != 0 ||
        name.compare(name.size() - extension.size(), extension.size(), extension) != 0) {
      continue;
    }
    Entry kept = EntryAt(file.path().string());
    if (kept.inode == before.inode || (!before.bytes.empty() && kept.bytes == before.bytes)) {
      return name.substr(prefix.size(), name.size() - prefix.size() - extension.size());
    }
  }
  return {};
}

TEST(CertificateStoreTest, WhatStandsInPlaceButCannotBeUsedIsMovedAsideBeforeANewPairIsMade) {
  const test::IssuedCertificate admin = test::IssueCertificate({"opc", "urn:hosta:CORVELOPC", {"hosta"}, {}}, nullptr);
  ASSERT_FALSE(admin.der.empty());
  // What stands in the place of own/cert.der and of own/private/key.pem.
  enum class Put { Nothing, Bytes, TooLarge, Folder, DanglingLink, NoRights };
  const struct {
    const char* what;
    Put cert, key;
  } kCases[] = {
      {"a key put in place before its certificate", Put::Nothing, Put::Bytes},
      {"a link to a key not there yet, and no certificate", Put::Nothing, Put::DanglingLink},
      {"a certificate larger than the store reads, and its key", Put::TooLarge, Put::Bytes},
      {"a certificate, and its key larger than the store reads", Put::Bytes, Put::TooLarge},
      {"a folder in the certificate's place, and a key", Put::Folder, Put::Bytes},
      {"a certificate, and a folder in the key's place", Put::Bytes, Put::Folder},
      {"a certificate, and its key that no one may read", Put::Bytes, Put::NoRights},
  };
  auto put = [](const std::string& path, Put what, const std::string& bytes) {
    switch (what) {
      case Put::Nothing:
        return true;
      case Put::Bytes:
        return WriteFileAtomic(path, bytes, 0600);
      case Put::TooLarge:
        return WriteFileAtomic(path, bytes + std::string(200000, '\n'), 0600);
      case Put::Folder:
        return std::filesystem::create_directory(path) && WriteFileAtomic(path + "/inside", bytes, 0600);
      case Put::DanglingLink:
        return ::symlink("../../not-mounted-yet/key.pem", path.c_str()) == 0;
      case Put::NoRights:
        return WriteFileAtomic(path, bytes, 0);
    }
    return false;
  };
  const OwnCertificateRequest request{"urn:hosta:CORVELOPC", "CORVELOPC", "hosta", {}};
  SetSecurityLogSink(&CollectSecurityLine);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    g_securityLines.clear();
    corvel_test::TempHome home;
    const std::string pki = CertificateStore::PkiFolder(home.Path());
    const std::string own = pki + "/own", certPath = own + "/cert.der", keyPath = own + "/private/key.pem";
    std::filesystem::create_directories(own + "/private");
    ASSERT_TRUE(put(certPath, c.cert, admin.der));
    ASSERT_TRUE(put(keyPath, c.key, admin.keyPem));
    if (c.key == Put::NoRights && ::access(keyPath.c_str(), R_OK) == 0) {
      std::cout << "row \"" << c.what << "\" skipped: this user reads a file of mode 000 (root)\n";
      continue;
    }
    const Entry certBefore = EntryAt(certPath), keyBefore = EntryAt(keyPath);

    std::string error;
    std::string thumbprint;
    {
      CertificateStore store(pki);
      ASSERT_TRUE(store.Open(request, error)) << error;
      thumbprint = store.Own().ThumbprintHex();
      EXPECT_NE(store.Own().Der(), admin.der);
      EXPECT_EQ(crypto::Certificate::FromFile(certPath).ThumbprintHex(), thumbprint) << "a new pair in place";
    }
    // What stood there, kept whole, the certificate and its key under names
    // that go together.
    std::string certSuffix, keySuffix;
    if (certBefore.there) {
      certSuffix = KeptSuffix(own, certBefore, "cert.previous-", ".der");
      EXPECT_FALSE(certSuffix.empty()) << "the certificate is kept";
      EXPECT_TRUE(Logged("kept as " + own + "/cert.previous-" + certSuffix + ".der"));
    }
    if (keyBefore.there) {
      keySuffix = KeptSuffix(own + "/private", keyBefore, "key.previous-", ".pem");
      EXPECT_FALSE(keySuffix.empty()) << "the key is kept";
      EXPECT_TRUE(Logged(own + "/private/key.previous-" + keySuffix + ".pem"));
    }
    if (certBefore.there && keyBefore.there) EXPECT_EQ(certSuffix, keySuffix);

    // The next start serves the new pair and leaves the kept files alone.
    const std::vector<std::string> files = FilesIn(own), keys = FilesIn(own + "/private");
    CertificateStore again(pki);
    ASSERT_TRUE(again.Open(request, error)) << error;
    EXPECT_EQ(again.Own().ThumbprintHex(), thumbprint);
    EXPECT_EQ(FilesIn(own), files);
    EXPECT_EQ(FilesIn(own + "/private"), keys);
  }
  SetSecurityLogSink(nullptr);
}

// Whether the key file signs for the certificate.
bool KeyBelongsTo(const std::string& keyPath, const crypto::Certificate& cert) {
  std::string pem, signature;
  return ReadSmallFile(keyPath, 1 << 20, pem) &&
         crypto::RsaSign(crypto::PrivateKeyFromPem(pem), crypto::RsaSignature::Pkcs1Sha256, "x", signature) &&
         crypto::RsaVerify(cert.PublicKey(), crypto::RsaSignature::Pkcs1Sha256, "x", signature);
}

TEST(CertificateStoreTest, APairPutInPlaceWhileTheStartIsHeldIsNeverWrittenOver) {
  // The start is held on the look-up of the host's full domain names. It
  // waits for them over a kept pair that this server did not make and that
  // names the host by a full domain name only: one that names this host is
  // taken back, one that names another host is not, and a pair is made.
  const std::string uri = "urn:hosta:CORVELOPC";
  const test::IssuedCertificate admin = test::IssueCertificate({"opc", uri, {"hosta"}, {}}, nullptr);
  ASSERT_FALSE(admin.der.empty());
  // What the administrator puts in place while the start is held.
  enum class Put { Pair, CertificateOnly, KeyOnly };
  const struct {
    const char* what;
    Put put;
  } kPuts[] = {{"a usable pair", Put::Pair},
               {"a certificate, its key not yet", Put::CertificateOnly},
               {"a key, its certificate not yet", Put::KeyOnly}};
  SetSecurityLogSink(&CollectSecurityLine);
  for (bool takeBack : {true, false}) {
    for (const auto& c : kPuts) {
      SCOPED_TRACE(std::string(c.what) + (takeBack ? ", while a kept pair is taken back" : ", while a pair is made"));
      g_securityLines.clear();
      corvel_test::TempHome home;
      const std::string pki = CertificateStore::PkiFolder(home.Path());
      const std::string own = pki + "/own", certPath = own + "/cert.der", keyPath = own + "/private/key.pem";
      const test::IssuedCertificate kept = test::IssueCertificate(
          {"kept", uri, {takeBack ? "hosta.plant.example" : "hostx.plant.example"}, {}}, nullptr);
      const std::string keptThumbprint = crypto::Certificate::FromBytes(kept.der).ThumbprintHex();
      PutOwnPair(pki, kept, keptThumbprint);

      auto gate = std::make_shared<corvel_test::Gate>();
      OwnCertificateRequest request{uri, "CORVELOPC", "hosta", {}};
      request.domainNames = std::make_shared<DomainNameLookup>([gate] {
        gate->Wait();
        return std::vector<std::string>{"hosta.plant.example"};
      });
      CertificateStore store(pki);
      std::string error;
      bool opened = false;
      std::thread start([&] { opened = store.Open(request, error); });
      const bool held = gate->WaitEntered();
      if (c.put != Put::KeyOnly) EXPECT_TRUE(WriteFileAtomic(certPath, admin.der, 0644));
      if (c.put != Put::CertificateOnly) EXPECT_TRUE(WriteFileAtomic(keyPath, admin.keyPem, 0600));
      const Entry certBefore = EntryAt(certPath), keyBefore = EntryAt(keyPath);
      gate->Open();
      start.join();
      ASSERT_TRUE(held) << "the start did not wait for the host's names";
      ASSERT_TRUE(opened) << error;
      EXPECT_TRUE(Logged("appeared while the start put "));

      std::vector<std::string> files{"cert.der"}, keys{"key.pem"};
      if (c.put == Put::Pair) {
        EXPECT_TRUE(store.Own().Der() == admin.der) << "the administrator's pair is served";
        const Entry certAfter = EntryAt(certPath), keyAfter = EntryAt(keyPath);
        EXPECT_EQ(certAfter.inode, certBefore.inode);
        EXPECT_TRUE(certAfter.bytes == admin.der);
        EXPECT_EQ(keyAfter.inode, keyBefore.inode);
        EXPECT_TRUE(keyAfter.bytes == admin.keyPem);
      } else {
        // What the administrator put is kept aside whole, and the start's
        // pair is in place.
        if (c.put == Put::CertificateOnly) {
          const std::string suffix = KeptSuffix(own, certBefore, "cert.previous-", ".der");
          ASSERT_FALSE(suffix.empty()) << "the certificate is kept";
          EXPECT_EQ(EntryAt(own + "/cert.previous-" + suffix + ".der").inode, certBefore.inode);
          files.push_back("cert.previous-" + suffix + ".der");
        } else {
          const std::string suffix = KeptSuffix(own + "/private", keyBefore, "key.previous-", ".pem");
          ASSERT_FALSE(suffix.empty()) << "the key is kept";
          EXPECT_EQ(EntryAt(own + "/private/key.previous-" + suffix + ".pem").inode, keyBefore.inode);
          keys.push_back("key.previous-" + suffix + ".pem");
        }
        EXPECT_NE(store.Own().ThumbprintHex(), crypto::Certificate::FromBytes(admin.der).ThumbprintHex());
        EXPECT_EQ(crypto::Certificate::FromFile(certPath).ThumbprintHex(), store.Own().ThumbprintHex());
        EXPECT_TRUE(KeyBelongsTo(keyPath, store.Own()));
      }
      const bool made = !takeBack && c.put != Put::Pair;
      if (takeBack && c.put != Put::Pair) {
        EXPECT_EQ(store.Own().ThumbprintHex(), keptThumbprint) << "the kept pair is taken back";
      } else {
        files.push_back("cert.previous-" + keptThumbprint + ".der");
        keys.push_back("key.previous-" + keptThumbprint + ".pem");
      }
      if (made) {
        files.push_back(kMadeRecord);
        std::string record;
        ASSERT_TRUE(ReadSmallFile(own + "/" + kMadeRecord, 1 << 20, record));
        EXPECT_NE(record.find(store.Own().ThumbprintHex()), std::string::npos);
      }
      // Nothing else: no half pair, no temporary file, and a record only of
      // a pair put in place.
      std::sort(files.begin(), files.end());
      std::sort(keys.begin(), keys.end());
      EXPECT_EQ(FilesIn(own), files);
      EXPECT_EQ(FilesIn(own + "/private"), keys);
    }
  }
  SetSecurityLogSink(nullptr);
}

// The own folder where a certificate appears each time the store keeps one
// aside, and how many did.
std::string g_appearIn;
int g_appeared = 0;
void PutAnotherCertificateOnceOneIsKeptAside(const std::string& line) {
  g_securityLines.push_back(line);
  // Bounded, so that a start that never stops trying ends all the same.
  if (line.find("kept as") == std::string::npos || g_appeared >= 2 * CertificateStore::kMaxPlacings) return;
  ++g_appeared;
  EXPECT_TRUE(WriteFileAtomic(g_appearIn + "/cert.der", "certificate " + std::to_string(g_appeared), 0644));
}

TEST(CertificateStoreTest, FilesThatKeepAppearingAreNeverWrittenOverAndTheStartStopsTrying) {
  corvel_test::TempHome home;
  const std::string pki = CertificateStore::PkiFolder(home.Path());
  const std::string own = pki + "/own";
  std::filesystem::create_directories(own + "/private");
  ASSERT_TRUE(WriteFileAtomic(own + "/cert.der", "certificate 0", 0644));
  g_securityLines.clear();
  g_appearIn = own;
  g_appeared = 0;
  SetSecurityLogSink(&PutAnotherCertificateOnceOneIsKeptAside);
  const OwnCertificateRequest request{"urn:hosta:CORVELOPC", "CORVELOPC", "hosta", {}};
  CertificateStore store(pki);
  std::string error;
  const bool opened = store.Open(request, error);
  SetSecurityLogSink(nullptr);
  ASSERT_TRUE(opened) << error;

  EXPECT_EQ(g_appeared, CertificateStore::kMaxPlacings);
  EXPECT_EQ(store.Own().ApplicationUri(), request.applicationUri) << "the pair it made is served";
  EXPECT_TRUE(Logged(own + "/cert.der appeared again while the start put the certificate it made in place (" +
                     std::to_string(CertificateStore::kMaxPlacings) + " tries); it serves that pair without writing"));
  // Each certificate that appeared is there: the last in place, the others
  // kept aside. No key of the start's stays, and the record names no pair.
  std::string last;
  ASSERT_TRUE(ReadSmallFile(own + "/cert.der", 100, last));
  EXPECT_EQ(last, "certificate " + std::to_string(g_appeared));
  std::set<std::string> kept, expected;
  for (int n = 0; n < g_appeared; ++n) expected.insert("certificate " + std::to_string(n));
  for (const std::string& name : FilesIn(own)) {
    std::string bytes;
    if (name.rfind("cert.previous-", 0) == 0 && ReadSmallFile(own + "/" + name, 100, bytes)) kept.insert(bytes);
  }
  EXPECT_EQ(kept, expected);
  EXPECT_EQ(FilesIn(own).size(), expected.size() + 1) << "no record, nothing else";
  EXPECT_TRUE(FilesIn(own + "/private").empty());
}

// A plant's authorities as their own tools make them: a root, an
// intermediate it issued and one out of its validity, clients of each, a
// client that signs its own certificate, and their revocation lists. Made
// once for the program, on a few keys made once. Beside them: clients of
// the root out of their validity, a certificate a client issued, and roots
// whose key usage leaves out cRLSign or that state none, each with a client
// and a list that revokes it.
struct Plant {
  test::IssuedCertificate root, intermediate, oldIntermediate, rootClient, client, oldClient, lone;
  std::string rootList, rootRevokesClient, rootRevokesIntermediate, intermediateList, intermediateRevokesClient,
      forgedRootList, staleRootRevokesClient;
  test::IssuedCertificate expiredClient, futureClient, issuedByClient;
  test::IssuedCertificate signOnlyRoot, signOnlyClient, usageFreeRoot, usageFreeClient;
  std::string signOnlyRevokesClient, usageFreeRevokesClient;

  static const Plant& Get() {
    static const Plant plant = Make();
    return plant;
  }

 private:
  static Plant Make() {
    using test::IssueCertificate;
    const crypto::KeyPtr rootKey = test::TestKey(0), authorityKey = test::TestKey(1), clientKey = test::TestKey(2),
                         strangerKey = test::TestKey(3);
    Plant p;
    p.root = IssueCertificate({.commonName = "Plant Root", .key = rootKey, .serial = 1}, nullptr, true);
    p.intermediate = IssueCertificate({.commonName = "Plant Line CA", .key = authorityKey, .serial = 2}, &p.root, true);
    p.oldIntermediate = IssueCertificate(
        {.commonName = "Old Line CA", .notBeforeDaysAgo = 400, .key = authorityKey, .serial = 3}, &p.root, true);
    p.rootClient = IssueCertificate(
        {.commonName = "Root Client", .applicationUri = "urn:plant:root-client", .key = clientKey, .serial = 10},
        &p.root);
    p.client = IssueCertificate(
        {.commonName = "Line Client", .applicationUri = "urn:plant:line-client", .key = clientKey, .serial = 11},
        &p.intermediate);
    p.oldClient =
        IssueCertificate({.commonName = "Old Line Client", .key = clientKey, .serial = 12}, &p.oldIntermediate);
    p.lone = IssueCertificate({.commonName = "Lone Client", .key = clientKey, .serial = 13}, nullptr);
    p.rootList = test::MakeRevocationList(p.root, {});
    p.rootRevokesClient = test::MakeRevocationList(p.root, {&p.rootClient});
    p.rootRevokesIntermediate = test::MakeRevocationList(p.root, {&p.intermediate}, 30, nullptr, true);
    p.intermediateList = test::MakeRevocationList(p.intermediate, {}, 30, nullptr, true);
    p.intermediateRevokesClient = test::MakeRevocationList(p.intermediate, {&p.client});
    p.forgedRootList = test::MakeRevocationList(p.root, {&p.rootClient}, 30, strangerKey);
    p.staleRootRevokesClient = test::MakeRevocationList(p.root, {&p.rootClient}, -3);
    p.expiredClient = IssueCertificate(
        {.commonName = "Expired Client", .notBeforeDaysAgo = 400, .key = clientKey, .serial = 14}, &p.root);
    p.futureClient = IssueCertificate(
        {.commonName = "Future Client", .notBeforeDaysAgo = -10, .key = clientKey, .serial = 15}, &p.root);
    p.issuedByClient =
        IssueCertificate({.commonName = "Client's Client", .key = strangerKey, .serial = 16}, &p.rootClient);
    p.signOnlyRoot = IssueCertificate(
        {.commonName = "Sign-Only Root", .key = rootKey, .serial = 20, .authorityKeyUsage = "keyCertSign"}, nullptr,
        true);
    p.signOnlyClient =
        IssueCertificate({.commonName = "Sign-Only Client", .key = clientKey, .serial = 21}, &p.signOnlyRoot);
    p.signOnlyRevokesClient = test::MakeRevocationList(p.signOnlyRoot, {&p.signOnlyClient});
    p.usageFreeRoot = IssueCertificate(
        {.commonName = "Usage-Free Root", .key = rootKey, .serial = 22, .authorityKeyUsage = "none"}, nullptr, true);
    p.usageFreeClient =
        IssueCertificate({.commonName = "Usage-Free Client", .key = clientKey, .serial = 23}, &p.usageFreeRoot);
    p.usageFreeRevokesClient = test::MakeRevocationList(p.usageFreeRoot, {&p.usageFreeClient});
    return p;
  }
};

// A certificate store of a fresh home with the given files under pki/.
struct PlacedFile {
  std::string path;  // under pki/
  std::string bytes;
};
class TrustFixture {
 public:
  explicit TrustFixture(const std::vector<PlacedFile>& files) : m_pki(CertificateStore::PkiFolder(m_home.Path())) {
    std::vector<std::string> folders{"trusted", "rejected"};
    folders.insert(folders.end(), TrustList::Folders().begin(), TrustList::Folders().end());
    for (const std::string& folder : folders) std::filesystem::create_directories(m_pki + "/" + folder);
    for (const PlacedFile& file : files) Put(file);
    m_store = std::make_unique<CertificateStore>(m_pki);
  }
  void Put(const PlacedFile& file) const { std::ofstream(m_pki + "/" + file.path, std::ios::binary) << file.bytes; }
  void Remove(const std::string& path) const { std::filesystem::remove(m_pki + "/" + path); }
  CertificateStore& Store() { return *m_store; }
  size_t Rejected() const { return FilesIn(m_pki + "/rejected").size(); }

 private:
  corvel_test::TempHome m_home;
  std::string m_pki;
  std::unique_ptr<CertificateStore> m_store;
};

std::string Concat(const std::vector<const test::IssuedCertificate*>& chain) {
  std::string bytes;
  for (const test::IssuedCertificate* cert : chain) bytes += cert->der;
  return bytes;
}

// Each rule of a chain and its lists, one store each: which certificate
// gets in, which is refused with which code, what is kept in rejected/ (the
// untrusted only) and what is logged.
TEST(TrustListTest, ChainsAndRevocationListsDecideWhoComesIn) {
  const Plant& p = Plant::Get();
  struct Case {
    const char* what;
    std::vector<PlacedFile> files;
    const test::IssuedCertificate* client;
    std::vector<const test::IssuedCertificate*> sent;  // after the client's own; none sent when empty
    bool rejectUnknown;
    StatusCode expected;
    std::string logged;  // part of a line the check logs
  };
  const PlacedFile root{"trusted/root.der", p.root.der};
  const PlacedFile intermediate{"issuers/certs/line-ca.der", p.intermediate.der};
  const PlacedFile rootList{"trusted/crl/root.crl", p.rootList};
  const PlacedFile intermediateList{"issuers/crl/line-ca.crl.pem", p.intermediateList};
  // clang-format off
  const Case cases[] = {
      {"a client of a trusted root on none of its lists", {root, rootList}, &p.rootClient, {}, true, status::Good, ""},
      {"a client the root revoked", {root, {"trusted/crl/root.crl", p.rootRevokesClient}}, &p.rootClient, {}, false,
       status::BadCertificateRevoked, ""},
      {"a client the root revoked, trusted itself too",
       {root, {"trusted/client.der", p.rootClient.der}, {"trusted/crl/root.crl", p.rootRevokesClient}},
       &p.rootClient, {}, false, status::BadCertificateRevoked, ""},
      {"a client trusted itself, revoked by a list of pki/issuers",
       {{"issuers/certs/root.der", p.root.der}, {"trusted/client.der", p.rootClient.der},
        {"issuers/crl/root.crl", p.rootRevokesClient}},
       &p.rootClient, {}, false, status::BadCertificateRevoked, ""},
      {"a client trusted itself needs no list of its authority",
       {{"issuers/certs/root.der", p.root.der}, {"trusted/client.der", p.rootClient.der}}, &p.rootClient, {}, true,
       status::Good, ""},
      {"a self-signed client trusted by itself needs no list", {{"trusted/lone.der", p.lone.der}}, &p.lone, {}, true,
       status::Good, ""},
      {"a chain through pki/issuers, the root in pki/trusted/certs as PEM",
       {{"trusted/certs/root.pem", test::CertificatePem(p.root.der)}, intermediate, rootList, intermediateList},
       &p.client, {}, true, status::Good, ""},
      {"a chain without its intermediate", {root, rootList}, &p.client, {}, false, status::BadCertificateUntrusted, ""},
      {"a chain the client sends", {root, rootList, intermediateList}, &p.client, {&p.intermediate}, true,
       status::Good, ""},
      {"a client the intermediate revoked",
       {root, intermediate, rootList, {"issuers/crl/line-ca.crl", p.intermediateRevokesClient}}, &p.client, {}, false,
       status::BadCertificateRevoked, ""},
      {"an intermediate of pki/issuers the root revoked",
       {root, intermediate, {"trusted/crl/root.crl", p.rootRevokesIntermediate}, intermediateList}, &p.client, {},
       false, status::BadCertificateIssuerRevoked, ""},
      {"an intermediate the client sends, revoked by the root",
       {root, {"trusted/crl/root.crl", p.rootRevokesIntermediate}, intermediateList}, &p.client, {&p.intermediate},
       false, status::BadCertificateIssuerRevoked, ""},
      {"an intermediate of pki/trusted revoked by its root in pki/issuers",
       {{"trusted/line-ca.der", p.intermediate.der}, {"issuers/certs/root.der", p.root.der},
        {"issuers/crl/root.crl", p.rootRevokesIntermediate}, intermediateList},
       &p.client, {}, false, status::BadCertificateIssuerRevoked, ""},
      {"no lists, let in", {root, intermediate}, &p.client, {}, false, status::Good,
       "\"Plant Line CA\" [" + crypto::Certificate::FromBytes(p.intermediate.der).ThumbprintHex() +
           "] in pki/trusted/crl or pki/issuers/crl: the certificates it issued cannot be revoked"},
      {"no list of the client's authority, refused", {root, intermediate, rootList}, &p.client, {}, true,
       status::BadCertificateRevocationUnknown, ""},
      {"no list of the authority above it, refused", {root, intermediate, intermediateList}, &p.client, {}, true,
       status::BadCertificateIssuerRevocationUnknown, ""},
      {"a list whose signature does not check counts as none, let in",
       {root, {"trusted/crl/forged.crl", p.forgedRootList}}, &p.rootClient, {}, false, status::Good,
       "forged.crl ignored: its signature does not check with the key of its authority \"Plant Root\""},
      {"a list whose signature does not check counts as none, refused",
       {root, {"trusted/crl/forged.crl", p.forgedRootList}}, &p.rootClient, {}, true,
       status::BadCertificateRevocationUnknown, "forged.crl ignored"},
      {"a file that is no list counts as none", {root, {"trusted/crl/junk.crl", "not a list"}}, &p.rootClient, {}, true,
       status::BadCertificateRevocationUnknown, "junk.crl ignored: is not a revocation list"},
      {"a list out of date still revokes", {root, {"trusted/crl/stale.crl", p.staleRootRevokesClient}}, &p.rootClient,
       {}, true, status::BadCertificateRevoked, "stale.crl of the authority \"Plant Root\""},
      {"an intermediate out of its validity",
       {root, {"issuers/certs/old.der", p.oldIntermediate.der}, rootList}, &p.oldClient, {}, false,
       status::BadCertificateIssuerTimeInvalid, ""},
      {"what follows the client's certificate is no certificate", {root, rootList}, &p.rootClient, {}, false,
       status::BadCertificateInvalid, ""},
      {"a client expired", {root, rootList}, &p.expiredClient, {}, true, status::BadCertificateTimeInvalid, ""},
      {"a client not yet valid", {root, rootList}, &p.futureClient, {}, true, status::BadCertificateTimeInvalid, ""},
      {"a certificate a client issued, the client sent along", {root, rootList}, &p.issuedByClient, {&p.rootClient},
       false, status::BadCertificateUntrusted, ""},
      {"a certificate a client issued, the client in pki/issuers",
       {root, rootList, {"issuers/certs/client.der", p.rootClient.der}}, &p.issuedByClient, {}, false,
       status::BadCertificateUntrusted, ""},
      {"a list of an authority whose key usage leaves out cRLSign counts as none, let in",
       {{"trusted/root.der", p.signOnlyRoot.der}, {"trusted/crl/root.crl", p.signOnlyRevokesClient}},
       &p.signOnlyClient, {}, false, status::Good,
       "root.crl ignored: its authority \"Sign-Only Root\" [" +
           crypto::Certificate::FromBytes(p.signOnlyRoot.der).ThumbprintHex() +
           "] may not sign revocation lists (its key usage leaves out cRLSign); it counts as no list"},
      {"a list of an authority whose key usage leaves out cRLSign counts as none, refused",
       {{"trusted/root.der", p.signOnlyRoot.der}, {"trusted/crl/root.crl", p.signOnlyRevokesClient}},
       &p.signOnlyClient, {}, true, status::BadCertificateRevocationUnknown, "root.crl ignored"},
      {"a list of an authority that states no key usage counts",
       {{"trusted/root.der", p.usageFreeRoot.der}, {"trusted/crl/root.crl", p.usageFreeRevokesClient}},
       &p.usageFreeClient, {}, false, status::BadCertificateRevoked, ""},
  };
  // clang-format on
  SetSecurityLogSink(&CollectSecurityLine);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_securityLines.clear();
    TrustFixture trust(c.files);
    trust.Store().SetRejectUnknownRevocation(c.rejectUnknown);
    const crypto::Certificate client = crypto::Certificate::FromBytes(c.client->der);
    ASSERT_TRUE(client.Valid());
    std::string sent = c.sent.empty() ? std::string() : c.client->der + Concat(c.sent);
    if (c.expected == status::BadCertificateInvalid) sent = c.client->der + "\x30\x03junk";
    std::string why;
    const StatusCode code = trust.Store().Validate(client, sent, why);
    EXPECT_EQ(status::Name(code), status::Name(c.expected)) << why;
    EXPECT_EQ(trust.Rejected(), c.expected == status::BadCertificateUntrusted ? 1u : 0u);
    if (code != status::Good) {
      EXPECT_NE(why.find(client.ThumbprintHex()), std::string::npos) << why;
      EXPECT_NE(why.find(client.CommonName()), std::string::npos) << why;
    }
    const char* reason =
        c.expected == status::BadCertificateRevoked || c.expected == status::BadCertificateIssuerRevoked ? "revoked by"
        : c.expected == status::BadCertificateRevocationUnknown ||
                c.expected == status::BadCertificateIssuerRevocationUnknown
            ? "no revocation list of"
        : c.expected == status::BadCertificateIssuerTimeInvalid ? "is out of date"
        : c.client == &p.expiredClient                          ? "] expired ("
        : c.client == &p.futureClient                           ? "] not yet valid ("
        : c.client == &p.issuedByClient                         ? "may not issue certificates"
                                                                : nullptr;
    if (reason) EXPECT_NE(why.find(reason), std::string::npos) << why;
    if (!c.logged.empty()) EXPECT_TRUE(Logged(c.logged)) << c.logged;
  }
  SetSecurityLogSink(nullptr);
}

// A list counts from the next check on, whether it is put in place,
// replaced or removed; the open channels' look (Revoked) sees it as soon as
// the stamp of the folders changes; what a check logs comes once.
TEST(TrustListTest, AListCountsFromTheNextCheckWhetherPutInPlaceReplacedOrRemoved) {
  const Plant& p = Plant::Get();
  SetSecurityLogSink(&CollectSecurityLine);
  g_securityLines.clear();
  TrustFixture trust({{"trusted/root.der", p.root.der}});
  CertificateStore& store = trust.Store();
  const crypto::Certificate client = crypto::Certificate::FromBytes(p.rootClient.der);
  auto check = [&] {
    std::string why;
    return status::Name(store.Validate(client, why));
  };
  auto revoked = [&] {
    std::string why;
    return status::Name(store.Revoked(*store.ReadTrust(), client, "", why));
  };
  EXPECT_EQ(check(), "Good");
  EXPECT_EQ(check(), "Good");
  EXPECT_EQ(std::count_if(g_securityLines.begin(), g_securityLines.end(),
                          [](const std::string& line) { return line.find("cannot be revoked") != std::string::npos; }),
            1)
      << "once per authority and start";
  std::string stamp = store.TrustStamp();
  trust.Put({"trusted/crl/root.crl", p.rootRevokesClient});
  EXPECT_NE(store.TrustStamp(), stamp);
  EXPECT_EQ(check(), "BadCertificateRevoked");
  EXPECT_EQ(revoked(), "BadCertificateRevoked");
  stamp = store.TrustStamp();
  trust.Put({"trusted/crl/root.crl", p.rootList});  // replaced: it no longer names the client
  EXPECT_NE(store.TrustStamp(), stamp);
  EXPECT_EQ(check(), "Good");
  EXPECT_EQ(revoked(), "Good");
  trust.Put({"trusted/crl/root.crl", p.staleRootRevokesClient});
  EXPECT_EQ(check(), "BadCertificateRevoked");
  EXPECT_EQ(check(), "BadCertificateRevoked");
  EXPECT_EQ(std::count_if(g_securityLines.begin(), g_securityLines.end(),
                          [](const std::string& line) { return line.find("is out of date") != std::string::npos; }),
            1)
      << "once a day";
  stamp = store.TrustStamp();
  trust.Remove("trusted/crl/root.crl");
  EXPECT_NE(store.TrustStamp(), stamp);
  EXPECT_EQ(check(), "Good");
  store.SetRejectUnknownRevocation(true);
  EXPECT_EQ(check(), "BadCertificateRevocationUnknown");
  EXPECT_EQ(revoked(), "Good") << "no list is no reason to close an open channel";
  EXPECT_EQ(trust.Rejected(), 0u) << "a revoked certificate is not kept in rejected/";

  // A list that is ignored is said once for the file as it stands, however
  // often it is read; replaced by another that is ignored too, once more.
  const auto ignoredLines = [] {
    return std::count_if(g_securityLines.begin(), g_securityLines.end(),
                         [](const std::string& line) { return line.find("junk.crl ignored") != std::string::npos; });
  };
  trust.Put({"trusted/crl/junk.crl", "not a list"});
  EXPECT_EQ(check(), "BadCertificateRevocationUnknown");
  EXPECT_EQ(check(), "BadCertificateRevocationUnknown");
  EXPECT_EQ(revoked(), "Good");
  EXPECT_EQ(ignoredLines(), 1);
  trust.Put({"trusted/crl/junk.crl", "still not a list"});
  EXPECT_EQ(check(), "BadCertificateRevocationUnknown");
  EXPECT_EQ(check(), "BadCertificateRevocationUnknown");
  EXPECT_EQ(ignoredLines(), 2);

  // Only a revocation closes an open channel: not a certificate out of its
  // validity, nor one no longer trusted.
  std::string why;
  EXPECT_EQ(
      status::Name(store.Revoked(*store.ReadTrust(), crypto::Certificate::FromBytes(p.expiredClient.der), "", why)),
      "Good")
      << why;
  trust.Remove("trusted/root.der");
  EXPECT_EQ(check(), "BadCertificateUntrusted");
  EXPECT_EQ(revoked(), "Good");
  SetSecurityLogSink(nullptr);
}

// The security dialog's list of revocation lists: each file of both
// folders, with its authority, next update, entries and state.
TEST(TrustListTest, ListsTheRevocationListsWithTheirAuthorityNextUpdateAndEntries) {
  const Plant& p = Plant::Get();
  TrustFixture trust({{"trusted/root.der", p.root.der},
                      {"issuers/certs/line-ca.der", p.intermediate.der},
                      {"trusted/crl/root.crl", p.staleRootRevokesClient},
                      {"issuers/crl/line-ca.pem", p.intermediateRevokesClient},
                      {"issuers/crl/forged.crl", p.forgedRootList},
                      {"issuers/crl/junk.crl", "junk"}});
  std::vector<RevocationListEntry> lists = trust.Store().RevocationLists();
  std::sort(lists.begin(), lists.end(), [](const auto& a, const auto& b) { return a.file < b.file; });
  ASSERT_EQ(lists.size(), 4u);
  EXPECT_EQ(lists[0].file, "issuers/crl/forged.crl");
  EXPECT_EQ(lists[0].state.rfind("ignored: its signature does not check", 0), 0u) << lists[0].state;
  EXPECT_EQ(lists[1].file, "issuers/crl/junk.crl");
  EXPECT_EQ(lists[1].state, "ignored: is not a revocation list");
  EXPECT_EQ(lists[2].file, "issuers/crl/line-ca.pem");
  EXPECT_EQ(lists[2].authority, "Plant Line CA");
  EXPECT_EQ(lists[2].entries, 1u);
  EXPECT_EQ(lists[2].state, "in use");
  EXPECT_FALSE(lists[2].nextUpdate.empty());
  EXPECT_EQ(lists[3].file, "trusted/crl/root.crl");
  EXPECT_EQ(lists[3].authority, "Plant Root");
  EXPECT_EQ(lists[3].state, "out of date (still used)");
}

}  // namespace
}  // namespace opcua
