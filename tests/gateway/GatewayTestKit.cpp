/*
 * Test helpers that run a gateway in-process on two ephemeral loopback ports and talk to it in raw
 * bytes. GatewayTestServer accepts slave and master connections through QSocketNotifiers, wraps
 * each socket in a TestConnection and gives it a CSocketSlaveDevice or CSocketMasterDevice; each
 * read chunk goes to that device's SocketReceiveData. A refusal closes the socket, and end of
 * stream hands the device to the erase thread. Nothing happens unless events are pumped, so every
 * wait, including RawClient's receives, goes through PumpUntil. LogLines collects the global log
 * while a test runs, and the frame builders produce registration, MBAP, MAC-prefixed and exception
 * frames.
 */
#include "GatewayTestKit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "gateway/GatewayErase.h"
#include "base/Globals.h"
#include "tree/ObjectEraseThread.h"
#include "base/SharedDefs.h"

namespace gateway_test {

void EnsureQtApp() {
  // argc and argv are static because QCoreApplication keeps references to them for its whole life.
  // The application is created once and never deleted.
  static int argc = 1;
  static char name[] = "gateway_tests";
  static char* argv[] = {name, nullptr};
  if (QCoreApplication::instance() == nullptr) new QCoreApplication(argc, argv);
}

// The server's socket notifiers only fire while events are processed here, so a wait on gateway
// progress must use this or PumpFor.
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  return platform::WaitWithEvents(done, timeout);
}

void PumpFor(std::chrono::milliseconds time) {
  // The predicate is never true, so this always runs events for the full time.
  platform::WaitWithEvents([] { return false; }, time);
}

// Drops the spaces and parses pairs of hex digits, so "09 67" gives {0x09, 0x67}. A trailing odd
// digit is ignored, and a non-hex pair makes stoi throw.
Bytes Unhex(const std::string& hex) {
  Bytes out;
  std::string digits;
  for (char c : hex)
    if (c != ' ') digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Builds the frame "DAC?", 01 00, the model id low byte first, the MAC, then five zero bytes. The
// last zero byte becomes a checksum that makes all bytes sum to 0 mod 256; for example, a sum of
// 0x30 gives 0xD0. With spoil the sum is 1 instead.
Bytes RegistrationFrame(uint16_t modelId, const Bytes& mac, bool spoil) {
  Bytes frame = {'D', 'A', 'C', '?', 0x01, 0x00, static_cast<uint8_t>(modelId), static_cast<uint8_t>(modelId >> 8)};
  frame.insert(frame.end(), mac.begin(), mac.end());
  frame.insert(frame.end(), {0, 0, 0, 0, 0});
  uint8_t sum = 0;
  for (uint8_t b : frame) sum = static_cast<uint8_t>(sum + b);
  frame.back() = static_cast<uint8_t>(-sum + (spoil ? 1 : 0));
  return frame;
}

Bytes ModbusFrame(uint16_t transaction, uint8_t unit, const Bytes& pdu) {
  // The MBAP length counts the unit byte plus the PDU, so a 5-byte read PDU gives a length of 6.
  // The protocol id stays 0.
  const size_t n = pdu.size() + 1;
  Bytes frame = {static_cast<uint8_t>(transaction >> 8), static_cast<uint8_t>(transaction), 0,   0,
                 static_cast<uint8_t>(n >> 8),           static_cast<uint8_t>(n),           unit};
  frame.insert(frame.end(), pdu.begin(), pdu.end());
  return frame;
}

Bytes MasterFrame(const Bytes& mac, uint16_t transaction, uint8_t unit, const Bytes& pdu) {
  // The master port expects the six MAC bytes before the MBAP header.
  Bytes frame = mac;
  Bytes modbus = ModbusFrame(transaction, unit, pdu);
  frame.insert(frame.end(), modbus.begin(), modbus.end());
  return frame;
}

Bytes ReadPdu(uint8_t function, uint16_t address, uint16_t quantity) {
  return {function, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address),
          static_cast<uint8_t>(quantity >> 8), static_cast<uint8_t>(quantity)};
}

