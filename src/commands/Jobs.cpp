#include "commands/Jobs.h"

#include <chrono>
#include <exception>
#include <string>
#include <thread>

#include "base/Globals.h"
#include "base/Log.h"
#include "platform/Event.h"
#include "platform/MainThread.h"

namespace commands {

void RunJob(const std::function<void()>& job) {
  platform::Event done;
  std::thread thread([&] {
    try {
      job();
    } catch (const std::exception& e) {
      if (gEnableSystemLog.load() != 0) CLog::ShowLog(std::string(e.what()) + " : ProcessThread Execute", 0);
    }
    done.Set();
  });
  // A job ends when its plug-in exchanges or its file do; the wait has no
  // limit of its own.
  platform::WaitWithEvents([&] { return done.IsSet(); }, std::chrono::hours(24 * 365));
  thread.join();
}

void LockWithEvents(std::recursive_mutex& mutex) {
  while (!mutex.try_lock()) platform::WaitWithEvents([] { return false; }, std::chrono::milliseconds(10));
}

}  // namespace commands
