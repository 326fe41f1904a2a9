// The publisher's settings: the broker's URL, and the checks of the files
// the settings name (a password file is read only when no one but its owner
// may use it, and its contents never show in an error).

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "TempHome.h"
#include "pubsub/Settings.h"

namespace pubsub {
namespace {

// Each URL must parse, clear the stale error and come back normalized: scheme lowercased, host
// kept as written, port 1883 or 8883 when absent, leading zeros and a trailing slash dropped, and
// an IPv6 host stored without brackets but bracketed again by Url().
TEST(PubSubSettings, BrokerUrlsTakenWithTheirDefaultPorts) {
  struct Case {
    std::string text;
    bool tls;
    std::string host;
    uint16_t port;
    std::string url;
  } cases[] = {
      {"mqtt://h", false, "h", 1883, "mqtt://h:1883"},
      {"mqtt://h:1884", false, "h", 1884, "mqtt://h:1884"},
      {"mqtts://h", true, "h", 8883, "mqtts://h:8883"},
      {"MQTTS://H:8884/", true, "H", 8884, "mqtts://H:8884"},
      {"Mqtt://broker.example.com:65535", false, "broker.example.com", 65535, "mqtt://broker.example.com:65535"},
      {"mqtt://10.0.0.5:1", false, "10.0.0.5", 1, "mqtt://10.0.0.5:1"},
      {"mqtt://[::1]:1883", false, "::1", 1883, "mqtt://[::1]:1883"},
      {"mqtts://[fd00:1::20]/", true, "fd00:1::20", 8883, "mqtts://[fd00:1::20]:8883"},
      {"mqtt://my_broker:01883", false, "my_broker", 1883, "mqtt://my_broker:1883"},
  };
  for (const Case& c : cases) {
    BrokerAddress address;
    // Starts non-empty so the test sees success set the error to "".
    std::string error = "stale";
    ASSERT_TRUE(ParseBrokerUrl(c.text, address, error)) << c.text << ": " << error;
    EXPECT_EQ(error, "");
    EXPECT_EQ(address.tls, c.tls) << c.text;
    EXPECT_EQ(address.host, c.host) << c.text;
    EXPECT_EQ(address.port, c.port) << c.text;
    EXPECT_EQ(address.Url(), c.url) << c.text;
  }
}

// Each refused URL gives one error of the form MQTT Broker "shown" reason, where shown is the URL
// with any user part, password included, replaced by ***.
TEST(PubSubSettings, BrokerUrlsRefusedWithTheReason) {
  const std::string port = "has a port that is not 1 to 65535";
  const std::string noHost = "has no host";
  const std::string scheme = "is not mqtt:// or mqtts://";
  const std::string user = "holds a user; set MQTT User and MQTT Password File instead";
  const std::string path = "has a path; only mqtt://host:port or mqtts://host:port is taken";
  struct Case {
    std::string text;
    std::string shown;  // the URL as the error shows it
    std::string reason;
  } cases[] = {
      {"mqtt://h:0", "mqtt://h:0", port},
      {"mqtt://h:65536", "mqtt://h:65536", port},
      {"mqtt://h:x", "mqtt://h:x", port},
      {"mqtt://h:", "mqtt://h:", port},
      {"mqtt://h:-1", "mqtt://h:-1", port},
      {"mqtt://h:1883x", "mqtt://h:1883x", port},
      {"mqtt://h:99999999999999999999", "mqtt://h:99999999999999999999", port},
      {"mqtt://[::1]:", "mqtt://[::1]:", port},
      {"http://h", "http://h", scheme},
      {"http://x", "http://x", scheme},
      {"", "", scheme},
      {"h:1883", "h:1883", scheme},
      {"mqtt:/h", "mqtt:/h", scheme},
      {"mqtt://", "mqtt://", noHost},
      {"mqtt://:1883", "mqtt://:1883", noHost},
      {"mqtt://[]:1883", "mqtt://[]:1883", noHost},
      {"mqtt://user@h", "mqtt://***@h", user},
      // A password in the URL never reaches the log.
      {"mqtt://user:pw@h:1883/", "mqtt://***@h:1883/", user},
      {"http://user:pw@h", "http://***@h", scheme},
      {"mqtt://h/path", "mqtt://h/path", path},
      {"mqtt://h//", "mqtt://h//", path},
      {"mqtt://[::1", "mqtt://[::1", "has an IPv6 address without its closing ]"},
      {"mqtt://[not:an:address]:1883", "mqtt://[not:an:address]:1883", "has no valid IPv6 address"},
      {"mqtt://[::1]x", "mqtt://[::1]x", "has something other than a port after its host"},
      {"mqtt://ho st", "mqtt://ho st", "has a host name with a character no host name has"},
      {"mqtt://h?x=1", "mqtt://h?x=1", "has a host name with a character no host name has"},
  };
  for (const Case& c : cases) {
    BrokerAddress address;
    // A preset host shows that a failed parse leaves the address untouched, with no partial
    // results.
    address.host = "before";
    std::string error;
    EXPECT_FALSE(ParseBrokerUrl(c.text, address, error)) << c.text;
    EXPECT_EQ(error, "MQTT Broker \"" + c.shown + "\" " + c.reason);
    EXPECT_EQ(address.host, "before") << c.text;
  }
}

// Files in a temporary folder with the modes a test gives them.
class PubSubFiles : public ::testing::Test {
 protected:
  // Writes the file in the temporary folder, then sets the exact mode with chmod, so the mode does
  // not rest on how the file was created.
  std::string File(const std::string& name, const std::string& contents, mode_t mode) {
    m_home.Write(name, contents);
    const std::string path = m_home.File(name);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
  std::string Folder(const std::string& name) {
    std::filesystem::create_directories(m_home.File(name));
    return m_home.File(name);
  }
  // A named pipe with owner-only mode, so only its file type can be what refuses it.
  std::string Fifo(const std::string& name) {
    const std::string path = m_home.File(name);
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    return path;
  }

  // Holds each test's files; File gives the paths inside it.
  corvel_test::TempHome m_home;
};

// One trailing "\n" or "\r\n" is dropped, and only one: a second newline, a lone "\r" and trailing
// spaces stay; an empty file gives an empty secret, exactly 64 KiB is taken, and mode 0400 passes
// as 0600 does.
TEST_F(PubSubFiles, SecretFileIsItsContentsLessOneNewline) {
  struct Case {
    std::string contents;
    mode_t mode;
    std::string secret;
  } cases[] = {
      {"secret\n", 0600, "secret"},
      {"a\r\n", 0600, "a"},
      {"two\n\n", 0600, "two\n"},
      {"no newline", 0400, "no newline"},
      {" spaces kept \t\n", 0600, " spaces kept \t"},
      {"cr\r", 0600, "cr\r"},
      {"", 0600, ""},
      {std::string(64 * 1024, 'x'), 0600, std::string(64 * 1024, 'x')},
  };
  int n = 0;
  for (const Case& c : cases) {
    // n gives each case its own file name.
    const std::string path = File("pw" + std::to_string(n++), c.contents, c.mode);
    std::string secret = "stale";
    std::string error;
    ASSERT_TRUE(ReadSecretFile(path, secret, error)) << error;
    EXPECT_EQ(secret, c.secret);
    EXPECT_EQ(error, "");
  }
  // Through a link, as /run/secrets and the like give it.
  const std::string target = File("target", "linked\n", 0600);
  const std::string link = m_home.File("link");
  // The link is followed and read as its 0600 target.
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  std::string secret, error;
  EXPECT_TRUE(ReadSecretFile(link, secret, error)) << error;
  EXPECT_EQ(secret, "linked");
}

// Any group or other bit refuses the file, with one reason for read (0644, 0640, 0604), another
// for write (0620) and another for the rest (0601); oversize, missing, folder and FIFO paths are
// refused too.
TEST_F(PubSubFiles, SecretFileRefusedWithTheReasonAndNeverItsContents) {
  const std::string contents = "hunter2-topsecret\n";
  const std::string open0644 = File("pw0644", contents, 0644);
  const std::string open0640 = File("pw0640", contents, 0640);
  const std::string open0604 = File("pw0604", contents, 0604);
  const std::string open0620 = File("pw0620", contents, 0620);
  const std::string open0601 = File("pw0601", contents, 0601);
  // One byte past the 64 KiB that the previous test shows is taken.
  const std::string tooLong = File("long", std::string(64 * 1024 + 1, 's'), 0600);
  const std::string missing = m_home.File("missing");
  const std::string folder = Folder("folder");
  const std::string fifo = Fifo("fifo");  // opened without waiting for a writer
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {open0644, open0644 + " may be read by other users (mode 0644); it is not used"},
      {open0640, open0640 + " may be read by other users (mode 0640); it is not used"},
      {open0604, open0604 + " may be read by other users (mode 0604); it is not used"},
      {open0620, open0620 + " may be changed by other users (mode 0620); it is not used"},
      {open0601, open0601 + " is open to other users (mode 0601); it is not used"},
      {tooLong, tooLong + " is larger than 64 KiB; it is not used"},
      {missing, missing + ": No such file or directory"},
      {folder, folder + " is a folder, not a file"},
      {fifo, fifo + " is not a regular file"},
  };
  for (const Case& c : cases) {
    std::string secret = "stale";
    std::string error;
    EXPECT_FALSE(ReadSecretFile(c.path, secret, error)) << c.path;
    EXPECT_EQ(error, c.error);
    // The contents must reach neither the error nor the secret, which may keep "stale" or be
    // cleared.
    EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
    EXPECT_EQ(secret.find("hunter2"), std::string::npos);
  }
  // The line the operator reads, with the setting's name before it.
  std::string secret, error;
  // The error starts with the path, not the setting's name; the caller puts kMqttPasswordFile and
  // a space before it.
  ReadSecretFile("/nonexistent-corvel/pw", secret, error);
  EXPECT_EQ(std::string(kMqttPasswordFile) + " " + error,
            "MQTT Password File /nonexistent-corvel/pw: No such file or directory");
}

// What each check says of path: "1" or "0" and its error, a line each.
std::string ChecksOf(const std::string& path) {
  // Runs all three checks on one path; error is shared, so each line shows whatever error holds
  // after that check.
  std::string secret, error, said;
  said += (ReadSecretFile(path, secret, error) ? "1 " : "0 ") + error + "\n";
  said += (CheckReadableFile(path, error) ? "1 " : "0 ") + error + "\n";
  said += (CheckPrivateFile(path, error) ? "1 " : "0 ") + error + "\n";
  return said;
}

// Root reads any file: as root the checks run in a child that has become
// the user nobody.
std::string ChecksOfAsAUser(const std::string& path) {
  // Without root the checks run here; root would read a 0200 file anyway, so the refusal could
  // never be seen.
  if (::geteuid() != 0) return ChecksOf(path);
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    // Supplementary groups go first and the group before the user, since after setuid the process
    // could no longer change its groups; exit code 2 marks a failed drop.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const std::string said = ChecksOf(path);
    // A short write exits with 3; _exit skips the exit handlers the child inherited from the test
    // process.
    const bool written = ::write(out[1], said.data(), said.size()) == static_cast<ssize_t>(said.size());
    ::_exit(written ? 0 : 3);
  }
  ::close(out[1]);
  std::string said;
  char buffer[512];
  // Reads until end of file, which comes only once both the child's write end and the parent's
  // copy, closed above, are gone.
  for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<size_t>(got));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // An exit other than 0, or a signal, returns a text the expected lines never equal, so the test
  // fails showing the status.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child ended with " + std::to_string(status);
  return said;
}

