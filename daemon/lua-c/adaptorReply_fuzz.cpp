// Adaptor reply texts and failure payloads as an adaptor might hand them
// over: the readers must never crash, and a refused-reservation payload
// built from them must stay one complete JSON object.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "RoutingAdaptorWrapper.h"
#include "status/status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  zusarn::routingAdaptorWrapper::readStringArray(input.c_str());

  // The first NUL splits the input into the conflicts text and the adaptor's payload.
  size_t split = input.find('\0');
  std::string conflicts = input.substr(0, split);
  std::string payload = split == std::string::npos ? std::string() : input.substr(split + 1);

  zuerr::Status adaptorStatus = ZUERR_STATUS_INIT;
  zuerr::Status out = ZUERR_STATUS_INIT;
  zuerr_setCode(&adaptorStatus, -1);
  if (!payload.empty()) zuerr_setJson(&adaptorStatus, payload.c_str());
  zusarn::routingAdaptorWrapper::mergeReserveFailure("fuzz", conflicts.c_str(), &adaptorStatus,
                                                     &out);
  if (!out.json || jsonz_findEndOfCompound(out.json) != out.json + std::strlen(out.json) - 1) {
    std::abort();
  }
  adaptorStatus.reallocate(&adaptorStatus, 0);
  out.reallocate(&out, 0);
  return 0;
}
