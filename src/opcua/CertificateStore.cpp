/*
 * Keeps a server's PKI folder: its own certificate and key, the trusted, issuer and rejected
 * certificates, and the revocation lists. Open creates the folders and reads the record of
 * certificates made here. It then loops: JudgeInPlace either serves a usable pair already in place
 * or moves aside what stands there, FindKept looks for a kept-aside pair to take back, MakePair
 * makes a new one, and Place writes key then certificate without replacing anything.
 * DomainNameLookup runs a look-up at most once, on a detached thread that shares a State with it
 * through a shared_ptr, and hands the names to Then callbacks or to Wait. Validation and
 * revocation checks read a fresh TrustList each time, and certificates judged untrusted are copied
 * into the rejected folder.
 */
#include "opcua/CertificateStore.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <system_error>
#include <thread>

#include "opcua/SecureFile.h"
#include "opcua/StatusCodes.h"

namespace opcua {

namespace {

// Read limit for key files, used both when judging the key in place and when TakeOut compares what
// it withdrew.
constexpr size_t kMaxKeyFileBytes = 65536;
// FindKept and Entries stop listing a folder after this many entries, whatever kind they are.
constexpr size_t kMaxFilesPerFolder = 1000;
// The record of the certificates made here: 41 bytes a certificate.
constexpr size_t kMaxMadeRecordBytes = 65536;
// Written first when the record does not exist yet; lines starting with '#' are skipped on load
// and never trimmed away by RecordMade.
constexpr std::string_view kMadeRecordHeader =
    "# SHA-1 thumbprints of the certificates this server made for itself, one a line\n";

// Rejects any name that could reach outside the folder it is joined to: empty, "." or "..", over
// 255 bytes, or holding '/' or NUL.
bool SafeFileName(const std::string& name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// What stands at the place of the own certificate or key: nothing, a file
// read whole, or something that cannot be read (why says what).
struct Found {
  // Set when anything stands at the path, including a symlink whose target is missing.
  bool there = false;
  // Set only when ReadSmallFile returned the whole file within the limit.
  bool read = false;
  std::string bytes;
  // Filled only when there is set and read is not.
  std::string why;
};

// lstat keeps a dangling symlink from counting as absent, and only ENOENT counts as nothing there;
// any other lstat error still marks it as there. When the read fails, the checks run in order to
// name the first cause: a 70000-byte key with a 65536-byte limit gives "larger than 65536 bytes".
Found Look(const std::string& path, size_t maxBytes) {
  Found found;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return found;
  found.there = true;
  found.read = ReadSmallFile(path, maxBytes, found.bytes);
  if (found.read) return found;
  if (::stat(path.c_str(), &st) != 0) {
    found.why = std::strerror(errno);
  } else if (S_ISDIR(st.st_mode)) {
    found.why = "a folder";
  } else if (!S_ISREG(st.st_mode)) {
    found.why = "not a file";
  } else if (static_cast<size_t>(st.st_size) > maxBytes) {
    found.why = "larger than " + std::to_string(maxBytes) + " bytes";
  } else {
    // Every other check passed, so opening again gives the errno of the open (such as a denied
    // permission), or "a read error" when the open itself works.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    found.why = fd < 0 ? std::strerror(errno) : "a read error";
    if (fd >= 0) ::close(fd);
  }
  return found;
}

// lstat, so a symlink counts as existing even when its target does not.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

CertificateStore::CertificateStore(std::string pkiFolder) : m_folder(std::move(pkiFolder)) {}

std::string CertificateStore::PkiFolder(const std::string& homeFolder) { return JoinPath(homeFolder, "pki"); }

// Rejected, and any value the switch does not name, map to the rejected folder.
std::string CertificateStore::Folder(List which) const {
  switch (which) {
    case List::Trusted:
      return JoinPath(m_folder, "trusted");
    case List::TrustedCerts:
      return JoinPath(m_folder, "trusted/certs");
    case List::Issuers:
      return JoinPath(m_folder, "issuers/certs");
    case List::Rejected:
      break;
  }
  return JoinPath(m_folder, "rejected");
}

// Shared by the lookup object and its thread through a shared_ptr, so the thread can finish after
// the DomainNameLookup is gone.
struct DomainNameLookup::State {
  std::function<Names()> lookup;
  std::mutex mutex;
  std::condition_variable wake;
  // Set once the look-up has begun on a thread or inline; it keeps the look-up to a single run.
  bool started = false;
  bool finished = false;  // the names are known and what Then asked has run
  // Once set, queued callbacks are not run when the names arrive.
  bool abandoned = false;
  Names names;
  // Callbacks from Then that came before the names were known.
  std::vector<std::function<void(const Names&)>> waiting;
};

DomainNameLookup::DomainNameLookup(std::function<Names()> lookup) : m_state(std::make_shared<State>()) {
  m_state->lookup = std::move(lookup);
}

// Dropping the object drops the queued callbacks; a running look-up still finishes on its own copy
// of the State.
DomainNameLookup::~DomainNameLookup() { Abandon(); }

bool DomainNameLookup::Started() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->started;
}

// The look-up runs without the lock, so a slow one does not block Started, Then or Abandon; no
// look-up function yields no names.
void DomainNameLookup::Run(const std::shared_ptr<State>& state) {
  Names names = state->lookup ? state->lookup() : Names();
  std::lock_guard<std::mutex> lock(state->mutex);
  state->names = std::move(names);
  // Under the lock, so that Abandon waits for a line on its way.
  if (!state->abandoned)
    for (const auto& done : state->waiting) done(state->names);
  // Cleared even when abandoned, so callbacks are released by the thread once the names are in.
  state->waiting.clear();
  state->finished = true;
  state->wake.notify_all();
}

// Caller holds the lock. started is set before the thread is made, so a second call does nothing
// even if the first runs inline.
void DomainNameLookup::StartLocked(std::unique_lock<std::mutex>& lock) {
  if (m_state->started) return;
  m_state->started = true;
  try {
    std::thread(Run, m_state).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the look-up runs here.
    lock.unlock();
    Run(m_state);
    lock.lock();
  }
}

// Once finished, the callback runs at once on the caller's thread with a copy of the names and
// with the lock released, so it may call back into this object. Otherwise it is queued and runs on
// the look-up thread, or inline when no thread could be made.
void DomainNameLookup::Then(std::function<void(const Names&)> done) {
  std::unique_lock<std::mutex> lock(m_state->mutex);
  if (m_state->finished) {
    Names names = m_state->names;
    lock.unlock();
    done(names);
    return;
  }
  m_state->waiting.push_back(std::move(done));
  StartLocked(lock);
}

// Starts the look-up if no one has, then blocks until it finished; the predicate guards against
// spurious wake-ups. Returns a copy of the names.
DomainNameLookup::Names DomainNameLookup::Wait() {
  std::unique_lock<std::mutex> lock(m_state->mutex);
  StartLocked(lock);
  m_state->wake.wait(lock, [this] { return m_state->finished; });
  return m_state->names;
}

// Callbacks are swapped out under the lock and destroyed when dropped leaves scope, after the lock
// is released. Since Run calls them under the same mutex, a callback that is already running
// finishes before Abandon can take the lock, and none runs after.
void DomainNameLookup::Abandon() {
  std::vector<std::function<void(const Names&)>> dropped;
  {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->abandoned = true;
    dropped.swap(m_state->waiting);
  }
}

namespace {

// Case-insensitive and of equal length: "PLC1.Local" names the same host as "plc1.local".
bool SameHostName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && ::strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// A loopback address names every host, so it names none.
bool IsLoopback(const std::string& address) {
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return ::inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// The same address, however it is written.
bool SameAddress(const std::string& a, const std::string& b) {
  for (int family : {AF_INET, AF_INET6}) {
    unsigned char x[sizeof(in6_addr)] = {}, y[sizeof(in6_addr)] = {};
    if (::inet_pton(family, a.c_str(), x) == 1) {
      return ::inet_pton(family, b.c_str(), y) == 1 && std::memcmp(x, y, sizeof x) == 0;
    }
  }
  return false;
}

// True when some element of a and some element of b are the same by same; false when either is
// empty.
template <typename Same>
bool AnyCommon(const std::vector<std::string>& a, const std::vector<std::string>& b, Same same) {
  return std::any_of(a.begin(), a.end(), [&](const std::string& x) {
    return std::any_of(b.begin(), b.end(), [&](const std::string& y) { return same(x, y); });
  });
}

// A certificate and its key that belong together, with a key long enough
// for every policy; false when the bytes are not such a pair.
bool UsablePair(const std::string& certBytes, const std::string& keyBytes, crypto::Certificate& cert,
                crypto::KeyPtr& key) {
  // cert and key are filled even when the result is false, so callers use them only on true.
  cert = crypto::Certificate::FromBytes(certBytes);
  key = crypto::PrivateKeyFromPem(keyBytes);
  std::string signature;
  // Signing a fixed text with the key and verifying it with the certificate's public key proves
  // the two belong together; the bit range bounds the key size.
  return cert.Valid() && key && cert.KeyBits() >= 2048 && cert.KeyBits() <= 4096 &&
         crypto::RsaSign(key, crypto::RsaSignature::Pkcs1Sha256, "probe", signature) &&
         crypto::RsaVerify(cert.PublicKey(), crypto::RsaSignature::Pkcs1Sha256, "probe", signature);
}

std::string JoinList(const std::vector<std::string>& items, const std::string& separator) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : separator) + item;
  return out;
}

// The start of a kept certificate's file name as KeepAside writes it ("cert" then ".previous-"),
// which FindKept looks for.
constexpr std::string_view kPreviousCert = "cert.previous-";

}  // namespace

// A pair to put in place as the own one, with the bytes of its files; a
// kept pair taken back says where it was kept.
struct CertificateStore::OwnPair {
  crypto::Certificate cert;
  crypto::KeyPtr key;
  // The exact bytes Place writes to cert.der and key.pem.
  std::string certBytes, keyPem;
  std::string keptCert, keptKey;  // "" for a pair made now
};

// Returns true with a pair in use, or false with error set. Every round judges afresh what stands
// in place, because a Taken placing means some other writer put a file there meanwhile.
bool CertificateStore::Open(const OwnCertificateRequest& request, std::string& error) {
  std::string own = JoinPath(m_folder, "own");
  std::string privateFolder = JoinPath(own, "private");
  // The private folder and all list folders are created owner-only.
  std::vector<std::string> folders{m_folder, own, privateFolder, Folder(List::Trusted), Folder(List::Rejected)};
  for (const std::string& relative : TrustList::Folders()) folders.push_back(JoinPath(m_folder, relative));
  for (const std::string& folder : folders) {
    if (!MakeFolder(folder, 0700)) {
      error = "cannot create " + folder;
      return false;
    }
  }
  ::chmod(privateFolder.c_str(), 0700);
  // Must come before JudgeInPlace, since MadeHere reads the record loaded here.
  LoadMadeRecord();
  const std::string certPath = JoinPath(own, "cert.der");
  // Made at most once (a key takes seconds), on the first round that needs it.
  OwnPair made;
  for (int round = 1;; ++round) {
    switch (JudgeInPlace(request, error)) {
      case InPlace::Served:
        return true;
      case InPlace::Failed:
        return false;
      case InPlace::Free:
        break;
    }
    OwnPair kept;
    // A kept pair that fits is preferred to making a new key; if it cannot be written back, the
    // round makes one instead.
    const bool fits = FindKept(request, kept);
    std::string taken;
    Placing placing = fits ? Place(kept, taken) : Placing::Failed;
    if (fits && placing == Placing::Failed) {
      SecurityLog("own certificate " + kept.keptCert + " fits, but it cannot be put back as " + certPath);
    }
    // Both Placed and Taken count as taking the kept pair back; only Failed falls through to a
    // made pair.
    const bool takenBack = fits && placing != Placing::Failed;
    if (!takenBack) {
      // made survives across rounds, so the key is generated at most once even when placing is
      // retried.
      if (!made.cert.Valid() && !MakePair(request, made, error)) return false;
      placing = Place(made, taken);
      if (placing == Placing::Failed) {
        error = "cannot write the own certificate into " + own;
        return false;
      }
    }
    OwnPair& pair = takenBack ? kept : made;
    if (placing == Placing::Placed) {
      if (takenBack) {
        // Back in place: the kept copies would only repeat it.
        ::unlink(kept.keptCert.c_str());
        ::unlink(kept.keptKey.c_str());
        SecurityLog("own certificate " + kept.keptCert + " (" + kept.cert.ApplicationUri() + ", made " +
                    kept.cert.ValidityText().substr(0, 19) + ") taken back as " + certPath + " with its key");
      } else {
        // Only a pair made now is added to the record; a kept pair taken back was recorded when it
        // was made.
        RecordMade(made.cert);
        SecurityLog("own certificate made: " + certPath + " (" + made.cert.ApplicationUri() + ")");
      }
      Use(std::move(pair.cert), std::move(pair.key), request);
      return true;
    }
    // Something appeared where the pair was to go: it stays as it is.
    const std::string what = takenBack ? "the kept pair " + kept.keptCert : "the certificate it made";
    // After kMaxPlacings rounds in which something else keeps appearing, the pair is used from
    // memory so the start does not loop forever.
    if (round == kMaxPlacings) {
      SecurityLog("own certificate: " + taken + " appeared again while the start put " + what + " in place (" +
                  std::to_string(round) + " tries); it serves that pair without writing it into " + own +
                  ", and the next start looks again");
      Use(std::move(pair.cert), std::move(pair.key), request);
      return true;
    }
    SecurityLog("own certificate: " + taken + " appeared while the start put " + what +
                " in place; nothing is written over it, and the start looks again at what stands there");
  }
}

// Served means a pair in place is now in use; Failed means what stands there can be neither used
// nor moved; Free means the certificate and key places are empty, possibly after moving aside what
// was there.
CertificateStore::InPlace CertificateStore::JudgeInPlace(const OwnCertificateRequest& request, std::string& error) {
  const std::string own = JoinPath(m_folder, "own");
  const std::string certPath = JoinPath(own, "cert.der");
  const std::string keyPath = JoinPath(JoinPath(own, "private"), "key.pem");
  const Found certFound = Look(certPath, kMaxCertificateBytes);
  const Found keyFound = Look(keyPath, kMaxKeyFileBytes);
  crypto::Certificate inPlace;
  crypto::KeyPtr inPlaceKey;
  if (certFound.read && keyFound.read && UsablePair(certFound.bytes, keyFound.bytes, inPlace, inPlaceKey)) {
    struct stat st {};
    // Any group or other permission bit on the key makes it owner-only (0600).
    if (::stat(keyPath.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
      SecurityLog("private key " + keyPath + " was readable by others; made owner-only");
      ::chmod(keyPath.c_str(), 0600);
    }
    // Only a certificate of our own making is ever replaced.
    bool madeHere = MadeHere(inPlace, request.applicationName);
    std::string stale;
    if (madeHere) {
      // The URI is checked first; the host is checked only when the URI fits, and with madeHere
      // set, so only DNS names count.
      stale = UriMisfit(inPlace, request);
      if (stale.empty()) stale = HostMisfit(inPlace, request, true, nullptr);
    } else {
      // A certificate not made here is never moved aside; it is only warned about.
      WarnForeign(certPath, inPlace, request);
    }
    // A misfit that cannot be moved aside keeps serving; a misfit moved aside falls through to
    // Free so Open places another pair.
    if (stale.empty() || !KeepAside(inPlace.ThumbprintHex(), true, stale)) {
      if (!stale.empty()) SecurityLog("own certificate " + certPath + " stays in use");
      // A nonzero CheckTime means the certificate is outside its validity.
      if (madeHere && inPlace.CheckTime() != 0) SecurityLog("own certificate " + certPath + " is outside its validity");
      Use(std::move(inPlace), std::move(inPlaceKey), request);
      return InPlace::Served;
    }
  } else if (certFound.there || keyFound.there) {
    // Whoever put it there, it is not overwritten: whatever stands there is
    // moved aside, read or not.
    std::string why;
    if (!certFound.there) {
      why = "has no certificate " + certPath;
    } else if (!certFound.read) {
      why = "cannot be read (" + certFound.why + ")";
    } else if (!keyFound.there) {
      why = "has no key " + keyPath;
    } else if (!keyFound.read) {
      why = "has a key " + keyPath + " that cannot be read (" + keyFound.why + ")";
    } else {
      why = "is unusable with its key (it takes an RSA key of 2048 to 4096 bits that belongs to it)";
    }
    // The SHA-1 of the file's bytes names the kept files when it can be read; otherwise the empty
    // thumbprint makes KeepAside name them by the time. The key is moved only if something stands
    // at its place.
    if (!KeepAside(certFound.read ? crypto::ToHex(crypto::Sha1(certFound.bytes)) : "", keyFound.there, why)) {
      error = (certFound.there ? "own certificate " + certPath : "own key " + keyPath) +
              " unusable and it cannot be kept aside";
      return InPlace::Failed;
    }
  }
  return InPlace::Free;
}

bool CertificateStore::MakePair(const OwnCertificateRequest& request, OwnPair& pair, std::string& error) {
  // 2048 bits lies within the 2048 to 4096 that UsablePair takes, so a made pair passes it next
  // time.
  pair.key = crypto::GenerateRsaKey(2048);
  if (!pair.key) {
    error = "cannot generate an RSA key: " + crypto::LastError();
    return false;
  }
  crypto::CertificateRequest cr;
  // For application "Srv" on host "plc1" the common name is "Srv@plc1" and the DNS names are
  // "plc1" and "localhost"; a host named localhost is not listed twice.
  cr.commonName = request.applicationName + "@" + request.hostName;
  cr.organization = request.applicationName;
  cr.applicationUri = request.applicationUri;
  cr.dnsNames.push_back(request.hostName);
  if (request.hostName != "localhost") cr.dnsNames.push_back("localhost");
  cr.ipAddresses = request.ipAddresses;
  pair.certBytes = crypto::MakeSelfSignedDer(pair.key, cr);
  pair.cert = crypto::Certificate::FromBytes(pair.certBytes);
  if (!pair.cert.Valid()) {
    error = "cannot make the own certificate: " + crypto::LastError();
    return false;
  }
  pair.keyPem = crypto::PrivateKeyToPem(pair.key);
  return true;
}

namespace {

// Takes a file that was just put at path out again, unless what stands
// there now is no longer the file (it holds other bytes): that one is put
// back. The file is moved first, so that nothing put there meanwhile is
// removed.
void TakeOut(const std::string& path, const std::string& bytes, size_t maxBytes) {
  // A name of its own: a file that must be put back waits there, and
  // nothing else writes to it.
  const std::string out = path + ".withdrawn";
  // ENOENT means the file is already gone, which needs no log.
  if (!RenameNoReplace(path, out)) {
    if (errno != ENOENT) SecurityLog(path + " cannot be taken out again (" + std::strerror(errno) + ")");
    return;
  }
  std::string now;
  // Bytes that differ, or that cannot be read, are treated as someone else's file and put back.
  if (ReadSmallFile(out, maxBytes, now) && now == bytes) {
    ::unlink(out.c_str());
  } else if (!RenameNoReplace(out, path)) {
    SecurityLog(path + " was replaced while the start took its own file out; what replaced it is kept as " + out);
  }
}

}  // namespace

// The key is written first, so a certificate never stands without its key. Neither write replaces
// an existing file: EEXIST gives Taken with the path in taken, any other failure gives Failed.
CertificateStore::Placing CertificateStore::Place(const OwnPair& pair, std::string& taken) {
  const std::string own = JoinPath(m_folder, "own");
  const std::string certPath = JoinPath(own, "cert.der");
  const std::string keyPath = JoinPath(JoinPath(own, "private"), "key.pem");
  if (!WriteFileNoReplace(keyPath, pair.keyPem, 0600)) {
    const Placing placing = errno == EEXIST ? Placing::Taken : Placing::Failed;
    taken = keyPath;
    return placing;
  }
  if (WriteFileNoReplace(certPath, pair.certBytes, 0644)) return Placing::Placed;
  // errno is read before TakeOut, which may change it.
  const Placing placing = errno == EEXIST ? Placing::Taken : Placing::Failed;
  taken = certPath;
  // No key stays without its certificate.
  TakeOut(keyPath, pair.keyPem, kMaxKeyFileBytes);
  return placing;
}

void CertificateStore::Use(crypto::Certificate cert, crypto::KeyPtr key, const OwnCertificateRequest& request) {
  // The URI the certificate names wins; the request's URI is used only when it names none.
  m_applicationUri = cert.ApplicationUri().empty() ? request.applicationUri : cert.ApplicationUri();
  m_own = std::move(cert);
  m_ownKey = std::move(key);
}

// A thumbprint in the record decides at once. Otherwise the subject must show the form: for
// application "Srv" and DC "plc1", organization "Srv", common name "Srv@plc1", URI "urn:plc1:Srv",
// and self-signed. An empty application name or DC never matches the form.
bool CertificateStore::MadeHere(const crypto::Certificate& cert, const std::string& applicationName) const {
  if (m_made.count(cert.ThumbprintHex()) != 0) return true;
  // Earlier versions kept no record: the whole form they gave.
  const std::string host = cert.SubjectEntry("DC");
  return !applicationName.empty() && !host.empty() && cert.SubjectEntry("O") == applicationName &&
         cert.CommonName() == applicationName + "@" + host &&
         cert.ApplicationUri() == "urn:" + host + ":" + applicationName && cert.SelfSigned();
}

std::string CertificateStore::MadeRecordPath() const {
  return JoinPath(JoinPath(m_folder, "own"), "made-by-this-server.txt");
}

namespace {

// 40 hex digits, the 20 bytes of a SHA-1 thumbprint.
bool IsThumbprintHex(std::string_view text) {
  return text.size() == 40 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

}  // namespace

// Cleared first, so a second Open does not keep entries of an earlier record. A missing record is
// silent; one that exists but cannot be read is logged and leaves the set empty.
void CertificateStore::LoadMadeRecord() {
  m_made.clear();
  const std::string path = MadeRecordPath();
  std::string text;
  if (!ReadSmallFile(path, kMaxMadeRecordBytes, text)) {
    if (Exists(path)) {
      SecurityLog("record " + path +
                  " cannot be read; certificates are known as made by this server by their form only");
    }
    return;
  }
  size_t skipped = 0;
  for (size_t start = 0; start < text.size();) {
    // A last line without a newline ends at the end of the text.
    size_t end = std::min(text.find('\n', start), text.size());
    std::string line = text.substr(start, end - start);
    start = end + 1;
    // Lines ended by CRLF are taken as well.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    if (!IsThumbprintHex(line)) {
      ++skipped;
      continue;
    }
    // Stored lower-case, whatever case the file uses.
    std::transform(line.begin(), line.end(), line.begin(), [](unsigned char c) { return std::tolower(c); });
    m_made.insert(line);
  }
  if (skipped != 0) {
    SecurityLog(path + ": " + std::to_string(skipped) +
                (skipped == 1 ? " line that is not a certificate thumbprint skipped"
                              : " lines that are not certificate thumbprints skipped"));
  }
}

// Returns true only once the thumbprint is on disk and in m_made. A record that exists but cannot
// be read is left untouched rather than overwritten with just the new line.
bool CertificateStore::RecordMade(const crypto::Certificate& cert) {
  const std::string path = MadeRecordPath();
  std::string text;
  if (!ReadSmallFile(path, kMaxMadeRecordBytes, text)) {
    if (Exists(path)) {
      SecurityLog("record " + path + " cannot be read, so the certificate made now is not added to it");
      return false;
    }
    text = kMadeRecordHeader;
  }
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += cert.ThumbprintHex() + "\n";
  // The oldest thumbprints give way to keep the record readable.
  for (size_t at = 0; text.size() > kMaxMadeRecordBytes;) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    if (text[at] == '#') {
      at = end + 1;
    } else {
      text.erase(at, end + 1 - at);
    }
  }
  if (!WriteFileAtomic(path, text, 0644)) {
    SecurityLog("record " + path + " cannot be written; the certificate made now is known by its form only");
    return false;
  }
  m_made.insert(cert.ThumbprintHex());
  return true;
}

// Empty when the certificate's URI equals the requested one; otherwise a phrase fit to follow "own
// certificate ...", as "is made for urn:a, not for the application URI urn:b".
std::string CertificateStore::UriMisfit(const crypto::Certificate& cert, const OwnCertificateRequest& request) {
  const std::string uri = cert.ApplicationUri();
  if (uri == request.applicationUri) return {};
  return (uri.empty() ? "names no application URI" : "is made for " + uri) + ", not for the application URI " +
         request.applicationUri;
}

// Empty when the certificate names the host; an empty host name always fits. A certificate made
// here must carry the host as a DNS name. Others may also match by a non-loopback address of the
// request or, when given, by a full domain name. The reason lists what was looked for and what the
// certificate names, the latter cut to 256 characters.
std::string CertificateStore::HostMisfit(const crypto::Certificate& cert, const OwnCertificateRequest& request,
                                         bool madeHere, const std::vector<std::string>* domainNames) {
  if (request.hostName.empty()) return {};
  std::vector<std::string> dnsNames = cert.DnsNames();
  if (AnyCommon(dnsNames, {request.hostName}, SameHostName)) return {};
  if (madeHere) return "does not name the host " + request.hostName;
  std::vector<std::string> addresses;
  std::copy_if(request.ipAddresses.begin(), request.ipAddresses.end(), std::back_inserter(addresses),
               [](const std::string& a) { return !IsLoopback(a); });
  if (AnyCommon(cert.IpAddresses(), addresses, SameAddress)) return {};
  std::vector<std::string> names{request.hostName};
  if (domainNames) {
    if (AnyCommon(dnsNames, *domainNames, SameHostName)) return {};
    names.insert(names.end(), domainNames->begin(), domainNames->end());
  }
  names.insert(names.end(), addresses.begin(), addresses.end());
  std::vector<std::string> named = dnsNames;
  for (const std::string& address : cert.IpAddresses()) named.push_back(address);
  return "does not name this host (" + JoinList(names, ", ") + "), " +
         (named.empty() ? std::string("it names none") : "only " + JoinList(named, ", ").substr(0, 256));
}

// Only logs: the certificate stays in use whatever misfits are found. The lambda copies the path
// and texts, so it can run later on the look-up thread.
void CertificateStore::WarnForeign(const std::string& certPath, const crypto::Certificate& cert,
                                   const OwnCertificateRequest& request) {
  std::string uriMisfit, timeMisfit;
  const std::string uri = cert.ApplicationUri();
  if (uri.empty()) {
    uriMisfit = "names no application URI (clients expect " + request.applicationUri + ")";
  } else if (uri != request.applicationUri) {
    uriMisfit =
        "is made for the application URI " + uri + ", not " + request.applicationUri + ": the endpoints use " + uri;
  }
  if (cert.CheckTime() != 0) timeMisfit = "is outside its validity (" + cert.ValidityText() + ")";
  auto warn = [certPath, uriMisfit, timeMisfit](const std::string& hostMisfit) {
    std::vector<std::string> misfits;
    for (const std::string* misfit : {&uriMisfit, &hostMisfit, &timeMisfit})
      if (!misfit->empty()) misfits.push_back(*misfit);
    if (misfits.empty()) return;
    SecurityLog("own certificate " + certPath + " was not made by this server and stays in use, but it " +
                JoinList(misfits, "; it "));
  };
  std::string hostMisfit = HostMisfit(cert, request, false, nullptr);
  // With the host named, or no look-up to wait for, the warning is decided now; an empty list of
  // misfits logs nothing.
  if (hostMisfit.empty() || !request.domainNames) return warn(hostMisfit);
  // Whether a full domain name names the host tells only this line: it
  // waits for their look-up, the start does not. The line's thread gets a
  // certificate and a request of its own (the latter without the look-up,
  // which must not hold itself).
  OwnCertificateRequest host = request;
  host.domainNames = nullptr;
  request.domainNames->Then(
      [warn, host, cert = crypto::Certificate::FromBytes(cert.Der())](const std::vector<std::string>& domainNames) {
        warn(HostMisfit(cert, host, false, &domainNames));
      });
}

namespace {

// The time as it names a pair kept aside whose certificate cannot be read.
std::string UtcStamp() {
  // gmtime_r writes into a local tm; the format gives 16 characters, date, 'T', time and 'Z' in
  // UTC.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char text[32] = {};
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return text;
}

}  // namespace

bool CertificateStore::KeepAside(const std::string& thumbprintHex, bool withKey, const std::string& why) {
  const std::string own = JoinPath(m_folder, "own");
  const std::string privateFolder = JoinPath(own, "private");
  const std::string certPath = JoinPath(own, "cert.der"), keyPath = JoinPath(privateFolder, "key.pem");
  const bool withCert = Exists(certPath);
  // The subject of the log lines: the certificate, or a key without one.
  const std::string subject = withCert ? "own certificate " + certPath : "own key " + keyPath;
  // Named by the thumbprint (by the time when the certificate cannot be
  // read), so that the certificate and its key are found together; a name
  // taken already gets a number.
  const std::string base = thumbprintHex.empty() ? UtcStamp() : thumbprintHex;
  std::string keptCert, keptKey;
  for (int n = 1; n <= 100; ++n) {
    const std::string suffix = ".previous-" + base + (n == 1 ? "" : "-" + std::to_string(n));
    keptCert = JoinPath(own, "cert" + suffix + ".der");
    keptKey = JoinPath(privateFolder, "key" + suffix + ".pem");
    if ((withCert && Exists(keptCert)) || (withKey && Exists(keptKey))) continue;
    // A rename needs no right to read the file, and keeps it as it was.
    if (withKey && !RenameNoReplace(keyPath, keptKey)) {
      if (errno == EEXIST) continue;
      break;
    }
    if (withCert && !RenameNoReplace(certPath, keptCert)) {
      const int failed = errno;
      if (withKey) RenameNoReplace(keptKey, keyPath);
      if (failed == EEXIST) continue;
      break;
    }
    SecurityLog(subject + " " + why + "; kept as " +
                (withCert ? keptCert + (withKey ? " with its key " + keptKey : "") : keptKey));
    return true;
  }
  SecurityLog(subject + " " + why + ", but it cannot be kept as " + (withCert ? keptCert : keptKey));
  return false;
}

// Looks at up to 1000 entries of the own folder for "cert.previous-X.der" with a non-empty X, and
// at private/key.previous-X.pem for its key; a numbered suffix such as "-2" is part of X, so the
// names KeepAside gave stay matched. A pair is kept only if both read, they belong together, the
// certificate is within its validity and its URI fits. A folder that cannot be listed finds
// nothing.
bool CertificateStore::FindKept(const OwnCertificateRequest& request, OwnPair& pair) {
  const std::string own = JoinPath(m_folder, "own");
  std::vector<OwnPair> fitting;
  std::error_code ec;
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(own, ec)) {
    if (++files > kMaxFilesPerFolder) break;
    const std::string name = entry.path().filename().string();
    if (name.rfind(kPreviousCert, 0) != 0 || name.size() <= kPreviousCert.size() + 4 ||
        name.compare(name.size() - 4, 4, ".der") != 0) {
      continue;
    }
    const std::string thumbprint = name.substr(kPreviousCert.size(), name.size() - kPreviousCert.size() - 4);
    OwnPair kept;
    kept.keptCert = entry.path().string();
    kept.keptKey = JoinPath(JoinPath(own, "private"), "key.previous-" + thumbprint + ".pem");
    if (!entry.is_regular_file(ec) || !ReadSmallFile(kept.keptCert, kMaxCertificateBytes, kept.certBytes) ||
        !ReadSmallFile(kept.keptKey, kMaxKeyFileBytes, kept.keyPem) ||
        !UsablePair(kept.certBytes, kept.keyPem, kept.cert, kept.key) || kept.cert.CheckTime() != 0 ||
        !UriMisfit(kept.cert, request).empty()) {
      continue;
    }
    fitting.push_back(std::move(kept));
  }
  // The newest first; of certificates made in the same second, the one kept
  // last.
  std::sort(fitting.begin(), fitting.end(), [](const OwnPair& a, const OwnPair& b) {
    if (a.cert.NotBefore() != b.cert.NotBefore()) return a.cert.NotBefore() > b.cert.NotBefore();
    std::error_code ignored;
    return std::filesystem::last_write_time(a.keptCert, ignored) >
           std::filesystem::last_write_time(b.keptCert, ignored);
  });
  // The first that names the host. The full domain names are waited for
  // only when they decide on a pair newer than any that fits without them.
  auto newest = std::find_if(fitting.begin(), fitting.end(), [&](const OwnPair& kept) {
    const bool madeHere = MadeHere(kept.cert, request.applicationName);
    if (HostMisfit(kept.cert, request, madeHere, nullptr).empty()) return true;
    if (madeHere || !request.domainNames) return false;
    const std::vector<std::string> domainNames = request.domainNames->Wait();
    return HostMisfit(kept.cert, request, false, &domainNames).empty();
  });
  if (newest == fitting.end()) return false;
  pair = std::move(*newest);
  return true;
}