// The length is 3 (unit, function, code), and the function has its high bit set, so function 3
// becomes 0x83.
Bytes ExceptionReply(uint16_t transaction, uint8_t unit, uint8_t function, uint8_t code) {
  return {static_cast<uint8_t>(transaction >> 8),
          static_cast<uint8_t>(transaction),
          0,
          0,
          0,
          3,
          unit,
          static_cast<uint8_t>(function | 0x80),
          code};
}

// ---------------------------------------------------------------------------
// LogLines

LogLines::LogLines()
    : m_oldShow(gShowLog.load()), m_oldActive(gLogActive.load()), m_oldSystem(gEnableSystemLog.load()) {
  // Forces all three log switches on and routes gLog to this object. The old values are saved in
  // the initializer so the destructor can restore them.
  gShowLog = 1;
  gLogActive = 1;
  gEnableSystemLog = 1;
  gLog = &m_log;
}

LogLines::~LogLines() {
  // gLog is cleared before m_log stops, so writers see no log at all rather than a log that is
  // shutting down.
  gLog = nullptr;
  m_log.Stop();
  gShowLog = m_oldShow;
  gLogActive = m_oldActive;
  gEnableSystemLog = m_oldSystem;
}

void LogLines::AddLogLine(const std::string& text, int /*level*/) {
  // The mutex guards m_lines because lines can be added from other threads while a test counts or
  // copies them.
  std::lock_guard lock(m_mutex);
  m_lines.push_back(text);
}

bool LogLines::WaitFor(const std::string& part, std::chrono::milliseconds timeout) {
  // Pumps events while waiting, so the gateway work that writes the line can run.
  return PumpUntil([&] { return Count(part) > 0; }, timeout);
}

int LogLines::Count(const std::string& part) {
  std::lock_guard lock(m_mutex);
  int count = 0;
  for (const auto& line : m_lines)
    if (line.find(part) != std::string::npos) ++count;
  return count;
}

std::vector<std::string> LogLines::Lines() {
  std::lock_guard lock(m_mutex);
  return m_lines;
}

// ---------------------------------------------------------------------------
// TestConnection

TestConnection::TestConnection(int fd) : m_fd(fd), m_handle(fd) {
  // The peer address is taken once here. RemoteAddress returns it only while the descriptor is
  // still open.
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    m_peer = text;
  }
  // TCP_NODELAY sends short Modbus frames at once instead of letting them wait to be merged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

TestConnection::~TestConnection() { Release(); }

std::string TestConnection::RemoteAddress() const {
  std::lock_guard lock(m_mutex);
  return m_fd >= 0 ? m_peer : std::string();
}

bool TestConnection::IsConnected() const {
  std::lock_guard lock(m_mutex);
  return m_fd >= 0 && !m_closed;
}

IConnectionSender::SendResult TestConnection::Send(const uint8_t* bytes, size_t count) {
  std::lock_guard lock(m_mutex);
  // busySends is a test hook: while it is positive, each Send reports kSlotBusy without sending
  // and lowers the count by one. It is checked before the socket state.
  if (busySends.load() > 0) {
    --busySends;
    return SendResult::kSlotBusy;
  }
  if (m_fd < 0 || m_closed) return SendResult::kFailed;
  size_t done = 0;
  // Loops over partial sends and retries on EINTR. MSG_NOSIGNAL turns a closed peer into a failure
  // instead of SIGPIPE.
  while (done < count) {
    ssize_t n = ::send(m_fd, bytes + done, count - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return SendResult::kFailed;
    done += static_cast<size_t>(n);
  }
  return SendResult::kSent;
}

void TestConnection::Close() {
  std::lock_guard lock(m_mutex);
  // shutdown, not close: the descriptor stays valid, the notifier sees end of stream, and Readable
  // then calls End.
  if (m_fd >= 0 && !m_closed) ::shutdown(m_fd, SHUT_RDWR);
  m_closed = true;
}

void TestConnection::Release() {
  std::lock_guard lock(m_mutex);
  // Closing the descriptor repeatedly does nothing, because m_fd is set to -1 after the first
  // time.
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  m_closed = true;
}

// ---------------------------------------------------------------------------
// GatewayTestServer

GatewayTestServer::GatewayTestServer() {
  // The Qt application must exist before the notifiers are made. Port 0 lets the system choose
  // free ports.
  EnsureQtApp();
  m_slaveFd = Listen(0, Kind::kSlave);
  m_masterFd = Listen(0, Kind::kMaster);
}

GatewayTestServer::~GatewayTestServer() { Stop(); }

int GatewayTestServer::Listen(int port, Kind kind) {
  // The listener does not block, so Accept's loop ends when accept4 finds no more pending
  // connections. Accepted sockets block, and Readable uses MSG_DONTWAIT instead.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    throw std::runtime_error("test server: cannot listen on port " + std::to_string(port));
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  // The notifier has no parent; Stop deletes it.
  auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read);
  QObject::connect(notifier, &QSocketNotifier::activated, [this, fd, kind] { Accept(fd, kind); });
  if (kind == Kind::kSlave) {
    m_slavePort = ntohs(address.sin_port);
    m_slaveNotifier = notifier;
  } else {
    m_masterPort = ntohs(address.sin_port);
    m_masterNotifier = notifier;
  }
  return fd;
}

