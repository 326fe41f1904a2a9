#pragma once

// The certificate store in the home folder:
//   pki/own/cert.der, pki/own/private/key.pem  the server's own certificate
//                                              and key (made at first start,
//                                              or put there by an
//                                              administrator)
//   pki/own/made-by-this-server.txt            thumbprints of the certificates
//                                              the server made for itself
//   pki/trusted/, pki/trusted/certs/           certificates of trusted clients
//                                              (or of the authorities that
//                                              issued them)
//   pki/trusted/crl/                           revocation lists of trusted
//                                              authorities
//   pki/issuers/certs/, pki/issuers/crl/       authorities that complete a
//                                              chain without being trusted
//                                              themselves, and their lists
//   pki/rejected/                              certificates of refused
//                                              clients, for an administrator
//                                              to move to trusted
// The folders are read afresh at every check, so a certificate trusted by
// the administration, or a list put in place, is honoured without a
// restart. TrustList.h says how a client's certificate is judged.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "opcua/Crypto.h"
#include "opcua/TrustList.h"
#include "opcua/Types.h"

namespace opcua {

// The host's full domain names, looked up at most once and on a thread of
// its own, as a name server that does not answer holds the look-up for
// seconds: only what waits for the names waits for it. The thread shares
// nothing but this object's state and may outlive the object; once the
// object is gone (or Abandon returned), the answer finds no one to tell.
class DomainNameLookup {
 public:
  using Names = std::vector<std::string>;
  explicit DomainNameLookup(std::function<Names()> lookup);
  ~DomainNameLookup();  // Abandon()
  DomainNameLookup(const DomainNameLookup&) = delete;
  DomainNameLookup& operator=(const DomainNameLookup&) = delete;

  // Whether the look-up was asked for.
  bool Started() const;
  // Starts the look-up unless it ran already; done runs with the names on
  // the look-up's thread once they are known (here and now when they are
  // known already), unless Abandon comes first.
  void Then(std::function<void(const Names&)> done);
  // Starts the look-up unless it ran already, and waits for the names and
  // for what Then asked to run with them.
  Names Wait();
  // What Then asked never runs once this returns (one running is waited
  // for); the look-up itself is not waited for.
  void Abandon();

 private:
  struct State;
  static void Run(const std::shared_ptr<State>& state);
  void StartLocked(std::unique_lock<std::mutex>& lock);

  std::shared_ptr<State> m_state;
};

struct OwnCertificateRequest {
  std::string applicationUri;
  std::string applicationName;
  std::string hostName;
  std::vector<std::string> ipAddresses;
  // The host's full domain names; asked only when a certificate does not
  // name the host by its host name or an address (none when null).
  std::shared_ptr<DomainNameLookup> domainNames = nullptr;
};

class CertificateStore {
 public:
  // pkiFolder: the folder that holds own/, trusted/ and rejected/.
  explicit CertificateStore(std::string pkiFolder);

  // The certificate store of a home folder.
  static std::string PkiFolder(const std::string& homeFolder);

