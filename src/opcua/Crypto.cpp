/*
 * Implements the certificate parsing and the cryptographic helpers declared in Crypto.h on top of
 * OpenSSL 3. OpenSSL objects are held by smart pointers with matching deleters, so every early
 * return frees them. After a failed or finished OpenSSL call, most paths clear the OpenSSL error
 * queue so that stale errors do not reach a later LastError. Certificate::FromBytes fills in the
 * re-encoded DER, the RSA public key and the SHA-1 thumbprint, which the accessors then read. The
 * free functions cover hashing, P_SHA256 derivation, unpadded AES-CBC, block-wise RSA, signatures,
 * key and self-signed certificate creation, PBKDF2, hex and secret-buffer wiping.
 */
#include "opcua/Crypto.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>

namespace opcua::crypto {

void PkeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
void X509Free::operator()(X509* cert) const { X509_free(cert); }

namespace {

// One deleter type overloaded per OpenSSL type, so Owned<T> picks the matching free function by
// overload resolution.
struct CtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  void operator()(BIO* bio) const { BIO_free(bio); }
  void operator()(X509_NAME* name) const { X509_NAME_free(name); }
  void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};
template <typename T>
using Owned = std::unique_ptr<T, CtxFree>;

// A null key yields an empty KeyPtr, not a shared_ptr owning null, so callers can test the result
// directly.
KeyPtr Wrap(EVP_PKEY* key) { return key ? KeyPtr(key, PkeyFree{}) : KeyPtr(); }

// OpenSSL takes unsigned bytes; the writable overload points into the string's own buffer, which
// must already be sized to what OpenSSL will write.
const uint8_t* U8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }
uint8_t* U8(std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); }

// OAEP sets both the label digest and the MGF1 digest to the same hash; an enum value outside the
// three cases falls through to false.
bool SetPadding(EVP_PKEY_CTX* ctx, RsaPadding padding) {
  switch (padding) {
    case RsaPadding::Pkcs1:
      return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0;
    case RsaPadding::OaepSha1:
      return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
             EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1()) > 0 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha1()) > 0;
    case RsaPadding::OaepSha256:
      return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
             EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) > 0 &&
             EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) > 0;
  }
  return false;
}

// Anything other than Pkcs1Sha256 is PSS with a salt as long as the digest (32 bytes for SHA-256)
// and MGF1 over SHA-256.
bool SetSignature(EVP_PKEY_CTX* ctx, RsaSignature kind) {
  if (kind == RsaSignature::Pkcs1Sha256) return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0;
  return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, RSA_PSS_SALTLEN_DIGEST) > 0 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) > 0;
}

// Takes null and returns false, so the raw result of a failed parse can be passed straight in.
bool IsRsa(EVP_PKEY* key) { return key && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA; }

// Returns "?" when the time is missing or cannot be converted; the formatted text is 19
// characters, well inside the 32-byte buffer.
std::string Asn1TimeText(const ASN1_TIME* t) {
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return "?";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// Issuer and subject context are both the certificate itself, which only fits the self-signed
// certificates built in MakeSelfSignedDer.
bool AddExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

Certificate Certificate::FromBytes(std::string_view bytes) {
  Certificate c;
  X509* raw = nullptr;
  // PEM is recognised by its 11-character "-----BEGIN " prefix; substr on shorter input gives a
  // shorter view, so it simply does not match. Anything else is tried as DER.
  if (bytes.substr(0, 11) == "-----BEGIN ") {
    Owned<BIO> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (bio) raw = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  } else {
    const uint8_t* p = U8(bytes);
    raw = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()));
    // A certificate followed by other bytes (a chain) counts by its first.
  }
  // Cleared on success too, since a PEM read may leave errors queued even when it finds a
  // certificate.
  ERR_clear_error();
  if (!raw) return c;
  c.m_cert.reset(raw, X509Free{});
  // X509_get_pubkey hands out its own reference: it is freed here when it is not RSA, and
  // otherwise owned by m_key.
  EVP_PKEY* key = X509_get_pubkey(raw);
  if (!IsRsa(key)) {
    EVP_PKEY_free(key);
    ERR_clear_error();
    // Returns a fresh object rather than c, so the parsed certificate is dropped and Valid() is
    // false.
    return Certificate();
  }
  c.m_key = Wrap(key);
  // The certificate is re-encoded even when it came as DER, so Der() and the thumbprint are the
  // same for PEM and DER input; the first call with null only measures.
  int len = i2d_X509(raw, nullptr);
  if (len <= 0) return Certificate();
  c.m_der.resize(static_cast<size_t>(len));
  uint8_t* out = U8(c.m_der);
  i2d_X509(raw, &out);
  c.m_thumbprint = Sha1(c.m_der);
  return c;
}