StatusCode CertificateStore::Validate(const crypto::Certificate& certificate, std::string_view sent, std::string& why) {
  // A TrustList is built for each call, so changes in the folders count at once.
  TrustList trust(m_folder, &m_trustLog);
  TrustList::Options options;
  options.rejectUnknownRevocation = m_rejectUnknownRevocation.load();
  StatusCode code = trust.Check(certificate, sent, options, why);
  // why is extended only when the copy is in the rejected folder, or already was.
  if (code == status::BadCertificateUntrusted && StoreRejected(certificate))
    why += "; kept in " + Folder(List::Rejected);
  return code;
}

std::unique_ptr<TrustList> CertificateStore::ReadTrust() { return std::make_unique<TrustList>(m_folder, &m_trustLog); }

// Only the two revoked codes are passed on; every other result, untrusted included, reads as Good.
StatusCode CertificateStore::Revoked(const TrustList& trust, const crypto::Certificate& certificate,
                                     std::string_view sent, std::string& why) {
  // Every list is looked at, with or without the setting: an authority
  // without a list is no reason to close a channel that is open.
  TrustList::Options options;
  options.logUnknown = false;
  StatusCode code = trust.Check(certificate, sent, options, why);
  return code == status::BadCertificateRevoked || code == status::BadCertificateIssuerRevoked ? code : status::Good;
}

