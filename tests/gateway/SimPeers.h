#pragma once

// Outside peers of the gateway for the end-to-end tests: a libmodbus master
// that writes the MAC in front of each request, a relay that lets a plain
// Modbus/TCP master (mbpoll) reach the gateway by putting the MAC in front
// of whatever it sends, and a way to run a command line.

#include <modbus.h>

#include <atomic>
#include <string>
#include <thread>

#include "GatewayTestKit.h"

namespace gateway_test {

// The socket time-out a gateway gets when the Python device simulators answer
// it: a busy machine can keep them from answering for much longer than a
// short time-out, and a silent device whose probe times out is lost for good.
constexpr int kSimSocketTimeoutMs = 3000;

// A libmodbus master connected to the gateway master port. Each call puts
// the MAC on the connection right before libmodbus writes its request, so
// that the stream carries MAC-prefixed frames. Blocking: call from a thread
// other than the main one (RunPumping).
class LibmodbusMaster {
 public:
  explicit LibmodbusMaster(int port, int unit = 1);
  ~LibmodbusMaster();
  LibmodbusMaster(const LibmodbusMaster&) = delete;
  LibmodbusMaster& operator=(const LibmodbusMaster&) = delete;

  bool Connected() const { return m_connected; }
  modbus_t* Context() { return m_ctx; }
  // Writes the MAC prefix of the next request.
  bool Prefix(const Bytes& mac);
  // A raw request (unit id, function code, data) with a MAC; the answer is
  // read from the socket as it comes (libmodbus does not know the codes
  // raised by 100): expected bytes, or fewer when the connection ends.
  Bytes RawRequest(const Bytes& mac, const Bytes& unitAndPdu, size_t expected);

 private:
  modbus_t* m_ctx;
  bool m_connected = false;
};

// Listens on a free port of 127.0.0.1; every connection is relayed to the
// gateway master port with the MAC put in front of each request frame.
class MacPrefixRelay {
 public:
  MacPrefixRelay(int gatewayPort, Bytes mac);
  ~MacPrefixRelay();
  int Port() const { return m_port; }

 private:
  void Run();
  void Serve(int client);

  int m_gatewayPort;
  Bytes m_mac;
  int m_listenFd = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

struct CommandResult {
  int exitCode = -1;
  std::string output;  // stdout and stderr
};
// Runs a shell command line and waits for it (blocking).
CommandResult RunCommand(const std::string& commandLine);

}  // namespace gateway_test
