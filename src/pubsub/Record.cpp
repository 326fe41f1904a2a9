#include "pubsub/Record.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace pubsub {

namespace {

using opcua::BuiltinType;

constexpr uint8_t kDataRecord = 0x01;
constexpr uint8_t kMetaDataRecord = 0x02;
// Metadata whose fields carry their DataSetFieldIds.
constexpr uint8_t kMetaDataRecordWithIds = 0x03;

// The field's byte: whether it has a value, and the value's type.
constexpr uint8_t kHasValue = 0x80;
constexpr uint8_t kTypeMask = 0x1F;
// The data set message's byte.
constexpr uint8_t kKeyFrame = 0x01;

// The fewest bytes an element can take: what bounds a count read from a
// record before anything is made for it.
constexpr size_t kMinDataSetMessageBytes = 6;  // sequence, flags, time, two versions, field count
constexpr size_t kMinFieldBytes = 4;           // name length, type, status, time
constexpr size_t kMinFieldMetaDataBytes = 2;   // name length, data type
constexpr size_t kFieldIdBytes = 16;

constexpr uint64_t ZigZag(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }
constexpr int64_t UnZigZag(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }

// The types a value is kept as: those the JSON writes as a value of its own.
// Any other (an array, a structure) is kept as Null, which is what the JSON
// writes for it anyway.
BuiltinType KeptType(const opcua::Variant& v) {
  if (v.isArray) return BuiltinType::Null;
  switch (v.type) {
    case BuiltinType::Boolean:
    case BuiltinType::SByte:
    case BuiltinType::Byte:
    case BuiltinType::Int16:
    case BuiltinType::UInt16:
    case BuiltinType::Int32:
    case BuiltinType::UInt32:
    case BuiltinType::Int64:
    case BuiltinType::UInt64:
    case BuiltinType::Float:
    case BuiltinType::Double:
    case BuiltinType::String:
      return v.type;
    default:
      return BuiltinType::Null;
  }
}

class Writer {
 public:
  explicit Writer(uint8_t format) { m_out.push_back(static_cast<char>(format)); }

  void Byte(uint8_t b) { m_out.push_back(static_cast<char>(b)); }
  void Varint(uint64_t v) {
    while (v >= 0x80) {
      Byte(static_cast<uint8_t>(v | 0x80));
      v >>= 7;
    }
    Byte(static_cast<uint8_t>(v));
  }
  void Signed(int64_t v) { Varint(ZigZag(v)); }
  void Text(const std::string& text) {
    Varint(text.size());
    m_out += text;
  }
  void Fixed(uint64_t bits, int bytes) {
    for (int i = 0; i < bytes; ++i) Byte(static_cast<uint8_t>(bits >> (8 * i)));
  }
  void Version(const ConfigurationVersion& version) {
    // The minor version is mostly the major one or a little later.
    Varint(version.major);
    Signed(static_cast<int64_t>(version.minor) - static_cast<int64_t>(version.major));
  }

  std::string Take() { return std::move(m_out); }

 private:
  std::string m_out;
};

class Reader {
 public:
  explicit Reader(std::string_view bytes) : m_bytes(bytes) {}

  size_t Remaining() const { return m_bytes.size() - m_pos; }