// False whenever the setting is off; otherwise true only for the two revocation-unknown codes.
bool CertificateStore::RefusedForWantOfList(const TrustList& trust, const crypto::Certificate& certificate,
                                            std::string_view sent, std::string& why) {
  if (!m_rejectUnknownRevocation.load()) return false;
  TrustList::Options options;
  options.rejectUnknownRevocation = true;
  options.logUnknown = false;
  const StatusCode code = trust.Check(certificate, sent, options, why);
  return code == status::BadCertificateRevocationUnknown || code == status::BadCertificateIssuerRevocationUnknown;
}

std::vector<RevocationListEntry> CertificateStore::RevocationLists() const {
  return TrustList(m_folder, nullptr).Lists();
}

// Characters of the common name outside A-Z, a-z, 0-9 and "-_.@" become '_', and at most 64 are
// kept; a leading '.' is changed so the name is neither hidden nor "." or "..". The thumbprint
// keeps names unique: "My Server/1" gives "My_Server_1 [thumbprint].der".
std::string CertificateStore::FileNameFor(const crypto::Certificate& certificate) {
  std::string name;
  for (char c : certificate.CommonName()) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                 c == '.' || c == '@';
    name.push_back(plain ? c : '_');
    if (name.size() >= 64) break;
  }
  if (!name.empty() && name[0] == '.') name[0] = '_';
  return name + " [" + certificate.ThumbprintHex() + "].der";
}

