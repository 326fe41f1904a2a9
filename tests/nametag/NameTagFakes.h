/*
 * Stands in for the dispatcher's collaborators so frames can run against memory. FakeConnection
 * records each frame the dispatcher sends, and FakeDevList finds devices by MAC, answers naming
 * queries and creates FakeDevices. FakeDevice keeps a root FakeNode and slot-group FakeNodes that
 * own FakeTags; the opaque RtuNode and RtuTag handles it hands out are pointers to these and are
 * cast back on every call. A tag accepts a value only if its read time is not older than the tag's
 * learnedAt, and publishCount records what would reach clients. The builders write little-endian
 * fields and length-prefixed texts in the layouts the tests decode.
 */
#pragma once

// Test doubles of the name-tag protocol: a connection that records every
// frame sent, an in-memory device tree behind IRtuDevice, a device list
// behind IRtuDeviceList, and frame builders.

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "nametag/RtuDevice.h"
#include "nametag/RtuDeviceState.h"
#include "nametag/RtuFrame.h"
#include "net/IConnectionSender.h"

namespace nametag_test {

using namespace RTU_PROTOCOL;
using Bytes = std::vector<uint8_t>;

class FakeConnection : public IConnectionSender {
 public:
  std::string RemoteAddress() const override { return "127.0.0.1"; }
  bool IsConnected() const override { return true; }
  // Copies the frame under the lock and calls onSend only after releasing it, so a callback may
  // call Sent or Clear without deadlocking on the non-recursive mutex. Every send reports success.
  SendResult Send(const uint8_t* bytes, size_t count) override {
    Bytes frame(bytes, bytes + count);
    {
      std::lock_guard lock(m_mutex);
      m_sent.push_back(frame);
    }
    if (onSend) onSend(frame);
    return SendResult::kSent;
  }
  void Close() override {}

  // Returns a copy, so the caller can inspect it while further sends happen.
  std::vector<Bytes> Sent() {
    std::lock_guard lock(m_mutex);
    return m_sent;
  }
  void Clear() {
    std::lock_guard lock(m_mutex);
    m_sent.clear();
  }
  std::function<void(const Bytes&)> onSend;

 private:
  std::mutex m_mutex;
  std::vector<Bytes> m_sent;
};

struct FakeTag {
  NewTagSpec spec;
  VARIANT value{};
  // Stays -1 until TagSetQuality first runs.
  int quality = -1;
  bool mark = false;
  bool writable = false;
  bool hasItem = true;
  int tagId = 0;
  // 255 marks a tag with no channel type set: FindTagByChannel skips such tags, FindConnectTag
  // requires it, and DeleteMarkedTags never removes them.
  uint8_t chType = 255;
  uint8_t reportedType = 255;
  bool reportedBad = false;
  std::string on, off;
  int timeZone = 0;
  int32_t raw = 0;
  FILETIME lastTime{};
  FILETIME statusTime{};  // of the last quality, reported type or raw value set
  // Raised by each TagSetQuality and by each value TagSetValueWithTime accepts; TagStoreValue
  // alone leaves it alone.
  int publishCount = 0;
  LearnedAt learnedAt = kLearnedNever;  // the newest word's; an older one is refused
  // String tags hold a BSTR, which must be freed along with the tag.
  ~FakeTag() { VariantClear(&value); }
};

struct FakeNode {
  std::string name;
  std::string modelName;
  int slot = 0;
  int slotId = 0;
  bool mark = false;
  uint16_t quality = 0xC0;
  int qualitySets = 0;  // each set republishes the group's tags
  FILETIME statusTime{};  // of the last quality set
  std::vector<std::unique_ptr<FakeTag>> tags;

  // Linear search by item name; the first match wins.
  FakeTag* Tag(const std::string& tagName) {
    for (auto& t : tags)
      if (t->spec.name == tagName) return t.get();
    return nullptr;
  }
};

class FakeDevice : public IRtuDevice {
 public:
  // The root node's name doubles as the device name.
  explicit FakeDevice(std::string name = "dev1") { root.name = std::move(name); }

