#pragma once

// The publisher of every item change to an MQTT broker (OPC UA PubSub JSON):
// it follows the OPC UA layer's items (opcua/ItemListener.h) on the
// publication thread, so that it sees the same changes as the clients in the
// same order, and keeps each message in its queue on disk (Queue.h) until
// the broker has acknowledged it.
//
// One writer group ("devices"), one data set writer per device name, whose
// fields are the device's items. A device's writer is its own for good: the
// writers' store beside the queue (WriterStore.h) keeps its DataSetWriterId
// (the id its items ask for, ItemOwner, when no other writer has it; the
// store's wins after that), its numbers, its metadata's version and each
// field's DataSetFieldId, across stops, kills and a lost queue. At Start the
// metadata (retained) and a key frame of every writer whose device is there
// go out; after that each change of an item's status, value or source time
// is a field of a delta frame of its writer. Changes of several items of one
// device handed within one batch share a data set message; a second change
// of the same item starts another, so that no change is merged into
// another. A writer whose items come or go gets new metadata (a new
// ConfigurationVersion) and a key frame before its next change; one whose
// items all went in this run (its device was deleted) has its retained
// metadata cleared. A writer whose device is not there (not loaded, not
// connected yet) keeps its metadata.
//
// SequenceNumbers: each writer's go on from the last the queue holds; where
// the queue may not hold them all (it was lost, set aside or replaced, or
// could not be written while messages went out from memory), from the
// writer's mark in the store, which no number given ever passes. So a
// number is never given to two messages of a writer; only the loss of both
// files starts the numbers over, and then under a new ConfigurationVersion.
//
// Threads: the listener calls only take note (under a lock of their own);
// the queue thread turns them into messages every few milliseconds, gives
// them their sequence numbers and commits them to the queue in one
// transaction, deletes what the broker acknowledged and hands the queue,
// oldest first, to the broker session's thread (BrokerSession.h). A slow or
// absent broker, or a full disk, never holds the caller of the listener.
//
// A full queue ("MQTT Queue Limit MB") drops its oldest changes, counted and
// logged once a minute; each writer that lost some gets a key frame at the
// end of the queue, so that every item's newest value is still on its way.
// A disk that cannot be written is logged once a minute; the messages are
// then kept in memory (up to the same limit) and sent while the broker is
// there.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "opcua/ItemListener.h"
#include "pubsub/BrokerSession.h"
#include "pubsub/Messages.h"
#include "pubsub/Settings.h"

namespace pubsub {

struct PublisherConfig {
  PublisherSettings settings;
  // The publisher id when the settings name none.
  std::string hostName;
  // The queue file ("MqttQueue.db" in the home folder).
  std::string queuePath;
  // The writers' store (WriterStore.h); empty: "MqttWriters.db" beside the
  // queue.
  std::string writerStorePath;
  // The queue's limit in bytes; 0: the settings' "MQTT Queue Limit MB"
  // (tests take less than a megabyte).
  uint64_t queueLimitBytes = 0;
  LogSink log;
  // A batch is committed at most this often (a kill loses at most the
  // changes of the last batch and the one being written).
  std::chrono::milliseconds batchInterval{10};
  // How often the counts of what went wrong (drops, a disk that cannot be
  // written, refused publishes) are logged.
  std::chrono::milliseconds reportPeriod{60000};
  // The broker session's times (tests shorten them).
  uint16_t keepAliveSeconds = 60;
  std::chrono::milliseconds connectTimeout{0};
  std::chrono::milliseconds firstRetry{1000};
  std::chrono::milliseconds lastRetry{60000};
  // How long Stop waits for the broker to take the Disabled status and the
  // messages in flight.
  std::chrono::milliseconds stopGrace{2000};
  size_t maxInFlight = 1000;
  // Tests: called on the queue thread each time before it takes what was
  // handed over (a test holds it there to hand several changes over as one
  // batch).
  std::function<void()> beforeBatch;
};

// What the window shows of the publisher.
struct PublisherStatus {
  std::string broker;  // the broker's URL as set
  SessionState state = SessionState::Stopped;
  // Why it is not connected (the settings refused, the last failure).
  std::string reason;
  int protocolVersion = 0;
  uint64_t waitingChanges = 0;  // item changes not yet acknowledged (on disk and in memory)
  uint64_t waitingMessages = 0;
  uint64_t inFlightMessages = 0;  // handed to the broker, not yet acknowledged
  uint64_t queueBytes = 0;        // the queue file's size on disk
  uint64_t sentChanges = 0;       // item changes the broker acknowledged since the start
  uint64_t droppedChanges = 0;
  bool diskFailing = false;  // the queue (or the writers' store beside it) cannot be written
};

class Publisher final : public opcua::ItemListener {
 public:
  // A publisher of the settings, null when "MQTT Broker" is empty. Settings
  // that cannot be used (a broker URL that does not parse, a file that is
  // missing or readable by others) are logged with their reason: the
  // publisher then queues without connecting, so that nothing is lost until
  // they are mended and the program started again.
  static std::unique_ptr<Publisher> Create(PublisherConfig config);
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // The server serves: metadata and key frames go out, then every change;
  // the broker session starts.
  void Start();
  // Commits what was handed, sends the Disabled status and what is in flight
  // (for stopGrace at most), then ends both threads. The listener must be
  // detached first. Idempotent.
  void Stop();

  PublisherStatus Status() const;
  const PublisherIdentity& Identity() const { return m_identity; }

  // opcua::ItemListener: take note only.
  void OnItemCreated(uint32_t handle, const std::string& itemId, const ItemOwner& owner, uint32_t dataType,
                     const opcua::DataValue& value) override;
  void OnItemRetyped(uint32_t handle, uint32_t dataType) override;
  void OnItemChanged(uint32_t handle, const opcua::DataValue& value) override;
  void OnItemRemoved(uint32_t handle) override;

  // The queue thread's work, private to Publisher.cpp.
  struct Engine;

 private:
  explicit Publisher(PublisherConfig config);
  // The broker session's options from the settings; the reason they cannot
  // be used, or empty.
  std::string SessionOptions(BrokerOptions& options) const;

  PublisherConfig m_config;
  PublisherIdentity m_identity;
  std::unique_ptr<Engine> m_engine;
  std::unique_ptr<BrokerSession> m_session;
  bool m_started = false;
};

}  // namespace pubsub
