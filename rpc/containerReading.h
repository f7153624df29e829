#pragma once

// How the generated readers begin every list and map (the build rewrites
// their reads into these calls). Before anything is allocated for a
// container, the element, key and value types that its header declares must
// be the types of the field it is read into, and the memory it will hold is
// charged to the protocol's decoding budget. The frame-bounded protocol
// bounds a count by the declared type's size on the wire: a list that
// declares one-byte bools but is read into strings would otherwise reserve
// 32 bytes for each element, none of which need ever arrive.

#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include <thrift/TBase.h>
#include <thrift/protocol/TProtocol.h>
#include <thrift/protocol/TProtocolException.h>

#include "decodedMemory.h"

namespace zusarn {

// The wire type of a C++ field type. Only the types that this IDL puts in
// containers are named: a new one fails to compile until it is added here.
template <class T, class = void>
struct WireTypeOf;

template <apache::thrift::protocol::TType type>
struct WireType {
  static constexpr apache::thrift::protocol::TType value = type;
};

template <>
struct WireTypeOf<std::string> : WireType<apache::thrift::protocol::T_STRING> {};
template <>
struct WireTypeOf<bool> : WireType<apache::thrift::protocol::T_BOOL> {};
template <>
struct WireTypeOf<int32_t> : WireType<apache::thrift::protocol::T_I32> {};
// Enumerations travel as i32.
template <class T>
struct WireTypeOf<T, std::enable_if_t<std::is_enum<T>::value>>
    : WireType<apache::thrift::protocol::T_I32> {};
template <class T>
struct WireTypeOf<T, std::enable_if_t<std::is_base_of<apache::thrift::TBase, T>::value>>
    : WireType<apache::thrift::protocol::T_STRUCT> {};
template <class K, class V, class C, class A>
struct WireTypeOf<std::map<K, V, C, A>> : WireType<apache::thrift::protocol::T_MAP> {};
template <class T, class A>
struct WireTypeOf<std::vector<T, A>> : WireType<apache::thrift::protocol::T_LIST> {};

namespace containerReading {

// A header that announces no elements is accepted whatever types it
// declares: nothing is read or allocated for it.
template <class T>
void requireType(apache::thrift::protocol::TType declared, uint32_t size) {
  constexpr apache::thrift::protocol::TType held = WireTypeOf<T>::value;
  if (declared != held && size != 0) {
    throw apache::thrift::protocol::TProtocolException(
        apache::thrift::protocol::TProtocolException::INVALID_DATA,
        "Container declares elements of type " + std::to_string(static_cast<int>(declared)) +
            " for a field that holds type " + std::to_string(static_cast<int>(held)));
  }
}

// The protocol's meter, or null. The cross-cast walks the protocol's whole
// class hierarchy, hundreds of instructions for each container; its answer
// stays the same for one object of one type, and a thread reads many
// containers of one protocol in a row.
inline DecodedMemoryMeter* meterOf(apache::thrift::protocol::TProtocol* iprot) {
  struct Last {
    const apache::thrift::protocol::TProtocol* protocol = nullptr;
    const std::type_info* type = nullptr;
    DecodedMemoryMeter* meter = nullptr;
  };
  thread_local Last last;
  const std::type_info* type = &typeid(*iprot);
  if (last.protocol != iprot || last.type != type) {
    last = {iprot, type, dynamic_cast<DecodedMemoryMeter*>(iprot)};
  }
  return last.meter;
}

inline void charge(apache::thrift::protocol::TProtocol* iprot, uint64_t bytes) {
  if (bytes == 0) {
    return;
  }
  if (DecodedMemoryMeter* meter = meterOf(iprot)) {
    meter->chargeDecoded(bytes);
  }
}

// A map node as libstdc++ builds it: the tree's colour and three links,
// then the entry.
constexpr uint64_t kMapNodeLinkBytes = 32;

}  // namespace containerReading

// Reads a list header and sizes `list` to its count.
template <class T, class A>
uint32_t readListInto(apache::thrift::protocol::TProtocol* iprot, std::vector<T, A>& list,
                      apache::thrift::protocol::TType& elementType, uint32_t& size) {
  const uint32_t bytes = iprot->readListBegin(elementType, size);
  containerReading::requireType<T>(elementType, size);
  containerReading::charge(iprot, heapBlockBytes(uint64_t{size} * sizeof(T)));
  list.resize(size);
  return bytes;
}

// Reads a map header; the generated code then adds the entries to the map.
template <class K, class V, class C, class A>
uint32_t readMapInto(apache::thrift::protocol::TProtocol* iprot, std::map<K, V, C, A>& /*map*/,
                     apache::thrift::protocol::TType& keyType,
                     apache::thrift::protocol::TType& valueType, uint32_t& size) {
  const uint32_t bytes = iprot->readMapBegin(keyType, valueType, size);
  containerReading::requireType<K>(keyType, size);
  containerReading::requireType<V>(valueType, size);
  // Entries whose key repeats add no node: honest peers send none.
  containerReading::charge(
      iprot, uint64_t{size} * heapBlockBytes(containerReading::kMapNodeLinkBytes +
                                             sizeof(typename std::map<K, V, C, A>::value_type)));
  return bytes;
}

}  // namespace zusarn
