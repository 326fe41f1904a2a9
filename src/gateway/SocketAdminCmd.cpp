/*
 * Serves one command-port connection. The main thread feeds each read to SocketReceiveData, which
 * cuts complete commands out of the stream and queues copies of them. The connection's thread
 * takes the head command, builds the reply from a fresh snapshot of the slave map, and sends it
 * back in chunks through the main thread. The queue is shared under m_hMutex, with m_hWorkEvent
 * telling the thread there is work. The socket pointer is shared under m_socketMutex, so
 * ClearSocket can drop it while the thread sends. Shutdown stops the thread before it empties the
 * queue.
 */
#include "gateway/SocketAdminCmd.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "base/Globals.h"
#include "base/Log.h"
#include "base/SharedDefs.h"
#include "base/WireBytes.h"
#include "devices/WorkerStop.h"
#include "gateway/GatewayDefs.h"
#include "gateway/GatewaySocket.h"
#include "gateway/SlaveMap.h"
#include "gateway/SocketSlaveDevice.h"
#include "platform/MainThread.h"

using namespace admincmd;

namespace {

constexpr uint8_t kRequestMagic[4] = {'D', 'A', 'C', '?'};
constexpr uint8_t kReplyMagic[4] = {'D', 'A', 'C', '!'};
// The header is magic (0-3), two bytes (4-5), the command (6-7) and the length (8-9): ten bytes in
// all.
constexpr int kCommandOffset = 6;
constexpr int kLengthOffset = 8;
// The idle thread wakes at least this often to see whether it was terminated.
constexpr std::chrono::milliseconds kIdleWait{30000};
constexpr std::chrono::milliseconds kPauseAfterCommand{50};

void PutLe16(uint8_t* out, uint16_t value) {
  out[0] = static_cast<uint8_t>(value & 0xFF);
  out[1] = static_cast<uint8_t>(value >> 8);
}

void PutLe32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

// ---------------------------------------------------------------------------
// Replies

void admincmd::BuildReplyHeader(uint8_t* out, uint16_t command, uint16_t value) {
  std::memcpy(out, kReplyMagic, 4);
  out[4] = 1;
  out[5] = 0;
  PutLe16(out + kCommandOffset, command);
  PutLe16(out + kLengthOffset, value);
}

uint16_t admincmd::CountRegisteredSlaves(const std::vector<SlaveInfo>& slaves) {
  uint16_t count = 0;
  for (const SlaveInfo& slave : slaves)
    if (slave.registered && slave.modelId != 0 && count < 0xFFFF) ++count;
  return count;
}

std::vector<uint8_t> admincmd::ReplySlaveCount(const std::vector<SlaveInfo>& slaves) {
  std::vector<uint8_t> reply(kHeaderLength);
  BuildReplyHeader(reply.data(), kCmdSlaveCount, CountRegisteredSlaves(slaves));
  return reply;
}

std::vector<uint8_t> admincmd::ReplySlaveList(const std::vector<SlaveInfo>& slaves, uint16_t count) {
  // The header's u16 carries the records' byte length: at most 3640 records.
  const size_t limit = std::min<size_t>(static_cast<size_t>(count) + 1, 0xFFFF / kSlaveRecordLength);
  std::vector<uint8_t> reply(kHeaderLength);
  size_t records = 0;
  for (const SlaveInfo& slave : slaves) {
    if (records >= limit) break;
    if (!slave.registered) continue;
    // This filter is narrower than the count's. A registered slave outside both ranges is counted
    // but gets no record, so the list can be shorter than the count.
    if (!IsPardoProductId(slave.modelId) && !IsSlotSeriesProductId(slave.modelId)) continue;
    uint8_t record[kSlaveRecordLength] = {};
    std::memcpy(record, &slave.peerIPv4, 4);  // already in network byte order
    // Bytes 4-7 carry the model id with the top bit set. Model 0x0123 gives 23 01 00 80.
    PutLe32(record + 4, 0x80000000u | slave.modelId);
    PutLe16(record + 8, slave.modelId);
    std::memcpy(record + 10, slave.mac, 6);
    record[16] = 1;
    // Only the low byte of the unit id is sent: 257 goes out as 1.
    record[17] = static_cast<uint8_t>(slave.unitId & 0xFF);
    reply.insert(reply.end(), record, record + kSlaveRecordLength);
    ++records;
  }
  // The header is written last because its value, the records' byte length, is known only after
  // the loop. Three records give 54.
  BuildReplyHeader(reply.data(), kCmdSlaveList, static_cast<uint16_t>(records * kSlaveRecordLength));
  return reply;
}

std::vector<uint8_t> admincmd::ReplyServerAlias(const std::string& hostName) {
  // The reply is zero-filled, so a shorter name is padded with zeros. A name of 32 bytes or more
  // is cut to 32 with no terminator.
  std::vector<uint8_t> reply(kHeaderLength + kServerNameLength, 0);
  BuildReplyHeader(reply.data(), kCmdServerName, kServerNameLength);
  std::memcpy(reply.data() + kHeaderLength, hostName.data(),
              std::min<size_t>(hostName.size(), kServerNameLength));
  return reply;
}

std::vector<SlaveInfo> admincmd::SnapshotSlaves(const ISlaveMap* slaveMap) {
  std::vector<SlaveInfo> slaves;
  if (slaveMap == nullptr) return slaves;
  // A walk of the whole map under its lock: the match only reads and never
  // accepts.
  slaveMap->FindFirst([&slaves](const CSocketSlaveDevice& slave) {
    SlaveInfo info;
    info.registered = slave.IsRegistered();
    info.modelId = slave.GetModelId();
    info.peerIPv4 = slave.GetPeerIPv4();
    slave.GetMac(info.mac);
    info.unitId = slave.GetUnitId();
    slaves.push_back(info);
    return false;
  });
  return slaves;
}

// ---------------------------------------------------------------------------
// The connection

std::shared_ptr<CSocketAdminCmd> CSocketAdminCmd::Create(std::shared_ptr<IConnectionSender> socket,
                                                         const ISlaveMap* slaveMap) {
  // new is used because the constructor is private. The thread starts only once the object is
  // owned by a shared_ptr.
  std::shared_ptr<CSocketAdminCmd> connection(new CSocketAdminCmd(std::move(socket), slaveMap));
  connection->Start();
  return connection;
}

CSocketAdminCmd::CSocketAdminCmd(std::shared_ptr<IConnectionSender> socket, const ISlaveMap* slaveMap)
    : m_pSlaveMap(slaveMap), m_pSocket(std::move(socket)) {
  // The address is read once, so log lines still name the peer after ClearSocket.
  if (m_pSocket) m_strPeerAddress = m_pSocket->RemoteAddress();
}

void CSocketAdminCmd::Start() {
  m_pThread = std::make_unique<CSocketAdminCmdThread>(this);
  m_pThread->Start();
}

CSocketAdminCmd::~CSocketAdminCmd() { Shutdown(); }

void CSocketAdminCmd::Shutdown() {
  // exchange makes every call after the first return at once, including the one from the
  // destructor.
  if (m_bShutdown.exchange(true)) return;
  try {
    if (m_pThread) {
      m_pThread->Terminate();
      // Setting the event wakes a thread that waits for work, so it sees Terminate without waiting
      // out the 30 s idle wait.
      m_hWorkEvent.Set();
      WaitForWorkerEnd([this] { return m_pThread->IsFinished(); }, "~CSocketAdminCmd wait fail", WorkerStopPolicy{});
      m_pThread->Join();
    }
    // The queue is cleared only after the thread has stopped, so no command is answered after
    // this.
    std::lock_guard lock(m_hMutex);
    m_lstCmd.clear();
  } catch (const std::exception& e) {
    // Exceptions are logged and not rethrown, because the destructor calls this.
    if (gEnableSystemLog.load() != 0) CLog::ShowLog(StringFormat("~CSocketAdminCmd Exception:%s ", e.what()), 0);
  }
}

int CSocketAdminCmd::CheckCmdHeader(const uint8_t* frame, int frameLength) {
  if (std::memcmp(frame, kRequestMagic, 4) != 0) return -1;
  const uint16_t command = ReadU16LE(frame + kCommandOffset);
  // Only commands 1 to 3 are accepted.
  if (command < kCmdSlaveCount || command > kCmdServerName) return -2;
  if (kHeaderLength + ReadU16LE(frame + kLengthOffset) != frameLength) return -3;
  return 0;
}

bool CSocketAdminCmd::SocketReceiveData(const uint8_t* bytes, int count) {
  // A null or empty read is no error and leaves the buffer as it is.
  if (bytes == nullptr || count <= 0) return true;
  int held = m_nRecvCount;
  // Anything that would pass 2400 held bytes empties the buffer, and false closes the connection.
  if (held + count > kReceiveBufferSize) {
    m_nRecvCount = 0;
    return false;
  }
  std::memcpy(m_RecvBuffer + held, bytes, static_cast<size_t>(count));
  held += count;

  // Every complete command of what is held is queued; a partial one waits
  // for the next read.
  int offset = 0;
  bool afterCommand = false;  // a command of this read has been taken
  for (;;) {
    // Only as many bytes as remain are compared. A partial "DA" counts as a beginning, and at
    // offset == held the test compares nothing and is true.
    const bool beginsCommand = BeginsCommand(m_RecvBuffer + offset, held - offset);
    // Bytes of this read behind a command that do not begin another one are
    // left over from it: they are dropped, not taken for a broken command.
    if (afterCommand && !beginsCommand) {
      CLog::ShowLog(
          StringFormat("(%s)AdminCmd: %d bytes after a command dropped", m_strPeerAddress.c_str(), held - offset), 0);
      offset = held;
      break;
    }
    // Bytes that start a command without "DAC?" can never make one.
    if (!beginsCommand) return RefuseFormat();
    // The header has to be complete before its length can be read.
    if (held - offset < kHeaderLength) break;
    const uint8_t* frame = m_RecvBuffer + offset;
    // Full width: a declared length past the buffer can never complete and
    // ends with the buffer overrun above.
    const int frameLength = kHeaderLength + ReadU16LE(frame + kLengthOffset);
    // For example, D = 4 needs 14 bytes at offset before the frame is taken.
    if (held - offset < frameLength) break;
    Trace("Rx:", frame, frameLength);
    // Here only the command number can fail. At least 10 bytes are held, so BeginsCommand has
    // checked all of "DAC?", and frameLength came from the same length field.
    if (CheckCmdHeader(frame, frameLength) != 0) return RefuseFormat();
    // The queue gets its own copy because the receive buffer is reused.
    if (!AddCmd(std::vector<uint8_t>(frame, frame + frameLength))) {
      m_nRecvCount = 0;
      return false;
    }
    offset += frameLength;
    afterCommand = true;
  }
  held -= offset;
  // A partial command left behind is moved to the front. memmove is used because the ranges may
  // overlap.
  if (offset > 0 && held > 0) std::memmove(m_RecvBuffer, m_RecvBuffer + offset, static_cast<size_t>(held));
  m_nRecvCount = held;
  return true;
}

bool CSocketAdminCmd::RefuseFormat() {
  CLog::ShowLog(StringFormat("Modbus command format error. IP:%s", m_strPeerAddress.c_str()), 0);
  m_nRecvCount = 0;
  return false;
}

bool CSocketAdminCmd::BeginsCommand(const uint8_t* bytes, int count) {
  return std::memcmp(bytes, kRequestMagic, static_cast<size_t>(std::min(count, 4))) == 0;
}

bool CSocketAdminCmd::AddCmd(std::vector<uint8_t> frame) {
  // Commands are refused once the thread has stopped, is stopping, or has failed a send.
  if (!m_pThread || m_pThread->IsFinished() || m_pThread->IsTerminated() || m_bFailed.load()) return false;
  std::lock_guard lock(m_hMutex);
  m_lstCmd.push_back(std::move(frame));
  m_hWorkEvent.Set();
  return true;
}

size_t CSocketAdminCmd::QueuedCount() {
  std::lock_guard lock(m_hMutex);
  return m_lstCmd.size();
}

bool CSocketAdminCmd::Head(std::vector<uint8_t>& out) {
  std::lock_guard lock(m_hMutex);
  if (m_lstCmd.empty()) {
    // Reset under the mutex, so that a command queued meanwhile keeps it set.
    m_hWorkEvent.Reset();
    return false;
  }
  // The command is copied and stays queued until RemoveHead, so QueuedCount still counts the one
  // being answered.
  out = m_lstCmd.front();
  return true;
}

void CSocketAdminCmd::RemoveHead() {
  std::lock_guard lock(m_hMutex);
  if (!m_lstCmd.empty()) m_lstCmd.pop_front();
}

int CSocketAdminCmd::SocketSendData(const uint8_t* bytes, int count) {
  const int sent = gateway::SendOnSocket(GetSocket(), bytes, count, m_strPeerAddress, 9300, "AdminCmd:SocketSendData");
  // Only a send that went out whole is traced.
  if (count > 0 && sent == count) Trace("Tx:", bytes, count);
  return sent;
}

void CSocketAdminCmd::SocketDisconnect() {
  gateway::CloseSocket(GetSocket(), m_strPeerAddress, "AdminCmd:SocketDisconnect");
}

void CSocketAdminCmd::ClearSocket() {
  std::lock_guard lock(m_socketMutex);
  m_pSocket.reset();
}

std::shared_ptr<IConnectionSender> CSocketAdminCmd::GetSocket() const {
  std::lock_guard lock(m_socketMutex);
  // A copy is returned, so the caller's socket outlives a ClearSocket made meanwhile.
  return m_pSocket;
}

// ---------------------------------------------------------------------------
// The thread

CSocketAdminCmdThread::CSocketAdminCmdThread(CSocketAdminCmd* connection) : m_pConnection(connection) {}

CSocketAdminCmdThread::~CSocketAdminCmdThread() {
  // The destructor terminates the thread and then waits to join it.
  Terminate();
  Join();
}

void CSocketAdminCmdThread::Start() {
  m_thread = std::thread([this] {
    try {
      Execute();
    } catch (const std::exception& e) {
      if (gEnableSystemLog.load() != 0) CLog::ShowLog(StringFormat("~CSocketAdminCmdThread Exception:%s ", e.what()), 0);
    }
    // This is set however Execute ends, including by an exception, and Shutdown polls it through
    // IsFinished.
    m_bFinished = true;
  });
}

void CSocketAdminCmdThread::Join() {
  // Joining from the thread itself is skipped, since std::thread::join throws in that case.
  if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

std::vector<uint8_t> CSocketAdminCmdThread::BuildReply(const std::vector<uint8_t>& frame) {
  // A snapshot is taken for every command, so each reply shows the map as it is at that moment.
  const std::vector<SlaveInfo> slaves = SnapshotSlaves(m_pConnection->m_pSlaveMap);
  switch (ReadU16LE(frame.data() + kCommandOffset)) {
    case kCmdSlaveCount:
      return ReplySlaveCount(slaves);
    case kCmdSlaveList:
      return ReplySlaveList(slaves, CountRegisteredSlaves(slaves));
    case kCmdServerName:
      return ReplyServerAlias(gHostName);
    default:
      // An empty reply means that nothing is sent for the command.
      return {};
  }
}

void CSocketAdminCmdThread::Execute() {
  while (!m_bTerminated) {
    // On a timeout the loop only checks m_bTerminated again.
    if (!m_pConnection->m_hWorkEvent.Wait(kIdleWait)) continue;
    std::vector<uint8_t> frame;
    // Once the queue is empty, Head resets the event and the outer loop waits again.
    while (!m_bTerminated && m_pConnection->Head(frame)) {
      bool failed = false;
      const std::vector<uint8_t> reply = BuildReply(frame);
      // Only -99 counts as failure. A reply that stopped short (-1) is not retried.
      if (!reply.empty() && SendReply(reply.data(), static_cast<int>(reply.size())) == -99) failed = true;
      // The command is removed whether or not its reply went out, so it is never answered twice.
      m_pConnection->RemoveHead();
      if (m_bTerminated) return;
      if (failed) {
        // m_bFailed is set before the disconnect, so AddCmd refuses every later command.
        m_pConnection->m_bFailed = true;
        SyncDisconnect();
        return;
      }
      std::this_thread::sleep_for(kPauseAfterCommand);
    }
  }
}

int CSocketAdminCmdThread::SendReply(const uint8_t* reply, int n) {
  if (n <= 0) return 0;
  int sent = 0;
  try {
    while (!m_bTerminated) {
      auto socket = m_pConnection->GetSocket();
      // Without a connected socket the loop stops, and the reply ends as -1 unless it has all gone
      // out.
      if (!socket || !socket->IsConnected()) break;
      const int chunk = std::min(gateway::kSendChunk, n - sent);
      const int result = SyncSendData(reply + sent, chunk);
      if (result < 0) return -99;
      sent += result;
      // A chunk that sent nothing stops the loop, so the reply ends as -1 and is not retried.
      if (sent >= n || result == 0) break;
      std::this_thread::sleep_for(gateway::kPauseBetweenChunks);
    }
  } catch (const std::exception&) {
    return -99;
  }
  return sent >= n ? n : -1;
}

int CSocketAdminCmdThread::SyncSendData(const uint8_t* chunk, int length) {
  int result = -1;
  // The send runs on the main thread. A null chunk yields -1 without touching the socket.
  platform::RunOnMainThread([&] { result = chunk != nullptr ? m_pConnection->SocketSendData(chunk, length) : -1; });
  return result;
}

void CSocketAdminCmdThread::SyncDisconnect() {
  platform::RunOnMainThread([this] {
    // The disconnect is skipped if termination began before the main thread ran it.
    if (!m_bTerminated) m_pConnection->SocketDisconnect();
  });
}
