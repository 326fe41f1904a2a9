#pragma once

// Runs the Modbus/TCP device simulator (tests/sim/devsim) as a child process
// for one test and talks to it over its control pipe. The device listens on
// a free port of 127.0.0.1 (or on the given address and port); Port() tells
// which.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "LineChild.h"

namespace corvel_test {

class SimProcess {
 public:
  // macHex: 12 hex digits to run the device behind the gateway's MAC prefix.
  // host, port: where the device listens (its active-tag connection comes
  // from host too). Throws std::runtime_error when it cannot start; the
  // reason (for example a port it may not bind) is in the message.
  explicit SimProcess(const std::string& model, const std::string& macHex = "", const std::string& host = "",
                      int port = 0);
  // Runs python3 -m <module args...> (for another entry point of devsim).
  explicit SimProcess(std::vector<std::string> moduleArgs);

  // A cellular device (devsim.cellular) that connects out to a gateway
  // slave port on 127.0.0.1 and registers with modelId, or stays silent.
  // Port() is its direct Modbus/TCP listener.
  static std::unique_ptr<SimProcess> Cellular(const std::string& model, const std::string& macHex, int gatewayPort,
                                              uint16_t modelId, bool silent = false);
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  uint16_t Port() const { return m_port; }

  // Sends one control command and returns what follows "ok" (trimmed).
  // Throws std::runtime_error on "err ..." or when the simulator is gone.
  std::string Command(const std::string& line);
  std::vector<std::string> Words(const std::string& line);

  // One request as the device received it.
  struct Request {
    int function = 0;
    int address = -1;
    int quantity = -1;
    std::vector<uint8_t> data;  // multiple writes: the bytes after the byte count
    int transaction = 0;        // the two transaction bytes, low byte first
    int unit = 0;
    std::vector<uint8_t> prefix;
  };
  std::vector<Request> Log();
  std::vector<std::vector<uint8_t>> RawLog();
  void ClearLog() { Command("clear"); }

  static std::string Hex(const void* data, size_t length);
  static std::string Hex(const std::string& text) { return Hex(text.data(), text.size()); }
  static std::vector<uint8_t> Unhex(const std::string& hex);

 private:
  void Spawn(std::vector<std::string> args);
  std::string ReadLine();
  // Ends the child and closes the pipes.
  void Shutdown();

  LineChild m_child;
  uint16_t m_port = 0;
};

}  // namespace corvel_test
