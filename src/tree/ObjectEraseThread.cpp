#include "tree/ObjectEraseThread.h"

#include <shared_mutex>

std::atomic<CObjectEraseThread*> gObjectEraseThread{nullptr};

namespace {
std::shared_mutex gEraseInstanceLock;

bool NamesObject(int message) { return message >= WM_ERASE_MEMORY && message <= WM_ERASE_COMMAND_CONNECTION; }
}  // namespace

void EraseItem::Destroy() {
  if (NamesObject(nMessage) && pfnDestroy != nullptr && pObject != nullptr) pfnDestroy(pObject);
  pObject = nullptr;
}

std::unique_ptr<EraseItem> MakeMemoryEraseItem(void* block) {
  auto item = std::make_unique<EraseItem>();
  item->nMessage = WM_ERASE_MEMORY;
  item->pObject = block;
  item->pfnDestroy = [](void* p) { std::free(p); };
  return item;
}

CObjectEraseThread* CObjectEraseThread::GetInstance() {
  if (CObjectEraseThread* thread = gObjectEraseThread.load()) return thread;
  std::unique_lock lock(gEraseInstanceLock);
  if (gObjectEraseThread.load() == nullptr) gObjectEraseThread = new CObjectEraseThread();
  return gObjectEraseThread.load();
}

void CObjectEraseThread::DeleteInstance() {
  std::unique_lock lock(gEraseInstanceLock);
  CObjectEraseThread* thread = gObjectEraseThread.exchange(nullptr);
  if (thread == nullptr) return;
  thread->Stop();
  thread->WaitFor();
  delete thread;
}

CObjectEraseThread::CObjectEraseThread() {
  m_thread = std::thread([this] { Execute(); });
}

CObjectEraseThread::~CObjectEraseThread() {
  Stop();
  WaitFor();
}

void CObjectEraseThread::QueueErase(std::unique_ptr<EraseItem> item) {
  std::lock_guard lock(m_mutex);
  m_queue.push_back(std::move(item));
  m_event.Set();
}

void CObjectEraseThread::Stop() {
  m_terminated = true;
  m_event.Set();
}

void CObjectEraseThread::WaitFor() {
  if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

size_t CObjectEraseThread::QueuedCount() const {
  std::lock_guard lock(m_mutex);
  return m_queue.size();
}

void CObjectEraseThread::Execute() {
  while (!m_terminated) {
    if (!m_event.Wait(kIdleWait)) continue;
    if (m_terminated) break;
    // A handed-over object is deleted even when a stop comes meanwhile.
    for (;;) {
      EraseItem* item;
      {
        std::lock_guard lock(m_mutex);
        if (m_queue.empty()) break;
        item = m_queue.front().get();
      }
      item->Destroy();
      std::lock_guard lock(m_mutex);
      m_queue.pop_front();
    }
    std::lock_guard lock(m_mutex);
    if (m_queue.empty()) m_event.Reset();
  }
}

void PostObjectErase(std::unique_ptr<EraseItem> item) {
  {
    std::shared_lock lock(gEraseInstanceLock);
    if (CObjectEraseThread* thread = gObjectEraseThread.load()) {
      thread->QueueErase(std::move(item));
      return;
    }
  }
  CObjectEraseThread::GetInstance();
  std::shared_lock lock(gEraseInstanceLock);
  if (CObjectEraseThread* thread = gObjectEraseThread.load()) thread->QueueErase(std::move(item));
}
