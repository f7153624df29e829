/*
 * Turns an errno value into text and appends the number and text to a JSON payload. The
 * constructor passes strerror_r's result to errnoText, where its type, int or const char*, picks
 * the overload, so either variant compiles.
 */
#include "paths/captureErrno.h"

#include <cstring>
#include <string>

namespace zudorn {
namespace {

// Either strerror_r: the XSI one fills the buffer, the GNU one may return a
// static text instead.
[[maybe_unused]] const char* errnoText(int result, const char* buffer) {
  return result == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* errnoText(const char* result, const char*) { return result; }

}  // namespace

captureErrno::captureErrno(int errnoValue) noexcept : value(errnoValue), buffer{}, text(nullptr) {
  const char* returned = errnoText(strerror_r(errnoValue, buffer, sizeof buffer), buffer);
  buffer[sizeof buffer - 1] = '\0';
  // The buffer starts zeroed, so it stays empty when strerror_r returns a text held elsewhere, and
  // that pointer is used.
  text = buffer[0] != '\0' ? buffer : returned;
}

zuerr::StatusJsonBuilder& addErrnoInternalError(zuerr::StatusJsonBuilder& builder,
                                                const captureErrno& captured) {
  builder.beginObject("internal_error")
      .addString("api", "errno")
      .addRaw("code", std::to_string(captured.value));
  if (captured.text && captured.text[0] != '\0') builder.addString("string", captured.text);
  return builder.end();
}

}  // namespace zudorn
