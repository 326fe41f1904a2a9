#pragma once

// The OPC UA binary encoding of the built-in types: an Encoder that appends
// to a byte string and a bounded Decoder that never reads past its input,
// never allocates more than its budget and stops at the first error (every
// later read then yields zero values).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "opcua/StatusCodes.h"
#include "opcua/Types.h"

namespace opcua {

class Encoder {
 public:
  explicit Encoder(std::string& out) : m_out(out) {}

  void U8(uint8_t v) { m_out.push_back(static_cast<char>(v)); }
  void U16(uint16_t v) { Put(v); }
  void U32(uint32_t v) { Put(v); }
  void U64(uint64_t v) { Put(v); }
  void I32(int32_t v) { Put(static_cast<uint32_t>(v)); }
  void I64(int64_t v) { Put(static_cast<uint64_t>(v)); }
  void F32(float v);
  void F64(double v);
  void Raw(std::string_view bytes) { m_out.append(bytes); }
  // A String: length then bytes (an empty text travels with length 0).
  void Text(std::string_view text);
  // A ByteString: an empty one travels as null (length -1).
  void Bytes(std::string_view bytes);

  size_t Size() const { return m_out.size(); }
  std::string& Buffer() { return m_out; }

 private:
  template <typename T>
  void Put(T v) {
    char b[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    m_out.append(b, sizeof(T));
  }
  std::string& m_out;
};

class Decoder {
 public:
  // Memory a single message may make the decoder allocate for arrays.
  static constexpr size_t kDefaultBudget = 64u * 1024 * 1024;
  static constexpr int kMaxDepth = 32;

  Decoder(const void* data, size_t size, size_t budget = kDefaultBudget)
      : m_data(static_cast<const uint8_t*>(data)), m_size(size), m_budget(budget) {}
  explicit Decoder(std::string_view bytes, size_t budget = kDefaultBudget)
      : Decoder(bytes.data(), bytes.size(), budget) {}
  // The decoder reads the caller's bytes in place: never a temporary.
  explicit Decoder(std::string&& bytes, size_t budget = kDefaultBudget) = delete;

  bool Ok() const { return m_error == status::Good; }
  StatusCode Error() const { return m_error; }
  void Fail(StatusCode why = status::BadDecodingError) {
    if (m_error == status::Good) m_error = why;
    m_pos = m_size;
  }
  size_t Position() const { return m_pos; }
  size_t Remaining() const { return m_size - m_pos; }

  uint8_t U8();
  uint16_t U16() { return Get<uint16_t>(); }
  uint32_t U32() { return Get<uint32_t>(); }
  uint64_t U64() { return Get<uint64_t>(); }
  int32_t I32() { return static_cast<int32_t>(Get<uint32_t>()); }
  int64_t I64() { return static_cast<int64_t>(Get<uint64_t>()); }
  float F32();
  double F64();
  bool Skip(size_t n);
  // A String or ByteString: null reads as empty.
  bool Text(std::string& out);

  // Reads an array length and charges the budget for count elements of
  // elementMemory bytes each; every element takes at least one input byte,
  // so a count above the bytes left is an error. -1 (null) reads as 0.
  bool ArrayLength(size_t& count, size_t elementMemory);

  // Nesting guard for recursive types (Variant, DataValue, DiagnosticInfo).
  bool Enter() {
    if (++m_depth > kMaxDepth) {
      Fail(status::BadEncodingLimitsExceeded);
      return false;
    }
    return true;
  }
  void Leave() { --m_depth; }

 private:
  template <typename T>
  T Get() {
    if (m_size - m_pos < sizeof(T)) {
      Fail();
      return 0;
    }
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(m_data[m_pos + i]) << (8 * i));
    m_pos += sizeof(T);
    return v;
  }

  const uint8_t* m_data;
  size_t m_size;
  size_t m_pos = 0;
  size_t m_budget;
  int m_depth = 0;
  StatusCode m_error = status::Good;
};

// Built-in types. Each Decode leaves the decoder failed on bad input.
void Encode(Encoder& e, bool v);
void Encode(Encoder& e, int8_t v);
void Encode(Encoder& e, uint8_t v);
void Encode(Encoder& e, int16_t v);
void Encode(Encoder& e, uint16_t v);
void Encode(Encoder& e, int32_t v);
void Encode(Encoder& e, uint32_t v);
void Encode(Encoder& e, int64_t v);
void Encode(Encoder& e, uint64_t v);
void Encode(Encoder& e, float v);
void Encode(Encoder& e, double v);
void Encode(Encoder& e, const std::string& v);
void Encode(Encoder& e, const ByteString& v);
void Encode(Encoder& e, const Guid& v);
void Encode(Encoder& e, const NodeId& v);
void Encode(Encoder& e, const ExpandedNodeId& v);
void Encode(Encoder& e, const QualifiedName& v);
void Encode(Encoder& e, const LocalizedText& v);
void Encode(Encoder& e, const ExtensionObject& v);
void Encode(Encoder& e, const DiagnosticInfo& v);
void Encode(Encoder& e, const Variant& v);
void Encode(Encoder& e, const DataValue& v);

void Decode(Decoder& d, bool& v);
void Decode(Decoder& d, int8_t& v);
void Decode(Decoder& d, uint8_t& v);
void Decode(Decoder& d, int16_t& v);
void Decode(Decoder& d, uint16_t& v);
void Decode(Decoder& d, int32_t& v);
void Decode(Decoder& d, uint32_t& v);
void Decode(Decoder& d, int64_t& v);
void Decode(Decoder& d, uint64_t& v);
void Decode(Decoder& d, float& v);
void Decode(Decoder& d, double& v);
void Decode(Decoder& d, std::string& v);
void Decode(Decoder& d, ByteString& v);
void Decode(Decoder& d, Guid& v);
void Decode(Decoder& d, NodeId& v);
void Decode(Decoder& d, ExpandedNodeId& v);
void Decode(Decoder& d, QualifiedName& v);
void Decode(Decoder& d, LocalizedText& v);
void Decode(Decoder& d, ExtensionObject& v);
void Decode(Decoder& d, DiagnosticInfo& v);
void Decode(Decoder& d, Variant& v);
void Decode(Decoder& d, DataValue& v);

}  // namespace opcua
