#pragma once

// One Modbus/TCP master connected to the gateway master port. A master
// writes each request with the 6-byte MAC of the target device in front;
// the connection queues the requests and its thread (CSocketMasterThread)
// serves them one after another: it finds the slave connection of the MAC,
// hands the request over, waits for the answer and sends it back without
// the MAC. When that fails the master gets the gateway's 9-byte exception
// reply; after any exception reply, the gateway's or the device's, the
// connection is closed.
//
// Ownership: connections are shared (std::shared_ptr). A slave connection
// keeps only a weak reference to the master of a request it serves, and
// writes the answer only while the master still waits for that very request
// (its ticket), so that a late answer never lands in a master that gave up
// or went. Whoever ends the connection calls Shutdown (the deferred-delete
// thread, or the main thread during the teardown).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "gateway/GatewayDefs.h"
#include "gateway/MessageDump.h"
#include "net/IConnectionSender.h"
#include "platform/Event.h"

class CSocketMasterThread;
class ISlaveMap;
struct MasterRequestRecord;

class CSocketMasterDevice : public CMessageDump, public std::enable_shared_from_this<CSocketMasterDevice> {
 public:
  // Makes the connection and starts its thread. slaveMap must outlive every
  // Shutdown. Main thread (the master port's accept handler).
  static std::shared_ptr<CSocketMasterDevice> Create(std::shared_ptr<IConnectionSender> socket,
                                                     const ISlaveMap* slaveMap);
  ~CSocketMasterDevice() override;

  // Stops the thread (a request still queued at a slave is withdrawn there)
  // and frees the queue. Idempotent; not on the connection's own thread. On
  // the main thread the waits keep handling events.
  void Shutdown();

  // ---- Main thread ----
  // One read's bytes; false tells the listener to close the connection.
  bool SocketReceiveData(const uint8_t* bytes, int count);
  // count when handed to the send slot; -1 when the slot is busy or the send
  // failed; -99 without a connected socket.
  int SocketSendData(const uint8_t* bytes, int count);
  void SocketDisconnect(int flag);
  // The connection has ended: the object lets go of its socket.
  void ClearSocket();

  // Queues a received request; false when the thread is gone or failed.
  bool AddCmd(std::unique_ptr<MasterRequestRecord> record, int length);
  // -1 when the protocol id (bytes 2-3) is not 0, else 0.
  static int CheckModbusHeader(const uint8_t* frame);

  // ---- A slave's forwarding thread ----
  // The answer (n bytes; 0 = none) of the hand-over numbered ticket. Taken
  // only while the master waits for that hand-over; with signal the master
  // is woken.
  void DeliverResponse(uint64_t ticket, const uint8_t* bytes, int n, bool signal);

  bool IsFailed() const { return m_bFailed.load(); }
  const std::string& GetPeerAddress() const { return m_strPeerAddress; }
  uint32_t GetPeerIPv4() const { return m_dwPeerIPv4; }
  std::shared_ptr<IConnectionSender> GetSocket() const;
  size_t QueuedCount();

 private:
  friend class CSocketMasterThread;

  CSocketMasterDevice(std::shared_ptr<IConnectionSender> socket, const ISlaveMap* slaveMap);
  void Start();
  bool FrameLengthOk(int length) const;
  // The thread waits for the answer of this hand-over from now on.
  uint64_t BeginWait();
  // The thread stops waiting; the answer's length (0 = none) with the bytes
  // in out (kMaxAduLength bytes).
  int EndWait(uint8_t* out);

  const ISlaveMap* m_pSlaveMap;
  uint32_t m_dwPeerIPv4 = 0;
  std::string m_strPeerAddress;

  mutable std::mutex m_socketMutex;
  std::shared_ptr<IConnectionSender> m_pSocket;

  std::mutex m_hMutex;  // the queue
  platform::Event m_hQueuedEvent;
  platform::Event m_hResponseEvent;

  std::mutex m_responseMutex;
  uint64_t m_nNextTicket = 0;
  uint64_t m_nWaitingTicket = 0;  // 0: waiting for nothing
  int m_nResponseLength = 0;
  uint8_t m_Response[gateway::kMaxAduLength] = {};

  // Receive path (main thread only).
  int m_nRecvCount = 0;
  int m_nFrameLength = 0;
  uint8_t m_RecvBuffer[gateway::kMasterReceiveBufferSize] = {};

  std::unique_ptr<CSocketMasterThread> m_pThread;
  std::atomic<bool> m_bFailed{false};
  std::atomic<bool> m_bShutdown{false};
};
