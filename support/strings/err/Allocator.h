// The allocator of the non-throwing strings and containers: a failed
// allocation becomes -52000 in the caller's status instead of an exception.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "status/errorTable.h"
#include "status/status.h"
#include "status/throwError.h"

namespace zukpl {
namespace err {

// The location every allocation failure reports, whichever container failed.
constexpr zuerr::Unit kAllocatorUnit{"err/Allocator", ZU_COMPONENT};
constexpr int32_t kAllocatorLine = 32;

struct Allocator {
  // Sets -52000 with the allocator's payload (only when the severity rule
  // lets the code be set).
  static void reportFailure(zuerr::Status* status) {
    if (status)
      zuerr::setError(status, zuerr::errors::kZuorsaMemoryFull, kAllocatorUnit.at(kAllocatorLine));
  }

  // bytes == 0 stands for a size computation that overflowed: reported
  // without allocating.
  static void* allocate(std::size_t bytes, zuerr::Status* status) {
    char* memory = bytes == 0 ? nullptr : new (std::nothrow) char[bytes];
    if (!memory) reportFailure(status);
    return memory;
  }

  static void deallocate(void* memory) { delete[] static_cast<char*>(memory); }
};

}  // namespace err
}  // namespace zukpl
