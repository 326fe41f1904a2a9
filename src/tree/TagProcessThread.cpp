/*
 * Runs one worker thread that publishes tag updates and device confirmations in the order they
 * were queued. The instance is created lazily by GetInstance and torn down by DeleteInstance, both
 * under a shared_mutex. Posters from any thread go through Post, which holds that mutex shared
 * while queueing, so an exclusive DeleteInstance can never free the instance in the middle of a
 * call. QueueTagUpdate appends jobs, or merges them into the item's waiting job once the queue
 * reaches kQueueCap. Execute drains the queue in PublishRound rounds; each job stays at the front
 * while it is published and is removed only afterwards.
 */
#include "tree/TagProcessThread.h"

#include <shared_mutex>
#include <utility>

#include "base/Log.h"
#include "base/SharedDefs.h"
#include "platform/TimeUtil.h"

std::atomic<CTagProcessThread*> gTagProcessThread{nullptr};

namespace {
// Posting holds it shared, so DeleteInstance never frees the thread under a
// poster.
std::shared_mutex gPublicationInstanceLock;

// Tries the existing instance under the shared lock first. Only when there is none does it drop
// that lock, create an instance through GetInstance and try again. If DeleteInstance runs between
// the two steps, the second load finds null and the job is destroyed without being queued.
void Post(std::unique_ptr<OPCTagData> job) {
  {
    std::shared_lock lock(gPublicationInstanceLock);
    if (CTagProcessThread* thread = gTagProcessThread.load()) {
      thread->QueueTagUpdate(std::move(job));
      return;
    }
  }
  // The shared lock is released by this point, because GetInstance takes the same mutex
  // exclusively and would block on it.
  CTagProcessThread::GetInstance();
  std::shared_lock lock(gPublicationInstanceLock);
  if (CTagProcessThread* thread = gTagProcessThread.load()) thread->QueueTagUpdate(std::move(job));
}
}  // namespace

// vValue is initialised before the copy so that VariantCopy writes into a valid empty VARIANT. The
// job owns that copy until the destructor clears it.
OPCTagData::OPCTagData(int kind, OpcItemHandle handle, const VARIANT& value, uint16_t quality, FILETIME time)
    : nKind(kind), hItem(handle), wQuality(quality), ftTime(time) {
  VariantInit(&vValue);
  VariantCopy(&vValue, &value);
}

OPCTagData::~OPCTagData() { VariantClear(&vValue); }

// Double-checked creation: the lock-free load serves every call after the first, and the second
// check under the exclusive lock stops two first callers from both building a thread.
CTagProcessThread* CTagProcessThread::GetInstance() {
  if (CTagProcessThread* thread = gTagProcessThread.load()) return thread;
  std::unique_lock lock(gPublicationInstanceLock);
  if (gTagProcessThread.load() == nullptr) gTagProcessThread = new CTagProcessThread();
  return gTagProcessThread.load();
}

// The exclusive lock waits for every Post holding it shared. exchange clears the global before the
// stop, so any caller blocked on the lock finds null and starts a fresh instance. Stop and the
// join come before delete because the worker's lambda captures this.
void CTagProcessThread::DeleteInstance() {
  std::unique_lock lock(gPublicationInstanceLock);
  CTagProcessThread* thread = gTagProcessThread.exchange(nullptr);
  if (thread == nullptr) return;
  thread->Stop();
  thread->WaitFor();
  delete thread;
}

CTagProcessThread::CTagProcessThread() {
  // m_thread is declared last, so every member that Execute touches is already constructed when
  // the thread starts.
  m_thread = std::thread([this] { Execute(); });
}

// A direct delete also stops and joins the worker. After DeleteInstance both calls are harmless:
// Stop only sets the flag and the event, and WaitFor joins only while the thread is joinable.
CTagProcessThread::~CTagProcessThread() {
  Stop();
  WaitFor();
}

void CTagProcessThread::QueueTagUpdate(std::unique_ptr<OPCTagData> job) {
  {
    // Merges, appends and index updates all run under m_mutex, the same lock the worker takes for
    // each front pop, so they never interleave.
    std::lock_guard lock(m_mutex);
    const OpcItemHandle item = job->hItem;
    // Confirmations carry item 0 and never merge, so below the cap they are simply appended, and
    // at or above it they are counted and discarded.
    if (job->nKind == OPCTagData::CONFIRM && m_queue.size() >= kQueueCap) {
      // A report time only: the device's next report brings its own.
      m_merged.Add(kConfirmationsDropped);
      return;
    }
    // Below kQueueCap every job is appended even if its item already waits; merging starts only
    // once the queue holds 4 × kMaxItems jobs. Item 0 never merges.
    if (item != 0 && m_queue.size() >= kQueueCap) {
      auto waiting = m_waitingByItem.find(item);
      if (waiting != m_waitingByItem.end()) {
        // The newer change wins whole: value, quality, time and kind.
        OPCTagData& older = *waiting->second;
        // The swap moves the newer VARIANT into the waiting job without a second VariantCopy.
        std::swap(older.vValue, job->vValue);
        older.nKind = job->nKind;
        older.wQuality = job->wQuality;
        older.ftTime = job->ftTime;
        m_merged.Add(kUpdatesMerged);
        return;  // job, now holding the older value, is freed here
      }
    }
    OPCTagData* added = job.get();
    m_queue.push_back(std::move(job));
    // Index 0 may be taken by the thread at any time: only later jobs take
    // merges.
    if (item != 0 && m_queue.size() > 1) m_waitingByItem[item] = added;
    // The event stays set until Execute finds the queue empty under this same mutex, so a Set made
    // while a round is running is not lost.
    m_event.Set();
  }
}