TEST_F(PubSubFiles, FileThatCannotBeReadIsRefused) {
  // Any user may pass the home folder: the file's own mode refuses.
  ASSERT_EQ(::chmod(m_home.Path().c_str(), 0711), 0);
  // Mode 0200 lets only the owner write and no one read, so as nobody each check reports
  // Permission denied.
  const std::string path = File("locked", "x", 0200);
  const std::string refused = "0 " + path + ": Permission denied\n";
  EXPECT_EQ(ChecksOfAsAUser(path), refused + refused + refused);
}

// CheckReadableFile takes a world-readable certificate, while CheckPrivateFile refuses group or
// other read as the password check does; both refuse missing files and folders, and the readable
// check refuses a FIFO.
TEST_F(PubSubFiles, CertificateFilesReadableAndKeyFilesPrivate) {
  const std::string ca = File("ca.pem", "CERT", 0644);
  const std::string key = File("key.pem", "KEY", 0600);
  const std::string openKey = File("open-key.pem", "KEY", 0640);
  const std::string folder = Folder("certs");
  const std::string fifo = Fifo("fifo");
  const std::string missing = m_home.File("none.pem");
  std::string error;

  EXPECT_TRUE(CheckReadableFile(ca, error)) << error;
  EXPECT_TRUE(CheckReadableFile(key, error)) << error;
  EXPECT_TRUE(CheckPrivateFile(key, error)) << error;
  EXPECT_EQ(error, "");

  struct Case {
    bool privateKey;
    std::string path;
    std::string error;
  } cases[] = {
      {true, ca, ca + " may be read by other users (mode 0644); it is not used"},
      {true, openKey, openKey + " may be read by other users (mode 0640); it is not used"},
      {true, missing, missing + ": No such file or directory"},
      {true, folder, folder + " is a folder, not a file"},
      {false, missing, missing + ": No such file or directory"},
      {false, folder, folder + " is a folder, not a file"},
      {false, fifo, fifo + " is not a regular file"},
  };
  for (const Case& c : cases) {
    // error is reused across cases, so clearing it shows each failure sets it.
    error.clear();
    EXPECT_FALSE(c.privateKey ? CheckPrivateFile(c.path, error) : CheckReadableFile(c.path, error)) << c.path;
    EXPECT_EQ(error, c.error);
    // File contents must never appear in the error.
    EXPECT_EQ(error.find("KEY"), std::string::npos);
  }
}

}  // namespace
}  // namespace pubsub
