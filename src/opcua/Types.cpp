/*
 * Builds, compares and prints the plain protocol values: NodeId factories, equality, order, text
 * form and hash; Variant factories and deep equality; scalar reads that tolerate a mismatch; and
 * the current time as a DateTime. NodeId comparisons first check the namespace and kind, then only
 * the field that kind uses, so leftover text in a Numeric id never counts. Variant equality
 * follows shared DataValue and Variant pointers to their contents instead of comparing addresses.
 */
#include "opcua/Types.h"

#include <time.h>

#include <cstdio>
#include <functional>

namespace opcua {

NodeId NodeId::String(uint16_t nsIndex, std::string id) {
  NodeId n;
  n.ns = nsIndex;
  n.kind = Kind::String;
  n.text = std::move(id);
  return n;
}

NodeId NodeId::Opaque(uint16_t nsIndex, std::string id) {
  NodeId n;
  n.ns = nsIndex;
  n.kind = Kind::Opaque;
  n.text = std::move(id);
  return n;
}

// Null only in namespace 0 with an empty identifier of its own kind: ns=0;i=0 and ns=0;s= are
// null, but ns=2;i=0 is not.
bool NodeId::IsNull() const {
  if (ns != 0) return false;
  switch (kind) {
    case Kind::Numeric:
      return numeric == 0;
    case Kind::String:
    case Kind::Opaque:
      return text.empty();
    case Kind::Guid:
      return guid == Guid{};
  }
  return false;
}

bool NodeId::operator==(const NodeId& o) const {
  if (ns != o.ns || kind != o.kind) return false;
  switch (kind) {
    case Kind::Numeric:
      return numeric == o.numeric;
    case Kind::String:
    case Kind::Opaque:
      return text == o.text;
    case Kind::Guid:
      return guid == o.guid;
  }
  return false;
}

// Orders by namespace, then by kind in enum order (Numeric, String, Guid, Opaque), then by that
// kind's identifier, which keeps the order consistent with operator==.
bool NodeId::operator<(const NodeId& o) const {
  if (ns != o.ns) return ns < o.ns;
  if (kind != o.kind) return kind < o.kind;
  switch (kind) {
    case Kind::Numeric:
      return numeric < o.numeric;
    case Kind::String:
    case Kind::Opaque:
      return text < o.text;
    case Kind::Guid:
      return guid < o.guid;
  }
  return false;
}

std::string NodeId::ToString() const {
  // Namespace 0 is left out, so numeric 85 in namespace 0 prints as "i=85".
  std::string out = ns ? "ns=" + std::to_string(ns) + ";" : std::string();
  switch (kind) {
    case Kind::Numeric:
      return out + "i=" + std::to_string(numeric);
    case Kind::String:
      return out + "s=" + text;
    case Kind::Guid: {
      char b[48];
      std::snprintf(b, sizeof b, "g=%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", guid.data1, guid.data2,
                    guid.data3, guid.data4[0], guid.data4[1], guid.data4[2], guid.data4[3], guid.data4[4],
                    guid.data4[5], guid.data4[6], guid.data4[7]);
      return out + b;
    }
    // Opaque ids print as lowercase hex, two digits per byte: bytes 0x01 0xAB give "b=01ab".
    case Kind::Opaque: {
      std::string hex;
      static const char digits[] = "0123456789abcdef";
      for (unsigned char c : text) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
      }
      return out + "b=" + hex;
    }
  }
  return out;
}

size_t NodeIdHash::operator()(const NodeId& id) const {
  // Guid ids hash only data1, so Guids that differ elsewhere share a bucket but still compare
  // unequal.
  size_t h = std::hash<uint32_t>()(id.ns * 31u + static_cast<uint32_t>(id.kind));
  switch (id.kind) {
    case NodeId::Kind::Numeric:
      return h ^ std::hash<uint32_t>()(id.numeric);
    case NodeId::Kind::String:
    case NodeId::Kind::Opaque:
      return h ^ std::hash<std::string>()(id.text);
    case NodeId::Kind::Guid:
      return h ^ std::hash<uint32_t>()(id.guid.data1);
  }
  return h;
}

Variant Variant::Of(BuiltinType type, Scalar value) {
  Variant v;
  v.type = type;
  v.scalar = std::move(value);
  return v;
}

Variant Variant::Array(BuiltinType type, std::vector<Scalar> values) {
  Variant v;
  v.type = type;
  v.isArray = true;
  v.array = std::move(values);
  return v;
}

Variant Variant::StringArray(const std::vector<std::string>& values) {
  std::vector<Scalar> items(values.begin(), values.end());
  return Array(BuiltinType::String, std::move(items));
}

namespace {

// Values of the same alternative compare by value. For the two shared pointer alternatives, two
// nulls are equal, one null is unequal, and otherwise the pointed-to values are compared.
bool ScalarEqual(const Scalar& a, const Scalar& b) {
  if (a.index() != b.index()) return false;
  if (auto* pa = std::get_if<std::shared_ptr<DataValue>>(&a)) {
    auto& pb = std::get<std::shared_ptr<DataValue>>(b);
    if (!*pa || !pb) return !*pa && !pb;
    return **pa == *pb;
  }
  if (auto* pa = std::get_if<std::shared_ptr<Variant>>(&a)) {
    auto& pb = std::get<std::shared_ptr<Variant>>(b);
    if (!*pa || !pb) return !*pa && !pb;
    return **pa == *pb;
  }
  return a == b;
}

}  // namespace

bool Variant::operator==(const Variant& o) const {
  // Dimensions count too, so the same items with different dimensions are unequal.
  if (type != o.type || isArray != o.isArray || dimensions != o.dimensions) return false;
  if (!isArray) return ScalarEqual(scalar, o.scalar);
  if (array.size() != o.array.size()) return false;
  for (size_t i = 0; i < array.size(); ++i) {
    if (!ScalarEqual(array[i], o.array[i])) return false;
  }
  return true;
}

bool ScalarBool(const Scalar& s) {
  auto* p = std::get_if<bool>(&s);
  return p ? *p : false;
}

int64_t ScalarInt(const Scalar& s) {
  if (auto* p = std::get_if<int64_t>(&s)) return *p;
  // A uint64_t above the int64_t maximum comes out negative through the cast.
  if (auto* p = std::get_if<uint64_t>(&s)) return static_cast<int64_t>(*p);
  return 0;
}

uint64_t ScalarUInt(const Scalar& s) {
  if (auto* p = std::get_if<uint64_t>(&s)) return *p;
  if (auto* p = std::get_if<int64_t>(&s)) return static_cast<uint64_t>(*p);
  return 0;
}

double ScalarDouble(const Scalar& s) {
  auto* p = std::get_if<double>(&s);
  return p ? *p : 0.0;
}

const std::string& ScalarString(const Scalar& s) {
  static const std::string empty;
  auto* p = std::get_if<std::string>(&s);
  return p ? *p : empty;
}

DateTime Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  constexpr int64_t kEpochDelta = 11644473600LL;  // seconds from 1601 to 1970
  // The 1970 epoch (tv_sec 0) gives 11644473600 × 10^7 = 116444736000000000 ticks; nanoseconds
  // below 100 are dropped.
  return (static_cast<int64_t>(ts.tv_sec) + kEpochDelta) * 10000000LL + ts.tv_nsec / 100;
}

}  // namespace opcua