  // Creates the folders (owner-only) and the own certificate and key where
  // they are missing or unusable. Whatever stands in their place and cannot
  // be used (a certificate without its key, a key not its own or without
  // its certificate, a file that cannot be read) is moved aside as below
  // before a new pair takes its place (false when it cannot be); when the
  // certificate cannot be read, the time (UTC) names the pair kept instead
  // of the thumbprint.
  //
  // A certificate this server made that no longer names the request's
  // application URI or host name (the host was renamed) is replaced. This
  // server knows the certificates it made by their thumbprints, which it
  // keeps in own/made-by-this-server.txt; one the record does not name is
  // taken for its own only in the whole form earlier versions gave theirs
  // (self-signed, the organization the request's application name <name>,
  // the common name "<name>@<host>" beside the domain component <host>, the
  // application URI "urn:<host>:<name>"). The previous pair stays in
  // own/ and own/private/ as cert.previous-<thumbprint>.der and
  // key.previous-<thumbprint>.pem. Before a new pair is made, the kept pair
  // that fits the request, is inside its validity and is the newest (by the
  // start of its validity) is taken back instead, so a host renamed and
  // named back serves its certificate of before.
  //
  // A pair, made or taken back, is put in place only where nothing stands,
  // the key first: when a file appeared at either name since the start
  // looked (a key takes seconds to make, and the host's names may be waited
  // for), nothing is written over it, none of the pair stays, and the start
  // judges again what stands there, by the same rules. After kMaxPlacings
  // such tries it serves its pair without writing it.
  //
  // Any other certificate (an administrator's) stays in use: what does not
  // fit is logged. It names the host by its host name, one of the host's
  // full domain names or one of its addresses (loopback ones aside). When it
  // names another application URI, that URI is the one the endpoints must
  // use (ApplicationUri()). Only that log line needs the full domain names
  // of a certificate in place: it comes when their look-up ends, and Open
  // does not wait for it. Open waits for them only when a kept pair that
  // this server did not make would be taken back but for the host's names.
  // False with a reason when the store cannot be used at all.
  bool Open(const OwnCertificateRequest& request, std::string& error);
  // The application URI of the own certificate; the request's when the
  // certificate names none.
  const std::string& ApplicationUri() const { return m_applicationUri; }
  const crypto::Certificate& Own() const { return m_own; }
  const crypto::KeyPtr& OwnKey() const { return m_ownKey; }

  // Judges a client's certificate as TrustList::Check says, with what the
  // client sent (its certificate and the rest of its chain; "" for none).
  // A certificate refused as BadCertificateUntrusted is kept in rejected/
  // (a revoked one is not). why says what failed, for the log.
  StatusCode Validate(const crypto::Certificate& certificate, std::string& why) {
    return Validate(certificate, {}, why);
  }
  StatusCode Validate(const crypto::Certificate& certificate, std::string_view sent, std::string& why);
  // A client whose chain holds an authority without a revocation list is
  // refused ("Reject Unknown Revocation"); by default it is let in.
  void SetRejectUnknownRevocation(bool reject) { m_rejectUnknownRevocation = reject; }

  // For judging the certificates of open channels again at once: the
  // trust folders as they stand now, a stamp that changes with their files
  // (TrustList::Stamp), and whether a list of trust revokes a certificate
  // or an authority of its chain (BadCertificateRevoked,
  // BadCertificateIssuerRevoked; Good for anything else).
  std::unique_ptr<TrustList> ReadTrust();
  std::string TrustStamp() const { return TrustList::Stamp(m_folder); }
  StatusCode Revoked(const TrustList& trust, const crypto::Certificate& certificate, std::string_view sent,
                     std::string& why);
  // Whether a certificate that is not revoked would now be refused for want
  // of a revocation list of an authority of its chain ("Reject Unknown
  // Revocation" 1; always false with 0); why says so, for the log.
  bool RefusedForWantOfList(const TrustList& trust, const crypto::Certificate& certificate, std::string_view sent,
                            std::string& why);

  // Administration. Trusted: trusted/; TrustedCerts: trusted/certs/;
  // Issuers: issuers/certs/ (read only here: Remove and TrustRejected are
  // for trusted/ and rejected/).
  enum class List { Trusted, Rejected, TrustedCerts, Issuers };
  struct Entry {
    std::string file;  // name inside the folder
    std::string commonName;
    std::string applicationUri;
    std::string thumbprint;  // hex
    std::string validity;
  };
  std::vector<Entry> Entries(List which) const;
  // The revocation lists of trusted/crl and issuers/crl.
  std::vector<RevocationListEntry> RevocationLists() const;
  // Copies a certificate file (DER or PEM) into trusted/ (and removes it
  // from rejected/). False with a reason when it is not a certificate.
  bool TrustFile(const std::string& path, std::string& error);
  // Moves a certificate of rejected/ to trusted/.
  bool TrustRejected(const std::string& file, std::string& error);
  bool Remove(List which, const std::string& file);
  std::string Folder(List which) const;
  // Puts a revocation list (DER or PEM bytes) into the crl folder of the
  // folder its authority is in (trusted/crl or issuers/crl), as DER under
  // the name <the authority's thumbprint>.crl, so that a newer list of the
  // same authority takes the older one's place. It must parse, and an
  // authority of the store that may sign lists must have signed it. file:
  // where it went, as RevocationLists names it; false with a reason.
  bool PutRevocationList(const std::string& bytes, std::string& file, std::string& error);
  // Removes a list RevocationLists names (trusted/crl/<name> or
  // issuers/crl/<name>); false when there is none such.
  bool RemoveRevocationList(const std::string& file);

