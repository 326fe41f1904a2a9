// Bounded fuzzing of the device list's routing of active-tag messages: any
// bytes, of any framing kind, from a known or unknown MAC, with or without a
// gateway slave connection, to devices of either framing family.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "ActiveTagFakes.h"
#include "devices/IODevList.h"
#include "TestSeries.h"
#include "activetag/SocketMsg.h"

namespace {

using namespace corvel_test;

const uint8_t kKnownMac[6] = {0x00, 0x0D, 0xE0, 0x12, 0x34, 0x56};
const int kKinds[] = {kFramingPlain, kFramingFF, kFramingDac, kFramingDacV4, kFramingNameTag};
const uint32_t kProtocols[] = {PROTOCOL_PLAIN, PROTOCOL_FF, PROTOCOL_DAC, PROTOCOL_NAME_TAG};

struct World {
  World() {
    list = std::make_unique<CIODEVLIST>(&window);
    // Its devices drop what they are given: nothing piles up over a run.
    RegisterTestSeries(*list, SERIES_JOLTA);
    window.AddSlave(kKnownMac);
    connection = std::make_unique<CSOCKETMSG>(nullptr, std::make_shared<FakeSender>());
  }
  FakeDeviceListWindow window;
  std::unique_ptr<CIODEVLIST> list;
  std::unique_ptr<CSOCKETMSG> connection;
};

// Where the framing keeps the device MAC.
size_t MacOffset(int kind) {
  switch (kind) {
    case kFramingPlain:
      return 8;
    case kFramingFF:
      return 15;
    default:
      return 14;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World;  // lives for the whole run
  if (size < 2) return 0;
  const int kind = kKinds[data[0] % 5];
  CIODEVLIST& list = *world->list;
  if (!list.FindDeviceByMac(kKnownMac)) {
    auto device = list.AddDevice("known", "TestModel", "10.0.0.5", kKnownMac, nullptr, 0, SERIES_JOLTA);
    device->m_bRegistered = 1;
    device->m_nProtocolVer = kProtocols[data[1] & 3];
  }
  ActiveTagMessage message(data + 2, data + size);
  // Half the inputs speak for the known device.
  const size_t at = MacOffset(kind);
  if ((data[1] & 0x80) != 0 && message.size() >= at + 6) std::memcpy(message.data() + at, kKnownMac, 6);
  list.OnTCPStream(std::move(message), kind, world->connection.get());
  return 0;
}
