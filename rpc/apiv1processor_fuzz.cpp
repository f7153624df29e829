// Feeds arbitrary frame payloads to the APIv1 processor. The first byte picks
// how the stub handler and the output behave, the rest is the frame.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <thrift/Thrift.h>

#include "APIv1ConcurrentProcessor.h"
#include "testing/ProcessorHarness.h"
#include "testing/StubAPIv1Handler.h"

namespace {

const char* const kMethods[] = {"version",
                                "calculateRoute",
                                "reserveRoute",
                                "programRoute",
                                "unprogramRoute",
                                "unreserveRoute",
                                "destroyRoute",
                                "destroyImmediateRoute",
                                "destroyAllImmediateRoutes",
                                "destroyImmediateRoutesFromSource",
                                "destroyImmediateRoutesToDest",
                                "getRouteInfo",
                                "getSystemChangeNumber",
                                "hasTerminalInformationChanged",
                                "getRoutableDevices",
                                "getTerminalNamesAndAttributesForDevice",
                                "resetTerminal",
                                "calculateResetTerminal",
                                "initiateDeviceReset",
                                "completeDeviceReset",
                                "isDebug",
                                "validateTerminalURI",
                                "areTerminalURIsEqual"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const uint8_t mode = data[0];
  auto stub = std::make_shared<zusarn_test::StubAPIv1Handler>();
  const zusarn_test::StubAction actions[] = {
      zusarn_test::StubAction::kReturn, zusarn_test::StubAction::kThrowStatus,
      zusarn_test::StubAction::kThrowRuntimeError, zusarn_test::StubAction::kThrowNonStd};
  for (const char* method : kMethods) {
    stub->script(method, {actions[mode & 3], -89110, "{}"});
  }
  zusarn_test::ProcessorHarness harness(std::make_shared<zusarn::APIv1ConcurrentProcessor>(stub));
  harness.sink().failWrites = (mode & 4) != 0;

  const std::string payload(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    if (harness.feed(payload)) {
      // An answered call is exactly one frame.
      const std::string sent = harness.takeSent();
      if (!sent.empty()) {
        zusarn_test::parseReply(sent);
      }
    }
  } catch (const apache::thrift::TException&) {
  } catch (const zusarn_test::StubNonStdError&) {
  }
  // Every phase the processor opened must have been closed.
  int reads = 0;
  int writes = 0;
  for (const std::string& event : harness.context.events()) {
    reads += event == "beginRead" ? 1 : event == "endRead" ? -1 : 0;
    writes += event == "beginWrite" ? 1 : event == "endWrite" ? -1 : 0;
  }
  if (reads != 0 || writes != 0) {
    __builtin_trap();
  }
  return 0;
}
