#pragma once

// What the test plug-in answers, and what it was asked. The plug-in file
// (a real .so loaded by the device under test) finds this object in the
// test executable by name, so a test never opens the plug-in itself and can
// see it being unloaded.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "devplugin.h"

namespace corvel_test {

struct TestPluginScript {
  // Result of each export by name; a missing entry answers 0.
  std::map<std::string, int> results;
  std::string serverName = "Test_Device";
  uint16_t clock[6] = {2024, 5, 17, 13, 45, 30};
  int16_t heartbeatUnit = 2;
  int16_t timeZoneIndex = 46;  // UTC+07:00
  std::string scaleUnit = "mA";
  // DEV_GetTagValue writes this 32-bit value.
  int32_t tagValue = 1234;
  // DEV_Raw2Value gives raw times this factor.
  double rawFactor = 0.5;
  // DEV_GetChannelNumbers answers these six counts.
  int channelNumbers[6] = {8, 12, 0, 12, 0, 0};
  // DEV_GetChTypeInfo answers the row of the type; a type without a row is
  // unknown (0). While empty every type gets one scaled "AI" row.
  std::map<uint8_t, DEV_CHTYPEINFO> chTypes;
  // DEV_GetAlias* write "<prefix><channel>" (inputs) or "<prefix>O<channel>"
  // (outputs) into the rows from the first channel's row of the group on.
  bool sideRelativeTexts = false;
  // Runs at the start of every export with its name (a test may hold a
  // call there).
  std::function<void(const std::string&)> onCall;

  // ---- Record ----
  std::vector<std::string> calls;  // "DEV_Connect 20001", in order
  std::set<int> openHandles;       // created and not yet removed
  int staleHandleCalls = 0;        // calls naming a handle that is not open
  int loads = 0;                   // times the file was mapped
  int unloads = 0;                 // times it was unmapped

  std::mutex mutex;

  // Forgets the record and restores the default answers.
  void Reset();
  std::vector<std::string> Calls();
  void ClearCalls();
  // The calls whose text begins with prefix.
  std::vector<std::string> CallsOf(const std::string& prefix);
  int Loads();
  int Unloads();
};

// The process's script (defined in corvel_test_support).
TestPluginScript& PluginScript();

// File names of the two test plug-ins in the test program's folder: the
// whole one, and one that lacks DEV_CheckConnect, DEV_SetCreateTagOK,
// DEV_GetServerName and DEV_TriggerDataLogging.
constexpr const char* kTestPluginFile = "libcorvel_test_plugin.so";
constexpr const char* kPartialTestPluginFile = "libcorvel_test_plugin_partial.so";

}  // namespace corvel_test

// How the plug-in finds the script: exported by the test executable.
extern "C" corvel_test::TestPluginScript* CorvelTestPluginScript();
