#pragma once

// Memory that decoding a message makes the process hold, charged to a budget
// before it is allocated: strings and containers can hold many times the
// bytes they took on the wire, so a protocol that reads calls from untrusted
// peers meters them, and a call whose values would pass the budget is
// refused before they exist.

#include <algorithm>
#include <cstdint>

namespace zusarn {

// Shared by every reader that charges it; take and give may run on any thread.
class DecodeBudget {
 public:
  // False, taking nothing, when the bytes would pass the limit.
  virtual bool take(uint64_t bytes) = 0;
  virtual void give(uint64_t bytes) = 0;

 protected:
  ~DecodeBudget() = default;
};

// A protocol that meters what the values it reads will hold. Without a
// budget it charges nothing.
class DecodedMemoryMeter {
 public:
  // The budget must outlive the protocol.
  virtual void setDecodeBudget(DecodeBudget* budget) = 0;
  // Throws the RPC library's TProtocolException SIZE_LIMIT when the budget
  // cannot take the bytes.
  virtual void chargeDecoded(uint64_t bytes) = 0;
  // What was charged since the last call. The caller now owns that charge
  // and gives it back once the values are gone; what nobody took is given
  // back when the protocol goes.
  virtual uint64_t takeDecodedCharge() = 0;

 protected:
  ~DecodedMemoryMeter() = default;
};

// A heap block as glibc's allocator takes it: 8 bytes of header, rounded up
// to 16, at least 32.
constexpr uint64_t heapBlockBytes(uint64_t bytes) {
  return bytes == 0 ? 0 : std::max<uint64_t>(32, (bytes + 8 + 15) & ~uint64_t{15});
}

// What a string of `length` bytes holds outside its object: libstdc++ keeps
// up to 15 bytes inside it.
constexpr uint64_t stringHeapBytes(uint64_t length) {
  return length > 15 ? heapBlockBytes(length + 1) : 0;
}

}  // namespace zusarn
