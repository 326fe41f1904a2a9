// Bytes from the network into the gateway: the request parser, and the
// receive paths of master and slave connections fed in chunks. The first
// byte picks the decoder; in the receive paths each chunk is preceded by its
// length byte.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "gateway/GatewayDefs.h"
#include "gateway/MonitorSocketSlaveDevice.h"
#include "gateway/SlaveMap.h"
#include "gateway/SocketMasterDevice.h"
#include "gateway/SocketModbus.h"
#include "gateway/SocketSlaveDevice.h"

namespace {

// A connection that takes every send.
class SinkConnection : public IConnectionSender {
 public:
  std::string RemoteAddress() const override { return "127.0.0.1"; }
  bool IsConnected() const override { return true; }
  SendResult Send(const uint8_t*, size_t) override { return SendResult::kSent; }
  void Close() override {}
};

void CheckParser(const uint8_t* data, size_t size) {
  CSocketModbus parser;
  if (!parser.ParseRequest(data, size)) return;
  // An accepted request is exactly its frame, and its answer fits a frame.
  if (static_cast<size_t>(parser.m_nRequestLength) != size) std::abort();
  if (parser.m_nResponseLength < 9 || parser.m_nResponseLength > gateway::kMaxAduLength) std::abort();
}

template <class Feed>
void FeedChunks(const uint8_t* data, size_t size, Feed feed) {
  while (size > 0) {
    size_t chunk = 1 + data[0] % 255u;
    ++data;
    --size;
    if (chunk > size) chunk = size;
    if (chunk == 0 || !feed(data, static_cast<int>(chunk))) return;
    data += chunk;
    size -= chunk;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0] % 3;
  ++data;
  --size;
  if (selector == 0) {
    CheckParser(data, size);
    return 0;
  }
  static CSlaveMap slaves;
  static CMonitorSocketSlaveDevice monitor;
  auto socket = std::make_shared<SinkConnection>();
  if (selector == 1) {
    auto master = CSocketMasterDevice::Create(socket, &slaves);
    FeedChunks(data, size, [&](const uint8_t* bytes, int count) { return master->SocketReceiveData(bytes, count); });
    master->Shutdown();
  } else {
    auto slave = CSocketSlaveDevice::Create(socket, 1, &monitor, &slaves);
    FeedChunks(data, size, [&](const uint8_t* bytes, int count) { return slave->SocketReceiveData(bytes, count); });
    slave->Shutdown();
  }
  return 0;
}
