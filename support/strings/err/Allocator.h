// The allocator of the non-throwing strings and containers: a failed
// allocation becomes -52000 in the caller's status instead of an exception.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "status/status.h"

namespace zukpl {
namespace err {

constexpr int32_t kMemoryFullCode = -52000;
constexpr const char* kMemoryFullConstant = "zuorsaerr_memoryFull";
// The location every allocation failure reports, whichever container failed.
constexpr const char* kAllocatorUnit = "err/Allocator";
constexpr int32_t kAllocatorLine = 32;

struct Allocator {
  // Sets -52000 with the allocator's payload (only when the severity rule
  // lets the code be set).
  static void reportFailure(zuerr::Status* status) {
    if (status && zuerr_setCode(status, kMemoryFullCode))
      zuerr::StatusJsonBuilder(status)
          .addString("error_constant", kMemoryFullConstant)
          .addSourceLocation(zuerr::SourceLocation{kAllocatorUnit, kAllocatorLine, ZU_COMPONENT});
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
