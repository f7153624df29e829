/*
 * Formats assertion messages and stops the process through a replaceable table of functions. Each
 * call looks the table up again, so a swapped entry takes effect on the next use.
 */
#include "quarks/debugOutput.h"

#include <cstdio>
#include <cstdlib>

namespace zuorsa {

namespace {

constexpr size_t kBufferSize = 512;

void writeToStandardError(const char* text) { std::fprintf(stderr, "%s", text); }

void abortProcess(const DebugLocation&, const char*) {
  std::fflush(stderr);
  std::abort();
}

int formatWithVsnprintf(char* buffer, size_t size, const char* format, va_list arguments) {
  return std::vsnprintf(buffer, size, format, arguments);
}

}  // namespace

DebugOutputTable& debugOutputTable() {
  // Built on the first call, so code running during static initialisation can use it too.
  static DebugOutputTable table{&writeToStandardError, &abortProcess, &formatWithVsnprintf};
  return table;
}

void debugPrintf(const char* format, ...) {
  char buffer[kBufferSize];
  buffer[0] = '\0';
  va_list arguments;
  va_start(arguments, format);
  int written = debugOutputTable().format(buffer, sizeof(buffer), format, arguments);
  va_end(arguments);
  // A failed format leaves the buffer's contents unspecified.
  if (written < 0) buffer[0] = '\0';
  // A replaced format entry may fill the buffer without terminating it.
  buffer[sizeof(buffer) - 1] = '\0';
  debugOutputTable().write(buffer);
}

void halt(const DebugLocation& location, const char* text) {
  debugOutputTable().halt(location, text);
  // Reached only when the halt entry returns; abort need not flush streams.
  std::fflush(stderr);
  std::abort();
}

}  // namespace zuorsa