  std::string GetDescription() override { return "[" + root.name + "]"; }
  std::string GetName() override { return root.name; }
  std::string GetIpText() override { return "10.0.0.5"; }
  bool IsActive() override { return active; }
  bool IsOnline() override { return online; }
  void SetOnline() override { online = true; }
  uint16_t GetQuality() override { return 0xC0; }
  int GetTimeZoneBias() override { return bias; }
  void SetDeviceTime(const SYSTEMTIME& utc, LearnedAt) override { deviceTime = utc; }
  void SetHeartbeat(uint32_t seconds) override { heartbeat = seconds; }
  void WakeWorker() override { ++wakes; }
  void SetBusy(bool b) override { busy = b; }
  bool PostTreeRefresh() override {
    ++refreshes;
    return true;
  }
  void SetTreeChanged() override { treeChanged = true; }
  std::string GetModuleSection(uint16_t modelId) override {
    auto it = sections.find(modelId);
    return it == sections.end() ? std::string() : it->second;
  }
  CRtuDeviceState& GetRtuState() override { return state; }

  RtuNode DeviceNode() override { return &root; }
  RtuNode FindSlotGroup(int slot) override {
    for (auto& g : groups)
      if (g->slot == slot) return g.get();
    return nullptr;
  }
  std::vector<RtuNode> GetGroups() override {
    std::vector<RtuNode> out;
    for (auto& g : groups) out.push_back(g.get());
    return out;
  }
  // N and T cast handles back unchecked, so a handle must come from this same device.
  int GetGroupSlot(RtuNode g) override { return N(g)->slot; }
  int GetGroupSlotId(RtuNode g) override { return N(g)->slotId; }
  RtuNode AddSlotGroup(const std::string& name, const std::string& model, int slot, int slotId) override {
    auto g = std::make_unique<FakeNode>();
    g->name = name;
    g->modelName = model;
    g->slot = slot;
    g->slotId = slotId;
    groups.push_back(std::move(g));
    return groups.back().get();
  }
  void DeleteGroup(RtuNode g) override {
    std::erase_if(groups, [g](auto& p) { return p.get() == g; });
  }
  void SetGroupDeleteMark(RtuNode g, bool mark) override { N(g)->mark = mark; }
  void DeleteMarkedGroups() override {
    std::erase_if(groups, [](auto& p) { return p->mark; });
  }
  uint16_t GetGroupQuality(RtuNode g) override { return N(g)->quality; }
  void SetGroupQuality(RtuNode g, uint16_t q, const FILETIME& at) override {
    N(g)->quality = q;
    N(g)->statusTime = at;
    ++N(g)->qualitySets;
  }

  RtuTag FindTagByName(RtuNode node, const std::string& name) override { return N(node)->Tag(name); }
  // Matches the device's own names, which stay empty on loaded tags until set, so those tags are
  // found only by item name.
  RtuTag FindTagByDeviceName(RtuNode node, const std::string& name) override {
    for (auto& t : N(node)->tags)
      if (t->spec.deviceName == name) return t.get();
    return nullptr;
  }
  RtuTag FindTagByChannel(RtuNode node, int ch) override {
    for (auto& t : N(node)->tags)
      if (t->spec.chIOIndex == ch && t->chType != 255) return t.get();
    return nullptr;
  }
  RtuTag FindConnectTag() override {
    // rfind with position 0 is a prefix test on "SysConnect".
    for (auto& t : root.tags)
      if (t->chType == 255 && t->tagId == 0 && t->spec.name.rfind("SysConnect", 0) == 0) return t.get();
    return nullptr;
  }
  void MarkAllTags(RtuNode node) override {
    for (auto& t : N(node)->tags) t->mark = true;
  }
  void DeleteMarkedTags(RtuNode node) override {
    // Marked tags with channel type 255 are kept.
    std::erase_if(N(node)->tags, [](auto& t) { return t->mark && t->chType != 255; });
  }
  bool DeleteTag(RtuNode node, RtuTag tag) override {
    return std::erase_if(N(node)->tags, [tag](auto& t) { return t.get() == tag; }) > 0;
  }
  bool DeleteOwnTags() override {
    // Only the root's tags go; slot groups and their tags stay.
    root.tags.clear();
    return true;
  }
  RtuTag CreateTag(RtuNode node, const NewTagSpec& spec, bool keepWithoutItem, bool& itemCreated) override {
    // Items are capped across the root and all groups. With itemCap 1 and one tag present,
    // itemCreated is false, and without keepWithoutItem nothing is created; otherwise the new
    // tag's value starts as the empty value of the type DataVt gives.
    itemCreated = tagCount() < itemCap;
    if (!itemCreated && !keepWithoutItem) return nullptr;
    auto t = std::make_unique<FakeTag>();
    t->spec = spec;
    t->writable = spec.writable;
    t->hasItem = itemCreated;
    t->tagId = spec.tagId;
    VariantInit(&t->value);
    t->value.vt = DataVt(spec.dataType);
    N(node)->tags.push_back(std::move(t));
    return N(node)->tags.back().get();
  }

