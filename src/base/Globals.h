#pragma once

// Process-wide settings of the program. Written on the main thread (start-up,
// settings dialogs), read from any thread. The numeric ones are atomics so
// that readers on other threads see a whole value.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

extern std::atomic<int> gShuttingDown;
extern std::atomic<int> gServiceMode;
extern std::atomic<int> gSocketTimeout;        // ms, "Socket Timeout"
extern std::atomic<int> gModbusTimeout;        // ms, "Modbus Timeout"
extern std::atomic<int> gActiveTagPort;        // "Active Tag Port"
extern std::atomic<int> gMasterPort;           // "Tulmar&Vexo Port"
extern std::atomic<int> gOpcUaPort;            // "OPC UA Port"
extern std::atomic<int> gServerRate;           // ms
extern std::atomic<int> gHeartbeatTolerance;   // s, "Heartbeat Tolerance"
extern const int gMajorVer;
extern const int gMinorVer;
extern const int gCheckVer;
extern std::atomic<int> gAutoSave;             // "Auto Save"
extern std::atomic<int> gDeviceNameCounter;
extern std::atomic<int> gTestMode;             // ini "Test"
extern std::atomic<int> gEnableSystemLog;
extern std::atomic<int> gSaveLog;              // "Save Log"
extern std::atomic<int> gShowLog;              // "Show Log"
extern std::atomic<int> gLogActive;
extern std::atomic<int> gDebugView;            // ini "Debug_VIEW"
extern std::atomic<int> gDebugJoltaPardo;      // ini "Debug_JOLTA_PARDO"
extern std::atomic<int> gDebugMirra;           // ini "Debug_MIRRA"
extern std::atomic<int> gDebugPardoSlot;       // ini "Debug_PARDOSLOT"
extern std::atomic<int> gTimeout9500;          // ms, ini "Timeout_9500"

// Texts set at start-up before any worker runs.
extern std::string gHostName;      // computer name, "Host" until known
extern std::string gLogPath;       // log folder with trailing '/'
extern std::string gExeFolder;     // home folder: the files kept beside the program
extern std::string gRegKeyRoot;    // "SOFTWARE\VANDREL\CorvelOPC"
extern std::string gRegKeySystem;  // gRegKeyRoot + "\System"

// Host network interface choice (main thread): one entry per host
// interface with an IPv4 address, the chosen interface's address and MAC.
struct tIPNODE {
  std::string IP;           // first IPv4 address, dotted
  std::string PhysAddr;     // the physical address as "%.2X-..." text
  std::string Description;  // the interface's name
  uint32_t Type = 0;        // 24: software loopback; 6: any other
  uint32_t OperStatus = 0;  // 0: not operational (down or not running)
  uint8_t MAC[6] = {0, 0, 0, 0, 0, 0};
  unsigned Index = 0;     // the system's interface index
  std::string Broadcast;  // the broadcast address of IP, empty when none
};
extern std::vector<tIPNODE> gNicList;
extern std::string gNicIp;
extern uint8_t gNicMac[6];

// Path of a file kept beside the program (in the home folder).
std::string HomeFile(const std::string& name);
