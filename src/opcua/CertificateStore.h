#pragma once

// The certificate store in the home folder:
//   pki/own/cert.der, pki/own/private/key.pem  the server's own certificate
//                                              and key (made at first start,
//                                              and again when the host name
//                                              changed)
//   pki/trusted/                               certificates of trusted clients
//                                              (or of the authorities that
//                                              issued them)
//   pki/rejected/                              certificates of refused
//                                              clients, for an administrator
//                                              to move to trusted
// The folders are read afresh at every check, so a certificate trusted by
// the administration is honoured without a restart.

#include <mutex>
#include <string>
#include <vector>

#include "opcua/Crypto.h"
#include "opcua/Types.h"

namespace opcua {

struct OwnCertificateRequest {
  std::string applicationUri;
  std::string applicationName;
  std::string hostName;
  std::vector<std::string> ipAddresses;
};

class CertificateStore {
 public:
  // pkiFolder: the folder that holds own/, trusted/ and rejected/.
  explicit CertificateStore(std::string pkiFolder);

  // The certificate store of a home folder.
  static std::string PkiFolder(const std::string& homeFolder);

  // Creates the folders (owner-only) and the own certificate and key where
  // they are missing or unusable. A stored certificate that no longer names
  // the request's application URI or host name (the host was renamed) is
  // replaced by a new one; the previous pair stays in own/ and own/private/
  // as cert.previous-<thumbprint>.der and key.previous-<thumbprint>.pem.
  // False with a reason otherwise.
  bool Open(const OwnCertificateRequest& request, std::string& error);
  const crypto::Certificate& Own() const { return m_own; }
  const crypto::KeyPtr& OwnKey() const { return m_ownKey; }

  // Judges a client's certificate: Good, BadCertificateUntrusted (the
  // certificate is then kept in rejected/), BadCertificateTimeInvalid or
  // BadCertificateInvalid. why says what failed, for the log.
  StatusCode Validate(const crypto::Certificate& certificate, std::string& why);

  // Administration.
  enum class List { Trusted, Rejected };
  struct Entry {
    std::string file;  // name inside the folder
    std::string commonName;
    std::string applicationUri;
    std::string thumbprint;  // hex
    std::string validity;
  };
  std::vector<Entry> Entries(List which) const;
  // Copies a certificate file (DER or PEM) into trusted/ (and removes it
  // from rejected/). False with a reason when it is not a certificate.
  bool TrustFile(const std::string& path, std::string& error);
  // Moves a certificate of rejected/ to trusted/.
  bool TrustRejected(const std::string& file, std::string& error);
  bool Remove(List which, const std::string& file);
  std::string Folder(List which) const;

  // Most certificates kept in rejected/; further ones are refused without
  // being stored.
  static constexpr size_t kMaxRejected = 100;
  // Largest certificate file read from the store.
  static constexpr size_t kMaxCertificateBytes = 32768;

 private:
  // Why the own certificate does not fit the request ("" when it does).
  static std::string StaleFor(const crypto::Certificate& cert, const OwnCertificateRequest& request);
  // Keeps a stale own pair under names of its own; false (logged) when it
  // cannot be written, and the pair then stays in use.
  bool KeepPrevious(const crypto::Certificate& cert, const std::string& certBytes, const std::string& keyBytes,
                    const std::string& stale);
  bool StoreRejected(const crypto::Certificate& certificate);
  std::vector<crypto::Certificate> LoadFolder(const std::string& folder) const;
  static std::string FileNameFor(const crypto::Certificate& certificate);

  std::string m_folder;
  crypto::Certificate m_own;
  crypto::KeyPtr m_ownKey;
  std::mutex m_rejectedMutex;
};

}  // namespace opcua
