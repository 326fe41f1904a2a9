#pragma once

// The deferred-delete thread: deletes the gateway and command connection
// objects that their own socket handlers may not delete, and frees raw
// memory blocks handed over the same way. The main window hands each object
// over with the message that named it.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/Event.h"

// Messages whose parameter is an object to delete.
enum EraseMessage : int {
  WM_ERASE_MEMORY = 1050,  // a raw memory block (malloc)
  WM_ERASE_MASTER_CONNECTION = 1051,
  WM_ERASE_SLAVE_CONNECTION = 1052,
  WM_ERASE_COMMAND_CONNECTION = 1053,
};

// One delete job: the message and the object from its parameter, with the
// way the object is deleted (its own type's destructor, or free). The job
// owns the object when its message names one: freeing the job deletes the
// object, so nothing handed over leaks. With any other message the object is
// left alone.
struct EraseItem {
  EraseItem() = default;
  ~EraseItem() { Destroy(); }
  EraseItem(const EraseItem&) = delete;
  EraseItem& operator=(const EraseItem&) = delete;

  // Deletes the object now (once).
  void Destroy();

  int nMessage = 0;
  void* pObject = nullptr;
  void (*pfnDestroy)(void*) = nullptr;
};

// A delete job for an object of type T (deleted through T's destructor).
template <class T>
std::unique_ptr<EraseItem> MakeEraseItem(int message, T* object) {
  auto item = std::make_unique<EraseItem>();
  item->nMessage = message;
  item->pObject = object;
  item->pfnDestroy = [](void* p) { delete static_cast<T*>(p); };
  return item;
}

// A delete job for a memory block from malloc.
std::unique_ptr<EraseItem> MakeMemoryEraseItem(void* block);

class CObjectEraseThread {
 public:
  static constexpr std::chrono::milliseconds kIdleWait{30000};

  static CObjectEraseThread* GetInstance();
  // Stops the instance, waits for it and frees it with the jobs still queued
  // (deleting their objects).
  static void DeleteInstance();

  void QueueErase(std::unique_ptr<EraseItem> item);
  void Stop();
  void WaitFor();
  size_t QueuedCount() const;

 private:
  CObjectEraseThread();
  ~CObjectEraseThread();
  void Execute();

  mutable std::mutex m_mutex;
  std::deque<std::unique_ptr<EraseItem>> m_queue;
  platform::Event m_event;
  std::atomic<bool> m_terminated{false};
  std::thread m_thread;
};

extern std::atomic<CObjectEraseThread*> gObjectEraseThread;

void PostObjectErase(std::unique_ptr<EraseItem> item);
