#pragma once

// What the creation paths of the new-device worker share (NewDeviceThread.cpp
// and the series' own files): the arguments of a path and the constants and
// helpers of the steps they have in common.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/SharedDefs.h"
#include "devices/NewDeviceThread.h"
#include "activetag/TagOpcWork.h"

namespace new_device {

constexpr uint8_t kMsgTypeUpdateConfig = 3;
constexpr std::chrono::milliseconds kPauseAfterMessage{30};
constexpr std::chrono::milliseconds kPauseAfterDevice{1};

// Where the header fields of the plain body lie (the 0xFF framing puts a
// 7-byte prefix before it).
constexpr size_t kFFPrefix = 7;
constexpr size_t kPlainMacOffset = 8;
constexpr size_t kDacProductIdOffset = 8;
constexpr size_t kDacMacOffset = 14;
constexpr uint8_t kTypeCodeMask = 0x7F;

// Refresh of a device made here, in ms.
constexpr uint16_t kNewDeviceRefresh = 5000;
// The counter of device names wraps after this value.
constexpr int kMaxNameCounter = 0xFFFF;

constexpr const char* kConnectionTagName = "SysConnect";
constexpr const char* kConnectionTagDescription = "System Connection";
constexpr const char* kChannelTagUnit = "Unknown";

// Blanks and control characters do not make a name.
inline bool IsBlankName(const std::string& text) {
  for (unsigned char c : text)
    if (c > ' ' && c != 0x7F) return false;
  return true;
}

}  // namespace new_device

struct COBJDEVLSTThread::CreateArgs {
  int kind = 0;
  TAG_OPC_WORK work;
  int port = kModbusPort;
  std::string model;
  MSG* entry = nullptr;
  uint32_t protocolWord = 0;
  uint16_t productId = 0;
  uint8_t typeCode = 0;  // plain and 0xFF framings
};