Certificate Certificate::FromFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Certificate();
  std::string bytes;
  char buffer[4096];
  // Reads in 4096-byte chunks; the last short read sets the fail bit but still has gcount() > 0,
  // so it is appended before the loop ends.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    bytes.append(buffer, static_cast<size_t>(in.gcount()));
    if (bytes.size() > 1024 * 1024) return Certificate();  // not a certificate
  }
  return FromBytes(bytes);
}

std::string Certificate::ThumbprintHex() const { return ToHex(m_thumbprint); }

int Certificate::KeyBits() const { return m_key ? EVP_PKEY_get_bits(m_key.get()) : 0; }

namespace {

// The subject alternative names of one kind (GEN_URI, GEN_DNS, GEN_IPADD),
// in order; addresses as text.
std::vector<std::string> AlternativeNames(X509* cert, int type) {
  std::vector<std::string> out;
  if (!cert) return out;
  Owned<GENERAL_NAMES> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  ERR_clear_error();
  if (!names) return out;
  // Only entries of the requested type are kept, in certificate order.
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type != type) continue;
    // GEN_URI and GEN_DNS hold an IA5String, GEN_IPADD the address's bytes.
    const ASN1_STRING* value = type == GEN_URI   ? name->d.uniformResourceIdentifier
                               : type == GEN_DNS ? name->d.dNSName
                                                 : name->d.iPAddress;
    const auto* bytes = reinterpret_cast<const char*>(ASN1_STRING_get0_data(value));
    const auto length = static_cast<size_t>(ASN1_STRING_length(value));
    if (type != GEN_IPADD) {
      out.emplace_back(bytes, length);
      continue;
    }
    // Address entries whose length is neither 4 nor 16 bytes are skipped, not reported.
    char text[INET6_ADDRSTRLEN] = {};
    int family = length == 4 ? AF_INET : length == 16 ? AF_INET6 : AF_UNSPEC;
    if (family != AF_UNSPEC && ::inet_ntop(family, bytes, text, sizeof text)) out.emplace_back(text);
  }
  return out;
}

}  // namespace

// Only the first URI entry counts; any later ones are ignored.
std::string Certificate::ApplicationUri() const {
  std::vector<std::string> uris = AlternativeNames(m_cert.get(), GEN_URI);
  return uris.empty() ? std::string() : uris.front();
}
std::vector<std::string> Certificate::DnsNames() const { return AlternativeNames(m_cert.get(), GEN_DNS); }

std::vector<std::string> Certificate::IpAddresses() const { return AlternativeNames(m_cert.get(), GEN_IPADD); }

std::string Certificate::SubjectEntry(const char* field) const {
  if (!m_cert) return {};
  X509_NAME* subject = X509_get_subject_name(m_cert.get());
  // A field absent from the subject gives a negative index and an empty result.
  int at = X509_NAME_get_index_by_NID(subject, OBJ_txt2nid(field), -1);
  const ASN1_STRING* value = at < 0 ? nullptr : X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
  ERR_clear_error();
  unsigned char* text = nullptr;
  // ASN1_STRING_to_UTF8 allocates the converted text, which is released with OPENSSL_free after
  // copying.
  int length = value ? ASN1_STRING_to_UTF8(&text, value) : -1;
  if (length < 0) {
    ERR_clear_error();
    return {};
  }
  constexpr size_t kMaxEntry = 255;  // what a log line or a file name needs
  std::string out(reinterpret_cast<const char*>(text), std::min(static_cast<size_t>(length), kMaxEntry));
  OPENSSL_free(text);
  return out;
}

bool Certificate::SelfSigned() const {
  if (!Valid()) return false;
  // Not X509_check_issued: it also asks for the right to sign certificates,
  // which a self-signed application certificate does not have.
  bool self = X509_NAME_cmp(X509_get_issuer_name(m_cert.get()), X509_get_subject_name(m_cert.get())) == 0 &&
              X509_verify(m_cert.get(), m_key.get()) == 1;
  ERR_clear_error();
  return self;
}

// Returns 0 when there is no certificate or the time cannot be read; timegm reads the broken-down
// time as UTC.
std::time_t Certificate::NotBefore() const {
  struct tm tm {};
  if (!m_cert || ASN1_TIME_to_tm(X509_get0_notBefore(m_cert.get()), &tm) != 1) return 0;
  return ::timegm(&tm);
}