// Called right after pop_front, so the new front is the job the worker takes next, and dropping
// its entry keeps merges off it. The pointer check leaves the entry alone when it names a later
// job of the same item.
void CTagProcessThread::UnindexFront() {
  if (m_queue.empty()) return;
  OPCTagData* front = m_queue.front().get();
  auto it = m_waitingByItem.find(front->hItem);
  if (it != m_waitingByItem.end() && it->second == front) m_waitingByItem.erase(it);
}

std::string CTagProcessThread::MergeReportText(uint64_t merged) {
  return StringFormat(
      "Publication queue full: %llu updates merged into a waiting update of the same item (its newest value is kept)",
      static_cast<unsigned long long>(merged));
}

std::string CTagProcessThread::ConfirmationDropText(uint64_t dropped) {
  return StringFormat(
      "Publication queue full: %llu device report times not stored (values are unchanged; the next report stores "
      "its own)",
      static_cast<unsigned long long>(dropped));
}

// Logs nothing unless TakeDue returns true; each nonzero count then gets its own log line at level
// 1.
void CTagProcessThread::ReportMerges(std::chrono::steady_clock::time_point now) {
  GiveUpReport::Counts counts{};
  if (!m_merged.TakeDue(now, counts)) return;
  if (counts[kUpdatesMerged] != 0) CLog::ShowLog(MergeReportText(counts[kUpdatesMerged]), 1);
  if (counts[kConfirmationsDropped] != 0) CLog::ShowLog(ConfirmationDropText(counts[kConfirmationsDropped]), 1);
}

void CTagProcessThread::Stop() {
  m_terminated = true;
  // Setting the event wakes a worker that is waiting up to kIdleWait, so it sees the flag at once.
  m_event.Set();
}

void CTagProcessThread::WaitFor() {
  // Joining is skipped on the worker's own thread, where std::thread::join would throw.
  if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

size_t CTagProcessThread::QueuedCount() const {
  std::lock_guard lock(m_mutex);
  return m_queue.size();
}

// The job pointer is read under the lock but used without it. It stays valid because only this
// thread pops the front, and merges never touch index 0.
bool CTagProcessThread::PublishRound() {
  const auto started = std::chrono::steady_clock::now();
  for (size_t done = 0; done < kRoundJobs; ++done) {
    OPCTagData* job;
    {
      std::lock_guard lock(m_mutex);
      if (m_queue.empty() || m_terminated) return false;
      // The job stays at index 0 until it is done, so no merge touches it.
      job = m_queue.front().get();
    }
    // A CONFIRM job stores its time into the shared clock. An update for item 0 is popped without
    // being published.
    if (job->nKind == OPCTagData::CONFIRM) {
      job->clock->store(static_cast<int64_t>(platform::FileTimeToTicks(job->ftTime)), std::memory_order_relaxed);
    } else if (job->hItem != 0) {
      if (job->nKind == OPCTagData::UPDATE_WITH_TIME)
        UpdateTagWithTimeStamp(job->hItem, job->vValue, job->wQuality, job->ftTime);
      else
        UpdateTag(job->hItem, job->vValue, job->wQuality);
    }
    {
      std::lock_guard lock(m_mutex);
      // The pop comes only after publishing, so the job keeps index 0 for its whole run.
      m_queue.pop_front();
      UnindexFront();
      if (m_queue.empty()) return false;
    }
    // Time is checked after each job, so a round always finishes at least one job, even one that
    // alone takes longer than kRoundWork.
    if (std::chrono::steady_clock::now() - started >= kRoundWork) break;
  }
  return true;
}

void CTagProcessThread::Execute() {
  while (!m_terminated) {
    // A timeout only reports the counts, so an idle thread still logs them once they are due.
    const bool woken = m_event.Wait(kIdleWait);
    ReportMerges();
    if (!woken) continue;
    if (m_terminated) break;
    // Rounds repeat while PublishRound reports more work, with a kRoundPause sleep between rounds
    // during which the worker holds no lock.
    while (PublishRound()) {
      std::this_thread::sleep_for(kRoundPause);
      // Under a lasting load the queue may not drain for long.
      ReportMerges();
    }
    {
      std::lock_guard lock(m_mutex);
      // The event is reset only if the queue is still empty under the mutex QueueTagUpdate uses,
      // so a job queued after the last round keeps it set and the next Wait returns at once.
      if (m_queue.empty()) m_event.Reset();
    }
    ReportMerges();
  }
}

void PostTagUpdate(OpcItemHandle handle, const VARIANT& value, uint16_t quality) {
  // Plain updates publish no time, so ftTime is left zero.
  Post(std::make_unique<OPCTagData>(OPCTagData::UPDATE, handle, value, quality, FILETIME{0, 0}));
}

void PostTagUpdateWithTime(OpcItemHandle handle, const VARIANT& value, uint16_t quality, const FILETIME& time) {
  Post(std::make_unique<OPCTagData>(OPCTagData::UPDATE_WITH_TIME, handle, value, quality, time));
}

void PostConfirmation(std::shared_ptr<ConfirmedClock> clock, const FILETIME& time) {
  VARIANT empty;
  VariantInit(&empty);
  // An empty VARIANT and item 0 mean QueueTagUpdate never indexes or merges this job.
  auto job = std::make_unique<OPCTagData>(OPCTagData::CONFIRM, 0, empty, 0, time);
  job->clock = std::move(clock);
  Post(std::move(job));
}
