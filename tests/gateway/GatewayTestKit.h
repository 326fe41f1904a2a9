#pragma once

// Test harness of the gateway: a Qt application on the test's main thread,
// waits that keep its events running (the gateway threads reach the main
// thread through the synchronous call), a small listener pair that serves
// the slave and master ports with the real connection objects on real TCP
// of 127.0.0.1, a raw TCP client, a log capture and the frames the tests
// send.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Log.h"
#include "gateway/MonitorSocketSlaveDevice.h"
#include "gateway/SlaveMap.h"
#include "gateway/SocketMasterDevice.h"
#include "gateway/SocketSlaveDevice.h"
#include "net/IConnectionSender.h"
#include "platform/MainThread.h"

class QSocketNotifier;

namespace gateway_test {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// The process's Qt application (made once).
void EnsureQtApp();

// Runs the main thread's events until done() holds; false after the deadline.
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s);
// Runs the main thread's events for a while.
void PumpFor(std::chrono::milliseconds time);

// Runs fn on a thread of its own while the main thread's events run, and
// returns its result (blocking clients must not block the main thread).
template <class Fn>
auto RunPumping(Fn fn) -> decltype(fn()) {
  auto future = std::async(std::launch::async, std::move(fn));
  PumpUntil([&] { return future.wait_for(0ms) == std::future_status::ready; }, std::chrono::hours(1));
  return future.get();
}

Bytes Unhex(const std::string& hex);

// ---- Frames ----
// A registration frame of a cellular device; the last byte makes the sum 0
// unless spoil is set.
Bytes RegistrationFrame(uint16_t modelId, const Bytes& mac, bool spoil = false);
// A Modbus/TCP request: transaction id, protocol 0, length of unit + pdu.
Bytes ModbusFrame(uint16_t transaction, uint8_t unit, const Bytes& pdu);
// The same with the MAC in front, as a gateway master sends it.
Bytes MasterFrame(const Bytes& mac, uint16_t transaction, uint8_t unit, const Bytes& pdu);
Bytes ReadPdu(uint8_t function, uint16_t address, uint16_t quantity);
// The gateway's exception reply.
Bytes ExceptionReply(uint16_t transaction, uint8_t unit, uint8_t function, uint8_t code);

// Lines of the process log, with level-0 and system logging on, for the
// life of the object.
class LogLines : public ILogSink {
 public:
  LogLines();
  ~LogLines() override;
  void AddLogLine(const std::string& text, int level) override;
  bool WaitFor(const std::string& part, std::chrono::milliseconds timeout = 20s);
  int Count(const std::string& part);
  std::vector<std::string> Lines();

 private:
  int m_oldShow, m_oldActive, m_oldSystem;
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
  CLog m_log{this, std::chrono::milliseconds(0)};
};

// An accepted connection as the gateway objects see it. Sends go out at
// once (loopback); a test can make the next sends report a busy slot.
class TestConnection : public IConnectionSender {
 public:
  explicit TestConnection(int fd);
  ~TestConnection() override;
  std::string RemoteAddress() const override;
  bool IsConnected() const override;
  SendResult Send(const uint8_t* bytes, size_t count) override;
  void Close() override;
  // Closes the descriptor (the listener, once the connection ended).
  void Release();
  int Handle() const { return m_handle; }

  std::atomic<int> busySends{0};

 private:
  mutable std::mutex m_mutex;
  int m_fd;
  const int m_handle;
  bool m_closed = false;
  std::string m_peer;
};

// The gateway's slave and master listeners with the real connection
// objects: accept, read (1200 bytes), close on a refused read, and the end
// of a connection (map entry erased, socket cleared, monitor sink detached,
// object handed to the deferred-delete thread).
class GatewayTestServer {
 public:
  // Listens on free ports of 127.0.0.1.
  GatewayTestServer();
  ~GatewayTestServer();

  int SlavePort() const { return m_slavePort; }
  int MasterPort() const { return m_masterPort; }
  CSlaveMap& Slaves() { return m_slaves; }
  CMonitorSocketSlaveDevice& Monitor() { return m_monitor; }

  // The live slave connections, in accept order.
  std::vector<std::shared_ptr<CSocketSlaveDevice>> SlaveObjects();
  size_t MasterCount() const;
  // The connection accepted last (slave or master port), while it lives.
  std::shared_ptr<TestConnection> NewestConnection();
  // The live slave connection whose MAC is known and equals mac (waits).
  std::shared_ptr<CSocketSlaveDevice> WaitForSlave(const Bytes& mac, std::chrono::milliseconds timeout = 20s);
  int EndedSlaves() const { return m_endedSlaves; }
  int EndedMasters() const { return m_endedMasters; }

  // Closes the listeners and ends every connection at once, then waits
  // until the deferred-delete thread has deleted what it was given.
  void Stop();

 private:
  enum class Kind { kSlave, kMaster };
  struct Conn {
    Kind kind;
    std::shared_ptr<TestConnection> socket;
    QSocketNotifier* notifier = nullptr;
    std::shared_ptr<CSocketSlaveDevice> slave;
    std::shared_ptr<CSocketMasterDevice> master;
    uint64_t order = 0;
  };

  int Listen(int port, Kind kind);
  void Accept(int listenFd, Kind kind);
  void Readable(int handle);
  void End(int handle, bool deferred);

  CSlaveMap m_slaves;
  CMonitorSocketSlaveDevice m_monitor;
  std::map<int, Conn> m_conns;
  uint64_t m_nextOrder = 0;
  int m_slaveFd = -1, m_masterFd = -1;
  int m_slavePort = 0, m_masterPort = 0;
  QSocketNotifier* m_slaveNotifier = nullptr;
  QSocketNotifier* m_masterNotifier = nullptr;
  int m_endedSlaves = 0, m_endedMasters = 0;
  bool m_stopped = false;
};

// A blocking TCP client of 127.0.0.1.
class RawClient {
 public:
  RawClient() = default;
  explicit RawClient(int port) { Connect(port); }
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connect(int port);
  bool IsOpen() const { return m_fd >= 0; }
  bool Send(const Bytes& bytes);
  // Reads count bytes while the main thread's events run; fewer when the
  // peer closes or the deadline passes.
  Bytes ReceivePumping(size_t count, std::chrono::milliseconds timeout = 20s);
  // Whatever arrives within the time (events run meanwhile).
  Bytes DrainPumping(std::chrono::milliseconds time);
  // True once the server has closed the connection.
  bool WaitClosedPumping(std::chrono::milliseconds timeout = 20s);
  void Close();

 private:
  int m_fd = -1;
  Bytes m_pending;
};

}  // namespace gateway_test
