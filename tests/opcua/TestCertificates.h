#pragma once

// Certificates as a plant's administrator makes them: an authority of the
// plant and the certificates it issues, with the subject alternative names
// the test chooses (unlike the ones the server makes for itself).

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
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
};

// Signs a certificate for a new key with the issuer's key (self-signed when
// the issuer is null); "" in der on failure.
inline IssuedCertificate IssueCertificate(const CertificateSubject& subject, const IssuedCertificate* issuer,
                                          bool authority = false) {
  IssuedCertificate out;
  out.key = crypto::GenerateRsaKey(2048);
  std::unique_ptr<X509, crypto::X509Free> cert(X509_new());
  if (!out.key || !cert) return out;
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()),
                   static_cast<long>(std::hash<std::string>{}(subject.commonName) & 0x7fffffff));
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
  add(NID_basic_constraints, authority ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add(NID_key_usage, authority ? "critical,keyCertSign,cRLSign"
                               : "critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment");
  crypto::KeyPtr signer = issuer ? issuer->key : out.key;
  if (X509_sign(cert.get(), signer.get(), EVP_sha256()) <= 0) return out;
  int length = i2d_X509(cert.get(), nullptr);
  out.der.resize(static_cast<size_t>(length));
  auto* p = reinterpret_cast<unsigned char*>(out.der.data());
  i2d_X509(cert.get(), &p);
  out.keyPem = crypto::PrivateKeyToPem(out.key);
  return out;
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
