/*
 * Finds the certificate and key the console serves TLS with. If either setting is given, both must
 * be, and that pair is used as it is. Otherwise the pair in a "console" folder under the PKI
 * folder is used, and it is made afresh when it is absent, cannot be read, does not fit together
 * or does not name the host. ReadPair reads and checks every pair, and a freshly made pair is read
 * back through it as well. ApplyTo then installs the result on an OpenSSL context.
 */
#include "console/TlsIdentity.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>

#include "opcua/Crypto.h"
#include "opcua/SecureFile.h"
#include "platform/HomeFolder.h"
#include "platform/HostIdentity.h"
#include "pubsub/Settings.h"

namespace console {

namespace crypto = opcua::crypto;

namespace {

// Larger PEM files are refused before any parsing, for both the certificate and the key.
constexpr size_t kMaxPemBytes = 256 * 1024;
constexpr int kOwnKeyBits = 2048;
constexpr int kOwnValidDays = 3650;

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The shared pointers free the OpenSSL object when the last holder lets go.
std::shared_ptr<X509> OwnX509(X509* cert) { return std::shared_ptr<X509>(cert, X509_free); }
std::shared_ptr<EVP_PKEY> OwnKey(EVP_PKEY* key) { return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free); }

// The SHA-256 digest of the certificate as uppercase hex pairs joined by colons, so the bytes 0xAB
// 0x01 give "AB:01". The result is empty when the digest fails.
std::string Fingerprint(X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(cert, EVP_sha256(), digest, &length) != 1) return {};
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    char byte[4];
    std::snprintf(byte, sizeof byte, i == 0 ? "%02X" : ":%02X", digest[i]);
    text += byte;
  }
  return text;
}

// Every certificate of a PEM text, in its order.
std::vector<std::shared_ptr<X509>> ReadCertificates(const std::string& pem) {
  std::vector<std::shared_ptr<X509>> out;
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // Reading stops at the first block that is not a certificate, and the certificates before it are
  // kept. Running out leaves an entry on OpenSSL's error queue, which is why the queue is cleared
  // afterwards.
  while (bio) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!cert) break;
    out.push_back(OwnX509(cert));
  }
  ERR_clear_error();
  return out;
}

std::shared_ptr<EVP_PKEY> ReadKey(std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  ERR_clear_error();
  // The caller's PEM text of the key is wiped whatever the parse gave.
  crypto::Cleanse(pem);
  return key ? OwnKey(key) : nullptr;
}

bool KeyFits(X509* cert, EVP_PKEY* key) { return X509_check_private_key(cert, key) == 1; }

// Reads the pair; false with the reason (as a log line's tail).
bool ReadPair(const std::string& certPath, const std::string& keyPath, TlsIdentity& out, std::string& error) {
  std::string text;
  if (!pubsub::CheckReadableFile(certPath, error)) return false;
  if (!opcua::ReadSmallFile(certPath, kMaxPemBytes, text)) {
    error = certPath + " cannot be read or is larger than " + std::to_string(kMaxPemBytes / 1024) + " KB";
    return false;
  }
  // The first certificate is the one matched to the key. Any further ones become the chain, in
  // file order.
  auto certificates = ReadCertificates(text);
  if (certificates.empty()) {
    error = certPath + " holds no PEM certificate";
    return false;
  }
  if (!pubsub::CheckPrivateFile(keyPath, error)) return false;
  std::string keyText;
  if (!opcua::ReadSmallFile(keyPath, kMaxPemBytes, keyText)) {
    error = keyPath + " cannot be read or is larger than " + std::to_string(kMaxPemBytes / 1024) + " KB";
    return false;
  }
  auto key = ReadKey(keyText);
  if (!key) {
    error = keyPath + " holds no PEM private key";
    return false;
  }
  if (!KeyFits(certificates.front().get(), key.get())) {
    error = keyPath + " is not the key of the certificate in " + certPath;
    return false;
  }
  // identity is filled only after every check has passed.
  out.certificate = certificates.front();
  out.chain.assign(certificates.begin() + 1, certificates.end());
  out.key = std::move(key);
  out.fingerprint = Fingerprint(out.certificate.get());
  out.certificatePath = certPath;
  return true;
}

// Whether the certificate names the host by its host name.
bool NamesHost(X509* cert, const std::string& host) {
  // With wildcards off, a certificate for "*.domain" does not name the host.
  return X509_check_host(cert, host.data(), host.size(), X509_CHECK_FLAG_NO_WILDCARDS, nullptr) == 1;
}