std::string Certificate::ValidityText() const {
  if (!m_cert) return {};
  return Asn1TimeText(X509_get0_notBefore(m_cert.get())) + " to " + Asn1TimeText(X509_get0_notAfter(m_cert.get()));
}

// A missing certificate counts as expired (1). X509_cmp_current_time is positive when the time
// lies after now, so a notBefore in the future gives -1.
int Certificate::CheckTime() const {
  if (!m_cert) return 1;
  if (X509_cmp_current_time(X509_get0_notBefore(m_cert.get())) > 0) return -1;
  if (X509_cmp_current_time(X509_get0_notAfter(m_cert.get())) < 0) return 1;
  return 0;
}

std::string RandomBytes(size_t count) {
  std::string out(count, '\0');
  // A count of 0 returns "" without asking the generator, so an empty result means failure only
  // for a nonzero count.
  if (count && RAND_bytes(U8(out), static_cast<int>(count)) != 1) return {};
  return out;
}

std::string Sha1(std::string_view data) {
  // The output is fixed at 20 bytes, the SHA-1 digest size.
  std::string out(20, '\0');
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), U8(out), &len, EVP_sha1(), nullptr);
  return out;
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  std::string out(32, '\0');
  unsigned int len = 32;
  // HMAC returns null on failure, which becomes "".
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), U8(data), data.size(), U8(out), &len)) return {};
  return out;
}

std::string PSha256(std::string_view secret, std::string_view seed, size_t length) {
  // A(0) = seed, A(i) = HMAC(secret, A(i-1)); output HMAC(secret, A(i) + seed).
  std::string out;
  // Each round adds 32 bytes: for length 80, three rounds give 96 bytes, trimmed to 80. Reserving
  // length + 32 covers that overshoot. The first value computed is already A(1).
  out.reserve(length + 32);
  std::string a = HmacSha256(secret, seed);
  while (out.size() < length) {
    std::string input = a;
    input.append(seed);
    out += HmacSha256(secret, input);
    a = HmacSha256(secret, a);
  }
  out.resize(length);
  return out;
}

void Cleanse(std::string& bytes) {
  // The whole buffer as the string's own bytes (no new buffer: it is as
  // large as its capacity), so that none of it is left out.
  bytes.resize(bytes.capacity());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  // clear() keeps the now zeroed allocation as the string's capacity.
  bytes.clear();
}

// Example: size 10, capacity 15, appending 8 gives 18 > 15. A new buffer reserving max(18, 30) =
// 30 takes the bytes, and the old one is wiped before the swap frees it. Doubling keeps such moves
// rare. When the bytes fit, append writes in place and never reallocates.
void AppendCleansing(std::string& to, std::string_view more) {
  if (to.size() + more.size() > to.capacity()) {
    std::string grown;
    grown.reserve(std::max(to.size() + more.size(), 2 * to.capacity()));
    grown.append(to);
    Cleanse(to);
    to.swap(grown);
  }
  to.append(more);
}

Secret::Secret(std::string_view text) {
  // Reserving the exact size first makes append write into one allocation, so no intermediate
  // buffer is left holding the text.
  m_text.reserve(text.size());
  m_text.append(text);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Only the byte comparison takes constant time; differing lengths return at once.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool AesCbc(std::string_view key, std::string_view iv, char* data, size_t size, bool encrypt) {
  // The cipher follows the key length: 32 bytes gives AES-256, 16 bytes AES-128, and any other
  // length fails.
  const EVP_CIPHER* cipher = key.size() == 32 ? EVP_aes_256_cbc() : key.size() == 16 ? EVP_aes_128_cbc() : nullptr;
  if (!cipher || iv.size() != 16 || size % 16 != 0) return false;
  if (size == 0) return true;
  Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, U8(key), U8(iv), encrypt ? 1 : 0) != 1) return false;
  // Padding is off, so the output is exactly as long as the input and the data is transformed in
  // place.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  auto* p = reinterpret_cast<uint8_t*>(data);
  int len = 0;
  if (EVP_CipherUpdate(ctx.get(), p, &len, p, static_cast<int>(size)) != 1) return false;
  int tail = 0;
  // With padding off, the final step should add no bytes; the length check confirms that every
  // byte was processed.
  if (EVP_CipherFinal_ex(ctx.get(), p + len, &tail) != 1) return false;
  return static_cast<size_t>(len + tail) == size;
}

