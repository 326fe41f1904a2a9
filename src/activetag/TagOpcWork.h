#pragma once

// The decoded header that every active-tag message carries, whatever its
// framing: the record a device worker reads first.

#include <cstddef>
#include <cstdint>

#include "base/LearnedAt.h"

// Message kinds in the header's MsgType byte.
enum ActiveTagMsgType : uint8_t {
  kMsgPowerOn = 1,
  kMsgHeartbeat = 2,
  kMsgUpdateConfig = 3,
  kMsgUpdateStatus = 4,
  kMsgUpdateSystem = 5,
};

// Device clock of a message (year 0: the device sent no time).
struct TAG_OPC_DATETIME {
  uint16_t Year = 0;
  uint8_t Month = 0;
  uint8_t Day = 0;
  uint8_t Hour = 0;
  uint8_t Minute = 0;
  uint8_t Second = 0;
  uint16_t Milliseconds = 0;
};

struct TAG_OPC_WORK {
  // First payload byte, inside the message the header was parsed from, and
  // the bytes from there to the message's end. Not set for a "DAC?"
  // heartbeat.
  const uint8_t* pPayload = nullptr;
  size_t nPayloadLen = 0;
  // Framing version: 0 plain, 1 the 0xFF framing, 2 and 4 the "DAC?" framings.
  int VexoType = 0;
  uint8_t MsgType = 0;
  // For a configuration update: the heartbeat interval in the device's unit.
  uint16_t SubType = 0;
  // The four wire bytes of the source address (network order) as stored.
  uint32_t dwSrcIP = 0;
  uint8_t szSrcMAC[6] = {};
  TAG_OPC_DATETIME Date_Time;
  // When the server read the message: not on the wire, so parsing leaves it;
  // whoever parses a queued message copies it over.
  LearnedAt readAt = kLearnedNever;

  // Trace dump while Debug_VIEW is set.
  void DumpDebugInfo() const;
};

// Header length of each framing version (a "DAC?" heartbeat stops after its
// MsgType byte).
constexpr size_t kWorkPlainHeaderLength = 23;
constexpr size_t kWorkFFPrefixLength = 7;
constexpr size_t kWorkDacHeartbeatLength = 21;
constexpr size_t kWorkDacHeaderLength = 32;

// Fills work from the header of a whole message of the given framing version
// (0, 1, 2 or 4). A "DAC?" heartbeat sets only VexoType, MsgType, dwSrcIP and
// szSrcMAC; the rest keeps what the caller put there. 1 on success; 0, with
// work untouched, for another version or a message shorter than its header.
int ParseWorkHeader(TAG_OPC_WORK* work, int version, const uint8_t* message, size_t length);
