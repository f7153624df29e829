// Costs of route calculation on the example system: a route inside one
// device, and the three-segment route through the chassis that the
// multi-device search finds; each calculated route is destroyed again. And
// the end of a session that holds many routes.
#include <benchmark/benchmark.h>

#include "tests/runnerHarness.h"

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

// The whole life of the three-segment route as a client drives it:
// calculate, reserve, program, destroy.
void BM_ThreeSegmentRouteCycle(benchmark::State& state) {
  discovery();
  Session session = openSession();
  for (auto _ : state) {
    auto set = attributes();
    const uint32_t ticket =
        session->calculateRoute("/PXI1Slot2/PFI0", "/PXI1Slot3/AI/StartTrigger", set);
    session->reserveById(ticket);
    session->programById(ticket);
    session->destroyById(ticket);
  }
  session.handler->releaseAll();
}
BENCHMARK(BM_ThreeSegmentRouteCycle);

// A session's end with many calculated routes on one device: every route is
// torn down through its adaptor and the adaptor is let go.
void BM_ReleaseSessionOfManyRoutes(benchmark::State& state) {
  discovery();
  const auto count = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    Session session = openSession();
    for (size_t i = 0; i < count; ++i) {
      auto set = attributes();
      session->calculateRoute("/PXI1Slot2/PFI0", "/PXI1Slot2/Ctr0Out", set);
    }
    state.ResumeTiming();
    session.handler->releaseAll();
  }
  state.counters["routes"] = static_cast<double>(count);
}
BENCHMARK(BM_ReleaseSessionOfManyRoutes)
    ->Arg(5000)
    ->Arg(50000)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
