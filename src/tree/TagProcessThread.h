#pragma once

// The publication thread: the only caller of the OPC layer's UpdateTag and
// UpdateTagWithTimeStamp. Every value or quality change of any tag, from any
// thread, becomes a job on its queue; the thread publishes the jobs in the
// order they were queued.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "opcua/Toolkit.h"
#include "platform/Event.h"

// One publication job; owns its copy of the value.
struct OPCTagData {
  enum Kind : int {
    UPDATE = 1,            // without a time stamp
    UPDATE_WITH_TIME = 2,  // with ftTime
  };
  OPCTagData(int kind, OpcItemHandle handle, const VARIANT& value, uint16_t quality, FILETIME time);
  ~OPCTagData();
  OPCTagData(const OPCTagData&) = delete;
  OPCTagData& operator=(const OPCTagData&) = delete;

  int nKind;
  OpcItemHandle hItem;
  VARIANT vValue;
  uint16_t wQuality;
  FILETIME ftTime;
};

class CTagProcessThread {
 public:
  static constexpr size_t kQueueCap = 1024;
  static constexpr int kRoundSize = 10;
  static constexpr std::chrono::milliseconds kRoundPause{1};
  static constexpr std::chrono::milliseconds kIdleWait{30000};

  // The process's instance, started on first use.
  static CTagProcessThread* GetInstance();
  // Stops the instance, waits for it and frees it with every job still
  // queued; the next GetInstance starts a new one.
  static void DeleteInstance();

  // Appends a job. Beyond kQueueCap jobs the second-oldest is dropped: the
  // oldest may be in the thread's hands.
  void QueueTagUpdate(std::unique_ptr<OPCTagData> job);
  // Asks the thread to end; the jobs still queued stay unpublished.
  void Stop();
  // Waits until the thread has ended.
  void WaitFor();
  size_t QueuedCount() const;

 private:
  CTagProcessThread();
  ~CTagProcessThread();
  void Execute();

  mutable std::mutex m_mutex;
  std::deque<std::unique_ptr<OPCTagData>> m_queue;  // oldest first; index 0 is in progress
  platform::Event m_event;
  std::atomic<bool> m_terminated{false};
  std::thread m_thread;
};

extern std::atomic<CTagProcessThread*> gTagProcessThread;

// Queue the publication of a value (a copy is taken) with a quality, without
// or with a time stamp.
void PostTagUpdate(OpcItemHandle handle, const VARIANT& value, uint16_t quality);
void PostTagUpdateWithTime(OpcItemHandle handle, const VARIANT& value, uint16_t quality, const FILETIME& time);
