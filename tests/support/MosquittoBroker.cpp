#include "MosquittoBroker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ChildProcesses.h"

namespace corvel_test {

namespace {

using Clock = std::chrono::steady_clock;

// The first start's tries at a port another program took meanwhile.
constexpr int kPortTries = 5;
// How often Start looks whether the broker listens yet.
constexpr std::chrono::milliseconds kProbeStep{2};

// The extensions of the test authority and of the certificates it signs.
constexpr const char* kOpensslConfig =
    "[req]\n"
    "distinguished_name = dn\n"
    "prompt = no\n"
    "[dn]\n"
    "CN = unused\n"
    "[authority]\n"
    "basicConstraints = critical,CA:TRUE\n"
    "keyUsage = critical,keyCertSign,cRLSign\n"
    "subjectKeyIdentifier = hash\n"
    "[leaf]\n"
    "basicConstraints = critical,CA:FALSE\n"
    "keyUsage = critical,digitalSignature,keyEncipherment\n"
    "extendedKeyUsage = serverAuth,clientAuth\n"
    "subjectKeyIdentifier = hash\n"
    "authorityKeyIdentifier = keyid\n";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a program to its end with its output in outputFile; its exit code,
// or -1 when it could not run.
int RunProgram(const std::vector<std::string>& args, const std::string& outputFile) {
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& arg : copy) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool IsIpAddress(const std::string& host) {
  in6_addr address6;
  in_addr address4;
  return ::inet_pton(AF_INET, host.c_str(), &address4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &address6) == 1;
}

}  // namespace

bool MosquittoBroker::Available() { return ::access(kProgram, X_OK) == 0; }

MosquittoBroker::MosquittoBroker(MosquittoOptions options) : m_options(std::move(options)) {
  std::string pattern = (std::filesystem::temp_directory_path() / "corvel-mosquitto-XXXXXX").string();
  if (::mkdtemp(pattern.data()) != nullptr) m_folder = pattern;
}

MosquittoBroker::~MosquittoBroker() {
  Kill();
  std::error_code ec;
  if (!m_folder.empty()) std::filesystem::remove_all(m_folder, ec);
}

std::string MosquittoBroker::Host() const { return "127.0.0.1"; }

std::string MosquittoBroker::Url() const {
  return std::string(m_options.tls ? "mqtts://" : "mqtt://") + Host() + ":" + std::to_string(m_port);
}

std::string MosquittoBroker::CaFile() {
  MakeTlsFiles();
  return m_folder + "/ca.crt";
}
std::string MosquittoBroker::OtherCaFile() {
  MakeTlsFiles();
  return m_folder + "/other-ca.crt";
}
std::string MosquittoBroker::ClientCertificateFile() {
  MakeTlsFiles();
  return m_folder + "/client.crt";
}
std::string MosquittoBroker::ClientKeyFile() {
  MakeTlsFiles();
  return m_folder + "/client.key";
}

bool MosquittoBroker::MakeTlsFiles() {
  if (m_tlsFilesMade) return true;
  if (m_folder.empty()) {
    m_error = "no temporary folder";
    return false;
  }
  const std::string config = m_folder + "/openssl.cnf";
  std::ofstream(config) << kOpensslConfig;
  const std::string output = m_folder + "/openssl.out";
  // Small EC keys: made in milliseconds.
  auto request = [&](const std::string& name, const std::string& subject) {
    return std::vector<std::string>{"/usr/bin/openssl",
                                    "req",
                                    "-config",
                                    config,
                                    "-x509",
                                    "-newkey",
                                    "ec",
                                    "-pkeyopt",
                                    "ec_paramgen_curve:prime256v1",
                                    "-nodes",
                                    "-days",
                                    "30",
                                    "-keyout",
                                    m_folder + "/" + name + ".key",
                                    "-out",
                                    m_folder + "/" + name + ".crt",
                                    "-subj",
                                    "/CN=" + subject};
  };
  auto signedBy = [&](std::vector<std::string> args, const std::string& authority) {
    for (const char* extra : {"-extensions", "leaf", "-CA"}) args.emplace_back(extra);
    args.push_back(m_folder + "/" + authority + ".crt");
    args.emplace_back("-CAkey");
    args.push_back(m_folder + "/" + authority + ".key");
    return args;
  };
  auto authority = [&](const std::string& name, const std::string& subject) {
    auto args = request(name, subject);
    args.emplace_back("-extensions");
    args.emplace_back("authority");
    return args;
  };
  const std::string& host = m_options.certificateHost;
  std::string names = (IsIpAddress(host) ? "IP:" : "DNS:") + host;
  if (host == "localhost") names += ",IP:127.0.0.1";
  auto server = signedBy(request("server", host), "ca");
  server.emplace_back("-addext");
  server.push_back("subjectAltName=" + names);
  const std::string clientName = m_options.users.empty() ? "client" : m_options.users.front().name;
  for (const auto& args : {authority("ca", "Corvel Test CA"), authority("other-ca", "Corvel Other CA"), server,
                           signedBy(request("client", clientName), "ca")}) {
    if (RunProgram(args, output) != 0) {
      m_error = "openssl failed: " + ReadFile(output);
      return false;
    }
  }
  m_tlsFilesMade = true;
  return true;
}

bool MosquittoBroker::WriteConfiguration() {
  std::ostringstream conf;
  // As root mosquitto would switch to its own user, which cannot read this
  // folder; "root" keeps it as it is.
  if (::geteuid() == 0) conf << "user root\n";
  conf << "per_listener_settings false\n"
       << "allow_anonymous " << (m_options.allowAnonymous ? "true" : "false") << "\n"
       << "persistence true\n"
       << "persistence_location " << m_folder << "/\n"
       << "log_dest file " << m_folder << "/mosquitto.log\n"
       << (m_options.debugLog ? "log_type all\n" : "log_type error\nlog_type warning\nlog_type notice\n")
       << "connection_messages true\n";
  if (m_options.maxInflightMessages > 0) conf << "max_inflight_messages " << m_options.maxInflightMessages << "\n";
  if (m_options.maxQueuedMessages != 0)
    conf << "max_queued_messages " << std::max(m_options.maxQueuedMessages, 0) << "\n";
  if (!m_options.users.empty()) {
    const std::string file = m_folder + "/passwords";
    const std::string output = m_folder + "/mosquitto_passwd.out";
    bool first = true;
    for (const auto& user : m_options.users) {
      std::vector<std::string> args{"/usr/bin/mosquitto_passwd", "-b", file, user.name, user.password};
      if (first) args.insert(args.begin() + 1, "-c");
      first = false;
      if (RunProgram(args, output) != 0) {
        m_error = "mosquitto_passwd failed: " + ReadFile(output);
        return false;
      }
    }
    conf << "password_file " << file << "\n";
  }
  if (!m_options.acl.empty()) {
    std::ofstream(m_folder + "/acl") << m_options.acl << "\n";
    conf << "acl_file " << m_folder << "/acl\n";
  }
  conf << "listener " << m_port << " 127.0.0.1\n";
  if (m_options.tls) {
    if (!MakeTlsFiles()) return false;
    conf << "cafile " << m_folder << "/ca.crt\n"
         << "certfile " << m_folder << "/server.crt\n"
         << "keyfile " << m_folder << "/server.key\n"
         << "require_certificate " << (m_options.requireClientCertificate ? "true" : "false") << "\n";
    if (m_options.useIdentityAsUsername) conf << "use_identity_as_username true\n";
  }
  std::ofstream(m_folder + "/mosquitto.conf") << conf.str();
  return true;
}

bool MosquittoBroker::Start(std::chrono::milliseconds timeout) {
  m_error.clear();
  if (Running()) return true;
  if (m_folder.empty()) {
    m_error = "no temporary folder";
    return false;
  }
  if (!Available()) {
    m_error = std::string(kProgram) + " is not installed";
    return false;
  }
  if (m_configured) return Launch(timeout);
  for (int attempt = 0; attempt < kPortTries; ++attempt) {
    m_port = FreePort();
    if (m_port == 0) {
      m_error = "no free port";
      return false;
    }
    if (!WriteConfiguration()) return false;
    if (Launch(timeout)) {
      m_configured = true;
      return true;
    }
    // Someone took the port between its check and mosquitto's bind.
    if (m_error.find("Address already in use") == std::string::npos) return false;
  }
  return false;
}

bool MosquittoBroker::Launch(std::chrono::milliseconds timeout) {
  const std::string program = kProgram;
  const std::string configFile = m_folder + "/mosquitto.conf";
  const std::string output = m_folder + "/mosquitto.out";
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    m_error = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    ::execl(program.c_str(), "mosquitto", "-c", configFile.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  m_pid = pid;
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_pid = -1;
      m_error = "mosquitto ended at its start: " + ReadFile(output) + ReadFile(m_folder + "/mosquitto.log");
      return false;
    }
    if (Listens()) return true;
    std::this_thread::sleep_for(kProbeStep);
  }
  m_error = "mosquitto does not listen on port " + std::to_string(m_port);
  Kill();
  return false;
}

