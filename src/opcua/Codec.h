#pragma once

// Table-driven encoding of structures. Each structure names its fields, in
// wire order, in a Layout specialization (a tuple of member pointers) and the
// node id of its binary encoding; arrays, enumerations and structures are
// then encoded and decoded by the templates below.

#include <tuple>
#include <type_traits>
#include <vector>

#include "opcua/Binary.h"

namespace opcua {

template <typename T>
struct Layout;  // specialized per structure: kBinaryId and kFields

template <typename T>
concept Structure = requires {
  Layout<T>::kFields;
  Layout<T>::kBinaryId;
};

template <typename T>
requires std::is_enum_v<T>
void Encode(Encoder& e, T v) { e.I32(static_cast<int32_t>(v)); }

template <typename T>
requires std::is_enum_v<T>
void Decode(Decoder& d, T& v) { v = static_cast<T>(d.I32()); }

template <typename T>
void Encode(Encoder& e, const std::vector<T>& v);
template <typename T>
void Decode(Decoder& d, std::vector<T>& v);

template <Structure T>
void Encode(Encoder& e, const T& v) {
  std::apply([&](auto... field) { (Encode(e, v.*field), ...); }, Layout<T>::kFields);
}

template <Structure T>
void Decode(Decoder& d, T& v) {
  std::apply([&](auto... field) { (Decode(d, v.*field), ...); }, Layout<T>::kFields);
}

template <typename T>
void Encode(Encoder& e, const std::vector<T>& v) {
  e.I32(static_cast<int32_t>(v.size()));
  for (const T& item : v) Encode(e, item);
}

template <typename T>
void Decode(Decoder& d, std::vector<T>& v) {
  v.clear();
  size_t count = 0;
  if (!d.ArrayLength(count, sizeof(T))) return;
  v.resize(count);
  for (size_t i = 0; i < count && d.Ok(); ++i) Decode(d, v[i]);
  if (!d.Ok()) v.clear();
}

// A message body: the encoding id of the structure, then the structure.
template <Structure T>
std::string EncodeMessage(const T& v) {
  std::string out;
  Encoder e(out);
  Encode(e, NodeId(0, Layout<T>::kBinaryId));
  Encode(e, v);
  return out;
}

// A structure inside an ExtensionObject.
template <Structure T>
ExtensionObject MakeExtension(const T& v) {
  ExtensionObject x;
  x.typeId = NodeId(0, Layout<T>::kBinaryId);
  x.encoding = ExtensionObject::Encoding::Binary;
  Encoder e(x.body);
  Encode(e, v);
  return x;
}

// True when x holds a binary T that decodes cleanly.
template <Structure T>
bool DecodeExtension(const ExtensionObject& x, T& out) {
  if (x.encoding != ExtensionObject::Encoding::Binary || !x.typeId.IsNumeric(0, Layout<T>::kBinaryId)) return false;
  Decoder d(x.body);
  Decode(d, out);
  return d.Ok();
}

}  // namespace opcua
