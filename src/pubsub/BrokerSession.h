#pragma once

// The publisher's connection to its MQTT broker, on a thread of its own
// (libmosquitto, driven by that thread's own poll loop): it connects,
// publishes what it is handed with QoS 1 in the order it was handed, reports
// each acknowledgement, and reconnects after any loss with a back-off from
// the first retry to the last (1 s doubling to 60 s). Nothing it does blocks
// its callers: a broker that is slow, refuses, or vanishes holds only this
// thread.
//
// Each connection starts clean (no session kept at the broker): the
// messages in flight when a connection goes are neither acknowledged nor
// resent by it; the connected event of the next connection asks the caller
// to hand again everything it still holds.
//
// The publisher's status: at every connect the broker is given a will, a
// retained status message Error (sent by the broker when the connection is
// lost without a clean end); once the connection is up a retained
// Operational goes out before anything else; Stop sends a retained Disabled
// and ends the connection cleanly, so the will is not sent.
//
// MQTT 5 first; a broker that refuses it for its protocol version (CONNACK
// "unacceptable protocol version", or "unsupported protocol version") is
// asked again at once with MQTT 3.1.1, which is then kept for the run.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pubsub/Messages.h"
#include "pubsub/Settings.h"

namespace pubsub {

// Where the publisher's lines go (the program's log).
using LogSink = std::function<void(const std::string& line)>;

struct BrokerOptions {
  BrokerAddress address;
  std::string clientId;
  std::string user;      // empty: no user name
  std::string password;  // never logged or shown
  // mqtts: the broker's authority (empty: the system's authorities); the
  // broker's host name is checked against its certificate.
  std::string caFile;
  // A client certificate and its key, for a broker that asks for one (both
  // or neither).
  std::string certificateFile;
  std::string keyFile;
  uint16_t keepAliveSeconds = 60;  // 1 to 4 count as 5 (libmosquitto's least)
  // A connection that gets no CONNACK within this long is given up (0: the
  // keep-alive).
  std::chrono::milliseconds connectTimeout{0};
  std::chrono::milliseconds firstRetry{1000};
  std::chrono::milliseconds lastRetry{60000};
  // The status message of a state, made each time it is sent (the will is
  // Error); without a topic or a payload function no status goes out and
  // no will is given.
  std::string statusTopic;
  std::function<std::string(PubSubState)> statusPayload;
  // Messages handed and not yet acknowledged or refused, at most (Room; the
  // caller keeps to it, Submit takes more all the same).
  size_t maxInFlight = 1000;
};

// One message to publish.
struct Outgoing {
  int64_t token = 0;  // the caller's name for it, told back in the events
  std::string topic;
  std::string payload;  // empty with retain: clears the topic's retained message
  bool retain = false;
  // "ua-data", "ua-metadata": the MQTT 5 user property UAMessageType (with
  // the content type "application/json").
  std::string messageType;
};

enum class SessionState : uint8_t {
  Connecting,  // a connection is being made (CONNECT sent, no CONNACK yet)
  Connected,
  Waiting,  // for the next try after a failure or a loss
  Stopped,
};

struct SessionStatus {
  SessionState state = SessionState::Stopped;
  // Why the last try failed or the last connection went, as its log line
  // says it after the URL ("connection refused", "not authorised"), also
  // when the line was not repeated; empty while connected.
  std::string reason;
  int protocolVersion = 0;    // 5, or 4 for 3.1.1, once connected
  uint64_t acknowledged = 0;  // messages acknowledged since Start
  size_t inFlight = 0;
};

class BrokerSession {
 public:
  // Called on the session's thread; each returns at once.
  struct Events {
    // A connection is up (its Operational status is out): everything not
    // yet acknowledged is to be handed again, on this connection.
    std::function<void(uint64_t connection)> connected;
    // The connection went (also at Stop): what was in flight on it will
    // not be acknowledged.
    std::function<void(uint64_t connection)> lost;
    // The broker took the message (PUBACK success).
    std::function<void(int64_t token)> acknowledged;
    // The broker refused it (an MQTT 5 PUBACK with a reason of 0x80 or
    // above, such as 0x87 not authorised): it was not taken. text: the
    // reason's name and the broker's reason string, if any. A message no
    // broker would take (a topic with wildcards, too large) is refused so
    // at once, with the reason a broker gives (0x90, 0x95), ahead of the
    // answers to those handed before it.
    std::function<void(int64_t token, uint8_t reason, const std::string& text)> refused;
  };

  BrokerSession(BrokerOptions options, Events events, LogSink log);
  // Stops (without grace) when still running.
  ~BrokerSession();
  BrokerSession(const BrokerSession&) = delete;
  BrokerSession& operator=(const BrokerSession&) = delete;

  void Start();
  // Sends the retained Disabled when connected and waits up to grace for
  // its acknowledgement and those of the messages in flight, then ends the
  // connection cleanly and the thread. Called from an event it returns at
  // once and the thread ends after the event.
  void Stop(std::chrono::milliseconds grace);

  // Hands messages to publish on connection (the number its connected event
  // gave), in their order; those for another connection than the current
  // one are dropped. Never blocks.
  void Submit(uint64_t connection, std::vector<Outgoing> messages);
  // How many more messages may be handed now: maxInFlight less those handed
  // on the current connection and not yet acknowledged or refused (0 while
  // not connected).
  size_t Room() const;
  SessionStatus Status() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace pubsub