  bool Byte(uint8_t& b) {
    if (Remaining() < 1) return false;
    b = static_cast<uint8_t>(m_bytes[m_pos++]);
    return true;
  }
  // LEB128 of at most 10 bytes, in its shortest form only (so that a record
  // has one reading and one writing).
  bool Varint(uint64_t& v) {
    v = 0;
    for (int i = 0; i < 10; ++i) {
      uint8_t b = 0;
      if (!Byte(b)) return false;
      if (i == 9 && b > 1) return false;  // more than 64 bits
      v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) return i == 0 || b != 0;
    }
    return false;
  }
  bool Varint(uint64_t& v, uint64_t max) { return Varint(v) && v <= max; }
  bool U32(uint32_t& v) {
    uint64_t x = 0;
    if (!Varint(x, std::numeric_limits<uint32_t>::max())) return false;
    v = static_cast<uint32_t>(x);
    return true;
  }
  bool Signed(int64_t& v) {
    uint64_t x = 0;
    if (!Varint(x)) return false;
    v = UnZigZag(x);
    return true;
  }
  bool Signed(int64_t& v, int64_t min, int64_t max) { return Signed(v) && v >= min && v <= max; }
  bool Text(std::string& text) {
    uint64_t size = 0;
    if (!Varint(size) || size > Remaining()) return false;
    text.assign(m_bytes.substr(m_pos, size));
    m_pos += size;
    return true;
  }
  bool Fixed(uint64_t& bits, int bytes) {
    if (Remaining() < static_cast<size_t>(bytes)) return false;
    bits = 0;
    for (int i = 0; i < bytes; ++i) bits |= static_cast<uint64_t>(static_cast<uint8_t>(m_bytes[m_pos++])) << (8 * i);
    return true;
  }
  // A count of elements of at least minBytes each: never more than the
  // bytes left could hold.
  bool Count(uint64_t& count, size_t minBytes) { return Varint(count) && count <= Remaining() / minBytes; }
  bool Version(ConfigurationVersion& version) {
    int64_t delta = 0;
    const int64_t maxVersion = std::numeric_limits<uint32_t>::max();
    if (!U32(version.major)) return false;
    if (!Signed(delta, -static_cast<int64_t>(version.major), maxVersion - version.major)) return false;
    version.minor = static_cast<uint32_t>(version.major + delta);
    return true;
  }

 private:
  std::string_view m_bytes;
  size_t m_pos = 0;
};

void WriteValue(Writer& w, BuiltinType type, const opcua::Scalar& s) {
  switch (type) {
    case BuiltinType::Boolean:
      w.Byte(opcua::ScalarBool(s) ? 1 : 0);
      break;
    case BuiltinType::SByte:
      w.Signed(static_cast<int8_t>(opcua::ScalarInt(s)));
      break;
    case BuiltinType::Int16:
      w.Signed(static_cast<int16_t>(opcua::ScalarInt(s)));
      break;
    case BuiltinType::Int32:
      w.Signed(static_cast<int32_t>(opcua::ScalarInt(s)));
      break;
    case BuiltinType::Int64:
      w.Signed(opcua::ScalarInt(s));
      break;
    case BuiltinType::Byte:
      w.Varint(static_cast<uint8_t>(opcua::ScalarUInt(s)));
      break;
    case BuiltinType::UInt16:
      w.Varint(static_cast<uint16_t>(opcua::ScalarUInt(s)));
      break;
    case BuiltinType::UInt32:
      w.Varint(static_cast<uint32_t>(opcua::ScalarUInt(s)));
      break;
    case BuiltinType::UInt64:
      w.Varint(opcua::ScalarUInt(s));
      break;
    case BuiltinType::Float: {
      const float f = static_cast<float>(opcua::ScalarDouble(s));
      uint32_t bits = 0;
      std::memcpy(&bits, &f, sizeof bits);
      w.Fixed(bits, 4);
      break;
    }
    case BuiltinType::Double: {
      const double d = opcua::ScalarDouble(s);
      uint64_t bits = 0;
      std::memcpy(&bits, &d, sizeof bits);
      w.Fixed(bits, 8);
      break;
    }
    case BuiltinType::String:
      w.Text(opcua::ScalarString(s));
      break;
    default:  // Null: no value bytes
      break;
  }
}

bool ReadSignedValue(Reader& r, BuiltinType type, int64_t min, int64_t max, opcua::Variant& out) {
  int64_t v = 0;
  if (!r.Signed(v, min, max)) return false;
  out = opcua::Variant::Of(type, v);
  return true;
}

bool ReadUnsignedValue(Reader& r, BuiltinType type, uint64_t max, opcua::Variant& out) {
  uint64_t v = 0;
  if (!r.Varint(v, max)) return false;
  out = opcua::Variant::Of(type, v);
  return true;
}