bool AesCbcEncrypt(std::string_view key, std::string_view iv, std::string& data) {
  return AesCbc(key, iv, data.data(), data.size(), true);
}
bool AesCbcDecrypt(std::string_view key, std::string_view iv, std::string& data) {
  return AesCbc(key, iv, data.data(), data.size(), false);
}

// For RSA this is the modulus size in bytes, e.g. 256 for a 2048-bit key; 0 when there is no key.
int KeyBytes(const KeyPtr& key) { return key ? EVP_PKEY_get_size(key.get()) : 0; }

// The padding overhead is 2 × hash size + 2 for OAEP (42 bytes for SHA-1, 66 for SHA-256) and 11
// for PKCS#1 v1.5. A 2048-bit key with OaepSha1 carries 214 bytes per block.
int RsaPlainBlock(const KeyPtr& key, RsaPadding padding) {
  int size = KeyBytes(key);
  switch (padding) {
    case RsaPadding::OaepSha1:
      return size - 42;
    case RsaPadding::OaepSha256:
      return size - 66;
    case RsaPadding::Pkcs1:
      return size - 11;
  }
  return 0;
}

bool RsaEncrypt(const KeyPtr& publicKey, RsaPadding padding, std::string_view plain, std::string& out) {
  int block = RsaPlainBlock(publicKey, padding);
  int size = KeyBytes(publicKey);
  if (block <= 0) return false;
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(publicKey.get(), nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 || !SetPadding(ctx.get(), padding)) {
    ERR_clear_error();
    return false;
  }
  out.clear();
  out.reserve((plain.size() / static_cast<size_t>(block) + 1) * static_cast<size_t>(size));
  // Example: 300 bytes with a 2048-bit key and OaepSha1 go as 214 + 86 bytes, giving 512 bytes
  // out. Empty input runs no block and succeeds with an empty out.
  for (size_t pos = 0; pos < plain.size(); pos += static_cast<size_t>(block)) {
    size_t n = std::min(static_cast<size_t>(block), plain.size() - pos);
    size_t outLen = static_cast<size_t>(size);
    size_t at = out.size();
    out.resize(at + outLen);
    if (EVP_PKEY_encrypt(ctx.get(), U8(out) + at, &outLen, U8(plain) + pos, n) != 1) {
      ERR_clear_error();
      return false;
    }
    out.resize(at + outLen);
  }
  return true;
}

bool RsaDecrypt(const KeyPtr& privateKey, RsaPadding padding, std::string_view cipher, std::string& out) {
  size_t size = static_cast<size_t>(KeyBytes(privateKey));
  if (size == 0 || cipher.empty() || cipher.size() % size != 0) return false;
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(privateKey.get(), nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 || !SetPadding(ctx.get(), padding)) {
    ERR_clear_error();
    return false;
  }
  out.clear();
  out.reserve(cipher.size());
  // Each block is exactly the key size; the plain text it yields is shorter by the padding, so out
  // is trimmed after each block. On any failure out is emptied.
  for (size_t pos = 0; pos < cipher.size(); pos += size) {
    size_t outLen = size;
    size_t at = out.size();
    out.resize(at + size);
    if (EVP_PKEY_decrypt(ctx.get(), U8(out) + at, &outLen, U8(cipher) + pos, size) != 1) {
      ERR_clear_error();
      out.clear();
      return false;
    }
    out.resize(at + outLen);
  }
  return true;
}

bool RsaSign(const KeyPtr& privateKey, RsaSignature kind, std::string_view data, std::string& signature) {
  Owned<EVP_MD_CTX> md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!md || EVP_DigestSignInit(md.get(), &pctx, EVP_sha256(), nullptr, privateKey.get()) != 1 ||
      !SetSignature(pctx, kind)) {
    ERR_clear_error();
    return false;
  }
  // The buffer starts at the key size; EVP_DigestSign stores the real signature length, which the
  // resize then applies. pctx belongs to md and is not freed separately.
  size_t len = static_cast<size_t>(KeyBytes(privateKey));
  signature.assign(len, '\0');
  if (EVP_DigestSign(md.get(), U8(signature), &len, U8(data), data.size()) != 1) {
    ERR_clear_error();
    return false;
  }
  signature.resize(len);
  return true;
}

bool RsaVerify(const KeyPtr& publicKey, RsaSignature kind, std::string_view data, std::string_view signature) {
  Owned<EVP_MD_CTX> md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!md || EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha256(), nullptr, publicKey.get()) != 1 ||
      !SetSignature(pctx, kind)) {
    ERR_clear_error();
    return false;
  }
  // The error queue is cleared either way, so a bad signature is simply false.
  bool ok = EVP_DigestVerify(md.get(), U8(signature), signature.size(), U8(data), data.size()) == 1;
  ERR_clear_error();
  return ok;
}

