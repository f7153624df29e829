#pragma once

// Helpers for golden-byte tests: hex text to bytes and back, and a structure
// through TBinaryProtocol over a TMemoryBuffer.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

namespace zusarn_test {

// "80 01 00 02" -> the four bytes; spaces are ignored.
inline std::string fromHex(const std::string& hex) {
  std::string out;
  int high = -1;
  for (char c : hex) {
    if (c == ' ' || c == '\n') {
      continue;
    }
    int nibble = (c >= '0' && c <= '9')   ? c - '0'
                 : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                 : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                          : -1;
    if (nibble < 0) {
      throw std::invalid_argument("not a hex digit in " + hex);
    }
    if (high < 0) {
      high = nibble;
    } else {
      out.push_back(static_cast<char>(high * 16 + nibble));
      high = -1;
    }
  }
  if (high >= 0) {
    throw std::invalid_argument("odd number of hex digits in " + hex);
  }
  return out;
}

inline std::string toHex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) {
      out.push_back(' ');
    }
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// The four bytes of a big-endian length, as the frame header carries it.
inline std::string frameHeader(uint32_t length) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<char>((length >> (24 - 8 * i)) & 0xff);
  }
  return out;
}

template <class T>
std::string serialize(const T& value) {
  auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  apache::thrift::protocol::TBinaryProtocol protocol(buffer);
  value.write(&protocol);
  return buffer->getBufferAsString();
}

// Reads into value (whose prior state matters to some tests) from bytes.
template <class T>
void deserializeInto(T& value, const std::string& bytes) {
  auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>(
      reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data())),
      static_cast<uint32_t>(bytes.size()));
  apache::thrift::protocol::TBinaryProtocol protocol(buffer);
  value.read(&protocol);
}

template <class T>
T deserialize(const std::string& bytes) {
  T value;
  deserializeInto(value, bytes);
  return value;
}

}  // namespace zusarn_test