void GatewayTestServer::Accept(int listenFd, Kind kind) {
  for (;;) {
    // Accepts every pending connection in one notification.
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    Conn conn;
    conn.kind = kind;
    // The order always increases, so SlaveObjects and NewestConnection follow accept order rather
    // than descriptor numbers, which get reused.
    conn.order = m_nextOrder++;
    conn.socket = std::make_shared<TestConnection>(fd);
    if (kind == Kind::kSlave) {
      conn.slave = CSocketSlaveDevice::Create(conn.socket, 1, &m_monitor, &m_slaves);
      // The slave is also entered in m_slaves under its descriptor, where masters and WaitForSlave
      // look it up.
      m_slaves.Insert(fd, conn.slave);
    } else {
      conn.master = CSocketMasterDevice::Create(conn.socket, &m_slaves);
    }
    conn.notifier = new QSocketNotifier(fd, QSocketNotifier::Read);
    QObject::connect(conn.notifier, &QSocketNotifier::activated, [this, fd] { Readable(fd); });
    m_conns[fd] = std::move(conn);
  }
}

void GatewayTestServer::Readable(int handle) {
  auto it = m_conns.find(handle);
  if (it == m_conns.end()) return;
  uint8_t buffer[1200];
  // Reads one chunk per notification; further data fires the notifier again.
  ssize_t n = ::recv(handle, buffer, sizeof buffer, MSG_DONTWAIT);
  // No data yet is not an error; zero bytes or a real error ends the connection through the erase
  // thread.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    End(handle, true);
    return;
  }
  Conn& conn = it->second;
  const bool keep = conn.slave ? conn.slave->SocketReceiveData(buffer, static_cast<int>(n))
                               : conn.master->SocketReceiveData(buffer, static_cast<int>(n));
  // When the device refuses the data, the socket is only shut down; the end of stream that follows
  // reaches End through Readable.
  if (!keep) conn.socket->Close();
}

void GatewayTestServer::End(int handle, bool deferred) {
  auto it = m_conns.find(handle);
  if (it == m_conns.end()) return;
  // The entry is taken out and erased before teardown, so any lookup made during teardown no
  // longer finds it.
  Conn conn = std::move(it->second);
  m_conns.erase(it);
  conn.notifier->setEnabled(false);
  // The notifier is disabled and deleted later, because End may be running inside that notifier's
  // own signal.
  conn.notifier->deleteLater();
  if (conn.slave) {
    // Taking the entry out of m_slaves makes the MAC unreachable at once, before the device itself
    // is erased.
    m_slaves.Take(handle);
    conn.slave->ClearSocket();
    conn.slave->SetMsgLines(nullptr);
    ++m_endedSlaves;
  } else {
    conn.master->ClearSocket();
    conn.master->SetMsgLines(nullptr);
    ++m_endedMasters;
  }
  conn.socket->Release();
  // Deferred: the erase thread disposes of the device. Otherwise, as in Stop, it is shut down at
  // once.
  if (deferred) {
    if (conn.slave) PostObjectErase(MakeGatewayEraseItem(WM_ERASE_SLAVE_CONNECTION, std::move(conn.slave)));
    if (conn.master) PostObjectErase(MakeGatewayEraseItem(WM_ERASE_MASTER_CONNECTION, std::move(conn.master)));
  } else {
    if (conn.slave) conn.slave->Shutdown();
    if (conn.master) conn.master->Shutdown();
  }
}

