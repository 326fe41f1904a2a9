#pragma once

// One connection of the command port (9300), on which the configuration
// utility lists the cellular devices connected to the gateway. A command is
// "DAC?", two unread bytes, the command (u16 little-endian) and a data length
// D (u16) with D bytes behind it; the connection collects commands on the
// main thread and its thread (CSocketAdminCmdThread) answers them in order:
//   1  the number of registered slave connections
//   2  one 18-byte record per registered cellular or slot-series slave
//   3  the server's name in 32 bytes
// Every reply starts "DAC!", 1, 0, the command and a u16 value. A frame
// without "DAC?", with another command, or a receive buffer overrun closes
// the connection; bytes left over behind a command are dropped.
//
// Ownership as for the gateway's master connections: the listener's object
// holds the connection (std::shared_ptr); whoever ends it calls Shutdown.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateway/MessageDump.h"
#include "net/IConnectionSender.h"
#include "platform/Event.h"

class ISlaveMap;
class CSocketAdminCmd;

namespace admincmd {

constexpr int kHeaderLength = 10;
constexpr int kReceiveBufferSize = 2400;
constexpr int kSlaveRecordLength = 18;
constexpr int kServerNameLength = 32;
constexpr uint16_t kCmdSlaveCount = 1;
constexpr uint16_t kCmdSlaveList = 2;
constexpr uint16_t kCmdServerName = 3;

// What a reply needs of one slave connection.
struct SlaveInfo {
  bool registered = false;
  uint16_t modelId = 0;
  uint32_t peerIPv4 = 0;  // network byte order
  uint8_t mac[6] = {0, 0, 0, 0, 0, 0};
  int unitId = 1;
};

// The 10-byte reply header: "DAC!", 1, 0, command, value (little-endian).
void BuildReplyHeader(uint8_t* out, uint16_t command, uint16_t value);
// Slaves that are registered with a model id other than 0.
uint16_t CountRegisteredSlaves(const std::vector<SlaveInfo>& slaves);
std::vector<uint8_t> ReplySlaveCount(const std::vector<SlaveInfo>& slaves);
// Records of the registered slaves of the cellular and slot-series ranges,
// in map order, at most count + 1 of them.
std::vector<uint8_t> ReplySlaveList(const std::vector<SlaveInfo>& slaves, uint16_t count);
std::vector<uint8_t> ReplyServerAlias(const std::string& hostName);
// The slave connections of the map as the replies read them (one walk under
// the map's lock).
std::vector<SlaveInfo> SnapshotSlaves(const ISlaveMap* slaveMap);

}  // namespace admincmd

// The thread of a command connection.
class CSocketAdminCmdThread {
 public:
  explicit CSocketAdminCmdThread(CSocketAdminCmd* connection);
  ~CSocketAdminCmdThread();
  CSocketAdminCmdThread(const CSocketAdminCmdThread&) = delete;
  CSocketAdminCmdThread& operator=(const CSocketAdminCmdThread&) = delete;

  void Start();
  void Terminate() { m_bTerminated = true; }
  bool IsTerminated() const { return m_bTerminated.load(); }
  bool IsFinished() const { return m_bFinished.load(); }
  void Join();

 private:
  void Execute();
  // The reply of one command frame; empty for an unknown command.
  std::vector<uint8_t> BuildReply(const std::vector<uint8_t>& frame);
  // Sends the reply in chunks through the main thread: n when all went out,
  // -99 when the connection cannot take it, -1 when it stopped short.
  int SendReply(const uint8_t* reply, int n);
  int SyncSendData(const uint8_t* chunk, int length);
  void SyncDisconnect();

  CSocketAdminCmd* const m_pConnection;
  std::atomic<bool> m_bTerminated{false};
  std::atomic<bool> m_bFinished{false};
  std::thread m_thread;
};

class CSocketAdminCmd : public CMessageDump, public std::enable_shared_from_this<CSocketAdminCmd> {
 public:
  // Makes the connection and starts its thread. slaveMap must outlive every
  // Shutdown. Main thread (the command port's accept handler).
  static std::shared_ptr<CSocketAdminCmd> Create(std::shared_ptr<IConnectionSender> socket,
                                                 const ISlaveMap* slaveMap);
  ~CSocketAdminCmd() override;

  // Stops the thread and frees the queue. Idempotent; not on the
  // connection's own thread.
  void Shutdown();

  // ---- Main thread ----
  // One read's bytes; false tells the listener to close the connection.
  // Every complete command of the bytes is queued. Bytes of the same read
  // behind a command that do not begin another ("DAC?", or as much of it as
  // has arrived) are dropped with a log line; bytes that start a command of
  // their own without "DAC?" are refused.
  bool SocketReceiveData(const uint8_t* bytes, int count);
  // The count bytes are "DAC?" or its beginning (true for none).
  static bool BeginsCommand(const uint8_t* bytes, int count);
  // -1 without "DAC?", -2 for a command other than 1 to 3, -3 when 10 + D
  // is not frameLength, else 0. frame holds at least 10 bytes.
  static int CheckCmdHeader(const uint8_t* frame, int frameLength);
  // count when handed to the send slot; -1 when the slot is busy or the send
  // failed; -99 without a connected socket.
  int SocketSendData(const uint8_t* bytes, int count);
  void SocketDisconnect();
  void ClearSocket();

  // Queues a command; false when the thread is gone or the connection failed.
  bool AddCmd(std::vector<uint8_t> frame);

  const std::string& GetPeerAddress() const { return m_strPeerAddress; }
  std::shared_ptr<IConnectionSender> GetSocket() const;
  bool IsFailed() const { return m_bFailed.load(); }
  size_t QueuedCount();

 private:
  friend class CSocketAdminCmdThread;

  CSocketAdminCmd(std::shared_ptr<IConnectionSender> socket, const ISlaveMap* slaveMap);
  void Start();
  // The head command (copied) under the mutex; false when none.
  bool Head(std::vector<uint8_t>& out);
  void RemoveHead();
  // Logs the format error and empties the receive buffer; false.
  bool RefuseFormat();

  const ISlaveMap* m_pSlaveMap;
  std::string m_strPeerAddress;

  mutable std::mutex m_socketMutex;
  std::shared_ptr<IConnectionSender> m_pSocket;

  std::mutex m_hMutex;  // the queue
  std::deque<std::vector<uint8_t>> m_lstCmd;
  platform::Event m_hWorkEvent;

  // Receive path (main thread only).
  int m_nRecvCount = 0;
  uint8_t m_RecvBuffer[admincmd::kReceiveBufferSize] = {};

  std::unique_ptr<CSocketAdminCmdThread> m_pThread;
  std::atomic<bool> m_bFailed{false};
  std::atomic<bool> m_bShutdown{false};
};
