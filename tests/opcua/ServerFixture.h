#pragma once

// A running server on a free port, the callbacks it reports to, and a few
// helpers shared by the tests that talk to it over TCP.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TempHome.h"
#include "TestValues.h"
#include "UaClient.h"
#include "opcua/Toolkit.h"

namespace opcua::test {

// Polls until the condition holds or the time is up.
inline bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 10000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline NodeId Item(const std::string& id) { return NodeId::String(1, id); }

// The layer's log lines (UaLog), collected from CollectLogLines on, with
// none before, until StopCollectingLogLines.
void CollectLogLines();
void StopCollectingLogLines();
// Waits until a collected line contains part.
bool WaitForLogLine(const std::string& part, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// The collected lines that contain every one of parts.
std::vector<std::string> LogLinesWith(const std::vector<std::string>& parts);

// What the callbacks saw, and how they should behave.
struct CallbackLog {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> unknownItems;  // path, item name
  struct Write {
    OpcItemHandle handle;
    VARTYPE vt;
    double number;
    std::string text;
    std::thread::id thread;
  };
  std::vector<Write> writes;
  int writesStarted = 0;
  std::vector<uint32_t> clientCounts;
  std::vector<OpcItemHandle> deviceReads;
  uint32_t writeError = 0;
  OpcItemHandle failHandle = 0;  // writes to it answer E_FAIL
  int writeDelayMs = 0;
  // The device read answers with this value and quality when set.
  bool deviceAnswers = false;
  int32_t deviceValue = 0;
  uint16_t deviceQuality = 0xC0;
  FILETIME deviceTime{};

  void Reset() {
    std::lock_guard<std::mutex> lock(mutex);
    unknownItems.clear();
    writes.clear();
    writesStarted = 0;
    clientCounts.clear();
    deviceReads.clear();
    writeError = 0;
    failHandle = 0;
    writeDelayMs = 0;
    deviceAnswers = false;
    deviceQuality = 0xC0;
  }
  template <typename F>
  auto With(F f) {
    std::lock_guard<std::mutex> lock(mutex);
    return f(*this);
  }
};

CallbackLog& Callbacks();
void RegisterRecordingCallbacks();

// A client that floods the server with CreateSession requests from one
// address as fast as the server answers, never activating a session, each
// asking for an hour's time-out; from construction until destruction.
class SessionFlood {
 public:
  enum class Way {
    OneConnection,   // requests sent ahead of their answers
    ConnectionEach,  // a connection of its own for each session; the oldest is closed for the next
  };
  SessionFlood(uint16_t port, Way way, const std::string& from);
  ~SessionFlood();
  SessionFlood(const SessionFlood&) = delete;
  SessionFlood& operator=(const SessionFlood&) = delete;
  // The sessions the server created for it so far.
  uint64_t Created() const { return m_created.load(); }

 private:
  void OnOneConnection(uint16_t port, const std::string& from);
  void OnConnectionEach(uint16_t port, const std::string& from);

  std::atomic<bool> m_stop{false};
  std::atomic<uint64_t> m_created{0};
  std::thread m_thread;
};

inline void PrintTo(SessionFlood::Way way, std::ostream* out) {
  *out << (way == SessionFlood::Way::OneConnection ? "one connection" : "a connection each");
}

class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Creates an item and removes it again at the end of the test.
  OpcItemHandle MakeItem(const std::string& id, const VARIANT& value, bool writable = false, uint16_t quality = 0xC0);

  uint16_t Port() const { return BoundPort(); }
  // Users "ops" (operator, password "op-pass") and "watch" (observer,
  // "obs-pass") in the users file.
  void AddUsers();

  corvel_test::TempHome m_home;
  std::vector<OpcItemHandle> m_items;
  uint32_t m_rateMs = 20;
  // Anonymous sessions are operators here unless a test says otherwise.
  int m_anonymousAccess = 2;
  std::string m_securityPolicies;  // "OPC UA Security Policies"
  // The host's full domain names; the resolver's unless a test says otherwise.
  std::function<std::vector<std::string>(const std::string&)> m_domainNameLookup;
  std::string m_bindAddress = "127.0.0.1";
  uint32_t m_deadPeerSeconds = ServerOptions{}.deadPeerSeconds;
  uint32_t m_revocationCheckMs = ServerOptions{}.revocationCheckMs;
  std::function<std::chrono::steady_clock::time_point()> m_revocationClock;  // the steady clock when empty
  int m_rejectUnknownRevocation = ServerOptions{}.rejectUnknownRevocation;
};

}  // namespace opcua::test
