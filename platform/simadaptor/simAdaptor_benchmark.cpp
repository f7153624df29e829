// What simulated calculations and route cycles cost, so that load tests of
// the daemon know how much of their time the simulator takes, and how much
// memory the simulator keeps while routes come and go.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/loadedAdaptor.h"

namespace {

using simra_testing::Allocations;
using simra_testing::Json;
using simra_testing::Library;
using simra_testing::Status;

struct Bench {
  Library lib{"simra3"};
  uint64_t session = 0;
  explicit Bench(const char* device = "PXI1Slot3") {
    lib.setDescriptionPath(SIMPXI_SYSTEM_FILE);
    Status status;
    session = lib.createSession(device, &Allocations::allocate, status.get());
  }
  ~Bench() { lib.destroySession(session); }
};

// The tickets of a possibilities reply, read without building a tree, so
// that the figures are the simulator's own.
std::vector<uint32_t> ticketsOf(const std::string& reply) {
  std::vector<uint32_t> tickets;
  const std::string key = "\"ticket\":";
  for (size_t at = reply.find(key); at != std::string::npos; at = reply.find(key, at + 1)) {
    tickets.push_back(
        static_cast<uint32_t>(std::strtoul(reply.c_str() + at + key.size(), nullptr, 10)));
  }
  return tickets;
}

void calculateAndDestroy(Bench& bench, uint64_t session, const std::string& seeds,
                         const std::string& destinations) {
  Status status;
  char* reply = nullptr;
  bench.lib.calculateRoute(session, seeds.c_str(), destinations.c_str(), "{}", &reply,
                           status.get());
  for (uint32_t ticket : ticketsOf(Allocations::take(reply))) {
    bench.lib.destroyRoute(session, ticket);
  }
}

const std::string kSeeds = R"([{"terminal":"PFI0","cost":0,"srcDeviceToken":"","constraints":{}}])";

void firstLegToEveryTriggerLine(benchmark::State& state) {
  Bench bench;
  const std::string destinations =
      R"(["PXI_Trig0","PXI_Trig1","PXI_Trig2","PXI_Trig3","PXI_Trig4","PXI_Trig5","PXI_Trig6","PXI_Trig7"])";
  for (auto _ : state) calculateAndDestroy(bench, bench.session, kSeeds, destinations);
}
BENCHMARK(firstLegToEveryTriggerLine);

std::string lineSeeds(const char* device, const std::vector<std::pair<std::string, int>>& lines) {
  Json seeds = Json::array();
  for (const auto& line : lines) {
    seeds.push_back(
        {{"terminal", line.first},
         {"cost", line.second},
         {"srcDeviceToken", std::string("/opt/lib/libsimra3.so(") + device + ")/" + line.first},
         {"constraints", Json::object()}});
  }
  return seeds.dump();
}

// The three calculations the daemon makes for a route from a timing module
// through the chassis into the digitizer, each possibility then destroyed.
void threeDeviceRouteCalculations(benchmark::State& state) {
  Bench bench("PXI1Slot2");
  Status status;
  uint64_t chassis = bench.lib.createSession("PXIChassis1", &Allocations::allocate, status.get());
  uint64_t digitizer = bench.lib.createSession("PXI1Slot3", &Allocations::allocate, status.get());
  std::vector<std::pair<std::string, int>> trig, trigAndStar, trigAndController;
  for (int i = 0; i < 8; ++i) trig.emplace_back("PXI_Trig" + std::to_string(i), 2);
  trigAndStar = trig;
  trigAndStar.emplace_back("PXI_Star", 2);
  trigAndController = trig;
  for (int i = 3; i <= 5; ++i)
    trigAndController.emplace_back("PXI_Star_Controller" + std::to_string(i), 1);
  const std::string lines =
      R"(["PXI_Trig0","PXI_Trig1","PXI_Trig2","PXI_Trig3","PXI_Trig4","PXI_Trig5","PXI_Trig6","PXI_Trig7","PXI_Star3","PXI_Star4","PXI_Star5")";
  const std::string chassisSeeds = lineSeeds("PXI1Slot2", trigAndController);
  const std::string chassisDestinations =
      lines + R"(,"PXI_Star_Controller3","PXI_Star_Controller4","PXI_Star_Controller5"])";
  const std::string digitizerSeeds = lineSeeds("PXIChassis1", trigAndStar);
  for (auto _ : state) {
    calculateAndDestroy(bench, bench.session, kSeeds, lines + "]");
    calculateAndDestroy(bench, chassis, chassisSeeds, chassisDestinations);
    calculateAndDestroy(bench, digitizer, digitizerSeeds, R"(["AI/StartTrigger"])");
  }
  bench.lib.destroySession(chassis);
  bench.lib.destroySession(digitizer);
}
BENCHMARK(threeDeviceRouteCalculations);

// One route through every state and back, on one device.
void routeCycle(Bench& bench) {
  Status status;
  char* reply = nullptr;
  bench.lib.calculateRoute(bench.session, kSeeds.c_str(), "[\"PXI_Trig3\"]", "{}", &reply,
                           status.get());
  uint32_t ticket = ticketsOf(Allocations::take(reply)).at(0);
  char* conflicts = nullptr;
  bench.lib.reserveRoute(bench.session, ticket, &conflicts, status.get());
  bench.lib.programRoute(bench.session, ticket, status.get());
  bench.lib.unprogramRoute(bench.session, ticket);
  bench.lib.unreserveRoute(bench.session, ticket);
  bench.lib.destroyRoute(bench.session, ticket);
}

void calculateReserveProgramAndBack(benchmark::State& state) {
  Bench bench;
  for (auto _ : state) routeCycle(bench);
}
BENCHMARK(calculateReserveProgramAndBack);

// Heap the simulator keeps after a long churn of route cycles on one
// session, as a daemon's long-lived adaptor session sees them.
void heapKeptByRouteChurn(benchmark::State& state) {
  Bench bench;
  const int cycles = static_cast<int>(state.range(0));
  for (auto _ : state) {
    bench.lib.reset();
    const size_t before = mallinfo2().uordblks;
    for (int i = 0; i < cycles; ++i) routeCycle(bench);
    state.counters["heapKeptBytes"] =
        static_cast<double>(mallinfo2().uordblks) - static_cast<double>(before);
  }
}
BENCHMARK(heapKeptByRouteChurn)
    ->Arg(20000)
    ->Arg(200000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
