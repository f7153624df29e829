// Random descriptor bytes through the sub-service descriptor reader: every
// entry it keeps must hold NUL-terminated fields that fit, with a fresh
// library holder and nothing bound.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quarks/debugOutput.h"
#include "subServices.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    zuorsa::debugOutputTable().write = [](const char*) {};
    return true;
  }();
  (void)quiet;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  FILE* stream = fmemopen(size ? &bytes[0] : nullptr, size, "rb");
  if (!stream) return 0;
  zusarn::SubServiceList list;
  zusarn::readSubServiceIniStream(list, stream);
  std::fclose(stream);
  for (const zusarn::SubService& entry : list) {
    if (strnlen(entry.name, sizeof entry.name) == sizeof entry.name ||
        strnlen(entry.path, sizeof entry.path) == sizeof entry.path || !entry.library ||
        entry.library->handle || entry.getAPIVersion || entry.initialize || entry.start ||
        entry.stop || entry.cleanup)
      std::abort();
  }
  return 0;
}
