#pragma once

// Messages of the main window that reach it from outside the process (a
// second start, the service host) or from its own handlers. The
// deferred-delete messages 1050 to 1053 are EraseMessage (ObjectEraseThread.h).

#include <cstdint>

enum MainWindowMessage : int {
  WM_SERVICESTARTED = 1045,   // from the service host, waited for
  WM_SERVICESTOPPING = 1046,  // from the service host, waited for: close without questions
  WM_TRAYICON = 1047,         // (icon id, mouse message); a second start sends (0, 515)
  WM_DEVICESTATE = 1054,      // a device's online state changed
  WM_REFRESHTAGS = 1055,      // refill the tag list
};

// The mouse message of a left double-click on the tray icon.
constexpr int64_t kTrayLeftDoubleClick = 515;
