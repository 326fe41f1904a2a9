#include "opcua/CertificateStore.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "opcua/SecureFile.h"
#include "opcua/StatusCodes.h"

namespace opcua {

namespace {

constexpr size_t kMaxKeyFileBytes = 65536;
constexpr size_t kMaxFilesPerFolder = 1000;

std::string Join(const std::string& folder, const std::string& name) {
  return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

bool SafeFileName(const std::string& name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

}  // namespace

CertificateStore::CertificateStore(std::string pkiFolder) : m_folder(std::move(pkiFolder)) {}

std::string CertificateStore::PkiFolder(const std::string& homeFolder) { return Join(homeFolder, "pki"); }

std::string CertificateStore::Folder(List which) const {
  return Join(m_folder, which == List::Trusted ? "trusted" : "rejected");
}

bool CertificateStore::Open(const OwnCertificateRequest& request, std::string& error) {
  std::string own = Join(m_folder, "own");
  std::string privateFolder = Join(own, "private");
  for (const std::string& folder : {m_folder, own, privateFolder, Folder(List::Trusted), Folder(List::Rejected)}) {
    if (!MakeFolder(folder, 0700)) {
      error = "cannot create " + folder;
      return false;
    }
  }
  ::chmod(privateFolder.c_str(), 0700);
  std::string certPath = Join(own, "cert.der");
  std::string keyPath = Join(privateFolder, "key.pem");
  std::string certBytes, keyBytes;
  if (ReadSmallFile(certPath, kMaxCertificateBytes, certBytes) && ReadSmallFile(keyPath, kMaxKeyFileBytes, keyBytes)) {
    crypto::Certificate cert = crypto::Certificate::FromBytes(certBytes);
    crypto::KeyPtr key = crypto::PrivateKeyFromPem(keyBytes);
    std::string probe, signature;
    // The pair must belong together and the key be long enough for every policy.
    if (cert.Valid() && key && cert.KeyBits() >= 2048 && cert.KeyBits() <= 4096 &&
        crypto::RsaSign(key, crypto::RsaSignature::Pkcs1Sha256, "probe", signature) &&
        crypto::RsaVerify(cert.PublicKey(), crypto::RsaSignature::Pkcs1Sha256, "probe", signature)) {
      struct stat st {};
      if (::stat(keyPath.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
        SecurityLog("private key " + keyPath + " was readable by others; made owner-only");
        ::chmod(keyPath.c_str(), 0600);
      }
      std::string stale = StaleFor(cert, request);
      if (stale.empty() || !KeepPrevious(cert, certBytes, keyBytes, stale)) {
        if (cert.CheckTime() != 0) SecurityLog("own certificate " + certPath + " is outside its validity");
        m_own = std::move(cert);
        m_ownKey = std::move(key);
        return true;
      }
    } else {
      SecurityLog("own certificate or key in " + own + " unusable; a new one is made");
    }
  }

  crypto::KeyPtr key = crypto::GenerateRsaKey(2048);
  if (!key) {
    error = "cannot generate an RSA key: " + crypto::LastError();
    return false;
  }
  crypto::CertificateRequest cr;
  cr.commonName = request.applicationName + "@" + request.hostName;
  cr.organization = request.applicationName;
  cr.applicationUri = request.applicationUri;
  cr.dnsNames.push_back(request.hostName);
  if (request.hostName != "localhost") cr.dnsNames.push_back("localhost");
  cr.ipAddresses = request.ipAddresses;
  std::string der = crypto::MakeSelfSignedDer(key, cr);
  crypto::Certificate cert = crypto::Certificate::FromBytes(der);
  if (!cert.Valid()) {
    error = "cannot make the own certificate: " + crypto::LastError();
    return false;
  }
  if (!WriteFileAtomic(keyPath, crypto::PrivateKeyToPem(key), 0600) || !WriteFileAtomic(certPath, der, 0644)) {
    error = "cannot write the own certificate into " + own;
    return false;
  }
  SecurityLog("own certificate made: " + certPath + " (" + cr.applicationUri + ")");
  m_own = std::move(cert);
  m_ownKey = std::move(key);
  return true;
}

std::string CertificateStore::StaleFor(const crypto::Certificate& cert, const OwnCertificateRequest& request) {
  const std::string uri = cert.ApplicationUri();
  if (uri != request.applicationUri) {
    return (uri.empty() ? "names no application URI" : "is made for " + uri) + ", not for the application URI " +
           request.applicationUri;
  }
  std::vector<std::string> dnsNames = cert.DnsNames();
  bool namesHost = std::any_of(dnsNames.begin(), dnsNames.end(), [&](const std::string& name) {
    return name.size() == request.hostName.size() &&
           ::strncasecmp(name.c_str(), request.hostName.c_str(), name.size()) == 0;
  });
  if (!request.hostName.empty() && !namesHost) return "does not name the host " + request.hostName;
  return {};
}

bool CertificateStore::KeepPrevious(const crypto::Certificate& cert, const std::string& certBytes,
                                    const std::string& keyBytes, const std::string& stale) {
  // Named by the thumbprint, so that each pair kept has a name of its own
  // and the certificate and its key are found together.
  const std::string suffix = ".previous-" + cert.ThumbprintHex();
  const std::string own = Join(m_folder, "own");
  const std::string certPath = Join(own, "cert" + suffix + ".der");
  const std::string keyPath = Join(Join(own, "private"), "key" + suffix + ".pem");
  if (!WriteFileAtomic(keyPath, keyBytes, 0600) || !WriteFileAtomic(certPath, certBytes, 0644)) {
    SecurityLog("own certificate " + Join(own, "cert.der") + " " + stale + ", but it cannot be kept as " + certPath +
                "; it stays in use");
    return false;
  }
  SecurityLog("own certificate " + Join(own, "cert.der") + " " + stale + "; kept as " + certPath + " with its key " +
              keyPath + ", a new one is made");
  return true;
}

std::vector<crypto::Certificate> CertificateStore::LoadFolder(const std::string& folder) const {
  std::vector<crypto::Certificate> out;
  std::error_code ec;
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (++files > kMaxFilesPerFolder) break;
    if (!entry.is_regular_file(ec)) continue;
    std::string bytes;
    if (!ReadSmallFile(entry.path().string(), kMaxCertificateBytes, bytes)) continue;
    crypto::Certificate cert = crypto::Certificate::FromBytes(bytes);
    if (cert.Valid()) out.push_back(std::move(cert));
  }
  return out;
}

StatusCode CertificateStore::Validate(const crypto::Certificate& certificate, std::string& why) {
  if (!certificate.Valid()) {
    why = "not an X.509 certificate with an RSA key";
    return status::BadCertificateInvalid;
  }
  std::vector<crypto::Certificate> trusted = LoadFolder(Folder(List::Trusted));
  bool isTrusted = std::any_of(trusted.begin(), trusted.end(), [&](const crypto::Certificate& t) {
    return t.Thumbprint() == certificate.Thumbprint();
  });
  if (!isTrusted && !trusted.empty()) {
    // Issued by a trusted authority: the chain ends in a certificate of trusted/.
    X509_STORE* store = X509_STORE_new();
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    if (store && ctx) {
      for (const crypto::Certificate& t : trusted) X509_STORE_add_cert(store, t.Get());
      X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
      if (X509_STORE_CTX_init(ctx, store, certificate.Get(), nullptr) == 1) {
        isTrusted = X509_verify_cert(ctx) == 1;
      }
    }
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    ERR_clear_error();
  }
  if (!isTrusted) {
    why = "certificate \"" + certificate.CommonName() + "\" [" + certificate.ThumbprintHex() + "] is not trusted";
    if (StoreRejected(certificate)) why += "; kept in " + Folder(List::Rejected);
    return status::BadCertificateUntrusted;
  }
  int time = certificate.CheckTime();
  if (time != 0) {
    why = "certificate \"" + certificate.CommonName() + "\" " + (time < 0 ? "not yet valid" : "expired") + " (" +
          certificate.ValidityText() + ")";
    return status::BadCertificateTimeInvalid;
  }
  return status::Good;
}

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

bool CertificateStore::StoreRejected(const crypto::Certificate& certificate) {
  std::lock_guard<std::mutex> lock(m_rejectedMutex);
  std::string folder = Folder(List::Rejected);
  std::string path = Join(folder, FileNameFor(certificate));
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
  if (!WriteFileAtomic(Join(trusted, name), cert.Der(), 0644)) {
    error = "cannot write into " + trusted;
    return false;
  }
  ::unlink(Join(Folder(List::Rejected), name).c_str());
  return true;
}

bool CertificateStore::TrustRejected(const std::string& file, std::string& error) {
  if (!SafeFileName(file)) {
    error = "not a file name: " + file;
    return false;
  }
  return TrustFile(Join(Folder(List::Rejected), file), error);
}

bool CertificateStore::Remove(List which, const std::string& file) {
  if (!SafeFileName(file)) return false;
  return ::unlink(Join(Folder(which), file).c_str()) == 0;
}

}  // namespace opcua
