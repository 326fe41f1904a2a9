#pragma once

// Limits this server applies to clients, in one place (several of them are
// also published as server capabilities).

#include <cstddef>
#include <cstdint>

namespace opcua::limits {

// The connection table. When it is full, a new connection takes the place
// of one that holds no activated session (see TcpServer.h).
constexpr size_t kMaxConnections = 200;
// From the accept to the open secure channel (Hello, then OpenSecureChannel).
constexpr uint32_t kHelloTimeoutMs = 10000;
constexpr size_t kMaxPendingOutput = 64u * 1024 * 1024;  // bytes queued for a client that does not read

// The session table. When it is full, a new session takes the place of one
// that was never activated (a refused logon does not count as activated):
// of the peer address that holds the most such sessions, the one that has
// waited longest, whatever its age, when that address holds more than one.
// Otherwise the one that has waited longest, but not one created less than
// kYoungSessionGraceMs before: its client may be on its way from
// CreateSession to ActivateSession. Failing that, an activated session
// whose connection closed, the one closed longest ago. A session whose
// ActivateSession is being handled, and an activated one on an open
// connection, are never closed to make room.
constexpr uint32_t kMaxSessions = 100;
constexpr uint32_t kYoungSessionGraceMs = 2000;
constexpr double kMinSessionTimeoutMs = 10000;
constexpr double kMaxSessionTimeoutMs = 3600000;
constexpr double kDefaultSessionTimeoutMs = 60000;
// Refused ActivateSession requests in a row after which a session that was
// never activated is closed (before that it waits for the next try).
constexpr uint32_t kMaxFailedActivations = 5;
// Threads that check passwords at most (PasswordChecks.h): fewer where the
// process has fewer cores.
constexpr size_t kMaxPasswordCheckThreads = 4;
// Refused activations of one address that get a log line each in a minute;
// the rest are counted in one line a minute (RefusalLines.h).
constexpr size_t kRefusalLinesPerAddress = 5;
// Addresses whose refusals are told apart in a minute; those of any others
// are counted together.
constexpr size_t kRefusalAddressesTracked = 1024;
constexpr size_t kNonceLength = 32;

constexpr uint32_t kMaxNodesPerRead = 10000;
constexpr uint32_t kMaxNodesPerWrite = 1000;
constexpr uint32_t kMaxNodesPerBrowse = 1000;
constexpr uint32_t kMaxNodesPerTranslate = 1000;
constexpr uint32_t kMaxNodesPerRegisterNodes = 10000;  // as many as one Read may name
constexpr uint32_t kMaxMonitoredItemsPerCall = 10000;
constexpr uint32_t kMaxReferencesPerNode = 1000;
constexpr uint16_t kMaxContinuationPoints = 16;

constexpr uint32_t kMaxSubscriptionsPerSession = 100;
constexpr uint32_t kMaxMonitoredItemsPerSubscription = 50000;
constexpr uint32_t kMaxPublishRequestsPerSession = 64;
constexpr double kMaxPublishingIntervalMs = 3600000;
constexpr uint32_t kMaxKeepAliveCount = 10000;
constexpr uint32_t kMaxLifetimeCount = 300000;
constexpr uint32_t kMaxNotificationsPerMessage = 10000;
constexpr size_t kMaxMessageBytesEstimate = 4u * 1024 * 1024;
constexpr size_t kRetransmissionQueue = 32;
constexpr uint32_t kMaxQueueSize = 10000;
constexpr double kMaxSamplingIntervalMs = 3600000;

}  // namespace opcua::limits
