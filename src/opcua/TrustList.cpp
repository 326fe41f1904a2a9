/*
 * Loads the certificates and revocation lists of a pki folder once, at construction, and checks a
 * peer's certificate against them with OpenSSL's chain verification. Check builds a fresh store
 * for each call: the certificates of trusted/ are its anchors, and the chain the peer sent plus
 * issuers/certs are untrusted helpers. Its lists are those whose signing authority was found in
 * the folders or in the sent chain. A verification callback turns each OpenSSL error into an OPC
 * UA status, keeping the first refusal. JudgeNewList vets the bytes of a list before it is stored,
 * Lists reports each list file's state, and Stamp hashes the folders' file states. TrustLog keeps
 * log lines to once, or once a day, per key.
 */
#include "opcua/TrustList.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "opcua/SecureFile.h"
#include "opcua/StatusCodes.h"

namespace opcua {

namespace {

// FilesIn stops after this many regular files of a folder. It stops before sorting, so which files
// are kept depends on the order the directory yields them.
constexpr size_t kMaxTrustFiles = 1000;
// A certificate file of the trust folders (a PEM file may hold a few).
constexpr size_t kMaxCertificateFileBytes = 65536;
// Seconds in a day, the interval TrustLog::Daily waits before it lets a key through again.
constexpr std::time_t kDay = 24 * 3600;

using X509Ptr = std::shared_ptr<X509>;

// One deleter with an overload per OpenSSL type, so the single SslPtr alias serves every handle
// freed in this file.
struct OpenSslFree {
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_CRL* p) const { X509_CRL_free(p); }
  void operator()(STACK_OF(X509) * p) const { sk_X509_free(p); }  // the certificates are held elsewhere
  void operator()(STACK_OF(X509_CRL) * p) const { sk_X509_CRL_free(p); }
};
template <typename T>
using SslPtr = std::unique_ptr<T, OpenSslFree>;

// Takes over the one reference the caller holds. A pointer still owned elsewhere must be given an
// extra reference first, as Judge does with X509_up_ref before keeping an authority.
X509Ptr Own(X509* cert) { return X509Ptr(cert, crypto::X509Free{}); }

// Names come from files and peers: no control characters reach the log.
std::string Printable(std::string text) {
  // Cut to 128 bytes first, so a long name cannot flood a log line. Only bytes below 0x20 and 0x7f
  // are replaced; bytes from 0x80 up are kept, so UTF-8 text passes through.
  if (text.size() > 128) text.resize(128);
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return text;
}

// The common name of a name; the whole name where it has none.
std::string NameText(const X509_NAME* name) {
  if (!name) return "?";
  std::string text;
  // Only the first commonName entry counts (a search from -1 starts at the beginning).
  // ASN1_STRING_to_UTF8 allocates the buffer that OPENSSL_free releases.
  int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (at >= 0) {
    unsigned char* utf8 = nullptr;
    int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
    if (length > 0) text.assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length));
    OPENSSL_free(utf8);
  }
  // No common name, or it could not be converted: the whole name in RFC 2253 form, such as
  // CN=x,O=y. The memory BIO's data has no terminating zero, so its length is used.
  if (text.empty()) {
    SslPtr<BIO> bio(BIO_new(BIO_s_mem()));
    if (bio && X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) >= 0) {
      char* data = nullptr;
      long length = BIO_get_mem_data(bio.get(), &data);
      if (data && length > 0) text.assign(data, static_cast<size_t>(length));
    }
  }
  // Failures above leave errors on OpenSSL's per-thread queue. Clearing it keeps them from showing
  // up in a later, unrelated error check; the other helpers here clear it for the same reason.
  ERR_clear_error();
  return Printable(text.empty() ? "?" : text);
}

// SHA-1 digest of the whole certificate, as hex text; "?" when the digest cannot be made.
std::string CertThumbprint(const X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(cert, EVP_sha1(), digest, &length) != 1) {
    ERR_clear_error();
    return "?";
  }
  return crypto::ToHex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// "<common name>" [<thumbprint>], as the log names a certificate.
std::string Described(const X509* cert) {
  return "\"" + NameText(X509_get_subject_name(cert)) + "\" [" + CertThumbprint(cert) + "]";
}