std::vector<std::shared_ptr<CSocketSlaveDevice>> GatewayTestServer::SlaveObjects() {
  // Keyed by accept order, so the result lists the oldest connection first.
  std::map<uint64_t, std::shared_ptr<CSocketSlaveDevice>> ordered;
  for (auto& [handle, conn] : m_conns)
    if (conn.slave) ordered[conn.order] = conn.slave;
  std::vector<std::shared_ptr<CSocketSlaveDevice>> out;
  for (auto& [order, slave] : ordered) out.push_back(slave);
  return out;
}

size_t GatewayTestServer::MasterCount() const {
  size_t count = 0;
  for (const auto& [handle, conn] : m_conns)
    if (conn.master) ++count;
  return count;
}

std::shared_ptr<TestConnection> GatewayTestServer::NewestConnection() {
  const Conn* newest = nullptr;
  for (const auto& [handle, conn] : m_conns)
    if (newest == nullptr || conn.order > newest->order) newest = &conn;
  // Returns null when no connection is open.
  return newest != nullptr ? newest->socket : nullptr;
}

std::shared_ptr<CSocketSlaveDevice> GatewayTestServer::WaitForSlave(const Bytes& mac,
                                                                    std::chrono::milliseconds timeout) {
  std::shared_ptr<CSocketSlaveDevice> found;
  PumpUntil(
      [&] {
        // Looks the MAC up as a 64-bit key on each pump, so a registration processed during the
        // wait is found.
        found = FindSlaveInMap(&m_slaves, MacToInt64(mac.data()));
        return found != nullptr;
      },
      timeout);
  return found;
}

void GatewayTestServer::Stop() {
  // Runs once; the destructor calls it again.
  if (m_stopped) return;
  m_stopped = true;
  // The listen notifiers are deleted before their descriptors close.
  for (auto* notifier : {m_slaveNotifier, m_masterNotifier}) delete notifier;
  m_slaveNotifier = m_masterNotifier = nullptr;
  if (m_slaveFd >= 0) ::close(m_slaveFd);
  if (m_masterFd >= 0) ::close(m_masterFd);
  m_slaveFd = m_masterFd = -1;
  // Like the teardown: every connection is ended and deleted at once.
  while (!m_conns.empty()) End(m_conns.begin()->first, false);
  // Waits up to two minutes for the erase thread to finish items posted by earlier deferred ends,
  // then flushes the notifiers waiting for deferred deletion.
  if (CObjectEraseThread* eraser = gObjectEraseThread.load())
    PumpUntil([eraser] { return eraser->QueuedCount() == 0; }, std::chrono::minutes(2));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// ---------------------------------------------------------------------------
// RawClient

bool RawClient::Connect(int port) {
  // Any earlier socket is closed first. The new socket blocks, which is why the receive helpers
  // use MSG_DONTWAIT.
  Close();
  m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    Close();
    return false;
  }
  int one = 1;
  ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

bool RawClient::Send(const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    // Stops at the first failed or zero-length send, even when part of the bytes already went out.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

Bytes RawClient::ReceivePumping(size_t count, std::chrono::milliseconds timeout) {
  Bytes out;
  PumpUntil(
      [&] {
        uint8_t buffer[4096];
        // Asks for no more than the bytes still missing. It stops at count, at end of stream or at
        // a real error, and returns whatever arrived, even after a timeout.
        ssize_t n = ::recv(m_fd, buffer, std::min(sizeof buffer, count - out.size()), MSG_DONTWAIT);
        if (n > 0) out.insert(out.end(), buffer, buffer + n);
        return out.size() >= count || n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
      },
      timeout);
  return out;
}

Bytes RawClient::DrainPumping(std::chrono::milliseconds time) {
  Bytes out;
  PumpUntil(
      [&] {
        uint8_t buffer[4096];
        ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) out.insert(out.end(), buffer, buffer + n);
        // Always runs the full time and collects everything that arrives.
        return false;
      },
      time);
  return out;
}

bool RawClient::WaitClosedPumping(std::chrono::milliseconds timeout) {
  return PumpUntil(
      [&] {
        uint8_t buffer[4096];
        ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
        // True on end of stream or a real error; any data read while waiting is discarded.
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
      },
      timeout);
}

void RawClient::Close() {
  // Closing repeatedly does nothing once m_fd is -1.
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

}  // namespace gateway_test
