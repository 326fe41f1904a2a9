#pragma once

// The [SYSTEM] debug switches of CORVELOPC.ini, as a plug-in sees them: the
// server's home folder is the folder named by CORVELOPC_HOME, else the
// folder of the running program (the plug-ins lie beside it).

#include <string>

namespace corvel::plugin {

// The switch's value in the file: unset, empty or "0" is off, any other
// text on (as the server reads its switches). Off when the file is missing.
bool ReadSystemSwitch(const std::string& iniPath, const char* key);

// CORVELOPC.ini in the home folder.
std::string HomeIniPath();

// Whether the model's trace switch is on. Read again by RefreshTraceSwitch
// (at each DEV_Init, so once per plug-in session, not per call).
bool TraceSwitchOn();
void RefreshTraceSwitch(const char* key);

}  // namespace corvel::plugin