// Empty text when the time is missing or cannot be parsed, so CertValidity can read " to " with
// one side blank.
std::string TimeText(const ASN1_TIME* time) {
  struct tm tm {};
  if (!time || ASN1_TIME_to_tm(time, &tm) != 1) {
    ERR_clear_error();
    return {};
  }
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

std::string CertValidity(const X509* cert) {
  return TimeText(X509_get0_notBefore(cert)) + " to " + TimeText(X509_get0_notAfter(cert));
}

// Signed by the authority's key, the authority named as its issuer.
bool IssuedBy(X509* cert, X509* authority) {
  // Compares the names before verifying, so the costly signature check only runs for a candidate
  // that names this authority. An authority without a readable public key never matches.
  EVP_PKEY* key = X509_get0_pubkey(authority);
  bool issued = key && X509_NAME_cmp(X509_get_issuer_name(cert), X509_get_subject_name(authority)) == 0 &&
                X509_verify(cert, key) == 1;
  ERR_clear_error();
  return issued;
}

bool IsSelfSigned(X509* cert) { return IssuedBy(cert, cert); }

// The list's signature checks with the authority's key, the authority
// named as its issuer.
bool ListSignatureChecks(X509_CRL* crl, X509* authority) {
  EVP_PKEY* key = X509_get0_pubkey(authority);
  bool checks = key && X509_NAME_cmp(X509_CRL_get_issuer(crl), X509_get_subject_name(authority)) == 0 &&
                X509_CRL_verify(crl, key) == 1;
  ERR_clear_error();
  return checks;
}

// An authority that states its key usage may sign lists only with cRLSign
// among it; one that states none may.
bool MaySignLists(X509* authority) { return (X509_get_key_usage(authority) & KU_CRL_SIGN) != 0; }

bool ListSignedBy(X509_CRL* crl, X509* authority) {
  return MaySignLists(authority) && ListSignatureChecks(crl, authority);
}

// PEM is recognised by its marker anywhere in the bytes; anything else is tried as DER.
bool LooksLikePem(const std::string& bytes) { return bytes.find("-----BEGIN") != std::string::npos; }

// One DER certificate, or every certificate of a PEM file.
std::vector<X509Ptr> CertificatesOf(const std::string& bytes) {
  std::vector<X509Ptr> out;
  // PEM reading goes on until the first read that yields no certificate. DER input gives at most
  // one certificate, and any bytes after it are ignored.
  if (LooksLikePem(bytes)) {
    SslPtr<BIO> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    while (bio) {
      X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
      if (!cert) break;
      out.push_back(Own(cert));
    }
  } else {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    if (X509* cert = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()))) out.push_back(Own(cert));
  }
  ERR_clear_error();
  return out;
}

// A PEM file gives only its first list. Null when the bytes hold no list that can be parsed.
std::shared_ptr<X509_CRL> ListOf(const std::string& bytes) {
  X509_CRL* crl = nullptr;
  if (LooksLikePem(bytes)) {
    SslPtr<BIO> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (bio) crl = PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr);
  } else {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(bytes.size()));
  }
  ERR_clear_error();
  return crl ? std::shared_ptr<X509_CRL>(crl, OpenSslFree{}) : nullptr;
}

// The regular files of a folder (at most kMaxTrustFiles), by name.
std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code overload makes a missing or unreadable folder give no names instead of
  // throwing.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (names.size() >= kMaxTrustFiles) break;
    if (entry.is_regular_file(ec)) names.push_back(entry.path().filename().string());
  }
  // Sorted, so the order of loading, and so the order the folders are searched, does not depend on
  // the directory's own order.
  std::sort(names.begin(), names.end());
  return names;
}

// A file as it stands: its name, size and times of change.
std::string FileState(const std::string& path) {
  // The inode and status-change time are part of the text, so a file replaced with one of the same
  // size and modification time still reads differently. Example: "pki/trusted/crl/a.crl 812 4411
  // 1700000000.5 1700000000.5".
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return path + " gone";
  return path + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_ino) + " " +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
         std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

}  // namespace

std::string CertificateText(const crypto::Certificate& certificate) {
  return "certificate \"" + Printable(certificate.CommonName()) + "\" [" + certificate.ThumbprintHex() + "]";
}

// True only the first time a key is seen. The list keys include FileState, so a file that changes
// is logged once more.
bool TrustLog::Once(const std::string& key) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_once.insert(key).second;
}

