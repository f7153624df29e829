// Possibility and conflict replies come straight from adaptors: whatever they
// hold, reading them ends in segments or a refusal, never in a crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "adaptorExchange.h"
#include "status/exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    for (const char* element = jsonz_firstElement(text.c_str()); element;) {
      zusarn::RouteSegment segment;
      const char* after = zusarn::SarnUtils::parsePossibility(element, segment);
      element = jsonz_nextElement(after);
    }
  } catch (const zuerr::ExceptionBase&) {
  }
  try {
    std::vector<zusarn::RouteRef> keys;
    zusarn::SarnUtils::parseConflicts(text.c_str(), "fuzz", keys);
  } catch (const zuerr::ExceptionBase&) {
  }
  try {
    zusarn::routingAdaptorWrapper::copyJsonCompound(text.c_str());
  } catch (const zuerr::ExceptionBase&) {
  }
  return 0;
}
