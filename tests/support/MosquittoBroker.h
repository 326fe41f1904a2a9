#pragma once

// Debian's mosquitto broker as a child of a test, on a free port of
// 127.0.0.1, with a configuration in a temporary folder of its own (removed
// with the object): anonymous access or a password file of given users, an
// ACL, TLS with an authority, a server certificate and client certificates
// made at start, and persistence in that folder, so that retained messages
// outlive a Stop and Start on the same port.
//
//   corvel_test::MosquittoOptions options;
//   options.users = {{"alice", "secret"}};
//   options.allowAnonymous = false;
//   corvel_test::MosquittoBroker broker(options);
//   SKIP_WITHOUT_MOSQUITTO();
//   ASSERT_TRUE(broker.Start()) << broker.Error();
//   ... connect to broker.Url() ...
//
// Start waits until the broker listens (it probes the port); nothing here
// sleeps for a fixed time. The broker dies with the test's thread that
// started it (PR_SET_PDEATHSIG), so a crashing test leaves none behind.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace corvel_test {

struct MqttUser {
  std::string name;
  std::string password;
};

struct MosquittoOptions {
  // Clients without a user name are let in.
  bool allowAnonymous = true;
  // The password file's users (none: no password file).
  std::vector<MqttUser> users;
  // The ACL file's lines as mosquitto reads them ("user alice", "topic
  // readwrite data/#", "pattern write status/%u"...); empty: no ACL, every
  // client may publish and subscribe to everything.
  std::string acl;
  // A TLS listener instead of the plain one.
  bool tls = false;
  // The name the server certificate is made for (with 127.0.0.1 beside it);
  // another name makes a host name mismatch.
  std::string certificateHost = "localhost";
  // The broker asks for a client certificate signed by CaFile().
  bool requireClientCertificate = false;
  // The common name of the client certificate is the user name; a client
  // without a certificate is refused (bad user name or password).
  bool useIdentityAsUsername = false;
  // Every packet in the log (mosquitto's debug lines); false for a load
  // test: connections and errors only.
  bool debugLog = true;
  // Messages the broker holds in flight per client (mosquitto's
  // max_inflight_messages; 0: mosquitto's own default).
  int maxInflightMessages = 0;
  // QoS 1 messages the broker queues per client beyond those in flight
  // (mosquitto's max_queued_messages; 0: mosquitto's own default of 1000,
  // -1: no limit). Beyond it the broker drops them.
  int maxQueuedMessages = 0;
};

class MosquittoBroker {
 public:
  static constexpr const char* kProgram = "/usr/sbin/mosquitto";
  // The broker program is installed (tests without it are skipped).
  static bool Available();

  explicit MosquittoBroker(MosquittoOptions options = {});
  ~MosquittoBroker();  // kills the broker, removes the folder
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  // Starts the broker (again, on the same port) and waits until it listens;
  // false with Error() when it could not (the first start takes another
  // port when someone else took the one chosen).
  bool Start(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Ends it with SIGTERM and waits for its end (retained messages are saved).
  void Stop();
  // Ends it with SIGKILL (nothing is saved, no client is told).
  void Kill();
  // Holds it stopped (SIGSTOP): its clients' packets wait unanswered in
  // their sockets until Resume (SIGCONT).
  bool Pause();
  void Resume();
  // Puts new ACL lines in place of those the broker has (it was started
  // with an ACL) and has it read them again (SIGHUP); true once it says so.
  bool ReplaceAcl(const std::string& acl);
  bool Running() const { return m_pid > 0; }

  int Port() const { return m_port; }
  // "mqtt://127.0.0.1:<port>", or "mqtts://<certificateHost>:<port>" with TLS.
  std::string Url() const;
  // The host name a client connects to: 127.0.0.1, or the certificate's
  // host with TLS (so that its name is checked).
  std::string Host() const;
  const std::string& Folder() const { return m_folder; }
  const std::string& Error() const { return m_error; }

  // TLS files (made at the first Start with tls, also for a plain broker
  // when asked for): the authority that signed the broker's and the
  // client's certificates, another one that signed nothing of it, and a
  // client certificate ("client", or the first user's name) with its key.
  std::string CaFile();
  std::string OtherCaFile();
  std::string ClientCertificateFile();
  std::string ClientKeyFile();

  // The client connections the broker accepted so far (its own probes at
  // Start left out).
  size_t Connections() const;
  // mosquitto's log so far.
  std::string LogText() const;
  // How many lines of the log hold text.
  size_t CountInLog(const std::string& text) const;
  // Waits until the log holds text at least count times.
  bool WaitForLog(const std::string& text, size_t count = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

 private:
  bool MakeTlsFiles();
  bool WriteConfiguration();
  bool Launch(std::chrono::milliseconds timeout);
  bool Listens() const;
  void Reap(int signal, std::chrono::milliseconds patience);

  MosquittoOptions m_options;
  std::string m_folder;
  std::string m_error;
  int m_port = 0;
  pid_t m_pid = -1;
  bool m_tlsFilesMade = false;
  bool m_configured = false;
  mutable size_t m_probes = 0;  // connections of Listens
};

}  // namespace corvel_test

// In a test body: skips the test when Debian's mosquitto is not installed.
#define SKIP_WITHOUT_MOSQUITTO()                                                     \
  do {                                                                               \
    if (!corvel_test::MosquittoBroker::Available())                                  \
      GTEST_SKIP() << corvel_test::MosquittoBroker::kProgram << " is not installed"; \
  } while (false)
