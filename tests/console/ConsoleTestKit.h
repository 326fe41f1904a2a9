#pragma once

// The console's tests run it in the test program on a free port, with users
// in a temporary home, and reach it as its clients do: cpp-httplib's HTTPS
// client (checking the console's own certificate), and a raw TLS client of
// OpenSSL where a test needs one that misbehaves (stops reading, speaks an
// old TLS, or speaks no TLS at all).

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcesses.h"
#include "ConsoleClient.h"
#include "TempHome.h"
#include "console/WebConsole.h"
#include "opcua/CertificateStore.h"
#include "opcua/Crypto.h"
#include "opcua/SecureFile.h"
#include "opcua/UserStore.h"
#include "platform/HostIdentity.h"

namespace corvel_test {

using namespace std::chrono_literals;

inline constexpr const char* kAnnaPassword = "anna-Passw0rd";
inline constexpr const char* kOttoPassword = "otto-Passw0rd";

// The console's log lines, as its log sink hands them.
class ConsoleLog {
 public:
  console::LogSink Sink() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_lines.push_back(line);
      m_wake.notify_all();
    };
  }
  // Waits for a line holding every one of the texts; the line, or "".
  std::string WaitFor(const std::vector<std::string>& texts, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock<std::mutex> lock(m_mutex);
    std::string found;
    m_wake.wait_for(lock, timeout, [&] {
      for (const auto& line : m_lines) {
        bool all = true;
        for (const auto& text : texts) all = all && line.find(text) != std::string::npos;
        if (all) {
          found = line;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  size_t Count(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t count = 0;
    for (const auto& line : m_lines) count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::vector<std::string> m_lines;
};

// A clock the test moves (login sessions age by it).
class SteppedClock {
 public:
  std::chrono::steady_clock::time_point Now() const { return m_start + std::chrono::seconds(m_offset.load()); }
  void Advance(std::chrono::seconds by) { m_offset += by.count(); }

 private:
  const std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
  std::atomic<int64_t> m_offset{0};
};

// A TLS client of its own making, for the clients that misbehave.
class RawTls {
 public:
  ~RawTls() {
    if (m_ssl) SSL_free(m_ssl);
    if (m_context) SSL_CTX_free(m_context);
    if (m_fd >= 0) ::close(m_fd);
  }
  // Connects (receiveBuffer: the socket's receive buffer, 0 the default).
  bool Connect(int port, int receiveBuffer = 0) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{20, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  // The TLS handshake, with the highest version the client may speak.
  bool Handshake(int maxVersion = 0) {
    m_context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_security_level(m_context, 0);  // an old version must get as far as the server
    SSL_CTX_set_min_proto_version(m_context, TLS1_VERSION);
    if (maxVersion != 0) SSL_CTX_set_max_proto_version(m_context, maxVersion);
    m_ssl = SSL_new(m_context);
    SSL_set_fd(m_ssl, m_fd);
    const bool ok = SSL_connect(m_ssl) == 1;
    ERR_clear_error();
    return ok;
  }
  bool Write(const std::string& text) { return SSL_write(m_ssl, text.data(), static_cast<int>(text.size())) > 0; }
  // Reads until text has come (or the connection ended); what came.
  std::string ReadUntil(const std::string& text) {
    char buffer[4096];
    while (m_read.find(text) == std::string::npos) {
      const int n = SSL_read(m_ssl, buffer, sizeof buffer);
      if (n <= 0) break;
      m_read.append(buffer, static_cast<size_t>(n));
    }
    return m_read;
  }
  // Reads what comes until the connection ends; true when it ended (and did
  // not merely time out).
  bool ReadToEnd(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[65536];
    while (std::chrono::steady_clock::now() < deadline) {
      const int n = SSL_read(m_ssl, buffer, sizeof buffer);
      if (n > 0) continue;
      const int error = SSL_get_error(m_ssl, n);
      ERR_clear_error();
      if (error == SSL_ERROR_WANT_READ) continue;
      return error == SSL_ERROR_ZERO_RETURN || error == SSL_ERROR_SYSCALL || error == SSL_ERROR_SSL;
    }
    return false;
  }
  int Socket() const { return m_fd; }

 private:
  int m_fd = -1;
  SSL_CTX* m_context = nullptr;
  SSL* m_ssl = nullptr;
  std::string m_read;
};

// Puts a certificate of the console's own form (self-signed, for the host
// name, localhost and 127.0.0.1) in the console's own folder of a pki
// folder, as if the console had made it: its key is an EC one, which takes
// no time to make, where the console makes RSA keys that take seconds under
// the sanitizers.
inline void PlaceOwnCertificate(const std::string& pkiFolder) {
  EVP_PKEY* raw = EVP_EC_gen("P-256");
  ASSERT_NE(raw, nullptr);
  const opcua::crypto::KeyPtr key(raw, EVP_PKEY_free);
  opcua::crypto::CertificateRequest request;
  request.commonName = platform::HostName();
  request.applicationUri = "urn:test:console";
  request.dnsNames = {platform::HostName(), "localhost"};
  request.ipAddresses = {"127.0.0.1"};
  const std::string der = opcua::crypto::MakeSelfSignedDer(key, request);
  ASSERT_FALSE(der.empty());
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(cert, nullptr);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  const std::string pem(data, static_cast<size_t>(size));
  BIO_free(bio);
  X509_free(cert);
  const std::string folder = console::OwnCertificateFolder(pkiFolder);
  ASSERT_TRUE(opcua::MakeFolder(opcua::JoinPath(folder, "private"), 0700));
  ASSERT_TRUE(
      opcua::WriteFileAtomic(opcua::JoinPath(folder, "private/key.pem"), opcua::crypto::PrivateKeyToPem(key), 0600));
  ASSERT_TRUE(opcua::WriteFileAtomic(opcua::JoinPath(folder, "cert.pem"), pem, 0644));
}

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PlaceOwnCertificate(opcua::CertificateStore::PkiFolder(home.Path())));
    opcua::UserStore users(opcua::UserStore::PathIn(home.Path()));
    std::string error;
    ASSERT_TRUE(users.Add("anna", opcua::Role::Operator, kAnnaPassword, error)) << error;
    ASSERT_TRUE(users.Add("otto", opcua::Role::Observer, kOttoPassword, error)) << error;
  }
  void TearDown() override {
    if (console) console->Stop();
  }

  // The test's settings: a free port on every address, one check thread,
  // short paces; a test changes what it tests.
  console::WebConsoleConfig Config() {
    console::WebConsoleConfig config;
    config.settings.port = static_cast<uint16_t>(FreePort());
    config.homeFolder = home.Path();
    config.pageFolder = CORVEL_CONSOLE_PAGE;
    config.settingsStorePath = home.File("Registry.ini");
    config.settingsKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\VANDREL\\CorvelOPC\\System";
    config.log = log.Sink();
    config.requestThreads = 8;
    config.maxEventStreams = 8;
    config.checkThreads = 1;
    config.itemPace = 5ms;
    config.streamHeartbeat = 1s;
    return config;
  }
  void Start(console::WebConsoleConfig config) {
    console = console::WebConsole::Create(std::move(config));
    ASSERT_NE(console, nullptr) << Joined(log.Lines());
    ASSERT_TRUE(console->Start()) << Joined(log.Lines());
  }
  void Start() { Start(Config()); }

  int Port() const { return console->Port(); }
  std::string CaFile() const {
    return opcua::JoinPath(console::OwnCertificateFolder(opcua::CertificateStore::PkiFolder(home.Path())), "cert.pem");
  }
  // A client that trusts the console's own certificate only; from: the
  // local address it connects from (127.0.0.x), empty for any.
  std::unique_ptr<httplib::SSLClient> Client(const std::string& from = "") {
    auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", Port());
    client->set_ca_cert_path(CaFile().c_str());
    client->enable_server_certificate_verification(true);
    client->set_read_timeout(60, 0);
    if (!from.empty()) client->set_interface(from);
    return client;
  }
  // Logs in; the cookie header's value ("corvel_session=..."), "" when refused.
  std::string Login(const std::string& user, const std::string& password, const std::string& from = "") {
    auto result = Client(from)->Post("/api/login", "{\"user\":\"" + user + "\",\"password\":\"" + password + "\"}",
                                     "application/json");
    if (!result || result->status != 200) return "";
    const std::string cookie = result->get_header_value("Set-Cookie");
    return cookie.substr(0, cookie.find(';'));
  }
  std::string ItemsUrl() const { return "/api/items"; }

  static std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
  }

  TempHome home;
  ConsoleLog log;
  std::unique_ptr<console::WebConsole> console;
};

}  // namespace corvel_test
