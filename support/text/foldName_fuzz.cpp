// Device names come from clients and from the system-configuration library
// as arbitrary bytes: folding must never read past them, and folding a
// folded name again must change nothing, or a name would stop resolving to
// its own index entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "text/utf8Text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string name(reinterpret_cast<const char*>(data), size);
  const std::string folded = zuwlk::foldName(name);
  if (zuwlk::foldName(folded) != folded) std::abort();
  return 0;
}
