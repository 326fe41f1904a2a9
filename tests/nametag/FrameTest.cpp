// Frames, CRC, reader, dispatch and the device-information, heartbeat and
// name-tag messages, against an in-memory device.

#include <gtest/gtest.h>

#include <filesystem>

#include "../support/LogCapture.h"
#include "NameTagFakes.h"
#include "TempHome.h"
#include "base/Globals.h"
#include "base/SharedDefs.h"
#include "nametag/FrameDump.h"
#include "nametag/RtuDispatch.h"

using namespace nametag_test;

namespace {

// Each test builds its own bench, so the connection's sent list, the device list and the device
// tree start empty and nothing carries over from one table row to the next.
struct FrameBench {
  std::shared_ptr<FakeConnection> conn = std::make_shared<FakeConnection>();
  FakeDevList list;
  FakeDevice device;

  // A frame the server read at readAt.
  HRESULT Run(const Bytes& f, bool bound = true, LearnedAt readAt = LearnedNow()) {
    // Passing nullptr as the device stands for a frame from a connection not yet bound to a
    // device. readAt defaults to LearnedNow() at each call, so a test that wants a tag to hold a
    // newer word must pass an earlier stamp explicitly.
    return ExecuteRtuCommand(&list, bound ? &device : nullptr, conn, f.data(), static_cast<int>(f.size()), readAt);
  }
  // Returns the most recent answer, or an empty vector when nothing was sent; the tables check for
  // empty before reading any offsets.
  Bytes Last() {
    auto sent = conn->Sent();
    return sent.empty() ? Bytes() : sent.back();
  }
};

// One record of the add and update messages, in this order: name, description, two-byte type,
// value bytes, unit, six time bytes, access byte and two-byte quality. The default access 2 gives
// a writable tag in the add test, and the default quality is 0.
Bytes FullRecord(const std::string& name, uint16_t type, const Bytes& value, uint8_t access = 2, uint16_t quality = 0,
                 const std::string& desc = "d", const std::string& unit = "u") {
  Bytes b;
  PutText(b, name);
  PutText(b, desc);
  PutU16(b, type);
  b.insert(b.end(), value.begin(), value.end());
  PutText(b, unit);
  // The record's time. ARecordsWordAndQualityCarryItsTime expects these six bytes to read as
  // 2024-05-17 13:45:30 at bias 0, with 124 being the year counted from 1900.
  for (int v : {124, 5, 17, 13, 45, 30}) b.push_back(static_cast<uint8_t>(v));
  b.push_back(access);
  PutU16(b, quality);
  return b;
}

// The short record of the value-update message: name, type, value and time only, with no
// description, unit, access or quality.
Bytes ValueRecord(const std::string& name, uint16_t type, const Bytes& value) {
  Bytes b;
  PutText(b, name);
  PutU16(b, type);
  b.insert(b.end(), value.begin(), value.end());
  // Same time layout as FullRecord, one second later.
  for (int v : {124, 5, 17, 13, 45, 31}) b.push_back(static_cast<uint8_t>(v));
  return b;
}

// The count is written as given rather than taken from the records, so a test can claim more
// records than it sends.
Bytes Counted(uint16_t n, std::initializer_list<Bytes> records) {
  Bytes b;
  PutU16(b, n);
  for (auto& r : records) b.insert(b.end(), r.begin(), r.end());
  return b;
}

// Four little-endian bytes of the value. Float records pass raw bits through it too; for example,
// I32(0x3F800000) carries 1.0f.
Bytes I32(int32_t v) {
  Bytes b;
  PutU32(b, static_cast<uint32_t>(v));
  return b;
}

// Payload of the delete message: a two-byte count, here always the real number of names, then each
// name as length-prefixed text.
Bytes Names(std::initializer_list<std::string> names) {
  Bytes b;
  PutU16(b, static_cast<uint16_t>(names.size()));
  for (const auto& n : names) PutText(b, n);
  return b;
}

// The item name of a device name whose cleaned name is another tag's.
std::string KeptApart(const std::string& cleaned, const std::string& deviceName) {
  // The name's length is cast to one byte before hashing. The CRC is printed as four upper-case
  // hex digits after a tilde and appended to the cleaned name.
  const uint16_t crc =
      Crc16(reinterpret_cast<const uint8_t*>(deviceName.data()), static_cast<uint8_t>(deviceName.size()));
  char hex[8];
  std::snprintf(hex, sizeof hex, "%04X", crc);
  return cleaned + "~" + hex;
}

// Returns -1 for a missing tag, so a failed lookup shows up as a wrong value rather than a null
// dereference.
int32_t ValueOf(FakeTag* tag) { return tag != nullptr ? tag->value.lVal : -1; }

}  // namespace

