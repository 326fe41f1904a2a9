#include "SimProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace corvel_test {
namespace {

// Generous: a loaded CI machine may take a while to start Python.
constexpr int kReplyTimeoutMs = 30000;

std::string SimulatorDir() {
  if (const char* source = std::getenv("CORVEL_SOURCE_DIR")) return std::string(source) + "/tests/sim";
  return CORVEL_SIM_DIR;
}

void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("simulator: control pipe closed");
    done += static_cast<size_t>(n);
  }
}

int Number(const std::string& text) { return text == "-" ? -1 : std::stoi(text); }

}  // namespace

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
  // A simulator that died must fail the test, not kill it.
  ::signal(SIGPIPE, SIG_IGN);
  int toChild[2], fromChild[2];
  if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
    throw std::runtime_error("simulator: no pipes");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);

  std::vector<std::string> args = {"python3", "-m"};
  args.insert(args.end(), moduleArgs.begin(), moduleArgs.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env = {"PYTHONPATH=" + SimulatorDir(), "PYTHONDONTWRITEBYTECODE=1"};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "PYTHONPATH=", 11) != 0) env.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int rc = ::posix_spawnp(&m_pid, "python3", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  m_toChild = toChild[1];
  m_fromChild = fromChild[0];
  if (rc != 0) {
    m_pid = -1;
    throw std::runtime_error("simulator: python3 could not be started");
  }
  std::string ready;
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
  m_port = static_cast<uint16_t>(std::stoi(ready.substr(11)));
}

SimProcess::~SimProcess() { Shutdown(); }

void SimProcess::Shutdown() {
  if (m_toChild >= 0) {
    ::write(m_toChild, "quit\n", 5);
    ::close(m_toChild);
    m_toChild = -1;
  }
  if (m_pid > 0) {
    // The simulator ends on "quit" or end of input; give it time, then stop it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    m_pid = -1;
  }
  if (m_fromChild >= 0) ::close(m_fromChild);
  m_fromChild = -1;
}

std::string SimProcess::ReadLine() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyTimeoutMs);
  for (;;) {
    size_t newline = m_pending.find('\n');
    if (newline != std::string::npos) {
      std::string line = m_pending.substr(0, newline);
      m_pending.erase(0, newline + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("simulator: no answer in time");
    pollfd p{m_fromChild, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char chunk[4096];
    ssize_t got = ::read(m_fromChild, chunk, sizeof(chunk));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw std::runtime_error("simulator: ended unexpectedly");
    m_pending.append(chunk, static_cast<size_t>(got));
  }
}

std::string SimProcess::Command(const std::string& line) {
  WriteAll(m_toChild, line + "\n");
  std::string reply = ReadLine();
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
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 15];
  }
  return hex;
}

std::vector<uint8_t> SimProcess::Unhex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  if (hex == "-") return bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

}  // namespace corvel_test
