#pragma once

// The built-in data types of the OPC UA binary protocol, as plain values.
// Their encoding lives in Binary.h; the structures built from them in
// Structures.h.

#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace opcua {

using StatusCode = uint32_t;
// 100 ns ticks since 1601-01-01 UTC (the same count as a FILETIME).
using DateTime = int64_t;

enum class BuiltinType : uint8_t {
  Null = 0,
  Boolean = 1,
  SByte = 2,
  Byte = 3,
  Int16 = 4,
  UInt16 = 5,
  Int32 = 6,
  UInt32 = 7,
  Int64 = 8,
  UInt64 = 9,
  Float = 10,
  Double = 11,
  String = 12,
  DateTime = 13,
  Guid = 14,
  ByteString = 15,
  XmlElement = 16,
  NodeId = 17,
  ExpandedNodeId = 18,
  StatusCode = 19,
  QualifiedName = 20,
  LocalizedText = 21,
  ExtensionObject = 22,
  DataValue = 23,
  Variant = 24,
  DiagnosticInfo = 25,
};
constexpr uint8_t kMaxBuiltinType = 25;

struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  uint8_t data4[8] = {};
  auto operator<=>(const Guid&) const = default;
};

// A byte string; an empty one travels as null.
struct ByteString {
  std::string data;
  bool empty() const { return data.empty(); }
  bool operator==(const ByteString&) const = default;
};

struct NodeId {
  enum class Kind : uint8_t { Numeric, String, Guid, Opaque };
  uint16_t ns = 0;
  Kind kind = Kind::Numeric;
  uint32_t numeric = 0;
  std::string text;  // String and Opaque identifiers
  Guid guid;

  NodeId() = default;
  NodeId(uint16_t nsIndex, uint32_t id) : ns(nsIndex), numeric(id) {}
  static NodeId Numeric(uint16_t nsIndex, uint32_t id) { return NodeId(nsIndex, id); }
  static NodeId String(uint16_t nsIndex, std::string id);
  static NodeId Opaque(uint16_t nsIndex, std::string id);

  bool IsNull() const;
  bool IsNumeric(uint16_t nsIndex, uint32_t id) const {
    return kind == Kind::Numeric && ns == nsIndex && numeric == id;
  }
  bool operator==(const NodeId& o) const;
  bool operator<(const NodeId& o) const;
  // "ns=1;s=dev1.AI.ch0", "i=85": the usual text form, for logs and tests.
  std::string ToString() const;
};

struct NodeIdHash {
  size_t operator()(const NodeId& id) const;
};

struct ExpandedNodeId {
  NodeId nodeId;
  std::string namespaceUri;
  uint32_t serverIndex = 0;
  ExpandedNodeId() = default;
  ExpandedNodeId(NodeId id) : nodeId(std::move(id)) {}  // NOLINT: a local node is the usual case
  bool operator==(const ExpandedNodeId&) const = default;
};

struct QualifiedName {
  uint16_t ns = 0;
  std::string name;
  bool operator==(const QualifiedName&) const = default;
};

struct LocalizedText {
  std::string locale;
  std::string text;
  bool operator==(const LocalizedText&) const = default;
};

// A structure carried opaquely: its encoding's type id and its encoded body.
struct ExtensionObject {
  enum class Encoding : uint8_t { None = 0, Binary = 1, Xml = 2 };
  NodeId typeId;
  Encoding encoding = Encoding::None;
  std::string body;
  bool IsNull() const { return encoding == Encoding::None && typeId.IsNull(); }
  bool operator==(const ExtensionObject&) const = default;
};

// Diagnostics are never asked for by this server's clients' requests in a
// way it answers; incoming ones are read and dropped, outgoing ones are empty.
struct DiagnosticInfo {
  bool operator==(const DiagnosticInfo&) const = default;
};

struct DataValue;
struct Variant;

// One value of a Variant. The Variant's type says how to read it: all signed
// integers and DateTime are int64_t, unsigned integers and StatusCode
// uint64_t, Float and Double double, String, ByteString and XmlElement
// std::string.
using Scalar =
    std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Guid, NodeId, ExpandedNodeId,
                 QualifiedName, LocalizedText, ExtensionObject, std::shared_ptr<DataValue>, std::shared_ptr<Variant>>;

struct Variant {
  BuiltinType type = BuiltinType::Null;
  bool isArray = false;
  Scalar scalar;
  std::vector<Scalar> array;
  std::vector<int32_t> dimensions;  // only for multi-dimensional arrays

  bool IsNull() const { return type == BuiltinType::Null; }
  bool IsScalar() const { return !isArray && type != BuiltinType::Null; }

  static Variant Of(BuiltinType type, Scalar value);
  static Variant Boolean(bool v) { return Of(BuiltinType::Boolean, v); }
  static Variant Byte(uint8_t v) { return Of(BuiltinType::Byte, uint64_t{v}); }
  static Variant Int16(int16_t v) { return Of(BuiltinType::Int16, int64_t{v}); }
  static Variant UInt16(uint16_t v) { return Of(BuiltinType::UInt16, uint64_t{v}); }
  static Variant Int32(int32_t v) { return Of(BuiltinType::Int32, int64_t{v}); }
  static Variant UInt32(uint32_t v) { return Of(BuiltinType::UInt32, uint64_t{v}); }
  static Variant Float(float v) { return Of(BuiltinType::Float, double{v}); }
  static Variant Double(double v) { return Of(BuiltinType::Double, v); }
  static Variant String(std::string v) { return Of(BuiltinType::String, std::move(v)); }
  static Variant Time(DateTime v) { return Of(BuiltinType::DateTime, int64_t{v}); }
  static Variant Status(StatusCode v) { return Of(BuiltinType::StatusCode, uint64_t{v}); }
  static Variant Node(NodeId v) { return Of(BuiltinType::NodeId, std::move(v)); }
  static Variant Qualified(QualifiedName v) { return Of(BuiltinType::QualifiedName, std::move(v)); }
  static Variant Text(LocalizedText v) { return Of(BuiltinType::LocalizedText, std::move(v)); }
  static Variant Extension(ExtensionObject v) { return Of(BuiltinType::ExtensionObject, std::move(v)); }
  static Variant Array(BuiltinType type, std::vector<Scalar> values);
  static Variant StringArray(const std::vector<std::string>& values);

  bool operator==(const Variant& o) const;
};

struct DataValue {
  bool hasValue = false;
  Variant value;
  StatusCode status = 0;
  DateTime sourceTimestamp = 0;
  uint16_t sourcePicoseconds = 0;
  DateTime serverTimestamp = 0;
  uint16_t serverPicoseconds = 0;

  static DataValue Of(Variant v) {
    DataValue dv;
    dv.hasValue = true;
    dv.value = std::move(v);
    return dv;
  }
  static DataValue Bad(StatusCode status) {
    DataValue dv;
    dv.status = status;
    return dv;
  }
  bool operator==(const DataValue&) const = default;
};

// Scalar reads that tolerate a mismatched alternative (then 0 / empty).
bool ScalarBool(const Scalar& s);
int64_t ScalarInt(const Scalar& s);
uint64_t ScalarUInt(const Scalar& s);
double ScalarDouble(const Scalar& s);
const std::string& ScalarString(const Scalar& s);

// DateTime of the current moment.
DateTime Now();

}  // namespace opcua
