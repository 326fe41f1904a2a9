#include "platform/MainThread.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QObject>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {

namespace {

// One call handed to the main thread. A synchronous call's caller waits for
// done; a posted call owns its function.
struct MainThreadCall {
  std::function<void()> posted;
  // The posted call runs as an event of its own, not in the pump.
  bool ownEvent = false;
  const std::function<void()>* synchronous = nullptr;
  std::mutex mutex;
  std::condition_variable cond;
  bool done = false;

  void Finish() {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    cond.notify_all();
  }
};

// The calls for the main thread wait in a queue of our own, under a mutex
// of our own, and an eventfd read through a socket notifier on the main
// thread wakes it. Nothing else crosses threads: no Qt event or call object
// is made on one thread and freed on another, so every hand-over is ordered
// by this program's own locks (which tools such as ThreadSanitizer see; Qt
// is not built with it).
class CallPump : public QObject {
 public:
  explicit CallPump(QCoreApplication* app) : QObject(app) {
    m_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_fd < 0) return;
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    QObject::connect(m_notifier, &QSocketNotifier::activated, this, [this] { Drain(); });
  }

  // The application is going: calls that never ran are finished unrun (a
  // synchronous caller returns, as when Qt drops a queued call).
  ~CallPump() override {
    {
      std::lock_guard lock(Mutex());
      if (Current() == this) Current() = nullptr;
    }
    std::deque<std::shared_ptr<MainThreadCall>> left;
    {
      std::lock_guard lock(m_queueMutex);
      left.swap(m_queue);
    }
    for (auto& call : left) call->Finish();
    delete m_notifier;
    if (m_fd >= 0) ::close(m_fd);
  }

  bool Usable() const { return m_fd >= 0; }

  void Queue(std::shared_ptr<MainThreadCall> call) {
    {
      std::lock_guard lock(m_queueMutex);
      m_queue.push_back(std::move(call));
    }
    const uint64_t one = 1;
    // A full counter (never in practice) still leaves the notifier readable.
    [[maybe_unused]] ssize_t written = ::write(m_fd, &one, sizeof one);
  }

  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  // The pump of the running application; under Mutex().
  static CallPump*& Current() {
    static CallPump* pump = nullptr;
    return pump;
  }

 private:
  void Drain() {
    uint64_t count = 0;
    [[maybe_unused]] ssize_t got = ::read(m_fd, &count, sizeof count);
    for (;;) {
      std::shared_ptr<MainThreadCall> call;
      {
        std::lock_guard lock(m_queueMutex);
        if (m_queue.empty()) return;
        call = std::move(m_queue.front());
        m_queue.pop_front();
      }
      if (call->synchronous != nullptr) {
        // The caller waits: it gets its call back even when fn throws.
        struct FinishGuard {
          MainThreadCall& call;
          ~FinishGuard() { call.Finish(); }
        } guard{*call};
        (*call->synchronous)();
      } else {
        std::function<void()> fn = std::move(call->posted);
        call->posted = nullptr;
        if (fn && call->ownEvent)
          QTimer::singleShot(0, this, std::move(fn));
        else if (fn)
          fn();
      }
    }
  }

  int m_fd = -1;
  QSocketNotifier* m_notifier = nullptr;
  std::mutex m_queueMutex;
  std::deque<std::shared_ptr<MainThreadCall>> m_queue;
};

}  // namespace

void StartCallPump() {
  auto* app = QCoreApplication::instance();
  if (app == nullptr) return;
  auto* pump = new CallPump(app);
  if (!pump->Usable()) {
    delete pump;
    return;
  }
  std::lock_guard lock(CallPump::Mutex());
  CallPump::Current() = pump;
}

namespace {

// Hands call to the main thread's pump; false when there is none.
bool QueueOnPump(std::shared_ptr<MainThreadCall> call) {
  std::lock_guard lock(CallPump::Mutex());
  CallPump* pump = CallPump::Current();
  if (pump == nullptr) return false;
  pump->Queue(std::move(call));
  return true;
}

}  // namespace

}  // namespace platform

namespace {
void StartMainThreadCallPump() { platform::StartCallPump(); }
}  // namespace

// Every application made in this process gets its pump while it is made,
// on its own thread.
Q_COREAPP_STARTUP_FUNCTION(StartMainThreadCallPump)

namespace platform {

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
  auto call = std::make_shared<MainThreadCall>();
  call->synchronous = &fn;
  if (!QueueOnPump(call)) {
    QMetaObject::invokeMethod(app, [&fn] { fn(); }, Qt::BlockingQueuedConnection);
    return;
  }
  std::unique_lock lock(call->mutex);
  call->cond.wait(lock, [&] { return call->done; });
}

void PostToMainThread(std::function<void()> fn) {
  auto* app = QCoreApplication::instance();
  if (app == nullptr) {
    fn();
    return;
  }
  auto call = std::make_shared<MainThreadCall>();
  call->posted = std::move(fn);
  if (!QueueOnPump(call)) QMetaObject::invokeMethod(app, std::move(call->posted), Qt::QueuedConnection);
}

void PostToMainThreadEvent(std::function<void()> fn) {
  auto* app = QCoreApplication::instance();
  if (app == nullptr) {
    fn();
    return;
  }
  auto call = std::make_shared<MainThreadCall>();
  call->posted = std::move(fn);
  call->ownEvent = true;
  if (!QueueOnPump(call)) QTimer::singleShot(0, app, std::move(call->posted));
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