KeyPtr PrivateKeyFromPem(std::string_view pem) {
  Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return {};
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  ERR_clear_error();
  // Keys that are not RSA are rejected; EVP_PKEY_free takes the null left by a failed read.
  if (!IsRsa(key)) {
    EVP_PKEY_free(key);
    return {};
  }
  return Wrap(key);
}

std::string PrivateKeyToPem(const KeyPtr& key) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  // No cipher is given, so the key is written unencrypted; "" on failure.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

KeyPtr GenerateRsaKey(int bits) {
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned int>(bits));
  ERR_clear_error();
  return Wrap(key);
}

std::string MakeSelfSignedDer(const KeyPtr& key, const CertificateRequest& request) {
  std::unique_ptr<X509, X509Free> cert(X509_new());
  if (!cert) return {};
  // The version field is zero-based, so 2 means an X.509 v3 certificate, which extensions require.
  X509_set_version(cert.get(), 2);
  std::string serial = RandomBytes(16);
  // The top bit is cleared so the 16-byte serial encodes as a positive ASN.1 integer.
  serial[0] = static_cast<char>(serial[0] & 0x7F);
  BIGNUM* bn = BN_bin2bn(U8(serial), static_cast<int>(serial.size()), nullptr);
  ASN1_INTEGER* sn = BN_to_ASN1_INTEGER(bn, nullptr);
  X509_set_serialNumber(cert.get(), sn);
  ASN1_INTEGER_free(sn);
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 3600);  // clocks of peers differ
  // validDays is cast to long before multiplying by the seconds in a day; the default 3650 gives
  // 315,360,000 seconds.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(request.validDays) * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  // Empty values add no entry; DC takes only the first DNS name.
  auto add = [&](const char* field, const std::string& value) {
    if (!value.empty())
      X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, U8(value), static_cast<int>(value.size()), -1, 0);
  };
  add("CN", request.commonName);
  add("O", request.organization);
  if (!request.dnsNames.empty()) add("DC", request.dnsNames.front());
  // Issuer equals subject, since the certificate is signed with its own key.
  X509_set_issuer_name(cert.get(), name);

  // Built in OpenSSL's configuration syntax, e.g. "URI:u,DNS:h,IP:a"; the URI entry is present
  // even when applicationUri is empty.
  std::string san = "URI:" + request.applicationUri;
  for (const std::string& dns : request.dnsNames) san += ",DNS:" + dns;
  for (const std::string& ip : request.ipAddresses) san += ",IP:" + ip;
  // The && chain stops at the first extension that fails. The subject key identifier is added
  // before the authority key identifier, whose keyid is taken from the issuer, here this same
  // certificate.
  bool ok = AddExtension(cert.get(), NID_subject_alt_name, san) &&
            AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") &&
            AddExtension(cert.get(), NID_key_usage,
                         "critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment") &&
            AddExtension(cert.get(), NID_ext_key_usage, request.client ? "clientAuth" : "serverAuth,clientAuth") &&
            AddExtension(cert.get(), NID_subject_key_identifier, "hash") &&
            AddExtension(cert.get(), NID_authority_key_identifier, "keyid:always");
  if (!ok || X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    ERR_clear_error();
    return {};
  }
  int len = i2d_X509(cert.get(), nullptr);
  if (len <= 0) return {};
  std::string der(static_cast<size_t>(len), '\0');
  uint8_t* out = U8(der);
  i2d_X509(cert.get(), &out);
  return der;
}

// Password, salt, iteration and length are all passed as int; "" when derivation fails.
std::string Pbkdf2Sha256(std::string_view password, std::string_view salt, uint32_t iterations, size_t length) {
  std::string out(length, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), U8(salt), static_cast<int>(salt.size()),
                        static_cast<int>(iterations), EVP_sha256(), static_cast<int>(length), U8(out)) != 1) {
    return {};
  }
  return out;
}

std::string ToHex(std::string_view bytes) {
  // Lower-case digits, two per byte, high nibble first.
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Accepts either case. Odd lengths fail at once; on a bad digit it returns false with bytes
// holding the pairs decoded so far.
bool FromHex(std::string_view hex, std::string& bytes) {
  if (hex.size() % 2) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  bytes.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes.push_back(static_cast<char>(hi << 4 | lo));
  }
  return true;
}

std::string LastError() {
  // ERR_get_error takes the earliest queued error; the rest of the queue is discarded unread.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (!code) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace opcua::crypto
