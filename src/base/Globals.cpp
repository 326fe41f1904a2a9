#include "base/Globals.h"

#include "platform/HomeFolder.h"

std::atomic<int> gShuttingDown{0};
std::atomic<int> gServiceMode{0};
std::atomic<int> gSocketTimeout{30000};
std::atomic<int> gModbusTimeout{30000};
std::atomic<int> gActiveTagPort{9900};
std::atomic<int> gMasterPort{502};
std::atomic<int> gOpcUaPort{4840};
std::atomic<int> gServerRate{100};
std::atomic<int> gHeartbeatTolerance{60};
const int gMajorVer = 1;
const int gMinorVer = 16;
const int gCheckVer = 0;
std::atomic<int> gAutoSave{0};
std::atomic<int> gDeviceNameCounter{0};
std::atomic<int> gTestMode{0};
std::atomic<int> gEnableSystemLog{0};
std::atomic<int> gSaveLog{0};
std::atomic<int> gShowLog{0};
std::atomic<int> gLogActive{0};
std::atomic<int> gDebugView{0};
std::atomic<int> gDebugJoltaPardo{0};
std::atomic<int> gDebugMirra{0};
std::atomic<int> gDebugPardoSlot{0};
std::atomic<int> gTimeout9500{3000};

std::string gHostName = "Host";
std::string gLogPath;
std::string gExeFolder;
std::string gRegKeyRoot = "SOFTWARE\\VANDREL\\CorvelOPC";
std::string gRegKeySystem = "SOFTWARE\\VANDREL\\CorvelOPC\\System";

std::vector<tIPNODE> gNicList;
std::string gNicIp;
uint8_t gNicMac[6] = {0, 0, 0, 0, 0, 0};

std::string HomeFile(const std::string& name) {
  return platform::JoinPath(gExeFolder.empty() ? platform::HomeFolder() : gExeFolder, name);
}
