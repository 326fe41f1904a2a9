/*
 * Holds per-device protocol state shared by the messages. A CAckExchange is a one-shot handoff:
 * Deliver or Cancel move it out of waiting under its mutex and wake the waiter, and Wait takes
 * whichever came first, or a timeout. CPendingWrites holds the exchanges that await an ack, keyed
 * by sequence. CRtuDeviceState adds the add-tag message and one name query, and cancels every
 * outstanding exchange when destroyed.
 */
#include "RtuDeviceState.h"

#include "AddTagMsg.h"

namespace RTU_PROTOCOL {

bool CAckExchange::Deliver(const uint8_t* frame, size_t size) {
  {
    std::lock_guard lock(m_mutex);
    // After a cancel, a timeout or an earlier delivery the frame is refused with false, so the
    // reader knows no one will consume it.
    if (m_state != State::kWaiting) return false;
    m_frame.assign(frame, frame + size);
    m_state = State::kAcknowledged;
  }
  // The waiter is notified after the lock is released, so it can take the mutex at once.
  m_cv.notify_all();
  return true;
}

void CAckExchange::Cancel() {
  {
    std::lock_guard lock(m_mutex);
    if (m_state != State::kWaiting) return;
    m_state = State::kCancelled;
  }
  m_cv.notify_all();
}

CAckExchange::Outcome CAckExchange::Wait(std::chrono::milliseconds timeout, std::vector<uint8_t>& frame) {
  std::unique_lock lock(m_mutex);
  m_cv.wait_for(lock, timeout, [this] { return m_state != State::kWaiting; });
  const State state = m_state;
  // The exchange ends in kDone whatever happened, so a late Deliver or Cancel is ignored.
  m_state = State::kDone;
  if (state == State::kAcknowledged) {
    // The swap hands over the delivered bytes without copying them.
    frame.swap(m_frame);
    return Outcome::kAcknowledged;
  }
  return state == State::kCancelled ? Outcome::kCancelled : Outcome::kTimedOut;
}

void CPendingWrites::Add(std::shared_ptr<CAckExchange> exchange) {
  std::lock_guard lock(m_mutex);
  m_list.push_back(std::move(exchange));
}

std::shared_ptr<CAckExchange> CPendingWrites::Take(uint16_t sequence) {
  std::lock_guard lock(m_mutex);
  // The first exchange with the sequence is removed and returned; a second ack with the same
  // sequence finds none.
  for (auto it = m_list.begin(); it != m_list.end(); ++it) {
    if ((*it)->GetSequence() != sequence) continue;
    auto found = *it;
    m_list.erase(it);
    return found;
  }
  return nullptr;
}

void CPendingWrites::Remove(const CAckExchange* exchange) {
  std::lock_guard lock(m_mutex);
  m_list.remove_if([exchange](const auto& e) { return e.get() == exchange; });
}

void CPendingWrites::CancelAll() {
  std::list<std::shared_ptr<CAckExchange>> taken;
  {
    std::lock_guard lock(m_mutex);
    // The list is swapped out under the lock and cancelled outside it, so Cancel's own locking
    // never nests inside this mutex.
    taken.swap(m_list);
  }
  for (auto& e : taken) e->Cancel();
}

size_t CPendingWrites::Count() {
  std::lock_guard lock(m_mutex);
  return m_list.size();
}

CRtuDeviceState::CRtuDeviceState() = default;

CRtuDeviceState::~CRtuDeviceState() { CancelRequests(); }

void CRtuDeviceState::SetAddTagMsg(std::unique_ptr<CAddTagMsg> msg) { m_pAddTag = std::move(msg); }

void CRtuDeviceState::DeleteAddTagMsg() { m_pAddTag.reset(); }

void CRtuDeviceState::SetNameQuery(std::shared_ptr<CAckExchange> exchange) {
  std::lock_guard lock(m_queryMutex);
  m_nameQuery = std::move(exchange);
}

std::shared_ptr<CAckExchange> CRtuDeviceState::TakeNameQuery() {
  std::lock_guard lock(m_queryMutex);
  // The move leaves the slot empty, so at most one caller receives the query.
  return std::move(m_nameQuery);
}

void CRtuDeviceState::CancelRequests() {
  m_pending.CancelAll();
  if (auto query = TakeNameQuery()) query->Cancel();
}

}  // namespace RTU_PROTOCOL
