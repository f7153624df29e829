// Costs of route calculation on the example system: a route inside one
// device, and the three-segment route through the chassis that the
// multi-device search finds. Each calculated route is destroyed again.
#include <benchmark/benchmark.h>

#include "runnerTesting.h"

namespace {

using namespace runner_testing;
namespace sysapi = zusarn::sysapi;

class ExampleDiscovery {
 public:
  ExampleDiscovery() {
    file_.write(discovery_testing::exampleSystem());
    sysapi::initialize();
    sysapi::getSystemChangeNumber();
  }
  ~ExampleDiscovery() {
    sysapi::shutdown();
    sysapi::releaseInterfaces();
  }

 private:
  discovery_testing::DescriptionFile file_;
};

ExampleDiscovery& discovery() {
  static ExampleDiscovery running;
  return running;
}

void calculateAndDestroy(benchmark::State& state, const char* source, const char* destination) {
  discovery();
  Session session = openSession();
  for (auto _ : state) {
    auto set = attributes();
    const uint32_t ticket = session->calculateRoute(source, destination, set);
    session->destroyById(ticket);
  }
  session.handler->releaseAll();
}

void BM_SingleDeviceRoute(benchmark::State& state) {
  calculateAndDestroy(state, "/PXI1Slot2/PFI0", "/PXI1Slot2/Ctr0Out");
}
BENCHMARK(BM_SingleDeviceRoute);

void BM_ThreeSegmentRoute(benchmark::State& state) {
  calculateAndDestroy(state, "/PXI1Slot2/PFI0", "/PXI1Slot3/AI/StartTrigger");
}
BENCHMARK(BM_ThreeSegmentRoute);

}  // namespace

BENCHMARK_MAIN();