bool MakeOwn(const std::string& folder, const std::string& host, std::string& error) {
  // The key is 2048-bit RSA and the certificate is valid for 3650 days. The certificate names the
  // host, plus "localhost" unless the host is localhost, and every address the host reports.
  crypto::KeyPtr key = crypto::GenerateRsaKey(kOwnKeyBits);
  if (!key) {
    error = "no key could be made: " + crypto::LastError();
    return false;
  }
  crypto::CertificateRequest request;
  request.commonName = host;
  request.organization = "CORVELOPC";
  request.applicationUri = "urn:" + host + ":CORVELOPC:console";
  request.dnsNames = {host};
  if (host != "localhost") request.dnsNames.push_back("localhost");
  request.ipAddresses = platform::HostAddresses();
  request.validDays = kOwnValidDays;
  const std::string der = crypto::MakeSelfSignedDer(key, request);
  if (der.empty()) {
    error = "no certificate could be made: " + crypto::LastError();
    return false;
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  // The DER result is parsed back and written to a memory BIO to get the PEM text.
  auto cert = OwnX509(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!cert || !bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1) {
    error = "the certificate could not be written as PEM";
    return false;
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // The PEM bytes belong to the BIO, so they are copied before the BIO is freed.
  const std::string certPem(data, static_cast<size_t>(size));
  std::string keyPem = crypto::PrivateKeyToPem(key);
  crypto::CleanseOnExit wipe(keyPem);
  const std::string privateFolder = opcua::JoinPath(folder, "private");
  // The private folder is 0700, the key is 0600 and the certificate is 0644.
  if (!opcua::MakeFolder(privateFolder, 0700)) {
    error = "cannot create " + privateFolder;
    return false;
  }
  // The key first: a certificate never stands without its key.
  if (!opcua::WriteFileAtomic(opcua::JoinPath(privateFolder, "key.pem"), keyPem, 0600) ||
      !opcua::WriteFileAtomic(opcua::JoinPath(folder, "cert.pem"), certPem, 0644)) {
    error = "cannot write the certificate and key into " + folder;
    return false;
  }
  return true;
}

}  // namespace

std::string OwnCertificateFolder(const std::string& pkiFolder) { return opcua::JoinPath(pkiFolder, "console"); }

bool LoadTlsIdentity(const ConsoleSettings& settings, const std::string& pkiFolder, TlsIdentity& identity,
                     std::vector<std::string>& lines, std::string& error) {
  identity = TlsIdentity{};
  // Setting either file name selects the configured pair, and then both are required.
  if (!settings.certificateFile.empty() || !settings.keyFile.empty()) {
    if (settings.certificateFile.empty() || settings.keyFile.empty()) {
      error = std::string(kConsoleCertificateFile) + " and " + kConsoleKeyFile + " go together: set both or neither";
      return false;
    }
    std::string why;
    if (!ReadPair(settings.certificateFile, settings.keyFile, identity, why)) {
      // ReadPair's reasons begin with the path they are about. A reason starting with the key path
      // is reported under the key setting, and any other reason under the certificate setting.
      const bool aboutKey = why.rfind(settings.keyFile, 0) == 0;
      error = std::string(aboutKey ? kConsoleKeyFile : kConsoleCertificateFile) + " " + why;
      return false;
    }
    return true;
  }

  const std::string folder = OwnCertificateFolder(pkiFolder);
  const std::string certPath = opcua::JoinPath(folder, "cert.pem");
  const std::string keyPath = opcua::JoinPath(opcua::JoinPath(folder, "private"), "key.pem");
  const std::string host = platform::HostName();
  std::string why;
  if (ReadPair(certPath, keyPath, identity, why)) {
    if (NamesHost(identity.certificate.get(), host)) {
      identity.own = true;
      return true;
    }
    // A readable pair that does not name the current host name is replaced, and this is given as
    // the reason.
    why = "it does not name the host " + host;
  } else if (!platform::FileExists(certPath) && !platform::FileExists(keyPath)) {
    // When neither file exists, the log line carries no note about an earlier certificate. If a
    // file exists but could not be used, ReadPair's reason is kept for that note.
    why.clear();  // the first start
  }
  if (!opcua::MakeFolder(folder, 0700)) {
    error = "cannot create " + folder;
    return false;
  }
  if (!MakeOwn(folder, host, error)) return false;
  // Reading the new pair back fills identity, fingerprint and chain included, the same way as a
  // pair that was already there.
  if (!ReadPair(certPath, keyPath, identity, error)) return false;
  identity.own = true;
  lines.push_back("Web console: made its own certificate " + certPath + " for " + host +
                  (why.empty() ? std::string() : " (the one before could not be used: " + why + ")"));
  return true;
}

bool TlsIdentity::ApplyTo(SSL_CTX* context, std::string& error) const {
  // The context requires TLS 1.2 or newer, turns off compression and renegotiation, and picks the
  // cipher by the server's order.
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // TLS 1.2: forward secrecy and authenticated encryption only (TLS 1.3's
  // suites are all such).
  SSL_CTX_set_cipher_list(context,
                          "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                          "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305");
  // The steps stop at the first failure, so an empty identity is refused. SSL_CTX_add1_chain_cert
  // takes its own reference, so the identity keeps its chain certificates.
  bool ok = certificate && key && SSL_CTX_use_certificate(context, certificate.get()) == 1 &&
            SSL_CTX_use_PrivateKey(context, key.get()) == 1 && SSL_CTX_check_private_key(context) == 1;
  for (const auto& extra : chain) ok = ok && SSL_CTX_add1_chain_cert(context, extra.get()) == 1;
  if (!ok) {
    error = "the certificate cannot be used for TLS: " + crypto::LastError();
    return false;
  }
  return true;
}

}  // namespace console