  int TagDataType(RtuTag t) override { return T(t)->spec.dataType; }
  int TagTagId(RtuTag t) override { return T(t)->tagId; }
  std::string TagDeviceName(RtuTag t) override { return T(t)->spec.deviceName; }
  void TagSetDeviceName(RtuTag t, const std::string& name) override { T(t)->spec.deviceName = name; }
  VARTYPE TagValueType(RtuTag t) override { return T(t)->value.vt; }
  int TagChIndex(RtuTag t) override { return T(t)->spec.chIndex; }
  int TagChIOIndex(RtuTag t) override { return T(t)->spec.chIOIndex; }
  void TagGetValue(RtuTag t, VARIANT& out) override {
    VariantInit(&out);
    VariantCopy(&out, &T(t)->value);
  }
  bool TagStoreValue(RtuTag t, const VARIANT& v, const FILETIME& time, LearnedAt readAt) override {
    // Refuses a read time older than the tag's learnedAt and accepts an equal one. An accepted
    // value moves learnedAt to readAt; quality is left alone.
    if (readAt < T(t)->learnedAt) return false;
    T(t)->learnedAt = readAt;
    VariantClear(&T(t)->value);
    VariantCopy(&T(t)->value, &v);
    T(t)->lastTime = time;
    return true;
  }
  void TagSetQuality(RtuTag t, int q, const FILETIME& at) override {
    T(t)->quality = q;
    T(t)->statusTime = at;
    ++T(t)->publishCount;
  }
  bool TagSetValueWithTime(RtuTag t, const VARIANT& v, const FILETIME& time, LearnedAt readAt) override {
    // Publishes only what TagStoreValue accepted, so a refused word leaves publishCount unchanged.
    if (!TagStoreValue(t, v, time, readAt)) return false;
    ++T(t)->publishCount;
    return true;
  }
  void TagSetAccessRight(RtuTag t, bool w) override { T(t)->writable = w; }
  void TagSetDescription(RtuTag t, const std::string& s) override { T(t)->spec.description = s; }
  void TagSetUnit(RtuTag t, const std::string& s) override { T(t)->spec.unit = s; }
  void TagSetLogicTexts(RtuTag t, const std::string& on, const std::string& off) override {
    T(t)->on = on;
    T(t)->off = off;
  }
  void TagSetTimeZone(RtuTag t, int b) override { T(t)->timeZone = b; }
  void TagSetChannelType(RtuTag t, uint8_t c) override { T(t)->chType = c; }
  void TagSetReportedChannelType(RtuTag t, uint8_t c, bool bad, const FILETIME& at) override {
    T(t)->reportedType = c;
    T(t)->statusTime = at;
    T(t)->reportedBad = bad;
  }
  void TagSetDeleteMark(RtuTag t, bool m) override { T(t)->mark = m; }
  void TagSetTagId(RtuTag t, int id) override { T(t)->tagId = id; }
  void TagSetRawValue(RtuTag t, int32_t raw, const FILETIME& at) override {
    T(t)->raw = raw;
    T(t)->statusTime = at;
  }

  static VARTYPE DataVt(int dataType) {
    // Maps the numeric data type to the VARIANT type a new tag starts with; any other number gives
    // VT_EMPTY.
    switch (dataType) {
      case 0:
        return VT_BOOL;
      case 2:
        return VT_I4;
      case 3:
        return VT_R4;
      case 5:
        return VT_BSTR;
      case 6:
        return VT_UI2;
      case 7:
        return VT_UI4;
      default:
        return VT_EMPTY;
    }
  }
  size_t tagCount() const {
    // The total compared with itemCap, covering the root and every group.
    size_t n = root.tags.size();
    for (auto& g : groups) n += g->tags.size();
    return n;
  }
  FakeNode* Group(int slot) { return static_cast<FakeNode*>(FindSlotGroup(slot)); }