// The mutex keeps concurrent validations from racing on the count. A certificate already stored
// counts as kept; at kMaxRejected entries of any kind nothing more is stored.
bool CertificateStore::StoreRejected(const crypto::Certificate& certificate) {
  std::lock_guard<std::mutex> lock(m_rejectedMutex);
  std::string folder = Folder(List::Rejected);
  std::string path = JoinPath(folder, FileNameFor(certificate));
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) return true;
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    (void)entry;
    ++count;
  }
  if (count >= kMaxRejected) return false;
  return WriteFileAtomic(path, certificate.Der(), 0644);
}

// Files that cannot be read or are no certificate are still listed, with only the file name
// filled; sorting by name gives a stable order.
std::vector<CertificateStore::Entry> CertificateStore::Entries(List which) const {
  std::vector<Entry> out;
  std::error_code ec;
  size_t files = 0;
  for (const auto& file : std::filesystem::directory_iterator(Folder(which), ec)) {
    if (++files > kMaxFilesPerFolder) break;
    if (!file.is_regular_file(ec)) continue;
    std::string bytes;
    Entry e;
    e.file = file.path().filename().string();
    if (ReadSmallFile(file.path().string(), kMaxCertificateBytes, bytes)) {
      crypto::Certificate cert = crypto::Certificate::FromBytes(bytes);
      if (cert.Valid()) {
        e.commonName = cert.CommonName();
        e.applicationUri = cert.ApplicationUri();
        e.thumbprint = cert.ThumbprintHex();
        e.validity = cert.ValidityText();
      }
    }
    out.push_back(std::move(e));
  }
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.file < b.file; });
  return out;
}

