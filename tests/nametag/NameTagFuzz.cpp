// Fuzz target: outside bytes through the name-tag dispatcher into every
// message class and the slot-tree parsers, on a bound and an unbound
// connection. The first byte picks the road; the rest is cut into frames
// whose length field follows the data (so that the payload walkers, not only
// the frame check, see the bytes), plus one frame taken as it is.

#include <cstddef>
#include <cstdint>

#include "NameTagFakes.h"
#include "nametag/RtuDispatch.h"
#include "base/Globals.h"

using namespace nametag_test;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = [] {
    gExeFolder = "/nonexistent-corvel-fuzz-home/";  // dumps and catalogue go nowhere
    CWriteMsg::SetAckTimeoutOverride(1);
    return true;
  }();
  (void)init;
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;
  auto conn = std::make_shared<FakeConnection>();
  FakeDevList list;
  FakeDevice device;
  device.sections[0x55] = "AIO";
  RtuNode g = device.AddSlotGroup("S02", "AIO", 2, 0x55);
  bool created;
  NewTagSpec spec;
  spec.dataType = 3;
  spec.chIOIndex = 7;
  device.TagSetChannelType(device.CreateTag(g, spec, false, created), 4);
  spec.chIOIndex = 1;
  spec.dataType = 0;
  spec.name = "DI-00";
  device.TagSetChannelType(device.CreateTag(device.DeviceNode(), spec, false, created), 0);
  IRtuDevice* bound = (mode & 1) ? &device : nullptr;

  // The bytes as one frame, as they are.
  ExecuteRtuCommand(&list, bound, conn, data, static_cast<int>(size), LearnedNow());

  // The bytes cut into frames: u16 function code, u8 payload length, payload.
  size_t pos = 0;
  while (pos + 3 <= size) {
    const uint16_t code = static_cast<uint16_t>(data[pos] | data[pos + 1] << 8);
    size_t n = data[pos + 2];
    pos += 3;
    if (n > size - pos) n = size - pos;
    HEADER h;
    h.sequence = static_cast<uint16_t>(pos);
    Bytes f = BuildFrame(h, code, data + pos, n);
    ExecuteRtuCommand(&list, bound, conn, f.data(), static_cast<int>(f.size()), LearnedNow());
    pos += n;
  }
  return 0;
}
