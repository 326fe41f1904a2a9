#pragma once

// A client's write through the OPC callbacks, and a gate that holds the
// write's one-shot plug-in session in one of its calls: while it connects,
// or while the device's answer to the write is on its way (as across a slow
// link). Only the calls of a client's write are held: the device worker's
// own plug-in calls run on.

#include <memory>
#include <mutex>
#include <string>

#include "FakeToolkit.h"
#include "Gate.h"
#include "TestPluginScript.h"

namespace corvel_test {

// Set on the thread of a client's write while it runs.
inline thread_local bool t_clientWrite = false;

inline uint32_t ClientWrite(OpcItemHandle item, const VARIANT& value) {
  t_clientWrite = true;
  const uint32_t error = FakeToolkit::Instance().CallWrite(item, value);
  t_clientWrite = false;
  return error;
}

// Holds every client write in the test plug-in's export call (DEV_Connect,
// DEV_SetTagValue) on gate; the plug-in's DEV_SetTagValue answers
// setResult. The hook shares the gate: a write may still be inside it when
// the test ends.
inline void HoldClientWritesIn(const std::string& call, const std::shared_ptr<Gate>& gate, int setResult = 0) {
  std::lock_guard lock(PluginScript().mutex);
  PluginScript().results["DEV_SetTagValue"] = setResult;
  PluginScript().onCall = [call, gate](const std::string& name) {
    if (name == call && t_clientWrite) gate->Wait();
  };
}

inline void HoldClientWriteConnects(const std::shared_ptr<Gate>& gate, int setResult = 0) {
  HoldClientWritesIn("DEV_Connect", gate, setResult);
}

inline void ReleaseClientWrites() {
  std::lock_guard lock(PluginScript().mutex);
  PluginScript().onCall = nullptr;
  PluginScript().results.erase("DEV_SetTagValue");
}

// The value the last DEV_SetTagValue carried, as the test plug-in writes it
// ("bool:1", "77", "r8:2.500000"); "" when there was none.
inline std::string LastValueSent() {
  const std::vector<std::string> sent = PluginScript().CallsOf("DEV_SetTagValue");
  return sent.empty() ? std::string() : sent.back().substr(sent.back().rfind(' ') + 1);
}

}  // namespace corvel_test