TEST(NameTagFrame, CrcOfCheckStringAndOneByteCountRule) {
  // The nine check characters plus two zero bytes reserved for the CRC. After computing, the CRC
  // sits low byte first in bytes 9 and 10, reading 0x4B37.
  const uint8_t text[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9', 0, 0};
  Bytes f(text, text + sizeof text);
  ComputeFrameCrc(f.data(), f.size());
  EXPECT_EQ(f[9], 0x37);
  EXPECT_EQ(f[10], 0x4B);

  // A 300-byte frame carries the CRC of its first 42 bytes only.
  Bytes big(300, 0);
  // A varying pattern, so a CRC taken over the wrong span would not match by chance.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  // The 300 bytes less the two CRC bytes give 298, and only its low byte is used as the covered
  // length: 298 & 0xFF = 42, which the next lines confirm.
  ComputeFrameCrc(big.data(), big.size());
  const uint16_t crc42 = Crc16(big.data(), 42);
  EXPECT_EQ(big[298], crc42 & 0xFF);
  EXPECT_EQ(big[299], crc42 >> 8);
  big[100] ^= 0xFF;  // outside the covered bytes
  // Byte 100 lies past the 42 covered bytes, so the stored CRC still matches.
  EXPECT_TRUE(CheckFrameCrc(big.data(), big.size()));
}

TEST(NameTagFrame, SequenceRunsOneTo10001) {
  // The counter persists across calls, so the loop first advances from wherever earlier frames
  // left it, taking up to 20000 steps to reach 10001. The next value must wrap to 1.
  uint16_t s = NextSequence();
  for (int i = 0; i < 20000 && s != 10001; ++i) s = NextSequence();
  ASSERT_EQ(s, 10001);
  EXPECT_EQ(NextSequence(), 1);
}

TEST(NameTagFrame, WellFormedTable) {
  struct Case {
    const char* what;
    Bytes frame;
    bool ok;
  };
  // An empty heartbeat is 14 bytes: eight header bytes, then the sequence, the code and the CRC.
  // Its length field at byte 6 holds 6, counting the bytes from offset 8 to the end, which is why
  // 5 is too small and 7 runs past the frame.
  Bytes good = Frame(FC_HEARTBEAT, {});
  Bytes shortLen = good;
  shortLen[6] = 5;
  Bytes longLen = good;
  longLen[6] = 7;
  Bytes magic = good;
  // Byte 3 belongs to the fixed magic, and any other value makes the frame malformed.
  magic[3] = '!';
  const Case cases[] = {
      {"empty heartbeat", good, true},
      {"length field below 6", shortLen, false},
      {"length field past the frame", longLen, false},
      {"bad magic", magic, false},
      {"13 bytes", Bytes(good.begin(), good.end() - 1), false},
  };
  // Only the frame shape is checked here, not the CRC.
  for (const auto& c : cases) EXPECT_EQ(IsWellFormedFrame(c.frame.data(), c.frame.size()), c.ok) << c.what;
}

TEST(NameTagFrame, ReaderNeverReadsPastTheEnd) {
  // Text reads a one-byte length and then that many bytes; 5 asks for more than the three that
  // remain.
  const uint8_t bytes[] = {5, 'a', 'b', 'c'};  // name-length byte past the end
  CByteReader r(bytes, bytes + sizeof bytes);
  std::string text = "kept";
  // A failed read leaves the output untouched and puts the reader in a failed state. After that,
  // even a one-byte read fails although bytes remain.
  EXPECT_FALSE(r.Text(text));
  EXPECT_EQ(text, "kept");
  EXPECT_FALSE(r.ok());
  uint8_t b;
  EXPECT_FALSE(r.U8(b));

  // A zero byte inside a text ends the string there, but the reader still skips the whole declared
  // length, so the next byte read is 9.
  const uint8_t zero[] = {4, 'a', 0, 'c', 'd', 9};
  CByteReader z(zero, zero + sizeof zero);
  ASSERT_TRUE(z.Text(text));
  EXPECT_EQ(text, "a");
  ASSERT_TRUE(z.U8(b));
  EXPECT_EQ(b, 9);
}

// Each row sends one frame with sequence 5. It checks that the answer is well formed, has a valid
// CRC, echoes sequence 5, and carries the expected code and payload. The ok column is whether the
// returned HRESULT is non-negative.
TEST(NameTagDispatch, AnswersTable) {
  struct Case {
    const char* what;
    bool bound;
    Bytes frame;
    uint16_t ackCode;
    Bytes ackPayload;
    bool ok;
  };
  // 0x67, 0x12 is 4711 little-endian, so a not-supported answer echoes the unknown code. The
  // heartbeat row with payload {0} has a correct length field but one byte where a heartbeat takes
  // none. An unbound heartbeat gets the same answer as a bound one but a failing result. Other
  // unbound rows answer 0x81 after the code bytes, except update tag, which is acknowledged with
  // 0.
  const Case cases[] = {
      {"heartbeat", true, Frame(FC_HEARTBEAT, {}, 5), FC_ACK, {0x01, 0x00}, true},
      {"heartbeat with wrong length field", true, Frame(FC_HEARTBEAT, {0}, 5), FC_WRONG_BUFFER_SIZE, {}, false},
      {"heartbeat without device", false, Frame(FC_HEARTBEAT, {}, 5), FC_ACK, {0x01, 0x00}, false},
      {"unknown code, empty", true, Frame(4711, {}, 5), FC_NOT_SUPPORTED, {0x67, 0x12}, true},
      {"unknown code with payload, bound", true, Frame(4711, {1, 2}, 5), FC_WRONG_BUFFER_SIZE, {}, false},
      {"unknown code with payload, unbound", false, Frame(4711, {1, 2}, 5), FC_NOT_SUPPORTED, {0x67, 0x12}, true},
      {"update heartbeat", true, Frame(FC_UPDATE_HEARTBEAT, {30, 0, 0, 0}, 5), FC_ACK, {0x02, 0x00, 0x00}, true},
      {"update heartbeat short", true, Frame(FC_UPDATE_HEARTBEAT, {30, 0}, 5), FC_WRONG_BUFFER_SIZE, {}, false},
      {"update heartbeat unbound", false, Frame(FC_UPDATE_HEARTBEAT, {30, 0, 0, 0}, 5), FC_ACK, {2, 0, 0x81}, false},
      {"delete all unbound", false, Frame(FC_DEL_ALL_TAGS, {}, 5), FC_ACK, {0x16, 0x27, 0x81}, false},
      {"add tag unbound: failure without parsing",
       false,
       Frame(FC_ADD_TAG, {1, 2, 3}, 5),
       FC_ACK,
       {0xF9, 0x2A, 0x81},
       false},
      {"update tag unbound: acknowledged", false, Frame(FC_UPDATE_TAG, {1, 2, 3}, 5), FC_ACK, {0xFD, 0x2A, 0}, true},
  };
  // The rejected rows write dump files, so the table runs inside a TempHome like the dump tests.
  corvel_test::TempHome home;
  for (const auto& c : cases) {
    FrameBench b;
    const HRESULT rc = b.Run(c.frame, c.bound);
    EXPECT_EQ(rc >= 0, c.ok) << c.what;
    const Bytes ack = b.Last();
    ASSERT_FALSE(ack.empty()) << c.what;
    EXPECT_TRUE(IsWellFormedFrame(ack.data(), ack.size())) << c.what;
    EXPECT_TRUE(CheckFrameCrc(ack.data(), ack.size())) << c.what;
    EXPECT_EQ(FrameSeq(ack), 5) << c.what;
    EXPECT_EQ(FrameCode(ack), c.ackCode) << c.what;
    EXPECT_EQ(FramePayload(ack), c.ackPayload) << c.what;
  }
}

// Both frames are refused and both are dumped. Only the one with a full header gets an answer, so
// one frame is sent and two dump files appear.
TEST(NameTagDispatch, MalformedFramesAreRefusedAndDumped) {
  corvel_test::TempHome home;
  FrameBench b;
  Bytes f = Frame(FC_HEARTBEAT, {}, 9);
  // A length field of 3 is below the 6 bytes of sequence, code and CRC.
  f[6] = 3;  // length field below 6
  EXPECT_LT(b.Run(f), 0);
  ASSERT_EQ(b.conn->Sent().size(), 1u);
  EXPECT_EQ(FrameCode(b.Last()), FC_WRONG_BUFFER_SIZE);
  // Three bytes hold no sequence to echo, so the sent count stays at 1, yet the frame is still
  // dumped.
  EXPECT_LT(b.Run(Bytes{'D', 'A', 'C'}), 0);  // too short to answer
  EXPECT_EQ(b.conn->Sent().size(), 1u);
  size_t dumps = 0;
  // The exact count of 2 relies on the folder being empty when the test starts.
  for (auto& e : std::filesystem::directory_iterator(DumpFolder())) dumps += e.is_regular_file();
  EXPECT_EQ(dumps, 2u);
}

TEST(NameTagDispatch, DumpsAreCapped) {
  corvel_test::TempHome home;
  const uint8_t bytes[] = {1, 2, 3};
  // Dumping kMaxDumpFiles + 15 frames must leave the folder holding exactly the cap.
  for (size_t i = 0; i < kMaxDumpFiles + 15; ++i) DumpReceivedFrame(bytes, sizeof bytes);
  size_t dumps = 0;
  for (auto& e : std::filesystem::directory_iterator(DumpFolder())) dumps += e.is_regular_file();
  EXPECT_EQ(dumps, kMaxDumpFiles);
}

TEST(NameTagDispatch, HeartbeatWakesTheWorker) {
  FrameBench b;
  // A bound heartbeat wakes the device's worker once.
  EXPECT_EQ(b.Run(Frame(FC_HEARTBEAT, {})), S_OK);
  EXPECT_EQ(b.device.wakes, 1);
  // {30, 0, 0, 0} is 30 seconds, little-endian. A newly created device is stored with 35 instead,
  // as the naming table shows.
  EXPECT_EQ(b.Run(Frame(FC_UPDATE_HEARTBEAT, {30, 0, 0, 0})), S_OK);
  EXPECT_EQ(b.device.heartbeat, 30u);  // no tolerance added
}

TEST(NameTagDispatch, InactiveDeviceFramesAreDropped) {
  FrameBench b;
  b.device.active = false;
  // A device that is not active gets no answer, and the call fails even for a well-formed
  // heartbeat.
  EXPECT_LT(b.Run(Frame(FC_HEARTBEAT, {})), 0);
  EXPECT_TRUE(b.conn->Sent().empty());
}

// ---- Device Info ----

Bytes DeviceInfoPayload(const uint8_t mac[6], const std::string& name, uint32_t heartbeat, bool tz,
                        uint16_t zone = 0xFFFF, uint16_t model = 0, uint8_t mode = 1) {
  // Six MAC bytes, four IP bytes, the name as length-prefixed text and a four-byte heartbeat; the
  // time-zone form adds zone, model and mode. The name's length byte therefore sits at offset 10.
  Bytes p(mac, mac + 6);
  for (int v : {192, 168, 1, 20}) p.push_back(static_cast<uint8_t>(v));
  PutText(p, name);
  PutU32(p, heartbeat);
  if (tz) {
    PutU16(p, zone);
    PutU16(p, model);
    p.push_back(mode);
  }
  return p;
}

// Frames run unbound, as an announcing device has no binding yet. Module 0x77 is named X, and the
// list reports two devices beyond byMac.
TEST(NameTagDeviceInfo, NewDeviceNamingTable) {
  const uint8_t mac[6] = {0, 0x0D, 0xE0, 1, 2, 3};
  struct Case {
    const char* what;
    std::string name;
    bool tz;
    std::set<std::string> used;
    std::string expect;
  };
  const Case cases[] = {
      {"name as sent", "Boiler", false, {}, "Boiler"},
      {"item-name rule", "Boiler.1:a", false, {}, "Boiler_1_a"},
      {"empty name: model and count", "", true, {}, "X-03"},
      {"name in use: counter rule", "Boiler", true, {"Boiler"}, "X-01"},
      {"counter skips names in use", "Boiler", true, {"Boiler", "X-01"}, "X-02"},
  };
  for (const auto& c : cases) {
    FrameBench b;
    b.list.modules[0x77] = "X";
    b.list.extraDevices = 2;
    b.list.usedNames = c.used;
    const uint16_t code = c.tz ? FC_DEVICE_INFO_TZ : FC_DEVICE_INFO;
    EXPECT_EQ(b.Run(Frame(code, DeviceInfoPayload(mac, c.name, 30, c.tz, 0xFFFF, 0x77)), false), S_OK) << c.what;
    // For the empty name, GetDeviceCount returns 2 and the name becomes the model followed by 03.
    // X-01 and X-02 come from NextDeviceNameCounter, which keeps being called while the candidate
    // name is in use.
    EXPECT_EQ(b.list.lastSpec.name, c.expect) << c.what;
    // The announced 30 seconds plus the list's tolerance of 5.
    EXPECT_EQ(b.list.lastSpec.heartbeat, 35u) << c.what;
    EXPECT_EQ(b.list.lastSpec.protocolWord, 0x20000u) << c.what;
    // The answer echoes the request's code low byte first, followed by status 0.
    EXPECT_EQ(FramePayload(b.Last()), (Bytes{static_cast<uint8_t>(code & 0xFF), static_cast<uint8_t>(code >> 8), 0}))
        << c.what;
  }
}

TEST(NameTagDeviceInfo, KnownDeviceIsRebound) {
  const uint8_t mac[6] = {0, 0x0D, 0xE0, 1, 2, 4};
  FrameBench b;
  b.list.modules[0x77] = "X";
  // The first announcement creates the device in time-zone form with mode 1. The second, in plain
  // form under a new name, must bind that same device rather than create or rename one.
  ASSERT_EQ(b.Run(Frame(FC_DEVICE_INFO_TZ, DeviceInfoPayload(mac, "A", 30, true, 5, 0x77, 1)), false), S_OK);
  // byMac has only the one entry, so begin() is the device just created.
  auto* dev = static_cast<FakeDevice*>(b.list.byMac.begin()->second.get());
  EXPECT_EQ(dev->GetRtuState().GetProtocolMode(), 1);
  // Marked offline, so the test can see the rebinding set it online again.
  dev->online = false;
  ASSERT_EQ(b.Run(Frame(FC_DEVICE_INFO, DeviceInfoPayload(mac, "Renamed", 0, false)), false), S_OK);
  EXPECT_EQ(b.list.byMac.size(), 1u);
  EXPECT_EQ(dev->GetName(), "A");
  EXPECT_EQ(b.list.attached, dev);
  EXPECT_EQ(dev->heartbeat, 0u);  // supervision off
  // The plain form carries no mode byte, and the state's mode reads 0 afterwards.
  EXPECT_EQ(dev->GetRtuState().GetProtocolMode(), 0);
  EXPECT_TRUE(dev->online);
}

TEST(NameTagDeviceInfo, OtherSeriesDeviceWithTheMacIsReplaced) {
  const uint8_t mac[6] = {0, 0x0D, 0xE0, 1, 2, 5};
  FrameBench b;
  // FindDeviceByMac on the fake removes this MAC and counts a replacement; the announcement then
  // creates a single device of this series.
  b.list.otherSeriesMacs.insert(std::string(reinterpret_cast<const char*>(mac), 6));
  ASSERT_EQ(b.Run(Frame(FC_DEVICE_INFO, DeviceInfoPayload(mac, "N", 10, false)), false), S_OK);
  EXPECT_EQ(b.list.replaced, 1);
  EXPECT_EQ(b.list.byMac.size(), 1u);
}

TEST(NameTagDeviceInfo, SizeTable) {
  const uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
  Bytes p = DeviceInfoPayload(mac, "abc", 1, false);
  Bytes pastEnd = p;
  // Offset 10 is the name's length byte (6 MAC plus 4 IP bytes), and 200 points past the payload.
  pastEnd[10] = 200;  // name-length byte past the end
  struct Case {
    const char* what;
    uint16_t code;
    Bytes payload;
    bool ok;
  };
  const Case cases[] = {
      {"fits", FC_DEVICE_INFO, p, true},
      {"one byte short", FC_DEVICE_INFO, Bytes(p.begin(), p.end() - 1), false},
      {"one byte extra", FC_DEVICE_INFO,
       [&] {
         Bytes q = p;
         q.push_back(0);
         return q;
       }(),
       false},
      {"name past the end", FC_DEVICE_INFO, pastEnd, false},
      {"time-zone form without its fields", FC_DEVICE_INFO_TZ, p, false},
      {"truncated before the name", FC_DEVICE_INFO, Bytes(p.begin(), p.begin() + 8), false},
  };
  corvel_test::TempHome home;
  for (const auto& c : cases) {
    FrameBench b;
    // The size must match exactly: one byte short and one byte extra both get FC_WRONG_BUFFER_SIZE
    // and create no device.
    EXPECT_EQ(b.Run(Frame(c.code, c.payload), false) >= 0, c.ok) << c.what;
    EXPECT_EQ(FrameCode(b.Last()), c.ok ? FC_ACK : FC_WRONG_BUFFER_SIZE) << c.what;
    EXPECT_EQ(b.list.byMac.size(), c.ok ? 1u : 0u) << c.what;
  }
}

TEST(NameTagDeviceInfo, CreationFailureAnswers128) {
  const uint8_t mac[6] = {1, 2, 3, 4, 5, 7};
  FrameBench b;
  b.list.failCreate = true;
  // When creation fails, the call fails and the payload is two zero bytes then 0x80 (128), not the
  // echoed code seen on success.
  EXPECT_LT(b.Run(Frame(FC_DEVICE_INFO, DeviceInfoPayload(mac, "n", 1, false)), false), 0);
  EXPECT_EQ(FramePayload(b.Last()), (Bytes{0, 0, 0x80}));
}

// ---- Name-tag messages ----

TEST(NameTagMessages, AddTagCreatesAndStoresExisting) {
  FrameBench b;
  // Creates T2 with description "old". The second add sends T2 again, which must store its value
  // 42 but keep the stored description.
  ASSERT_EQ(b.Run(Frame(FC_ADD_NAME_TAG, Counted(1, {FullRecord("T2", WVT_INTEGER, I32(1), 0, 0, "old")}))), S_OK);
  b.conn->Clear();
  ASSERT_EQ(b.Run(Frame(FC_ADD_NAME_TAG, Counted(2, {FullRecord("T1", WVT_FLOAT, I32(0x3F800000)),
                                                     FullRecord("T2", WVT_INTEGER, I32(42), 2, 0, "new")}))),
            S_OK);
  // The answer payload is the code's two bytes, the record count 2 as two bytes, then one status
  // byte per record, 0 for both.
  EXPECT_EQ(FramePayload(b.Last()), (Bytes{0x11, 0x27, 0x02, 0x00, 0x00, 0x00}));
  FakeTag* t1 = b.device.root.Tag("T1");
  ASSERT_TRUE(t1);
  EXPECT_EQ(t1->value.vt, VT_R4);
  EXPECT_FLOAT_EQ(t1->value.fltVal, 1.0f);
  // A created name tag gets id 8800 and channel type 240. The loaded-tag test below gives its name
  // tags the same id.
  EXPECT_EQ(t1->tagId, 8800);
  EXPECT_EQ(t1->chType, 240);
  // Access byte 2, the FullRecord default, makes the tag writable.
  EXPECT_TRUE(t1->writable);
  FakeTag* t2 = b.device.root.Tag("T2");
  EXPECT_EQ(t2->value.lVal, 42);
  EXPECT_EQ(t2->spec.description, "old");
  EXPECT_EQ(b.device.root.tags.size(), 2u);
}

TEST(NameTagMessages, PerRecordStatusTable) {
  struct Case {
    const char* what;
    uint16_t code;
    Bytes payload;
    Bytes status;
  };
  const Case cases[] = {
      {"access byte 1", FC_ADD_NAME_TAG, Counted(1, {FullRecord("A", WVT_INTEGER, I32(1), 1)}), {0x82}},
      {"bool record for integer tag", FC_ADD_NAME_TAG, Counted(1, {FullRecord("E", WVT_BOOL, {1})}), {0x82}},
      {"update with access 1", FC_UPDATE_NAME_TAG, Counted(1, {FullRecord("E", WVT_INTEGER, I32(5), 1)}), {0x83}},
      {"update of a missing tag", FC_UPDATE_NAME_TAG, Counted(1, {FullRecord("Z", WVT_INTEGER, I32(5))}), {0x82}},
      {"update value type mismatch",
       FC_UPDATE_NAME_TAG_VALUE,
       Counted(1, {ValueRecord("E", WVT_WORD, {1, 0})}),
       {0x83}},
      {"update value", FC_UPDATE_NAME_TAG_VALUE, Counted(1, {ValueRecord("E", WVT_INTEGER, I32(9))}), {0x00}},
      {"delete missing",
       FC_DEL_NAME_TAG,
       [] {
         Bytes b;
         PutU16(b, 1);
         PutText(b, "nope");
         return b;
       }(),
       {0x80}},
      {"delete existing",
       FC_DEL_NAME_TAG,
       [] {
         Bytes b;
         PutU16(b, 1);
         PutText(b, "E");
         return b;
       }(),
       {0x00}},
  };
  for (const auto& c : cases) {
    FrameBench b;
    // Every row starts from a device holding integer tag E. It then sends one message and compares
    // the status bytes that follow the four code and count bytes.
    ASSERT_EQ(b.Run(Frame(FC_ADD_NAME_TAG, Counted(1, {FullRecord("E", WVT_INTEGER, I32(1))}))), S_OK);
    b.Run(Frame(c.code, c.payload));
    const Bytes p = FramePayload(b.Last());
    ASSERT_EQ(p.size(), 4 + c.status.size()) << c.what;
    EXPECT_EQ(Bytes(p.begin() + 4, p.end()), c.status) << c.what;
  }
}

TEST(NameTagMessages, UpdateTagAcknowledgementBeginsWithItsCode) {
  FrameBench b;
  // Even with zero records, the answer is the code followed by a zero count.
  b.Run(Frame(FC_UPDATE_NAME_TAG, Counted(0, {})));
  EXPECT_EQ(FramePayload(b.Last()), (Bytes{0x13, 0x27, 0, 0}));
}

TEST(NameTagMessages, UnboundRecordsAnswer129) {
  FrameBench b;
  // Without a bound device the records are still parsed and counted, and each is answered with
  // 0x81.
  b.Run(Frame(FC_ADD_NAME_TAG, Counted(2, {FullRecord("A", WVT_BOOL, {1}), FullRecord("B", WVT_BOOL, {1})})), false);
  EXPECT_EQ(FramePayload(b.Last()), (Bytes{0x11, 0x27, 2, 0, 0x81, 0x81}));
}

TEST(NameTagMessages, RecordsPastThePayloadFailTheSizeCheck) {
  corvel_test::TempHome home;
  Bytes rec = FullRecord("A", WVT_STRING, {3, 'x', 'y', 'z'});
  struct Case {
    const char* what;
    Bytes payload;
  };
  Bytes bigText = rec;
  // Offset 6 skips the name "A" and the description "d" (two bytes each) and the two type bytes,
  // landing on the string value's length byte 3. Setting it to 250 runs past the record.
  bigText[1 + 1 + 1 + 1 + 2] = 250;  // the string value's length byte
  const Case cases[] = {
      {"count larger than the records", Counted(2, {rec})},
      {"record cut short", Bytes(rec.begin(), rec.end() - 1)},
      {"string value past the end", Counted(1, {bigText})},
      {"count only half there", Bytes{1}},
  };
  for (const auto& c : cases) {
    for (bool bound : {true, false}) {
      FrameBench b;
      // The size check happens while parsing, before any record is applied and whether or not a
      // device is bound, so no row creates a tag.
      EXPECT_LT(b.Run(Frame(FC_ADD_NAME_TAG, c.payload), bound), 0) << c.what;
      EXPECT_EQ(FrameCode(b.Last()), FC_WRONG_BUFFER_SIZE) << c.what;
      EXPECT_TRUE(b.device.root.tags.empty()) << c.what;
    }
  }
}

// A record's word and its quality carry the record's own time, by name.
TEST(NameTagMessages, ARecordsWordAndQualityCarryItsTime) {
  FrameBench b;
  // Add and then update both apply to the same tag T. Quality 0x8000 in the record gives tag
  // quality 0, and both the value time and the quality time must equal the record's time at bias
  // 0.
  const FILETIME recordTime = WireTimeToUtc(SYSTEMTIME{2024, 5, 0, 17, 13, 45, 30, 0}, 0);
  // Joins the FILETIME halves into one 64-bit count so they compare together.
  const auto ticks = [](const FILETIME& t) { return (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; };
  for (uint16_t code : {FC_ADD_NAME_TAG, FC_UPDATE_NAME_TAG}) {
    SCOPED_TRACE(code);
    ASSERT_EQ(b.Run(Frame(code, Counted(1, {FullRecord("T", WVT_INTEGER, I32(code), 2, 0x8000)}))), S_OK);
    FakeTag* tag = b.device.root.Tag("T");
    ASSERT_TRUE(tag);
    EXPECT_EQ(tag->quality, 0);
    EXPECT_EQ(ticks(tag->lastTime), ticks(recordTime));
    EXPECT_EQ(ticks(tag->statusTime), ticks(recordTime));
  }
}

TEST(NameTagMessages, QualityBitAndItemCap) {
  FrameBench b;
  // Quality 0x8000 maps to 0, and a later record with 0 maps to 0xFFFF.
  b.Run(Frame(FC_ADD_NAME_TAG, Counted(1, {FullRecord("Q", WVT_BOOL, {1}, 0, 0x8000)})));
  EXPECT_EQ(b.device.root.Tag("Q")->quality, 0);
  b.Run(Frame(FC_UPDATE_NAME_TAG, Counted(1, {FullRecord("Q", WVT_BOOL, {0}, 0, 0)})));
  EXPECT_EQ(b.device.root.Tag("Q")->quality, 0xFFFF);
  // With Q already present, a cap of 1 makes CreateTag refuse the item, so R is answered 0x80 and
  // not created.
  b.device.itemCap = 1;
  b.Run(Frame(FC_ADD_NAME_TAG, Counted(1, {FullRecord("R", WVT_BOOL, {1})})));
  EXPECT_EQ(FramePayload(b.Last()).back(), 0x80);
  EXPECT_EQ(b.device.root.Tag("R"), nullptr);
}

// A tag that holds a newer word than a record's (a value a client wrote
// since the server read the frame, say) refuses the record's word whole:
// its value and quality stay and nothing is published. The record is still
// answered as applied.
TEST(NameTagMessages, ARecordsWordATagRefusesLeavesItsValueAndQuality) {
  FrameBench b;
  const LearnedAt readAt = LearnedNow();
  ASSERT_EQ(b.Run(Frame(FC_ADD_NAME_TAG, Counted(1, {FullRecord("T", WVT_INTEGER, I32(1))}))), S_OK);
  FakeTag* tag = b.device.root.Tag("T");
  ASSERT_TRUE(tag);
  // Marks the tag as holding a word one second newer than readAt. Each frame below runs with
  // readAt, so TagStoreValue refuses every word.
  tag->learnedAt = readAt + std::chrono::seconds(1);
  const struct {
    uint16_t code;
    Bytes record;
  } records[] = {
      {FC_ADD_NAME_TAG, FullRecord("T", WVT_INTEGER, I32(2), 2, 0x8000)},
      {FC_UPDATE_NAME_TAG, FullRecord("T", WVT_INTEGER, I32(3), 2, 0x8000)},
      {FC_UPDATE_NAME_TAG_VALUE, ValueRecord("T", WVT_INTEGER, I32(4))},
  };
  for (const auto& r : records) {
    SCOPED_TRACE(r.code);
    // Snapshots, since each refused record must leave quality and publish count where they were.
    const int quality = tag->quality, published = tag->publishCount;
    ASSERT_EQ(b.Run(Frame(r.code, Counted(1, {r.record})), true, readAt), S_OK);
    EXPECT_EQ(FramePayload(b.Last()).back(), STATUS_OK);
    EXPECT_EQ(tag->value.lVal, 1);
    EXPECT_EQ(tag->quality, quality);
    EXPECT_EQ(tag->publishCount, published);
  }
}

TEST(NameTagMessages, DeleteAllKeepsGroupTags) {
  FrameBench b;
  b.Run(Frame(FC_ADD_NAME_TAG, Counted(1, {FullRecord("A", WVT_BOOL, {1})})));
  // A slot group whose tag must survive the delete-all.
  RtuNode g = b.device.AddSlotGroup("S01", "", 1, 5);
  bool created;
  b.device.CreateTag(g, NewTagSpec{}, false, created);
  // DeleteOwnTags clears only the device node. The answer is the code and status 0, with no count.
  EXPECT_EQ(b.Run(Frame(FC_DEL_ALL_TAGS, {})), S_OK);
  EXPECT_TRUE(b.device.root.tags.empty());
  EXPECT_EQ(b.device.Group(1)->tags.size(), 1u);
  EXPECT_EQ(FramePayload(b.Last()), (Bytes{0x16, 0x27, 0}));
}

TEST(NameTagMessages, EachRecordIsTracedUnderItsMessage) {
  struct Case {
    uint16_t code;
    Bytes payload;
    const char* trace;
  };
  const Case cases[] = {
      {FC_ADD_NAME_TAG, Counted(1, {FullRecord("A", WVT_INTEGER, I32(1))}), "[CAddNameTag::Executue] ID 0 -> 0x0"},
      {FC_UPDATE_NAME_TAG, Counted(1, {FullRecord("Z", WVT_INTEGER, I32(1))}),
       "[CUpdateNameTag::Execute] ID 0 -> 0x82"},
      {FC_UPDATE_NAME_TAG_VALUE,
       Counted(2, {ValueRecord("A", WVT_INTEGER, I32(2)), ValueRecord("Z", WVT_INTEGER, I32(2))}),
       "[CUpdateNameTagValue::Execute] ID 1 -> 0x82"},
      {FC_DEL_NAME_TAG, Names({"A"}), "[CDelNameTag::Execute] ID 0 -> 0x0"},
  };
  FrameBench b;
  // With gDebugView set, each record's result is traced to stderr as its zero-based record ID and
  // status. The expected strings must match exactly, including each method name as the code spells
  // it.
  gDebugView = 1;
  for (const auto& c : cases) {
    // Every message except the add needs tag A to exist first.
    if (c.code != FC_ADD_NAME_TAG) b.Run(Frame(FC_ADD_NAME_TAG, Counted(1, {FullRecord("A", WVT_INTEGER, I32(1))})));
    testing::internal::CaptureStderr();
    b.Run(Frame(c.code, c.payload));
    const std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_NE(trace.find(std::string(c.trace) + "\n"), std::string::npos) << c.trace << " in:\n" << trace;
  }
  // Reset so later tests run without tracing.
  gDebugView = 0;
}

// A device may name its tags with characters an item id cannot hold: the
// item takes the cleaned name, but the device's own name is what finds the
// tag, and two names that clean alike keep two items.
TEST(NameTagMessages, NamesThatCleanAlikeKeepTheirOwnItems) {
  // Lets the test wait for the line that announces the kept-apart item name.
  corvel_test::LogCapture log;
  FrameBench b;
  // "Temp.PV" and "Temp_PV" both clean to Temp_PV. The first takes the plain item, and the second
  // gets the CRC suffix of its own device name. "Flow(1)" cleans to "Flow[1]".
  ASSERT_EQ(b.Run(Frame(FC_ADD_NAME_TAG, Counted(3, {FullRecord("Temp.PV", WVT_INTEGER, I32(1)),
                                                     FullRecord("Temp_PV", WVT_INTEGER, I32(2)),
                                                     FullRecord("Flow(1)", WVT_INTEGER, I32(3))}))),
            S_OK);
  EXPECT_EQ(FramePayload(b.Last()), (Bytes{0x11, 0x27, 3, 0, 0, 0, 0}));
  const std::string apart = KeptApart("Temp_PV", "Temp_PV");
  FakeNode& root = b.device.root;
  ASSERT_EQ(root.tags.size(), 3u);
  ASSERT_NE(root.Tag("Temp_PV"), nullptr);
  ASSERT_NE(root.Tag(apart), nullptr);
  ASSERT_NE(root.Tag("Flow[1]"), nullptr);
  EXPECT_EQ(root.Tag("Temp_PV")->spec.deviceName, "Temp.PV");
  EXPECT_EQ(root.Tag(apart)->spec.deviceName, "Temp_PV");
  EXPECT_EQ(root.Tag("Flow[1]")->spec.deviceName, "Flow(1)");
  EXPECT_EQ(ValueOf(root.Tag("Temp_PV")), 1);
  EXPECT_EQ(ValueOf(root.Tag(apart)), 2);
  EXPECT_TRUE(log.WaitForLine("The tag Temp_PV is published as " + apart));

  // Each record reaches the tag of its own name.
  b.Run(Frame(FC_UPDATE_NAME_TAG_VALUE, Counted(2, {ValueRecord("Temp_PV", WVT_INTEGER, I32(20)),
                                                    ValueRecord("Temp.PV", WVT_INTEGER, I32(10))})));
  // Records sent in the other order still reach their own tags: Temp.PV's 10 lands on item
  // Temp_PV, and Temp_PV's 20 lands on the suffixed item.
  EXPECT_EQ(FramePayload(b.Last()), (Bytes{0x14, 0x27, 2, 0, 0, 0}));
  EXPECT_EQ(ValueOf(root.Tag("Temp_PV")), 10);
  EXPECT_EQ(ValueOf(root.Tag(apart)), 20);
  // Changing Temp.PV's description touches only its item, and the other keeps the default "d".
  b.Run(Frame(FC_UPDATE_NAME_TAG, Counted(1, {FullRecord("Temp.PV", WVT_INTEGER, I32(11), 0, 0, "dot")})));
  EXPECT_EQ(root.Tag("Temp_PV")->spec.description, "dot");
  EXPECT_EQ(root.Tag(apart)->spec.description, "d");
  // Adding a name again stores its value, it makes no third item.
  b.Run(Frame(FC_ADD_NAME_TAG, Counted(1, {FullRecord("Temp_PV", WVT_INTEGER, I32(21))})));
  EXPECT_EQ(root.tags.size(), 3u);
  EXPECT_EQ(ValueOf(root.Tag(apart)), 21);
  // The cleaned name is not the device's: it names no tag of its own.
  b.Run(Frame(FC_UPDATE_NAME_TAG_VALUE, Counted(1, {ValueRecord("Flow[1]", WVT_INTEGER, I32(9))})));
  // 0x82 is the status for an update that names no tag, as in the per-record table.
  EXPECT_EQ(FramePayload(b.Last()).back(), 0x82);
  EXPECT_EQ(ValueOf(root.Tag("Flow[1]")), 3);

  // Deleting by device name removes only that item; the other name's item stays.
  b.Run(Frame(FC_DEL_NAME_TAG, Names({"Temp.PV"})));
  EXPECT_EQ(FramePayload(b.Last()).back(), 0x00);
  EXPECT_EQ(root.Tag("Temp_PV"), nullptr);
  ASSERT_NE(root.Tag(apart), nullptr);
  EXPECT_EQ(root.tags.size(), 2u);
}

// Tags loaded from the configuration hold their item names only; the
// device's names find them again whatever order it sends them in, and a
// tag of another kind is never taken over.
TEST(NameTagMessages, LoadedTagsAreFoundAgainByTheDevicesNames) {
  // The suffixed item a dotted name gets when the plain item is already taken.
  const std::string dotApart = KeptApart("Temp_PV", "Temp.PV");
  const std::string underApart = KeptApart("Temp_PV", "Temp_PV");
  // Both clean to "T_x_x_x_" and share the CRC.
  const std::string sameCrc1 = "T.x%x%x%", sameCrc2 = "T:x.x:x,";
  // Both names clean alike and share a CRC, so their suffixed items collide; the one made later
  // carries an extra "_2".
  ASSERT_EQ(KeptApart("T_x_x_x_", sameCrc1), KeptApart("T_x_x_x_", sameCrc2));
  const std::string crcApart = KeptApart("T_x_x_x_", sameCrc1);
  struct Case {
    const char* what;
    std::vector<std::string> loaded;  // item names, in load order
    std::vector<std::string> order;   // the device's names, in the order it sends them
    std::map<std::string, std::string> itemOf;
  };
  const Case cases[] = {
      {"dotted name first before",
       {"Temp_PV", underApart},
       {"Temp_PV", "Temp.PV"},
       {{"Temp.PV", "Temp_PV"}, {"Temp_PV", underApart}}},
      {"dotted name first before, sent last",
       {"Temp_PV", underApart},
       {"Temp.PV", "Temp_PV"},
       {{"Temp.PV", "Temp_PV"}, {"Temp_PV", underApart}}},
      {"plain name first before",
       {"Temp_PV", dotApart},
       {"Temp.PV", "Temp_PV"},
       {{"Temp.PV", dotApart}, {"Temp_PV", "Temp_PV"}}},
      {"stored before names were kept apart", {"Temp_PV"}, {"Temp.PV"}, {{"Temp.PV", "Temp_PV"}}},
      {"names sharing the CRC, numbered in the order they were made",
       {"T_x_x_x_", crcApart, crcApart + "_2"},
       {"T_x_x_x_", sameCrc1, sameCrc2},
       {{"T_x_x_x_", "T_x_x_x_"}, {sameCrc1, crcApart}, {sameCrc2, crcApart + "_2"}}},
  };
  for (const auto& c : cases) {
    FrameBench b;
    int32_t n = 0;
    // Loaded tags have only an item name and the name-tag id 8800. Their deviceName is empty until
    // a record matches them.
    for (const auto& item : c.loaded) {
      NewTagSpec spec;
      spec.dataType = TAG_I4;
      spec.name = item;
      spec.tagId = 8800;
      bool created;
      b.device.CreateTag(b.device.DeviceNode(), spec, false, created);
    }
    // Names get values 1, 2, ... in send order. The checks below expect the tag found for each
    // name to hold that value and to remember the name.
    for (const auto& name : c.order)
      b.Run(Frame(FC_UPDATE_NAME_TAG_VALUE, Counted(1, {ValueRecord(name, WVT_INTEGER, I32(++n))})));
    // No record may create a tag: every name must land on a loaded one.
    EXPECT_EQ(b.device.root.tags.size(), c.loaded.size()) << c.what;
    n = 0;
    for (const auto& name : c.order) {
      FakeTag* tag = b.device.root.Tag(c.itemOf.at(name));
      ASSERT_NE(tag, nullptr) << c.what << " " << name;
      EXPECT_EQ(tag->spec.deviceName, name) << c.what;
      EXPECT_EQ(ValueOf(tag), ++n) << c.what << " " << name;
    }
  }

  // A channel tag or the connection tag is not a name of the device's.
  FrameBench b;
  NewTagSpec channel;
  channel.dataType = TAG_I4;
  channel.name = "DI_00";
  // Id 1000 instead of 8800 keeps this tag from being taken over, even though its item name is
  // what "DI.00" cleans to.
  channel.tagId = 1000;
  bool created;
  b.device.CreateTag(b.device.DeviceNode(), channel, false, created);
  b.Run(Frame(FC_UPDATE_NAME_TAG_VALUE, Counted(1, {ValueRecord("DI.00", WVT_INTEGER, I32(5))})));
  EXPECT_EQ(FramePayload(b.Last()).back(), 0x82);
  b.Run(Frame(FC_ADD_NAME_TAG, Counted(1, {FullRecord("DI.00", WVT_INTEGER, I32(6))})));
  // The add creates a suffixed item instead, leaving DI_00 at its initial 0.
  EXPECT_EQ(ValueOf(b.device.root.Tag("DI_00")), 0);
  EXPECT_EQ(ValueOf(b.device.root.Tag(KeptApart("DI_00", "DI.00"))), 6);
}
