#pragma once

// The publisher's settings (values of the settings store, read at start)
// and the checks of the files they name.

#include <cstdint>
#include <string>

namespace pubsub {

// Where the broker is: "mqtt://host:port" or "mqtts://host:port".
struct BrokerAddress {
  bool tls = false;
  std::string host;
  uint16_t port = 0;
  // "mqtt://host:port" (an IPv6 address in brackets).
  std::string Url() const;
};

// Parses "mqtt://host[:port]" (port 1883 by default) or "mqtts://host[:port]"
// (8883); the scheme in any case, a host name of letters, digits, '-', '.'
// and '_', or an IPv6 address in brackets. Nothing may follow the port but
// one "/". false with the reason otherwise (no scheme, another scheme, no
// host, a port that is not 1 to 65535, a user or path in the URL), as a
// whole log line: "MQTT Broker \"http://x\" is not mqtt:// or mqtts://" (a
// user and password in the URL shown as "***").
bool ParseBrokerUrl(const std::string& text, BrokerAddress& out, std::string& error);

// The file checks below tell why a file is refused in a text that starts
// with its path; the caller puts the setting's name before it, so that the
// log line reads "MQTT Password File /etc/x/pw: No such file or directory"
// or "MQTT Password File /etc/x/pw may be read by other users (mode 0644);
// it is not used". A file's contents never appear in it.

// Reads a file that holds a secret (the broker password): its whole
// contents less one final newline ("\n" or "\r\n"). Refused (false) when
// the file is missing, is not a regular file, cannot be read, is larger
// than 64 KiB, or may be used by users other than its owner (any permission
// for group or others).
bool ReadSecretFile(const std::string& path, std::string& secret, std::string& error);

// A CA or certificate file: it exists, is a regular file and can be read.
bool CheckReadableFile(const std::string& path, std::string& error);
// A private key file: as CheckReadableFile, and no permission for group or
// others (as ReadSecretFile).
bool CheckPrivateFile(const std::string& path, std::string& error);

// The values as the settings store holds them (key ...\System).
struct PublisherSettings {
  std::string broker;            // "MQTT Broker"; empty: the publisher is off
  std::string publisherId;       // "MQTT Publisher Id"; empty: the host name
  std::string topicPrefix;       // "MQTT Topic Prefix"; empty: "opcua"
  std::string clientId;          // "MQTT Client Id"; empty: the publisher id
  std::string user;              // "MQTT User"
  std::string passwordFile;      // "MQTT Password File"
  std::string caFile;            // "MQTT CA File"
  std::string certificateFile;   // "MQTT Certificate File"
  std::string keyFile;           // "MQTT Key File"
  uint32_t queueLimitMB = 1024;  // "MQTT Queue Limit MB"

  bool Enabled() const { return !broker.empty(); }
};

// The names of the values in the settings store.
inline constexpr const char* kMqttBroker = "MQTT Broker";
inline constexpr const char* kMqttPublisherId = "MQTT Publisher Id";
inline constexpr const char* kMqttTopicPrefix = "MQTT Topic Prefix";
inline constexpr const char* kMqttClientId = "MQTT Client Id";
inline constexpr const char* kMqttUser = "MQTT User";
inline constexpr const char* kMqttPasswordFile = "MQTT Password File";
inline constexpr const char* kMqttCaFile = "MQTT CA File";
inline constexpr const char* kMqttCertificateFile = "MQTT Certificate File";
inline constexpr const char* kMqttKeyFile = "MQTT Key File";
inline constexpr const char* kMqttQueueLimitMB = "MQTT Queue Limit MB";

}  // namespace pubsub