// True for a new key. Later calls give false until a day has passed, then true, and the day starts
// again. Example: first seen at 1000, a call at 87399 gives false and one at 87400 gives true. A
// clock that went back (now earlier than the stored time) also gives true and restarts the day.
bool TrustLog::Daily(const std::string& key, std::time_t now) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto [at, added] = m_daily.emplace(key, now);
  if (added) return true;
  if (now - at->second < kDay && now >= at->second) return false;
  at->second = now;
  return true;
}

// A list file: the list (null when it cannot be read), the authority of the
// folders whose key checks it (null when none does), and why it is left out.
struct TrustList::List {
  std::string file;  // under the pki folder
  std::shared_ptr<X509_CRL> crl;
  X509Ptr authority;
  std::string problem;           // "" when it is used
  bool awaitsAuthority = false;  // no authority of its name in the folders: one the peer sends may check it
  bool outOfDate = false;
};

// The subfolders that Stamp watches besides "trusted" itself.
const std::vector<std::string>& TrustList::Folders() {
  static const std::vector<std::string> folders{"trusted/certs", "trusted/crl", "issuers", "issuers/certs",
                                                "issuers/crl"};
  return folders;
}

TrustList::TrustList(const std::string& pkiFolder, TrustLog* log) : m_folder(pkiFolder), m_log(log) { Load(); }

TrustList::~TrustList() = default;

// Certificates come first, because LoadList looks for each list's authority among both m_trusted
// and m_issuers. Files that cannot be read, or that exceed kMaxCertificateFileBytes, are skipped
// without a log line. The "trusted" folder itself is read as well as trusted/certs.
void TrustList::Load() {
  for (const std::string& relative :
       {std::string("trusted"), std::string("trusted/certs"), std::string("issuers/certs")}) {
    const std::string folder = JoinPath(m_folder, relative);
    auto& into = relative == "issuers/certs" ? m_issuers : m_trusted;
    for (const std::string& name : FilesIn(folder)) {
      std::string bytes;
      if (!ReadSmallFile(JoinPath(folder, name), kMaxCertificateFileBytes, bytes)) continue;
      for (X509Ptr& cert : CertificatesOf(bytes)) into.push_back(std::move(cert));
    }
  }
  for (const std::string& relative : {std::string("trusted/crl"), std::string("issuers/crl")}) {
    for (const std::string& name : FilesIn(JoinPath(m_folder, relative)))
      LoadList(JoinPath(relative, name), JoinPath(m_folder, JoinPath(relative, name)));
  }
}

// On success, list holds the list re-encoded as DER, folder is "trusted" or "issuers" by where its
// authority was found, and authority is that certificate's SHA-1 thumbprint in hex. trusted/ is
// searched before issuers/, and the first candidate whose key checks the list and that may sign
// lists wins.
bool TrustList::JudgeNewList(const std::string& bytes, std::string& list, std::string& folder, std::string& authority,
                             std::string& error) const {
  // Bytes above the cap are not even parsed.
  const std::shared_ptr<X509_CRL> crl = bytes.size() <= kMaxListBytes ? ListOf(bytes) : nullptr;
  if (!crl) {
    error = bytes.size() > kMaxListBytes ? "The file is larger than " + std::to_string(kMaxListBytes) + " bytes"
                                         : "The file is not a certificate revocation list";
    return false;
  }
  const X509_NAME* issuer = X509_CRL_get_issuer(crl.get());
  bool named = false;
  bool mayNotSign = false;
  for (const auto* certs : {&m_trusted, &m_issuers}) {
    for (const X509Ptr& candidate : *certs) {
      if (X509_NAME_cmp(issuer, X509_get_subject_name(candidate.get())) != 0) continue;
      named = true;
      if (!ListSignatureChecks(crl.get(), candidate.get())) continue;
      if (!MaySignLists(candidate.get())) {
        mayNotSign = true;
        continue;
      }
      // i2d_X509_CRL allocates the buffer; OPENSSL_free below releases it once it has been copied
      // into list.
      unsigned char* der = nullptr;
      const int length = i2d_X509_CRL(crl.get(), &der);
      if (length <= 0) {
        ERR_clear_error();
        error = "The revocation list cannot be written";
        return false;
      }
      list.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
      OPENSSL_free(der);
      folder = certs == &m_trusted ? "trusted" : "issuers";
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int digestLength = 0;
      const bool digested = X509_digest(candidate.get(), EVP_sha1(), digest, &digestLength) == 1;
      ERR_clear_error();
      authority = digested ? crypto::ToHex(std::string_view(reinterpret_cast<const char*>(digest), digestLength)) : "";
      if (authority.empty()) error = "The authority's certificate cannot be read";
      return !authority.empty();
    }
  }
  // The error follows the first case that holds: no certificate of the issuer's name; then a key
  // that checks but may not sign lists; else no key of that name checks the signature.
  if (!named)
    error = "No certificate of its authority \"" + Printable(NameText(issuer)) + "\" in the store";
  else if (mayNotSign)
    error = "Its authority \"" + Printable(NameText(issuer)) + "\" may not sign revocation lists";
  else
    error = "Its signature does not check with the key of its authority \"" + Printable(NameText(issuer)) + "\"";
  return false;
}

