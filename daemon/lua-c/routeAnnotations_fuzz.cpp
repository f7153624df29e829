// Adaptor texts reach the daemon's payloads through the conflict reader, the
// reserve-debug readers and the nesting of adaptor payloads; whatever an
// adaptor sends, the daemon's own payload must stay one valid JSON value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "RoutingAdaptorWrapper.h"
#include "RoutingAdaptorWrapperAnnotations.h"
#include "status/exception.h"
#include "utils.h"

namespace raw = zusarn::routingAdaptorWrapper;

namespace {

void requireValid(const zuerr::Status& status) {
  if (status.json && !raw::isSingleJsonValue(status.json)) std::abort();
}

template <typename Body>
void ignoringRefusals(Body body) {
  try {
    body();
  } catch (const zuerr::ExceptionBase&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* input = text.c_str();

  ignoringRefusals([&] { zusarn::splitTerminalUri(text, nullptr, nullptr); });
    ignoringRefusals([&] { raw::getReserveDebugAdaptor(input); });
  ignoringRefusals([&] { raw::getReserveDebugConflict(input); });
  ignoringRefusals([&] { raw::getReserveDebugStatus(input); });

  {
    raw::OwnedStatus status;
    status.code = -1;
    zuerr_setJson(&status, "{\"nested_error\":[]}");
    raw::attachNestedError(input, &status);
    requireValid(status);
  }

  // The text as a refused reservation's conflicts, and as a failure's whole
  // payload, merged as a route's reservation does.
  raw::FailureList failures;
  failures.emplace_back();
  {
    raw::OwnedStatus adaptor;
    adaptor.code = -89200;
    zuerr_setJson(&adaptor, "{\"error_constant\":\"busy\"}");
    raw::mergeReserveFailure("fuzz", input, &adaptor, &failures.back());
  }
  failures.emplace_back();
  failures.back().code = -52000;
  if (text.find('\0') == std::string::npos) zuerr_setJson(&failures.back(), input);
  raw::OwnedStatus out;
  raw::mergeAdaptorStatuses("D", "S", "D", "T", failures, &out);
  requireValid(out);

  raw::OwnedStatus input_status;
  input_status.code = -7;
  if (text.find('\0') == std::string::npos) zuerr_setJson(&input_status, input);
  raw::OwnedStatus wrapped;
  raw::mergeInputStatus("D", "S", "D", "T", &input_status, &wrapped);
  requireValid(wrapped);
  return 0;
}
