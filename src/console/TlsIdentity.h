#pragma once

// The certificate and key the console serves HTTPS with. Either the files of
// "Web Console Certificate File" and "Web Console Key File" (PEM; the
// certificate file may hold the rest of its chain after it; the key is
// refused when any user but its owner may read it, as the MQTT key is), or,
// without them, the console's own: a self-signed certificate made at the
// first start in <pki>/console (cert.pem, private/key.pem, RSA 2048, the
// machine's host name, "localhost" and its addresses as subject alternative
// names), kept across starts and made anew only when it cannot be used or no
// longer names the host. Its SHA-256 fingerprint is what an operator checks
// against what the browser shows.

#include <memory>
#include <string>
#include <vector>

#include "console/ConsoleSettings.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;
typedef struct ssl_ctx_st SSL_CTX;

namespace console {

struct TlsIdentity {
  std::shared_ptr<X509> certificate;
  std::vector<std::shared_ptr<X509>> chain;  // after the certificate
  std::shared_ptr<EVP_PKEY> key;
  // SHA-256 of the certificate (DER), "3F:A2:...".
  std::string fingerprint;
  // Where it came from: the settings' files, or the console's own folder.
  std::string certificatePath;
  bool own = false;

  // Sets up a server context: TLS 1.2 or later, this certificate, chain and
  // key. False with the reason.
  bool ApplyTo(SSL_CTX* context, std::string& error) const;
};

// The identity the settings name, or the console's own in pkiFolder (made
// when needed; lines say what was made and why). False with the reason
// when there is none to serve with.
bool LoadTlsIdentity(const ConsoleSettings& settings, const std::string& pkiFolder, TlsIdentity& identity,
                     std::vector<std::string>& lines, std::string& error);

// The folder of the console's own certificate in a pki folder.
std::string OwnCertificateFolder(const std::string& pkiFolder);

}  // namespace console