// The certificate is written in its DER form under a name from FileNameFor, atomically; a file of
// that name in the rejected folder is then removed, so trusting a rejected certificate moves it.
bool CertificateStore::TrustFile(const std::string& path, std::string& error) {
  std::string bytes;
  if (!ReadSmallFile(path, kMaxCertificateBytes, bytes)) {
    error = "cannot read " + path + " (missing, unreadable or larger than " + std::to_string(kMaxCertificateBytes) +
            " bytes)";
    return false;
  }
  crypto::Certificate cert = crypto::Certificate::FromBytes(bytes);
  if (!cert.Valid()) {
    error = path + " is not an X.509 certificate with an RSA key";
    return false;
  }
  std::string trusted = Folder(List::Trusted);
  if (!MakeFolder(trusted, 0700)) {
    error = "cannot create " + trusted;
    return false;
  }
  std::string name = FileNameFor(cert);
  if (!WriteFileAtomic(JoinPath(trusted, name), cert.Der(), 0644)) {
    error = "cannot write into " + trusted;
    return false;
  }
  ::unlink(JoinPath(Folder(List::Rejected), name).c_str());
  return true;
}

bool CertificateStore::TrustRejected(const std::string& file, std::string& error) {
  // Keeps the name within the rejected folder.
  if (!SafeFileName(file)) {
    error = "not a file name: " + file;
    return false;
  }
  return TrustFile(JoinPath(Folder(List::Rejected), file), error);
}