void TrustList::LoadList(const std::string& relative, const std::string& path) {
  // Every list file gets an entry, even one that cannot be used. Lists reports it, and Check skips
  // it unless it has an authority or awaits one.
  auto list = std::make_shared<List>();
  list->file = relative;
  std::string bytes;
  if (!ReadSmallFile(path, kMaxListBytes, bytes)) {
    struct stat st {};
    // Told apart from other read failures only by stat showing a size above the cap.
    list->problem = ::stat(path.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) > kMaxListBytes
                        ? "larger than " + std::to_string(kMaxListBytes) + " bytes"
                        : "cannot be read";
  } else if (!(list->crl = ListOf(bytes))) {
    list->problem = "is not a revocation list";
  } else {
    const X509_NAME* issuer = X509_CRL_get_issuer(list->crl.get());
    bool named = false;
    X509* mayNotSign = nullptr;  // an authority whose key checks it, but that may not sign lists
    for (const auto* folder : {&m_trusted, &m_issuers}) {
      for (const X509Ptr& authority : *folder) {
        if (X509_NAME_cmp(issuer, X509_get_subject_name(authority.get())) != 0) continue;
        named = true;
        if (!ListSignatureChecks(list->crl.get(), authority.get())) continue;
        if (!MaySignLists(authority.get())) {
          mayNotSign = authority.get();
          continue;
        }
        list->authority = authority;
        break;
      }
      if (list->authority) break;
    }
    // A list awaits its authority only when no folder certificate carries the issuer's name. One
    // whose named authority fails the signature check stays unused, even if the peer sends another
    // certificate of that name.
    if (!named) {
      list->awaitsAuthority = true;
      list->problem =
          "no certificate of its authority \"" + NameText(issuer) + "\" in pki/trusted or pki/issuers to check it with";
    } else if (!list->authority && mayNotSign) {
      list->problem = "its authority " + Described(mayNotSign) +
                      " may not sign revocation lists (its key usage leaves out cRLSign)";
    } else if (!list->authority) {
      list->problem = "its signature does not check with the key of its authority \"" + NameText(issuer) + "\"";
    }
    // outOfDate when nextUpdate lies in the past. A list without nextUpdate is never out of date.
    // Either way the list stays in use.
    const ASN1_TIME* next = X509_CRL_get0_nextUpdate(list->crl.get());
    list->outOfDate = next && X509_cmp_current_time(next) < 0;
    ERR_clear_error();
  }
  if (!list->problem.empty()) {
    // A problem is logged once per file state, so a rewritten file is reported again. An
    // out-of-date list is logged at most once a day per path.
    if (m_log && m_log->Once("list " + FileState(path))) {
      SecurityLog("revocation list " + JoinPath(m_folder, relative) +
                  (list->awaitsAuthority ? ": " + list->problem + "; it is used only for a client that sends it"
                                         : " ignored: " + list->problem + "; it counts as no list"));
    }
  } else if (list->outOfDate && m_log && m_log->Daily("out of date " + path, std::time(nullptr))) {
    SecurityLog("revocation list " + JoinPath(m_folder, relative) + " of the authority " +
                Described(list->authority.get()) + " is out of date (next update " +
                TimeText(X509_CRL_get0_nextUpdate(list->crl.get())) +
                "); it is still used until its authority's tools write a new one");
  }
  m_lists.push_back(std::move(list));
}

// One check in progress: what the verification callback decided.
struct TrustList::Verification {
  const Options* options = nullptr;
  bool direct = false;  // the certificate itself is in trusted/
  StatusCode code = status::Good;
  std::string reason;
  std::vector<X509Ptr> unknown;  // authorities without a list, let in

