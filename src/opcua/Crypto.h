#pragma once

// The cryptography the secure channels, the session signatures, the
// certificate store and the users file need, over OpenSSL 3. Byte strings
// are std::string; every call that can fail says so in its result and
// never throws.

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace opcua::crypto {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const;
};
struct X509Free {
  void operator()(X509* cert) const;
};
using KeyPtr = std::shared_ptr<EVP_PKEY>;

// An X.509 certificate: its DER bytes, the parsed form and its public key.
class Certificate {
 public:
  // Parses DER bytes (or PEM text); an empty object when they are not a
  // certificate with an RSA key.
  static Certificate FromBytes(std::string_view bytes);
  static Certificate FromFile(const std::string& path);

  bool Valid() const { return m_cert != nullptr && m_key != nullptr; }
  const std::string& Der() const { return m_der; }
  // SHA-1 of the DER bytes, as the channel header names a certificate.
  const std::string& Thumbprint() const { return m_thumbprint; }
  std::string ThumbprintHex() const;
  const KeyPtr& PublicKey() const { return m_key; }
  int KeyBits() const;
  X509* Get() const { return m_cert.get(); }
  // The first URI of the subject alternative name ("" when none).
  std::string ApplicationUri() const;
  // The DNS names of the subject alternative name.
  std::vector<std::string> DnsNames() const;
  // The IP addresses of the subject alternative name, as text (inet_ntop).
  std::vector<std::string> IpAddresses() const;
  // The subject's common name ("" when none).
  std::string CommonName() const { return SubjectEntry("CN"); }
  // The first subject entry of a field given by its short name ("CN", "O",
  // "DC"); "" when none.
  std::string SubjectEntry(const char* field) const;
  // Issued by itself: its issuer is its subject and its own key signed it.
  bool SelfSigned() const;
  // The start of its validity.
  std::time_t NotBefore() const;
  // Not before / not after as text, for the administration.
  std::string ValidityText() const;
  // 0 inside its validity, <0 not yet valid, >0 expired.
  int CheckTime() const;

 private:
  std::shared_ptr<X509> m_cert;
  KeyPtr m_key;
  std::string m_der;
  std::string m_thumbprint;
};

// Wipes the whole buffer of bytes, its spare capacity and the short-string
// buffer included, with OPENSSL_cleanse (a plain fill before the free may
// be optimised away), and leaves it empty. For a password and for decrypted
// bytes that may hold one, before they are freed or given back.
void Cleanse(std::string& bytes);

// Cleanses a string when it goes out of scope, on every way out.
class CleanseOnExit {
 public:
  explicit CleanseOnExit(std::string& bytes) : m_bytes(bytes) {}
  ~CleanseOnExit() { Cleanse(m_bytes); }
  CleanseOnExit(const CleanseOnExit&) = delete;
  CleanseOnExit& operator=(const CleanseOnExit&) = delete;

 private:
  std::string& m_bytes;
};

// Appends to a string that holds secret bytes: where its buffer must grow,
// the bytes move to a new one and the old one is cleansed before it goes.
void AppendCleansing(std::string& to, std::string_view more);

// A password kept beyond the request it came in: cleansed when it goes, and
// so is each copy and the holder a move leaves (a short password stays in
// the holder itself).
class Secret {
 public:
  explicit Secret(std::string_view text);
  ~Secret() { Cleanse(m_text); }
  Secret(Secret&& other) noexcept = default;
  Secret(const Secret& other) : Secret(other.View()) {}
  Secret& operator=(const Secret&) = delete;

  std::string_view View() const { return m_text; }

 private:
  std::string m_text;
};

// Random bytes from the operating system's generator; "" on failure.
std::string RandomBytes(size_t count);

std::string Sha1(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);
// The pseudo-random function P_SHA256(secret, seed), length bytes of it.
std::string PSha256(std::string_view secret, std::string_view seed, size_t length);
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// AES-CBC without padding (the data is a multiple of 16 bytes); key of 16
// or 32 bytes. False on a wrong length.
bool AesCbcEncrypt(std::string_view key, std::string_view iv, std::string& data);
bool AesCbcDecrypt(std::string_view key, std::string_view iv, std::string& data);
bool AesCbc(std::string_view key, std::string_view iv, char* data, size_t size, bool encrypt);

enum class RsaPadding { OaepSha1, OaepSha256, Pkcs1 };
enum class RsaSignature { Pkcs1Sha256, PssSha256 };

int KeyBytes(const KeyPtr& key);
// Plain text bytes one RSA block carries with the padding.
int RsaPlainBlock(const KeyPtr& key, RsaPadding padding);
// Encrypts block by block (the output is a whole number of key-sized blocks).
bool RsaEncrypt(const KeyPtr& publicKey, RsaPadding padding, std::string_view plain, std::string& out);
// Decrypts key-sized blocks; false when the input is not a whole number of
// blocks or a block does not decrypt.
bool RsaDecrypt(const KeyPtr& privateKey, RsaPadding padding, std::string_view cipher, std::string& out);
bool RsaSign(const KeyPtr& privateKey, RsaSignature kind, std::string_view data, std::string& signature);
bool RsaVerify(const KeyPtr& publicKey, RsaSignature kind, std::string_view data, std::string_view signature);

// A private key in PEM (PKCS#8) form and back.
KeyPtr PrivateKeyFromPem(std::string_view pem);
std::string PrivateKeyToPem(const KeyPtr& key);
KeyPtr GenerateRsaKey(int bits);

struct CertificateRequest {
  std::string commonName;
  std::string organization;
  std::string applicationUri;
  std::vector<std::string> dnsNames;
  std::vector<std::string> ipAddresses;
  int validDays = 3650;
  bool client = false;  // extended key usage clientAuth instead of serverAuth
};
// A self-signed certificate (SHA-256) for the key; "" on failure.
std::string MakeSelfSignedDer(const KeyPtr& key, const CertificateRequest& request);

// PBKDF2-HMAC-SHA256 of a password.
std::string Pbkdf2Sha256(std::string_view password, std::string_view salt, uint32_t iterations, size_t length);

std::string ToHex(std::string_view bytes);
bool FromHex(std::string_view hex, std::string& bytes);

// The last OpenSSL error as text (and the queue cleared).
std::string LastError();

}  // namespace opcua::crypto