  FakeNode root;
  std::vector<std::unique_ptr<FakeNode>> groups;
  std::map<uint16_t, std::string> sections;
  CRtuDeviceState state;
  bool active = true;
  bool online = false;
  bool busy = false;
  bool treeChanged = false;
  int bias = 0;
  uint32_t heartbeat = 0;
  int wakes = 0;
  int refreshes = 0;
  // Large enough that only a test lowering it sees items refused.
  size_t itemCap = 100000;
  SYSTEMTIME deviceTime{};

 private:
  static FakeNode* N(RtuNode n) { return static_cast<FakeNode*>(n); }
  static FakeTag* T(RtuTag t) { return static_cast<FakeTag*>(t); }
};

class FakeDevList : public IRtuDeviceList {
 public:
  IRtuDevice* FindDeviceByMac(const uint8_t mac[6]) override {
    // The key is the six MAC bytes as a string. A MAC found in otherSeriesMacs is removed and
    // counted as a replacement before the lookup.
    const std::string key(reinterpret_cast<const char*>(mac), 6);
    if (otherSeriesMacs.erase(key)) ++replaced;  // the other series' device is deleted
    auto it = byMac.find(key);
    return it == byMac.end() ? nullptr : it->second.get();
  }
  void AttachSocket(IRtuDevice* d) override { attached = d; }
  std::string GetModuleName(uint16_t id) override {
    auto it = modules.find(id);
    return it == modules.end() ? std::string() : it->second;
  }
  // extraDevices lets a test raise the count without creating devices.
  int GetDeviceCount() override { return static_cast<int>(byMac.size()) + extraDevices; }
  bool IsDeviceNameUsed(const std::string& name) override {
    // A name counts as used if a created device has it or the test listed it.
    for (auto& [mac, d] : byMac)
      if (d->GetName() == name) return true;
    return usedNames.count(name) > 0;
  }
  // Pre-increment, so the first counter handed out is 1.
  int NextDeviceNameCounter() override { return ++counter; }
  IRtuDevice* CreateDevice(const NewRtuDevice& spec) override {
    // On failure nothing is recorded. On success the spec is kept in lastSpec, and the device is
    // stored under its MAC, replacing any device already there, and starts online.
    if (failCreate) return nullptr;
    lastSpec = spec;
    auto d = std::make_unique<FakeDevice>(spec.name);
    d->online = true;
    IRtuDevice* raw = d.get();
    byMac[std::string(reinterpret_cast<const char*>(spec.mac), 6)] = std::move(d);
    return raw;
  }
  int GetHeartbeatTolerance() override { return tolerance; }

