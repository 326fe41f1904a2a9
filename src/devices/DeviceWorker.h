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
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "activetag/IActiveTagDispatcher.h"
#include "devices/WorkerStop.h"

class CDEVICE;
class CIODEVLIST;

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
