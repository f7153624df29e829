// What one simulated calculation and one full route cycle cost, so that load
// tests of the daemon know how much of their time the simulator takes.
#include <benchmark/benchmark.h>

#include <string>

#include "simAdaptorFixture.h"

namespace {

using simra_testing::Allocations;
using simra_testing::Json;
using simra_testing::Library;
using simra_testing::Status;

struct Bench {
  Library lib{"simra3"};
  uint64_t session = 0;
  Bench() {
    lib.setDescriptionPath(SIMPXI_SYSTEM_FILE);
    Status status;
    session = lib.createSession("PXI1Slot3", &Allocations::allocate, status.get());
  }
  ~Bench() { lib.destroySession(session); }
};

const std::string kSeeds = R"([{"terminal":"PFI0","cost":0,"srcDeviceToken":"","constraints":{}}])";

void firstLegToEveryTriggerLine(benchmark::State& state) {
  Bench bench;
  const std::string destinations =
      R"(["PXI_Trig0","PXI_Trig1","PXI_Trig2","PXI_Trig3","PXI_Trig4","PXI_Trig5","PXI_Trig6","PXI_Trig7"])";
  for (auto _ : state) {
    Status status;
    char* reply = nullptr;
    bench.lib.calculateRoute(bench.session, kSeeds.c_str(), destinations.c_str(), "{}", &reply,
                             status.get());
    for (const Json& possibility : Json::parse(Allocations::take(reply))) {
      bench.lib.destroyRoute(bench.session, possibility["ticket"]);
    }
  }
}
BENCHMARK(firstLegToEveryTriggerLine);

void calculateReserveProgramAndBack(benchmark::State& state) {
  Bench bench;
  for (auto _ : state) {
    Status status;
    char* reply = nullptr;
    bench.lib.calculateRoute(bench.session, kSeeds.c_str(), "[\"PXI_Trig3\"]", "{}", &reply,
                             status.get());
    uint32_t ticket = Json::parse(Allocations::take(reply))[0]["ticket"];
    char* conflicts = nullptr;
    bench.lib.reserveRoute(bench.session, ticket, &conflicts, status.get());
    bench.lib.programRoute(bench.session, ticket, status.get());
    bench.lib.unprogramRoute(bench.session, ticket);
    bench.lib.unreserveRoute(bench.session, ticket);
    bench.lib.destroyRoute(bench.session, ticket);
  }
}
BENCHMARK(calculateReserveProgramAndBack);

}  // namespace

BENCHMARK_MAIN();
