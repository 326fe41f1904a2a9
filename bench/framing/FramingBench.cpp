// Messages per second through CSOCKETMSG::SetParam on one core: the stream is
// cut into reads of 2400 bytes as the listener delivers them; every message
// is checked, copied, stamped, handed to a dispatcher that drops it at once,
// and acknowledged where its framing asks for that.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "ActiveTagFakes.h"
#include "activetag/SocketMsg.h"

using namespace corvel_test;

namespace {

// Stands in for the connection: it always reports a live link and a successful send, and counts
// each Send so Run can report how many acknowledgements SetParam produced.
class CountingSender : public IConnectionSender {
 public:
  std::string RemoteAddress() const override { return "192.168.1.20"; }
  bool IsConnected() const override { return true; }
  SendResult Send(const uint8_t*, size_t) override {
    ++sent;
    return SendResult::kSent;
  }
  void Close() override {}
  size_t sent = 0;
};

struct Result {
  double messagesPerSecond;
  size_t acks;
};

// Concatenates messagesPerRound copies into one stream and feeds it rounds times in 2400-byte
// reads, so messages straddle reads: 1000 messages of 57 bytes make 57000 bytes, cut into 23 full
// reads and a last one of 1800.
Result Run(const std::vector<uint8_t>& message, size_t messagesPerRound, int rounds) {
  std::vector<uint8_t> stream;
  for (size_t i = 0; i < messagesPerRound; ++i) stream.insert(stream.end(), message.begin(), message.end());
  FakeDispatcher dispatcher;
  // The dispatcher only counts, so the rate measures framing and copying rather than message
  // storage.
  dispatcher.keepMessages = false;
  dispatcher.modules = {{0x03, {static_cast<int>(message.size()), 0x9536}}};
  auto sender = std::make_shared<CountingSender>();
  auto connection = std::make_unique<CSOCKETMSG>(&dispatcher, sender);
  const auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r)
    for (size_t at = 0; at < stream.size(); at += 2400) {
      const size_t n = std::min<size_t>(2400, stream.size() - at);
      // Any result other than 1 ends the benchmark, since a refused read would leave the rate
      // meaningless.
      if (connection->SetParam(stream.data() + at, static_cast<int>(n)) != 1) {
        std::fprintf(stderr, "refused\n");
        std::exit(1);
      }
    }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The dispatch count must equal messagesPerRound times rounds exactly, so a message lost or
  // split wrongly at a read boundary fails the run.
  if (dispatcher.dispatchCount != messagesPerRound * static_cast<size_t>(rounds)) {
    std::fprintf(stderr, "lost messages\n");
    std::exit(1);
  }
  // The rate covers only the feeding loop's time, not building the stream.
  return {static_cast<double>(dispatcher.dispatchCount) / seconds, sender->sent};
}

}  // namespace

int main(int argc, char** argv) {
  // Each round feeds every case 1000 messages; the first argument sets the number of rounds.
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  struct Case {
    const char* name;
    std::vector<uint8_t> message;
  };
  const Case cases[] = {
      {"DAC? 0x0102 status, 57 bytes", MakeDac(0x0102, 0x9536, 4, std::vector<uint8_t>(24, 0x11))},
      {"DAC? 0x0104 config, 233 bytes", MakeDac(0x0104, 0x0101, 3, std::vector<uint8_t>(200, 0x22))},
      {"plain cellular, 40 bytes", MakePlain(0x03, 4, 40)},
      {"0xFF framing, 47 bytes", MakeFF(0x15, 4, 40)},
      {"name-tag frame, 60 bytes", MakeNameTag(60)},
  };
  std::printf("%-32s %16s\n", "message", "messages/s");
  for (const Case& c : cases) {
    const Result r = Run(c.message, 1000, rounds);
    std::printf("%-32s %16.0f\n", c.name, r.messagesPerSecond);
  }
  return 0;
}
