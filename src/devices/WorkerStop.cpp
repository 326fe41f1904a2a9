/*
 * Waits in steps of policy.step for finished() to hold, logging once after policy.waits
 * unsuccessful steps and then waiting without limit.
 */
#include "devices/WorkerStop.h"

#include "base/Log.h"
#include "platform/MainThread.h"

void WaitForWorkerEnd(const std::function<bool()>& finished, const std::string& waitFailText,
                      const WorkerStopPolicy& policy) {
  for (int i = 0; i < policy.waits; ++i)
    if (platform::WaitWithEvents(finished, policy.step)) return;
  if (finished()) return;
  CLog::ShowLog(waitFailText, 1);
  while (!platform::WaitWithEvents(finished, policy.step)) {
  }
}
