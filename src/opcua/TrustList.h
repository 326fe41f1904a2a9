#pragma once

// May a peer's certificate come in: the trust folders of the certificate
// store, read at one moment, and the checks of a certificate against them.
//   trusted/, trusted/certs/  trusted certificates: a client's own, or an
//                             authority whose chains are trusted
//   trusted/crl/              revocation lists of the trusted authorities
//   issuers/certs/            authorities that complete a chain without
//                             being trusted themselves
//   issuers/crl/              their revocation lists
// Files in DER or PEM (a PEM file may hold several certificates), any name.
//
// The chain of a certificate runs from it, through the certificates the
// peer sent after its own and the authorities of issuers/ and trusted/, up
// to a certificate of trusted/. Each certificate of it that an authority
// issued is looked up in the authority's list (found by the authority's
// name, its signature checked with the authority's key): a list that
// cannot be read, or whose signature does not check, counts as no list; a
// list past its next update is still used.

#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "opcua/Crypto.h"
#include "opcua/Types.h"

typedef struct X509_crl_st X509_CRL;

namespace opcua {

// What the checks of one start have logged, so that a line comes once: once
// a start, or once a day. Any thread.
class TrustLog {
 public:
  // True the first time key is asked for.
  bool Once(const std::string& key);
  // True when key was not asked for in the day before now.
  bool Daily(const std::string& key, std::time_t now);

 private:
  std::mutex m_mutex;
  std::set<std::string> m_once;
  std::map<std::string, std::time_t> m_daily;
};

// How the log names a peer's certificate: certificate "<common name>"
// [<thumbprint>].
std::string CertificateText(const crypto::Certificate& certificate);

// A revocation list of the store, for the administration.
struct RevocationListEntry {
  std::string file;        // under the pki folder: trusted/crl/<name> or issuers/crl/<name>
  std::string authority;   // the common name of the authority that issued it (its whole name without one)
  std::string nextUpdate;  // UTC; "" when it names none or cannot be read
  size_t entries = 0;      // certificates it revokes
  std::string state;       // "in use", "out of date (still used)", or why it is ignored
};

class TrustList {
 public:
  // The folders under the pki folder, as the pki folder names them.
  static const std::vector<std::string>& Folders();

  // Reads the folders of pkiFolder now. A list that cannot be read, or whose
  // signature does not check with the key of an authority of that name in
  // the folders, is left out and logged (SecurityLog), once a start for the
  // file as it stands; a list past its next update is logged once a day.
  // Nothing is logged without a log (the administration's listing).
  TrustList(const std::string& pkiFolder, TrustLog* log);
  ~TrustList();
  TrustList(const TrustList&) = delete;
  TrustList& operator=(const TrustList&) = delete;

  struct Options {
    // Refuse a certificate whose chain holds an authority without a list
    // ("Reject Unknown Revocation"); else such an authority is logged once
    // (when logUnknown) and its certificates are let in.
    bool rejectUnknownRevocation = false;
    bool logUnknown = true;
  };
  // Judges a peer's certificate; sent holds what the peer sent: its own
  // certificate (DER) followed by the rest of its chain, or "" (none sent
  // beside it). One of:
  //   Good
  //   BadCertificateInvalid         what follows the certificate is no chain
  //   BadCertificateUntrusted       the chain reaches no trusted certificate,
  //                                 or an authority of it may not issue
  //                                 certificates
  //   BadCertificateRevoked         a list revokes the certificate (trusted
  //                                 itself or not)
  //   BadCertificateIssuerRevoked   a list revokes an authority of the chain
  //   BadCertificateRevocationUnknown        (rejectUnknownRevocation) the
  //   BadCertificateIssuerRevocationUnknown  certificate's issuer, or an
  //                                 authority above it, has no list
  //   BadCertificateIssuerTimeInvalid  an authority is outside its validity
  //   BadCertificateTimeInvalid     the certificate is outside its validity
  // A certificate that is itself in trusted/ needs nothing but its validity,
  // unless a list revokes it; so does a self-signed authority of trusted/.
  // why names the certificate (common name and thumbprint), the authority
  // and the reason, for the log.
  StatusCode Check(const crypto::Certificate& certificate, std::string_view sent, const Options& options,
                   std::string& why) const;

  // Every list file of the folders, read or not.
  std::vector<RevocationListEntry> Lists() const;

  // A revocation list to be put into the folders: it must parse (DER or
  // PEM), and an authority of the folders that may sign lists must have
  // signed it. On success, list holds it as DER, folder the folder of its
  // authority ("trusted" or "issuers") and authority the authority's
  // thumbprint (hex); else error says why, in words for the administration.
  bool JudgeNewList(const std::string& bytes, std::string& list, std::string& folder, std::string& authority,
                    std::string& error) const;

  // Changes whenever a file of the folders is put in place, replaced or
  // removed (names, sizes, times of change).
  static std::string Stamp(const std::string& pkiFolder);

  // Largest list file read.
  static constexpr size_t kMaxListBytes = 4 * 1024 * 1024;
  // Most certificates a peer may send after its own.
  static constexpr size_t kMaxSentCertificates = 8;

  struct List;
  struct Verification;

 private:
  void Load();
  void LoadList(const std::string& relative, const std::string& path);

  std::string m_folder;
  TrustLog* m_log;
  std::vector<std::shared_ptr<X509>> m_trusted;
  std::vector<std::shared_ptr<X509>> m_issuers;
  std::vector<std::shared_ptr<List>> m_lists;
};

}  // namespace opcua
