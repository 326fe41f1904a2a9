// Requests per second through the gateway with one and with ten masters on
// one slave, and the round-trip overhead of the gateway against a direct
// Modbus request to the same simulated device (p50/p99).
//
// The device is the cellular simulator (devsim.cellular): it registers on
// the gateway's slave port and also listens for direct requests, serving
// both from one register table. The masters are libmodbus clients; through
// the gateway each request carries the MAC in front. The gateway runs with
// the test listeners of tests/gateway on 127.0.0.1 and a Qt event loop on
// the main thread.

#include <modbus.h>
#include <sys/socket.h>

#include <QEventLoop>
#include <QMetaObject>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "GatewayTestKit.h"
#include "base/Globals.h"
#include "tree/ObjectEraseThread.h"
#include "base/SharedDefs.h"
#include "SimProcess.h"

using namespace gateway_test;
using Clock = std::chrono::steady_clock;

namespace {

// Runs fn on a thread of its own while the main thread runs its event loop,
// as the program's main thread does (a polling wait would add its own
// latency to every call the gateway makes to the main thread).
template <class Fn>
auto RunWithEventLoop(Fn fn) -> decltype(fn()) {
  QEventLoop loop;
  decltype(fn()) result{};
  std::thread worker([&] {
    result = fn();
    QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection);
  });
  loop.exec();
  worker.join();
  return result;
}

const Bytes kMac = {0x00, 0x0D, 0xE0, 0xBE, 0x4C, 0x01};
constexpr const char* kMacHex = "000DE0BE4C01";
constexpr int kRegisters = 10;

struct Client {
  explicit Client(int port) : ctx(modbus_new_tcp("127.0.0.1", port)) {
    modbus_set_response_timeout(ctx, 10, 0);
    ok = modbus_connect(ctx) == 0;
  }
  ~Client() {
    modbus_close(ctx);
    modbus_free(ctx);
  }
  // One read of kRegisters holding registers; the MAC goes first when given.
  bool Read(const Bytes* mac) {
    if (mac != nullptr && ::send(modbus_get_socket(ctx), mac->data(), mac->size(), MSG_NOSIGNAL) != 6) return false;
    uint16_t words[kRegisters];
    return modbus_read_registers(ctx, 0, kRegisters, words) == kRegisters;
  }
  modbus_t* ctx;
  bool ok = false;
};

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

struct RoundTrips {
  std::vector<double> direct, gateway, difference;  // microseconds
};

// Round trips in microseconds, one request at a time, a direct one and one
// through the gateway in turn (so that both see the same load on the host),
// with a gap that outlasts the gateway's fixed pauses after each request.
RoundTrips MeasureRoundTrips(int directPort, int gatewayPort, int count, std::chrono::milliseconds gap) {
  return RunWithEventLoop([&] {
    RoundTrips out;
    Client direct(directPort);
    Client gateway(gatewayPort);
    if (!direct.ok || !gateway.ok) return out;
    const auto timed = [](Client& client, const Bytes* mac) {
      const auto start = Clock::now();
      if (!client.Read(mac)) return -1.0;
      return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    };
    for (int i = 0; i < count; ++i) {
      std::this_thread::sleep_for(gap);
      const double d = timed(direct, nullptr);
      const double g = timed(gateway, &kMac);
      if (d < 0 || g < 0) break;
      out.direct.push_back(d);
      out.gateway.push_back(g);
      out.difference.push_back(g - d);
    }
    return out;
  });
}

// Requests answered per second by masters clients sending back to back.
double Throughput(int port, int masters, std::chrono::seconds duration) {
  std::atomic<long> done{0};
  std::atomic<bool> failed{false};
  RunWithEventLoop([&] {
    std::vector<std::thread> threads;
    const auto end = Clock::now() + duration;
    for (int m = 0; m < masters; ++m) {
      threads.emplace_back([&] {
        Client client(port);
        while (client.ok && Clock::now() < end) {
          if (!client.Read(&kMac)) {
            failed = true;
            return;
          }
          ++done;
        }
      });
    }
    for (auto& t : threads) t.join();
    return 0;
  });
  if (failed) std::fprintf(stderr, "a request failed\n");
  return static_cast<double>(done.load()) / static_cast<double>(duration.count());
}

}  // namespace

int main(int argc, char** argv) {
  const int samples = argc > 1 ? std::atoi(argv[1]) : 300;
  EnsureQtApp();
  gSocketTimeout = 5000;
  int rc = 0;
  {
    GatewayTestServer server;
    auto sim = corvel_test::SimProcess::Cellular("PardoA", kMacHex, server.SlavePort(), 0x9535);
    auto slave = server.WaitForSlave(kMac);
    if (!slave || !PumpUntil([&] { return slave->IsForwardingEnabled(); })) {
      std::fprintf(stderr, "the simulated device did not register\n");
      return 1;
    }

    const RoundTrips trips =
        MeasureRoundTrips(sim->Port(), server.MasterPort(), samples, std::chrono::milliseconds(40));
    if (trips.direct.size() != static_cast<size_t>(samples)) {
      std::fprintf(stderr, "round trips failed after %zu samples\n", trips.direct.size());
      rc = 1;
    }
    std::printf("read of %d holding registers, %d pairs of requests, 40 ms apart\n", kRegisters, samples);
    std::printf("%-34s %8s %8s %8s %8s\n", "round trip (us)", "p50", "p90", "p99", "max");
    for (const auto& [name, values] :
         {std::pair{"direct to the simulator", &trips.direct}, std::pair{"through the gateway", &trips.gateway},
          std::pair{"gateway minus direct, per pair", &trips.difference}})
      std::printf("%-34s %8.0f %8.0f %8.0f %8.0f\n", name, Percentile(*values, 0.5), Percentile(*values, 0.9),
                  Percentile(*values, 0.99), Percentile(*values, 1.0));
    std::printf("%-34s %8.0f %8.0f %8.0f\n", "overhead (gateway - direct)",
                Percentile(trips.gateway, 0.5) - Percentile(trips.direct, 0.5),
                Percentile(trips.gateway, 0.9) - Percentile(trips.direct, 0.9),
                Percentile(trips.gateway, 0.99) - Percentile(trips.direct, 0.99));

    std::printf("\n%-34s %8s\n", "masters on one slave", "req/s");
    for (int masters : {1, 10}) {
      std::printf("%-34d %8.1f\n", masters, Throughput(server.MasterPort(), masters, std::chrono::seconds(5)));
    }
    server.Stop();
  }
  CObjectEraseThread::DeleteInstance();
  return rc;
}
