#include "WindowMessages.h"

#include <mutex>

namespace {

std::mutex gPostTargetMutex;
MainWindowPostTarget gPostTarget;

}  // namespace

void SetMainWindowPostTarget(MainWindowPostTarget target) {
  std::lock_guard lock(gPostTargetMutex);
  gPostTarget = std::move(target);
}

bool PostMainWindowMessage(int message, intptr_t wParam, intptr_t lParam) {
  // Held while posting, so that the window cannot go away under a poster.
  std::lock_guard lock(gPostTargetMutex);
  if (!gPostTarget) return false;
  gPostTarget(message, wParam, lParam);
  return true;
}
