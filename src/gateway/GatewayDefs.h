#pragma once

// Wire constants of the cellular Modbus gateway: the slave registration
// frame and its acknowledgement, the probe read, the master frame's MAC
// prefix, buffer sizes and the gateway's own exception reply.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace gateway {

// ---- Modbus/TCP ----
constexpr int kMbapHeaderLength = 6;  // transaction, protocol, length (the unit id follows)
constexpr int kMbapLengthOffset = 4;  // big-endian count of the bytes after it
constexpr int kUnitIdOffset = 6;
constexpr int kFunctionOffset = 7;
constexpr int kExceptionAnswerLength = 9;
constexpr uint8_t kExceptionBit = 0x80;
// The most bits and registers one read may ask for.
constexpr int kMaxReadBits = 2000;
constexpr int kMaxReadRegisters = 125;
// The largest Modbus/TCP frame of the standard (a read of 125 registers or
// 2000 bits answers 259 bytes).
constexpr int kMaxAduLength = 260;
// A master request (from its transaction id on) may be at most this long.
constexpr int kMaxRequestLength = 256;
// Bytes handed to a socket per send on the main thread.
constexpr int kSendChunk = 256;

// Exception codes of the gateway's own replies.
constexpr uint8_t kExceptionIllegalDataValue = 3;  // the answer could not fit a Modbus/TCP frame
constexpr uint8_t kExceptionDeviceFailure = 4;     // no slave, refused request, time-out, no answer

// ---- Master side ----
constexpr int kMacPrefixLength = 6;
constexpr int kMasterReceiveBufferSize = 2400;

// ---- Slave side ----
constexpr int kSlaveReceiveBufferSize = 1200;
// Bytes a slave connection needs before it looks at what it holds.
constexpr int kSlaveMinimumHeld = 8;

// Registration frame of a cellular device (19 bytes, little-endian fields,
// 8-bit sum 0): "DAC?", 2 bytes, model id, MAC, 5 bytes.
constexpr int kRegistrationLength = 19;
constexpr uint8_t kRegistrationHeader[4] = {'D', 'A', 'C', '?'};
constexpr int kRegistrationModelOffset = 6;
constexpr int kRegistrationMacOffset = 8;
// The server's answer to a valid registration, sent without framing.
constexpr char kRegistrationAck[] = "quillon";
constexpr int kRegistrationAckLength = 7;

// Probe of a connection that did not register: input registers 0x100A..0x100C
// hold the MAC; the 15-byte answer carries it at bytes 9 to 14.
constexpr uint8_t kProbeKindReadMac = 2;
constexpr uint8_t kProbeKindEnd = 3;
constexpr uint8_t kProbeFunction = 4;
constexpr int kProbeMacRegister = 4106;  // 0x100A
constexpr uint16_t kProbeMacQuantity = 3;
constexpr int kProbeMacAnswerOffset = 9;

// ---- Timing ----
constexpr std::chrono::milliseconds kIdleWait{30000};
constexpr std::chrono::milliseconds kForwardingEnableWait{3000};
constexpr std::chrono::milliseconds kPauseAfterRequest{30};
constexpr std::chrono::milliseconds kPauseAfterProbeRead{50};
constexpr std::chrono::milliseconds kPauseBetweenChunks{1};
// Added to the socket time-out: the slave gives the device longer than the
// master gives the slave.
constexpr int kSlaveTimeoutExtraMs = 3500;
constexpr int kMasterTimeoutExtraMs = 2000;
// A connection neither registered nor linked to a device is closed after it.
constexpr double kRegisterTimeoutSeconds = 60.0;

inline uint16_t ReadBe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline void WriteBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// The process clock in milliseconds (steady).
int64_t ClockMs();

// The gateway's 9-byte exception reply to a request; returns 9.
int BuildExceptionReply(uint8_t unitId, uint8_t function, uint16_t transactionId, uint8_t code, uint8_t* out);

}  // namespace gateway
