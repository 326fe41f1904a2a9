/*
 * Reads and writes the OPC UA binary encoding of the built-in types. Encode and Decode overloads
 * exist for each type, and the composite ones (Variant, DataValue, ExtensionObject,
 * ExpandedNodeId) are built from the primitive reads and writes of Encoder and Decoder. The
 * Decoder does not throw: a bad length, unknown tag or read past the end calls Fail, and callers
 * check Ok() after a group of reads. Array lengths are charged against a memory budget before
 * anything is allocated. Variant, DataValue and DiagnosticInfo bracket their bodies with Enter and
 * Leave because they can nest inside one another.
 */
#include "opcua/Binary.h"

namespace opcua {

namespace {

// NodeId encoding bytes.
constexpr uint8_t kTwoByte = 0;
constexpr uint8_t kFourByte = 1;
constexpr uint8_t kNumeric = 2;
constexpr uint8_t kString = 3;
constexpr uint8_t kGuid = 4;
constexpr uint8_t kByteString = 5;
// In an ExpandedNodeId, these two high bits of the encoding byte announce a namespace URI and a
// server index after the body. A plain NodeId that carries either bit fails to decode.
constexpr uint8_t kUriFlag = 0x80;
constexpr uint8_t kServerIndexFlag = 0x40;

// Variant encoding mask.
constexpr uint8_t kVariantTypeMask = 0x3F;
// The low six bits hold the built-in type. 0x80 marks an array, and 0x40 says an Int32 dimension
// list follows the elements; 0x40 is valid only together with 0x80.
constexpr uint8_t kVariantDimensions = 0x40;
constexpr uint8_t kVariantArray = 0x80;
// A Variant whose dimension list is longer than this fails to decode.
constexpr size_t kMaxDimensions = 32;

// DataValue encoding mask.
constexpr uint8_t kDvValue = 0x01;
// Each bit says that its field follows. On the wire a picosecond field comes right after its own
// timestamp, so the write order is not the order of the bits.
constexpr uint8_t kDvStatus = 0x02;
constexpr uint8_t kDvSourceTime = 0x04;
constexpr uint8_t kDvServerTime = 0x08;
constexpr uint8_t kDvSourcePico = 0x10;
constexpr uint8_t kDvServerPico = 0x20;

// Picks the smallest numeric form. ns=0;i=85 takes two bytes (the form byte, then 85). ns=0;i=300
// and ns=2;i=1000 take the four-byte form, with a one-byte namespace and a two-byte id.
// ns=1;i=70000 needs the full form. flags are OR-ed into the form byte for ExpandedNodeId.
void EncodeNodeIdBody(Encoder& e, const NodeId& v, uint8_t flags) {
  switch (v.kind) {
    case NodeId::Kind::Numeric:
      if (v.ns == 0 && v.numeric <= 0xFF) {
        e.U8(kTwoByte | flags);
        e.U8(static_cast<uint8_t>(v.numeric));
      } else if (v.ns <= 0xFF && v.numeric <= 0xFFFF) {
        e.U8(kFourByte | flags);
        e.U8(static_cast<uint8_t>(v.ns));
        e.U16(static_cast<uint16_t>(v.numeric));
      } else {
        e.U8(kNumeric | flags);
        e.U16(v.ns);
        e.U32(v.numeric);
      }
      return;
    case NodeId::Kind::String:
      e.U8(kString | flags);
      e.U16(v.ns);
      e.Text(v.text);
      return;
    case NodeId::Kind::Guid:
      e.U8(kGuid | flags);
      e.U16(v.ns);
      Encode(e, v.guid);
      return;
    case NodeId::Kind::Opaque:
      // Opaque ids go out as a ByteString, so an empty opaque id is written as null (length -1).
      e.U8(kByteString | flags);
      e.U16(v.ns);
      e.Bytes(v.text);
      return;
  }
}

// Reads what follows the encoding byte (whose flag bits the caller handles).
void DecodeNodeIdBody(Decoder& d, NodeId& v, uint8_t encoding) {
  v = NodeId();
  // The low six bits choose the form; the caller has already looked at the high two. The numeric
  // forms set no kind and keep what NodeId() gives.
  switch (encoding & 0x3F) {
    case kTwoByte:
      v.numeric = d.U8();
      return;
    case kFourByte:
      v.ns = d.U8();
      v.numeric = d.U16();
      return;
    case kNumeric:
      v.ns = d.U16();
      v.numeric = d.U32();
      return;
    case kString:
      v.kind = NodeId::Kind::String;
      v.ns = d.U16();
      d.Text(v.text);
      return;
    case kGuid:
      v.kind = NodeId::Kind::Guid;
      v.ns = d.U16();
      Decode(d, v.guid);
      return;
    case kByteString:
      v.kind = NodeId::Kind::Opaque;
      v.ns = d.U16();
      d.Text(v.text);
      return;
    // An unknown form fails the decoder and leaves v at its default.
    default:
      d.Fail();
      return;
  }
}

// The declared type decides the width. Signed and unsigned types of the same width share a case
// because only the low bytes are written. When the Scalar holds a different alternative from the
// one a structured type expects, that type's default value is written instead.
void EncodeScalar(Encoder& e, BuiltinType type, const Scalar& s) {
  switch (type) {
    case BuiltinType::Null:
      return;
    case BuiltinType::Boolean:
      e.U8(ScalarBool(s) ? 1 : 0);
      return;
    case BuiltinType::SByte:
    case BuiltinType::Byte:
      e.U8(static_cast<uint8_t>(ScalarUInt(s)));
      return;
    case BuiltinType::Int16:
    case BuiltinType::UInt16:
      e.U16(static_cast<uint16_t>(ScalarUInt(s)));
      return;
    case BuiltinType::Int32:
    case BuiltinType::UInt32:
    case BuiltinType::StatusCode:
      e.U32(static_cast<uint32_t>(ScalarUInt(s)));
      return;
    case BuiltinType::Int64:
    case BuiltinType::UInt64:
    case BuiltinType::DateTime:
      e.U64(ScalarUInt(s));
      return;
    case BuiltinType::Float:
      e.F32(static_cast<float>(ScalarDouble(s)));
      return;
    case BuiltinType::Double:
      e.F64(ScalarDouble(s));
      return;
    case BuiltinType::String:
    case BuiltinType::XmlElement:
      e.Text(ScalarString(s));
      return;
    case BuiltinType::ByteString:
      e.Bytes(ScalarString(s));
      return;
    case BuiltinType::Guid: {
      auto* p = std::get_if<Guid>(&s);
      Encode(e, p ? *p : Guid{});
      return;
    }
    case BuiltinType::NodeId: {
      auto* p = std::get_if<NodeId>(&s);
      Encode(e, p ? *p : NodeId{});
      return;
    }
    case BuiltinType::ExpandedNodeId: {
      auto* p = std::get_if<ExpandedNodeId>(&s);
      Encode(e, p ? *p : ExpandedNodeId{});
      return;
    }
    case BuiltinType::QualifiedName: {
      auto* p = std::get_if<QualifiedName>(&s);
      Encode(e, p ? *p : QualifiedName{});
      return;
    }
    case BuiltinType::LocalizedText: {
      auto* p = std::get_if<LocalizedText>(&s);
      Encode(e, p ? *p : LocalizedText{});
      return;
    }
    case BuiltinType::ExtensionObject: {
      auto* p = std::get_if<ExtensionObject>(&s);
      Encode(e, p ? *p : ExtensionObject{});
      return;
    }
    case BuiltinType::DataValue: {
      auto* p = std::get_if<std::shared_ptr<DataValue>>(&s);
      Encode(e, p && *p ? **p : DataValue{});
      return;
    }
    case BuiltinType::Variant: {
      auto* p = std::get_if<std::shared_ptr<Variant>>(&s);
      Encode(e, p && *p ? **p : Variant{});
      return;
    }
    // A DiagnosticInfo is always written as the empty one: a single zero mask byte.
    case BuiltinType::DiagnosticInfo:
      Encode(e, DiagnosticInfo{});
      return;
  }
}

// Signed types are sign-extended into int64_t, so an SByte 0xFF becomes -1. Unsigned types widen
// into uint64_t, Float widens into double, and DateTime is kept as int64_t.
void DecodeScalar(Decoder& d, BuiltinType type, Scalar& s) {
  switch (type) {
    case BuiltinType::Null:
      s = std::monostate{};
      return;
    case BuiltinType::Boolean:
      s = d.U8() != 0;
      return;
    case BuiltinType::SByte:
      s = int64_t{static_cast<int8_t>(d.U8())};
      return;
    case BuiltinType::Byte:
      s = uint64_t{d.U8()};
      return;
    case BuiltinType::Int16:
      s = int64_t{static_cast<int16_t>(d.U16())};
      return;
    case BuiltinType::UInt16:
      s = uint64_t{d.U16()};
      return;
    case BuiltinType::Int32:
      s = int64_t{d.I32()};
      return;
    case BuiltinType::UInt32:
    case BuiltinType::StatusCode:
      s = uint64_t{d.U32()};
      return;
    case BuiltinType::Int64:
    case BuiltinType::DateTime:
      s = d.I64();
      return;
    case BuiltinType::UInt64:
      s = d.U64();
      return;
    case BuiltinType::Float:
      s = double{d.F32()};
      return;
    case BuiltinType::Double:
      s = d.F64();
      return;
    case BuiltinType::String:
    case BuiltinType::XmlElement:
    // All three string-like types decode into std::string, so which of them was sent is not kept.
    // A null (-1) decodes as empty.
    case BuiltinType::ByteString: {
      std::string text;
      d.Text(text);
      s = std::move(text);
      return;
    }
    case BuiltinType::Guid: {
      Guid g;
      Decode(d, g);
      s = g;
      return;
    }
    case BuiltinType::NodeId: {
      NodeId n;
      Decode(d, n);
      s = std::move(n);
      return;
    }
    case BuiltinType::ExpandedNodeId: {
      ExpandedNodeId n;
      Decode(d, n);
      s = std::move(n);
      return;
    }
    case BuiltinType::QualifiedName: {
      QualifiedName q;
      Decode(d, q);
      s = std::move(q);
      return;
    }
    case BuiltinType::LocalizedText: {
      LocalizedText t;
      Decode(d, t);
      s = std::move(t);
      return;
    }
    case BuiltinType::ExtensionObject: {
      ExtensionObject x;
      Decode(d, x);
      s = std::move(x);
      return;
    }
    case BuiltinType::DataValue: {
      auto dv = std::make_shared<DataValue>();
      Decode(d, *dv);
      s = std::move(dv);
      return;
    }
    case BuiltinType::Variant: {
      auto v = std::make_shared<Variant>();
      Decode(d, *v);
      s = std::move(v);
      return;
    }
    // The DiagnosticInfo is decoded only to get past its bytes; no value is kept.
    case BuiltinType::DiagnosticInfo: {
      DiagnosticInfo di;
      Decode(d, di);
      s = std::monostate{};
      return;
    }
  }
}

}  // namespace

// memcpy moves the bit pattern without reinterpreting the pointer. F64 and the two Decoder readers
// work the same way.
void Encoder::F32(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  U32(bits);
}

void Encoder::F64(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  U64(bits);
}

// An Int32 length comes first, then the raw bytes. An empty string is written with length 0, not
// as null.
void Encoder::Text(std::string_view text) {
  I32(static_cast<int32_t>(text.size()));
  m_out.append(text);
}

void Encoder::Bytes(std::string_view bytes) {
  // An empty ByteString is written as null (-1). Decoder::Text turns that back into an empty
  // string.
  if (bytes.empty()) {
    I32(-1);
    return;
  }
  Text(bytes);
}

// Reading past the end marks the decoder failed and yields 0, so the caller can check Ok() once
// after several reads.
uint8_t Decoder::U8() {
  if (m_pos >= m_size) {
    Fail();
    return 0;
  }
  return m_data[m_pos++];
}

float Decoder::F32() {
  uint32_t bits = U32();
  float v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

double Decoder::F64() {
  uint64_t bits = U64();
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

bool Decoder::Skip(size_t n) {
  if (Remaining() < n) {
    Fail();
    return false;
  }
  m_pos += n;
  return true;
}

// Length -1 (null) gives an empty string and success. Any other negative length, or one longer
// than what is left, fails: a length of 5 with 3 bytes remaining fails without reading.
bool Decoder::Text(std::string& out) {
  out.clear();
  int32_t n = I32();
  if (!Ok()) return false;
  if (n == -1) return true;
  if (n < 0 || static_cast<size_t>(n) > Remaining()) {
    Fail();
    return false;
  }
  out.assign(reinterpret_cast<const char*>(m_data + m_pos), static_cast<size_t>(n));
  m_pos += static_cast<size_t>(n);
  return true;
}

// A length is refused in two cases: when it exceeds the bytes left, which every element needs at
// least one of, and when its memory cost exceeds the budget left. Both checks run before the
// caller resizes anything. Null (-1) counts as zero elements.
bool Decoder::ArrayLength(size_t& count, size_t elementMemory) {
  count = 0;
  int32_t n = I32();
  if (!Ok()) return false;
  if (n == -1) return true;
  if (n < 0 || static_cast<size_t>(n) > Remaining()) {
    Fail();
    return false;
  }
  // The budget is shared by every array in the message. With elementMemory 4, a length of 1000
  // uses 4000 of it, and later arrays get only what remains.
  size_t cost = static_cast<size_t>(n) * elementMemory;
  if (cost > m_budget) {
    Fail(status::BadEncodingLimitsExceeded);
    return false;
  }
  m_budget -= cost;
  count = static_cast<size_t>(n);
  return true;
}

// Signed integers are written as the unsigned value of the same width, so the bytes are two's
// complement.
void Encode(Encoder& e, bool v) { e.U8(v ? 1 : 0); }
void Encode(Encoder& e, int8_t v) { e.U8(static_cast<uint8_t>(v)); }
void Encode(Encoder& e, uint8_t v) { e.U8(v); }
void Encode(Encoder& e, int16_t v) { e.U16(static_cast<uint16_t>(v)); }
void Encode(Encoder& e, uint16_t v) { e.U16(v); }
void Encode(Encoder& e, int32_t v) { e.I32(v); }
void Encode(Encoder& e, uint32_t v) { e.U32(v); }
void Encode(Encoder& e, int64_t v) { e.I64(v); }
void Encode(Encoder& e, uint64_t v) { e.U64(v); }
void Encode(Encoder& e, float v) { e.F32(v); }
void Encode(Encoder& e, double v) { e.F64(v); }
void Encode(Encoder& e, const std::string& v) { e.Text(v); }
void Encode(Encoder& e, const ByteString& v) { e.Bytes(v.data); }

// data1 and data2/data3 are written as integers, and data4 byte by byte, in that order.
void Encode(Encoder& e, const Guid& v) {
  e.U32(v.data1);
  e.U16(v.data2);
  e.U16(v.data3);
  for (uint8_t b : v.data4) e.U8(b);
}

void Encode(Encoder& e, const NodeId& v) { EncodeNodeIdBody(e, v, 0); }

// The URI is sent only when it is non-empty and the server index only when it is non-zero. Both
// follow the NodeId body, in the order their flag bits are tested.
void Encode(Encoder& e, const ExpandedNodeId& v) {
  uint8_t flags = (v.namespaceUri.empty() ? 0 : kUriFlag) | (v.serverIndex ? kServerIndexFlag : 0);
  EncodeNodeIdBody(e, v.nodeId, flags);
  if (flags & kUriFlag) e.Text(v.namespaceUri);
  if (flags & kServerIndexFlag) e.U32(v.serverIndex);
}

void Encode(Encoder& e, const QualifiedName& v) {
  e.U16(v.ns);
  e.Text(v.name);
}

void Encode(Encoder& e, const LocalizedText& v) {
  // Bit 0x01 means a locale follows and 0x02 means a text follows. Empty fields are omitted and
  // decode back as empty.
  uint8_t mask = (v.locale.empty() ? 0 : 0x01) | (v.text.empty() ? 0 : 0x02);
  e.U8(mask);
  if (mask & 0x01) e.Text(v.locale);
  if (mask & 0x02) e.Text(v.text);
}

void Encode(Encoder& e, const ExtensionObject& v) {
  Encode(e, v.typeId);
  // The encoding byte is always written; a body follows unless the encoding is None.
  e.U8(static_cast<uint8_t>(v.encoding));
  if (v.encoding != ExtensionObject::Encoding::None) e.Text(v.body);
}

void Encode(Encoder& e, const DiagnosticInfo&) { e.U8(0); }

// A null Variant is one zero byte. An array writes the mask, an Int32 count and the elements, then
// the dimension list, but only when it is non-empty.
void Encode(Encoder& e, const Variant& v) {
  if (v.type == BuiltinType::Null) {
    e.U8(0);
    return;
  }
  uint8_t mask = static_cast<uint8_t>(v.type);
  if (v.isArray) mask |= kVariantArray;
  if (v.isArray && !v.dimensions.empty()) mask |= kVariantDimensions;
  e.U8(mask);
  if (!v.isArray) {
    EncodeScalar(e, v.type, v.scalar);
    return;
  }
  e.I32(static_cast<int32_t>(v.array.size()));
  for (const Scalar& s : v.array) EncodeScalar(e, v.type, s);
  if (mask & kVariantDimensions) {
    e.I32(static_cast<int32_t>(v.dimensions.size()));
    for (int32_t dim : v.dimensions) e.I32(dim);
  }
}

void Encode(Encoder& e, const DataValue& v) {
  // Only non-zero fields are flagged and written. A zero status (Good) or a zero timestamp is
  // therefore left off the wire.
  uint8_t mask = (v.hasValue ? kDvValue : 0) | (v.status ? kDvStatus : 0) | (v.sourceTimestamp ? kDvSourceTime : 0) |
                 (v.serverTimestamp ? kDvServerTime : 0) | (v.sourcePicoseconds ? kDvSourcePico : 0) |
                 (v.serverPicoseconds ? kDvServerPico : 0);
  e.U8(mask);
  if (mask & kDvValue) Encode(e, v.value);
  if (mask & kDvStatus) e.U32(v.status);
  if (mask & kDvSourceTime) e.I64(v.sourceTimestamp);
  if (mask & kDvSourcePico) e.U16(v.sourcePicoseconds);
  if (mask & kDvServerTime) e.I64(v.serverTimestamp);
  if (mask & kDvServerPico) e.U16(v.serverPicoseconds);
}

void Decode(Decoder& d, bool& v) { v = d.U8() != 0; }
void Decode(Decoder& d, int8_t& v) { v = static_cast<int8_t>(d.U8()); }
void Decode(Decoder& d, uint8_t& v) { v = d.U8(); }
void Decode(Decoder& d, int16_t& v) { v = static_cast<int16_t>(d.U16()); }
void Decode(Decoder& d, uint16_t& v) { v = d.U16(); }
void Decode(Decoder& d, int32_t& v) { v = d.I32(); }
void Decode(Decoder& d, uint32_t& v) { v = d.U32(); }
void Decode(Decoder& d, int64_t& v) { v = d.I64(); }
void Decode(Decoder& d, uint64_t& v) { v = d.U64(); }
void Decode(Decoder& d, float& v) { v = d.F32(); }
void Decode(Decoder& d, double& v) { v = d.F64(); }
void Decode(Decoder& d, std::string& v) { d.Text(v); }
void Decode(Decoder& d, ByteString& v) { d.Text(v.data); }

void Decode(Decoder& d, Guid& v) {
  v.data1 = d.U32();
  v.data2 = d.U16();
  v.data3 = d.U16();
  for (uint8_t& b : v.data4) b = d.U8();
}

// A plain NodeId has no room for a URI or server index, so either flag bit fails the decode.
void Decode(Decoder& d, NodeId& v) {
  uint8_t encoding = d.U8();
  if (encoding & (kUriFlag | kServerIndexFlag)) {
    d.Fail();
    v = NodeId();
    return;
  }
  DecodeNodeIdBody(d, v, encoding);
}

// The flag bits are masked off inside DecodeNodeIdBody and handled here. A URI or index absent
// from the message leaves the field empty or 0.
void Decode(Decoder& d, ExpandedNodeId& v) {
  uint8_t encoding = d.U8();
  DecodeNodeIdBody(d, v.nodeId, encoding);
  v.namespaceUri.clear();
  v.serverIndex = 0;
  if (encoding & kUriFlag) d.Text(v.namespaceUri);
  if (encoding & kServerIndexFlag) v.serverIndex = d.U32();
}

void Decode(Decoder& d, QualifiedName& v) {
  v.ns = d.U16();
  d.Text(v.name);
}

void Decode(Decoder& d, LocalizedText& v) {
  uint8_t mask = d.U8();
  v.locale.clear();
  v.text.clear();
  if (mask & 0x01) d.Text(v.locale);
  if (mask & 0x02) d.Text(v.text);
}

void Decode(Decoder& d, ExtensionObject& v) {
  Decode(d, v.typeId);
  uint8_t encoding = d.U8();
  v.body.clear();
  // Only encodings 0 to 2 are accepted; any other value fails and leaves v with no body.
  if (encoding > 2) {
    d.Fail();
    v.encoding = ExtensionObject::Encoding::None;
    return;
  }
  v.encoding = static_cast<ExtensionObject::Encoding>(encoding);
  if (v.encoding != ExtensionObject::Encoding::None) d.Text(v.body);
}

void Decode(Decoder& d, DiagnosticInfo&) {
  if (!d.Enter()) return;
  uint8_t mask = d.U8();
  // Bit 0x08 is read before 0x04 because the locale comes before the localized text on the wire.
  // Every field is read and discarded.
  if (mask & 0x01) d.I32();  // symbolic id
  if (mask & 0x02) d.I32();  // namespace uri
  if (mask & 0x08) d.I32();  // locale
  if (mask & 0x04) d.I32();  // localized text
  if (mask & 0x10) {
    std::string info;
    d.Text(info);
  }
  if (mask & 0x20) d.U32();  // inner status code
  if (mask & 0x40) {
    DiagnosticInfo inner;
    Decode(d, inner);
  }
  d.Leave();
}

void Decode(Decoder& d, Variant& v) {
  v = Variant();
  if (!d.Enter()) return;
  uint8_t mask = d.U8();
  uint8_t type = mask & kVariantTypeMask;
  bool isArray = (mask & kVariantArray) != 0;
  bool hasDims = (mask & kVariantDimensions) != 0;
  // Refused: a type above the last built-in type, dimensions without an array, and a null type
  // with any other mask bit set (a null Variant is exactly one zero byte).
  if (type > kMaxBuiltinType || (hasDims && !isArray) || (type == 0 && mask != 0)) {
    d.Fail();
    d.Leave();
    return;
  }
  v.type = static_cast<BuiltinType>(type);
  v.isArray = isArray;
  if (!isArray) {
    DecodeScalar(d, v.type, v.scalar);
  } else {
    size_t count = 0;
    // ArrayLength charges count Scalars to the budget before resize allocates them.
    if (d.ArrayLength(count, sizeof(Scalar))) {
      v.array.resize(count);
      // Stops at the first failed element; the whole value is discarded further down.
      for (size_t i = 0; i < count && d.Ok(); ++i) DecodeScalar(d, v.type, v.array[i]);
    }
    if (hasDims && d.Ok()) {
      size_t dims = 0;
      // A dimension list longer than kMaxDimensions fails, which also bounds the loop below.
      if (d.ArrayLength(dims, sizeof(int32_t)) && dims > kMaxDimensions) d.Fail();
      // The dimensions must multiply to the element count. With no dimensions the product starts
      // at 0, so that case passes only for an empty array.
      uint64_t product = dims ? 1 : 0;
      for (size_t i = 0; i < dims && d.Ok(); ++i) {
        int32_t dim = d.I32();
        if (dim < 0) d.Fail();
        v.dimensions.push_back(dim);
        product *= static_cast<uint64_t>(dim < 0 ? 0 : dim);
        // Clamping keeps the product from overflowing. Once it exceeds count it can never come
        // back down to match: dims [2,4] with count 6 gives 8, clamped to 7, and the decode fails.
        if (product > count) product = count + 1;  // stays above count once too big
      }
      // For example, dims [2,3] with 6 elements give a product of 6 and pass, while dims [2,3]
      // with 5 elements fail.
      if (d.Ok() && product != count) d.Fail();
    }
  }
  // On any failure the half-built value is dropped, so a caller never sees a partial Variant.
  if (!d.Ok()) v = Variant();
  d.Leave();
}

void Decode(Decoder& d, DataValue& v) {
  v = DataValue();
  if (!d.Enter()) return;
  uint8_t mask = d.U8();
  // hasValue comes from the mask bit, so a Value field that is present but null still counts as a
  // value.
  if (mask & kDvValue) {
    v.hasValue = true;
    Decode(d, v.value);
  }
  if (mask & kDvStatus) v.status = d.U32();
  if (mask & kDvSourceTime) v.sourceTimestamp = d.I64();
  if (mask & kDvSourcePico) v.sourcePicoseconds = d.U16();
  if (mask & kDvServerTime) v.serverTimestamp = d.I64();
  if (mask & kDvServerPico) v.serverPicoseconds = d.U16();
  d.Leave();
}

}  // namespace opcua
