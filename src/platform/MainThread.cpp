#include "platform/MainThread.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMetaObject>
#include <QThread>
#include <atomic>
#include <cstdint>
#include <thread>

namespace platform {

namespace {

// Qt hands a call to the main thread through its own locks, which order
// what the caller did before the call with the call's body, and the body
// with what the caller does after it returns. The same order is stated
// here once more through an atomic of our own (each side publishes with a
// read-modify-write and reads with acquire), so that tools that only see
// this program's own synchronisation (ThreadSanitizer; Qt is not built
// with it) know it as well.
std::atomic<uint64_t> gHandOff{0};

void Publish() { gHandOff.fetch_add(1, std::memory_order_acq_rel); }
void Take() { (void)gHandOff.load(std::memory_order_acquire); }

}  // namespace

bool IsMainThread() {
  auto* app = QCoreApplication::instance();
  return app == nullptr || QThread::currentThread() == app->thread();
}

void RunOnMainThread(const std::function<void()>& fn) {
  auto* app = QCoreApplication::instance();
  if (app == nullptr || QThread::currentThread() == app->thread()) {
    fn();
    return;
  }
  Publish();
  QMetaObject::invokeMethod(
      app,
      [&fn] {
        Take();
        fn();
        Publish();
      },
      Qt::BlockingQueuedConnection);
  Take();
}

void PostToMainThread(std::function<void()> fn) {
  auto* app = QCoreApplication::instance();
  if (app == nullptr) {
    fn();
    return;
  }
  Publish();
  QMetaObject::invokeMethod(
      app,
      [fn = std::move(fn)] {
        Take();
        fn();
      },
      Qt::QueuedConnection);
}

bool WaitWithEvents(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  QDeadlineTimer deadline(timeout.count());
  auto* app = QCoreApplication::instance();
  while (!done()) {
    if (deadline.hasExpired()) return false;
    if (app != nullptr && QThread::currentThread() == app->thread())
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace platform
