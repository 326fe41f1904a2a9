#include "TestPluginScript.h"

#include <algorithm>

namespace corvel_test {

void TestPluginScript::Reset() {
  std::lock_guard lock(mutex);
  results.clear();
  serverName = "Test_Device";
  const uint16_t defaultClock[6] = {2024, 5, 17, 13, 45, 30};
  std::copy(defaultClock, defaultClock + 6, clock);
  heartbeatUnit = 2;
  timeZoneIndex = 46;
  scaleUnit = "mA";
  tagValue = 1234;
  rawFactor = 0.5;
  const int defaultNumbers[6] = {8, 12, 0, 12, 0, 0};
  std::copy(defaultNumbers, defaultNumbers + 6, channelNumbers);
  chTypes.clear();
  sideRelativeTexts = false;
  onCall = nullptr;
  calls.clear();
  openHandles.clear();
  staleHandleCalls = 0;
}

std::vector<std::string> TestPluginScript::Calls() {
  std::lock_guard lock(mutex);
  return calls;
}

void TestPluginScript::ClearCalls() {
  std::lock_guard lock(mutex);
  calls.clear();
}

std::vector<std::string> TestPluginScript::CallsOf(const std::string& prefix) {
  std::lock_guard lock(mutex);
  std::vector<std::string> out;
  for (const auto& call : calls)
    if (call.compare(0, prefix.size(), prefix) == 0) out.push_back(call);
  return out;
}

int TestPluginScript::Loads() {
  std::lock_guard lock(mutex);
  return loads;
}

int TestPluginScript::Unloads() {
  std::lock_guard lock(mutex);
  return unloads;
}

TestPluginScript& PluginScript() {
  static TestPluginScript script;
  return script;
}

}  // namespace corvel_test

extern "C" __attribute__((visibility("default"))) corvel_test::TestPluginScript* CorvelTestPluginScript() {
  return &corvel_test::PluginScript();
}
