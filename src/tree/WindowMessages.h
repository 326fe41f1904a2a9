#pragma once

// Messages to the main window that other threads, other processes and the
// socket handlers send it. The numbers are those the service host and a
// second program start use; the deferred-delete messages 1050 to 1053 are
// EraseMessage (ObjectEraseThread.h).

#include <cstdint>
#include <functional>

enum MainWindowMessage : int {
  WM_SERVICESTARTED = 1045,   // from the service host, waited for
  WM_SERVICESTOPPING = 1046,  // from the service host, waited for: close without questions
  WM_TRAYICON = 1047,         // (icon id, mouse message); a second start sends (0, 515)
  WM_DEVICESTATE = 1054,      // lParam: the CDEVICE whose online state changed
  WM_REFRESHTAGS = 1055,      // refill the tag list; parameters ignored
};

// The mouse message of a left double-click on the tray icon.
constexpr int64_t kTrayLeftDoubleClick = 515;

// The main window registers where posted messages go (empty: nowhere). The
// target runs on the posting thread and must only queue the message for the
// main thread.
using MainWindowPostTarget = std::function<void(int message, intptr_t wParam, intptr_t lParam)>;
void SetMainWindowPostTarget(MainWindowPostTarget target);

// Posts a message to the main window from any thread; it is handled later on
// the main thread. False (dropped) when there is no main window.
bool PostMainWindowMessage(int message, intptr_t wParam, intptr_t lParam);
