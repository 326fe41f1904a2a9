#pragma once

// The base of the series workers: one thread per device that takes the
// device's messages off a bounded queue. The dispatcher queues through the
// device (CDEVICE::QueueToWorker) under the device's queue mutex and sets
// its message event; the worker wakes on that event, works on the oldest
// message while it stays at the head of the queue, and removes it when done.
//
// A worker ends only through its stop flag (Terminate) and the device's
// message event; its owner waits for it (Stop) and never kills it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "activetag/IActiveTagDispatcher.h"
#include "base/LearnedAt.h"
#include "devices/WorkerStop.h"
#include "devtypes.h"

class CDEVICE;
class CIODEVLIST;
class CNODE;
class CTAG;
struct TAG_OPC_WORK;

// Offers a channel's report, read at readAt and holding raw, to the
// channel's tag: when the report changes the tag, store makes the value and
// stores it, saying whether the tag took it. True when the tag then holds
// raw as the device reported it, so that what mirrors the report (the
// device's channel tables, a slot group's state) may follow it; false when
// the tag kept a newer word (a client's write sent after the report was
// read), and nothing may change from the report.
bool OfferReport(CTAG& tag, int32_t raw, LearnedAt readAt, const std::function<bool()>& store);

class CDeviceWorker {
 public:
  // Messages that may wait; beyond that the oldest one not in work goes.
  static constexpr size_t kQueueCap = 256;

  struct QueuedMessage {
    ActiveTagMessage message;
    uint32_t protocolWord = 0;
  };

  // Created idle; Start runs the thread.
  CDeviceWorker(CIODEVLIST* devList, CDEVICE* device);
  // Stops the thread when it still runs, then frees the queued messages.
  virtual ~CDeviceWorker();
  CDeviceWorker(const CDeviceWorker&) = delete;
  CDeviceWorker& operator=(const CDeviceWorker&) = delete;

  void Start();
  // Asks the thread to end; it notices at its next wake-up or step, and a
  // Pause ends at once.
  void Terminate();
  bool IsTerminated() const { return m_bTerminated.load(); }
  // The thread has left its body (or never started).
  bool IsFinished() const { return m_bFinished.load(); }
  // Terminate, wake the thread, wait for its end (see WaitForWorkerEnd) and
  // join it. Idempotent.
  void Stop(const std::string& waitFailText, const WorkerStopPolicy& policy = WorkerStopPolicy());

  // ---- The queue; the caller holds the device's queue mutex ----
  // Stores the protocol word in the device and appends the message; a full
  // queue drops the entry at index 1 (index 0 may be in work).
  void PushMessage(ActiveTagMessage message, uint32_t protocolWord);
  // The head entry, which stays queued; null when the queue is empty. The
  // entry stays valid until PopFirst, whatever is queued or dropped meanwhile.
  QueuedMessage* PeekFirst();
  void PopFirst();
  size_t QueuedCount() const { return m_queue.size(); }

 protected:
  // The thread body: returns when terminated, when the device list stops or
  // when the device is no longer active.
  virtual void Execute() = 0;
  // Sleeps for time, or less when the thread is asked to end meanwhile.
  void Pause(std::chrono::milliseconds time);

  CIODEVLIST* m_pDevList;
  CDEVICE* m_pDevice;

 private:
  void Run();

  std::deque<std::unique_ptr<QueuedMessage>> m_queue;
  std::atomic<bool> m_bTerminated{false};
  std::atomic<bool> m_bFinished{true};
  std::mutex m_pauseMutex;
  std::condition_variable m_pauseWake;
  std::thread m_thread;
};

// The wait loop of the device workers: it waits on the device's queue,
// supervises the heartbeat (a period without a message is lost, a wake-up
// while offline brings the device back) and runs the queued entries one at a
// time, the entry in work staying at the head of the queue, with a pause
// after each. A worker supplies how it runs an entry and what a lost period
// and a wake-up while offline do, and says when the entry in work leaves the
// queue.
class CHeartbeatWorker : public CDeviceWorker {
 public:
  // Pause of the configured-state check.
  static constexpr std::chrono::milliseconds kConfiguredPoll{500};
  // Wake-up period without heartbeat supervision.
  static constexpr std::chrono::milliseconds kIdleWait{30000};
  // Pause after each message.
  static constexpr std::chrono::milliseconds kMessagePause{30};

 protected:
  // When the entry in work leaves the queue: after the pause that follows
  // it, so that it keeps its place (and counts toward the cap) meanwhile, or
  // before that pause.
  enum class EntryRelease { kAfterPause, kBeforePause };

  CHeartbeatWorker(CIODEVLIST* devList, CDEVICE* device, EntryRelease release);

  // Until terminated, the device list stops or the device is no longer
  // active.
  void Execute() override;

  // ---- Steps a worker supplies ----
  // Runs the head entry of the queue; false when the thread is to end.
  virtual bool RunEntry(const QueuedMessage& entry) = 0;
  // A whole heartbeat period passed without a message.
  virtual void OnHeartbeatLost() = 0;
  // The device is back online since when (on the main thread's turn).
  virtual void MarkBackOnline(LearnedAt when) = 0;

