/*
 * Runs a Python device simulator as a child process and drives it over a line-based control
 * channel. Each constructor builds module arguments and hands them to Spawn, which starts python3
 * -m with the simulator directory on PYTHONPATH, waits for a "ready port=N" line and keeps N.
 * Command writes one line and expects one reply beginning with "ok". Words, Log and RawLog split
 * that reply into space-separated records. Shutdown sends "quit" and is called by the destructor
 * and by Spawn when start-up fails.
 */
#include "SimProcess.h"

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace corvel_test {
namespace {

// Generous: a loaded CI machine may take a while to start Python.
constexpr int kReplyTimeoutMs = 120000;

// The environment variable takes precedence over the directory compiled in as CORVEL_SIM_DIR.
std::string SimulatorDir() {
  if (const char* source = std::getenv("CORVEL_SOURCE_DIR")) return std::string(source) + "/tests/sim";
  return CORVEL_SIM_DIR;
}

// "-" marks a missing value and becomes -1; any other text goes through stoi, which throws if it
// is not numeric.
int Number(const std::string& text) { return text == "-" ? -1 : std::stoi(text); }

}  // namespace

// An empty macHex or host, or port 0, leaves that option out, so the simulator falls back to its
// own default.
SimProcess::SimProcess(const std::string& model, const std::string& macHex, const std::string& host, int port) {
  std::vector<std::string> args = {"devsim", "--model", model};
  if (!macHex.empty()) {
    args.push_back("--mac");
    args.push_back(macHex);
  }
  if (!host.empty()) {
    args.push_back("--host");
    args.push_back(host);
  }
  if (port != 0) {
    args.push_back("--port");
    args.push_back(std::to_string(port));
  }
  Spawn(std::move(args));
}

SimProcess::SimProcess(std::vector<std::string> moduleArgs) { Spawn(std::move(moduleArgs)); }

std::unique_ptr<SimProcess> SimProcess::Cellular(const std::string& model, const std::string& macHex, int gatewayPort,
                                                 uint16_t modelId, bool silent) {
  std::vector<std::string> args = {"devsim.cellular",
                                   "--model",
                                   model,
                                   "--mac",
                                   macHex,
                                   "--gateway",
                                   "127.0.0.1:" + std::to_string(gatewayPort),
                                   "--model-id",
                                   std::to_string(modelId)};
  if (silent) args.push_back("--silent");
  return std::make_unique<SimProcess>(std::move(args));
}

void SimProcess::Spawn(std::vector<std::string> moduleArgs) {
  LineChild::Options options;
  options.argv = {"python3", "-m"};
  options.argv.insert(options.argv.end(), moduleArgs.begin(), moduleArgs.end());
  options.env = {"PYTHONPATH=" + SimulatorDir(), "PYTHONDONTWRITEBYTECODE=1"};
  if (!m_child.Start(options)) throw std::runtime_error("simulator: python3 could not be started");
  std::string ready;
  // A start line that times out or never arrives stops the child before the error propagates. A
  // throwing constructor never runs the destructor, so nothing else would stop the process.
  try {
    ready = ReadLine();
  } catch (const std::exception&) {
    Shutdown();
    throw;
  }
  if (ready.rfind("ready port=", 0) != 0) {
    Shutdown();
    throw std::runtime_error("simulator: unexpected start line: " + ready);
  }
  // 11 is the length of "ready port=", so "ready port=5020" yields 5020.
  m_port = static_cast<uint16_t>(std::stoi(ready.substr(11)));
}

SimProcess::~SimProcess() { Shutdown(); }

// The simulator ends on "quit" or end of input; it gets time, then is stopped.
void SimProcess::Shutdown() { m_child.Stop("quit", std::chrono::seconds(10)); }

std::string SimProcess::ReadLine() {
  std::string line;
  // Each reply gets its own deadline, kReplyTimeoutMs from the moment of this call.
  switch (m_child.ReadLine(line, std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyTimeoutMs))) {
    case LineChild::Read::kLine:
      return line;
    case LineChild::Read::kTimeOut:
      throw std::runtime_error("simulator: no answer in time");
    case LineChild::Read::kEnded:
      break;
  }
  throw std::runtime_error("simulator: ended unexpectedly");
}

std::string SimProcess::Command(const std::string& line) {
  if (!m_child.WriteLine(line)) throw std::runtime_error("simulator: control pipe closed");
  std::string reply = ReadLine();
  // "ok" alone yields an empty string and "ok 3 4" yields "3 4"; any other reply throws and names
  // the command that caused it.
  if (reply == "ok") return "";
  if (reply.rfind("ok ", 0) == 0) return reply.substr(3);
  throw std::runtime_error("simulator: '" + line + "' -> " + reply);
}

std::vector<std::string> SimProcess::Words(const std::string& line) {
  std::istringstream in(Command(line));
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::vector<SimProcess::Request> SimProcess::Log() {
  std::vector<Request> log;
  for (const std::string& record : Words("log")) {
    Request r;
    std::istringstream fields(record);
    // A record holds comma-separated key=value fields; "f=3,a=100,d=-" sets function 3, address
    // 100 and empty data. Unknown keys are ignored, and absent keys leave their fields at their
    // initial values.
    for (std::string field; std::getline(fields, field, ',');) {
      auto eq = field.find('=');
      std::string key = field.substr(0, eq), value = field.substr(eq + 1);
      if (key == "f") r.function = Number(value);
      if (key == "a") r.address = Number(value);
      if (key == "q") r.quantity = Number(value);
      if (key == "d") r.data = Unhex(value);
      if (key == "t") r.transaction = Number(value);
      if (key == "u") r.unit = Number(value);
      if (key == "p") r.prefix = Unhex(value);
    }
    log.push_back(std::move(r));
  }
  return log;
}

std::vector<std::vector<uint8_t>> SimProcess::RawLog() {
  std::vector<std::vector<uint8_t>> frames;
  for (const std::string& hex : Words("rawlog")) frames.push_back(Unhex(hex));
  return frames;
}

std::string SimProcess::Hex(const void* data, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::string hex;
  for (size_t i = 0; i < length; ++i) {
    // The high nibble is written first, so byte 0x3a becomes "3a".
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 15];
  }
  return hex;
}

std::vector<uint8_t> SimProcess::Unhex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  // "-" stands for no bytes. An odd trailing digit is dropped, so "abc" yields the single byte
  // 0xab.
  if (hex == "-") return bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

}  // namespace corvel_test
