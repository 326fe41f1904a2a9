#pragma once

// Certificates as a plant's administrator makes them: an authority of the
// plant and the certificates it issues, with the subject alternative names
// the test chooses (unlike the ones the server makes for itself).

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "opcua/Crypto.h"

namespace opcua::test {

struct IssuedCertificate {
  std::string der;
  std::string keyPem;
  crypto::KeyPtr key;
};

struct CertificateSubject {
  std::string commonName;
  std::string applicationUri;  // none when empty
  std::vector<std::string> dnsNames;
  std::vector<std::string> ipAddresses;
  int notBeforeDaysAgo = 1;  // valid for a year from then
  std::string organization = "Plant";
  std::string domainComponent = {};  // none when empty
  crypto::KeyPtr key = nullptr;      // a new key when null
  long serial = 0;                   // one of the common name when 0
  // The key usage an authority states: keyCertSign and cRLSign when empty,
  // none at all when "none".
  std::string authorityKeyUsage = {};
};

// Keys of 2048 bits made once per test program, for certificates that need
// keys apart from each other's but not new ones (which take a while): the
// same index, the same key.
inline crypto::KeyPtr TestKey(size_t index) {
  static std::mutex mutex;
  static std::vector<crypto::KeyPtr> keys;
  std::lock_guard<std::mutex> lock(mutex);
  while (keys.size() <= index) keys.push_back(crypto::GenerateRsaKey(2048));
  return keys[index];
}

// Signs a certificate for a new key with the issuer's key (self-signed when
// the issuer is null); "" in der on failure.
inline IssuedCertificate IssueCertificate(const CertificateSubject& subject, const IssuedCertificate* issuer,
                                          bool authority = false) {
  IssuedCertificate out;
  out.key = subject.key ? subject.key : crypto::GenerateRsaKey(2048);
  std::unique_ptr<X509, crypto::X509Free> cert(X509_new());
  if (!out.key || !cert) return out;
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()),
                   subject.serial != 0 ? subject.serial
                                       : static_cast<long>(std::hash<std::string>{}(subject.commonName) & 0x7fffffff));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600 * subject.notBeforeDaysAgo);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24L * 3600 * (365 - subject.notBeforeDaysAgo));
  X509_set_pubkey(cert.get(), out.key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(subject.organization.c_str()), -1, -1, 0);
  if (!subject.domainComponent.empty()) {
    X509_NAME_add_entry_by_txt(name, "DC", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(subject.domainComponent.c_str()), -1, -1, 0);
  }
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(subject.commonName.c_str()), -1, -1, 0);
  crypto::Certificate issuerCert = issuer ? crypto::Certificate::FromBytes(issuer->der) : crypto::Certificate();
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuerCert.Get()) : name);
  std::string san;
  if (!subject.applicationUri.empty()) san = "URI:" + subject.applicationUri;
  for (const std::string& dns : subject.dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + dns;
  for (const std::string& ip : subject.ipAddresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuerCert.Get() : cert.get(), cert.get(), nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext) X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (!san.empty()) add(NID_subject_alt_name, san);
  // The key identifiers an authority's tools write, which chains and lists
  // are matched by.
  add(NID_subject_key_identifier, "hash");
  if (issuer) add(NID_authority_key_identifier, "keyid:always");
  add(NID_basic_constraints, authority ? "critical,CA:TRUE" : "critical,CA:FALSE");
  if (!authority) {
    add(NID_key_usage, "critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment");
  } else if (subject.authorityKeyUsage != "none") {
    add(NID_key_usage,
        subject.authorityKeyUsage.empty() ? "critical,keyCertSign,cRLSign" : "critical," + subject.authorityKeyUsage);
  }
  crypto::KeyPtr signer = issuer ? issuer->key : out.key;
  if (X509_sign(cert.get(), signer.get(), EVP_sha256()) <= 0) return out;
  int length = i2d_X509(cert.get(), nullptr);
  out.der.resize(static_cast<size_t>(length));
  auto* p = reinterpret_cast<unsigned char*>(out.der.data());
  i2d_X509(cert.get(), &p);
  out.keyPem = crypto::PrivateKeyToPem(out.key);
  return out;
}

