#pragma once

// One cellular device connected to the gateway slave port 9500. The device
// acts as a Modbus/TCP slave over the connection it opened. It names itself
// by a 19-byte registration frame (answered with "quillon"); a device that
// stays silent for Timeout_9500 ms is probed for its MAC with a read of
// input registers 0x100A..0x100C. Only then are master requests forwarded:
// the forwarding thread sends them one at a time, waits for each answer and
// hands it back to its master. A connection neither registered nor linked
// to a device is closed by the reaper after 60 s.
//
// Ownership: connections are shared (std::shared_ptr). The listener's map,
// a linked device and a master thread that is forwarding to it may each hold
// one; the device only weakly in the other direction. Whoever ends the
// connection calls Shutdown (the deferred-delete thread, or the main thread
// during the teardown): it unlinks the device, leaves the reaper's list,
// stops both threads and completes every queued request. The memory goes
// with the last reference, with no thread of its own still running.
//
// Threads: the socket is touched on the main thread only (receive, send,
// close); the forwarding and probe threads reach it through the synchronous
// call to the main thread, one chunk of at most 256 bytes at a time.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gateway/GatewayDefs.h"
#include "gateway/MessageDump.h"
#include "devices/GatewaySlave.h"
#include "net/IConnectionSender.h"
#include "platform/Event.h"

class CDEVICE;
class CMonitorSocketSlaveDevice;
class CSocketMasterDevice;
class CSocketSlaveThread;
class CSocketSlaveRWThread;
class ISlaveMap;

