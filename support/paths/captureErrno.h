// The errno detail that failures of file and directory access add to their
// status payloads.
#pragma once

#include <cstdint>

#include "status/status.h"

namespace zudorn {

// An errno value with its text, taken at once so later calls cannot change it.
struct captureErrno {
  explicit captureErrno(int value) noexcept;

  int32_t value;
  char buffer[256];
  // What strerror_r returned, or buffer when it wrote a non-empty text there.
  const char* text;
};

// Appends "internal_error":{"api":"errno","code":<errno>,"string":<text>}
// ("string" only with a text) and leaves the builder after the object.
zuerr::StatusJsonBuilder& addErrnoInternalError(zuerr::StatusJsonBuilder& builder,
                                                const captureErrno& captured);

}  // namespace zudorn