bool ReadValue(Reader& r, BuiltinType type, opcua::Variant& out) {
  switch (type) {
    case BuiltinType::Null:
      out = opcua::Variant();
      return true;
    case BuiltinType::Boolean: {
      uint8_t b = 0;
      if (!r.Byte(b) || b > 1) return false;
      out = opcua::Variant::Boolean(b == 1);
      return true;
    }
    case BuiltinType::SByte:
      return ReadSignedValue(r, type, INT8_MIN, INT8_MAX, out);
    case BuiltinType::Int16:
      return ReadSignedValue(r, type, INT16_MIN, INT16_MAX, out);
    case BuiltinType::Int32:
      return ReadSignedValue(r, type, INT32_MIN, INT32_MAX, out);
    case BuiltinType::Int64:
      return ReadSignedValue(r, type, INT64_MIN, INT64_MAX, out);
    case BuiltinType::Byte:
      return ReadUnsignedValue(r, type, UINT8_MAX, out);
    case BuiltinType::UInt16:
      return ReadUnsignedValue(r, type, UINT16_MAX, out);
    case BuiltinType::UInt32:
      return ReadUnsignedValue(r, type, UINT32_MAX, out);
    case BuiltinType::UInt64:
      return ReadUnsignedValue(r, type, UINT64_MAX, out);
    case BuiltinType::Float: {
      uint64_t bits = 0;
      if (!r.Fixed(bits, 4)) return false;
      const auto bits32 = static_cast<uint32_t>(bits);
      float f = 0;
      std::memcpy(&f, &bits32, sizeof f);
      out = opcua::Variant::Float(f);
      return true;
    }
    case BuiltinType::Double: {
      uint64_t bits = 0;
      if (!r.Fixed(bits, 8)) return false;
      double d = 0;
      std::memcpy(&d, &bits, sizeof d);
      out = opcua::Variant::Double(d);
      return true;
    }
    case BuiltinType::String: {
      std::string text;
      if (!r.Text(text)) return false;
      out = opcua::Variant::String(std::move(text));
      return true;
    }
    default:
      return false;  // a type no record holds
  }
}

void WriteField(Writer& w, const Field& field, opcua::DateTime messageTime) {
  w.Text(field.name);
  const opcua::DataValue& dv = field.value;
  // A value that is not there has no type either.
  const BuiltinType type = dv.hasValue ? KeptType(dv.value) : BuiltinType::Null;
  w.Byte(static_cast<uint8_t>((dv.hasValue ? kHasValue : 0) | static_cast<uint8_t>(type)));
  w.Varint(dv.status);
  // The source time is mostly a little before the message's: its distance
  // takes a few bytes where the time takes nine. Unsigned arithmetic: any
  // two times have a distance that reads back exactly.
  w.Signed(static_cast<int64_t>(static_cast<uint64_t>(dv.sourceTimestamp) - static_cast<uint64_t>(messageTime)));
  if (dv.hasValue) WriteValue(w, type, dv.value.scalar);
}

bool ReadField(Reader& r, Field& field, opcua::DateTime messageTime) {
  uint8_t typeByte = 0;
  int64_t distance = 0;
  opcua::DataValue& dv = field.value;
  if (!r.Text(field.name) || !r.Byte(typeByte) || !r.U32(dv.status) || !r.Signed(distance)) return false;
  if ((typeByte & ~(kHasValue | kTypeMask)) != 0) return false;
  dv.hasValue = (typeByte & kHasValue) != 0;
  const auto type = static_cast<BuiltinType>(typeByte & kTypeMask);
  if (!dv.hasValue && type != BuiltinType::Null) return false;
  dv.sourceTimestamp =
      static_cast<opcua::DateTime>(static_cast<uint64_t>(messageTime) + static_cast<uint64_t>(distance));
  return ReadValue(r, type, dv.value);
}

}  // namespace