  std::map<std::string, std::unique_ptr<FakeDevice>> byMac;
  std::set<std::string> otherSeriesMacs;
  std::map<uint16_t, std::string> modules;
  std::set<std::string> usedNames;
  NewRtuDevice lastSpec;
  IRtuDevice* attached = nullptr;
  int extraDevices = 0;
  int counter = 0;
  int replaced = 0;
  // Added to announced heartbeats; the naming test's 30 becomes 35.
  int tolerance = 5;
  bool failCreate = false;
};

// ---- Frame builders ----

inline void PutU16(Bytes& b, uint16_t v) {
  // Low byte first, the order FrameCode and FrameSeq read back.
  b.push_back(static_cast<uint8_t>(v & 0xFF));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void PutU32(Bytes& b, uint32_t v) {
  // Four bytes, least significant first.
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void PutText(Bytes& b, const std::string& s) {
  // One length byte, then the raw characters with no terminator.
  b.push_back(static_cast<uint8_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}
inline void PutDeviceTime(Bytes& b, int year, int mon, int day, int h, int m, int s) {
  // The year as a two-byte offset from 1900, then month, day, hour, minute and second one byte
  // each, then two zero bytes.
  PutU16(b, static_cast<uint16_t>(year - 1900));
  for (int v : {mon, day, h, m, s}) b.push_back(static_cast<uint8_t>(v));
  PutU16(b, 0);
}

inline Bytes Frame(uint16_t code, const Bytes& payload, uint16_t seq = 77, int lengthFix = 0) {
  HEADER h;
  h.sequence = seq;
  // BuildFrame fills in the magic, length field and CRC around the payload.
  Bytes f = BuildFrame(h, code, payload.data(), payload.size());
  if (lengthFix != 0) {
    // Shifts the two-byte length at offsets 6 and 7 and recomputes the CRC, so the frame is wrong
    // only in its length.
    const uint16_t len = static_cast<uint16_t>(f[6] | f[7] << 8) + lengthFix;
    f[6] = static_cast<uint8_t>(len & 0xFF);
    f[7] = static_cast<uint8_t>(len >> 8);
    ComputeFrameCrc(f.data(), f.size());
  }
  return f;
}

// Offsets in the 14-byte minimum layout: sequence at 8, code at 10, and payload from 12 up to the
// two CRC bytes. Callers must pass at least 14 bytes.
inline uint16_t FrameCode(const Bytes& f) { return static_cast<uint16_t>(f[10] | f[11] << 8); }
inline uint16_t FrameSeq(const Bytes& f) { return static_cast<uint16_t>(f[8] | f[9] << 8); }
inline Bytes FramePayload(const Bytes& f) { return Bytes(f.begin() + 12, f.end() - 2); }

// ---- Slot trees of Add Tag and Update Tag ----

// A digital group: channel type, count, enable and value bitmaps, then (add
// form) the unique id and subtype id of each enabled channel.
inline Bytes Digital(uint8_t type, uint16_t count, const Bytes& enable, const Bytes& value,
                     std::initializer_list<std::pair<uint16_t, uint16_t>> meta) {
  Bytes b{type};
  PutU16(b, count);
  b.insert(b.end(), enable.begin(), enable.end());
  b.insert(b.end(), value.begin(), value.end());
  // One uid and subtype pair per element of meta, two bytes each; nothing checks the pairs against
  // the enable bitmap.
  for (auto [uid, sub] : meta) {
    PutU16(b, uid);
    PutU16(b, sub);
  }
  return b;
}

inline Bytes FloatBytes(float f) {
  uint32_t v;
  // Copies the float's bit pattern into an integer so PutU32 can write it.
  std::memcpy(&v, &f, 4);
  Bytes b;
  PutU32(b, v);
  return b;
}

// An analog group of one Float channel, add form.
inline Bytes AnalogAdd(uint8_t type, float value, uint16_t uid, uint16_t sub, uint8_t chNo) {
  // Add form: type, count 1, WVT_FLOAT, four value bytes, unique id, subtype id and channel
  // number.
  Bytes b{type};
  PutU16(b, 1);
  b.push_back(WVT_FLOAT);
  Bytes v = FloatBytes(value);
  b.insert(b.end(), v.begin(), v.end());
  PutU16(b, uid);
  PutU16(b, sub);
  b.push_back(chNo);
  return b;
}

// An analog group of one Float channel, update form.
inline Bytes AnalogUpdate(uint8_t type, float value, uint16_t uid) {
  // The update form puts the unique id before the value and omits the value type, subtype and
  // channel number.
  Bytes b{type};
  PutU16(b, 1);
  PutU16(b, uid);
  Bytes v = FloatBytes(value);
  b.insert(b.end(), v.begin(), v.end());
  return b;
}

inline Bytes Slot(uint16_t module, uint8_t slot, std::initializer_list<Bytes> groups) {
  Bytes b;
  // Module id as two bytes, the slot number and a one-byte group count, then the groups.
  PutU16(b, module);
  b.push_back(slot);
  b.push_back(static_cast<uint8_t>(groups.size()));
  for (auto& g : groups) b.insert(b.end(), g.begin(), g.end());
  return b;
}

// The payload of Add Tag or Update Tag: the device time (at second of
// 2024-05-17 13:45), then the slots.
inline Bytes TreeAt(int second, std::initializer_list<Bytes> slots) {
  Bytes b;
  PutDeviceTime(b, 2024, 5, 17, 13, 45, second);
  // One byte of slot count follows the nine time bytes.
  b.push_back(static_cast<uint8_t>(slots.size()));
  for (auto& s : slots) b.insert(b.end(), s.begin(), s.end());
  return b;
}
// Second 30, the same as the name-tag records' time.
inline Bytes Tree(std::initializer_list<Bytes> slots) { return TreeAt(30, slots); }

// One tag of a Get Tag Name answer.
inline Bytes TagNameEntry(uint16_t uid, const std::string& desc, const std::string& on = "",
                          const std::string& off = "", const std::string& unit = "") {
  Bytes b;
  // Unique id, then four length-prefixed texts: description, the two logic texts and the unit.
  PutU16(b, uid);
  PutText(b, desc);
  PutText(b, on);
  PutText(b, off);
  PutText(b, unit);
  return b;
}

}  // namespace nametag_test
