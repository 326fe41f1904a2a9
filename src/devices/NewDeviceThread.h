#pragma once

// The new-device worker: one thread, owned by the device list, that takes
// the messages of devices not yet in the tree. Only a configuration message
// can make a device; every other message is dropped unread.
//
// Building a device from its configuration message is not done in this
// version: such a message is dropped with a log line.
//
// The queue is guarded by the device list's queue mutex; the thread wakes on
// the list's new-device event and ends only through its stop flag.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "IActiveTagDispatcher.h"
#include "WorkerStop.h"

class CIODEVLIST;
class CSOCKETMSG;

class COBJDEVLSTThread {
 public:
  // Messages that may wait; beyond that the oldest one not in work goes.
  static constexpr size_t kQueueCap = 256;

  struct MSG {
    CSOCKETMSG* connection = nullptr;  // not owned
    int kind = 0;
    uint32_t protocolWord = 0;
    ActiveTagMessage message;
    // The connection closed while the entry was in work.
    std::atomic<bool> cancelled{false};
  };

  // Created idle; Start runs the thread.
  explicit COBJDEVLSTThread(CIODEVLIST* devList);
  // Stops the thread when it still runs and frees every queued entry.
  ~COBJDEVLSTThread();
  COBJDEVLSTThread(const COBJDEVLSTThread&) = delete;
  COBJDEVLSTThread& operator=(const COBJDEVLSTThread&) = delete;

  void Start();
  void Terminate();
  bool IsTerminated() const { return m_bTerminated.load(); }
  bool IsFinished() const { return m_bFinished.load(); }
  // Terminate, wake, wait for the end (see WaitForWorkerEnd) and join.
  void Stop(const std::string& waitFailText, const WorkerStopPolicy& policy = WorkerStopPolicy());

  // Appends an entry; the caller holds the list's queue mutex and sets its
  // new-device event afterwards.
  void QueueNewDeviceMsg(ActiveTagMessage message, CSOCKETMSG* connection, int kind, uint32_t protocolWord);
  // Drops the entries of a closing connection (the one in work is only
  // marked cancelled). Takes the list's queue mutex.
  void DisconnectAndRemoveCmd(CSOCKETMSG* connection);
  // Entries waiting (with the one in work). Takes the list's queue mutex.
  size_t QueuedCount();

  // The message type byte (by framing kind) is 3.
  static bool IsConfigMessage(const ActiveTagMessage& message, int kind);

 private:
  void Run();
  void Execute();
  void ProcessNewDeviceMsg(const MSG& entry);
  // Pauses after an entry; a stop ends the pause at once.
  void Pause(std::chrono::milliseconds time);

  CIODEVLIST* m_pDevList;
  std::deque<std::unique_ptr<MSG>> m_queue;
  std::atomic<bool> m_bTerminated{false};
  std::atomic<bool> m_bFinished{true};
  std::mutex m_pauseMutex;
  std::condition_variable m_pauseWake;
  std::thread m_thread;
};