  bool Refuse(StatusCode refusal, std::string why) {
    if (code == status::Good) {
      code = refusal;
      reason = std::move(why);
    }
    // Returning false makes the callback return 0, which ends the verification with a failure.
    return false;
  }
  // True to go on with the verification (error forgiven or noted).
  bool Judge(int error, int depth, int last, X509* at, X509* authority);
  static int Callback(int ok, X509_STORE_CTX* ctx);
};

bool TrustList::Verification::Judge(int error, int depth, int last, X509* at, X509* authority) {
  const std::string issuerText =
      authority ? Described(authority) : "\"" + NameText(at ? X509_get_issuer_name(at) : nullptr) + "\"";
  // The certificate sits in trusted/ itself: only a list that revokes it refuses it. Any other
  // error, its own validity times included, is forgiven here. Check still tests those times
  // through CheckTime at its end.
  if (direct) {
    // Trusted itself: only a list that revokes it shuts it out.
    if (error == X509_V_ERR_CERT_REVOKED && depth == 0) {
      return Refuse(status::BadCertificateRevoked, "revoked by its authority " + issuerText);
    }
    return true;
  }
  switch (error) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      // The leaf's own times are left to CheckTime, so an expired certificate that is also
      // untrusted is reported as untrusted.
      if (depth == 0) return true;  // judged once the chain is known to be trusted
      return Refuse(status::BadCertificateIssuerTimeInvalid,
                    "its authority " + Described(at) + " is out of date (valid " + CertValidity(at) + ")");
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
    case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
      return true;  // a list past its next update is still used (logged where it is read)
    case X509_V_ERR_CERT_REVOKED:
      if (depth == 0) return Refuse(status::BadCertificateRevoked, "revoked by its authority " + issuerText);
      return Refuse(status::BadCertificateIssuerRevoked,
                    "its authority " + Described(at) + " revoked by " + issuerText);
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
    case X509_V_ERR_KEYUSAGE_NO_CRL_SIGN:
    case X509_V_ERR_DIFFERENT_CRL_SCOPE:
    case X509_V_ERR_CRL_PATH_VALIDATION_ERROR:
    case X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION:
      // The end of the chain is trusted itself (a self-signed authority, or
      // one of trusted/ whose issuer is not known): it needs no list.
      if (depth >= last || !authority) return true;
      // Let in: the authority is kept for the log. The chain owns the pointer, hence the extra
      // reference.
      if (!options->rejectUnknownRevocation) {
        X509_up_ref(authority);
        unknown.push_back(Own(authority));
        return true;
      }
      if (depth == 0) {
        return Refuse(status::BadCertificateRevocationUnknown, "no revocation list of its authority " + issuerText);
      }
      return Refuse(status::BadCertificateIssuerRevocationUnknown,
                    "no revocation list of " + issuerText + ", the authority of its authority " + Described(at));
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
      return Refuse(status::BadCertificateUntrusted,
                    "its authority " + (at ? Described(at) : issuerText) + " may not issue certificates");
    // Any other error refuses as untrusted with OpenSSL's own text. It names the certificate only
    // above the leaf, since the leaf is already named by the caller's subject.
    default:
      return Refuse(status::BadCertificateUntrusted, std::string(X509_verify_cert_error_string(error)) +
                                                         (at && depth > 0 ? " at " + Described(at) : ""));
  }
}

int TrustList::Verification::Callback(int ok, X509_STORE_CTX* ctx) {
  // ok 1 means OpenSSL found no error at this step.
  if (ok == 1) return 1;
  auto* self = static_cast<Verification*>(X509_STORE_CTX_get_app_data(ctx));
  const int error = X509_STORE_CTX_get_error(ctx);
  const int depth = X509_STORE_CTX_get_error_depth(ctx);
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
  // Example: a chain of leaf, intermediate and root gives last 2. An error at depth 1 has the
  // intermediate as at and the root as authority; at depth 2 authority is null. Without a chain,
  // at falls back to the context's current certificate.
  const int last = chain ? sk_X509_num(chain) - 1 : 0;
  X509* at = chain && depth >= 0 && depth <= last ? sk_X509_value(chain, depth) : X509_STORE_CTX_get_current_cert(ctx);
  X509* authority = chain && depth >= 0 && depth < last ? sk_X509_value(chain, depth + 1) : nullptr;
  return self && self->Judge(error, depth, last, at, authority) ? 1 : 0;
}

