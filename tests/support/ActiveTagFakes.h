#pragma once

// Stand-ins for the device list and the TCP connection of an active-tag
// connection, and builders of well-formed device messages. Shared by the
// unit tests, the fuzz targets and the framing benchmark.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "activetag/IActiveTagDispatcher.h"
#include "base/Crc16.h"
#include "net/IConnectionSender.h"

namespace corvel_test {

struct ModuleRow {
  int dataLength;
  uint16_t hwid;
};

class FakeDispatcher : public IActiveTagDispatcher {
 public:
  struct Received {
    ActiveTagMessage message;
    int kind;
    CSOCKETMSG* connection;
  };

  bool OnTCPStream(ActiveTagMessage message, int kind, CSOCKETMSG* connection) override {
    if (throwOnDispatch) throw std::runtime_error("dispatcher broke");
    if (keepMessages) received.push_back({std::move(message), kind, connection});
    ++dispatchCount;
    return accept;
  }
  void DropSocketMessages(CSOCKETMSG* connection) override { dropped.push_back(connection); }
  void DetachSocket(CSOCKETMSG* connection) override { detached.push_back(connection); }
  int GetModuleDataLength(uint8_t typeCode) override {
    ++lengthLookups;
    auto it = modules.find(typeCode);
    return it == modules.end() ? -1 : it->second.dataLength;
  }
  std::string GetModuleByCode(uint8_t typeCode, uint16_t& hwid) override {
    auto it = modules.find(typeCode);
    if (it == modules.end()) return "";
    hwid = it->second.hwid;
    return "Module" + std::to_string(typeCode);
  }

  std::map<uint8_t, ModuleRow> modules;
  bool accept = true;
  bool throwOnDispatch = false;
  bool keepMessages = true;
  std::vector<Received> received;
  size_t dispatchCount = 0;
  int lengthLookups = 0;
  std::vector<CSOCKETMSG*> dropped;
  std::vector<CSOCKETMSG*> detached;
};

class FakeSender : public IConnectionSender {
 public:
  explicit FakeSender(std::string peer = "192.168.10.77") : peer(std::move(peer)) {}

  std::string RemoteAddress() const override { return peer; }
  bool IsConnected() const override { return connected; }
  SendResult Send(const uint8_t* bytes, size_t count) override {
    if (slotBusy) return SendResult::kSlotBusy;
    if (failSend) return SendResult::kFailed;
    std::lock_guard lock(m_sentMutex);
    m_sent.emplace_back(bytes, bytes + count);
    return SendResult::kSent;
  }
  void Close() override {
    if (throwOnClose) throw std::runtime_error("close broke");
    connected = false;
    ++closeCount;
  }

  std::string peer;
  // A worker may close the connection while the test watches.
  std::atomic<bool> connected{true};
  bool slotBusy = false;
  bool failSend = false;
  bool throwOnClose = false;
  std::atomic<int> closeCount{0};

  // What was sent so far; a worker may send while the test reads.
  std::vector<std::vector<uint8_t>> Sent() const {
    std::lock_guard lock(m_sentMutex);
    return m_sent;
  }
  void ClearSent() {
    std::lock_guard lock(m_sentMutex);
    m_sent.clear();
  }

 private:
  mutable std::mutex m_sentMutex;
  std::vector<std::vector<uint8_t>> m_sent;
};

// Sets the last byte so that the 8-bit sum of all bytes is 0.
inline void SealZeroSum(std::vector<uint8_t>& m) {
  uint8_t sum = 0;
  for (size_t i = 0; i + 1 < m.size(); ++i) sum = static_cast<uint8_t>(sum + m[i]);
  m.back() = static_cast<uint8_t>(0x100 - sum);
}

inline void PutU16(std::vector<uint8_t>& m, size_t at, uint16_t v) {
  m[at] = static_cast<uint8_t>(v);
  m[at + 1] = static_cast<uint8_t>(v >> 8);
}

// A plain message of the given total length (the module table's length):
// header, payload bytes counting up, zero-sum byte last.
inline std::vector<uint8_t> MakePlain(uint8_t typeCode, uint8_t msgType, size_t length, uint8_t seed = 0) {
  std::vector<uint8_t> m(length, 0);
  m[0] = typeCode;
  m[1] = msgType;
  for (size_t i = 2; i < length; ++i) m[i] = static_cast<uint8_t>(seed + i);
  SealZeroSum(m);
  return m;
}

// A 0xFF-framed message: 7-byte prefix, then a plain body of bodyLength bytes.
inline std::vector<uint8_t> MakeFF(uint8_t typeCode, uint8_t msgType, size_t bodyLength, uint8_t seed = 0) {
  std::vector<uint8_t> m(7 + bodyLength, 0);
  m[0] = 0xFF;
  PutU16(m, 1, static_cast<uint16_t>(m.size() - 3));
  for (size_t i = 3; i < m.size(); ++i) m[i] = static_cast<uint8_t>(seed + i);
  m[7] = typeCode;
  m[8] = msgType;
  SealZeroSum(m);
  return m;
}

// A "DAC?" message with the type word, model id, message type and payload;
// the zero-sum byte follows the payload. A heartbeat (msgType 2) stops after
// the message type and that byte.
inline std::vector<uint8_t> MakeDac(uint16_t typeWord, uint16_t modelId, uint8_t msgType,
                                    const std::vector<uint8_t>& payload = {}) {
  const size_t length = msgType == 2 ? 22 : 32 + payload.size() + 1;
  std::vector<uint8_t> m(length, 0);
  m[0] = 'D';
  m[1] = 'A';
  m[2] = 'C';
  m[3] = '?';
  PutU16(m, 4, typeWord);
  PutU16(m, 6, static_cast<uint16_t>(length - 8));
  PutU16(m, 8, modelId);
  const uint8_t mac[6] = {0x00, 0x0D, 0xE0, 0x12, 0x34, 0x56};
  for (int i = 0; i < 6; ++i) m[14 + i] = mac[i];
  m[20] = msgType;
  if (msgType != 2) {
    PutU16(m, 21, 60);
    PutU16(m, 23, 2024);
    m[25] = 5;
    m[26] = 17;
    m[27] = 13;
    m[28] = 45;
    m[29] = 30;
    PutU16(m, 30, 250);
    for (size_t i = 0; i < payload.size(); ++i) m[32 + i] = payload[i];
  }
  SealZeroSum(m);
  return m;
}

// A name-tag frame of the given total length whose last two bytes are the
// CRC of its first (length - 2) mod 256 bytes, as the devices compute it.
inline std::vector<uint8_t> MakeNameTag(size_t length, uint8_t seed = 0) {
  std::vector<uint8_t> m(length, 0);
  m[0] = 'D';
  m[1] = 'A';
  m[2] = 'C';
  m[3] = '?';
  PutU16(m, 4, 0x0200);
  PutU16(m, 6, static_cast<uint16_t>(length - 8));
  for (size_t i = 8; i + 2 < length; ++i) m[i] = static_cast<uint8_t>(seed + i * 7);
  PutU16(m, length - 2, Crc16Modbus(m.data(), static_cast<uint8_t>(length - 2)));
  return m;
}

inline std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

}  // namespace corvel_test
