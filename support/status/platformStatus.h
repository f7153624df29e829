// The platform layer's fixed-size status record. Platform primitives report
// into it; zuerr::PlatformStatusGuard turns a failed one into an exception.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace nZUORSAS100 {

struct tStatus {
  // Size of the record as the caller declared it; the location fields are
  // touched only when it is at least kFullSize.
  uint64_t structSize;
  int64_t code;
  char component[10];
  char file[101];
  uint64_t line;
  uint64_t extra;
  unsigned char reserved[72];

  static constexpr uint64_t kFullSize = 216;

  // Applies the severity rule; on success records the location (full-size records only).
  bool setCode(int64_t newCode, const char* componentName, const char* fileName,
               uint64_t lineNumber);

  bool isFatal() const { return code < 0; }
};

// A full-size, empty record.
inline tStatus makePlatformStatus() {
  tStatus s{};
  s.structSize = tStatus::kFullSize;
  return s;
}

static_assert(std::is_standard_layout<tStatus>::value, "tStatus is passed to C code");
static_assert(sizeof(tStatus) == 216, "tStatus layout is shared with plug-ins");
static_assert(offsetof(tStatus, structSize) == 0, "tStatus layout");
static_assert(offsetof(tStatus, code) == 8, "tStatus layout");
static_assert(offsetof(tStatus, component) == 16, "tStatus layout");
static_assert(offsetof(tStatus, file) == 26, "tStatus layout");
static_assert(offsetof(tStatus, line) == 128, "tStatus layout");
static_assert(offsetof(tStatus, extra) == 136, "tStatus layout");

}  // namespace nZUORSAS100