  // Most certificates kept in rejected/; further ones are refused without
  // being stored.
  static constexpr size_t kMaxRejected = 100;
  // Largest certificate file read from the store.
  static constexpr size_t kMaxCertificateBytes = 32768;
  // Most tries to put a pair in place while files keep appearing there.
  static constexpr int kMaxPlacings = 5;

 private:
  // Why a certificate does not name the request's application URI or the
  // host ("" when it does); the host's full domain names count when given.
  static std::string UriMisfit(const crypto::Certificate& cert, const OwnCertificateRequest& request);
  static std::string HostMisfit(const crypto::Certificate& cert, const OwnCertificateRequest& request, bool madeHere,
                                const std::vector<std::string>* domainNames);
  // Made by this server (see Open).
  bool MadeHere(const crypto::Certificate& cert, const std::string& applicationName) const;
  // Reads the thumbprints of the record (see Open); a record that cannot be
  // read, or a line of it that is no thumbprint, is logged.
  void LoadMadeRecord();
  // Adds a certificate made here to the record; false (logged) when it
  // cannot be written.
  bool RecordMade(const crypto::Certificate& cert);
  std::string MadeRecordPath() const;
  // Logs what does not fit in a certificate this server did not make.
  static void WarnForeign(const std::string& certPath, const crypto::Certificate& cert,
                          const OwnCertificateRequest& request);
  // Moves a stale or unusable own pair aside: own/cert.der when it is there
  // and, with withKey, own/private/key.pem, under names of their own (see
  // Open); why says what is wrong with it, for the log. False (logged) when
  // it cannot be moved; then nothing moved.
  bool KeepAside(const std::string& thumbprintHex, bool withKey, const std::string& why);
  struct OwnPair;
  // What stands in the place of the own pair: served (a usable pair that
  // stays), free (nothing, or moved aside), or failed (it cannot be moved
  // aside; error says so).
  enum class InPlace { Served, Free, Failed };
  InPlace JudgeInPlace(const OwnCertificateRequest& request, std::string& error);
  // The newest kept pair that fits (see Open); false when none does.
  bool FindKept(const OwnCertificateRequest& request, OwnPair& pair);
  // A new self-signed pair in the server's form (see Open).
  static bool MakePair(const OwnCertificateRequest& request, OwnPair& pair, std::string& error);
  // Puts a pair at own/cert.der and own/private/key.pem where nothing
  // stands there: placed, or taken when a file stands at either (taken
  // names it), or failed; when not placed, none of the pair stays there.
  enum class Placing { Placed, Taken, Failed };
  Placing Place(const OwnPair& pair, std::string& taken);
  void Use(crypto::Certificate cert, crypto::KeyPtr key, const OwnCertificateRequest& request);
  bool StoreRejected(const crypto::Certificate& certificate);
  static std::string FileNameFor(const crypto::Certificate& certificate);

  std::string m_folder;
  crypto::Certificate m_own;
  crypto::KeyPtr m_ownKey;
  std::string m_applicationUri;
  std::set<std::string> m_made;  // thumbprints (hex) of the record
  std::mutex m_rejectedMutex;
  std::atomic<bool> m_rejectUnknownRevocation{false};
  TrustLog m_trustLog;  // what the checks of this store logged
};

}  // namespace opcua
