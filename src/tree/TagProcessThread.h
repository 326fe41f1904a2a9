#pragma once

// The publication thread: the only caller of the OPC layer's UpdateTag and
// UpdateTagWithTimeStamp. Every value or quality change of any tag, from any
// thread, becomes a job on its queue; the thread publishes the jobs in the
// order they were queued.
//
// It publishes in rounds sized by work: a round ends after kRoundJobs jobs
// or once it has taken kRoundWork, whichever comes first, and the thread
// pauses kRoundPause before the next one (and reports the merges due). A
// burst of a whole fleet's changes drains in a few rounds; an idle thread
// waits for its wake-up.
//
// The queue keeps the newest value of every item: while it holds kQueueCap
// jobs or more, a new job of an item that already has a job waiting is
// merged into that job (its value, quality, time and kind win) instead of
// taking a new place, and a job of any other item is appended. No job is
// ever dropped, so the queue holds at most kQueueCap jobs plus one per item.
// The merges are counted and logged once a minute.
//
// Devices that send at the same moment queue one job for each of their
// items at once, and such a burst is as large as the fleet (up to the item
// map's cap). The queue holds four of the largest before it merges, so a
// thread that is late by a burst or two (a busy machine does not run it for
// tens of milliseconds) publishes every change; merging is left to a load
// the thread cannot keep up with.
//
// A device's confirmation of its items' values (PostConfirmation) is a job
// as well, so that it reaches the items' clock only after the changes queued
// before it. It names no item and is never merged; while the queue holds
// kQueueCap jobs or more it is dropped instead (the device's next report
// confirms again), so the bound above holds.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "opcua/Toolkit.h"
#include "platform/CountReport.h"
#include "platform/Event.h"
#include "tree/ItemMap.h"

// One publication job; owns its copy of the value.
struct OPCTagData {
  enum Kind : int {
    UPDATE = 1,            // without a time stamp
    UPDATE_WITH_TIME = 2,  // with ftTime
    CONFIRM = 3,           // no item: ftTime goes to the clock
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
  std::shared_ptr<ConfirmedClock> clock;  // CONFIRM only
};

class CTagProcessThread {
 public:
  static constexpr size_t kQueueCap = 4 * COPCItemMap::kMaxItems;
  static constexpr size_t kRoundJobs = 1000;
  static constexpr std::chrono::microseconds kRoundWork{1000};
  static constexpr std::chrono::milliseconds kRoundPause{1};
  static constexpr std::chrono::milliseconds kIdleWait{30000};

  // The process's instance, started on first use.
  static CTagProcessThread* GetInstance();
  // Stops the instance, waits for it and frees it with every job still
  // queued; the next GetInstance starts a new one.
  static void DeleteInstance();

  // Appends a job, or from kQueueCap jobs on merges it into the waiting job
  // of its item (the oldest job may be in the thread's hands and is never
  // touched).
  void QueueTagUpdate(std::unique_ptr<OPCTagData> job);
  // Asks the thread to end; the jobs still queued stay unpublished.
  void Stop();
  // Waits until the thread has ended.
  void WaitFor();
  size_t QueuedCount() const;
  // Jobs merged into a waiting one since the thread was made.
  uint64_t MergedCount() const { return m_merged.Total()[kUpdatesMerged]; }
  // Report times not queued because the queue was full.
  uint64_t DroppedConfirmationCount() const { return m_merged.Total()[kConfirmationsDropped]; }
  // Logs the merges and the dropped report times when a report is due.
  void ReportMerges(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  static std::string MergeReportText(uint64_t merged);
  static std::string ConfirmationDropText(uint64_t dropped);

 private:
  CTagProcessThread();
  ~CTagProcessThread();
  void Execute();
  // Publishes one round; false once the queue is empty or the thread is
  // asked to end.
  bool PublishRound();

  // Takes the job at index 0 out of the item index (it may be in work now).
  void UnindexFront();

  mutable std::mutex m_mutex;
  std::deque<std::unique_ptr<OPCTagData>> m_queue;  // oldest first; index 0 is in progress
  // The newest job of each item behind index 0, for the merge.
  std::unordered_map<OpcItemHandle, OPCTagData*> m_waitingByItem;
  enum : size_t { kUpdatesMerged, kConfirmationsDropped, kGiveUpKinds };
  using GiveUpReport = TCountReport<kGiveUpKinds>;
  GiveUpReport m_merged;
  platform::Event m_event;
  std::atomic<bool> m_terminated{false};
  std::thread m_thread;
};

extern std::atomic<CTagProcessThread*> gTagProcessThread;

// Queue the publication of a value (a copy is taken) with a quality, without
// or with a time stamp.
void PostTagUpdate(OpcItemHandle handle, const VARIANT& value, uint16_t quality);
void PostTagUpdateWithTime(OpcItemHandle handle, const VARIANT& value, uint16_t quality, const FILETIME& time);
// Queue a confirmation: the clock is set to time once the jobs queued before
// it are published.
void PostConfirmation(std::shared_ptr<ConfirmedClock> clock, const FILETIME& time);
