// Feeds arbitrary frame payloads to the APIv1 processor. The first byte picks
// how the stub handler and the output behave and how large the decoding
// budget is, the rest is the frame. While a call is read, no allocation may
// be larger than what its values were charged: the budget has to see every
// byte that decoding holds before it is allocated.

#include <algorithm>
#include <atomic>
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

// Counts what it holds, what it ever took, and refuses beyond its limit.
class CountingBudget : public zusarn::DecodeBudget {
 public:
  explicit CountingBudget(uint64_t limit) : limit_(limit) {}
  bool take(uint64_t bytes) override {
    if (bytes > limit_ - held_) {
      return false;
    }
    held_ += bytes;
    taken_ += bytes;
    return true;
  }
  void give(uint64_t bytes) override {
    if (bytes > held_) {
      __builtin_trap();
    }
    held_ -= bytes;
  }
  uint64_t held() const { return held_; }
  uint64_t taken() const { return taken_; }

 private:
  const uint64_t limit_;
  uint64_t held_ = 0;
  uint64_t taken_ = 0;
};

// Allocations below this are a string that fits in its object's room, a map
// node's or Thrift's own bookkeeping.
constexpr size_t kUnchargedAllocation = 256;

std::atomic<bool> g_reading{false};
std::atomic<size_t> g_largestWhileReading{0};

void onMalloc(const volatile void*, size_t size) {
  if (!g_reading.load(std::memory_order_relaxed)) {
    return;
  }
  size_t seen = g_largestWhileReading.load(std::memory_order_relaxed);
  while (size > seen && !g_largestWhileReading.compare_exchange_weak(seen, size)) {
  }
}
void onFree(const volatile void*) {}

}  // namespace

// From the sanitizer runtime, which fuzz builds link; absent without it.
extern "C" __attribute__((weak)) int __sanitizer_install_malloc_and_free_hooks(
    void (*mallocHook)(const volatile void*, size_t), void (*freeHook)(const volatile void*));

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // As in the daemon, whose diagnostic output prints nothing.
  apache::thrift::GlobalOutput.setOutputFunction([](const char*) {});
  if (__sanitizer_install_malloc_and_free_hooks != nullptr) {
    __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
  }
  return 0;
}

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
  // A small budget refuses most values with elements; a large one almost none.
  CountingBudget budget((mode & 8) != 0 ? 2048 : uint64_t{1} << 30);
  harness.decodeBudget = &budget;
  harness.context.onEvent = [](const std::string& event) {
    if (event == "beginRead") {
      g_reading = true;
    } else if (event == "endRead") {
      g_reading = false;
    }
  };

  const std::string payload(reinterpret_cast<const char*>(data + 1), size - 1);
  g_largestWhileReading = 0;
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
  g_reading = false;
  if (g_largestWhileReading.load() > std::max<uint64_t>(budget.taken(), kUnchargedAllocation)) {
    __builtin_trap();
  }
  // The call is over and its protocol gone: every charge is back.
  if (budget.held() != 0) {
    __builtin_trap();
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