bool MosquittoBroker::Listens() const {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(m_port));
  const bool listens = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  if (listens) m_probes++;
  return listens;
}

void MosquittoBroker::Reap(int signal, std::chrono::milliseconds patience) {
  if (m_pid <= 0) return;
  ::kill(m_pid, signal);
  const auto deadline = Clock::now() + patience;
  int status = 0;
  while (::waitpid(m_pid, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  m_pid = -1;
}

void MosquittoBroker::Stop() { Reap(SIGTERM, std::chrono::seconds(30)); }

void MosquittoBroker::Kill() { Reap(SIGKILL, std::chrono::seconds(30)); }

bool MosquittoBroker::Pause() { return m_pid > 0 && ::kill(m_pid, SIGSTOP) == 0; }

void MosquittoBroker::Resume() {
  if (m_pid > 0) ::kill(m_pid, SIGCONT);
}

bool MosquittoBroker::ReplaceAcl(const std::string& acl) {
  if (m_pid <= 0 || m_options.acl.empty()) return false;
  m_options.acl = acl;
  std::ofstream(m_folder + "/acl") << acl << "\n";
  const size_t reloads = CountInLog("Reloading config");
  return ::kill(m_pid, SIGHUP) == 0 && WaitForLog("Reloading config", reloads + 1);
}

std::string MosquittoBroker::LogText() const { return ReadFile(m_folder + "/mosquitto.log"); }

size_t MosquittoBroker::CountInLog(const std::string& text) const {
  std::istringstream in(LogText());
  size_t count = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find(text) != std::string::npos) ++count;
  return count;
}

size_t MosquittoBroker::Connections() const {
  const size_t all = CountInLog("New connection from");
  return all > m_probes ? all - m_probes : 0;
}

bool MosquittoBroker::WaitForLog(const std::string& text, size_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (CountInLog(text) >= count) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace corvel_test