StatusCode TrustList::Check(const crypto::Certificate& certificate, std::string_view sent, const Options& options,
                            std::string& why) const {
  const std::string subject = CertificateText(certificate);
  // Every other check needs a parsed certificate with an RSA key.
  if (!certificate.Valid()) {
    why = "not an X.509 certificate with an RSA key";
    return status::BadCertificateInvalid;
  }
  // What the peer sent after its own certificate.
  std::vector<X509Ptr> sentChain;
  if (!sent.empty()) {
    const auto* p = reinterpret_cast<const unsigned char*>(sent.data());
    const auto* end = p + sent.size();
    // sent begins with the peer's own certificate; it is parsed only to step past it. What follows
    // must be whole DER certificates, at most kMaxSentCertificates. One more, or any trailing
    // bytes that do not parse, refuses the certificate.
    X509* own = d2i_X509(nullptr, &p, static_cast<long>(sent.size()));
    bool chain = own != nullptr;
    X509_free(own);
    while (chain && p < end) {
      X509* cert = sentChain.size() < kMaxSentCertificates ? d2i_X509(nullptr, &p, end - p) : nullptr;
      if (!cert)
        chain = false;
      else
        sentChain.push_back(Own(cert));
    }
    ERR_clear_error();
    if (!chain) {
      why = subject + ": what follows it is not a chain of at most " + std::to_string(kMaxSentCertificates) +
            " certificates";
      return status::BadCertificateInvalid;
    }
  }
  // The lists usable for this certificate: those the folders check, and
  // those of an authority the peer sent.
  std::vector<std::pair<X509_CRL*, X509*>> lists;  // list, the authority that signed it
  // A list with a folder authority is always offered. A list awaiting its authority is offered
  // only when a sent certificate may sign lists and checks its signature; the first such
  // certificate is paired with it.
  for (const auto& list : m_lists) {
    if (list->authority) {
      lists.emplace_back(list->crl.get(), list->authority.get());
    } else if (list->awaitsAuthority) {
      for (const X509Ptr& authority : sentChain) {
        if (ListSignedBy(list->crl.get(), authority.get())) {
          lists.emplace_back(list->crl.get(), authority.get());
          break;
        }
      }
    }
  }

  SslPtr<X509_STORE> store(X509_STORE_new());
  SslPtr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
  SslPtr<STACK_OF(X509)> untrusted(sk_X509_new_null());
  SslPtr<STACK_OF(X509_CRL)> crls(sk_X509_CRL_new_null());
  if (!store || !ctx || !untrusted || !crls) {
    why = subject + ": out of memory";
    return status::BadOutOfMemory;
  }
  Verification verification;
  verification.options = &options;
  for (const X509Ptr& trusted : m_trusted) {
    X509_STORE_add_cert(store.get(), trusted.get());
    // direct when this exact certificate is among the trusted ones.
    verification.direct = verification.direct || X509_cmp(trusted.get(), certificate.Get()) == 0;
  }
  // The sent chain goes first, then issuers/certs. All are untrusted helpers that can only link a
  // chain to an anchor of trusted/.
  for (const X509Ptr& cert : sentChain) sk_X509_push(untrusted.get(), cert.get());
  for (const X509Ptr& cert : m_issuers) sk_X509_push(untrusted.get(), cert.get());
  for (const auto& [crl, authority] : lists) sk_X509_CRL_push(crls.get(), crl);
  // An authority of trusted/ ends a chain whether or not its own issuer is
  // known, as it always did.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
  int verified = 0;
  if (X509_STORE_CTX_init(ctx.get(), store.get(), certificate.Get(), untrusted.get()) == 1) {
    // set0 leaves the stack owned by crls, which lives until Check returns.
    X509_STORE_CTX_set0_crls(ctx.get(), crls.get());
    X509_STORE_CTX_set_verify_cb(ctx.get(), &Verification::Callback);
    X509_STORE_CTX_set_app_data(ctx.get(), &verification);
    verified = X509_verify_cert(ctx.get());
  }
  ERR_clear_error();
  // Runs only after a clean verification, so a refusal found here is the only one.
  if (verified == 1 && verification.code == status::Good) {
    // The end of the chain is trusted itself; OpenSSL finds the list of its
    // issuer only where that issuer is in the chain, which it never is.
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
    const int last = chain ? sk_X509_num(chain) - 1 : -1;
    X509* top = last >= 0 ? sk_X509_value(chain, last) : nullptr;
    // Skipped for a self-signed top, and for a direct certificate inside a longer chain. A direct
    // certificate standing alone (last 0) is checked here against its issuer's lists.
    if (top && (!verification.direct || last == 0) && !IsSelfSigned(top)) {
      for (const auto& [crl, authority] : lists) {
        X509_REVOKED* entry = nullptr;
        // The list must come from the top's issuer and hold an entry for it; the first list that
        // revokes it decides.
        if (!IssuedBy(top, authority) || X509_CRL_get0_by_cert(crl, &entry, top) != 1) continue;
        if (last == 0) {
          verification.Refuse(status::BadCertificateRevoked, "revoked by its authority " + Described(authority));
        } else {
          verification.Refuse(status::BadCertificateIssuerRevoked,
                              "its authority " + Described(top) + " revoked by " + Described(authority));
        }
        break;
      }
      ERR_clear_error();
    }
  }
  // Each authority let in without a list is logged once per thumbprint for the life of the
  // TrustLog.
  if (options.logUnknown && m_log) {
    for (const X509Ptr& authority : verification.unknown) {
      if (!m_log->Once("no list " + CertThumbprint(authority.get()))) continue;
      SecurityLog("no revocation list of the authority " + Described(authority.get()) +
                  " in pki/trusted/crl or pki/issuers/crl: the certificates it issued cannot be revoked");
    }
  }
  // A failed verification that set no code, such as a context that could not be set up, also
  // counts as untrusted.
  if (verification.code == status::BadCertificateUntrusted || (verified != 1 && verification.code == status::Good)) {
    why = subject + " is not trusted" + (verification.reason.empty() ? "" : " (" + verification.reason + ")");
    return status::BadCertificateUntrusted;
  }
  if (verification.code != status::Good) {
    why = subject + " refused: " + verification.reason;
    return verification.code;
  }
  // Last, so a certificate that is both out of its validity times and untrusted or revoked reports
  // the latter. CheckTime's sign picks the text: negative is not yet valid, positive expired.
  int time = certificate.CheckTime();
  if (time != 0) {
    why = subject + " " + (time < 0 ? "not yet valid" : "expired") + " (" + certificate.ValidityText() + ")";
    return status::BadCertificateTimeInvalid;
  }
  return status::Good;
}

