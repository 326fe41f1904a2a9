// The certificate the console serves with: its own, made once for the host
// and kept across starts, or the files the settings name, refused with their
// reason when they cannot be used (a key others may read among them); and
// settings that keep the console from running.

#include <sys/stat.h>

#include <fstream>

#include "ConsoleTestKit.h"
#include "console/TlsIdentity.h"
#include "opcua/Crypto.h"
#include "platform/HostIdentity.h"

namespace corvel_test {
namespace {

using TlsTest = ConsoleTest;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(TlsTest, TheConsolesOwnCertificateIsMadeOnceForTheHostAndKept) {
  // A folder of its own: the fixture placed a certificate in the home's.
  const std::string pki = home.File("fresh-pki");
  console::TlsIdentity first, second;
  std::vector<std::string> lines;
  std::string error;
  ASSERT_TRUE(console::LoadTlsIdentity({}, pki, first, lines, error)) << error;
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("made its own certificate"), std::string::npos) << lines[0];
  EXPECT_TRUE(first.own);
  EXPECT_EQ(first.fingerprint.size(), 32u * 3 - 1);  // "AB:CD:..." of SHA-256
  lines.clear();
  ASSERT_TRUE(console::LoadTlsIdentity({}, pki, second, lines, error)) << error;
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(second.fingerprint, first.fingerprint);

  const std::string folder = console::OwnCertificateFolder(pki);
  struct stat st {};
  ASSERT_EQ(::stat((folder + "/private/key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto certificate = opcua::crypto::Certificate::FromBytes(ReadText(folder + "/cert.pem"));
  ASSERT_TRUE(certificate.Valid());
  const auto names = certificate.DnsNames();
  EXPECT_NE(std::find(names.begin(), names.end(), platform::HostName()), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "localhost"), names.end());
  const auto addresses = certificate.IpAddresses();
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), "127.0.0.1"), addresses.end());

  // A key others may read is not used: a new pair takes its place.
  ASSERT_EQ(::chmod((folder + "/private/key.pem").c_str(), 0644), 0);
  console::TlsIdentity third;
  lines.clear();
  ASSERT_TRUE(console::LoadTlsIdentity({}, pki, third, lines, error)) << error;
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("may be read by other users"), std::string::npos) << lines[0];
  EXPECT_NE(third.fingerprint, first.fingerprint);
}

TEST_F(TlsTest, TheFilesTheSettingsNameAreUsedOrRefusedWithTheirReason) {
  // A pair to name: the console's own (the fixture's), copied elsewhere.
  const std::string pki = opcua::CertificateStore::PkiFolder(home.Path());
  console::TlsIdentity own;
  std::vector<std::string> lines;
  std::string error;
  ASSERT_TRUE(console::LoadTlsIdentity({}, pki, own, lines, error)) << error;
  const std::string folder = console::OwnCertificateFolder(pki);
  home.Write("site/cert.pem", ReadText(folder + "/cert.pem") + ReadText(folder + "/cert.pem"));
  home.Write("site/key.pem", ReadText(folder + "/private/key.pem"));
  home.Write("site/open-key.pem", ReadText(folder + "/private/key.pem"));
  home.Write("site/not-pem.pem", "hello");
  ASSERT_EQ(::chmod(home.File("site/key.pem").c_str(), 0600), 0);
  ASSERT_EQ(::chmod(home.File("site/open-key.pem").c_str(), 0640), 0);
  ASSERT_EQ(::chmod(home.File("site/not-pem.pem").c_str(), 0600), 0);

  struct Case {
    const char* what;
    std::string certificate;
    std::string key;
    const char* error;  // null: used
  };
  const Case cases[] = {
      {"a pair (the file holds a chain after the certificate)", home.File("site/cert.pem"), home.File("site/key.pem"),
       nullptr},
      {"a key others may read", home.File("site/cert.pem"), home.File("site/open-key.pem"),
       "Web Console Key File " /* then the path */},
      {"a certificate alone", home.File("site/cert.pem"), "", "go together"},
      {"a key alone", "", home.File("site/key.pem"), "go together"},
      {"a certificate that is none", home.File("site/not-pem.pem"), home.File("site/key.pem"),
       "holds no PEM certificate"},
      {"a key that is none", home.File("site/cert.pem"), home.File("site/not-pem.pem"), "holds no PEM private key"},
      {"a missing file", home.File("site/gone.pem"), home.File("site/key.pem"), "Web Console Certificate File"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    console::ConsoleSettings settings;
    settings.certificateFile = c.certificate;
    settings.keyFile = c.key;
    console::TlsIdentity identity;
    lines.clear();
    error.clear();
    const bool ok = console::LoadTlsIdentity(settings, pki, identity, lines, error);
    EXPECT_EQ(ok, c.error == nullptr) << error;
    if (c.error) EXPECT_NE(error.find(c.error), std::string::npos) << error;
    if (ok) {
      EXPECT_FALSE(identity.own);
      EXPECT_EQ(identity.fingerprint, own.fingerprint);
      EXPECT_EQ(identity.chain.size(), 1u);
    }
  }
  // The key others may read is said as the MQTT key is.
  console::ConsoleSettings open;
  open.certificateFile = home.File("site/cert.pem");
  open.keyFile = home.File("site/open-key.pem");
  console::TlsIdentity identity;
  EXPECT_FALSE(console::LoadTlsIdentity(open, pki, identity, lines, error));
  EXPECT_EQ(error, "Web Console Key File " + home.File("site/open-key.pem") +
                       " may be read by other users (mode 0640); it is not used");
}

TEST_F(TlsTest, SettingsThatCannotBeUsedKeepTheConsoleFromRunning) {
  struct Case {
    const char* what;
    std::string address;
    std::string keyFile;
    const char* line;
  };
  const Case cases[] = {
      {"a host name for the address", "plant-server", "", "Web Console Address \"plant-server\" is not an IP address"},
      {"a key without its certificate", "", "/etc/nothing.pem", "go together"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto config = Config();
    config.settings.address = c.address;
    config.settings.keyFile = c.keyFile;
    EXPECT_EQ(console::WebConsole::Create(config), nullptr);
    EXPECT_NE(log.WaitFor({c.line, "the console does not run"}), "");
  }
  auto off = Config();
  off.settings.port = 0;
  EXPECT_EQ(console::WebConsole::Create(off), nullptr);
  // A port another program holds: the start says so.
  auto config = Config();
  ASSERT_NO_FATAL_FAILURE(Start(config));
  auto second = console::WebConsole::Create(config);
  ASSERT_NE(second, nullptr);
  EXPECT_FALSE(second->Start());
  EXPECT_NE(log.WaitFor({"Web console: cannot listen on port " + std::to_string(config.settings.port)}), "");
}

}  // namespace
}  // namespace corvel_test
