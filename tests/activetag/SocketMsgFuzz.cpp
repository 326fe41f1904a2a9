// Feeds arbitrary bytes to one active-tag connection in reads of varying
// size, and decodes every message it hands on the way a device worker would.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "ActiveTagFakes.h"
#include "activetag/SlotPardo.h"
#include "activetag/SocketMsg.h"
#include "activetag/TagOpcWork.h"
#include "activetag/TagSetting.h"

namespace {

class DecodingDispatcher : public corvel_test::FakeDispatcher {
 public:
  bool OnTCPStream(ActiveTagMessage message, int kind, CSOCKETMSG* /*connection*/) override {
    if (kind != kFramingNameTag) {
      TAG_OPC_WORK work;
      if (ParseWorkHeader(&work, kind, message.data(), message.size()) == 1 && work.pPayload != nullptr) {
        QUILLON_TAG_SETTING setting;
        ParseTagSetting(&setting, &work, work.nPayloadLen > 0 ? work.pPayload[0] : 0);
        DEV_OPCSLOTPARDO table;
        table.Parse(&work, 257);
      }
    }
    return accept;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // First byte: read size pattern; second: what the peer side does.
  const size_t chunk = 1 + (data[0] % 64) * 38;  // 1 .. 2395
  const uint8_t mode = data[1];
  data += 2;
  size -= 2;

  DecodingDispatcher dispatcher;
  dispatcher.modules = {{0x03, {40, 0x9536}}, {0x05, {23, 0x1234}}, {0x07, {300, 0x0101}}, {0x15, {0, 0x9536}}};
  dispatcher.accept = (mode & 0x01) == 0;
  auto sender = std::make_shared<corvel_test::FakeSender>((mode & 0x02) ? "10.0.0.1" : "");
  sender->slotBusy = (mode & 0x04) != 0;
  CSOCKETMSG connection(&dispatcher, sender);
  for (size_t at = 0; at < size;) {
    const size_t n = size - at < chunk ? size - at : chunk;
    if (connection.SetParam(data + at, static_cast<int>(n)) == 0) break;
    at += n;
    // Sent blocks are the acknowledgements; keep memory flat.
    sender->ClearSent();
  }
  return 0;
}