std::vector<RevocationListEntry> TrustList::Lists() const {
  std::vector<RevocationListEntry> out;
  for (const auto& list : m_lists) {
    RevocationListEntry entry;
    entry.file = list->file;
    // A list that could not be read leaves authority, nextUpdate and entries as the entry's
    // defaults.
    if (list->crl) {
      entry.authority = NameText(X509_CRL_get_issuer(list->crl.get()));
      entry.nextUpdate = TimeText(X509_CRL_get0_nextUpdate(list->crl.get()));
      STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(list->crl.get());
      entry.entries = revoked ? static_cast<size_t>(sk_X509_REVOKED_num(revoked)) : 0;
    }
    // The first match decides: a list awaiting its authority also has a problem text, so it is
    // tested before the ignored case.
    entry.state = list->awaitsAuthority    ? "used only for a client that sends its authority: " + list->problem
                  : !list->problem.empty() ? "ignored: " + list->problem
                  : list->outOfDate        ? "out of date (still used)"
                                           : "in use";
    out.push_back(std::move(entry));
  }
  return out;
}

// The text holds the state of "trusted" and each of Folders(), each followed by its files, and is
// hashed with SHA-1. Two stamps differ when any of those files, or a folder itself, differs in
// size, inode or times, or is added or gone.
std::string TrustList::Stamp(const std::string& pkiFolder) {
  std::string state;
  std::vector<std::string> folders{"trusted"};
  folders.insert(folders.end(), Folders().begin(), Folders().end());
  for (const std::string& relative : folders) {
    const std::string folder = JoinPath(pkiFolder, relative);
    state += FileState(folder) + "\n";
    for (const std::string& name : FilesIn(folder)) state += FileState(JoinPath(folder, name)) + "\n";
  }
  return crypto::Sha1(state);
}

}  // namespace opcua
