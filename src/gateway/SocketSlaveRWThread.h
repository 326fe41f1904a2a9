#pragma once

// The probe thread of a gateway slave connection. It waits Timeout_9500 ms
// for a registration frame; when one came it only enables forwarding.
// Otherwise it reads the MAC from the device (input registers 0x100A..0x100C,
// unit id 1) and then enables forwarding; a probe that fails (refused send,
// no answer of exactly 15 bytes within the socket time-out) closes the
// connection unless a registration frame arrived meanwhile. It ends after
// that; the connection's Shutdown stops and joins it.

#include <atomic>
#include <cstdint>
#include <deque>
#include <thread>

#include "gateway/GatewayDefs.h"

class CSocketSlaveDevice;

// One probe step.
struct ProbeEntry {
  uint8_t kind;  // kProbeKindReadMac or kProbeKindEnd
  uint8_t unitId;
  uint8_t function;
  int address;
  uint16_t quantity;
};

class CSocketSlaveRWThread {
 public:
  explicit CSocketSlaveRWThread(CSocketSlaveDevice* slave);
  ~CSocketSlaveRWThread();
  CSocketSlaveRWThread(const CSocketSlaveRWThread&) = delete;
  CSocketSlaveRWThread& operator=(const CSocketSlaveRWThread&) = delete;

  void Start();
  void Terminate() { m_bTerminated = true; }
  bool IsTerminated() const { return m_bTerminated.load(); }
  bool IsFinished() const { return m_bFinished.load(); }
  bool IsAlive() const { return m_bAlive.load(); }
  void Join();

  // Under the slave's queue mutex.
  void AddCmd(const ProbeEntry& entry);
  // Set by the receive path when a registration frame arrived.
  void SetRegisteredByFrame() { m_bRegistered = true; }

 private:
  void Execute();
  void Probe();
  bool ModbusRead(uint8_t kind, uint8_t unitId, uint8_t function, int registerNumber, uint16_t quantity);
  int SlaveCommand(int requestLength, int answerLength);
  void SyncDisconnect();
  void SyncSetMac();
  void EnableForwarding();
  bool PopHead(ProbeEntry& out);
  bool QueueEmpty();

  CSocketSlaveDevice* const m_pSlave;
  std::deque<ProbeEntry> m_lstCmd;  // under the slave's queue mutex
  uint8_t m_Request[gateway::kSendChunk] = {};
  uint8_t m_Answer[gateway::kSlaveReceiveBufferSize] = {};
  std::atomic<bool> m_bRegistered{false};
  std::atomic<bool> m_bFailed{false};
  std::atomic<bool> m_bTerminated{false};
  std::atomic<bool> m_bAlive{false};
  std::atomic<bool> m_bFinished{false};
  std::thread m_thread;
};