  // Whether the entry about to run is the one that woke the worker while
  // the device was offline, and so marks its return with its own time.
  // Clears the mark. Worker thread only.
  bool TakeReturnByNextEntry() { return std::exchange(m_bReturnByNextEntry, false); }

  // On the main thread: drops the device's connections and those of its
  // gateway slave. Nothing once the thread is terminated.
  void SyncHeartbeatTimeout();
  // The device list is stopping.
  bool IsStopping() const;

 private:
  // Woken by a message while the device is offline: the message that woke
  // the worker marks the return, with its own time (RunEntry, through
  // TakeReturnByNextEntry); the device is back now when none is queued.
  void OnWokenOffline();

  const EntryRelease m_release;
  // The worker was woken while the device was offline: the next entry marks
  // it back, whatever its kind. Worker thread only.
  bool m_bReturnByNextEntry = false;
};

// The base of the workers of the series whose devices send active-tag
// messages (a TAG_OPC_WORK header, then the series' own payload). On the
// shared wait loop a wake-up marks the device online and a period without a
// message marks an online device offline and drops its connections; each
// message's header is read, a change of the device's address followed, the
// message kind logged and the message handed to the series under the
// device's process mutex. The entry in work keeps its place in the queue
// until the pause after it has passed. It also holds the state changes and
// main-thread calls every series makes.
//
// A series names its trace switch and supplies how it applies a message;
// where its framings or its address check differ it overrides those steps.
class CSeriesWorker : public CHeartbeatWorker {
 protected:
  // debugSwitch: the series' trace switch; its trace lines show while it is
  // set.
  CSeriesWorker(CIODEVLIST* devList, CDEVICE* device, const std::atomic<int>& debugSwitch);

  // A message: its header, the device's address, its log line and its
  // series' step.
  bool RunEntry(const QueuedMessage& entry) override;
  // An online device is traced, loses its connections and goes offline.
  void OnHeartbeatLost() override;
  // The device goes online (a return without a message that says when).
  void MarkBackOnline(LearnedAt when) override;

  // ---- Steps a series supplies or overrides ----
  // Reads the header of a queued message into work; false, after a log
  // line, when the message is to be dropped. By default the plain framing,
  // the 0xFF framing and the "DAC?" framings by the protocol word.
  virtual bool ReadWork(const QueuedMessage& entry, TAG_OPC_WORK& work);
  // Before a message is applied: the device follows its source address. By
  // default traced as "Check IP Change".
  virtual void CheckMessageSource(const TAG_OPC_WORK& work);
  // Applies a message of one of the five kinds, after its log line, under
  // the device's process mutex. By default the channel block; a "DAC?"
  // status its changed channels only, a "DAC?" heartbeat nothing.
  virtual void ApplyMessage(const TAG_OPC_WORK& work, uint8_t msgType);
  // The channel block of a message, and a "DAC?" 'Update Status'.
  virtual void ProcessChannelMessage(const TAG_OPC_WORK& /*work*/, uint8_t /*msgType*/) {}
  virtual void ApplyStatusChange(const TAG_OPC_WORK& /*work*/) {}
  // Releases the plug-in connection the message in work holds, if any.
  virtual void ReleaseMessageConnection() {}

  // ---- Shared steps ----
  // A trace line, shown while the series' trace switch is set.
  void Trace(const std::string& text) const;
  // A line shown while the system log is enabled.
  static void LogSystem(const std::string& text);
  // The tag of node (the device or one of its groups) with that number,
  // pinned for the caller; null when none.
  static std::shared_ptr<CTAG> FindTagByNumber(CNODE& node, int number);
  // A message from another address: the device follows it.
  void CheckPeerAddress(const TAG_OPC_WORK& work);
  // The message's time as UTC: stored as the device time, returned as a
  // time stamp; bias in minutes (UTC = local + bias).
  FILETIME MessageTime(const TAG_OPC_WORK& work, uint8_t msgType, int& bias);
  // A channel tag of the device under parent (the device or one of its
  // groups), numbered and named after its channel; null, with a log line,
  // when no more tags may be made.
  CTAG* CreateChannelTag(CNODE& parent, int index, int tagNumber, const char* channelName, const char* modeName,
                         int accessRight, int chIOIndex, int dataType, int slot);
  // The heartbeat period an 'Update configuration' sets (none for interval
  // 0); the "DAC?" framings count in the device's time unit, asked through
  // the plug-in. False, with the period unchanged, when that fails.
  bool TakeHeartbeatPeriod(const TAG_OPC_WORK& work, uint32_t protocol);
  // After an 'Update configuration' through the gateway: tells the device
  // its tags are made and saves its row; a failure drops the connection.
  void ConfirmTagsCreated();
  // Drops the device's connections, releases the message's plug-in
  // connection and marks the device offline.
  void OnConnectFail();
  // On the main thread: saves the device's row / drops its connections.
  void SyncSaveDevice();
  void SyncDropConnection();
  void SetDeviceOnline(LearnedAt when);
  void SetDeviceOffline();

 private:
  // The log line of a message kind.
  void LogMessageKind(uint8_t msgType) const;

  const std::atomic<int>& m_debugSwitch;
};