std::string EncodeRecord(const DataMessage& message) {
  Writer w(kDataRecord);
  w.Varint(message.writerId);
  w.Text(message.writerName);
  w.Varint(message.messages.size());
  for (const DataSetMessage& dsm : message.messages) {
    w.Varint(dsm.sequenceNumber);
    w.Byte(dsm.keyFrame ? kKeyFrame : 0);
    w.Signed(dsm.timestamp);
    w.Version(dsm.version);
    w.Varint(dsm.fields.size());
    for (const Field& field : dsm.fields) WriteField(w, field, dsm.timestamp);
  }
  return w.Take();
}

std::string EncodeRecord(const MetaDataMessage& message) {
  // Metadata without any field id keeps the record it had before field ids
  // existed, so that a record has one writing.
  const bool withIds = std::any_of(message.fields.begin(), message.fields.end(),
                                   [](const FieldMetaData& field) { return !field.id.IsNull(); });
  Writer w(withIds ? kMetaDataRecordWithIds : kMetaDataRecord);
  w.Varint(message.writerId);
  w.Text(message.writerName);
  w.Signed(message.timestamp);
  w.Version(message.version);
  w.Varint(message.fields.size());
  for (const FieldMetaData& field : message.fields) {
    w.Text(field.name);
    w.Varint(field.dataType);
    if (withIds) {
      w.Fixed(field.id.high, 8);
      w.Fixed(field.id.low, 8);
    }
  }
  return w.Take();
}

bool DecodeRecord(std::string_view bytes, DataMessage& out) {
  out = DataMessage();
  Reader r(bytes);
  uint8_t format = 0;
  uint64_t writerId = 0;
  uint64_t count = 0;
  if (!r.Byte(format) || format != kDataRecord) return false;
  if (!r.Varint(writerId, UINT16_MAX) || !r.Text(out.writerName)) return false;
  out.writerId = static_cast<uint16_t>(writerId);
  if (!r.Count(count, kMinDataSetMessageBytes)) return false;
  // Each element is made once it is read: a count that promises more than
  // the record holds fails before it costs much.
  for (uint64_t i = 0; i < count; ++i) {
    DataSetMessage& dsm = out.messages.emplace_back();
    uint8_t flags = 0;
    uint64_t fieldCount = 0;
    if (!r.U32(dsm.sequenceNumber) || !r.Byte(flags) || (flags & ~kKeyFrame) != 0) return false;
    dsm.keyFrame = (flags & kKeyFrame) != 0;
    if (!r.Signed(dsm.timestamp) || !r.Version(dsm.version)) return false;
    if (!r.Count(fieldCount, kMinFieldBytes)) return false;
    for (uint64_t k = 0; k < fieldCount; ++k) {
      if (!ReadField(r, dsm.fields.emplace_back(), dsm.timestamp)) return false;
    }
  }
  return r.Remaining() == 0;
}

bool DecodeRecord(std::string_view bytes, MetaDataMessage& out) {
  out = MetaDataMessage();
  Reader r(bytes);
  uint8_t format = 0;
  uint64_t writerId = 0;
  uint64_t count = 0;
  if (!r.Byte(format) || (format != kMetaDataRecord && format != kMetaDataRecordWithIds)) return false;
  const bool withIds = format == kMetaDataRecordWithIds;
  if (!r.Varint(writerId, UINT16_MAX) || !r.Text(out.writerName)) return false;
  out.writerId = static_cast<uint16_t>(writerId);
  if (!r.Signed(out.timestamp) || !r.Version(out.version)) return false;
  if (!r.Count(count, kMinFieldMetaDataBytes + (withIds ? kFieldIdBytes : 0))) return false;
  bool anyId = false;
  for (uint64_t i = 0; i < count; ++i) {
    FieldMetaData& field = out.fields.emplace_back();
    if (!r.Text(field.name) || !r.U32(field.dataType)) return false;
    if (withIds && (!r.Fixed(field.id.high, 8) || !r.Fixed(field.id.low, 8))) return false;
    anyId = anyId || !field.id.IsNull();
  }
  // Ids that are all null are written without them.
  return r.Remaining() == 0 && anyId == withIds;
}

}  // namespace pubsub