// A revocation list of the authority that revokes the certificates given,
// its next update that many days from now (in the past when negative),
// signed with the authority's key or with signer where it is given; DER, or
// PEM with pem. "" on failure.
inline std::string MakeRevocationList(const IssuedCertificate& authority,
                                      const std::vector<const IssuedCertificate*>& revoked, int nextUpdateDays = 30,
                                      crypto::KeyPtr signer = nullptr, bool pem = false) {
  crypto::Certificate authorityCert = crypto::Certificate::FromBytes(authority.der);
  std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)> crl(X509_CRL_new(), &X509_CRL_free);
  if (!authorityCert.Valid() || !crl) return {};
  X509_CRL_set_version(crl.get(), 1);
  X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(authorityCert.Get()));
  const std::time_t now = std::time(nullptr);
  const long day = 24L * 3600;
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> last(
      ASN1_TIME_adj(nullptr, now, std::min(-1, nextUpdateDays - 1), 0), &ASN1_TIME_free);
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> next(ASN1_TIME_adj(nullptr, now, nextUpdateDays, 0),
                                                             &ASN1_TIME_free);
  X509_CRL_set1_lastUpdate(crl.get(), last.get());
  X509_CRL_set1_nextUpdate(crl.get(), next.get());
  for (const IssuedCertificate* certificate : revoked) {
    crypto::Certificate parsed = crypto::Certificate::FromBytes(certificate->der);
    X509_REVOKED* entry = X509_REVOKED_new();
    std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> when(ASN1_TIME_set(nullptr, now - day), &ASN1_TIME_free);
    X509_REVOKED_set_serialNumber(entry, X509_get_serialNumber(parsed.Get()));
    X509_REVOKED_set_revocationDate(entry, when.get());
    X509_CRL_add0_revoked(crl.get(), entry);
  }
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, authorityCert.Get(), nullptr, nullptr, crl.get(), 0);
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_authority_key_identifier, "keyid:always")) {
    X509_CRL_add_ext(crl.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_CRL_sort(crl.get());
  if (X509_CRL_sign(crl.get(), (signer ? signer : authority.key).get(), EVP_sha256()) <= 0) return {};
  std::string out;
  if (pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_X509_CRL(bio.get(), crl.get());
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    out.assign(data, static_cast<size_t>(length));
  } else {
    int length = i2d_X509_CRL(crl.get(), nullptr);
    out.resize(static_cast<size_t>(length));
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    i2d_X509_CRL(crl.get(), &p);
  }
  return out;
}

// A certificate in PEM form.
inline std::string CertificatePem(const std::string& der) {
  crypto::Certificate cert = crypto::Certificate::FromBytes(der);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!cert.Valid() || !bio || PEM_write_bio_X509(bio.get(), cert.Get()) != 1) return {};
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

// A self-signed certificate of the form the server gives its own (CN
// "<organization>@<host>", O <organization>, DC <host>, the host its DNS
// name): what an earlier version made, or an administrator's look-alike.
inline IssuedCertificate IssueInServerForm(const std::string& organization, const std::string& host,
                                           const std::string& applicationUri) {
  IssuedCertificate out;
  out.key = crypto::GenerateRsaKey(2048);
  crypto::CertificateRequest request;
  request.commonName = organization + "@" + host;
  request.organization = organization;
  request.applicationUri = applicationUri;
  request.dnsNames = {host};
  if (out.key) out.der = crypto::MakeSelfSignedDer(out.key, request);
  if (!out.der.empty()) out.keyPem = crypto::PrivateKeyToPem(out.key);
  return out;
}

}  // namespace opcua::test