// False for an unsafe name or when unlink fails.
bool CertificateStore::Remove(List which, const std::string& file) {
  if (!SafeFileName(file)) return false;
  return ::unlink(JoinPath(Folder(which), file).c_str()) == 0;
}

// JudgeNewList decides the folder and the authority name; a later list from the same authority
// replaces the earlier file. file receives the path relative to the PKI folder, as
// "trusted/crl/<authority>.crl".
bool CertificateStore::PutRevocationList(const std::string& bytes, std::string& file, std::string& error) {
  std::string list, folder, authority;
  if (!TrustList(m_folder, nullptr).JudgeNewList(bytes, list, folder, authority, error)) return false;
  const std::string crlFolder = JoinPath(JoinPath(m_folder, folder), "crl");
  if (!MakeFolder(crlFolder, 0700)) {
    error = "cannot create " + crlFolder;
    return false;
  }
  file = folder + "/crl/" + authority + ".crl";
  if (!WriteFileAtomic(JoinPath(m_folder, file), list, 0644)) {
    error = "cannot write into " + crlFolder;
    return false;
  }
  return true;
}

// Only a single safe file name directly under trusted/crl/ or issuers/crl/ is removed:
// "trusted/crl/a.crl" is, "trusted/crl/../x" is not, since "../x" holds a '/'.
bool CertificateStore::RemoveRevocationList(const std::string& file) {
  for (const char* folder : {"trusted/crl/", "issuers/crl/"}) {
    const std::string prefix = folder;
    if (file.rfind(prefix, 0) != 0 || !SafeFileName(file.substr(prefix.size()))) continue;
    return ::unlink(JoinPath(m_folder, file).c_str()) == 0;
  }
  return false;
}

}  // namespace opcua
