#pragma once

// The process settings that start-up reads: the command line, the [SYSTEM]
// switches of CORVELOPC.ini, the values of the settings store and the log
// folder. No widgets here.

#include <string>
#include <vector>

#include "pubsub/Settings.h"

// The one argument the program looks at.
enum class CommandSwitch {
  kNone,
  kService,      // "Service", exact case
  kRegServer,    // "regserver", any case
  kUnregServer,  // "unregserver", any case
};
// args without the program name. Anything but exactly one known argument is kNone.
CommandSwitch ParseCommandLine(const std::vector<std::string>& args);

// [SYSTEM] switch rules. text is the value as read; missing counts as empty.
// "Test": off for empty or "0", on for any other text.
int ParseTestSwitch(const std::string& text);
// "Debug_VIEW" and the other debug switches: 0 for empty or "0", the value
// when it is an integer, else 1.
int ParseDebugSwitch(const std::string& text);
// "Timeout_9500": 3000 when empty, not an integer or below 3000.
int ParseTimeout9500(const std::string& text);

// Reads the [SYSTEM] switches of the ini file into gTestMode, the debug
// switches and gTimeout9500. A file that cannot be read changes nothing.
void ReadIniSwitches(const std::string& iniPath);

// Reads the values of the settings store (key gRegKeySystem) into the
// process settings; both timeouts then take the larger of the two. Returns
// the stored tree order ("Sort Type").
int ReadRegistrySettings();

// The log folder rule: an empty "Log Path" becomes gExeFolder + "Log/" and is
// written back; then EnsureLogFolder.
void PrepareLogFolder();
// Creates the folder gLogPath when missing; when that fails gLogPath falls
// back to gExeFolder + "Log/", is written back and created (a failure then is
// ignored). Used before every log file is written.
void EnsureLogFolder();

// The computer name, at most 15 characters; "" when it cannot be read.
std::string ReadComputerName();
// The host name as the system has it, whole; "" when it cannot be read.
std::string ReadHostName();

// The publisher's values of the settings store ("MQTT Broker" and the
// others). A "MQTT Queue Limit MB" below 1 takes 1024, with a line in
// lines.
pubsub::PublisherSettings ReadMqttSettings(std::vector<std::string>& lines);
