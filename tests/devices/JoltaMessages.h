#pragma once

// Builders of the messages an active-tag series device sends (plain, 0xFF and
// "DAC?" framings with the channel block), the channel-type rows of the
// standard digital and a few analog channels as the plug-ins describe them,
// and a wait helper. Shared by the device tests and the benchmark.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "devplugin.h"

namespace corvel_test {

// The channel block of a device: types, enable mask, raw values, lock mask.
struct JoltaChannels {
  std::vector<uint8_t> types;
  uint64_t enable = 0;
  std::vector<uint32_t> values;
  uint64_t lock = 0;

  static JoltaChannels Sized(size_t channels) {
    JoltaChannels c;
    c.types.assign(channels, 0);
    c.values.assign(channels, 0);
    return c;
  }
  JoltaChannels& Channel(int channel, uint8_t type, bool enabled, uint32_t value = 0, bool locked = false) {
    types[static_cast<size_t>(channel)] = type;
    values[static_cast<size_t>(channel)] = value;
    const uint64_t bit = uint64_t{1} << channel;
    enable = enabled ? enable | bit : enable & ~bit;
    lock = locked ? lock | bit : lock & ~bit;
    return *this;
  }
};

// The header fields of a message.
struct JoltaHeader {
  uint8_t typeCode = 3;
  uint8_t msgType = 3;
  uint16_t subType = 0;
  uint8_t srcIp[4] = {0, 0, 0, 0};
  uint8_t mac[6] = {0x00, 0x0D, 0xE0, 0x00, 0x00, 0x31};
  uint16_t year = 2024;
  uint8_t month = 5, day = 17, hour = 13, minute = 45, second = 30;
  uint16_t milliseconds = 250;
};

inline void PutLE(std::vector<uint8_t>& m, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) m.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

inline std::vector<uint8_t> ChannelBlock(const JoltaChannels& ch) {
  const size_t c = ch.types.size();
  const size_t maskBytes = c <= 32 ? 4 : c <= 64 ? 8 : 0;
  std::vector<uint8_t> b(ch.types.begin(), ch.types.end());
  PutLE(b, ch.enable, maskBytes);
  for (uint32_t v : ch.values) PutLE(b, v, 4);
  PutLE(b, ch.lock, maskBytes);
  return b;
}

inline void SealSum(std::vector<uint8_t>& m) {
  uint8_t sum = 0;
  for (size_t i = 0; i + 1 < m.size(); ++i) sum = static_cast<uint8_t>(sum + m[i]);
  m.back() = static_cast<uint8_t>(0x100 - sum);
}

// The plain body: 23-byte header, payload.
inline std::vector<uint8_t> PlainBody(const JoltaHeader& h, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> m;
  m.push_back(h.typeCode);
  m.push_back(h.msgType);
  PutLE(m, h.subType, 2);
  m.insert(m.end(), h.srcIp, h.srcIp + 4);
  m.insert(m.end(), h.mac, h.mac + 6);
  PutLE(m, h.year, 2);
  m.insert(m.end(), {h.month, h.day, h.hour, h.minute, h.second});
  PutLE(m, h.milliseconds, 2);
  m.insert(m.end(), payload.begin(), payload.end());
  return m;
}

// A plain-framed message with its zero-sum byte.
inline std::vector<uint8_t> MakeJoltaPlain(const JoltaHeader& h, const JoltaChannels& ch) {
  std::vector<uint8_t> m = PlainBody(h, ChannelBlock(ch));
  m.push_back(0);
  SealSum(m);
  return m;
}

// A 0xFF-framed message: 0xFF, u16 length, four bytes, the plain body, sum.
inline std::vector<uint8_t> MakeJoltaFF(const JoltaHeader& h, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> body = PlainBody(h, payload);
  std::vector<uint8_t> m = {0xFF, 0, 0, 0, 0, 0, 0};
  m.insert(m.end(), body.begin(), body.end());
  m.push_back(0);
  const size_t length = m.size() - 3;
  m[1] = static_cast<uint8_t>(length);
  m[2] = static_cast<uint8_t>(length >> 8);
  SealSum(m);
  return m;
}

inline std::vector<uint8_t> MakeJoltaFF(const JoltaHeader& h, const JoltaChannels& ch) {
  return MakeJoltaFF(h, ChannelBlock(ch));
}

// A "DAC?" message (type word 0x0102 or 0x0104) with a payload; a heartbeat
// stops after its message type.
inline std::vector<uint8_t> MakeJoltaDac(uint16_t typeWord, uint16_t productId, const JoltaHeader& h,
                                         const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> m = {'D', 'A', 'C', '?'};
  PutLE(m, typeWord, 2);
  PutLE(m, 0, 2);
  PutLE(m, productId, 2);
  m.insert(m.end(), h.srcIp, h.srcIp + 4);
  m.insert(m.end(), h.mac, h.mac + 6);
  m.push_back(h.msgType);
  if (h.msgType != 2) {
    PutLE(m, h.subType, 2);
    PutLE(m, h.year, 2);
    m.insert(m.end(), {h.month, h.day, h.hour, h.minute, h.second});
    PutLE(m, h.milliseconds, 2);
    m.insert(m.end(), payload.begin(), payload.end());
  }
  m.push_back(0);
  const size_t length = m.size() - 8;
  m[6] = static_cast<uint8_t>(length);
  m[7] = static_cast<uint8_t>(length >> 8);
  SealSum(m);
  return m;
}

// A "DAC?" status-change payload (version 2 bitmaps: 6 bytes up to 48
// channels): changed channels with their values, and the digital bits.
inline std::vector<uint8_t> DacStatusPayload(const std::map<int, uint32_t>& changed, uint64_t digital,
                                             size_t channels) {
  const size_t l = channels <= 48 ? 6 : 8;
  std::vector<uint8_t> p = {0, static_cast<uint8_t>(changed.size())};
  std::vector<uint8_t> changeBits(l, 0);
  for (const auto& [channel, value] : changed) changeBits[static_cast<size_t>(channel) >> 3] |= 1 << (channel & 7);
  p.insert(p.end(), changeBits.begin(), changeBits.end());
  PutLE(p, digital, l);
  for (const auto& [channel, value] : changed) PutLE(p, value, 4);
  return p;
}

// A channel-type row as the plug-ins describe one.
inline DEV_CHTYPEINFO ChTypeRow(uint8_t type, const char* channel, const char* mode, uint16_t base, uint8_t dataType,
                                bool output, bool scaled = false, bool disabled = false, bool floatRaw = false) {
  DEV_CHTYPEINFO row{};
  row.wTypeFrom = type;
  row.wTypeTo = type;
  std::strncpy(row.szChName, channel, sizeof row.szChName - 1);
  std::strncpy(row.szModeName, mode, sizeof row.szModeName - 1);
  row.wTagIDBase = base;
  row.bytDataType = dataType;
  row.bytWritable = output ? 1 : 0;
  row.bytOutput = output ? 1 : 0;
  row.bytHasEnableBit = 1;
  row.bytDisabledMode = disabled ? 1 : 0;
  row.bytScaled = scaled ? 1 : 0;
  row.bytFloatRaw = floatRaw ? 1 : 0;
  return row;
}

// The rows of the standard digital channels and two analog inputs.
inline std::map<uint8_t, DEV_CHTYPEINFO> StandardChTypes() {
  return {
      {0, ChTypeRow(0, "DI", "DI", 1000, 0, false)},
      {1, ChTypeRow(1, "DO", "DO", 2000, 0, true)},
      {2, ChTypeRow(2, "DI", "CNT", 3000, 7, false)},
      {3, ChTypeRow(3, "DO", "PULSE", 4000, 0, true)},
      {4, ChTypeRow(4, "DI", "DI", 1000, 0, false, false, true)},
      {6, ChTypeRow(6, "RLY", "RLY-DO", 2000, 0, true)},
      {16, ChTypeRow(16, "AI", "4-20mA", 5000, 3, false, true)},
      {213, ChTypeRow(213, "AI", "IR", 5000, 3, false, true, false, true)},
  };
}

// Polls until done() holds; false when the deadline passes first.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace corvel_test