class CSocketSlaveDevice : public CMessageDump,
                           public IGatewaySlave,
                           public std::enable_shared_from_this<CSocketSlaveDevice> {
 public:
  // Makes the connection, starts its forwarding and probe threads and lists
  // it with the reaper. monitor and slaveMap must outlive every Shutdown.
  // Main thread (the port-9500 accept handler, unit id 1).
  static std::shared_ptr<CSocketSlaveDevice> Create(std::shared_ptr<IConnectionSender> socket, int unitId,
                                                    CMonitorSocketSlaveDevice* monitor, const ISlaveMap* slaveMap);
  // Shuts down first when nobody did.
  ~CSocketSlaveDevice() override;

  // Ends the connection's work (see above). Idempotent; not on the
  // connection's own threads. On the main thread the waits keep handling
  // events.
  void Shutdown();

  // ---- Main thread ----
  // One read's bytes; false tells the listener to close the connection.
  bool SocketReceiveData(const uint8_t* bytes, int count);
  // count when the bytes went into the send slot, -1 otherwise.
  int SocketSendData(const uint8_t* bytes, int count);
  // Closes the connection when it is open; with flag 1 the linked device
  // first drops its active-tag connection and goes offline.
  void SocketDisconnect(int flag) override;
  // The connection has ended: the object lets go of its socket.
  void ClearSocket();

  // ---- Master threads ----
  // Queues a master's request (Modbus/TCP frame without the MAC) for the
  // forwarding thread. The answer goes to master->DeliverResponse(ticket,..).
  // queuedFlag is set to 1 here and to 0 when the request is dropped
  // unfinished. False when forwarding has failed or stopped.
  bool AddMasterCmd(CSocketMasterDevice* master, const uint8_t* request, int length,
                    std::shared_ptr<std::atomic<uint8_t>> queuedFlag, uint64_t ticket);
  // The master is going: its queued requests are dropped, the one being
  // served is marked cancelled (its answer goes nowhere).
  void MasterSendStopCmd(const CSocketMasterDevice* master);

  // ---- IGatewaySlave (device links) ----
  bool MacEquals(const uint8_t mac[6]) const override;
  void SetDevice(CDEVICE* device) override;
  bool IsLinkedTo(const CDEVICE* device) const override;
  void RegisterModel(uint16_t modelId) override;

  // ---- Registration and probe ----
  static bool IsRegisterHeader(const uint8_t* bytes);
  bool IsRegisterTimeout() const;
  bool IsRegisterTimeout(int64_t nowMs) const;
  void AddRWCmd(uint8_t kind, uint8_t unitId, uint8_t function, int address, uint16_t quantity);
  void StartRWProbe();
  // Kind 2: data holds the MAC (an older connection with it is closed);
  // kind 3: forwarding is enabled. Main thread for kind 2.
  void OnRWResult(int kind, const uint8_t* data);
  // Another connection of the slave map with this MAC value, or null.
  std::shared_ptr<CSocketSlaveDevice> FindSlaveByMac(int64_t macValue) const;

  // ---- The response of the request on the air ----
  // Copies the answer (the expected length's bytes) to out; returns the
  // expected length.
  int GetResponse(uint8_t* out);

  // ---- Read by others ----
  void GetMac(uint8_t out[6]) const;
  int64_t GetMacValue() const { return m_nMacValue.load(); }
  bool IsRegistered() const { return m_bRegistered.load(); }
  uint16_t GetModelId() const { return m_wModelId.load(); }
  int GetUnitId() const { return m_nUnitID; }
  uint32_t GetPeerIPv4() const { return m_dwPeerIPv4; }
  const std::string& GetPeerAddress() const { return m_strPeerAddress; }
  std::shared_ptr<IConnectionSender> GetSocket() const;
  std::shared_ptr<CDEVICE> GetDevice() const;
  bool IsForwardingEnabled() const { return m_hForwardEvent.IsSet(); }
  bool IsForwardingFailed() const { return m_bForwardFailed.load(); }
  bool IsProbeFailed() const { return m_bProbeFailed.load(); }
  // Master requests waiting or on the air.
  size_t GetQueuedCount();
  // The last registration frame received (19 bytes).
  std::vector<uint8_t> GetRegistrationRecord() const;

 private:
  friend class CSocketSlaveThread;
  friend class CSocketSlaveRWThread;

  CSocketSlaveDevice(std::shared_ptr<IConnectionSender> socket, int unitId, CMonitorSocketSlaveDevice* monitor,
                     const ISlaveMap* slaveMap);
  void Start();
  // The talking thread announces the answer it waits for.
  void BeginRequest(int expectedLength);
  // The answer was taken (or given up): nothing is pending any more.
  void EndRequest();
  // Sends a request to the device, chunk by chunk through the main thread,
  // and waits for its answer; the answer's length (copied to answer), or -1
  // when a send is refused, not everything went out, or no answer came
  // within timeoutMs (timeoutText is logged when the sending alone took
  // that long).
  int Transact(const std::atomic<bool>& terminated, const uint8_t* request, int requestLength, uint8_t* answer,
               int answerLength, int timeoutMs, const char* timeoutText);
  void SetMac(const uint8_t mac[6]);
  // Takes a registration frame at the front of the receive buffer; false
  // closes the connection.
  bool TakeRegistration();
  // Sets the forwarding event; the work event is reset unless requests wait.
  void EnableForwarding();
  void LogSystem(const std::string& text) const;

  CMonitorSocketSlaveDevice* m_pMonitor;
  const ISlaveMap* m_pSlaveMap;
  const int m_nUnitID;
  uint32_t m_dwPeerIPv4 = 0;
  std::string m_strPeerAddress;
  const int64_t m_nConnectTime;

  mutable std::mutex m_socketMutex;
  std::shared_ptr<IConnectionSender> m_pSocket;

  // The MAC (zero until registration or probe) and the registration.
  mutable std::mutex m_macMutex;
  uint8_t m_MAC[6] = {0, 0, 0, 0, 0, 0};
  std::atomic<int64_t> m_nMacValue{0};
  uint8_t m_Register[gateway::kRegistrationLength] = {};
  std::atomic<bool> m_bRegistered{false};
  std::atomic<uint16_t> m_wModelId{0};

  // The linked device (identity and a weak reference for use).
  mutable std::mutex m_deviceMutex;
  const CDEVICE* m_pDeviceKey = nullptr;
  std::weak_ptr<CDEVICE> m_pDevice;

  // Receive path (main thread only).
  int m_nRecvCount = 0;
  uint8_t m_RecvBuffer[gateway::kSlaveReceiveBufferSize] = {};

  // The request on the air: written by the talking thread and the receive
  // path, under m_responseMutex; the response event tells the talking thread.
  std::mutex m_responseMutex;
  int m_nExpectLength = 0;
  bool m_bRequestPending = false;
  uint8_t m_Response[gateway::kSlaveReceiveBufferSize] = {};

  // Guards both threads' queues.
  std::mutex m_hQueueMutex;
  platform::Event m_hWorkEvent;
  platform::Event m_hResponseEvent;
  platform::Event m_hForwardEvent;

  std::unique_ptr<CSocketSlaveThread> m_pThread;
  std::unique_ptr<CSocketSlaveRWThread> m_pRWThread;
  std::atomic<bool> m_bForwardFailed{false};
  std::atomic<bool> m_bProbeFailed{false};
  std::atomic<bool> m_bShutdown{false};
  // Serialises Shutdown with RegisterModel's use of the reaper.
  std::mutex m_monitorMutex;
};
