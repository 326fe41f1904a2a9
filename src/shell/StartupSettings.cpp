#include "shell/StartupSettings.h"

#include <unistd.h>

#include <algorithm>
#include <climits>

#include "base/Globals.h"
#include "base/RegSettings.h"
#include "base/SharedDefs.h"
#include "platform/HomeFolder.h"
#include "platform/IniFile.h"
#include "platform/StringUtil.h"

namespace {

constexpr int kMinTimeout9500 = 3000;
constexpr size_t kComputerNameMax = 15;

std::string WithSlash(std::string path) {
  if (!path.empty() && path.back() != '/') path.push_back('/');
  return path;
}

std::string DefaultLogFolder() { return platform::JoinPath(gExeFolder, "Log/"); }

}  // namespace

CommandSwitch ParseCommandLine(const std::vector<std::string>& args) {
  if (args.size() != 1) return CommandSwitch::kNone;
  if (args[0] == "Service") return CommandSwitch::kService;
  const std::string lower = platform::ToLower(args[0]);
  if (lower == "regserver") return CommandSwitch::kRegServer;
  if (lower == "unregserver") return CommandSwitch::kUnregServer;
  return CommandSwitch::kNone;
}

int ParseTestSwitch(const std::string& text) { return text.empty() || text == "0" ? 0 : 1; }

int ParseDebugSwitch(const std::string& text) {
  if (text.empty() || text == "0") return 0;
  int value = 0;
  return platform::ParseIniInteger(text, value) ? value : 1;
}

int ParseTimeout9500(const std::string& text) {
  int value = 0;
  if (!platform::ParseIniInteger(text, value) || value < kMinTimeout9500) return kMinTimeout9500;
  return value;
}

void ReadIniSwitches(const std::string& iniPath) {
  platform::IniFile ini;
  if (!ini.Load(iniPath)) return;
  // Taken together: a file that cannot be read leaves every switch as it was.
  const auto read = [&](const char* key) { return ini.ReadString("SYSTEM", key, ""); };
  const int test = ParseTestSwitch(read("Test"));
  const int debugView = ParseDebugSwitch(read("Debug_VIEW"));
  const int debugJoltaPardo = ParseDebugSwitch(read("Debug_JOLTA_PARDO"));
  const int debugMirra = ParseDebugSwitch(read("Debug_MIRRA"));
  const int debugPardoSlot = ParseDebugSwitch(read("Debug_PARDOSLOT"));
  const int timeout9500 = ParseTimeout9500(read("Timeout_9500"));
  gTestMode = test;
  gDebugView = debugView;
  gDebugJoltaPardo = debugJoltaPardo;
  gDebugMirra = debugMirra;
  gDebugPardoSlot = debugPardoSlot;
  gTimeout9500 = timeout9500;
}

int ReadRegistrySettings() {
  gHeartbeatTolerance = RegReadInt(gRegKeySystem, "Heartbeat Tolerance", 60);
  gSocketTimeout = RegReadInt(gRegKeySystem, "Socket Timeout", 30000);
  gModbusTimeout = RegReadInt(gRegKeySystem, "Modbus Timeout", 30000);
  gActiveTagPort = RegReadInt(gRegKeySystem, "Active Tag Port", 9900);
  gMasterPort = RegReadInt(gRegKeySystem, "Tulmar&Vexo Port", 502);
  const int sortType = RegReadInt(gRegKeySystem, "Sort Type", 1);
  gLogPath = RegReadString(gRegKeySystem, "Log Path", "");
  gSaveLog = RegReadInt(gRegKeySystem, "Save Log", 0);
  gShowLog = RegReadInt(gRegKeySystem, "Show Log", 0);
  gAutoSave = RegReadInt(gRegKeySystem, "Auto Save", 0);
  const int timeout = std::max(gSocketTimeout.load(), gModbusTimeout.load());
  gSocketTimeout = timeout;
  gModbusTimeout = timeout;
  return sortType;
}

void PrepareLogFolder() {
  if (gLogPath.empty()) {
    gLogPath = DefaultLogFolder();
    RegWriteString(gRegKeySystem, "Log Path", gLogPath);
  }
  EnsureLogFolder();
}

void EnsureLogFolder() {
  // Log files are named by appending to the folder.
  gLogPath = WithSlash(gLogPath);
  if (!gLogPath.empty() && (platform::DirectoryExists(gLogPath) || platform::CreateDirectories(gLogPath))) return;
  gLogPath = DefaultLogFolder();
  RegWriteString(gRegKeySystem, "Log Path", gLogPath);
  if (!platform::DirectoryExists(gLogPath)) platform::CreateDirectories(gLogPath);
}

std::string ReadHostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return std::string();
  return name;
}

pubsub::PublisherSettings ReadMqttSettings(std::vector<std::string>& lines) {
  using namespace pubsub;
  PublisherSettings s;
  s.broker = RegReadString(gRegKeySystem, kMqttBroker, "");
  s.publisherId = RegReadString(gRegKeySystem, kMqttPublisherId, "");
  s.topicPrefix = RegReadString(gRegKeySystem, kMqttTopicPrefix, "");
  s.clientId = RegReadString(gRegKeySystem, kMqttClientId, "");
  s.user = RegReadString(gRegKeySystem, kMqttUser, "");
  s.passwordFile = RegReadString(gRegKeySystem, kMqttPasswordFile, "");
  s.caFile = RegReadString(gRegKeySystem, kMqttCaFile, "");
  s.certificateFile = RegReadString(gRegKeySystem, kMqttCertificateFile, "");
  s.keyFile = RegReadString(gRegKeySystem, kMqttKeyFile, "");
  const int limit = RegReadInt(gRegKeySystem, kMqttQueueLimitMB, 1024);
  if (limit < 1) {
    lines.push_back(StringFormat("%s %d is not a size; 1024 is used", kMqttQueueLimitMB, limit));
    s.queueLimitMB = 1024;
  } else {
    s.queueLimitMB = static_cast<uint32_t>(limit);
  }
  return s;
}

std::string ReadComputerName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return std::string();
  std::string text(name);
  if (text.size() > kComputerNameMax) text.resize(kComputerNameMax);
  return text;
}
